// The cache is the kernel's state: after each scenario of changes made with ip, every cached
// interface, address, route and rule equals a fresh "ip -j" dump, and the watchers hear what
// changed. The scenarios are the cases where a cache that keys records differently from the kernel
// (replaced routes, tables above 255, addresses and routes the kernel tells apart by fields the
// watchers do not see, renamed links, link messages larger than a page) goes wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <set>
#include <string>
#include <vector>

#include <linux/rtnetlink.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>
#include <sys/socket.h>

#include <ruzovivirevo/netlink.h>
#include <ulkcsock.h>

#include "netlink/ctx.h"
#include "netlink/link.h"
#include "enginefixture.h"
#include "netlink/bridgedb.h"
#include "netlink/route.h"
#include "nlevents.h"
#include "nlmirror.h"
#include "ruztest.h"

using namespace ruz;
using nlevents::events;
using nlevents::Events;
using ruztest::kUnderQemu;
using ruztest::sh_ok;

namespace {

// The dump requests the engine sends while recording: (type, family), in order.
bool recording = false;
std::vector<std::pair<uint16_t, uint8_t>> dumps_sent;

}  // namespace

// Every send goes out; dump requests are recorded while the test asks for it.
extern "C" ssize_t sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to, socklen_t tolen) {
    nlmsghdr h;
    if (recording && len > sizeof h) {
        std::memcpy(&h, buf, sizeof h);
        if ((h.nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP)
            dumps_sent.emplace_back(h.nlmsg_type, static_cast<const uint8_t *>(buf)[sizeof h]);
    }
    using Fn = ssize_t (*)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sendto"));
    return real(fd, buf, len, flags, to, tolen);
}

namespace {

void ev_r_add(const char *n, const rtm_route_info *r) { events.push_back(std::string("r+ ") + n + " " + nlmirror::route_text(*r)); }
void ev_r_chg(const char *n, const rtm_route_info *r) { events.push_back(std::string("r~ ") + n + " " + nlmirror::route_text(*r)); }
void ev_r_del(const char *n, const rtm_route_info *r) { events.push_back(std::string("r- ") + n + " " + nlmirror::route_text(*r)); }
void ev_r6_add(const char *n, const rtm_route6_info *r) { events.push_back(std::string("r6+ ") + n + " " + nlmirror::route6_text(*r)); }
void ev_r6_chg(const char *n, const rtm_route6_info *r) { events.push_back(std::string("r6~ ") + n + " " + nlmirror::route6_text(*r)); }
void ev_r6_del(const char *n, const rtm_route6_info *r) { events.push_back(std::string("r6- ") + n + " " + nlmirror::route6_text(*r)); }

class Mirror : public ruztest::EngineTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(EngineTest::SetUp());
        ctx->want_all_routes = 0;
        sh_ok("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0");
        sh_ok("ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up && "
              "ip addr add 10.1.0.1/24 dev v0 && ip addr add 10.2.0.1/24 dev v1 && "
              "ip -6 addr add fd00:1::1/64 dev v0 nodad && ip -6 addr add fd00:2::1/64 dev v1 nodad");
        ruztest::wait_kernel_settled();
    }
    void TearDown() override {
        EngineTest::TearDown();
        ruztest::sh("sysctl -qw net.ipv4.nexthop_compat_mode=1; ip nexthop flush >/dev/null 2>&1; "
                    "ip link del v0 2>/dev/null; ip link del w0 2>/dev/null; ip link del v2 2>/dev/null; "
                    "for t in 100 1000 2000; do ip route flush table $t; ip -6 route flush table $t; done 2>/dev/null");
        if (!kUnderQemu)
            sh_ok("ip rule flush && ip rule add pref 32766 table main && ip rule add pref 32767 table default && "
                  "ip -6 rule flush && ip -6 rule add pref 32766 table main");
    }
    void route_watcher() {
        ASSERT_NE(EngineTest::route_watcher({ev_r_add, ev_r_chg, ev_r_del, ev_r6_add, ev_r6_chg, ev_r6_del}), nullptr);
    }
    // Every cached record against a fresh dump of the kernel, pumping until they agree.
    void expect_mirror() {
        using namespace nlmirror;
        auto links = ip_links(), addrs = ip_addrs();
        auto r4 = ip_routes(false), r6 = ip_routes(true);
        Texts rules4, rules6;
        if (!kUnderQemu) rules4 = ip_rules(false), rules6 = ip_rules(true);
        auto same = [&] {
            return !ctx->resync_want && !ctx->resync_timer && cached_links(ctx) == links && cached_addrs(ctx) == addrs && cached_routes(ctx) == r4 &&
                   cached_routes6(ctx) == r6 &&
                   (kUnderQemu || (cached_rules(ctx->rules4) == rules4 && cached_rules(ctx->rules6) == rules6));
        };
        // A generous deadline: after thousands of changes a slow CPU takes a while to read them.
        EXPECT_TRUE(ruztest::pump_until(same, 30000));
        EXPECT_EQ(diff(cached_links(ctx), links), "");
        EXPECT_EQ(diff(cached_addrs(ctx), addrs), "");
        EXPECT_EQ(diff(cached_routes(ctx), r4), "");
        EXPECT_EQ(diff(cached_routes6(ctx), r6), "");
        if (!kUnderQemu) {
            EXPECT_EQ(diff(cached_rules(ctx->rules4), rules4), "");
            EXPECT_EQ(diff(cached_rules(ctx->rules6), rules6), "");
        }
    }
    int count_after_pump(const std::string &e) {
        ruztest::pump_until([&] { return std::count(events.begin(), events.end(), e) > 0; });
        ruztest::pump_for(150);
        return static_cast<int>(std::count(events.begin(), events.end(), e));
    }

};

struct Scenario {
    const char *name;
    const char *before;  // ip commands before netlink_init (may be empty)
    const char *after;   // ip commands once the cache is loaded; lines are steps, each compared
    bool rules;          // uses policy rules (not under qemu-user: it cannot send RTM_GETRULE)
    bool multipath;      // multipath routes (not under qemu-user: it does not translate RTA_MULTIPATH)
    bool nexthops;       // nexthop objects (not under qemu-user: it does not translate their messages)
};

// Nexthop objects of both families on both links, and a group of each family.
#define NEXTHOPS                                                                                              \
    "ip nexthop add id 10 via 10.1.0.2 dev v0 && ip nexthop add id 11 via 10.2.0.2 dev v1 && "                \
    "ip nexthop add id 100 group 10/11 && ip -6 nexthop add id 20 via fd00:1::2 dev v0 && "                    \
    "ip -6 nexthop add id 21 via fd00:2::2 dev v1 && ip nexthop add id 200 group 20/21"
#define NEXTHOP_ROUTES                                                                                        \
    "ip route add 10.60.0.0/16 nhid 10 && ip route add 10.61.0.0/16 nhid 100 && "                            \
    "ip -6 route add 2001:db8:60::/64 nhid 20 && ip -6 route add 2001:db8:61::/64 nhid 200"

// Each scenario ends with the whole cache compared with the kernel's dump.
const Scenario kScenarios[] = {
    {"route replaced and changed", "",
     "ip route add 10.10.0.0/16 via 10.1.0.2 && ip route replace 10.10.0.0/16 via 10.1.0.3 && "
     "ip route change 10.10.0.0/16 via 10.2.0.2 && ip route add 10.11.0.0/16 via 10.1.0.2 metric 5 && "
     "ip route replace 10.11.0.0/16 dev v1 metric 5 proto static",
     false},
    {"route replaced, then its link removed", "",
     "ip route add 10.10.0.0/16 via 10.1.0.2 && ip route replace 10.10.0.0/16 via 10.1.0.3 && "
     "ip route replace 10.10.0.0/16 dev v1 && ip link del v0",
     false},
    {"IPv6 route replaced", "",
     "ip -6 route add 2001:db8::/64 via fd00:1::2 metric 5 && ip -6 route replace 2001:db8::/64 via fd00:1::3 metric 5 "
     "&& ip -6 route replace 2001:db8::/64 dev v1 metric 5 && ip -6 route add 2001:db8::/64 via fd00:1::9 metric 9",
     false},
    {"tables above 255", "ip route add 10.30.0.0/16 dev v0 table 1000 && ip route add 10.30.0.0/16 dev v0 table 2000",
     "ip route del 10.30.0.0/16 dev v0 table 1000 && ip route add 10.31.0.0/16 via 10.1.0.2 table 2000 && "
     "ip -6 route add 2001:db8:30::/64 dev v0 table 1000 && ip -6 route add 2001:db8:30::/64 dev v0 table 2000 && "
     "ip -6 route del 2001:db8:30::/64 dev v0 table 2000",
     false},
    {"rules of tables above 255", "ip rule add from 10.40.0.0/16 lookup 1000 pref 100",
     "ip rule add from 10.40.0.0/16 lookup 2000 pref 100 && ip rule del from 10.40.0.0/16 lookup 1000 pref 100 && "
     "ip -6 rule add from 2001:db8:40::/48 lookup 3000 pref 100",
     true},
    {"one local address, two prefixes", "ip addr add 10.1.0.1/16 dev v0 label v0:x",
     "ip addr add 10.2.0.1/16 dev v1 && ip addr del 10.1.0.1/24 dev v0 && ip addr add 10.1.0.1/24 dev v0 && "
     "ip addr del 10.1.0.1/16 dev v0",
     false},
    {"routes differing in tos", "ip route add 10.20.0.0/16 tos 0x10 dev v0 && ip route add 10.20.0.0/16 dev v0",
     "ip route add 10.20.0.0/16 tos 0x08 dev v0 && ip route del 10.20.0.0/16 tos 0x10 dev v0 && "
     "ip route replace 10.20.0.0/16 dev v1",
     false},
    {"link down and up: the kernel keeps the local routes and announces nothing", "",
     "ip route add 10.50.0.0/16 via 10.1.0.2 && ip link set v0 down && ip link set v0 up", false},
    {"last IPv4 address of a link removed: the kernel flushes its routes silently", "",
     "ip route add 10.51.0.0/16 via 10.1.0.2 && ip route add 10.52.0.0/16 dev v0 table 100 && "
     "ip addr del 10.1.0.1/24 dev v0",
     false},
    {"link deleted", "ip route add 10.53.0.0/16 via 10.1.0.2 && ip -6 route add 2001:db8:53::/64 dev v0",
     "ip link del v0", false},
    {"link MTU lowered: the kernel lowers the mtu of the link's unlocked IPv6 routes silently", "",
     "ip -6 route add fd72::/64 via fd00:1::2 mtu 1500 && ip -6 route add fd73::/64 via fd00:1::2 mtu lock 1500 && "
     "ip link set v0 mtu 1400\nip link set v0 mtu 1300\nip link set v0 mtu 1500",
     false},
    {"addresses kept over a link down turn tentative",
     "sysctl -qw net.ipv6.conf.v0.keep_addr_on_down=1 && ip -6 addr add fd00:7::1/64 dev v0",
     "ip link set v0 down\nip link set v0 up", false},
    {"replace after append: the kernel replaces the first route of the key", "",
     "ip route add 10.56.0.0/16 via 10.1.0.2 && ip route append 10.56.0.0/16 via 10.1.0.3 && "
     "ip route append 10.56.0.0/16 via 10.2.0.2 && ip route replace 10.56.0.0/16 via 10.2.0.3 && "
     "ip route prepend 10.57.0.0/16 via 10.1.0.2 && ip route prepend 10.57.0.0/16 via 10.1.0.3 && "
     "ip route replace 10.57.0.0/16 via 10.2.0.3",
     false},
    {"replace after append, the routes loaded by the first dump",
     "ip route add 10.56.0.0/16 via 10.1.0.2 && ip route append 10.56.0.0/16 via 10.1.0.3",
     "ip route replace 10.56.0.0/16 via 10.2.0.3 && ip route del 10.56.0.0/16", false},
    {"multipath route, then both its links down",
     "ip link add v2 type veth peer name v3 && ip link set v2 up && ip link set v3 up && ip addr add 10.3.0.1/24 dev v2",
     "ip route add 10.10.0.0/16 nexthop via 10.1.0.2 dev v0 nexthop via 10.3.0.2 dev v2 && "
     "ip route add 10.11.0.0/16 nexthop via 10.1.0.2 dev v0 nexthop via 10.3.0.2 dev v2 && "
     "ip route del 10.11.0.0/16 && ip link set v0 down && ip link set v2 down",
     false, true},
    {"multipath route over a link pair, one link down, then the other",
     "ip route add 10.55.1.0/24 nexthop via 10.1.0.2 dev v0 nexthop via 10.2.0.2 dev v1 && "
     "ip -6 route add 2001:db8:55::/64 nexthop via fd00:1::2 dev v0 nexthop via fd00:2::2 dev v1",
     "ip link set v1 down\nip link set v0 down\nip link set v0 up\nip link set v1 up", false, true},
    {"multipath route replaced", "",
     "ip route add 10.10.0.0/16 nexthop via 10.1.0.2 dev v0 nexthop via 10.2.0.2 dev v1 && "
     "ip route replace 10.10.0.0/16 nexthop via 10.1.0.3 dev v0 nexthop via 10.2.0.3 dev v1 && "
     "ip route add 10.12.0.0/16 nexthop via 10.1.0.2 dev v0 nexthop via 10.2.0.2 dev v1 && "
     "ip route replace 10.12.0.0/16 via 10.1.0.9",
     false, true},
    {"a lone route and a path of a multipath route with the same gateway and link are two routes",
     "ip route add 10.58.0.0/16 nexthop via 10.1.0.2 dev v0 nexthop via 10.2.0.2 dev v1 && "
     "ip route prepend 10.58.0.0/16 via 10.2.0.2",
     "ip route add 10.59.0.0/16 nexthop via 10.1.0.2 dev v0 nexthop via 10.2.0.2 dev v1 && "
     "ip route prepend 10.59.0.0/16 via 10.2.0.2 && ip route append 10.59.0.0/16 via 10.1.0.2\n"
     "ip link set v0 mtu 1400\nip route del 10.58.0.0/16 via 10.2.0.2\nip route del 10.59.0.0/16 via 10.1.0.2",
     false, true},
    {"IPv6 multipath route, one nexthop deleted, then a link down", "",
     "ip -6 route add 2001:db8:7::/64 nexthop via fd00:1::2 dev v0 nexthop via fd00:2::2 dev v1 && "
     "ip -6 route add 2001:db8:8::/64 nexthop via fd00:1::2 dev v0 nexthop via fd00:2::2 dev v1 && "
     "ip -6 route del 2001:db8:8::/64 via fd00:1::2 dev v0 && ip link set v1 down",
     false, true},
    {"nexthop objects deleted: the kernel removes their routes and their places in groups silently", NEXTHOPS,
     NEXTHOP_ROUTES "\nip nexthop del id 11\nip nexthop del id 10\nip -6 nexthop del id 20\nip -6 nexthop del id 21",
     false, false, true},
    {"nexthop objects replaced: their routes go through the new paths", NEXTHOPS,
     NEXTHOP_ROUTES "\nip nexthop replace id 10 via 10.1.0.3 dev v0\nip nexthop replace id 100 group 11\n"
     "ip -6 nexthop replace id 21 via fd00:2::3 dev v1\nip nexthop replace id 200 group 20/21",
     false, false, true},
    {"a route through a group deleted, then a member of the group replaced, read together", NEXTHOPS,
     "ip route add 10.64.0.0/16 nhid 100 && ip -6 route add 2001:db8:64::/64 nhid 200\n"
     "ip route del 10.64.0.0/16 && ip nexthop replace id 10 via 10.1.0.3 dev v0 && "
     "ip -6 route del 2001:db8:64::/64 && ip -6 nexthop replace id 21 via fd00:2::3 dev v1",
     false, false, true},
    {"routes described only by their nexthop id",
     "sysctl -qw net.ipv4.nexthop_compat_mode=0 && " NEXTHOPS,
     NEXTHOP_ROUTES "\nip route del 10.61.0.0/16 nhid 100 && ip -6 route del 2001:db8:61::/64 nhid 200\n"
     "ip route add 10.61.0.0/16 nhid 100 && ip -6 route add 2001:db8:61::/64 nhid 200\n"
     "ip nexthop replace id 10 via 10.1.0.3 dev v0\nip nexthop del id 100\nip nexthop del id 20",
     false, false, true},
    {"routes of nexthop objects loaded by the first dump, without compat mode",
     "sysctl -qw net.ipv4.nexthop_compat_mode=0 && " NEXTHOPS " && " NEXTHOP_ROUTES,
     "ip nexthop del id 11\nip link set v0 down", false, false, true},
    {"a link with nexthop objects set down: the kernel drops its objects and its own routes", NEXTHOPS,
     NEXTHOP_ROUTES "\nip link set v0 down\nip link set v0 up\nip link set v1 down", false, false, true},
    {"a link losing its carrier: the kernel drops the nexthop objects through it and their routes",
     "ip nexthop add id 10 via 10.1.0.2 dev v0 && ip nexthop add id 11 via 10.1.0.3 dev v0 && "
     "ip nexthop add id 12 via 10.2.0.2 dev v1 && ip nexthop add id 100 group 10/12 && "
     "ip -6 nexthop add id 20 via fd00:1::2 dev v0",
     "ip route add 10.60.0.0/16 nhid 11 && ip route add 10.61.0.0/16 nhid 100 && "
     "ip -6 route add 2001:db8:60::/64 nhid 20\nip link set v1 down\nip link set v1 up",
     false, false, true},
    {"a group with two identical legs is one record", NEXTHOPS " && ip nexthop add id 12 via 10.1.0.2 dev v0",
     "ip nexthop add id 101 group 10/12 && ip route add 10.63.0.0/16 nhid 101\nip nexthop del id 12", false, false,
     true},
    {"IPv6 routes differing in their source prefix",
     "ip -6 route add 2001:db8:5::/64 from 2001:db8:9::/64 dev v0 && ip -6 route add 2001:db8:5::/64 dev v0",
     "ip -6 route add 2001:db8:5::/64 from 2001:db8:8::/64 dev v0 && "
     "ip -6 route del 2001:db8:5::/64 from 2001:db8:9::/64 dev v0",
     false},
};

class MirrorScenario : public Mirror, public ::testing::WithParamInterface<Scenario> {};

TEST_P(MirrorScenario, CacheEqualsTheKernelAfterTheChanges) {
    const Scenario &s = GetParam();
    if (s.rules && kUnderQemu) GTEST_SKIP() << "qemu-user cannot send RTM_GETRULE";
    if (s.multipath && kUnderQemu) GTEST_SKIP() << "qemu-user does not translate RTA_MULTIPATH";
    if (s.nexthops && kUnderQemu) GTEST_SKIP() << "qemu-user does not translate nexthop object messages";
    if (*s.before) sh_ok(s.before);
    netlink_want_all_routes();
    ASSERT_EQ(netlink_init(), 0);
    expect_mirror();
    for (const char *step = s.after; *step;) {
        const char *end = std::strchr(step, '\n');
        const std::string cmd = end ? std::string(step, end) : std::string(step);
        SCOPED_TRACE(cmd);
        sh_ok(cmd);
        expect_mirror();
        step = end ? end + 1 : step + cmd.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, MirrorScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &i) {
                             std::string n;
                             for (const char *c = i.param.name; *c; ++c) n += std::isalnum(*c) ? *c : '_';
                             return n;
                         });

// The initial load asks for interfaces first (address records need their interface), then
// nexthop objects (routes that name one take its paths), routes, addresses and rules of every
// family; a resynchronisation re-reads the kinds in the order of their sweeps, routes one family
// at a time, bridge databases only while watched.
TEST_F(Mirror, InitialLoadAndResynchronisationDumpInTheirOrder) {
    using Dumps = std::vector<std::pair<uint16_t, uint8_t>>;
    dumps_sent.clear();
    recording = true;
    ASSERT_EQ(netlink_init(), 0);
    const Dumps initial = dumps_sent;
    dumps_sent.clear();
    const unsigned long n = ctx->resyncs;
    netlink_resync_request(ctx, kResyncAll);
    const bool resynced = ruztest::pump_until([&] { return ctx->resyncs > n; });
    recording = false;
    ASSERT_TRUE(resynced);
    EXPECT_EQ(initial, (Dumps{{RTM_GETLINK, AF_PACKET}, {RTM_GETNEXTHOP, AF_UNSPEC}, {RTM_GETROUTE, AF_PACKET},
                              {RTM_GETADDR, AF_PACKET}, {RTM_GETRULE, AF_UNSPEC}}));
    // Under qemu the rule and nexthop object dumps fail to send, which reads as a kernel without
    // policy routing and nexthop objects.
    const Dumps again = kUnderQemu ? Dumps{{RTM_GETLINK, AF_UNSPEC}, {RTM_GETADDR, AF_UNSPEC},
                                           {RTM_GETROUTE, AF_INET}, {RTM_GETROUTE, AF_INET6}}
                                     : Dumps{{RTM_GETLINK, AF_UNSPEC}, {RTM_GETADDR, AF_UNSPEC},
                                           {RTM_GETNEXTHOP, AF_UNSPEC}, {RTM_GETROUTE, AF_INET},
                                           {RTM_GETROUTE, AF_INET6}, {RTM_GETRULE, AF_UNSPEC}};
    EXPECT_EQ(dumps_sent, again);
}

TEST_F(Mirror, AReplacedRouteIsReportedDeletedAndTheNewOneAdded) {
    ASSERT_EQ(netlink_init(), 0);
    route_watcher();
    events.clear();
    const std::string a = "v0 table 254 10.10.0.0/16 gw 10.1.0.2 dev v0 metric 0 proto 3 type 1";
    const std::string b = "v0 table 254 10.10.0.0/16 gw 10.1.0.3 dev v0 metric 0 proto 3 type 1";
    const std::string b_static = "v0 table 254 10.10.0.0/16 gw 10.1.0.3 dev v0 metric 0 proto 4 type 1";
    const std::string c = "v1 table 254 10.10.0.0/16 gw 10.2.0.2 dev v1 metric 0 proto 3 type 1";
    sh_ok("ip route add 10.10.0.0/16 via 10.1.0.2 && ip route replace 10.10.0.0/16 via 10.1.0.3");
    EXPECT_EQ(count_after_pump("r+ " + b), 1);
    EXPECT_EQ(events, (Events{"r+ " + a, "r- " + a, "r+ " + b}));
    // Only what the watchers see changes (the protocol): a change.
    events.clear();
    sh_ok("ip route replace 10.10.0.0/16 via 10.1.0.3 proto static");
    EXPECT_EQ(count_after_pump("r~ " + b_static), 1);
    EXPECT_EQ(events, (Events{"r~ " + b_static}));
    events.clear();
    sh_ok("ip route change 10.10.0.0/16 via 10.2.0.2");
    EXPECT_EQ(count_after_pump("r+ " + c), 1);
    EXPECT_EQ(events, (Events{"r- " + b_static, "r+ " + c}));
    // The kernel holds one route; when its link goes, exactly that one goes.
    EXPECT_EQ(nlmirror::cached_routes(ctx).count(c.substr(3)), 1u);
    events.clear();
    sh_ok("ip link del v0");
    // (The interface is gone by the time the report names it: "dev -".)
    const std::string gone = "r- v1 table 254 10.10.0.0/16 gw 10.2.0.2 dev - ";
    ASSERT_TRUE(ruztest::pump_until([&] { return ctx->routes == nullptr || nlmirror::cached_routes(ctx) == nlmirror::ip_routes(false); }));
    ruztest::pump_for(150);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [&](const std::string &e) { return e.rfind(gone, 0) == 0; }), 1)
        << ::testing::PrintToString(events);
    for (const std::string &e : events) EXPECT_EQ(e.find("10.10.0.0/16 gw 10.1.0"), std::string::npos) << e;
    expect_mirror();
}

TEST_F(Mirror, TwoRoutesOfTablesAboveTheHeaderByteStayApart) {
    netlink_want_all_routes();
    ASSERT_EQ(netlink_init(), 0);
    route_watcher();
    events.clear();
    sh_ok("ip route add 10.30.0.0/16 dev v0 table 1000 && ip route add 10.30.0.0/16 dev v0 table 2000 && "
          "ip route del 10.30.0.0/16 dev v0 table 1000");
    EXPECT_EQ(count_after_pump("r- v0 table 1000 10.30.0.0/16 gw 0.0.0.0 dev v0 metric 0 proto 3 type 1"), 1);
    EXPECT_EQ(events, (Events{"r+ v0 table 1000 10.30.0.0/16 gw 0.0.0.0 dev v0 metric 0 proto 3 type 1",
                              "r+ v0 table 2000 10.30.0.0/16 gw 0.0.0.0 dev v0 metric 0 proto 3 type 1",
                              "r- v0 table 1000 10.30.0.0/16 gw 0.0.0.0 dev v0 metric 0 proto 3 type 1"}));
    expect_mirror();
}

TEST_F(Mirror, RoutesOfHighTablesAreOnlyCachedWithWantAllRoutes) {
    sh_ok("ip route add 10.30.0.0/16 dev v0 table 1000");
    ASSERT_EQ(netlink_init(), 0);
    for (const std::string &r : nlmirror::cached_routes(ctx)) EXPECT_EQ(r.find("table 1000"), std::string::npos) << r;
}

// Rename: a watcher whose patterns took the old name but not the new hears the interface and
// its addresses go; one that takes only the new name hears them come; one that takes both
// hears them changed. The kernel renames the address label afterwards (a change of the address).
TEST_F(Mirror, RenameTellsEachWatcherWhatItSeesChange) {
    using namespace nlevents;
    // The addresses stay while the link is down (it must be down to be renamed).
    sh_ok("sysctl -qw net.ipv6.conf.v0.keep_addr_on_down=1 && ip link set v0 down");
    ruztest::wait_kernel_settled();
    ASSERT_EQ(netlink_init(), 0);
    const std::string i = std::to_string(if_nametoindex("v0"));
    const std::string down = hex(IFF_BROADCAST | IFF_MULTICAST);
    const std::string relabel = "ip~ w0 " + i + " 10.1.0.1/24 w0";
    const struct {
        const char *pattern;  // null: every name
        Events want;
    } rows[] = {
        {"v*", {"ip- v0 " + i + " 10.1.0.1/24 v0", "ip6- v0 " + i + " fd00:1::1/64", "deleted v0"}},
        {"w*",
         {"added w0", "flags w0 " + down, "ip+ w0 " + i + " 10.1.0.1/24 v0", "ip6+ w0 " + i + " fd00:1::1/64", relabel}},
        {nullptr, {"flags w0 " + down, "ip~ w0 " + i + " 10.1.0.1/24 v0", "ip6~ w0 " + i + " fd00:1::1/64", relabel}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.pattern ? row.pattern : "(no pattern)");
        netlink_ifcbctx *iw = ifwatch_init(ev_added, ev_deleted, ev_up, ev_down, ev_flags);
        netlink_ifaddrcbctx *aw = ifaddrwatch_ninit(ev_ip_add, ev_ip_chg, ev_ip_del, ev_ip6_add, ev_ip6_chg, ev_ip6_del);
        ASSERT_NE(iw, nullptr);
        ASSERT_NE(aw, nullptr);
        if (row.pattern) {
            ifwatch_add_interface_match(iw, row.pattern);
            ifaddrwatch_add_interface_match(aw, row.pattern);
        } else {
            ifwatch_query(iw);
            ifaddrwatch_query(aw);
        }
        events.clear();
        sh_ok("ip link set v0 name w0");
        ASSERT_TRUE(ruztest::pump_until([] { return ifwatch_find_iface_index_by_name("w0", nullptr) == 0; }));
        ruztest::pump_for(200);
        Events got;
        for (const std::string &e : events)
            if (e.find(" fe80:") == std::string::npos) got.push_back(e);  // the link-local address
        EXPECT_EQ(got, row.want);
        expect_mirror();
        ifwatch_exit(iw);
        ifaddrwatch_exit(aw);
        sh_ok("ip link set w0 name v0");
        ASSERT_TRUE(ruztest::pump_until([] { return ifwatch_find_iface_index_by_name("v0", nullptr) == 0; }));
    }
}

// The metrics of an IPv6 route's paths are each path's own: a path appended without an mtu does
// not take the mtu of the route's first path, nor the first path the appended one's (the kernel
// announces the append with the new path first and its metrics alone). Each cached path against
// the kernel's look-up through that path's interface; again after a resynchronisation, whose dump
// tells the metrics of the first path only.
TEST_F(Mirror, IPv6PathsKeepTheirOwnMetricsOverAnAppend) {
    if (kUnderQemu) GTEST_SKIP() << "qemu-user does not translate RTA_MULTIPATH nor RTA_METRICS";
    ASSERT_EQ(netlink_init(), 0);
    sh_ok("ip -6 route add 2001:db8:9::/64 via fd00:1::2 mtu 1400 && "
          "ip -6 route append 2001:db8:9::/64 via fd00:2::2 dev v1");
    auto kernel_mtu = [](const char *dev) {
        const nlohmann::json k = ruztest::ip_json(std::string("-6 route get 2001:db8:9::1 oif ") + dev).at(0);
        int mtu = 0;
        if (k.contains("metrics"))
            for (const auto &m : k["metrics"]) mtu = nlmirror::num(m, "mtu", mtu);
        return static_cast<uint32_t>(mtu);
    };
    for (const char *when : {"after the append", "after a resynchronisation"}) {
        SCOPED_TRACE(when);
        if (std::string(when) != "after the append") {
            const unsigned long n = ctx->resyncs;
            netlink_resync_request(ctx, kResyncRoutes);
            ASSERT_TRUE(ruztest::pump_until([&] { return ctx->resyncs > n; }));
        }
        std::map<std::string, uint32_t> cached, kernel;
        ASSERT_TRUE(ruztest::pump_until([&] {
            cached.clear();
            for (rtm_route6 *r = ctx->routes6; r; r = list_next(r))
                if (nlevents::text6(r->pub.dst) == "2001:db8:9::") cached[nlmirror::dev(r->pub.oif)] = r->pub.mtu;
            return cached.size() == 2;
        }));
        for (const char *dev : {"v0", "v1"}) kernel[dev] = kernel_mtu(dev);
        EXPECT_EQ(cached, kernel);
        EXPECT_EQ(kernel["v0"], 1400u);
    }
}

// A deleted link takes its routes with it, and the IPv4 multipath routes with a nexthop through
// it whole (IPv6 keeps the siblings on the other links); nothing else changes, so nothing is read
// again.
TEST_F(Mirror, ADeletedLinkTakesItsRoutesWithoutAReRead) {
    if (kUnderQemu) GTEST_SKIP() << "qemu-user does not translate RTA_MULTIPATH";
    // (One link: a veth pair would go as two.)
    sh_ok("ip link add d0 link v1 type macvlan && ip link set d0 up && "
          "ip addr add 10.3.0.1/24 dev d0 && ip -6 addr add fd00:3::1/64 dev d0 nodad && "
          "ip route add 10.53.0.0/16 via 10.3.0.2 && "
          "ip route add 10.54.0.0/16 nexthop via 10.1.0.2 dev v0 nexthop via 10.3.0.2 dev d0 && "
          "ip -6 route add 2001:db8:54::/64 nexthop via fd00:1::2 dev v0 nexthop via fd00:3::2 dev d0");
    ruztest::wait_kernel_settled();
    ASSERT_EQ(netlink_init(), 0);
    expect_mirror();
    const unsigned long n = ctx->resyncs;
    sh_ok("ip link del d0");
    expect_mirror();
    EXPECT_EQ(ctx->resyncs, n);
}

// A link message larger than a page: with a page-sized receive buffer the kernel ended the link
// dump early, without an error, and the links after it were missing.
TEST_F(Mirror, LinkMessagesLargerThanAPageDoNotEndTheDump) {
    std::string cmds;
    for (int l = 0; l < 8; ++l) {
        std::string n = "big" + std::to_string(l);
        cmds += "ip link add " + n + " type veth peer name " + n + "p && ip link set " + n + " alias " +
                std::string(250, static_cast<char>('a' + l)) + " && ";
        for (int k = 0; k < 30; ++k)
            cmds += "ip link property add dev " + n + " altname " + std::string(100, 'n') + std::to_string(l) + "x" +
                    std::to_string(k) + " && ";
    }
    cmds += "true";
    sh_ok(cmds);
    ASSERT_EQ(netlink_init(), 0);
    expect_mirror();
    EXPECT_EQ(ctx->monitor.msg_trunc, 0u);
    ruztest::sh("for l in 0 1 2 3 4 5 6 7; do ip link del big$l; done");
}

// Lost notifications: a monitor socket with a tiny buffer overruns during a burst of 20,000
// additions and 10,000 deletions of the same routes, made while the loop does not read. The
// notifications still queued from before the loss are older than the resynchronisation's dump:
// the routes they add whose deletions were lost do not stay. The cache is the kernel's again; the
// watchers hear each remaining route added once and never deleted, and of each deleted route as
// many deletions as additions; later changes are read as usual.
TEST_F(Mirror, AnOverrunIsHealedByAResynchronisation) {
    const int saved = ctx->so_rcvbuf;
    ctx->so_rcvbuf = 8192;
    ASSERT_EQ(netlink_init(), 0);
    ctx->so_rcvbuf = saved;
    route_watcher();
    events.clear();
    const unsigned long resyncs = ctx->resyncs;
    auto prefix = [](int i) { return "10." + std::to_string(100 + i / 256) + "." + std::to_string(i % 256) + ".0/24"; };
    std::string batch;
    for (int i = 0; i < 20000; ++i) batch += "route add " + prefix(i) + " via 10.1.0.2\n";
    for (int i = 0; i < 20000; i += 2) batch += "route del " + prefix(i) + "\n";
    FILE *f = std::fopen("/tmp/nl_mirror_batch", "w");
    ASSERT_NE(f, nullptr);
    std::fputs(batch.c_str(), f);
    std::fclose(f);
    sh_ok("ip -batch /tmp/nl_mirror_batch");
    EXPECT_TRUE(ruztest::pump_until([&] { return ctx->resyncs > resyncs && !ctx->resync_want; }, 20000));
    EXPECT_GE(ctx->monitor.enobufs, 1u);
    expect_mirror();
    std::map<std::string, std::pair<int, int>> heard;  // route: additions, deletions
    for (const std::string &e : events) {
        ASSERT_TRUE(e.rfind("r+ v0 table 254 10.", 0) == 0 || e.rfind("r- v0 table 254 10.", 0) == 0) << e;
        auto &h = heard[e.substr(3)];
        (e[1] == '+' ? h.first : h.second) += 1;
    }
    for (int i = 0; i < 20000; ++i) {
        const auto &h = heard["v0 table 254 " + prefix(i) + " gw 10.1.0.2 dev v0 metric 0 proto 3 type 1"];
        SCOPED_TRACE(prefix(i));
        if (i % 2) {
            EXPECT_EQ(h, std::make_pair(1, 0));
        } else {
            EXPECT_LE(h.first, 1);
            EXPECT_EQ(h.first, h.second);
        }
        if (::testing::Test::HasFailure()) break;
    }
    std::string info;
    netlink_show_information(nlevents::print_to_string, &info);
    EXPECT_NE(info.find("resyncs           "), std::string::npos) << info;
    // The monitor socket reads on.
    events.clear();
    sh_ok("ip route add 10.99.0.0/16 via 10.1.0.2");
    EXPECT_EQ(count_after_pump("r+ v0 table 254 10.99.0.0/16 gw 10.1.0.2 dev v0 metric 0 proto 3 type 1"), 1);
    ruztest::sh("rm -f /tmp/nl_mirror_batch");
}

// A resynchronisation with nothing changed is silent; one that finds the cache wrong reports
// exactly the differences: what is gone deleted, what is new added, what differs changed.
TEST_F(Mirror, AResynchronisationReportsExactlyTheDifferences) {
    netlink_want_all_routes();
    ASSERT_EQ(netlink_init(), 0);
    route_watcher();
    sh_ok("ip route add 10.60.0.0/16 via 10.1.0.2 && ip route add 10.61.0.0/16 via 10.1.0.2");
    ASSERT_TRUE(ruztest::pump_until([&] { return nlmirror::cached_routes(ctx) == nlmirror::ip_routes(false); }));
    events.clear();
    unsigned long n = ctx->resyncs;
    netlink_resync_request(ctx, kResyncAll);
    ASSERT_TRUE(ruztest::pump_until([&] { return ctx->resyncs > n; }));
    EXPECT_TRUE(events.empty()) << ::testing::PrintToString(events);
    // Make the cache wrong behind the engine's back: the monitor socket stops hearing routes.
    int fd = csock_fileno(ctx->monitor.handle);
    int group = RTNLGRP_IPV4_ROUTE;
    ASSERT_EQ(setsockopt(fd, SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, &group, sizeof group), 0);
    sh_ok("ip route del 10.60.0.0/16 && ip route add 10.62.0.0/16 via 10.1.0.2 && "
          "ip route replace 10.61.0.0/16 via 10.1.0.2 proto static");
    ruztest::pump_for(150);
    ASSERT_EQ(setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group), 0);
    EXPECT_TRUE(events.empty());
    n = ctx->resyncs;
    netlink_resync_request(ctx, kResyncRoutes);
    ASSERT_TRUE(ruztest::pump_until([&] { return ctx->resyncs > n; }));
    std::multiset<std::string> got(events.begin(), events.end());
    EXPECT_EQ(got, (std::multiset<std::string>{
                       "r- v0 table 254 10.60.0.0/16 gw 10.1.0.2 dev v0 metric 0 proto 3 type 1",
                       "r+ v0 table 254 10.62.0.0/16 gw 10.1.0.2 dev v0 metric 0 proto 3 type 1",
                       "r~ v0 table 254 10.61.0.0/16 gw 10.1.0.2 dev v0 metric 0 proto 4 type 1"}));
    expect_mirror();
}

// A receive error other than an overrun (here ENOTSOCK: a readable pipe stands in for the monitor
// socket for one read) loses what was not read just the same: it is counted and the cache read again.
TEST_F(Mirror, AnyReceiveErrorIsHealedByAResynchronisation) {
    ASSERT_EQ(netlink_init(), 0);
    const int fd = csock_fileno(ctx->monitor.handle);
    int group = RTNLGRP_IPV4_ROUTE;
    ASSERT_EQ(setsockopt(fd, SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, &group, sizeof group), 0);
    sh_ok("ip route add 10.63.0.0/16 via 10.1.0.2");
    ASSERT_EQ(setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const int saved = dup(fd);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(p[0], fd), fd);
    ASSERT_EQ(write(p[1], "x", 1), 1);  // readable, so that the poll reads it
    const unsigned long n = ctx->resyncs, errors = ctx->monitor.recv_errors, enobufs = ctx->monitor.enobufs;
    netlink_poll();
    ASSERT_EQ(dup2(saved, fd), fd);
    for (int f : {saved, p[0], p[1]}) close(f);
    EXPECT_EQ(ctx->monitor.recv_errors, errors + 1);
    EXPECT_EQ(ctx->monitor.enobufs, enobufs);
    EXPECT_TRUE(ruztest::pump_until([&] { return ctx->resyncs > n; }));
    expect_mirror();
    std::string info;
    netlink_show_information(nlevents::print_to_string, &info);
    char line[40];
    std::snprintf(line, sizeof line, "   # recv errors  %10lu\n", errors + 1);
    EXPECT_NE(info.find(line), std::string::npos) << info;
}

// The resynchronisation with each of its allocations failing in turn: no crash, no leak, a cache
// whose records are all the kernel's, and the next resynchronisation completes it.
TEST_F(Mirror, AResynchronisationUnderAllocationFailure) {
    netlink_want_all_routes();
    ASSERT_EQ(netlink_init(), 0);
    route_watcher();
    ruztest::LogCapture log;
    for (long nth = 1; nth <= 24; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        // Behind the engine's back (routes not heard): a new route, one gone.
        int fd = csock_fileno(ctx->monitor.handle);
        int group = RTNLGRP_IPV4_ROUTE;
        setsockopt(fd, SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, &group, sizeof group);
        sh_ok("ip route add 10.70." + std::to_string(nth) + ".0/24 via 10.1.0.2" +
              (nth > 1 ? " && ip route del 10.70." + std::to_string(nth - 1) + ".0/24" : ""));
        ruztest::pump_for(20);
        setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group);
        unsigned long n = ctx->resyncs;
        netlink_resync_request(ctx, kResyncAll);
        slab_fail_nth(nth);
        ruztest::pump_until([&] { return ctx->resyncs > n; });
        slab_fail_nth(0);
        // Whatever is cached is in the kernel, but for the route deleted behind the engine's back
        // when the failure kept the re-read from ending.
        auto kernel = nlmirror::ip_routes(false);
        const std::string gone =
            "table 254 10.70." + std::to_string(nth - 1) + ".0/24 gw 10.1.0.2 dev v0 metric 0 proto 3 type 1";
        for (const std::string &r : nlmirror::cached_routes(ctx))
            if (r != gone) {
                EXPECT_EQ(kernel.count(r), 1u) << r;
            }
        // The next one completes it.
        n = ctx->resyncs;
        netlink_resync_request(ctx, kResyncAll);
        ASSERT_TRUE(ruztest::pump_until([&] { return ctx->resyncs > n; }));
        EXPECT_EQ(nlmirror::cached_routes(ctx), nlmirror::ip_routes(false));
    }
    expect_mirror();
}

// The start with each of its allocations failing in turn: a record that could not be cached is
// counted and read again, so the cache completes once memory returns (an open that fails is
// another case: the engine is then closed and the next row starts afresh).
TEST_F(Mirror, AStartShortOfMemoryCompletesTheCacheLater) {
    netlink_want_all_routes();
    unsigned long lost = 0;
    for (long nth = 1; nth <= 40; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        slab_fail_nth(nth);
        const int rc = netlink_init();
        slab_fail_nth(0);
        if (rc == 0) {
            expect_mirror();
            lost += ctx->records_lost;
            if (ctx->records_lost) {
                std::string info;
                netlink_show_information(nlevents::print_to_string, &info);
                EXPECT_NE(info.find("records lost      "), std::string::npos) << info;
            }
        }
        close_engine();
        ctx->records_lost = 0;
        ASSERT_EQ(slab_blocks_in_use(kRecordSource), 0);
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(lost, 0u) << "some row made a record fail";
}

// Randomised churn from a seeded generator (RUZ_CHURN_SEED repeats a run): addresses and routes of
// both families in the main table, table 100 and table 1000, replaced, changed and deleted,
// multipath routes, appended and prepended routes, nexthop objects and groups with routes through
// them (with the kernel's compat mode on or off for each round), MTU changes under IPv6 routes with
// an mtu, rules, a link taken down, up and renamed, a link pair deleted and made again, bridge
// forwarding entries; most with ip, some through the library's own change requests, the loop
// reading only between rounds. Once settled the cache is the kernel's, with no difference.
TEST_F(Mirror, RandomisedChurnSettlesToTheKernelsState) {
    unsigned seed = static_cast<unsigned>(std::time(nullptr));
    if (const char *e = std::getenv("RUZ_CHURN_SEED")) seed = static_cast<unsigned>(std::strtoul(e, nullptr, 0));
    SCOPED_TRACE("seed " + std::to_string(seed) + " (RUZ_CHURN_SEED repeats it)");
    std::printf("churn seed %u\n", seed);
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    sh_ok("ip link add v2 type veth peer name v3 && ip link add br0 type bridge && ip link set v3 master br0 && "
          "for d in v2 v3 br0; do sysctl -qw net.ipv6.conf.$d.disable_ipv6=1; ip link set $d up; done && "
          "ip addr add 10.3.0.1/24 dev v2");
    ruztest::wait_kernel_settled();
    netlink_want_all_routes();
    ASSERT_EQ(netlink_init(), 0);
    netlink_br_fdb_ctx *fdb_watch = nullptr;
    if (!kUnderQemu) {
        fdb_watch = br_fdb_watch_init(nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(fdb_watch, nullptr);
        keep(fdb_watch);
        br_fdb_watch_query(fdb_watch);
    }
    const char *tables[] = {"", " table 100", " table 1000"};
    bool v2_named_w2 = false, v2_up = true;
    const int rounds = kUnderQemu ? 10 : 25, per_round = 100;
    for (int round = 0; round < rounds; ++round) {
        std::string ip, bridge;
        for (int k = 0; k < per_round; ++k) {
            const std::string t = tables[pick(3)];
            const std::string p4 = "10.200." + std::to_string(pick(32)) + ".0/24";
            const std::string p6 = "2001:db8:" + std::to_string(pick(16)) + "::/64";
            const std::string v2 = v2_named_w2 ? "w2" : "v2";
            switch (pick(20)) {
            case 0: ip += "route add " + p4 + " via 10.1.0.2" + t + "\n"; break;
            case 1: ip += "route replace " + p4 + " dev v1 metric " + std::to_string(pick(3)) + t + "\n"; break;
            case 2: ip += "route change " + p4 + " via 10.2.0.2" + t + "\n"; break;
            case 3: ip += "route del " + p4 + t + "\n"; break;
            case 4:
                // (qemu-user does not translate RTA_MULTIPATH.)
                if (!kUnderQemu)
                    ip += "route replace " + p4 + " nexthop via 10.1.0.2 dev v0 nexthop via 10.2.0.2 dev v1" + t + "\n";
                break;
            case 5: ip += "-6 route add " + p6 + " via fd00:1::2 metric " + std::to_string(pick(2)) + t + "\n"; break;
            case 6: ip += "-6 route replace " + p6 + " dev v1" + t + "\n"; break;
            case 7: ip += "-6 route del " + p6 + t + "\n"; break;
            case 8:
                if (!kUnderQemu)
                    ip += "-6 route add " + p6 + " nexthop via fd00:1::2 dev v0 nexthop via fd00:2::2 dev v1" + t + "\n";
                break;
            case 9: {
                std::string a = "10.1." + std::to_string(1 + pick(3)) + ".1/" + std::to_string(16 + 8 * pick(2));
                ip += std::string(pick(2) ? "addr add " : "addr del ") + a + " dev v0\n";
                break;
            }
            case 10:
                ip += std::string(pick(2) ? "-6 addr add " : "-6 addr del ") + "fd00:9::" + std::to_string(1 + pick(8)) +
                      "/64 dev v1 nodad\n";
                break;
            case 11:
                if (!kUnderQemu)
                    ip += std::string(pick(2) ? "rule add" : "rule del") + " from 10." + std::to_string(pick(4)) +
                          ".0.0/16 lookup " + (pick(2) ? "100" : "1000") + " pref " + std::to_string(1000 + pick(4)) +
                          "\n";
                break;
            case 12:
                ip += "link set " + v2 + (v2_up ? " down\n" : " up\n");
                v2_up = !v2_up;
                break;
            case 13:
                if (!v2_up) {
                    ip += "link set " + v2 + " name " + (v2_named_w2 ? "v2" : "w2") + "\n";
                    v2_named_w2 = !v2_named_w2;
                }
                break;
            case 14:
                if (!kUnderQemu)
                    bridge += std::string(pick(2) ? "fdb add " : "fdb del ") + "02:00:00:00:aa:0" +
                              std::to_string(pick(8)) + " dev v3 master static\n";
                break;
            case 15: ip += pick(2) ? "link add v4 type veth peer name v5\n" : "link del v4\n"; break;
            case 16: {
                // Routes of one key in the kernel's order: appended, prepended, one replaced or
                // deleted (the first of the key, as the kernel does).
                const std::string via = " via 10." + std::to_string(1 + pick(2)) + ".0." + std::to_string(2 + pick(3));
                const char *verbs[] = {"append ", "prepend ", "replace ", "del "};
                ip += std::string("route ") + verbs[pick(4)] + p4 + via + t + "\n";
                break;
            }
            case 17:
                // (qemu-user does not translate nexthop object messages.)
                if (!kUnderQemu) {
                    const std::string id = std::to_string(10 + pick(4));
                    switch (pick(4)) {
                    case 0: ip += "nexthop replace id " + id + " via 10.1.0." + std::to_string(2 + pick(3)) + " dev v0\n"; break;
                    case 1: ip += "nexthop replace id " + id + " via 10.2.0." + std::to_string(2 + pick(3)) + " dev v1\n"; break;
                    case 2: ip += "nexthop del id " + id + "\n"; break;
                    default:
                        ip += "nexthop replace id 100 group " + id + "/" + std::to_string(10 + pick(4)) + "\n";
                        break;
                    }
                }
                break;
            case 18:
                if (!kUnderQemu)
                    ip += "route replace " + p4 + " nhid " + (pick(3) ? std::to_string(10 + pick(4)) : "100") + t + "\n";
                break;
            case 19:
                ip += "-6 route replace " + p6 + " via fd00:1::2 mtu 1500" + t + "\nlink set v0 mtu " +
                      std::to_string(1300 + 100 * pick(3)) + "\n";
                break;
            }
        }
        if (!kUnderQemu) ruztest::sh("sysctl -qw net.ipv4.nexthop_compat_mode=" + std::to_string(pick(2)));
        for (const auto &[tool, lines] : {std::pair<std::string, std::string>{"ip", ip}, {"bridge", bridge}}) {
            if (lines.empty()) continue;
            const std::string file = "/tmp/nl_churn." + tool;
            FILE *f = std::fopen(file.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fputs(lines.c_str(), f);
            std::fclose(f);
            ruztest::sh(tool + " -force -batch " + file + " >/dev/null 2>&1");
        }
        // Some changes through the library's own requests.
        for (int k = 0; k < 5; ++k) {
            uint32_t dst = htonl((10u << 24) | (201u << 16) | (static_cast<uint32_t>(pick(16)) << 8));
            if (pick(2))
                netlink_route_add(dst, htonl(0xffffff00u), inet_addr("10.1.0.2"), 0, "v0", RTPROT_STATIC);
            else
                netlink_route_del(dst, htonl(0xffffff00u), inet_addr("10.1.0.2"), 0, "v0", RTPROT_STATIC);
        }
        ruztest::pump_for(pick(3) * 10);
    }
    ruztest::sh("rm -f /tmp/nl_churn.ip /tmp/nl_churn.bridge");
    ruztest::wait_kernel_settled();
    expect_mirror();
    if (fdb_watch) {
        auto fdb = [&](bool kernel) {
            std::multiset<std::string> out;
            if (kernel) {
                for (const auto &e : ruztest::ip_json("fdb show", "bridge"))
                    if (e["mac"].get<std::string>().rfind("02:00:00:00:aa", 0) == 0)
                        out.insert(e["mac"].get<std::string>() + " " + e["ifname"].get<std::string>());
            } else {
                for (rtm_fdb *r = ctx->fdbs; r; r = list_next(r)) {
                    char m[32];
                    std::snprintf(m, sizeof m, "%02x:%02x:%02x:%02x:%02x:%02x", r->pub.mac[0], r->pub.mac[1],
                                  r->pub.mac[2], r->pub.mac[3], r->pub.mac[4], r->pub.mac[5]);
                    if (std::string(m).rfind("02:00:00:00:aa", 0) == 0) out.insert(std::string(m) + " " + r->pub.ifname);
                }
            }
            return out;
        };
        auto want = fdb(true);
        EXPECT_TRUE(ruztest::pump_until([&] { return fdb(false) == want; }));
        EXPECT_EQ(fdb(false), want);
    }
    ruztest::sh("ip link del br0; ip link del v2 2>/dev/null; ip link del w2 2>/dev/null; ip link del v4 2>/dev/null");
}

// Changes made while resynchronisations run: the dump on the sync socket and the notifications on
// the monitor socket interleave; none of the changes is lost or undone by an older dump.
TEST_F(Mirror, ChangesDuringResynchronisationsAreNotLost) {
    std::string setup, churn;
    // Files of this process: suites of several builds may run at once.
    const std::string base = "/tmp/nl_seam." + std::to_string(getpid());
    for (int i = 0; i < 5000; ++i) setup += "route add 10.80." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/32 via 10.1.0.2\n";
    for (int i = 0; i < 3000; ++i) {
        std::string p = "10.80." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/32";
        churn += (i % 3 ? "route del " + p + "\n" : "route replace " + p + " via 10.2.0.2\n");
        churn += "route add 10.81." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/32 via 10.1.0.2\n";
    }
    for (const auto &[file, text] : {std::pair<std::string, std::string>{base + ".setup", setup}, {base + ".churn", churn}}) {
        FILE *f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    sh_ok("ip -batch " + base + ".setup");
    ASSERT_EQ(netlink_init(), 0);
    sh_ok("rm -f " + base + ".done; (ip -batch " + base + ".churn; touch " + base + ".done) >/dev/null 2>&1 &");
    unsigned long started = ctx->resyncs;
    while (access((base + ".done").c_str(), F_OK) != 0) {
        unsigned long n = ctx->resyncs;
        netlink_resync_request(ctx, kResyncRoutes);
        ASSERT_TRUE(ruztest::pump_until([&] { return ctx->resyncs > n; }, 20000));
    }
    std::printf("%lu resyncs during the changes\n", ctx->resyncs - started);
    EXPECT_GE(ctx->resyncs - started, 1u);
    expect_mirror();
    ruztest::sh("rm -f " + base + ".setup " + base + ".churn " + base + ".done");
}

}  // namespace
