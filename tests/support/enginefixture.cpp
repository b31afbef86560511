#include "enginefixture.h"

#include <ulkcsock.h>

#include "netlink/kinds.h"
#include "nlevents.h"
#include "ruztest.h"

namespace ruztest {

using namespace nlevents;

void EngineTest::SetUp() {
    // The event record outlives a single test, so entries from an earlier one would otherwise be
    // counted here.
    events.clear();
    ctx = ruz::netlink_ctx_get();
    ASSERT_NE(ctx, nullptr);
}

void EngineTest::close_engine() {
    for (auto *w : ifw) ifwatch_exit(w);
    for (auto *w : addrw) ifaddrwatch_exit(w);
    for (auto *w : routew) routewatch_exit(w);
    for (auto *w : rulew) rulewatch_exit(w);
    for (auto *w : fdbw) br_fdb_watch_exit(w);
    for (auto *w : mdbw) br_mdb_watch_exit(w);
    // Emptying the vectors lets a test call close_engine itself: the second call, from TearDown,
    // then exits no watcher twice.
    ifw.clear();
    addrw.clear();
    routew.clear();
    rulew.clear();
    fdbw.clear();
    mdbw.clear();
    netlink_exit();
    EXPECT_TRUE(pump_until([] { return netlink_is_exit_complete() == 1; }));
}

void EngineTest::TearDown() {
    if (!ctx) return;
    close_engine();
    for (const ruz::RecordKind &k : ruz::record_kinds()) EXPECT_FALSE(k.any_cached(ctx)) << k.name << " left";
    EXPECT_EQ(ctx->sentreqs, nullptr);
    EXPECT_EQ(ctx->sentgets, nullptr);
    EXPECT_EQ(slab_blocks_in_use(ruz::kRecordSource), 0) << "engine records left";
}

void EngineTest::open_monitor() {
    ctx->monitor = ruz::netlink_sock{};
    // A failed ASSERT returns from this function only; exiting then keeps its old value and the
    // calling test carries on.
    ASSERT_EQ(ruz::netlink_sock_open(&ctx->monitor, "netlink", 0, 0), 0);
    ctx->exiting = 0;  // open, as netlink_init leaves it
}

void EngineTest::feed(const nlcraft::Bytes &datagram) {
    ruz::EngineLock lock(ctx);
    ruz::netlink_dispatch_datagram(ctx, &ctx->monitor, ruz::nl::Bytes(datagram.data(), datagram.size()));
}

netlink_ifcbctx *EngineTest::if_watcher(bool query) {
    netlink_ifcbctx *w = ifwatch_init(ev_added, ev_deleted, ev_up, ev_down, ev_flags);
    EXPECT_NE(w, nullptr);
    // Set ahead of the query, so the carrier callbacks are in place once the watcher is activated.
    EXPECT_EQ(ifwatch_set_carrier_cbs(w, ev_con, ev_coff), 0);
    if (query) {
        EXPECT_EQ(ifwatch_query(w), 0);
    }
    ifw.push_back(w);
    return w;
}

netlink_ifaddrcbctx *EngineTest::addr_watcher(bool query, bool with_ip_changed) {
    // Both forms report IPv6 changes; only ifaddrwatch_ninit also takes the IPv4 one, ev_ip_chg.
    netlink_ifaddrcbctx *w = with_ip_changed
                                 ? ifaddrwatch_ninit(ev_ip_add, ev_ip_chg, ev_ip_del, ev_ip6_add, ev_ip6_chg, ev_ip6_del)
                                 : ifaddrwatch_init(ev_ip_add, ev_ip_del, ev_ip6_add, ev_ip6_chg, ev_ip6_del);
    EXPECT_NE(w, nullptr);
    if (query) {
        EXPECT_EQ(ifaddrwatch_query(w), 0);
    }
    addrw.push_back(w);
    return w;
}

netlink_routecbctx *EngineTest::route_watcher(const RouteCallbacks &cbs, bool query) {
    netlink_routecbctx *w = routewatch_init(cbs.added, cbs.changed, cbs.deleted, cbs.added6, cbs.changed6, cbs.deleted6);
    EXPECT_NE(w, nullptr);
    if (query) {
        EXPECT_EQ(routewatch_query(w), 0);
    }
    // Stored whether or not it was queried, so an inactive watcher is exited too.
    routew.push_back(w);
    return w;
}

netlink_rulecbctx *EngineTest::rule_watcher(uint32_t family, rulewatch_fn added, rulewatch_fn unused,
                                            rulewatch_fn deleted) {
    netlink_rulecbctx *w = rulewatch_init(family, added, unused, deleted);
    EXPECT_NE(w, nullptr);
    EXPECT_EQ(rulewatch_query(w), 0);
    rulew.push_back(w);
    return w;
}

}  // namespace ruztest
