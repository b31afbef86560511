// The nine kernel programs at work: every opener on one end of a veth pair, a table of crafted
// frames sent to it from the other end and sent out of it by a raw socket on the same end, and
// exactly the frames each program passes arrive, byte for byte.
//
// Frames arriving from the peer reach the packet sockets with their outer tag taken off into the
// kernel's metadata; frames the end sends itself are seen by its packet sockets with the tag still
// in the frame. The two directions exercise both ways programs 3, 4 and 5 look for a tag, and the
// in-frame tag paths of programs 1 and 2.
#include <gtest/gtest.h>

#include <linux/filter.h>
#include <set>

#include <ruzovivirevo/packetsock.h>
#include <ulkcsock.h>

#include "ethframes.h"
#include "packet/packetsock.h"
#include "ruztest.h"

namespace {

using namespace ethframes;

constexpr uint16_t kPort = 67;
constexpr uint16_t kMF = 0x2000;

// Frame ids (the last byte of the source address).
enum : uint8_t {
    kUdp = 1, kUdpOtherPort, kUdpLaterFragment, kUdpFirstFragment, kUdpIpOptions, kTcp, kArp, kIpv6,
    kPppoeDiscovery, kPppoeSession, kTag7Udp, kTag8Arp, kStag7Udp, kCfm, kTag7Cfm, kOam, kSlowLacp,
    kTag9Oam, kQinQCfm,
};

std::vector<Bytes> frames() {
    const Bytes oam = {0x03, 0x00, 0x50, 0x01};
    const Bytes cfm = {0x00, 0x01, 0x04, 0x46};
    const Bytes arp = {0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01};
    // A later fragment whose payload holds the port where a UDP header would be: only the
    // fragment test keeps it out.
    Bytes later = ipv4(17, 1, 5, kPort);
    return {
        frame(kUdp, {}, 0x0800, ipv4(17, 0, 5, kPort)),
        frame(kUdpOtherPort, {}, 0x0800, ipv4(17, 0, 5, kPort + 1)),
        frame(kUdpLaterFragment, {}, 0x0800, later),
        frame(kUdpFirstFragment, {}, 0x0800, ipv4(17, kMF, 5, kPort)),
        frame(kUdpIpOptions, {}, 0x0800, ipv4(17, 0, 6, kPort)),
        frame(kTcp, {}, 0x0800, ipv4(6, 0, 5, kPort)),
        frame(kArp, {}, 0x0806, arp),
        frame(kIpv6, {}, 0x86DD, Bytes(40, 0x60)),
        frame(kPppoeDiscovery, {}, 0x8863, {0x11, 0x09, 0x00, 0x00}),
        frame(kPppoeSession, {}, 0x8864, {0x11, 0x00, 0x12, 0x34}),
        frame(kTag7Udp, {{0x8100, 7}}, 0x0800, ipv4(17, 0, 5, kPort)),
        frame(kTag8Arp, {{0x8100, 0x2008}}, 0x0806, arp),
        frame(kStag7Udp, {{0x88A8, 7}}, 0x0800, ipv4(17, 0, 5, kPort)),
        frame(kCfm, {}, 0x8902, cfm),
        frame(kTag7Cfm, {{0x8100, 0xE007}}, 0x8902, cfm),
        frame(kOam, {}, 0x8809, oam),
        frame(kSlowLacp, {}, 0x8809, {0x01, 0x01}),
        frame(kTag9Oam, {{0x8100, 9}}, 0x8809, oam),
        frame(kQinQCfm, {{0x88A8, 5}, {0x8100, 7}}, 0x8902, cfm),
    };
}

std::set<uint8_t> range(uint8_t first, uint8_t last) {
    std::set<uint8_t> s;
    for (int i = first; i <= last; ++i) s.insert(static_cast<uint8_t>(i));
    return s;
}

std::set<uint8_t> operator+(std::set<uint8_t> a, const std::set<uint8_t> &b) {
    a.insert(b.begin(), b.end());
    return a;
}

struct Opener {
    const char *name;
    csock *(*open)(const char *ifname);
    std::set<uint8_t> from_peer;  // frames that arrive from the other end
    std::set<uint8_t> sent_here;  // frames this end sends itself
    bool all_protocols;           // bound to ETH_P_ALL (sees its own end's output, gets tags back)
};

const Opener kOpeners[] = {
    {"ether", [](const char *n) { return packetsock_open_ether(n, Collector::recv, Collector::close); },
     range(kUdp, kArp) + range(kPppoeDiscovery, kStag7Udp), range(kUdp, kArp) + range(kPppoeDiscovery, kPppoeSession),
     true},
    {"etherip", [](const char *n) { return packetsock_open_etherip(n, Collector::recv, Collector::close); },
     range(kUdp, kArp) + range(kTag7Udp, kStag7Udp), range(kUdp, kArp), true},
    {"pppoe", [](const char *n) { return packetsock_open_pppoe(n, Collector::recv, Collector::close); },
     range(kPppoeDiscovery, kPppoeSession), range(kPppoeDiscovery, kPppoeSession), true},
    {"ethervlan", [](const char *n) { return packetsock_open_ethervlan(n, Collector::recv, Collector::close); },
     {kTag7Udp, kTag8Arp, kStag7Udp, kTag7Cfm, kTag9Oam, kQinQCfm}, {kTag7Udp, kTag8Arp, kTag7Cfm, kTag9Oam}, true},
    {"etheruntagged",
     [](const char *n) { return packetsock_open_etheruntagged(n, Collector::recv, Collector::close); },
     range(kUdp, kPppoeSession) + std::set<uint8_t>{kCfm, kOam, kSlowLacp},
     range(kUdp, kPppoeSession) + std::set<uint8_t>{kStag7Udp, kCfm, kOam, kSlowLacp, kQinQCfm}, true},
    {"ethervlancfm", [](const char *n) { return packetsock_open_ethervlancfm(n, Collector::recv, Collector::close); },
     {kCfm, kTag7Cfm, kQinQCfm}, {kCfm, kTag7Cfm}, true},
    {"ethervlanefm", [](const char *n) { return packetsock_open_ethervlanefm(n, Collector::recv, Collector::close); },
     {kOam, kTag9Oam}, {kOam, kTag9Oam}, true},
    {"ethervlan_id 7",
     [](const char *n) { return packetsock_open_ethervlan_id(n, 7, Collector::recv, Collector::close); },
     {kTag7Udp, kStag7Udp, kTag7Cfm}, {kTag7Udp, kTag7Cfm}, true},
    // Bound to ETH_P_IP: it sees no output of its own end, and the kernel has dropped the tag of a
    // tagged IPv4 frame before it reaches such a socket.
    {"udp 67", [](const char *n) { return packetsock_open_udp(n, kPort, Collector::recv, Collector::close); },
     {kUdp, kUdpFirstFragment, kUdpIpOptions, kTag7Udp, kStag7Udp}, {}, false},
};

class PacketsockPrograms : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        packets_ = PacketsAllocated();
        make_veth("pf0", "pf1", 1600);
    }
    void TearDown() override {
        del_veth("pf0");
        EXPECT_EQ(PacketsAllocated(), packets_);
    }
    int packets_ = 0;
};

// Sends every frame through sender and waits until the raw watcher has them all and no opener has
// anything left to read.
void send_all(const Sender &sender, const std::vector<Bytes> &fs, Collector &watch, const std::vector<csock *> &socks) {
    watch.frames.clear();
    for (const Bytes &f : fs) sender.send(f);
    ASSERT_TRUE(ruztest::pump_until([&] {
        if (watch.frames.size() < fs.size()) return false;
        for (csock *s : socks)
            if (waiting(s) != 0) return false;
        return true;
    })) << "watcher saw " << watch.frames.size() << " of " << fs.size();
    EXPECT_EQ(watch.frames.size(), fs.size());
}

// Param: with the VLAN header switched on (tags taken off by the kernel come back into the frame).
TEST_P(PacketsockPrograms, EachProgramPassesExactlyItsFrames) {
    const bool vlan_header = GetParam();
    const std::vector<Bytes> fs = frames();
    Collector watch;
    csock *raw = packetsock_open_ether_raw("pf1", Collector::recv, Collector::close);
    ASSERT_NE(raw, nullptr);
    packetsock_set_userdata(raw, &watch);

    const size_t n = sizeof kOpeners / sizeof kOpeners[0];
    std::vector<Collector> got(n);
    std::vector<csock *> socks;
    for (size_t i = 0; i < n; ++i) {
        csock *s = kOpeners[i].open("pf1");
        ASSERT_NE(s, nullptr) << kOpeners[i].name;
        packetsock_set_userdata(s, &got[i]);
        if (vlan_header) {
            ASSERT_EQ(packet_ether_enable_vlan_header(s, 1), 0);
        }
        socks.push_back(s);
    }

    struct Direction {
        const char *name;
        const char *sender_if;
        bool from_peer;
    };
    for (const Direction &d : {Direction{"from the peer", "pf0", true}, Direction{"sent by this end", "pf1", false}}) {
        SCOPED_TRACE(d.name);
        for (Collector &c : got) c.frames.clear();
        Sender sender(d.sender_if);
        send_all(sender, fs, watch, socks);
        for (size_t i = 0; i < n; ++i) {
            const Opener &o = kOpeners[i];
            SCOPED_TRACE(o.name);
            const std::set<uint8_t> &want = d.from_peer ? o.from_peer : o.sent_here;
            std::multiset<uint8_t> ids;
            for (const Bytes &b : got[i].frames) ids.insert(frame_id(b));
            EXPECT_EQ(std::set<uint8_t>(ids.begin(), ids.end()), want);
            EXPECT_EQ(ids.size(), want.size()) << "a frame arrived twice";
            for (const Bytes &b : got[i].frames) {
                const Bytes &sent = fs[frame_id(b) - 1];
                const bool tag_kept = !d.from_peer || (vlan_header && o.all_protocols);
                EXPECT_EQ(b, has_outer_tag(sent) && !tag_kept ? strip_outer_tag(sent) : sent)
                    << "frame " << int(frame_id(b));
            }
        }
    }
    for (csock *s : socks) csock_fastclose(s);
    csock_fastclose(raw);
    ruztest::pump_for(0);
    for (const Collector &c : got) EXPECT_EQ(c.closes, 1);
}

INSTANTIATE_TEST_SUITE_P(VlanHeader, PacketsockPrograms, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "on" : "off"; });

}  // namespace
