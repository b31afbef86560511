// Raw ICMP sockets on the namespace's loopback: an echo request is answered, the receiver gets
// the whole IP datagram with its sender and a receive time stamp, and every sent buffer is
// released once.
#include <gtest/gtest.h>
#include <ulkcsock.h>

#include "ruztest.h"

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <string>
#include <vector>

namespace {

using ruztest::pump_until;

// Sends echo requests over raw ICMP sockets to the loopback address and checks the reply, its
// receive time stamp and the release of sent buffers. A test builds a request with echo_request
// and hands it to csock_sendicmp; on_recv filters what comes back by type and identifier and
// stores it in a Seen, which pump_until polls. The release callback gets no user pointer and
// counts through g_seen instead, so a test must set g_seen before its first send. The last test
// makes the set-up itself fail and compares blocks and descriptors with a baseline.
struct Seen {
    uint16_t id = 0;
    int replies = 0;
    int released = 0;
    int closed = 0;
    bool had_ts = false;
    bool ts_after = true; // no time stamp once the datagram was delivered
    timespec ts{};
    uint32_t from = 0;
    uint8_t version_ihl = 0;
    uint8_t protocol = 0;
    std::vector<uint8_t> payload;
};

Seen *g_seen = nullptr;

// Ones' complement sum of big-endian 16-bit words, returned in host order, so the caller applies
// htons before storing it. An odd last byte counts as the high half of a word: bytes 01 02 03 add
// 0x0102 and 0x0300 to 0x0402, and the result is 0xfbfd.
uint16_t checksum(const uint8_t *p, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (len & 1) sum += static_cast<uint32_t>(p[len - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void on_recv(csock *s, void *user, const void *data, size_t len, const sockaddr_in *from) {
    auto *seen = static_cast<Seen *>(user);
    const auto *d = static_cast<const uint8_t *>(data);
    if (len < 20) return;
    // The low half of the first byte counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and IP
    // options make it more.
    const size_t ihl = (d[0] & 0x0f) * 4u;
    if (len < ihl + 8) return;
    const uint8_t *icmp = d + ihl;
    uint16_t id;
    memcpy(&id, icmp + 4, 2);
    // A raw socket on loopback also sees the request itself and replies meant for other processes,
    // so both type and identifier have to match.
    if (icmp[0] != ICMP_ECHOREPLY || ntohs(id) != seen->id) return;
    ++seen->replies;
    seen->version_ihl = d[0];
    seen->protocol = d[9];
    seen->from = from->sin_addr.s_addr;
    seen->payload.assign(icmp + 8, d + len);
    seen->had_ts = csock_datagram_get_rcv_ts(s, &seen->ts) == 0;
}

// The socket owns the buffer from the send on and gives it back here, so a test must not free it
// as well.
void on_release(void *buf) {
    ++g_seen->released;
    slab_cbcontext_free(buf, __FILE__, __LINE__);
}

void on_close(csock *, void *user) { ++static_cast<Seen *>(user)->closed; }

// The block comes zeroed, so the checksum field counts as 0 while the sum is taken; the sum must
// therefore be stored last. A text of 16 characters gives 8 + 16 = 24 bytes.
void *echo_request(uint16_t id, uint16_t seq, const char *text, size_t *len) {
    const size_t tl = strlen(text);
    *len = 8 + tl;
    auto *b = static_cast<uint8_t *>(slab_dcalloc(1, *len, __FILE__, __LINE__));
    b[0] = ICMP_ECHO;
    const uint16_t nid = htons(id), nseq = htons(seq);
    memcpy(b + 4, &nid, 2);
    memcpy(b + 6, &nseq, 2);
    memcpy(b + 8, text, tl);
    const uint16_t sum = htons(checksum(b, *len));
    memcpy(b + 2, &sum, 2);
    return b;
}

TEST(CsockIcmp, EchoToLoopbackIsAnsweredWithATimeStamp) {
    Seen seen;
    g_seen = &seen;
    seen.id = 0x4242;
    const long blocks = slab_blocks_in_use(nullptr);
    csock *s = csock_icmp(1024, on_recv, on_release, on_close, &seen);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(csock_datagram_want_rcvts(s, 1), 0);
    csock_describe(s, "icmp4");
    EXPECT_STREQ(csock_desc(s), "icmp4");

    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size_t len;
    void *req = echo_request(seen.id, 1, "ruz-echo-payload", &len);
    timespec sent{};
    clock_gettime(CLOCK_REALTIME, &sent);
    ASSERT_EQ(csock_sendicmp(s, &dst, req, len), 0);
    EXPECT_EQ(seen.released, 1) << "the buffer is released once it was sent";
    EXPECT_EQ(s->tx_packets, 1u);
    EXPECT_EQ(s->tx_bytes, len);

    ASSERT_TRUE(pump_until([&] { return seen.replies == 1; }));
    EXPECT_EQ(seen.version_ihl >> 4, 4) << "the IP header comes with the datagram";
    EXPECT_EQ(seen.protocol, IPPROTO_ICMP);
    EXPECT_EQ(seen.from, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(std::string(seen.payload.begin(), seen.payload.end()), "ruz-echo-payload");
    ASSERT_TRUE(seen.had_ts);
    const double dt = static_cast<double>(seen.ts.tv_sec - sent.tv_sec) +
                      static_cast<double>(seen.ts.tv_nsec - sent.tv_nsec) / 1e9;
    EXPECT_GE(dt, -0.01) << "the time stamp is on the real-time clock";
    EXPECT_LT(dt, 5.0);
    timespec after{};
    EXPECT_EQ(csock_datagram_get_rcv_ts(s, &after), -1) << "no time stamp outside a delivery";
    // Not exactly one, since the socket can have received the request as well as the reply.
    EXPECT_GE(s->rx_packets, 1u);

    csock_close(s, 0);
    ASSERT_TRUE(pump_until([&] { return seen.closed == 1; }));
    csock_exit();
    EXPECT_EQ(slab_blocks_in_use(nullptr), blocks);
}

TEST(CsockIcmp, EveryBufferIsReleasedEvenWhenTheSendFails) {
    Seen seen;
    g_seen = &seen;
    ruztest::LogCapture log;
    csock *s = csock_icmp(256, on_recv, on_release, on_close, &seen);
    ASSERT_NE(s, nullptr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size_t len;
    // More than an IP datagram can carry.
    void *huge = slab_dcalloc(1, 70000, __FILE__, __LINE__);
    // The buffer changes hands even when the result is -1.
    EXPECT_EQ(csock_sendicmp(s, &dst, huge, 70000), -1);
    EXPECT_EQ(seen.released, 1);
    EXPECT_EQ(log.count_containing("csock_sendicmp: icmp: sendto"), 1) << log.joined();
    // Unlike csock_close above, this has already called on_close when it returns, so nothing needs
    // pumping.
    csock_fastclose(s);
    EXPECT_EQ(seen.closed, 1);
    void *late = echo_request(1, 1, "x", &len);
    EXPECT_EQ(csock_sendicmp(s, &dst, late, len), -1) << "a closed socket sends nothing";
    EXPECT_EQ(seen.released, 2);
    csock_exit();
}

// A socket that cannot be set up fails with its message and leaves no block and no descriptor.
TEST(CsockIcmp, FailedSetUpLeavesNothing) {
    // Started before the baselines are taken, so what the loop allocates once is not held against
    // the failing cases.
    ASSERT_EQ(csock_init(), 0);
    Seen seen;
    const long blocks = slab_blocks_in_use(nullptr);
    const int fds = ruztest::open_fds();
    // nth picks the allocation that fails, 0 for none. The numbers follow the order in which
    // csock_icmp allocates: 1 is the receive buffer, 2 the stream record. A new allocation ahead
    // of these shifts them.
    const struct {
        const char *what;
        size_t bufsize;
        long nth;
        std::vector<std::string> lines;
    } cases[] = {
        {"no receive size", 0, 0, {"csock_icmp: no receive size"}},
        {"receive buffer", 256, 1, {"csock_icmp: no memory"}},
        {"stream record", 256, 2, {"csock_add_fd: icmp: no memory"}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        ruztest::LogCapture log;
        slab_fail_nth(k.nth);
        csock *s = csock_icmp(k.bufsize, on_recv, on_release, on_close, &seen);
        // Disarmed before the checks, whose own allocations must not fail.
        slab_fail_nth(0);
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(log.lines(), k.lines);
        EXPECT_EQ(slab_blocks_in_use(nullptr), blocks);
        EXPECT_EQ(ruztest::open_fds(), fds);
    }
    EXPECT_EQ(csock_count(), 0);
    EXPECT_EQ(seen.closed, 0);
    csock_exit();
}

}  // namespace
