// The route netlink engine against the real kernel, in the test binary's private network
// namespace; iproute2 is the oracle. Only classic attributes are asserted (the suite also runs
// under qemu-mips, which translates no newer ones).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ruzovivirevo/netlink.h>
#include <ulkcsock.h>

#include "enginefixture.h"
#include "netlink/ctx.h"
#include "netlink/link.h"
#include "iporacle.h"
#include "nlcraft.h"
#include "nlevents.h"
#include "ruztest.h"

using namespace ruz;
using namespace nlevents;
using ruztest::ip_json;
using ruztest::sh_ok;
using iporacle::addr_flags_of;
using iporacle::flags_of;

namespace {


// The MIPS build runs under qemu-user, whose route netlink translation has two faults of its own:
// it byte-swaps IFA_BROADCAST as if it were a host integer, and it cannot send RTM_GETRULE (the
// send fails with EOPNOTSUPP, which the engine takes as a kernel without policy routing).
using ruztest::kUnderQemu;

std::string scope_name(uint8_t scope) {
    switch (scope) {
    case RT_SCOPE_UNIVERSE: return "global";
    case RT_SCOPE_SITE: return "site";
    case RT_SCOPE_LINK: return "link";
    case RT_SCOPE_HOST: return "host";
    default: return std::to_string(scope);
    }
}

const auto v4 = nlevents::text4;
const auto v6 = nlevents::text6;
bool zero16(const uint8_t *a) {
    static const uint8_t z[16] = {};
    return std::memcmp(a, z, 16) == 0;
}

// One text per cached interface and address, in a form comparable with iproute2's view.
std::set<std::string> cache_view(netlink_ctx *ctx) {
    std::set<std::string> out;
    for (rtm_link *l = ctx->links; l; l = list_next(l)) {
        out.insert("link " + std::to_string(l->ifindex) + " " + l->name + " " + hex(l->flags));
        for (rtm_ipaddr *a = l->ipaddrs; a; a = list_next(a)) {
            const rtm_ipaddr_info &p = a->pub;
            std::string s = "inet " + std::string(l->name) + " " + v4(p.local) + "/" + std::to_string(p.prefixlen) +
                            " scope " + scope_name(p.scope) + " label " + p.label + " flags " + hex(p.flags);
            if (p.address != p.local) s += " peer " + v4(p.address);
            if (p.broadcast && !kUnderQemu) s += " brd " + v4(p.broadcast);
            out.insert(s);
        }
        for (rtm_ip6addr *a = l->ip6addrs; a; a = list_next(a)) {
            const rtm_ip6addr_info &p = a->pub;
            std::string s = "inet6 " + std::string(l->name) + " " + v6(p.local) + "/" + std::to_string(p.prefixlen) +
                            " scope " + scope_name(p.scope) + " flags " + hex(p.flags) + " valid " +
                            std::to_string(p.valid) + " preferred " + std::to_string(p.preferred);
            if (!zero16(p.address) && std::memcmp(p.address, p.local, 16) != 0) s += " peer " + v6(p.address);
            out.insert(s);
        }
    }
    return out;
}

std::set<std::string> ip_view() {
    std::set<std::string> out;
    for (const auto &l : ip_json("link show"))
        out.insert("link " + std::to_string(l["ifindex"].get<int>()) + " " + l["ifname"].get<std::string>() + " " +
                   hex(flags_of(l)));
    for (const auto &l : ip_json("addr show")) {
        std::string name = l["ifname"];
        for (const auto &a : l["addr_info"]) {
            std::string fam = a["family"];
            std::string s = fam + " " + name + " " + a["local"].get<std::string>() + "/" +
                            std::to_string(a["prefixlen"].get<int>()) + " scope " + a["scope"].get<std::string>();
            if (fam == "inet") {
                s += " label " + a.value("label", std::string()) + " flags " + hex(addr_flags_of(a));
                if (a.contains("address")) s += " peer " + a["address"].get<std::string>();
                if (a.contains("broadcast") && !kUnderQemu) s += " brd " + a["broadcast"].get<std::string>();
            } else {
                s += " flags " + hex(addr_flags_of(a)) + " valid " +
                     std::to_string(a["valid_life_time"].get<uint64_t>()) + " preferred " +
                     std::to_string(a["preferred_life_time"].get<uint64_t>());
                if (a.contains("address")) s += " peer " + a["address"].get<std::string>();
            }
            out.insert(s);
        }
    }
    return out;
}

// Runs iproute2 commands through one "ip -batch" (a file private to this process).
void run_batch(const std::string &commands) {
    const std::string path = "/tmp/nl_engine_batch." + std::to_string(getpid());
    std::ofstream(path) << commands;
    sh_ok("ip -batch " + path);
    unlink(path.c_str());
}

class Kernel : public ruztest::EngineTest {
protected:
    static void SetUpTestSuite() {
        // No duplicate address detection: addresses are final at once, so both views agree.
        sh_ok("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0");
    }
    // Opens the engine beside an interface v0a with a small monitor receive buffer, so that a
    // modest burst of notifications overflows it.
    void init_overflowable() {
        sh_ok("ip link add v0a type veth peer name v0b && ip link set v0a up");
        const int saved = ctx->so_rcvbuf;
        ctx->so_rcvbuf = 8192;
        ASSERT_EQ(netlink_init(), 0);
        ctx->so_rcvbuf = saved;
    }
    void TearDown() override {
        EngineTest::TearDown();
        for (const auto &l : ip_json("link show")) {
            std::string n = l["ifname"];
            if (n != "lo") ruztest::sh("ip link del " + n + " 2>/dev/null");
        }
        sh_ok("ip addr flush dev lo scope global");
    }
    int ifindex(const std::string &name) { return static_cast<int>(if_nametoindex(name.c_str())); }
    // Pumps until the event is recorded, then a little longer so that duplicates would show.
    int count_after_pump(const std::string &e) {
        ruztest::pump_until([&] { return std::count(events.begin(), events.end(), e) > 0; });
        ruztest::pump_for(150);
        return static_cast<int>(std::count(events.begin(), events.end(), e));
    }
    static void build_topology() {
        // Without duplicate address detection no address changes from tentative to valid between the
        // library's dump and iproute2's.
        sh_ok("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0");
        sh_ok("ip link add v0a type veth peer name v0b && ip link add v1a type veth peer name v1b && "
              "ip link add br0 type bridge && ip link set v0b master br0 && ip link set v1b master br0 && "
              "ip tuntap add tap0 mode tap && ip link add mv0 link v0a type macvlan && "
              "ip link set v0a up && ip link set v0b up && ip link set br0 up && ip link set mv0 up");
        std::string batch;
        for (int i = 1; i <= 16; ++i) {
            batch += "addr add 10.0." + std::to_string(i) + ".1/24 brd + dev v0a label v0a:" + std::to_string(i) + "\n";
            batch += "addr add fd00:" + std::to_string(i) + "::1/64 dev br0\n";
        }
        batch += "addr add 192.168.7.1 peer 192.168.7.2 dev v1a\n";
        batch += "addr add fd77::1/128 dev tap0 valid_lft 3000 preferred_lft 2000\n";
        batch += "addr add 172.16.0.1/12 dev mv0\n";
        run_batch(batch);
        // Carriers, link-local addresses and local routes follow on their own: wait for them, so
        // that the two views are of the same state.
        ruztest::wait_kernel_settled();
    }
};

TEST_F(Kernel, CacheEqualsWhatIproute2Reports) {
    build_topology();
    ASSERT_EQ(netlink_init(), 0);
    // Lifetimes of an address with a finite one tick between the two views: compare once settled.
    std::set<std::string> want = ip_view(), got = cache_view(ctx);
    auto strip_lft = [](std::set<std::string> s) {
        std::set<std::string> out;
        for (std::string e : s) {
            if (e.find("fd77::1") != std::string::npos) e = e.substr(0, e.find(" valid"));
            out.insert(e);
        }
        return out;
    };
    EXPECT_EQ(strip_lft(got), strip_lft(want));
    EXPECT_GE(got.size(), 40u);
    EXPECT_EQ(ctx->monitor.iface_msgs, ip_json("link show").size());
    // The finite lifetimes come through as such.
    rtm_link *tap = link_by_index(ctx, ifindex("tap0"));
    ASSERT_NE(tap, nullptr);
    ASSERT_NE(tap->ip6addrs, nullptr);
    EXPECT_LE(tap->ip6addrs->pub.valid, 3000u);
    EXPECT_GT(tap->ip6addrs->pub.valid, 2900u);
    EXPECT_LE(tap->ip6addrs->pub.preferred, 2000u);
    EXPECT_EQ(ctx->sentreqs, nullptr) << "every dump's request is completed by its end";
}

TEST_F(Kernel, InitTwiceSendsNothingAndShowInformation) {
    ASSERT_EQ(netlink_init(), 0);
    unsigned long sent = ctx->monitor.handle->tx_packets;
    // Links, nexthop objects, routes, addresses and rules (under qemu the nexthop and rule dumps
    // fail to send).
    EXPECT_EQ(sent, kUnderQemu ? 3u : 5u);
    EXPECT_EQ(ctx->no_advanced_routing, kUnderQemu ? 1 : 0);
    ASSERT_EQ(netlink_init(), 0);
    EXPECT_EQ(ctx->monitor.handle->tx_packets, sent);
    EXPECT_NE(ctx->monitor.portid, 0u);
    EXPECT_GE(ctx->monitor.rcvbuf, ctx->so_rcvbuf) << "SO_RCVBUFFORCE took";
    std::string out;
    netlink_show_information(print_to_string, &out);
    char want[512];
    std::snprintf(want, sizeof want, "socket %s:\n   rcvbuf         %10d bytes\nsocket %s:\n   rcvbuf         %10d bytes\n",
                  ctx->sync.name, ctx->sync.rcvbuf, ctx->command.name, ctx->command.rcvbuf);
    ASSERT_GE(out.size(), std::strlen(want));
    EXPECT_EQ(out.substr(out.size() - std::strlen(want)), want);
    EXPECT_NE(out.find("   # iface msgs   "), std::string::npos);
    EXPECT_EQ(std::string(ctx->command.name), "netlink_command[" + std::to_string(ctx->command.portid) + "]");
}

TEST_F(Kernel, ChangesMadeWithIpReachTheActiveWatchersOnce) {
    // No link-local addresses: their own reports would mix with the ones under test.
    sh_ok("ip link add v0a type veth peer name v0b && ip link add br0 type bridge && "
          "sysctl -qw net.ipv6.conf.v0a.addr_gen_mode=1 net.ipv6.conf.v0b.addr_gen_mode=1 "
          "net.ipv6.conf.br0.addr_gen_mode=1");
    ruztest::wait_kernel_settled();  // the new veth's carrier is off before it comes up
    ASSERT_EQ(netlink_init(), 0);
    if_watcher();
    addr_watcher();
    if_watcher(false);  // never queried: must stay silent
    netlink_ifaddrcbctx *pattern = addr_watcher(false);
    ASSERT_EQ(ifaddrwatch_add_interface_match(pattern, "br*"), 0);
    events.clear();
    const int v0a = ifindex("v0a");

    // Up without carrier (the peer is down), then the carrier with the peer.
    sh_ok("ip link set v0a up");
    const uint32_t up = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;
    EXPECT_EQ(count_after_pump("flags v0a " + hex(up)), 1);
    EXPECT_EQ(about("v0a"), (Events{"up v0a", "carrier_off v0a " + hex(up), "flags v0a " + hex(up)}));
    events.clear();
    sh_ok("ip link set v0b up");
    uint32_t running = up | IFF_RUNNING | 0x10000;
    EXPECT_EQ(count_after_pump("flags v0a " + hex(running)), 1);
    EXPECT_EQ(about("v0a"), (Events{"carrier_on v0a " + hex(running), "flags v0a " + hex(running)}));

    // MTU and master do not touch the flags: nothing to report, the cache follows.
    events.clear();
    unsigned long before = ctx->monitor.iface_msgs;
    sh_ok("ip link set v0a mtu 1400 && ip link set v0b master br0");
    ASSERT_TRUE(ruztest::pump_until([&] { return ctx->monitor.iface_msgs >= before + 2; }));
    ruztest::pump_for(150);
    EXPECT_TRUE(about("v0a").empty());

    // Addresses of both families, with the unchanged flags reported first.
    events.clear();
    sh_ok("ip addr add 10.9.0.1/24 dev v0a && ip -6 addr add fd09::1/64 dev v0a");
    EXPECT_EQ(count_after_pump("ip6+ v0a " + std::to_string(v0a) + " fd09::1/64"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "ip+ v0a " + std::to_string(v0a) + " 10.9.0.1/24 v0a"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "flags v0a " + hex(running)), 2);
    events.clear();
    sh_ok("ip addr del 10.9.0.1/24 dev v0a && ip -6 addr del fd09::1/64 dev v0a");
    EXPECT_EQ(count_after_pump("ip6- v0a " + std::to_string(v0a) + " fd09::1/64"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "ip- v0a " + std::to_string(v0a) + " 10.9.0.1/24 v0a"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "flags v0a " + hex(running)), 2);

    // The pattern watcher hears br0's addresses only: each of its events is a second copy.
    events.clear();
    sh_ok("ip addr add 10.8.0.1/24 dev br0 && ip addr add 10.7.0.1/24 dev v0a");
    const std::string br = "ip+ br0 " + std::to_string(ifindex("br0")) + " 10.8.0.1/24 br0";
    EXPECT_EQ(count_after_pump(br), 2);
    EXPECT_EQ(count_after_pump("ip+ v0a " + std::to_string(v0a) + " 10.7.0.1/24 v0a"), 1);

    // Down, rename while down, delete.
    events.clear();
    sh_ok("ip link set v0a down");
    const uint32_t down = IFF_BROADCAST | IFF_MULTICAST;
    EXPECT_EQ(count_after_pump("flags v0a " + hex(down)), 1);
    EXPECT_EQ(about("v0a"), (Events{"carrier_off v0a " + hex(down), "down v0a", "flags v0a " + hex(down)}));
    events.clear();
    sh_ok("ip link set v0a name v0x");
    ASSERT_TRUE(ruztest::pump_until([&] { return ifwatch_find_iface_index_by_name("v0x", nullptr) == 0; }));
    // Watchers without patterns take both names: they hear the interface and its address
    // changed. The kernel renames the address labels too: that is a change of the address.
    EXPECT_EQ(count_after_pump("ip~ v0x " + std::to_string(v0a) + " 10.7.0.1/24 v0x"), 1);
    EXPECT_EQ(events, (Events{"flags v0x " + hex(down), "ip~ v0x " + std::to_string(v0a) + " 10.7.0.1/24 v0a",
                              "ip~ v0x " + std::to_string(v0a) + " 10.7.0.1/24 v0x"}));
    int index = 0;
    EXPECT_EQ(ifwatch_find_iface_index_by_name("v0x", &index), 0);
    EXPECT_EQ(index, v0a);
    events.clear();
    sh_ok("ip link del v0x");
    EXPECT_EQ(count_after_pump("deleted v0x"), 1);
    EXPECT_EQ(count_after_pump("deleted v0b"), 1);
    // The kernel removes the address first (an address change: the flags as they are), then the
    // interface.
    EXPECT_EQ(about("v0x"), (Events{"flags v0x " + hex(down), "ip- v0x " + std::to_string(v0a) + " 10.7.0.1/24 v0x",
                                    "deleted v0x"}));
    EXPECT_EQ(link_by_index(ctx, v0a), nullptr);
    EXPECT_EQ(ifwatch_find_iface_index_by_name("v0x", nullptr), -1);
}

TEST_F(Kernel, DatagramFromANonKernelSocketIsDropped) {
    ASSERT_EQ(netlink_init(), 0);
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(fd, 0);
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self), 0);
    nlcraft::Bytes forged = nlcraft::link(RTM_NEWLINK, 4242, "forged", IFF_UP);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = ctx->monitor.portid;
    unsigned long rx = ctx->monitor.handle->rx_packets, msgs = ctx->monitor.iface_msgs;
    ASSERT_EQ(sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(forged.size()));
    close(fd);
    ASSERT_TRUE(ruztest::pump_until([&] { return ctx->monitor.handle->rx_packets > rx; }));
    EXPECT_EQ(link_by_index(ctx, 4242), nullptr);
    EXPECT_EQ(ctx->monitor.iface_msgs, msgs);
}

// A notification longer than the receive buffer comes cut: counted, logged, what arrived walked,
// and the cache read again; the buffer grows on that read, so the next one like it arrives whole.
TEST_F(Kernel, DatagramLongerThanTheBufferIsCountedAsCutAndGrowsIt) {
    ASSERT_EQ(netlink_init(), 0);
    slab_cbcontext_free(ctx->recv_buf, __FILE__, __LINE__);
    ctx->recv_buf = static_cast<uint8_t *>(slab_dmalloc(256, __FILE__, __LINE__));
    ASSERT_NE(ctx->recv_buf, nullptr);
    ctx->recv_bufsize = 256;
    ruztest::LogCapture log;
    sh_ok("ip link add v0a type veth peer name v0b");
    pollfd p{csock_fileno(ctx->monitor.handle), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    netlink_receive_datagrams(ctx, &ctx->monitor, 1);
    EXPECT_EQ(ctx->monitor.msg_trunc, 1u);
    EXPECT_EQ(ctx->recv_bufsize, ruz::nl::kRecvBufMin) << "grown to no less than a dump's datagram";
    const std::string name = ctx->monitor.name;
    EXPECT_EQ(log.count(name + ": error: message truncated"), 1);
    EXPECT_EQ(log.count(name + ": error: data remain size 256"), 1);
    // The one datagram read held the first of the pair's two interfaces.
    EXPECT_EQ(link_by_index(ctx, ifindex("v0a")), nullptr) << "a cut message is not cached";
    EXPECT_EQ(link_by_index(ctx, ifindex("v0b")), nullptr) << "a cut message is not cached";
    // The next notifications fit, and the re-read brings v0a.
    EXPECT_TRUE(ruztest::pump_until([&] { return link_by_index(ctx, ifindex("v0a")) != nullptr; }));
    EXPECT_NE(link_by_index(ctx, ifindex("v0b")), nullptr);
    EXPECT_EQ(ctx->monitor.msg_trunc, 1u);
    EXPECT_EQ(log.count(name + ": error: message truncated"), 1);
}

// An interface with 40 alternative names of 126 characters is a message of about 7 KB, longer
// than a 4 KiB page: it arrives whole, in the dump and as a notification.
TEST_F(Kernel, MessageLongerThanAPageArrivesWhole) {
    sh_ok("ip link add v0a type veth peer name v0b");
    const std::string pad(120, 'x');
    std::string batch;
    for (int i = 0; i < 40; ++i) {
        const std::string n = std::to_string(100 + i);
        batch += "ip link property add dev v0a altname alt" + n + pad + "\n";
    }
    sh_ok(batch);
    ruztest::LogCapture log;
    ASSERT_EQ(netlink_init(), 0);
    EXPECT_NE(link_by_index(ctx, ifindex("v0a")), nullptr) << "dump";
    const unsigned long msgs = ctx->monitor.iface_msgs, cut = ctx->monitor.msg_trunc;
    sh_ok("ip link set v0a up");
    ASSERT_TRUE(ruztest::pump_until([&] { return ctx->monitor.iface_msgs > msgs; })) << "notification";
    EXPECT_EQ(ctx->monitor.msg_trunc, cut);
    for (const std::string &l : log.lines()) EXPECT_EQ(l.find("message truncated"), std::string::npos) << l;
}

TEST_F(Kernel, EnobufsIsCountedAndTheEngineKeepsWorking) {
    ASSERT_NO_FATAL_FAILURE(init_overflowable());
    addr_watcher();
    ruztest::LogCapture log;
    std::string batch;
    for (int i = 0; i < 400; ++i) batch += "addr add 10.50." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/32 dev v0a\n";
    run_batch(batch);
    ASSERT_TRUE(ruztest::pump_until([&] { return ctx->monitor.enobufs > 0; }));
    EXPECT_EQ(log.count(std::string(ctx->monitor.name) + ": recvmsg: " + strerror(ENOBUFS)),
              static_cast<int>(ctx->monitor.enobufs));
    // Once the backlog is read, later notifications are received again (the kernel drops what it
    // sends while the queue is still congested).
    ruztest::pump_for(300);
    events.clear();
    sh_ok("ip addr add 10.60.0.1/24 dev v0a");
    EXPECT_EQ(count_after_pump("ip+ v0a " + std::to_string(ifindex("v0a")) + " 10.60.0.1/24 v0a"), 1);
}

// A look-up answers from the cache only once what is queued on the monitor socket is applied,
// and a poll reports an overrun, both without the event loop: the quick check that finds
// nothing must not skip a queued notification or a pending error.
TEST_F(Kernel, ALookUpAndAPollApplyWhatIsQueuedWithoutTheLoop) {
    ASSERT_NO_FATAL_FAILURE(init_overflowable());
    sh_ok("ip route add 10.61.0.0/24 dev v0a");
    rtm_route_info r{};
    char name[16] = "";
    ASSERT_EQ(netlink_find_route(inet_addr("10.61.0.9"), &r, name, sizeof name), 0);
    EXPECT_EQ(r.dst, inet_addr("10.61.0.0"));
    EXPECT_STREQ(name, "v0a");
    sh_ok("ip route del 10.61.0.0/24 dev v0a");
    EXPECT_EQ(netlink_find_route(inet_addr("10.61.0.9"), &r, nullptr, 0), -1) << "the deletion applied";
    ruztest::LogCapture log;
    std::string batch;
    for (int i = 0; i < 400; ++i) batch += "addr add 10.62." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/32 dev v0a\n";
    run_batch(batch);
    const unsigned long before = ctx->monitor.enobufs;
    netlink_poll();
    EXPECT_GT(ctx->monitor.enobufs, before);
}

TEST_F(Kernel, AllocationFailureAtEachStepOfTheDumpsLeavesAConsistentCache) {
    sh_ok("ip link add v0a type veth peer name v0b && ip link set v0a up && ip addr add 10.0.0.1/24 dev v0a && "
          "ip -6 addr add fd00::1/64 dev v0a");
    ruztest::wait_kernel_settled();  // the address is final before the first view is taken
    const std::set<std::string> full = ip_view();
    const std::set<std::string> allowed_prefixes = {"netlink: can't remember: ", "netlink: add_iface: failed",
                                                    "add_ipaddr_to_list: ", "add_ip6addr_to_list: ", "netlink_init: ",
                                                    "csock", "add_route_to_list: ", "add_route6_to_list: ",
                                                    "add_rule_to_list: "};
    std::set<std::string> seen;
    for (long n = 1; n <= 40; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        ruztest::LogCapture log;
        slab_fail_nth(n);
        int rc = netlink_init();
        slab_fail_nth(0);
        if (rc == 0) {
            std::set<std::string> got = cache_view(ctx);
            for (const std::string &e : got) EXPECT_TRUE(full.count(e)) << e;
            // The cache's own structure holds: every address names its interface.
            for (rtm_link *l = ctx->links; l; l = list_next(l))
                for (rtm_ipaddr *a = l->ipaddrs; a; a = list_next(a)) EXPECT_EQ(a->link, l);
        } else {
            EXPECT_EQ(ctx->monitor.handle, nullptr);
            EXPECT_EQ(ctx->sync.handle, nullptr);
            EXPECT_EQ(ctx->command.handle, nullptr);
        }
        for (const std::string &l : log.lines()) {
            bool known = false;
            for (const std::string &p : allowed_prefixes) known = known || l.rfind(p, 0) == 0;
            if (kUnderQemu && (l == "netlink(" + std::string(ctx->monitor.name) + "): sendto: failed (getrule): " +
                                          strerror(EOPNOTSUPP) ||
                               l == "netlink(" + std::string(ctx->monitor.name) +
                                        "): sendto: failed (getnexthop): " + strerror(EOPNOTSUPP)))
                continue;
            EXPECT_TRUE(known) << l;
            seen.insert(l);
        }
        netlink_exit();
        ASSERT_TRUE(ruztest::pump_until([] { return netlink_is_exit_complete() == 1; }));
        EXPECT_EQ(slab_blocks_in_use(kRecordSource), 0);
    }
    for (const char *t : {"netlink: can't remember: getlink (1)", "netlink: can't remember: getlink (2)",
                          "netlink: add_iface: failed", "add_ipaddr_to_list: no memory",
                          "add_ip6addr_to_list: no memory"})
        EXPECT_TRUE(seen.count(t)) << t;
    // And with no failure the cache is whole again.
    ASSERT_EQ(netlink_init(), 0);
    EXPECT_EQ(cache_view(ctx), ip_view());
}

TEST_F(Kernel, ExitAndInitAgainOnTheSameThread) {
    sh_ok("ip link add v0a type veth peer name v0b && ip addr add 10.0.0.1/24 dev v0a");
    if_watcher(false);
    ASSERT_EQ(netlink_init(), 0);
    ASSERT_EQ(ifwatch_query(ifw[0]), 0);
    events.clear();
    netlink_exit();
    // Every interface is reported gone; the watcher stays registered.
    EXPECT_EQ(std::count(events.begin(), events.end(), "deleted v0a"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "deleted lo"), 1);
    EXPECT_EQ(ctx->links, nullptr);
    ASSERT_TRUE(ruztest::pump_until([] { return netlink_is_exit_complete() == 1; }));
    EXPECT_EQ(slab_blocks_in_use(kRecordSource), 1) << "only the watcher";
    events.clear();
    ASSERT_EQ(netlink_init(), 0);
    EXPECT_EQ(std::count(events.begin(), events.end(), "added v0a"), 1);
    EXPECT_EQ(cache_view(ctx), ip_view());
}

// A watcher that polls from inside its callback: the socket being read is not read again.
unsigned long msgs_before_poll, msgs_after_poll;
int depth_in_callback;
void poll_inside(const char *) {
    netlink_ctx *c = netlink_ctx_get();
    depth_in_callback = c->monitor.read_depth;
    msgs_before_poll = c->monitor.iface_msgs;
    netlink_poll();
    msgs_after_poll = c->monitor.iface_msgs;
}

TEST_F(Kernel, PollFromInsideACallbackDoesNotReadTheSocketAgain) {
    ASSERT_EQ(netlink_init(), 0);
    netlink_ifcbctx *w = ifwatch_init(poll_inside, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    ifw.push_back(w);
    ASSERT_EQ(ifwatch_query(w), 0);
    depth_in_callback = 0;
    sh_ok("ip link add v0a type veth peer name v0b");
    ASSERT_TRUE(ruztest::pump_until([] { return depth_in_callback != 0; }));
    EXPECT_EQ(depth_in_callback, 1);
    EXPECT_EQ(msgs_after_poll, msgs_before_poll);
    ASSERT_TRUE(ruztest::pump_until([&] { return link_by_index(ctx, ifindex("v0b")) != nullptr; }));
    EXPECT_NE(link_by_index(ctx, ifindex("v0a")), nullptr);
}

int exits_in_callback;
void exit_on_added(const char *) {
    if (exits_in_callback++ == 0) netlink_exit();
}

TEST_F(Kernel, ExitFromInsideACallbackEndsTheReadInProgress) {
    ASSERT_EQ(netlink_init(), 0);
    netlink_ifcbctx *w = ifwatch_init(exit_on_added, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    ifw.push_back(w);
    ASSERT_EQ(ifwatch_add_interface_match(w, "v*"), 0);
    exits_in_callback = 0;
    // Both pairs are announced before the loop reads anything: one read holds all of them.
    sh_ok("ip link add v0a type veth peer name v0b && ip link add v1a type veth peer name v1b");
    ASSERT_TRUE(ruztest::pump_until([] { return netlink_is_exit_complete() == 1; }));
    EXPECT_EQ(ctx->links, nullptr);
    EXPECT_EQ(slab_blocks_in_use(kRecordSource), 1) << "only the watcher";
    EXPECT_EQ(exits_in_callback, 1);
}

// A thread's engine is its own: watchers still listed when the thread ends are freed with its
// context, and the thread's sockets and cache are gone after its netlink_exit.
void *thread_body(void *arg) {
    auto *result = static_cast<int *>(arg);
    *result = 1;
    if (netlink_init() != 0) return nullptr;
    netlink_ifcbctx *w = ifwatch_init(ev_added, nullptr, nullptr, nullptr, nullptr);
    netlink_ifaddrcbctx *a = ifaddrwatch_init(ev_ip_add, nullptr, nullptr, nullptr, nullptr);
    if (!w || !a || ifwatch_add_interface_match(w, "lo") != 0) return nullptr;
    netlink_exit();
    if (!ruztest::pump_until([] { return netlink_is_exit_complete() == 1; })) return nullptr;
    *result = 0;
    return nullptr;
}

TEST_F(Kernel, WatchersLeftAtThreadEndGoWithItsContext) {
    int result = -1;
    cthread *t = cthread_create_with_name(thread_body, &result, "nlthread");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(cthread_start(t), 0);
    ASSERT_EQ(cthread_wait(t), 0);
    cthread_destroy(t);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(slab_blocks_in_use(kRecordSource), 0);
    EXPECT_EQ(ctx->ifwatchers, nullptr) << "this thread's context is untouched";
}

// Seeds for the fuzz target: the datagrams of the four dumps of a small namespace, written when
// RUZ_NETLINK_CORPUS names a directory.
TEST_F(Kernel, CaptureSeedCorpus) {
    const char *dir = std::getenv("RUZ_NETLINK_CORPUS");
    if (!dir) GTEST_SKIP() << "RUZ_NETLINK_CORPUS not set";
    build_topology();
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(fd, 0);
    int n = 0;
    for (uint16_t type : {RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE, RTM_GETRULE}) {
        uint8_t buf[32];
        uint8_t body[16] = {AF_PACKET};
        ruz::nl::MsgBuilder b(buf, type, NLM_F_REQUEST | NLM_F_DUMP, 1, 0);
        b.put_body(body, sizeof body);
        ASSERT_EQ(send(fd, buf, b.size(), 0), static_cast<ssize_t>(b.size()));
        for (bool more = true; more;) {
            static uint8_t rx[8192];
            ssize_t r = recv(fd, rx, sizeof rx, 0);
            ASSERT_GT(r, 0);
            std::ofstream(std::string(dir) + "/dump" + std::to_string(n++), std::ios::binary)
                .write(reinterpret_cast<char *>(rx), r);
            nlmsghdr h;
            std::memcpy(&h, rx, sizeof h);
            more = h.nlmsg_type != NLMSG_DONE && h.nlmsg_type != NLMSG_ERROR;
            for (ruz::nl::MsgCursor c(ruz::nl::Bytes(rx, static_cast<size_t>(r))); c.ok(); c.next())
                if (c.get().header.nlmsg_type == NLMSG_DONE) more = false;
        }
    }
    close(fd);
    EXPECT_GT(n, 4);
}

}  // namespace
