// Walks and look-ups over the cache: every record (or every record that passes a filter) handed to
// a caller's callback, and the single questions daemons ask of it (is this address ours, which
// route covers it, which interface carries it).
//
// A walk holds lock_count for its whole duration: a callback may call back into the engine (poll
// it, change it, walk again), and records removed meanwhile are freed only when the outermost walk
// ends, so the walk's own position stays valid.
#include <cstdio>
#include <cstring>

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include "export.h"
#include "netlink/bridgedb.h"
#include "netlink/link.h"
#include "netlink/route.h"
#include "netlink/walk.h"

namespace ruz {

namespace {

// Every interface with its addresses, as netlink_iface_and_addr_walk defines it.
template <class IfVisit, class IpVisit, class Ip6Visit>
int walk_links(netlink_ctx *ctx, IfVisit if_visit, IpVisit ip_visit, Ip6Visit ip6_visit) {
    return walk_list(ctx, ctx->links, kRtmLink, [&](rtm_link *l) {
        int result = if_visit(l);
        for (rtm_ipaddr *a = l->ipaddrs; a && !result; a = list_next(a)) {
            record_validate(kRtmIpaddr, a);
            result = ip_visit(l, a);
        }
        for (rtm_ip6addr *a = l->ip6addrs; a && !result; a = list_next(a)) {
            record_validate(kRtmIp6addr, a);
            result = ip6_visit(l, a);
        }
        return result;
    });
}

constexpr auto kNoLink = [](rtm_link *) { return 0; };
constexpr auto kNoIp6addr = [](rtm_link *, rtm_ip6addr *) { return 0; };

// The route walks: each route with the name of its output interface at the time of the visit
// (the name look-up may poll the engine).
template <class R, class Call>
int route_walk(netlink_ctx *ctx, R *head, const RecordType &type, Call call) {
    return walk_list(ctx, head, type, [&](R *r) {
        char name[16];
        netlink_ifindex2name(ctx, r->pub.oif, name);
        return call(&r->pub, name);
    });
}

inaddr inaddr_of(uint32_t family, const void *addr, size_t len) {
    inaddr a{};
    a.family = family;
    std::memcpy(a.addr, addr, len);
    return a;
}

}  // namespace

}  // namespace ruz

using namespace ruz;

extern "C" RUZ_EXPORT int netlink_route_walk(netlink_route_walk_fn cb) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx || !cb) return 0;
    return route_walk(ctx, ctx->routes, kRtmRoute, [&](const rtm_route_info *r, const char *n) { return cb(r, n); });
}

extern "C" RUZ_EXPORT int netlink_route_nwalk(void *user, netlink_route_nwalk_fn cb) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx || !cb) return 0;
    return route_walk(ctx, ctx->routes, kRtmRoute,
                      [&](const rtm_route_info *r, const char *n) { return cb(user, r, n); });
}

extern "C" RUZ_EXPORT int netlink_route6_walk(netlink_route6_walk_fn cb) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx || !cb) return 0;
    return route_walk(ctx, ctx->routes6, kRtmRoute6, [&](const rtm_route6_info *r, const char *n) { return cb(r, n); });
}

extern "C" RUZ_EXPORT int netlink_route6_nwalk(void *user, netlink_route6_nwalk_fn cb) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx || !cb) return 0;
    return route_walk(ctx, ctx->routes6, kRtmRoute6,
                      [&](const rtm_route6_info *r, const char *n) { return cb(user, r, n); });
}

extern "C" RUZ_EXPORT int netlink_iface_and_addr_walk(void *user, netlink_iface_walk_fn iface_cb,
                                                      ifwatch_walk_ip_fn ipaddr_cb, ifwatch_walk_ip6_fn ip6addr_cb) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx) return 0;
    return walk_links(
        ctx, [&](rtm_link *l) { return iface_cb ? iface_cb(user, l->name, l->ifindex, l->flags) : 0; },
        [&](rtm_link *l, rtm_ipaddr *a) { return ipaddr_cb ? ipaddr_cb(user, l->name, l->ifindex, &a->pub) : 0; },
        [&](rtm_link *l, rtm_ip6addr *a) {
            return ip6addr_cb ? ip6addr_cb(user, l->name, l->ifindex, &a->pub) : 0;
        });
}

namespace {

// The kernel's index of a bridge walk's name into index (0 for a null name: any); false when the
// kernel does not know the name.
bool walk_filter(const char *name, uint32_t &index) {
    index = 0;
    if (!name) return true;
    index = if_nametoindex(name);
    return index != 0;
}

}  // namespace

extern "C" RUZ_EXPORT int netlink_fdb_walk(const char *bridge, const char *port, netlink_fdb_walk_fn cb, void *user) {
    uint32_t bi, pi;
    if (!walk_filter(bridge, bi) || !walk_filter(port, pi)) return -1;
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx) return 0;
    return walk_list(ctx, ctx->fdbs, kRtmFdb, [&](rtm_fdb *e) {
        if (!cb) {
            errmsg("no walk");
            return 0;
        }
        if ((bridge && e->pub.master != bi) || (port && e->pub.ifindex != pi)) return 0;
        return cb(e->pub.master_name, e->pub.ifname, &e->pub, user);
    });
}

extern "C" RUZ_EXPORT int netlink_mdb_walk(const char *bridge, const char *port, uint32_t family,
                                           netlink_mdb_walk_fn cb, void *user) {
    uint32_t bi, pi;
    if (!walk_filter(bridge, bi) || !walk_filter(port, pi)) return -1;
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx) return 0;
    return walk_list(ctx, ctx->mdbs, kRtmMdb, [&](rtm_mdb *e) {
        if (!cb || (bridge && e->pub.bridge != bi) || (port && e->pub.port != pi) ||
            (family && e->pub.group.family != family))
            return 0;
        return cb(e->pub.bridge_name, e->pub.port_name, &e->pub, user);
    });
}

extern "C" RUZ_EXPORT int netlink_ipaddr_is_local(uint32_t addr) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx) return 0;
    return walk_links(ctx, kNoLink, [&](rtm_link *, rtm_ipaddr *a) { return a->pub.local == addr ? 1 : 0; },
                      kNoIp6addr);
}

// The network and the broadcast address of each cached subnet (the record's broadcast field is
// not consulted): with prefix length 32 the address itself, with 31 both addresses of the pair.
extern "C" RUZ_EXPORT int netlink_ipaddr_is_invalid_host(uint32_t addr) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx) return 0;
    const uint32_t host = ntohl(addr);
    return walk_links(
        ctx, kNoLink,
        [&](rtm_link *, rtm_ipaddr *a) {
            unsigned p = a->pub.prefixlen < 32 ? a->pub.prefixlen : 32;
            uint32_t mask = p ? ~0u << (32 - p) : 0;
            uint32_t local = ntohl(a->pub.local);
            if ((host ^ local) & mask) return 0;
            uint32_t net = local & mask;
            return host == net || host == (net | ~mask) ? 1 : 0;
        },
        kNoIp6addr);
}

extern "C" RUZ_EXPORT int netlink_inaddr_is_local(const inaddr *addr) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx || !addr) return 0;
    return walk_links(
        ctx, kNoLink,
        [&](rtm_link *, rtm_ipaddr *a) {
            inaddr own = inaddr_of(AF_INET, &a->pub.local, sizeof a->pub.local);
            return csock_inaddr_eq(&own, addr) ? 1 : 0;
        },
        [&](rtm_link *, rtm_ip6addr *a) {
            inaddr own = inaddr_of(AF_INET6, a->pub.local, sizeof a->pub.local);
            return csock_inaddr_eq(&own, addr) ? 1 : 0;
        });
}

extern "C" RUZ_EXPORT int netlink_get_ifaceinfo_by_ifindex(int ifindex, char *name, size_t size, uint32_t *flags) {
    netlink_ctx *ctx = netlink_ctx_get();
    rtm_link *l = ctx ? link_by_index(ctx, ifindex) : nullptr;
    if (!l) return -1;
    if (name) std::snprintf(name, size, "%s", l->name);
    if (flags) *flags = l->flags;
    return 0;
}

extern "C" RUZ_EXPORT int netlink_get_ifaceinfo_by_inaddr(const inaddr *addr, char *name, size_t size,
                                                          uint32_t *flags) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx || !addr) return -1;
    rtm_link *found = nullptr;
    {
        EngineLock lock(ctx);
        walk_links(
            ctx, kNoLink,
            [&](rtm_link *l, rtm_ipaddr *a) {
                inaddr own = inaddr_of(AF_INET, &a->pub.local, sizeof a->pub.local);
                if (addr->family != AF_INET || !csock_inaddr_eq(&own, addr)) return 0;
                found = l;
                return 1;
            },
            [&](rtm_link *l, rtm_ip6addr *a) {
                inaddr own = inaddr_of(AF_INET6, a->pub.local, sizeof a->pub.local);
                if (addr->family != AF_INET6 || !csock_inaddr_eq(&own, addr)) return 0;
                found = l;
                return 1;
            });
        if (found) {
            if (name) std::snprintf(name, size, "%s", found->name);
            if (flags) *flags = found->flags;
        }
    }
    return found ? 0 : -1;
}

extern "C" RUZ_EXPORT int netlink_advanced_routing_supported(void) {
    netlink_ctx *ctx = netlink_ctx_get();
    return ctx && ctx->no_advanced_routing ? 0 : 1;
}

namespace {

// The look-up's result: the route's public part, then its output interface's name (the name
// look-up may poll the engine and free the record, so it comes last, from the copy's index).
template <class Info>
int found_route(netlink_ctx *ctx, const Info *pub, Info *route, char *name, size_t size) {
    if (!pub) return -1;
    int32_t oif = pub->oif;
    if (route) *route = *pub;
    if (name && size) {
        char n[16];
        std::snprintf(name, size, "%s", netlink_ifindex2name(ctx, oif, n));
    }
    return 0;
}

}  // namespace

extern "C" RUZ_EXPORT int netlink_inaddr_match_local_table(const inaddr *addr) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx || !addr) return 0;
    if (addr->family == AF_INET) {
        uint32_t a;
        std::memcpy(&a, addr->addr, sizeof a);
        return route_lookup(ctx, a, RT_TABLE_LOCAL) ? 1 : 0;
    }
    if (addr->family == AF_INET6) {
        return route6_lookup(ctx, addr->addr, RT_TABLE_LOCAL) ? 1 : 0;
    }
    return 0;
}

extern "C" RUZ_EXPORT int netlink_find_route(uint32_t addr, rtm_route_info *route, char *name, size_t size) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx) return -1;
    netlink_poll();
    rtm_route *r = route_lookup(ctx, addr);
    return found_route(ctx, r ? &r->pub : nullptr, route, name, size);
}

extern "C" RUZ_EXPORT int netlink_find_route6(const void *addr, rtm_route6_info *route, char *name, size_t size) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx || !addr) return -1;
    netlink_poll();
    uint8_t a[16];
    std::memcpy(a, addr, sizeof a);
    rtm_route6 *r = route6_lookup(ctx, a);
    return found_route(ctx, r ? &r->pub : nullptr, route, name, size);
}
