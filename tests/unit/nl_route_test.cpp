// The route and rule caches driven by crafted messages fed to the receive dispatch: the list order
// and its index against a simple reference model, duplicates, deletions that name one route or
// rule exactly, and the watcher reports. The monitor socket is a real route netlink socket joined
// to no group and never asked for a dump, so nothing of the host's configuration is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <linux/fib_rules.h>

#include <ruzovivirevo/netlink.h>
#include <ulkcsock.h>

#include "enginefixture.h"
#include "netlink/ctx.h"
#include "netlink/route.h"
#include "netlink/routeindex.h"
#include "nlcraft.h"
#include "nlevents.h"
#include "ruztest.h"

using namespace ruz;
namespace nc = nlcraft;

namespace {

using nlevents::events;

std::string route_text(const rtm_route_info *r) {
    char b[160];
    in_addr d{r->dst}, g{r->gateway};
    std::string ds = inet_ntoa(d);
    std::snprintf(b, sizeof b, "%s/%d gw %s metric %u oif %d table %u proto %u", ds.c_str(),
                  __builtin_popcount(r->mask), inet_ntoa(g), r->metric, r->oif, r->table, r->protocol);
    return b;
}
std::string route6_text(const rtm_route6_info *r) {
    char d[64], g[64], b[256];
    inet_ntop(AF_INET6, r->dst, d, sizeof d);
    inet_ntop(AF_INET6, r->gateway, g, sizeof g);
    std::snprintf(b, sizeof b, "%s/%u gw %s metric %u oif %d table %u mtu %u advmss %u", d, r->dst_len, g, r->metric,
                  r->oif, r->table, r->mtu, r->advmss);
    return b;
}
std::string rule_text(const rtm_rule_info *r) {
    char s[64] = "", d[64] = "", b[256];
    if (r->src.family) inet_ntop(static_cast<int>(r->src.family), r->src.addr, s, sizeof s);
    if (r->dst.family) inet_ntop(static_cast<int>(r->dst.family), r->dst.addr, d, sizeof d);
    std::snprintf(b, sizeof b, "pref %u from %s/%u to %s/%u flags %#x action %u table %u", r->priority, s, r->src_len,
                  d, r->dst_len, r->rule_flags, r->action, r->table);
    return b;
}
void ev_r_add(const char *n, const rtm_route_info *r) { events.push_back(std::string("r+ ") + n + " " + route_text(r)); }
void ev_r_chg(const char *n, const rtm_route_info *r) { events.push_back(std::string("r~ ") + n + " " + route_text(r)); }
void ev_r_del(const char *n, const rtm_route_info *r) { events.push_back(std::string("r- ") + n + " " + route_text(r)); }
void ev_r6_add(const char *n, const rtm_route6_info *r) { events.push_back(std::string("r6+ ") + n + " " + route6_text(r)); }
void ev_r6_chg(const char *n, const rtm_route6_info *r) { events.push_back(std::string("r6~ ") + n + " " + route6_text(r)); }
void ev_r6_del(const char *n, const rtm_route6_info *r) { events.push_back(std::string("r6- ") + n + " " + route6_text(r)); }
void ev_rule_add(const rtm_rule_info *r) { events.push_back("rule+ " + rule_text(r)); }
void ev_rule_del(const rtm_rule_info *r) { events.push_back("rule- " + rule_text(r)); }
void ev_never(const rtm_rule_info *) { events.push_back("never"); }

// An interface index no host has: its name is "unknown".
constexpr int kNoSuchIf = 999999;

struct Route4 {
    const char *dst;
    int len;
    const char *gw = nullptr;
    uint32_t metric = 0;
    int oif = 0;  // 0: no RTA_OIF
    uint8_t table = RT_TABLE_MAIN;
    uint8_t protocol = RTPROT_BOOT;
};

uint32_t a4(const char *s) {
    in_addr a{};
    inet_pton(AF_INET, s, &a);
    return a.s_addr;
}

nc::Bytes route4_msg(uint16_t type, const Route4 &r) {
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    rt.rtm_dst_len = static_cast<uint8_t>(r.len);
    rt.rtm_table = r.table;
    rt.rtm_protocol = r.protocol;
    rt.rtm_type = RTN_UNICAST;
    nc::Msg m(type);
    m.body(rt);
    if (r.len) m.put(RTA_DST, a4(r.dst));
    if (r.gw) m.put(RTA_GATEWAY, a4(r.gw));
    if (r.metric) m.put(RTA_PRIORITY, r.metric);
    if (r.oif) m.put(RTA_OIF, r.oif);
    return m.bytes();
}

nc::Bytes route6_msg(uint16_t type, const char *dst, int len, const char *gw, uint32_t metric, int oif,
                     uint32_t mtu = 0) {
    rtmsg rt{};
    rt.rtm_family = AF_INET6;
    rt.rtm_dst_len = static_cast<uint8_t>(len);
    rt.rtm_table = RT_TABLE_MAIN;
    rt.rtm_type = RTN_UNICAST;
    in6_addr d{}, g{};
    inet_pton(AF_INET6, dst, &d);
    nc::Msg m(type);
    m.body(rt).put(RTA_DST, d);
    if (gw) {
        inet_pton(AF_INET6, gw, &g);
        m.put(RTA_GATEWAY, g);
    }
    if (metric) m.put(RTA_PRIORITY, metric);
    if (oif) m.put(RTA_OIF, oif);
    if (mtu) {
        // | RTA_METRICS | RTAX_MTU u32 | RTAX_ADVMSS u32 |
        uint8_t nest[16];
        uint16_t l = 8, t1 = RTAX_MTU, t2 = RTAX_ADVMSS;
        uint32_t v1 = mtu, v2 = mtu - 60;
        std::memcpy(nest, &l, 2), std::memcpy(nest + 2, &t1, 2), std::memcpy(nest + 4, &v1, 4);
        std::memcpy(nest + 8, &l, 2), std::memcpy(nest + 10, &t2, 2), std::memcpy(nest + 12, &v2, 4);
        m.attr(RTA_METRICS, nest, sizeof nest);
    }
    return m.bytes();
}

struct Rule {
    uint8_t family = AF_INET;
    uint32_t priority;
    const char *src = nullptr;
    uint8_t src_len = 0;
    uint8_t table = RT_TABLE_MAIN;
    uint8_t action = FR_ACT_TO_TBL;
    const char *iif = nullptr;
    uint32_t fwmark = 0;
    bool invert = false;
};

nc::Bytes rule_msg(uint16_t type, const Rule &r) {
    fib_rule_hdr h{};
    h.family = r.family;
    h.src_len = r.src_len;
    h.table = r.table;
    h.action = r.action;
    h.flags = r.invert ? FIB_RULE_INVERT : 0;
    nc::Msg m(type);
    m.body(h).put(FRA_PRIORITY, r.priority);
    if (r.src) {
        uint8_t a[16] = {};
        inet_pton(r.family, r.src, a);
        m.attr(FRA_SRC, a, r.family == AF_INET ? 4 : 16);
    }
    if (r.iif) m.str(FRA_IIFNAME, r.iif);
    if (r.fwmark) m.put(FRA_FWMARK, r.fwmark).put(FRA_FWMASK, 0xffffffffu);
    return m.bytes();
}

class RouteCache : public ruztest::EngineTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(EngineTest::SetUp());
        ctx->want_all_routes = 0;
        open_monitor();
    }
    netlink_routecbctx *route_watcher() {
        // The engine is "open" once the monitor handle is set: the watcher does not reopen it.
        return EngineTest::route_watcher({ev_r_add, ev_r_chg, ev_r_del, ev_r6_add, ev_r6_chg, ev_r6_del});
    }
    netlink_rulecbctx *rule_watcher(uint32_t family) {
        return EngineTest::rule_watcher(family, ev_rule_add, ev_never, ev_rule_del);
    }
    std::vector<std::string> routes() const {
        std::vector<std::string> out;
        for (rtm_route *r = ctx->routes; r; r = list_next(r)) out.push_back(route_text(&r->pub));
        return out;
    }
    std::vector<std::string> rules(rtm_rule *head) const {
        std::vector<std::string> out;
        for (rtm_rule *r = head; r; r = list_next(r)) out.push_back(rule_text(&r->pub));
        return out;
    }
    // The index and the list hold the same records in the same order.
    template <class R, class Ix>
    void expect_index_agrees(R *head, const Ix *ix) {
        std::vector<const R *> list, tree;
        for (R *r = head; r; r = list_next(r)) list.push_back(r);
        if (ix)
            for (const R &r : ix->tree()) tree.push_back(&r);
        EXPECT_EQ(list, tree);
        // Appends start from the index's tail: it is the list's last record.
        if (ix) {
            EXPECT_EQ(ix->last(), list.empty() ? nullptr : list.back());
        }
    }
    void expect_indexes_agree() {
        route_indexes *ix = ctx->route_index;
        expect_index_agrees(ctx->routes, ix ? &ix->routes : nullptr);
        expect_index_agrees(ctx->routes6, ix ? &ix->routes6 : nullptr);
        expect_index_agrees(ctx->rules4, ix ? &ix->rules4 : nullptr);
        expect_index_agrees(ctx->rules6, ix ? &ix->rules6 : nullptr);
    }

};

// The list as the engine defines it, kept by the plain linear walk (with the duplicate search
// over the whole run and the prefix length in the deletion match).
struct Model {
    std::vector<rtm_route_info> list;
    static uint32_t key_dst(const rtm_route_info &r) { return ntohl(r.dst & r.mask); }
    static bool skip(const rtm_route_info &e, const rtm_route_info &n) {
        if (e.table != n.table) return e.table > n.table;
        if (e.mask != n.mask) return ntohl(e.mask) > ntohl(n.mask);
        return key_dst(e) < key_dst(n);
    }
    static bool same_run(const rtm_route_info &e, const rtm_route_info &n) {
        return e.table == n.table && e.mask == n.mask && key_dst(e) == key_dst(n);
    }
    void add(const rtm_route_info &n) {
        size_t pos = 0;
        while (pos < list.size() && skip(list[pos], n)) ++pos;
        for (size_t i = pos; i < list.size() && same_run(list[i], n); ++i) {
            const rtm_route_info &e = list[i];
            if (e.dst == n.dst && e.gateway == n.gateway && e.metric == n.metric && e.oif == n.oif) {
                list[i] = n;
                return;
            }
        }
        list.insert(list.begin() + static_cast<long>(pos), n);
    }
    // The first named route, unless one of the named ones is the deleted route itself.
    void del(const rtm_route_info &n) {
        long first = -1;
        for (size_t i = 0; i < list.size(); ++i) {
            if (!same_run(list[i], n) || list[i].oif != n.oif || list[i].metric != n.metric) continue;
            if (first < 0) first = static_cast<long>(i);
            if (list[i].dst == n.dst && list[i].gateway == n.gateway) {
                first = static_cast<long>(i);
                break;
            }
        }
        if (first >= 0) list.erase(list.begin() + first);
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto &r : list) out.push_back(route_text(&r));
        return out;
    }
};

TEST_F(RouteCache, IndexAndListAgreeWithTheModelAfterRandomAddsAndDeletes) {
    ctx->want_all_routes = 1;
    const char *dsts[] = {"10.0.0.0", "10.1.0.0", "10.0.0.0", "192.168.0.0", "0.0.0.0"};
    const int lens[] = {8, 16, 24, 0};
    const char *gws[] = {nullptr, "10.9.9.1", "10.9.9.2"};
    const uint8_t tables[] = {100, 254, 255};
    struct Seed {
        unsigned seed;
        int steps;
        int add_percent;
    } seeds[] = {{1, 400, 70}, {2, 400, 50}, {3, 600, 30}, {4, 2000, 60}};
    for (const Seed &s : seeds) {
        SCOPED_TRACE("seed " + std::to_string(s.seed));
        {
            EngineLock lock(ctx);
            routes_schedule_all(ctx);
        }
        ASSERT_EQ(ctx->routes, nullptr);
        std::mt19937 rng(s.seed);
        Model model;
        for (int step = 0; step < s.steps; ++step) {
            Route4 r{dsts[rng() % 5], lens[rng() % 4], gws[rng() % 3], static_cast<uint32_t>(rng() % 2 * 5),
                     static_cast<int>(rng() % 3), tables[rng() % 3], static_cast<uint8_t>(rng() % 2 ? 3 : 4)};
            if (r.len == 0) r.dst = "0.0.0.0";
            bool add = static_cast<int>(rng() % 100) < s.add_percent;
            nc::Bytes msg = route4_msg(add ? RTM_NEWROUTE : RTM_DELROUTE, r);
            rtm_route_info info{};
            info.dst = r.len ? a4(r.dst) : 0;
            info.mask = r.len ? htonl(~0u << (32 - r.len)) : 0;
            info.gateway = r.gw ? a4(r.gw) : 0;
            info.metric = r.metric;
            info.oif = r.oif ? r.oif : -1;
            info.protocol = r.protocol;
            info.type = RTN_UNICAST;
            info.table = r.table;
            if (add)
                model.add(info);
            else
                model.del(info);
            feed(msg);
            ASSERT_EQ(routes(), model.texts()) << "step " << step;
            expect_indexes_agree();
            if (HasFailure()) return;
        }
    }
}

TEST_F(RouteCache, OrderRunsAndDuplicates) {
    route_watcher();
    ctx->want_all_routes = 0;
    feed(route4_msg(RTM_NEWROUTE, {"10.0.0.0", 8, nullptr, 5, 2}));
    feed(route4_msg(RTM_NEWROUTE, {"10.0.0.0", 16, nullptr, 5, 2}));
    feed(route4_msg(RTM_NEWROUTE, {"127.0.0.0", 8, nullptr, 0, 1, RT_TABLE_LOCAL}));
    feed(route4_msg(RTM_NEWROUTE, {"10.7.0.0", 16, nullptr, 0, 2, 100}));  // not cached, not counted
    EXPECT_EQ(ctx->monitor.route_msgs, 3u);
    EXPECT_EQ(routes(), (std::vector<std::string>{"127.0.0.0/8 gw 0.0.0.0 metric 0 oif 1 table 255 proto 3",
                                                  "10.0.0.0/16 gw 0.0.0.0 metric 5 oif 2 table 254 proto 3",
                                                  "10.0.0.0/8 gw 0.0.0.0 metric 5 oif 2 table 254 proto 3"}));
    // A second route of the run goes in front; the first one announced again is the same route
    // although another sits before it.
    feed(route4_msg(RTM_NEWROUTE, {"10.0.0.0", 8, "10.9.9.9", 1, 2}));
    events.clear();
    feed(route4_msg(RTM_NEWROUTE, {"10.0.0.0", 8, nullptr, 5, 2, RT_TABLE_MAIN, RTPROT_STATIC}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].substr(0, 3), "r~ ");
    EXPECT_NE(events[0].find("10.0.0.0/8 gw 0.0.0.0 metric 5 oif 2 table 254 proto 4"), std::string::npos);
    EXPECT_EQ(routes().size(), 4u);
    // Deleting the /8 names the /8 only, not the /16 of the same interface, metric and table.
    events.clear();
    feed(route4_msg(RTM_DELROUTE, {"10.0.0.0", 8, nullptr, 5, 2}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("r- "), std::string::npos);
    EXPECT_NE(events[0].find("10.0.0.0/8 gw 0.0.0.0 metric 5"), std::string::npos);
    EXPECT_EQ(routes(), (std::vector<std::string>{"127.0.0.0/8 gw 0.0.0.0 metric 0 oif 1 table 255 proto 3",
                                                  "10.0.0.0/16 gw 0.0.0.0 metric 5 oif 2 table 254 proto 3",
                                                  "10.0.0.0/8 gw 10.9.9.9 metric 1 oif 2 table 254 proto 3"}));
    // A deletion that names nothing cached is only counted.
    unsigned long before = ctx->monitor.route_msgs;
    events.clear();
    feed(route4_msg(RTM_DELROUTE, {"10.0.0.0", 24, nullptr, 5, 2}));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(ctx->monitor.route_msgs, before + 1);
    expect_indexes_agree();
}

// Deletions wait on the context's deferred-call stack, not in the records: a burst larger than the
// stack's inline room stacks segments on it, runs the most recent first as before, keeps a route
// announced again before its deletion ran, and gives the segments back once the calls have run. A
// deletion that finds no memory for its entry leaves the route cached and asks for a re-read.
TEST_F(RouteCache, ABurstOfDeletionsAndOneWithoutMemoryForItsEntry) {
    // A cached interface: its name is found without a poll of the monitor socket (which would
    // run the calls waiting so far).
    feed(nc::link(RTM_NEWLINK, 2, "eth0", IFF_UP));
    route_watcher();
    // The inline room, two segments and a few in a third.
    constexpr int kRoutes =
        static_cast<int>(DeferStack::kInline + 2 * std::size(DeferStack::Segment{}.entries)) + 3;
    std::vector<std::string> dst(kRoutes);
    for (int i = 0; i < kRoutes; ++i) {
        dst[static_cast<size_t>(i)] = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0";
        feed(route4_msg(RTM_NEWROUTE, {dst[static_cast<size_t>(i)].c_str(), 24, nullptr, 0, 2}));
    }
    auto text = [&](int i) { return "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24 gw 0.0.0.0 metric 0 oif 2 table 254 proto 3"; };
    auto burst = [&](int kept) {
        nc::Bytes datagram;
        auto add = [&](const nc::Bytes &m) { datagram.insert(datagram.end(), m.begin(), m.end()); };
        for (int i = 0; i < kRoutes; ++i) {
            add(route4_msg(RTM_DELROUTE, {dst[static_cast<size_t>(i)].c_str(), 24, nullptr, 0, 2}));
            if (i == kept) add(route4_msg(RTM_NEWROUTE, {dst[static_cast<size_t>(i)].c_str(), 24, nullptr, 0, 2}));
        }
        return datagram;
    };
    events.clear();
    feed(burst(7));
    std::vector<std::string> want{"r~ eth0 " + text(7)};
    for (int i = kRoutes - 1; i >= 0; --i)
        if (i != 7) want.push_back("r- eth0 " + text(i));
    EXPECT_EQ(events, want);
    EXPECT_EQ(routes(), std::vector<std::string>{text(7)});
    EXPECT_TRUE(ctx->deferred[0].empty());
    expect_indexes_agree();

    // Again with the segment's allocation failing: the deletion that needed it is dropped and
    // logged once, the others run, and a re-read of everything is asked for.
    for (int i = 0; i < kRoutes; ++i)
        if (i != 7) feed(route4_msg(RTM_NEWROUTE, {dst[static_cast<size_t>(i)].c_str(), 24, nullptr, 0, 2}));
    ruztest::LogCapture log;
    events.clear();
    ctx->resync_want = 0;
    slab_fail_nth(1);
    feed(burst(-1));
    slab_fail_nth(0);
    const int dropped = static_cast<int>(DeferStack::kInline);  // the first one past the inline room
    EXPECT_EQ(log.count("netlink: rtm_call_delete: no memory"), 1);
    EXPECT_EQ(routes(), std::vector<std::string>{text(dropped)});
    EXPECT_EQ(events.size(), static_cast<size_t>(kRoutes - 1));
    EXPECT_EQ(ctx->resync_want, static_cast<uint32_t>(kResyncAll));
    EXPECT_TRUE(ctx->deferred[0].empty());
    expect_indexes_agree();
}

// The seam of a resynchronisation: while its dump is read on the sync socket, notifications keep
// arriving on the monitor socket, and a dump datagram may be older than a notification applied
// before it. The dump neither undoes a deletion nor overwrites a change that a notification made
// meanwhile; it confirms what is unchanged silently, reports what differs, and what it did not
// bring goes when it ends.
TEST_F(RouteCache, AResynchronisationsDumpYieldsToNotificationsMadeMeanwhile) {
    route_watcher();
    const Route4 a{"10.1.0.0", 16, nullptr, 0, kNoSuchIf}, b{"10.2.0.0", 16, nullptr, 0, kNoSuchIf},
        c{"10.3.0.0", 16, nullptr, 0, kNoSuchIf}, d{"10.4.0.0", 16, nullptr, 0, kNoSuchIf},
        e{"10.5.0.0", 16, nullptr, 0, kNoSuchIf};
    Route4 a_static = a, b_static = b;
    a_static.protocol = b_static.protocol = RTPROT_STATIC;
    for (const Route4 &r : {a, b, c}) feed(route4_msg(RTM_NEWROUTE, r));
    events.clear();
    auto from_dump = [&](const Route4 &r) {
        EngineLock lock(ctx);
        nc::Bytes m = route4_msg(RTM_NEWROUTE, r);
        netlink_dispatch_datagram(ctx, &ctx->sync, nl::Bytes(m.data(), m.size()));
    };
    {
        EngineLock lock(ctx);
        ctx->resync_gen += 2;
        ctx->resync_running = kResyncRoutes;
        feed(route4_msg(RTM_DELROUTE, b));         // the notification: b is gone
        feed(route4_msg(RTM_NEWROUTE, d));         // ... d is new
        from_dump(a);                              // unchanged: silent
        from_dump(b_static);                       // older than the deletion: stays gone
        from_dump(e);                              // new in the dump
        feed(route4_msg(RTM_NEWROUTE, a_static));  // a changed after its dump datagram
        from_dump(a);                              // an older datagram of a does not undo it
        routes_sweep_stale(ctx, -1);               // c was not in the dump
        ctx->resync_running = 0;
    }
    auto has = [&](const std::string &kind, const char *dst, uint8_t proto) {
        std::string text = std::string(dst) + "/16 gw 0.0.0.0 metric 0 oif " + std::to_string(kNoSuchIf) +
                           " table 254 proto " + std::to_string(proto);
        return std::count_if(events.begin(), events.end(), [&](const std::string &ev) {
            return ev.rfind(kind, 0) == 0 && ev.find(text) != std::string::npos;
        });
    };
    EXPECT_EQ(has("r+ ", "10.4.0.0", RTPROT_BOOT), 1);
    EXPECT_EQ(has("r+ ", "10.5.0.0", RTPROT_BOOT), 1);
    EXPECT_EQ(has("r~ ", "10.1.0.0", RTPROT_STATIC), 1);
    EXPECT_EQ(has("r- ", "10.2.0.0", RTPROT_BOOT), 1);
    EXPECT_EQ(has("r- ", "10.3.0.0", RTPROT_BOOT), 1);
    EXPECT_EQ(events.size(), 5u) << ::testing::PrintToString(events);
    const std::string oif = " oif " + std::to_string(kNoSuchIf) + " table 254 proto ";
    EXPECT_EQ(routes(), (std::vector<std::string>{"10.1.0.0/16 gw 0.0.0.0 metric 0" + oif + "4",
                                                  "10.4.0.0/16 gw 0.0.0.0 metric 0" + oif + "3",
                                                  "10.5.0.0/16 gw 0.0.0.0 metric 0" + oif + "3"}));
    expect_indexes_agree();
}

TEST_F(RouteCache, Ipv6RoutesDifferingByGatewayAreTwoRecordsAndMetricsAreRead) {
    route_watcher();
    feed(route6_msg(RTM_NEWROUTE, "2001:db8::", 64, "fe80::1", 10, kNoSuchIf, 1500));
    feed(route6_msg(RTM_NEWROUTE, "2001:db8::", 64, "fe80::2", 10, kNoSuchIf));
    feed(route6_msg(RTM_NEWROUTE, "2001:db8::", 64, "fe80::1", 10, kNoSuchIf, 1500));  // again, behind the ::2 route
    EXPECT_EQ(events, (std::vector<std::string>{
                          "r6+ unknown 2001:db8::/64 gw fe80::1 metric 10 oif 999999 table 254 mtu 1500 advmss 1440",
                          "r6+ unknown 2001:db8::/64 gw fe80::2 metric 10 oif 999999 table 254 mtu 0 advmss 0",
                          "r6~ unknown 2001:db8::/64 gw fe80::1 metric 10 oif 999999 table 254 mtu 1500 advmss 1440"}));
    int n = 0;
    for (rtm_route6 *r = ctx->routes6; r; r = list_next(r)) ++n;
    EXPECT_EQ(n, 2);
    // The deletion names destination, length, table and interface; of the routes it names, the
    // one that is the deleted route goes (here the second of the run), else the first.
    events.clear();
    feed(route6_msg(RTM_DELROUTE, "2001:db8::", 64, "fe80::1", 10, kNoSuchIf));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("r6- unknown 2001:db8::/64 gw fe80::1"), std::string::npos);
    feed(route6_msg(RTM_NEWROUTE, "2001:db8::", 64, "fe80::1", 10, kNoSuchIf));
    events.clear();
    feed(route6_msg(RTM_DELROUTE, "2001:db8::", 64, "fe80::3", 0, kNoSuchIf));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("r6- unknown 2001:db8::/64 gw fe80::1"), std::string::npos) << "the first of the run";
    expect_indexes_agree();
}

TEST_F(RouteCache, RuleDeletionRemovesTheRuleWithTheDeletedIdentity) {
    rule_watcher(AF_INET);
    rule_watcher(AF_INET6);
    Rule local{AF_INET, 0};
    local.table = RT_TABLE_LOCAL;
    Rule a{AF_INET, 100, "10.1.0.0", 16};
    a.table = 10;
    Rule b{AF_INET, 100, "10.2.0.0", 16};
    b.table = 20;
    Rule c{AF_INET, 100, "10.2.0.0", 16};
    c.table = 20;
    c.invert = true;
    Rule main{AF_INET, 32766};
    Rule v6{AF_INET6, 100, "2001:db8::", 32};
    for (const Rule &r : {local, a, b, c, main, v6}) feed(rule_msg(RTM_NEWRULE, r));
    // Highest number first; equal priorities in their order of arrival.
    const std::vector<std::string> all = {
        "pref 32766 from /0 to /0 flags 0 action 1 table 254",
        "pref 100 from 10.1.0.0/16 to /0 flags 0x40 action 1 table 10",
        "pref 100 from 10.2.0.0/16 to /0 flags 0x40 action 1 table 20",
        "pref 100 from 10.2.0.0/16 to /0 flags 0xc0 action 1 table 20",
        "pref 0 from /0 to /0 flags 0 action 1 table 255"};
    EXPECT_EQ(rules(ctx->rules4), all);
    EXPECT_EQ(rules(ctx->rules6), (std::vector<std::string>{"pref 100 from 2001:db8::/32 to /0 flags 0x40 action 1 table 254"}));
    events.clear();
    struct Case {
        const char *name;
        Rule deleted;
        std::vector<std::string> reported;
        std::vector<std::string> left;
    } cases[] = {
        {"nothing cached has this identity", Rule{AF_INET, 100, "10.3.0.0", 16}, {}, all},
        {"the not-inverted one of two", b, {"rule- " + all[2]}, {all[0], all[1], all[3], all[4]}},
        {"the inverted one", c, {"rule- " + all[3]}, {all[0], all[1], all[4]}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        events.clear();
        feed(rule_msg(RTM_DELRULE, k.deleted));
        EXPECT_EQ(events, k.reported);
        EXPECT_EQ(rules(ctx->rules4), k.left);
        expect_indexes_agree();
    }
}

}  // namespace
