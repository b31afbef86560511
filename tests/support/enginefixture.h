// The fixture of the route netlink engine's tests: the calling thread's context, watchers that
// record into nlevents::events and are exited when the test ends, and the closing check: the
// engine closed (netlink_exit, the loop pumped until the exit completes), no record of any cached
// kind left (the kinds' table), no request or route query left waiting, and no engine record left
// behind (the allocator's blocks of the engine's source tag).
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include <ruzovivirevo/netlink.h>

#include "netlink/ctx.h"
#include "nlcraft.h"

namespace ruztest {

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The unit tests' engine: the monitor socket alone, bound to no group, without the initial
    // dumps; datagrams come from feed().
    void open_monitor();
    // Feeds one datagram as the receive loop does: under the engine lock, deferred calls after.
    void feed(const nlcraft::Bytes &datagram);

    // Watchers recording into nlevents::events (query: activated at once); exited at the end.
    netlink_ifcbctx *if_watcher(bool query = true);
    netlink_ifaddrcbctx *addr_watcher(bool query = true, bool with_ip_changed = true);
    struct RouteCallbacks {
        routewatch_fn added, changed, deleted;
        routewatch6_fn added6, changed6, deleted6;
    };
    netlink_routecbctx *route_watcher(const RouteCallbacks &cbs, bool query = true);
    netlink_rulecbctx *rule_watcher(uint32_t family, rulewatch_fn added, rulewatch_fn unused, rulewatch_fn deleted);
    // Watchers made by the test itself that the fixture exits at the end.
    void keep(netlink_br_fdb_ctx *w) { fdbw.push_back(w); }
    void keep(netlink_br_mdb_ctx *w) { mdbw.push_back(w); }

    // Exits the watchers made so far, closes the engine and waits until its exit completes.
    void close_engine();

    ruz::netlink_ctx *ctx = nullptr;
    std::vector<netlink_ifcbctx *> ifw;
    std::vector<netlink_ifaddrcbctx *> addrw;
    std::vector<netlink_routecbctx *> routew;
    std::vector<netlink_rulecbctx *> rulew;
    std::vector<netlink_br_fdb_ctx *> fdbw;
    std::vector<netlink_br_mdb_ctx *> mdbw;
};

}  // namespace ruztest
