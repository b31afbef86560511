// Ethernet openers on a veth pair: VLAN tags put back into frames, frames as long as the filters
// keep and longer, attaching and removing filters, the templates per socket, and the openers'
// failure texts.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <linux/filter.h>
#include <memory>

#include <ruzovivirevo/packetsock.h>
#include <ulkcsock.h>

#include "ethframes.h"
#include "packet/packetsock.h"
#include "ruztest.h"

namespace {

using namespace ethframes;

struct Capture {
    int calls = 0;
    int dir = -1;
    uint32_t type = 0;
    int status = -1;
    size_t len = 0;
};
Capture g_capture;

void on_capture(csock *, Packet *p, int dir, uint32_t type, int status) {
    g_capture = {g_capture.calls + 1, dir, type, status, p->len};
}

class PacketsockEther : public ::testing::Test {
protected:
    void SetUp() override {
        packets_ = PacketsAllocated();
        csock_select_timeout(0);  // the loop's own descriptor exists before counting
        fds_ = ruztest::open_fds();
        make_veth("pe0", "pe1", 1600);
        peer_ = std::make_unique<Sender>("pe0");
    }
    void TearDown() override {
        // The collectors lived in the test body: the close callbacks must not reach them.
        for (csock *s : socks_) packetsock_set_userdata(s, nullptr);
        for (csock *s : socks_) csock_fastclose(s);
        ruztest::pump_for(0);
        peer_.reset();
        del_veth("pe0");
        EXPECT_EQ(PacketsAllocated(), packets_);
        EXPECT_EQ(ruztest::open_fds(), fds_);
    }
    csock *keep(csock *s, Collector *c) {
        EXPECT_NE(s, nullptr);
        if (s) {
            packetsock_set_userdata(s, c);
            socks_.push_back(s);
        }
        return s;
    }
    // Sends frames from the peer end and waits until c has n frames and the socket nothing left; a
    // shortfall is fatal (callers index the frames), so call it under ASSERT_NO_FATAL_FAILURE.
    void deliver(const std::vector<Bytes> &fs, Collector &c, csock *s, size_t n) {
        for (const Bytes &f : fs) peer_->send(f);
        EXPECT_TRUE(ruztest::pump_until([&] { return c.frames.size() >= n && waiting(s) == 0; }))
            << c.frames.size() << " of " << n;
        ruztest::pump_for(20);  // nothing more may come
        ASSERT_EQ(c.frames.size(), n);
    }

    ruztest::LogCapture log_;
    std::unique_ptr<Sender> peer_;
    std::vector<csock *> socks_;
    int packets_ = 0;
    int fds_ = 0;
};

// A frame of total length len, tagged (TPID, TCI) when tpid is not 0.
Bytes sized(uint8_t id, uint16_t tpid, uint16_t tci, size_t len) {
    const size_t head = tpid ? 18 : 14;
    Bytes payload(len - head);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13 + 1);
    return tpid ? frame(id, {{tpid, tci}}, 0x0800, payload) : frame(id, {}, 0x0800, payload);
}

// The VLAN header puts the kernel's tag back, with its TPID; the frame keeps every byte up to the
// 1556 the filters keep, and the IP header behind the tag is 4-byte aligned.
TEST_F(PacketsockEther, TagsComeBackIntoFramesUpToTheFullFilterLength) {
    Collector c;
    csock *s = keep(packetsock_open_ethervlan("pe1", Collector::recv, Collector::close), &c);
    packetsock_set_rawcapture(s, on_capture);
    ASSERT_EQ(packet_ether_enable_vlan_header(s, 1), 0);
    EXPECT_EQ(ruz::packetsock_of(s)->rxreserve, 6u);
    const std::vector<Bytes> fs = {sized(1, 0x8100, 0x6005, 1556), sized(2, 0x88A8, 0x0FFF, 1556),
                                   sized(3, 0x8100, 5, 64)};
    ASSERT_NO_FATAL_FAILURE(deliver(fs, c, s, 3));
    for (size_t i = 0; i < c.frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c.frames[i], fs[i]);
        EXPECT_EQ(c.headroom[i], 64 + 6 - 4);
        EXPECT_EQ((c.headroom[i] + 18) % 4, 0);
    }
    EXPECT_EQ(g_capture.dir, 0);
    EXPECT_EQ(g_capture.type, 1u);
    EXPECT_EQ(g_capture.status, 0);
    EXPECT_EQ(g_capture.len, 64u);
    EXPECT_EQ(s->rx_bytes, 1556u + 1556u + 64u);

    // Switched off: back to 2 bytes of reserve, and frames arrive as the kernel left them.
    ASSERT_EQ(packet_ether_enable_vlan_header(s, 0), 0);
    EXPECT_EQ(ruz::packetsock_of(s)->rxreserve, 2u);
    EXPECT_EQ(ruz::packetsock_of(s)->auxdata, 0);
    c.frames.clear();
    c.headroom.clear();
    ASSERT_NO_FATAL_FAILURE(deliver({fs[0]}, c, s, 1));
    EXPECT_EQ(c.frames[0], strip_outer_tag(fs[0]));
    EXPECT_EQ(c.headroom[0], 66);
}

// Without a filter the kernel hands on the whole frame; what does not fit the packet is cut off,
// with or without a tag to put back.
TEST_F(PacketsockEther, FrameLongerThanThePacketIsCutToWhatWasReceived) {
    for (bool vlan_header : {false, true}) {
        SCOPED_TRACE(vlan_header);
        Collector c;
        csock *s = keep(packetsock_open_ether_raw("pe1", Collector::recv, Collector::close), &c);
        ASSERT_EQ(packet_ether_enable_vlan_header(s, vlan_header), 0);
        const Bytes f = vlan_header ? sized(1, 0x8100, 3, 1618) : sized(1, 0, 0, 1614);
        ASSERT_NO_FATAL_FAILURE(deliver({f}, c, s, 1));
        // A 1556-byte packet holds 1652 bytes; the data starts 64 + reserve bytes in, and a tag
        // that comes back takes 4 bytes of the headroom.
        const size_t room = 1652 - 64 - (vlan_header ? 6 : 2);
        const size_t want = room + (vlan_header ? 4 : 0);
        ASSERT_EQ(c.frames[0].size(), want);
        EXPECT_EQ(c.frames[0], Bytes(f.begin(), f.begin() + static_cast<long>(want)));
        csock_fastclose(s);
        socks_.pop_back();
    }
}

TEST_F(PacketsockEther, FilterAttachedAndRemovedAtRunTime) {
    Collector c;
    csock *s = keep(packetsock_open_ether_raw("pe1", Collector::recv, Collector::close), &c);
    const Bytes ip = frame(1, {}, 0x0800, ipv4(17, 0, 5, 53)), v6 = frame(2, {}, 0x86DD, Bytes(40, 0x60));
    ASSERT_NO_FATAL_FAILURE(deliver({ip, v6}, c, s, 2));

    ASSERT_EQ(packetsock_ether_set_filter(s, &ruz::packetsock_fprogs[7]), 0);  // IPv4 and ARP
    c.frames.clear();
    ASSERT_NO_FATAL_FAILURE(deliver({ip, v6, ip}, c, s, 2));
    EXPECT_EQ(frame_id(c.frames[0]), 1);
    EXPECT_EQ(frame_id(c.frames[1]), 1);

    // A program the kernel refuses leaves the socket as it was.
    sock_filter bad[] = {{BPF_JMP | BPF_JA, 0, 0, 5}, {BPF_RET | BPF_K, 0, 0, 0}};
    sock_fprog badprog = {2, bad};
    EXPECT_EQ(packetsock_ether_set_filter(s, &badprog), -1);
    EXPECT_EQ(log_.count_containing("packetsock_ether_set_filter: pe1: setsockopt(SO_ATTACH_FILTER) failed: "), 1)
        << log_.joined();
    c.frames.clear();
    ASSERT_NO_FATAL_FAILURE(deliver({v6, ip}, c, s, 1));
    EXPECT_EQ(frame_id(c.frames[0]), 1);

    ASSERT_EQ(packetsock_ether_set_filter(s, nullptr), 0);
    c.frames.clear();
    ASSERT_NO_FATAL_FAILURE(deliver({v6, ip}, c, s, 2));

    // Removing again: the kernel has no filter to remove.
    EXPECT_EQ(packetsock_ether_set_filter(s, nullptr), -1);
    EXPECT_EQ(log_.count_containing("packetsock_ether_set_filter: pe1: setsockopt(SO_DETACH_FILTER) failed: "), 1)
        << log_.joined();
    EXPECT_EQ(packetsock_ether_set_filter(nullptr, nullptr), -1);
    EXPECT_TRUE(log_.has("packetsock_ether_set_filter called with NULL socket"));
}

// The kernel copies a program when it is attached: writing the template again changes only the
// sockets opened afterwards.
TEST_F(PacketsockEther, VlanIdTemplatePerSocket) {
    Collector seven, twelve;
    csock *a = keep(packetsock_open_ethervlan_id("pe1", 0x1007, Collector::recv, Collector::close), &seven);
    csock *b = keep(packetsock_open_ethervlan_id("pe1", 12, Collector::recv, Collector::close), &twelve);
    const std::vector<Bytes> fs = {frame(7, {{0x8100, 7}}, 0x0800, ipv4(17, 0, 5, 1)),
                                   frame(12, {{0x8100, 12}}, 0x0800, ipv4(17, 0, 5, 1)),
                                   frame(1, {}, 0x0800, ipv4(17, 0, 5, 1))};
    ASSERT_NO_FATAL_FAILURE(deliver(fs, seven, a, 1));
    EXPECT_TRUE(ruztest::pump_until([&] { return twelve.frames.size() == 1 && waiting(b) == 0; }));
    EXPECT_EQ(frame_id(seven.frames[0]), 7);
    EXPECT_EQ(twelve.frames.size(), 1u);
    EXPECT_EQ(frame_id(twelve.frames[0]), 12);
}

TEST_F(PacketsockEther, UdpOpenerNamesItsStreamAndWritesThePort) {
    Collector c;
    csock *s = keep(packetsock_open_udp("pe1", 67, Collector::recv, Collector::close), &c);
    EXPECT_STREQ(csock_desc(s), "pe1:udp:67");
    EXPECT_EQ(ruz::packetsock_fprogs[0].filter[ruz::kUdpPortInsn].k, 67u);
    ASSERT_NO_FATAL_FAILURE(deliver({frame(1, {}, 0x0800, ipv4(17, 0, 5, 68)), frame(2, {}, 0x0800, ipv4(17, 0, 5, 67))}, c, s, 1));
    EXPECT_EQ(frame_id(c.frames[0]), 2);
}

TEST_F(PacketsockEther, CallersProtocolWithAndWithoutProgram) {
    const uint16_t experimental = htons(0x88B5);
    Collector any, filtered, typed;
    csock *a = keep(packetsock_open_ether_filter("pe1", experimental, nullptr, Collector::recv, Collector::close), &any);
    // Keeps only frames whose byte 14 is 1.
    sock_filter first_is_one[] = {{BPF_LD | BPF_B | BPF_ABS, 0, 0, 14}, {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 1},
                                  {BPF_RET | BPF_K, 0, 0, 1556}, {BPF_RET | BPF_K, 0, 0, 0}};
    sock_fprog prog = {4, first_is_one};
    csock *f = keep(packetsock_open_ether_filter("pe1", experimental, &prog, Collector::recv, Collector::close),
                    &filtered);
    csock *t = keep(packetsock_open_ethertype("pe1", experimental, Collector::recv, Collector::close), &typed);
    const std::vector<Bytes> fs = {frame(1, {}, 0x88B5, {1}), frame(2, {}, 0x88B5, {2}),
                                   frame(3, {}, 0x0800, ipv4(17, 0, 5, 1))};
    ASSERT_NO_FATAL_FAILURE(deliver(fs, any, a, 2));
    EXPECT_TRUE(ruztest::pump_until([&] { return typed.frames.size() == 2 && waiting(f) == 0 && waiting(t) == 0; }));
    EXPECT_EQ(any.frames, (std::vector<Bytes>{fs[0], fs[1]}));
    EXPECT_EQ(typed.frames, (std::vector<Bytes>{fs[0], fs[1]}));
    EXPECT_EQ(filtered.frames, std::vector<Bytes>{fs[0]});
}

TEST_F(PacketsockEther, OpenerFailuresAreLoggedAndLeaveNothingOpen) {
    struct Case {
        const char *what;
        csock *(*open)();
        const char *text;
    };
    static sock_filter bad[] = {{BPF_JMP | BPF_JA, 0, 0, 9}};
    static sock_fprog badprog = {1, bad};
    const Case cases[] = {
        {"no interface", [] { return packetsock_open_ether("ruz-nope", Collector::recv, Collector::close); },
         "packetsock_open_ether: ruz-nope: ioctl(SIOCGIFINDEX) failed: No such device"},
        {"vlan id", [] { return packetsock_open_ethervlan_id("ruz-nope", 3, Collector::recv, Collector::close); },
         "packetsock_open_ethervlan: ruz-nope: ioctl(SIOCGIFINDEX) failed: No such device"},
        {"udp", [] { return packetsock_open_udp("ruz-nope", 53, Collector::recv, Collector::close); },
         "packetsock_open_udp: ruz-nope:udp:53: ioctl(SIOCGIFINDEX) failed: No such device"},
        {"bad program",
         [] { return packetsock_open_ether_filter("pe1", htons(ETH_P_ALL), &badprog, Collector::recv, Collector::close); },
         "packetsock_open_ether_filter: pe1: setsockopt(SO_ATTACH_FILTER) failed: Invalid argument"},
        {"no receiver", [] { return packetsock_open_etherip("pe1", nullptr, Collector::close); },
         "packetsock_creat: no receive callback"},
    };
    const int streams = csock_count();
    const int fds = ruztest::open_fds();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        EXPECT_EQ(c.open(), nullptr);
        EXPECT_EQ(log_.lines(), std::vector<std::string>{c.text});
        EXPECT_EQ(ruztest::open_fds(), fds);
        EXPECT_EQ(csock_count(), streams);
    }
    // No descriptor left for the socket itself.
    log_.clear();
    const int next = dup(0);
    ASSERT_GE(next, 0);
    close(next);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(next);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    csock *none = packetsock_open_ether("pe1", Collector::recv, Collector::close);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"packetsock_open_ether: pe1: socket(2) failed: Too many open files"});

    log_.clear();
    EXPECT_EQ(packet_ether_enable_vlan_header(nullptr, 1), -1);
    EXPECT_TRUE(log_.has("packet_ether_enable_vlan_header: cbctx not found"));
}

// A queueing discipline that keeps nothing: the kernel answers every send with ENOBUFS, which is
// logged and queues the packet, here with a queue of 0 packets, so it is dropped at once.
TEST_F(PacketsockEther, NoBufferSpaceIsLoggedAndQueues) {
    ruztest::sh_ok("tc qdisc add dev pe0 root pfifo limit 0");
    Collector c;
    csock *s = keep(packetsock_open_ethertype("pe0", htons(0x88B5), Collector::recv, Collector::close), &c);
    packetsock_set_rawcapture(s, on_capture);
    g_capture = {};
    Packet *p = PacketMalloc(60);
    ASSERT_NE(p, nullptr);
    const Bytes f = frame(1, {}, 0x88B5, {});
    memcpy(p->data, f.data(), f.size());
    EXPECT_EQ(packetsock_send(s, p), 1);
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"pe0: packetsock_writepkt: queueing packet: No buffer space available"});
    EXPECT_EQ(g_capture.calls, 1);
    EXPECT_EQ(g_capture.dir, 1);
    EXPECT_EQ(g_capture.status, 1);
    EXPECT_EQ(ruz::packetsock_of(s)->qcount, 0);
}

// A descriptor that is not a packet socket: switching the VLAN header fails and changes nothing.
TEST_F(PacketsockEther, VlanHeaderOnASocketWithoutIt) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    Collector c;
    csock *s = keep(packetsock_creat(sv[0], "unix", 1556, nullptr, Collector::recv, Collector::close, 0), &c);
    EXPECT_EQ(packet_ether_enable_vlan_header(s, 1), -1);
    EXPECT_EQ(log_.count_containing("unix: setsockopt(PACKET_AUXDATA,1) failed: "), 1) << log_.joined();
    EXPECT_EQ(ruz::packetsock_of(s)->auxdata, 0);
    EXPECT_EQ(ruz::packetsock_of(s)->rxreserve, 0u);
    close(sv[1]);
}

}  // namespace
