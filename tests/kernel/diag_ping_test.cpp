// ICMP ping against the real kernel: echo over loopback and over a veth pair into a second
// namespace, time-outs, destination unreachable from a router in the peer namespace, many requests
// at once, forged replies from a raw socket in the peer, and crafted answers (foreign cookie,
// unknown sequence, truncated headers, same bucket, out of order) handed to the receive callback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

#include <ruzovivirevo/csockping.h>
#include <ulkcsock.h>

#include "diag/csockping.h"
#include "ethframes.h"
#include "peerns.h"
#include "ruztest.h"

namespace {

using ruztest::pump_for;
using ruztest::pump_until;
using ruztest::sh_ok;
using Bytes = std::vector<uint8_t>;
using namespace ruz;


// The address in network byte order, so it can be copied into a header as it is.
uint32_t ip(const char *text) { return inet_addr(text); }

// One call of the callback. The result is copied by value, so the checks don't depend on how long
// the pointer given to the callback stays valid.
struct Done {
    uint32_t dst;
    csockping_result res;
    void *ctx;
};
// Filled by on_done and emptied by SetUp. Its size tells how often callbacks ran, which the tests
// use to catch a second call for one request.
std::vector<Done> g_done;

void on_done(uint32_t dst, csockping_result *res, void *ctx) { g_done.push_back({dst, *res, ctx}); }

// The IP datagram of an ICMP message from src to dst, as the raw socket hands it over.
Bytes ip_datagram(uint32_t src, uint32_t dst, const Bytes &icmp, uint8_t proto = 1) {
    Bytes b(20, 0);
    // Version 4 with a header of 5 words, 20 bytes, so the ICMP message starts at offset 20. Tests
    // overwrite this byte to claim other header lengths.
    b[0] = 0x45;
    const size_t total = 20 + icmp.size();
    // Total length, high byte first: the usual 76 bytes of ICMP give 96.
    b[2] = static_cast<uint8_t>(total >> 8);
    b[3] = static_cast<uint8_t>(total);
    b[8] = 64;
    b[9] = proto;
    memcpy(&b[12], &src, 4);
    memcpy(&b[16], &dst, 4);
    b.insert(b.end(), icmp.begin(), icmp.end());
    return b;
}

// An ICMP message of type with sequence in the identifier field and the given cookie.
Bytes icmp_msg(uint8_t type, uint16_t seq, const uint8_t *cookie, size_t payload = 60) {
    // 8 bytes of ICMP header, 8 of cookie, then filler: 76 bytes with the default payload. The
    // checksum stays zero, and the tests expect such messages to be matched all the same.
    Bytes b(16 + payload, 'a');
    b[0] = type;
    b[1] = 0;
    b[2] = b[3] = 0;
    // High byte first: sequence 258 becomes 1, 2. The ICMP header's own sequence field, bytes 6
    // and 7, stays zero.
    b[4] = static_cast<uint8_t>(seq >> 8);
    b[5] = static_cast<uint8_t>(seq);
    b[6] = b[7] = 0;
    memcpy(&b[8], cookie, 8);
    return b;
}

// An echo reply (type 0) to our side of the veth. The sender must be the address the request went
// to, or it won't be matched.
Bytes reply(uint32_t from, uint16_t seq, const uint8_t *cookie) {
    return ip_datagram(from, ip("10.77.0.1"), icmp_msg(0, seq, cookie));
}

// A destination-unreachable from a router, quoting our request to dst.
Bytes unreachable(uint32_t dst, uint16_t seq, const uint8_t *cookie, uint8_t quoted_proto = 1) {
    // Type 3, code 1, then the quoted datagram. In the finished bytes the quoted IP header starts
    // at 28, the quoted ICMP header at 48 and the cookie at 56; the truncation cases below count
    // on these offsets.
    Bytes icmp = {3, 1, 0, 0, 0, 0, 0, 0};
    const Bytes quoted = ip_datagram(ip("10.77.0.1"), dst, icmp_msg(8, seq, cookie), quoted_proto);
    icmp.insert(icmp.end(), quoted.begin(), quoted.end());
    // The sender is the router, not dst, so the request can only be recognized from the quoted
    // datagram.
    return ip_datagram(ip("10.77.0.2"), ip("10.77.0.1"), icmp);
}

// Calls the receive callback directly, without socket or event loop. Its effect is complete on
// return, so tests check g_done right after it without pumping.
void deliver(const Bytes &b) { csockping____icmp_dgramrcv(nullptr, nullptr, b.data(), b.size(), nullptr); }

// The veth pair and the peer namespace are shared by all tests of the suite, while the ping socket
// is opened and closed around each one. A test that changes a setting in the peer has to put it
// back.
class Ping : public ::testing::Test {
protected:
    // The link is moved first and addressed afterwards from inside the peer, since an interface
    // loses its addresses when it changes namespace. The last step waits until pg0 is ready, so
    // that the first test doesn't send into a link still coming up.
    static void SetUpTestSuite() {
        peer_ = new ruztest::PeerNs;
        sh_ok("ip link add pg0 type veth peer name pg1");
        peer_->move_link("pg1");
        sh_ok("ip addr add 10.77.0.1/24 dev pg0 && ip link set pg0 up");
        // 10.0.0.0/8 stays on the veth (nobody answers there); 10.99.0.0/16 goes through the peer,
        // which forwards it into an unreachable route.
        sh_ok("ip route add 10.0.0.0/8 dev pg0 && ip route add 10.99.0.0/16 via 10.77.0.2");
        sh_ok(peer_->in("ip addr add 10.77.0.2/24 dev pg1 && ip link set pg1 up && "
                        "sysctl -qw net.ipv4.ip_forward=1 && ip route add unreachable 10.99.0.0/16"));
        EXPECT_TRUE(pump_until([] { return ethframes::link_ready("pg0"); }, 30000));
    }
    static void TearDownTestSuite() {
        // Deleting one end of a veth pair removes the other, so pg1 needs no command of its own.
        ruztest::sh("ip link del pg0 2>/dev/null");
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        // Taken before init, so that TearDown can demand that exit gives back everything,
        // including what init itself allocated.
        blocks_ = slab_blocks_in_use(kPingSource);
        g_done.clear();
        ASSERT_EQ(csockping_init(), 0);
        ASSERT_EQ(csockping_init(), 0);  // a second init keeps the socket
    }
    void TearDown() override {
        // Switched off first, because a test that stopped at an ASSERT can leave the allocation
        // failure armed. The result of csockping_exit is not checked, as one test has already
        // called it and a second call returns -1.
        slab_fail_nth(0);
        csockping_exit();
        EXPECT_EQ(ping_outstanding(), 0);
        EXPECT_EQ(slab_blocks_in_use(kPingSource), blocks_);
    }
    // A request to an address nobody answers (kept outstanding for crafted answers).
    void *silent(const char *dst = "10.77.0.3", void *ctx = nullptr) {
        // The 60 second time-out outlasts the tests, so only a crafted answer, an abort or exit
        // ends the request.
        void *h = csockping_send_ping(ip(dst), 60000, on_done, ctx);
        EXPECT_NE(h, nullptr);
        return h;
    }
    static ruztest::PeerNs *peer_;
    long blocks_ = 0;
};
ruztest::PeerNs *Ping::peer_ = nullptr;

TEST_F(Ping, EchoAnsweredOverLoopbackAndVethWithItsRoundTrip) {
    for (const char *dst : {"127.0.0.1", "10.77.0.2"}) {
        SCOPED_TRACE(dst);
        g_done.clear();
        int ctx = 0;
        void *h = csockping_send_ping(ip(dst), 5000, on_done, &ctx);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(ping_outstanding(), 1);
        ASSERT_TRUE(pump_until([] { return !g_done.empty(); }));
        pump_for(20);
        ASSERT_EQ(g_done.size(), 1u);
        const Done &d = g_done[0];
        const csockping_result &r = d.res;
        EXPECT_EQ(d.dst, ip(dst));
        EXPECT_EQ(d.ctx, &ctx);
        EXPECT_EQ(r.result, CSOCKPING_REPLY);
        EXPECT_EQ(r.handle, h);
        EXPECT_GT(r.sent.sec, 0);
        // The kernel's receive time is on the wall clock, after the send and well within 5 s.
        const long long sent = r.sent.sec * 1000000000LL + r.sent.nsec;
        const long long rcvd = r.received.sec * 1000000000LL + r.received.nsec;
        EXPECT_GE(rcvd, sent);
        EXPECT_LT(rcvd - sent, 5000000000LL);
        // The round trip is measured on the monotonic clock: within the same bounds.
        const long long rtt = r.roundtrip.sec * 1000000000LL + r.roundtrip.nsec;
        EXPECT_GE(rtt, 0);
        EXPECT_LT(rtt, 5000000000LL);
        EXPECT_GE(r.roundtrip.nsec, 0);
        EXPECT_LT(r.roundtrip.nsec, 1000000000L);
        EXPECT_EQ(r.roundtrip_us, static_cast<uint32_t>(r.roundtrip.sec * 1000000 + r.roundtrip.nsec / 1000));
        EXPECT_EQ(ping_outstanding(), 0);
    }
}

TEST_F(Ping, NoAnswerEndsWithTheTimeoutOnce) {
    void *h = csockping_send_ping(ip("10.77.0.3"), 200, on_done, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(pump_until([] { return !g_done.empty(); }));
    pump_for(50);
    ASSERT_EQ(g_done.size(), 1u);
    EXPECT_EQ(g_done[0].res.result, CSOCKPING_TIMEOUT);
    EXPECT_EQ(g_done[0].res.handle, h);
    // Without an answer there is no receive time, and both it and the round trip are reported as
    // zero.
    EXPECT_EQ(g_done[0].res.received.sec, 0);
    EXPECT_EQ(g_done[0].res.roundtrip_us, 0u);
    // A reply that comes after the time-out finds nothing.
    deliver(reply(ip("10.77.0.3"), ping_sequence(), ping_cookie()));
    EXPECT_EQ(g_done.size(), 1u);
}

TEST_F(Ping, UnreachableRouteInThePeerAnswersDestinationUnreachable) {
    void *h = csockping_send_ping(ip("10.99.1.1"), 5000, on_done, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(pump_until([] { return !g_done.empty(); }));
    ASSERT_EQ(g_done.size(), 1u);
    // The destination reported is the address that was pinged, not the router that sent the error.
    EXPECT_EQ(g_done[0].dst, ip("10.99.1.1"));
    EXPECT_EQ(g_done[0].res.result, CSOCKPING_UNREACHABLE);
    EXPECT_EQ(g_done[0].res.handle, h);
    EXPECT_EQ(g_done[0].res.roundtrip_us, 0u);
}

TEST_F(Ping, ManyOutstandingAllAnsweredEachToItsOwnRequest) {
    const char *dsts[] = {"127.0.0.1", "10.77.0.2", "10.77.0.1", "127.0.0.2"};
    // Maps each handle to the destination and context it was sent with. Both are compared when the
    // callback brings the handle back.
    std::map<void *, std::pair<uint32_t, long>> sent;
    // The 60 requests share 4 destinations, 15 each, so the address alone cannot tell them apart.
    for (long i = 0; i < 60; ++i) {
        const char *d = dsts[i % 4];
        void *h = csockping_send_ping(ip(d), 10000, on_done, reinterpret_cast<void *>(i));
        ASSERT_NE(h, nullptr);
        sent[h] = {ip(d), i};
    }
    EXPECT_EQ(ping_outstanding(), 60);
    ASSERT_TRUE(pump_until([] { return g_done.size() >= 60; }, 20000)) << g_done.size();
    pump_for(20);
    ASSERT_EQ(g_done.size(), 60u);
    for (const Done &d : g_done) {
        auto it = sent.find(d.res.handle);
        ASSERT_NE(it, sent.end());
        EXPECT_EQ(d.res.result, CSOCKPING_REPLY);
        EXPECT_EQ(d.dst, it->second.first);
        EXPECT_EQ(reinterpret_cast<long>(d.ctx), it->second.second);
        // A handle reported twice is no longer found the second time, and one never reported is
        // left over for the check after the loop.
        sent.erase(it);
    }
    EXPECT_TRUE(sent.empty());
}

TEST_F(Ping, CraftedAnswersOutOfOrderEachFinishTheirOwnRequest) {
    std::vector<std::pair<void *, uint16_t>> reqs;
    for (int i = 0; i < 10; ++i) {
        void *h = silent();
        // ping_sequence gives the number of the latest request, so it has to be read before the
        // next one is sent.
        reqs.emplace_back(h, ping_sequence());
    }
    // Answered from last to first: all ten go to one destination, so only the sequence picks the
    // right request.
    for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
        deliver(reply(ip("10.77.0.3"), it->second, ping_cookie()));
        ASSERT_FALSE(g_done.empty());
        EXPECT_EQ(g_done.back().res.handle, it->first);
        EXPECT_EQ(g_done.back().res.result, CSOCKPING_REPLY);
    }
    EXPECT_EQ(g_done.size(), 10u);
    EXPECT_EQ(ping_outstanding(), 0);
}

TEST_F(Ping, AnswersThatAreNotOursOrMalformedTouchNoRequest) {
    void *h = silent();
    const uint16_t seq = ping_sequence();
    const uint32_t dst = ip("10.77.0.3");
    uint8_t foreign[8];
    memcpy(foreign, ping_cookie(), 8);
    // One bit differs in the last byte, so a comparison that stops before the eighth byte would
    // accept it.
    foreign[7] ^= 0x01;
    Bytes short_icmp = reply(dst, seq, ping_cookie());
    Bytes bad_ihl = reply(dst, seq, ping_cookie());
    // A header length of 4 words, 16 bytes.
    bad_ihl[0] = 0x44;  // header shorter than 20 bytes
    Bytes long_ihl = reply(dst, seq, ping_cookie());
    // 15 words, 60 bytes. The case below cuts the datagram to 50 bytes, so the claimed header runs
    // past the end.
    long_ihl[0] = 0x4f;  // header longer than the datagram's ICMP part allows
    Bytes cut_unreach = unreachable(dst, seq, ping_cookie());
    Bytes quoted_bad_ihl = unreachable(dst, seq, ping_cookie());
    // Offset 28 is the first byte of the quoted IP header, after 20 bytes of outer header and 8 of
    // ICMP. The value claims 3 words, 12 bytes.
    quoted_bad_ihl[28] = 0x43;
    Bytes echo_request = reply(dst, seq, ping_cookie());
    echo_request[20] = 8;  // our own request seen on loopback
    // The cut lengths follow from the offsets. In a reply the cookie fills bytes 28 to 35, so 35
    // bytes lack its last one. In an unreachable the quoted header fills 28 to 47 and the quoted
    // cookie 56 to 63, so 40 and 60 bytes end inside them.
    const struct {
        const char *what;
        Bytes bytes;
    } cases[] = {
        {"foreign cookie", reply(dst, seq, foreign)},
        {"sequence not outstanding", reply(dst, static_cast<uint16_t>(seq + 1), ping_cookie())},
        {"right sequence, other destination", reply(ip("10.77.0.4"), seq, ping_cookie())},
        {"ICMP header cut to 4 bytes", Bytes(short_icmp.begin(), short_icmp.begin() + 24)},
        {"reply cut inside the cookie", Bytes(short_icmp.begin(), short_icmp.begin() + 35)},
        {"IP header only", Bytes(short_icmp.begin(), short_icmp.begin() + 20)},
        {"shorter than an IP header", Bytes(short_icmp.begin(), short_icmp.begin() + 12)},
        {"IP header length below 20", bad_ihl},
        {"IP header length past the data", Bytes(long_ihl.begin(), long_ihl.begin() + 50)},
        {"echo request", echo_request},
        {"unreachable quoting a request without our cookie", unreachable(dst, seq, foreign)},
        {"unreachable quoting UDP", unreachable(dst, seq, ping_cookie(), 17)},
        {"unreachable cut inside the quoted cookie", Bytes(cut_unreach.begin(), cut_unreach.begin() + 60)},
        {"unreachable cut inside the quoted header", Bytes(cut_unreach.begin(), cut_unreach.begin() + 40)},
        {"unreachable with a quoted header length below 20", quoted_bad_ihl},
        {"unreachable for another sequence", unreachable(dst, static_cast<uint16_t>(seq - 1), ping_cookie())},
        {"other ICMP type", ip_datagram(dst, ip("10.77.0.1"), icmp_msg(11, seq, ping_cookie()))},
    };
    // All cases meet the same outstanding request. None may finish or remove it, or the next case
    // would have nothing to test against.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        deliver(c.bytes);
        EXPECT_TRUE(g_done.empty());
        EXPECT_EQ(ping_outstanding(), 1);
    }
    // The same request still answers to the right bytes: an unreachable quoting it.
    deliver(unreachable(dst, seq, ping_cookie()));
    ASSERT_EQ(g_done.size(), 1u);
    EXPECT_EQ(g_done[0].res.result, CSOCKPING_UNREACHABLE);
    EXPECT_EQ(g_done[0].res.handle, h);
}

TEST_F(Ping, SameBucketAndSameDestinationAreToldApart) {
    // The test needs both addresses in one bucket. If the bucket function changes, these two
    // checks fail first and other addresses must be chosen.
    EXPECT_EQ(ping_bucket(ip("10.1.2.3")), 8u);
    EXPECT_EQ(ping_bucket(ip("10.9.2.77")), 8u);
    void *a = silent("10.1.2.3");
    const uint16_t sa = ping_sequence();
    void *b = silent("10.9.2.77");
    const uint16_t sb = ping_sequence();
    void *c = silent("10.9.2.77");
    const uint16_t sc = ping_sequence();
    // Sequence and destination each belong to an outstanding request, but not to the same one, so
    // nothing may finish.
    deliver(reply(ip("10.9.2.77"), sa, ping_cookie()));  // a's sequence, b's destination
    EXPECT_TRUE(g_done.empty());
    // Answered last, first, middle, so that requests are taken from different places among those
    // in the bucket.
    deliver(reply(ip("10.9.2.77"), sc, ping_cookie()));
    deliver(reply(ip("10.1.2.3"), sa, ping_cookie()));
    deliver(reply(ip("10.9.2.77"), sb, ping_cookie()));
    ASSERT_EQ(g_done.size(), 3u);
    EXPECT_EQ(g_done[0].res.handle, c);
    EXPECT_EQ(g_done[1].res.handle, a);
    EXPECT_EQ(g_done[2].res.handle, b);
}

// A raw socket in the peer namespace sends echo replies to us as 10.77.0.2.
bool forge_from_peer(const ruztest::PeerNs &peer, const Bytes &icmp) {
    // Only the ICMP part is passed: the peer's kernel puts the IP header in front, with the peer's
    // own address as sender.
    return peer.run([&] {
        const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = inet_addr("10.77.0.1");
        return fd >= 0 && sendto(fd, icmp.data(), icmp.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
                              static_cast<ssize_t>(icmp.size());
    });
}

TEST_F(Ping, ForgedReplyFromThePeerWithAWrongCookieIsIgnored) {
    // Stops the peer's kernel from answering the echo itself, as its reply could finish the
    // request before the forged ones arrive.
    sh_ok(peer_->in("sysctl -qw net.ipv4.icmp_echo_ignore_all=1"));
    void *h = csockping_send_ping(ip("10.77.0.2"), 60000, on_done, nullptr);
    ASSERT_NE(h, nullptr);
    const uint16_t seq = ping_sequence();
    uint8_t foreign[8];
    memcpy(foreign, ping_cookie(), 8);
    foreign[0] ^= 0x80;
    ASSERT_TRUE(forge_from_peer(*peer_, icmp_msg(0, seq, foreign)));
    // The loop has seen the forged datagram once the genuine one behind it arrived.
    ASSERT_TRUE(forge_from_peer(*peer_, icmp_msg(0, seq, ping_cookie())));
    ASSERT_TRUE(pump_until([] { return !g_done.empty(); }));
    pump_for(20);
    // The peer is shared with the other tests, which need its echo replies, so this is restored
    // before the final checks.
    sh_ok(peer_->in("sysctl -qw net.ipv4.icmp_echo_ignore_all=0"));
    ASSERT_EQ(g_done.size(), 1u);
    EXPECT_EQ(g_done[0].res.result, CSOCKPING_REPLY);
    EXPECT_EQ(g_done[0].res.handle, h);
}

TEST_F(Ping, AbortAndExitEndRequestsWithoutCallbacks) {
    void *a = silent();
    silent();
    silent("10.1.2.3");
    EXPECT_EQ(ping_outstanding(), 3);
    // Abort ends only the request of this handle. The two others remain until exit drops them.
    csockping_abort(a);
    EXPECT_EQ(ping_outstanding(), 2);
    EXPECT_EQ(csockping_exit(), 0);
    EXPECT_EQ(ping_outstanding(), 0);
    EXPECT_EQ(csockping_exit(), -1);
    pump_for(50);
    EXPECT_TRUE(g_done.empty());
    EXPECT_EQ(slab_blocks_in_use(kPingSource), blocks_);
    // After exit there is no socket to send on, so the request is refused with null.
    EXPECT_EQ(csockping_send_ping(ip("127.0.0.1"), 100, on_done, nullptr), nullptr);
}

// An abort is for outstanding requests only: any other pointer is refused with the misuse text
// and neither unlinked nor freed, and the requests outstanding stay as they are.
TEST_F(Ping, AbortOfAHandleThatIsNoOutstandingRequestIsRefused) {
    constexpr const char *kForeignTag = "ping-test-foreign";
    void *kept = silent();
    void *ended = silent("10.1.2.3");
    csockping_abort(ended);
    auto *foreign = static_cast<uint8_t *>(slab_dmalloc(sizeof(csockping_result) + 64, kForeignTag, __LINE__));
    ASSERT_NE(foreign, nullptr);
    memset(foreign, 0xA5, sizeof(csockping_result) + 64);
    static uint8_t not_a_block[128];
    const struct {
        const char *name;
        void *handle;
    } cases[] = {
        {"a block of another module", foreign},
        {"memory outside the allocator", not_a_block},
        {"a request aborted before", ended},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ruztest::LogCapture log;
        csockping_abort(c.handle);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"csockping_abort: cbctx not found"});
        EXPECT_EQ(ping_outstanding(), 1);
    }
    for (size_t i = 0; i < sizeof(csockping_result) + 64; ++i) ASSERT_EQ(foreign[i], 0xA5) << "byte " << i;
    EXPECT_EQ(slab_blocks_in_use(kForeignTag), 1);
    slab_cbcontext_free(foreign, kForeignTag, __LINE__);
    // The request outstanding all along still aborts.
    csockping_abort(kept);
    EXPECT_EQ(ping_outstanding(), 0);
    pump_for(50);
    EXPECT_TRUE(g_done.empty());
}

// A request whose magic word was overwritten is a crash report at the next walk of its bucket.
TEST_F(Ping, ARequestWithItsMagicOverwrittenIsACrashReport) {
    void *h = silent();
    uint32_t magic;
    memcpy(&magic, h, sizeof magic);
    const uint32_t bad = 0x12345678;
    memcpy(h, &bad, sizeof bad);
    EXPECT_DEATH(csockping_abort(h), "csockping_validate.*csockping: request magic overwritten 0x12345678: block");
    memcpy(h, &magic, sizeof magic);
    csockping_abort(h);
    EXPECT_EQ(ping_outstanding(), 0);
}

TEST_F(Ping, AFailedSendLeavesNothingAndNoCallback) {
    ruztest::LogCapture log;  // the event library reports the failed timer
    for (long n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        slab_fail_nth(n);
        void *h = csockping_send_ping(ip("127.0.0.1"), 100, on_done, nullptr);
        slab_fail_nth(0);
        if (h) {
            // The failing allocation was past the request's own: it goes on normally.
            ASSERT_TRUE(pump_until([] { return !g_done.empty(); }));
            g_done.clear();
            continue;
        }
        EXPECT_EQ(ping_outstanding(), 0);
        EXPECT_EQ(slab_blocks_in_use(kPingSource), blocks_);
    }
    // The destination has no route: the send fails, is counted and not logged (a daemon pinging
    // an unreachable host once a second would fill its log).
    const unsigned long failures = ping_send_failures();
    log.clear();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(csockping_send_ping(ip("192.0.2.1"), 100, on_done, nullptr), nullptr);
    EXPECT_EQ(ping_send_failures(), failures + 3);
    EXPECT_TRUE(log.lines().empty()) << log.joined();
    EXPECT_EQ(ping_outstanding(), 0);
    pump_for(150);
    EXPECT_TRUE(g_done.empty());
}

// Ten thousand requests sent in one go are all answered: the receive buffer grows with the
// requests outstanding and the kernel drops none of the answers queued while the loop sends.
TEST_F(Ping, ABurstOfTenThousandOutstandingIsAllAnswered) {
    constexpr int kBurst = 10000;
    const unsigned long drops = ping_drops();
    for (long i = 0; i < kBurst; ++i) ASSERT_NE(csockping_send_ping(ip("127.0.0.1"), 30000, on_done, nullptr), nullptr);
    EXPECT_GE(ping_receive_buffer(), kBurst * 1024);
    ASSERT_TRUE(pump_until([] { return g_done.size() >= kBurst; }, 60000)) << g_done.size();
    size_t replies = 0;
    for (const Done &d : g_done) replies += d.res.result == CSOCKPING_REPLY;
    EXPECT_EQ(replies, static_cast<size_t>(kBurst));
    EXPECT_EQ(ping_drops(), drops);
}

// Answers the kernel could not queue are counted: a flood of other programs' ICMP traffic (echo
// requests to loopback from another raw socket, and their replies) overruns the buffer of a
// ping state with nothing outstanding while the loop does not read.
TEST_F(Ping, AnswersTheKernelDroppedAreCounted) {
    const unsigned long drops = ping_drops();
    const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    ASSERT_GE(fd, 0);
    uint8_t req[kPingRequestLen];
    const uint8_t other_cookie[kPingCookieLen] = {1, 2, 3, 4, 5, 6, 7, 8};
    ping_build_request(req, 1, other_cookie);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip("127.0.0.1");
    for (int i = 0; i < 20000; ++i)
        sendto(fd, req, sizeof req, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    close(fd);
    EXPECT_GT(ping_drops(), drops);
    pump_for(50);
    EXPECT_TRUE(g_done.empty());
}

TEST_F(Ping, SequenceStartsAtOneAndWrapsToZero) {
    // A new init restarts the count, whatever SetUp's init and earlier tests have used.
    csockping_exit();
    ASSERT_EQ(csockping_init(), 0);
    void *first = silent();
    EXPECT_EQ(ping_sequence(), 1);
    deliver(reply(ip("10.77.0.3"), 1, ping_cookie()));
    ASSERT_EQ(g_done.size(), 1u);
    EXPECT_EQ(g_done[0].res.handle, first);
    // Requests that fail still count: 65534 more make the next one the 65536th.
    for (int i = 0; i < 65534; ++i) {
        // Armed anew on each turn, so the request fails at its first allocation. Nothing is sent,
        // which keeps tens of thousands of turns quick.
        slab_fail_nth(1);
        EXPECT_EQ(csockping_send_ping(ip("10.77.0.3"), 100, on_done, nullptr), nullptr);
    }
    slab_fail_nth(0);
    // One request that was sent plus 65534 that failed make 65535, the highest 16-bit number. The
    // next wraps to 0, which must work as a sequence like any other.
    EXPECT_EQ(ping_sequence(), 65535);
    void *last = silent();
    EXPECT_EQ(ping_sequence(), 0);
    deliver(reply(ip("10.77.0.3"), 0, ping_cookie()));
    ASSERT_EQ(g_done.size(), 2u);
    EXPECT_EQ(g_done[1].res.handle, last);
}

TEST(PingText, ResultTexts) {
    const struct {
        int code;
        const char *text;
    } cases[] = {{0, "timeout"}, {1, "abort"}, {2, "internal error"}, {3, "got reply"},
                 {4, "got unreachable"}, {7, "unknown csockpingresult"}, {-1, "unknown csockpingresult"}};
    // 7 and -1 stand for codes above and below the known ones; both must give the fallback text.
    for (const auto &c : cases) EXPECT_STREQ(csockpingresult2str(c.code), c.text) << c.code;
}

}  // namespace
