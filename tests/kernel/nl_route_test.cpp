// The route and rule caches against the real kernel: after netlink_init and after changes made
// with ip, the cached lists hold what "ip -j route show table all", "ip -j -6 route show table
// all" and "ip -j rule" report, in the engine's order; the watchers hear each change once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <ruzovivirevo/netlink.h>
#include <ulkcsock.h>

#include "enginefixture.h"
#include "netlink/ctx.h"
#include "netlink/route.h"
#include "nlevents.h"
#include "nlmirror.h"
#include "ruztest.h"

using namespace ruz;
using ruztest::ip_json;
using ruztest::sh_ok;

namespace {

// Under qemu-user (the MIPS run) RTM_GETRULE cannot be sent, and the nested RTA_METRICS of a route
// is not translated: rules and route metrics are tested natively.
using ruztest::kUnderQemu;

using nlevents::events;

using nlmirror::dev;
using nlmirror::ip_routes;
using nlmirror::ip_rules;
using nlmirror::route6_text;
using nlmirror::route_text;
using nlmirror::rule_text;

void ev_r_add(const char *n, const rtm_route_info *r) { events.push_back(std::string("r+ ") + n + " " + route_text(*r)); }
void ev_r_chg(const char *n, const rtm_route_info *r) { events.push_back(std::string("r~ ") + n + " " + route_text(*r)); }
void ev_r_del(const char *n, const rtm_route_info *r) { events.push_back(std::string("r- ") + n + " " + route_text(*r)); }
void ev_r6_add(const char *n, const rtm_route6_info *r) { events.push_back(std::string("r6+ ") + n + " " + route6_text(*r)); }
void ev_r6_chg(const char *n, const rtm_route6_info *r) { events.push_back(std::string("r6~ ") + n + " " + route6_text(*r)); }
void ev_r6_del(const char *n, const rtm_route6_info *r) { events.push_back(std::string("r6- ") + n + " " + route6_text(*r)); }
void ev_rule_add(const rtm_rule_info *r) { events.push_back("rule+ " + rule_text(*r)); }
void ev_rule_del(const rtm_rule_info *r) { events.push_back("rule- " + rule_text(*r)); }

class Kernel : public ruztest::EngineTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(EngineTest::SetUp());
        ctx->want_all_routes = 0;
        // No duplicate address detection on the link-local addresses: the kernel adds their routes
        // at once, not a second later.
        sh_ok("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0");
        sh_ok("ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up && "
              "ip addr add 10.1.0.1/24 dev v0 && ip addr add 10.2.0.1/24 dev v1 && "
              "ip -6 addr add fd00:1::1/64 dev v0 nodad");
        // The kernel's own routes of the new links and addresses come later: none may arrive
        // during a test.
        ruztest::wait_kernel_settled();
    }
    void TearDown() override {
        EngineTest::TearDown();
        ruztest::sh("ip link del v0 2>/dev/null; ip route flush table 100; ip -6 route flush table 100");
        if (!kUnderQemu)
            sh_ok("ip rule flush && ip rule add pref 32766 table main && ip rule add pref 32767 table default && "
                  "ip -6 rule flush && ip -6 rule add pref 32766 table main");
    }
    netlink_routecbctx *route_watcher() {
        return EngineTest::route_watcher({ev_r_add, ev_r_chg, ev_r_del, ev_r6_add, ev_r6_chg, ev_r6_del});
    }
    netlink_rulecbctx *rule_watcher(uint32_t family) {
        return EngineTest::rule_watcher(family, ev_rule_add, nullptr, ev_rule_del);
    }
    std::multiset<std::string> cached_routes() const { return nlmirror::cached_routes(ctx); }
    std::multiset<std::string> cached_routes6() const { return nlmirror::cached_routes6(ctx); }
    std::multiset<std::string> cached_rules(rtm_rule *head) const { return nlmirror::cached_rules(head); }
    // The lists are in the engine's order: table, then prefix length descending, then the
    // destination ascending; rules by priority descending.
    void expect_ordered() const {
        auto key4 = [](const rtm_route_info &p) {
            return std::make_tuple(-static_cast<int64_t>(p.table), -__builtin_popcount(p.mask), ntohl(p.dst & p.mask));
        };
        for (rtm_route *r = ctx->routes; r && r->next; r = list_next(r))
            EXPECT_LE(key4(r->pub), key4(list_next(r)->pub)) << route_text(r->pub);
        auto key6 = [](const rtm_route6_info &p) {
            return std::make_tuple(-static_cast<int64_t>(p.table), -static_cast<int64_t>(p.dst_len),
                                   std::string(reinterpret_cast<const char *>(p.dst), 16));
        };
        for (rtm_route6 *r = ctx->routes6; r && r->next; r = list_next(r))
            EXPECT_LE(key6(r->pub), key6(list_next(r)->pub)) << route6_text(r->pub);
        for (rtm_rule *head : {ctx->rules4, ctx->rules6})
            for (rtm_rule *r = head; r && r->next; r = list_next(r))
                EXPECT_GE(r->pub.priority, list_next(r)->pub.priority);
    }
    void expect_cache_equals_iproute2() {
        auto want4 = ip_routes(false), want6 = ip_routes(true);
        EXPECT_TRUE(ruztest::pump_until([&] { return cached_routes() == want4 && cached_routes6() == want6; }));
        EXPECT_EQ(cached_routes(), want4);
        EXPECT_EQ(cached_routes6(), want6);
        if (!kUnderQemu) {
            EXPECT_EQ(cached_rules(ctx->rules4), ip_rules(false));
            EXPECT_EQ(cached_rules(ctx->rules6), ip_rules(true));
        }
        expect_ordered();
    }
    // Pumps until the event is recorded, then a little longer so that duplicates would show.
    int count_after_pump(const std::string &e) {
        ruztest::pump_until([&] { return std::count(events.begin(), events.end(), e) > 0; });
        ruztest::pump_for(150);
        return static_cast<int>(std::count(events.begin(), events.end(), e));
    }

};

TEST_F(Kernel, CachedRoutesAndRulesEqualIproute2AfterInitAndAfterChanges) {
    sh_ok("ip route add 10.0.0.0/8 via 10.1.0.2 metric 5 && ip route add 10.0.0.0/16 via 10.1.0.2 metric 5 && "
          "ip route add 10.0.0.0/16 via 10.2.0.2 metric 7 proto static && ip route add unreachable 10.9.0.0/16 && "
          "ip route add default via 10.1.0.254 && ip route add 10.0.0.0/8 via 10.2.0.2 table 100 && "
          "ip route add 192.168.0.0/16 dev v1 table 253 && "
          "ip -6 route add 2001:db8::/64 via fd00:1::2 metric 7 mtu 1400 advmss 1300 && "
          "ip -6 route add 2001:db8::/64 via fd00:1::3 metric 8 && ip -6 route add 2001:db8::/48 dev v0 table 100");
    if (!kUnderQemu)
        sh_ok("ip rule add from 10.1.0.0/24 to 10.2.0.0/16 tos 0x10 fwmark 3/0xff iif v0 oif v1 lookup 100 pref 50 && "
              "ip rule add not to 1.2.3.4 goto 32766 pref 60 && ip rule add prohibit pref 70 && "
              "ip rule add from 10.1.0.0/24 lookup 100 pref 70 && ip -6 rule add from 2001:db8::/32 lookup 100 pref 90");
    netlink_want_all_routes();
    ASSERT_EQ(netlink_init(), 0);
    expect_cache_equals_iproute2();
    EXPECT_GE(cached_routes().size(), 12u);

    sh_ok("ip route del 10.0.0.0/8 via 10.1.0.2 metric 5 && ip route replace 10.0.0.0/16 via 10.1.0.2 metric 5 "
          "proto static && ip route add 10.3.0.0/16 via 10.2.0.2 table 100 && ip route del unreachable 10.9.0.0/16 && "
          "ip -6 route del 2001:db8::/64 via fd00:1::2 metric 7 && ip -6 route add 2001:db8:1::/64 dev v1 && "
          "ip addr add 10.7.0.1/24 dev v1");
    if (!kUnderQemu)
        sh_ok("ip rule del prohibit pref 70 && ip rule add fwmark 9 lookup 100 pref 40 && "
              "ip -6 rule del from 2001:db8::/32 lookup 100 pref 90");
    expect_cache_equals_iproute2();
}

TEST_F(Kernel, RoutesOfOtherTablesOnlyWithWantAllRoutes) {
    sh_ok("ip route add 10.5.0.0/16 via 10.1.0.2 table 100 && ip -6 route add 2001:db8::/64 dev v0 table 100");
    unsigned long before = ctx->monitor.route_msgs;
    ASSERT_EQ(netlink_init(), 0);
    size_t kept = ip_routes(false).size() + ip_routes(true).size();
    for (const std::string &r : cached_routes()) EXPECT_EQ(r.find("table 100"), std::string::npos) << r;
    for (const std::string &r : cached_routes6()) EXPECT_EQ(r.find("table 100"), std::string::npos) << r;
    // ip -N route show table all lists table 100 too: the cache has the others, each counted.
    EXPECT_EQ(cached_routes().size() + cached_routes6().size() + 2, kept);
    EXPECT_EQ(ctx->monitor.route_msgs - before, kept - 2);

    netlink_want_all_routes();
    sh_ok("ip route add 10.6.0.0/16 via 10.1.0.2 table 100");
    EXPECT_TRUE(ruztest::pump_until([&] {
        return cached_routes().count("table 100 10.6.0.0/16 gw 10.1.0.2 dev v0 metric 0 proto 3 type 1") == 1;
    }));
    // The route of table 100 that came before is not in the cache.
    EXPECT_EQ(cached_routes().count("table 100 10.5.0.0/16 gw 10.1.0.2 dev v0 metric 0 proto 3 type 1"), 0u);
}

TEST_F(Kernel, RouteWatchersHearEachAddChangeAndDeleteOnce) {
    ASSERT_EQ(netlink_init(), 0);
    route_watcher();
    events.clear();
    const std::string r8 = "v0 table 254 10.0.0.0/8 gw 0.0.0.0 dev v0 metric 5 proto 3 type 1";
    const std::string r16 = "v0 table 254 10.0.0.0/16 gw 0.0.0.0 dev v0 metric 5 proto 3 type 1";
    sh_ok("ip route add 10.0.0.0/8 dev v0 metric 5 && ip route add 10.0.0.0/16 dev v0 metric 5");
    EXPECT_EQ(count_after_pump("r+ " + r16), 1);
    EXPECT_EQ(events, (std::vector<std::string>{"r+ " + r8, "r+ " + r16}));
    // Deleting the /8 takes the /8, not the /16 of the same interface, metric and table.
    events.clear();
    sh_ok("ip route del 10.0.0.0/8 dev v0 metric 5");
    EXPECT_EQ(count_after_pump("r- " + r8), 1);
    EXPECT_EQ(events, (std::vector<std::string>{"r- " + r8}));
    EXPECT_EQ(cached_routes().count(r16.substr(3)), 1u);

    // A route announced again while another route of its run sits in front of it is the same
    // route: one change, no second record.
    events.clear();
    const std::string a = "v0 table 254 10.5.0.0/16 gw 10.1.0.2 dev v0 metric 10 proto 3 type 1";
    const std::string b = "v0 table 254 10.5.0.0/16 gw 10.1.0.3 dev v0 metric 5 proto 3 type 1";
    const std::string a_static = "v0 table 254 10.5.0.0/16 gw 10.1.0.2 dev v0 metric 10 proto 4 type 1";
    sh_ok("ip route add 10.5.0.0/16 via 10.1.0.2 metric 10 && ip route add 10.5.0.0/16 via 10.1.0.3 metric 5 && "
          "ip route replace 10.5.0.0/16 via 10.1.0.2 metric 10 proto static");
    EXPECT_EQ(count_after_pump("r~ " + a_static), 1);
    EXPECT_EQ(events, (std::vector<std::string>{"r+ " + a, "r+ " + b, "r~ " + a_static}));
    EXPECT_EQ(cached_routes(), ip_routes(false));

    // IPv6: another gateway is another route.
    events.clear();
    const std::string g2 = "v0 table 254 2001:db8::/64 gw fd00:1::2 dev v0 metric 7 proto 3 type 1" + std::string(kUnderQemu ? "" : " mtu 0 advmss 0");
    const std::string g3 = "v0 table 254 2001:db8::/64 gw fd00:1::3 dev v0 metric 8 proto 3 type 1" + std::string(kUnderQemu ? "" : " mtu 0 advmss 0");
    sh_ok("ip -6 route add 2001:db8::/64 via fd00:1::2 metric 7 && ip -6 route add 2001:db8::/64 via fd00:1::3 metric 8");
    EXPECT_EQ(count_after_pump("r6+ " + g3), 1);
    EXPECT_EQ(events, (std::vector<std::string>{"r6+ " + g2, "r6+ " + g3}));

    // Taking the interface down removes its routes, each reported once, and only those the
    // kernel removed: the local routes of its addresses stay (the routes are read again).
    events.clear();
    sh_ok("ip link set v0 down");
    auto kernel4 = ip_routes(false), kernel6 = ip_routes(true);
    EXPECT_TRUE(ruztest::pump_until([&] { return cached_routes() == kernel4 && cached_routes6() == kernel6; }));
    ruztest::pump_for(150);
    for (const std::string &e : {"r- " + r16, "r- " + a_static, "r- " + b, "r6- " + g2, "r6- " + g3})
        EXPECT_EQ(std::count(events.begin(), events.end(), e), 1) << e;
    EXPECT_EQ(kernel4.count("table 255 10.1.0.1/32 src 10.1.0.1 gw 0.0.0.0 dev v0 metric 0 proto 2 type 2"), 1u);
    for (const std::string &e : events) EXPECT_EQ(e.find("table 255 10.1.0.1/32"), std::string::npos) << e;
}

TEST_F(Kernel, RuleWatchersHearTheRuleTheKernelDeleted) {
    if (kUnderQemu) GTEST_SKIP() << "qemu-user cannot send RTM_GETRULE";
    ASSERT_EQ(netlink_init(), 0);
    rule_watcher(AF_INET);
    rule_watcher(AF_INET6);
    sh_ok("ip rule add pref 100 from 10.1.0.0/16 lookup 10 && ip rule add pref 100 from 10.2.0.0/16 lookup 20 && "
          "ip -6 rule add pref 100 from 2001:db8::/32 lookup 20");
    const std::string r1 = "pref 100 from 10.1.0.0/16 action 1 table 10";
    const std::string r2 = "pref 100 from 10.2.0.0/16 action 1 table 20";
    const std::string r6 = "pref 100 from 2001:db8::/32 action 1 table 20";
    EXPECT_EQ(count_after_pump("rule+ " + r6), 1);
    // Query reports (local, main, default; local, main), then the additions in order.
    std::vector<std::string> added(events.end() - 3, events.end());
    EXPECT_EQ(added, (std::vector<std::string>{"rule+ " + r1, "rule+ " + r2, "rule+ " + r6}));
    // Equal priorities in their order of arrival.
    std::vector<std::string> order;
    for (rtm_rule *r = ctx->rules4; r; r = list_next(r)) order.push_back(rule_text(r->pub));
    EXPECT_EQ(order, (std::vector<std::string>{"pref 32767 action 1 table 253", "pref 32766 action 1 table 254", r1, r2,
                                               "pref 0 action 1 table 255"}));
    events.clear();
    sh_ok("ip rule del pref 100 from 10.2.0.0/16 lookup 20");
    EXPECT_EQ(count_after_pump("rule- " + r2), 1);
    EXPECT_EQ(events, (std::vector<std::string>{"rule- " + r2}));
    EXPECT_EQ(cached_rules(ctx->rules4), ip_rules(false));
}

}  // namespace
