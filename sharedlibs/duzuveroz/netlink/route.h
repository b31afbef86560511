// Route and rule records of the cache, their watcher contexts, and the look-ups over the route
// lists. The lists (routes, routes6, rules4, rules6) are the truth that walks see, in the order the
// engine defines; the ordered index kept beside each of them is in routeindex.h.
#pragma once

#include <cstring>
#include <new>
#include <optional>

#include <arpa/inet.h>
#include <boost/intrusive/set_hook.hpp>
#include <linux/rtnetlink.h>

#include <ruzovivirevo/netlink.h>

#include "netlink/ctx.h"
#include "netlink/watcher.h"

namespace ruz {

namespace bi = boost::intrusive;
// Zero-filled hooks are unlinked hooks (safe mode), which lets a delete function tell whether its
// record is still listed.
using IndexHook = bi::set_member_hook<bi::optimize_size<true>, bi::link_mode<bi::safe_link>>;

// Beside the public part each route keeps what else the kernel tells routes apart by: the IPv4
// tos and preferred source, the IPv6 source prefix. A multipath route is cached as one record per
// nexthop, each with its own output interface and gateway (as the kernel itself keeps IPv6
// siblings), so that watchers and walks see where it goes and per-nexthop deletions find their
// record. (The fields are in the order that fills the padding: a full table caches a million.)
//
// A route through a nexthop object (RTA_NH_ID) keeps the object's id in nh_id and is cached with
// the object's paths (nexthop.h): one record per path of a group, sharing a group, as a multipath
// route, whether or not the kernel's messages expand them (nexthop_compat_mode); its identity
// includes the id. Paths that are the same (gateway and interface), as two identical legs of a
// group, are one record: the identity of a route is its destination, gateway, metric, interface,
// table (and the id).
struct rtm_route : rtm_call {
    rtm_route_info pub;
    uint32_t mark;     // generation that last confirmed it (ctx.h)
    IndexHook hook;
    uint32_t prefsrc;  // RTA_PREFSRC, 0 when absent: local routes of one address differ only in it
    uint8_t tos;       // rtm_tos
    uint16_t group;    // the nexthops of one multipath route share a group; 0 for a single path
    uint32_t nh_id;    // RTA_NH_ID, 0 when the route carries its own nexthops
};
// A million of them on a full table: the size is watched on both word sizes. (The nexthop object
// id takes 4 bytes past the 64 of the 32-bit target, 8 past the 80 of a 64-bit host: a route may
// name an object with any id.)
static_assert(sizeof(rtm_route) <= (sizeof(void *) == 4 ? 68 : 88), "rtm_route outgrew its pool slot");
inline constexpr RecordType kRtmRoute{"rtm_route_validate", "netlink: rtm_route magic overwritten 0x%lx: %s", __LINE__};

struct rtm_route6 : rtm_call {
    rtm_route6_info pub;
    IndexHook hook;
    uint8_t src[16];  // RTA_SRC, zeros when absent
    uint8_t src_len;  // rtm_src_len
    uint16_t group;
    uint32_t mark;
    uint32_t nh_id;
};
inline constexpr RecordType kRtmRoute6{"rtm_route6_validate", "netlink: rtm_route6 magic overwritten 0x%lx: %s",
                                       __LINE__};

// Copies what a message says of a route, and the generation that says it, into a cached record
// (not its header or hook).
inline void route_copy(rtm_route &to, const rtm_route &from) {
    to.pub = from.pub;
    to.tos = from.tos;
    to.prefsrc = from.prefsrc;
    to.group = from.group;
    to.mark = from.mark;
    to.nh_id = from.nh_id;
}
inline void route_copy(rtm_route6 &to, const rtm_route6 &from) {
    to.pub = from.pub;
    memcpy(to.src, from.src, sizeof to.src);
    to.src_len = from.src_len;
    to.group = from.group;
    to.mark = from.mark;
    to.nh_id = from.nh_id;
}

struct rtm_rule : rtm_call {
    rtm_rule_info pub;
    IndexHook hook;
    uint32_t mark;
};
inline constexpr RecordType kRtmRule{"rtm_rule_validate", "netlink: rtm_rule magic overwritten 0x%lx: %s", __LINE__};

// Whether a route covers an address: its first prefix-length bits equal the route's destination's.
// A default route covers every address; an IPv6 length beyond 128 (never sent by the kernel)
// covers none.
inline bool route_covers(const rtm_route_info &r, uint32_t addr) { return ((addr ^ r.dst) & r.mask) == 0; }
inline bool route6_covers(const rtm_route6_info &r, const uint8_t *addr) {
    if (r.dst_len > 128) return false;
    size_t bytes = r.dst_len / 8;
    unsigned bits = r.dst_len % 8;
    if (std::memcmp(addr, r.dst, bytes) != 0) return false;
    if (!bits) return true;
    auto top = static_cast<uint8_t>(0xFFu << (8 - bits));
    return ((addr[bytes] ^ r.dst[bytes]) & top) == 0;
}

// The order of routing tables in the lists and look-ups: local, main, default, then the others
// by id descending. (With 8-bit ids that is simply descending; ids above 255 come after default,
// so that a table of a policy rule never shadows the local table.) A greater rank comes first.
inline uint32_t table_rank(uint32_t table) {
    switch (table) {
    case RT_TABLE_LOCAL: return UINT32_MAX;
    case RT_TABLE_MAIN: return UINT32_MAX - 1;
    case RT_TABLE_DEFAULT: return UINT32_MAX - 2;
    default: return table < RT_TABLE_DEFAULT ? table : table - 3;
    }
}

// The route that covers addr first in the list's order (table by rank, then prefix length
// descending, so the most specific route of the first table), of every table or only of table;
// null when none. route_lookup_walk and route6_lookup_walk find it by walking the list.
rtm_route *route_lookup(netlink_ctx *ctx, uint32_t addr, std::optional<uint32_t> table = std::nullopt);
rtm_route6 *route6_lookup(netlink_ctx *ctx, const uint8_t *addr, std::optional<uint32_t> table = std::nullopt);
rtm_route *route_lookup_walk(netlink_ctx *ctx, uint32_t addr, std::optional<uint32_t> table = std::nullopt);
rtm_route6 *route6_lookup_walk(netlink_ctx *ctx, const uint8_t *addr, std::optional<uint32_t> table = std::nullopt);

// A zero-filled record from the pool of its type, with its magic set and its hook unlinked; null
// when memory is short.
template <class R>
R *route_record_alloc(const RecordType &type) {
    void *m = slab_pool_dcalloc(sizeof(R), kRecordSource, type.line);
    if (!m) return nullptr;
    R *r = new (m) R();
    r->magic = kMagic;
    return r;
}
template <class R>
void route_record_free(const RecordType &type, R *r) {
    r->~R();
    record_free(type, r);
}

}  // namespace ruz

// Watcher contexts: magic and list link first, as every guarded record of the engine.
inline constexpr int kRoutecbctxLine = __LINE__ + 1;
struct netlink_routecbctx {
    uint32_t magic;
    netlink_routecbctx *next;
    uint16_t active;
    routewatch_fn route_added, route_changed, route_deleted;
    routewatch6_fn route6_added, route6_changed, route6_deleted;
    uint8_t exited;  // exit called during a notification; freed when it ends
};

inline constexpr int kRulecbctxLine = __LINE__ + 1;
struct netlink_rulecbctx {
    uint32_t magic;
    netlink_rulecbctx *next;
    uint16_t active;
    uint32_t family;
    rulewatch_fn rule_added, unused, rule_deleted;
    uint8_t exited;
};

namespace ruz {

inline constexpr RecordType kNetlinkRoutecbctx{"netlink_routecbctx_validate",
                                              "netlink: netlink_routecbctx magic overwritten 0x%lx: %s",
                                              kRoutecbctxLine};
inline constexpr RecordType kNetlinkRulecbctx{"netlink_rulecbctx_validate",
                                             "netlink: netlink_rulecbctx magic overwritten 0x%lx: %s", kRulecbctxLine};
template <>
struct WatcherKind<netlink_routecbctx> : WatcherKindBase {
    static constexpr const RecordType &type = kNetlinkRoutecbctx;
};
template <>
struct WatcherKind<netlink_rulecbctx> : WatcherKindBase {
    static constexpr const RecordType &type = kNetlinkRulecbctx;
};

// Deferred delete functions (run by rtm_call_run).
void delete_route(netlink_ctx *ctx, void *arg);
void delete_route6(netlink_ctx *ctx, void *arg);
void delete_rule(netlink_ctx *ctx, void *arg);

}  // namespace ruz
