// The descriptors of the cached record kinds.
#include "netlink/kinds.h"

#include <linux/fib_rules.h>
#include <linux/if_bridge.h>
#include <linux/neighbour.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "netlink/link.h"
#include "netlink/nexthop.h"

namespace ruz {

namespace {

bool addrs_cached(const netlink_ctx *ctx) {
    for (const rtm_link *l = ctx->links; l; l = list_next(l))
        if (l->ipaddrs || l->ip6addrs) return true;
    return false;
}

constexpr RecordKind kKinds[] = {
    {"links", kResyncLinks, RTM_NEWLINK, RTM_DELLINK, netlink_link_msg, RTM_GETLINK, "getlink", sizeof(ifinfomsg), 0,
     AF_PACKET, {AF_UNSPEC}, 1, nullptr, [](netlink_ctx *ctx, int) { links_sweep_stale(ctx); },
     netlink_links_schedule_all, [](const netlink_ctx *ctx) { return ctx->links != nullptr; }},
    {"addresses", kResyncAddrs, RTM_NEWADDR, RTM_DELADDR, netlink_addr_msg, RTM_GETADDR, "getaddr",
     sizeof(ifaddrmsg), 3, AF_PACKET, {AF_UNSPEC}, 1, nullptr, [](netlink_ctx *ctx, int) { addrs_sweep_stale(ctx); },
     nullptr, addrs_cached},
    // Nexthop objects before routes: a route that names one is cached with the object's paths.
    {"nexthops", kResyncNexthops, RTM_NEWNEXTHOP, RTM_DELNEXTHOP, netlink_nexthop_msg, RTM_GETNEXTHOP, "getnexthop",
     sizeof(nhmsg), 1, AF_UNSPEC, {AF_UNSPEC}, 1, [](netlink_ctx *ctx) { return !ctx->no_nexthops; },
     [](netlink_ctx *ctx, int) { nexthops_sweep_stale(ctx); },
     nexthops_schedule_all, [](const netlink_ctx *ctx) { return ctx->nexthops != nullptr; }, true},
    {"routes", kResyncRoutes, RTM_NEWROUTE, RTM_DELROUTE, netlink_route_msg, RTM_GETROUTE, "getroute", sizeof(rtmsg),
     2, AF_PACKET, {AF_INET, AF_INET6}, 2, nullptr, routes_sweep_stale, routes_schedule_all,
     [](const netlink_ctx *ctx) { return ctx->routes || ctx->routes6 || ctx->route_index; }},
    // A rule dump names the family whose rules it wants; AF_PACKET has none, so the rules of
    // every family are asked for with AF_UNSPEC.
    {"rules", kResyncRules, RTM_NEWRULE, RTM_DELRULE, netlink_rule_msg, RTM_GETRULE, "getrule", sizeof(fib_rule_hdr),
     4, AF_UNSPEC, {AF_UNSPEC}, 1, [](netlink_ctx *ctx) { return !ctx->no_advanced_routing; },
     [](netlink_ctx *ctx, int) { rules_sweep_stale(ctx); }, rules_schedule_all,
     [](const netlink_ctx *ctx) { return ctx->rules4 || ctx->rules6; }},
    {"fdb", kResyncFdb, RTM_NEWNEIGH, RTM_GETNEIGH, netlink_fdb_msg, RTM_GETNEIGH, "getfdb", sizeof(ndmsg), -1,
     AF_BRIDGE, {AF_BRIDGE}, 1, [](netlink_ctx *ctx) { return bridge_db_watched(ctx, kResyncFdb); },
     [](netlink_ctx *ctx, int) { bridge_db_sweep_stale(ctx, kResyncFdb); }, bridge_db_schedule_all,
     [](const netlink_ctx *ctx) { return ctx->fdbs != nullptr; }},
    {"mdb", kResyncMdb, RTM_NEWMDB, RTM_GETMDB, netlink_mdb_msg, RTM_GETMDB, "getmdb", sizeof(br_port_msg), -1,
     AF_BRIDGE, {AF_BRIDGE}, 1, [](netlink_ctx *ctx) { return bridge_db_watched(ctx, kResyncMdb); },
     [](netlink_ctx *ctx, int) { bridge_db_sweep_stale(ctx, kResyncMdb); }, nullptr,
     [](const netlink_ctx *ctx) { return ctx->mdbs != nullptr; }},
};

// Every kind has a bit of its own, and the bits are those a resynchronisation asks for.
constexpr bool bits_distinct() {
    uint32_t seen = 0;
    for (const RecordKind &k : kKinds) {
        if ((seen & k.kind) || !k.kind || (k.kind & ~kResyncAll)) return false;
        seen |= k.kind;
    }
    return seen == kResyncAll;
}
static_assert(bits_distinct(), "one ResyncKind bit per kind, all of them");

// The initial load's places are 0, 1, ... without a gap.
constexpr bool initial_places_dense() {
    int n = 0;
    for (const RecordKind &k : kKinds) n += k.initial >= 0;
    for (int place = 0; place < n; ++place) {
        int found = 0;
        for (const RecordKind &k : kKinds) found += k.initial == place;
        if (found != 1) return false;
    }
    return true;
}
static_assert(initial_places_dense(), "each place of the initial load taken once");

}  // namespace

std::span<const RecordKind> record_kinds() { return kKinds; }

const RecordKind *record_kind_by_dump(uint16_t type) {
    for (const RecordKind &k : kKinds)
        if (k.dump_type == type) return &k;
    return nullptr;
}

}  // namespace ruz
