// Interface records: RTM_NEWLINK / RTM_DELLINK, their reports to the interface watchers, and the
// deferred deletion of an interface.
#include <cstdio>
#include <cstring>

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include "export.h"
#include "netlink/attrs.h"
#include "netlink/link.h"

namespace ruz {

static_assert(sizeof(ifinfomsg) == 16, "the interface message's family header");

namespace {

constexpr uint32_t kCarrier = IFF_UP | IFF_RUNNING;

void carrier_report(netlink_ctx *ctx, const char *name, uint32_t flags) {
    if ((flags & kCarrier) == kCarrier)
        watchers_notify(ctx, ctx->ifwatchers, &netlink_ifcbctx::carrier_on, name, flags);
    else
        watchers_notify(ctx, ctx->ifwatchers, &netlink_ifcbctx::carrier_off, name, flags);
}

// Whether the link has IPv6 addresses that the kernel may keep over a down and turn tentative
// without a word (keep_addr_on_down): permanent ones, not link-local, that do duplicate address
// detection.
bool may_turn_tentative(const rtm_link &l) {
    for (const rtm_ip6addr *a = l.ip6addrs; a; a = list_next(a)) {
        const bool link_local = a->pub.local[0] == 0xfe && (a->pub.local[1] & 0xc0) == 0x80;
        if ((a->pub.flags & IFA_F_PERMANENT) && !(a->pub.flags & IFA_F_NODAD) && !link_local) return true;
    }
    return false;
}

void new_link(netlink_ctx *ctx, const ifinfomsg &ifi, const LinkAttrs &a, const char *name, bool dump,
              uint32_t mark) {
    uint32_t f = ifi.ifi_flags;
    rtm_link *l = link_by_index(ctx, ifi.ifi_index);
    // A resynchronisation's dump leaves what a notification told meanwhile (a deletion included).
    if (l && dump && (resync_keep_notified(ctx, l->mark) || l->removed)) return;
    uint32_t mtu = 0;
    a.get_exact(IFLA_MTU, mtu);
    if (!l) {
        if (rtm_link *n = add_iface(ctx, ifi.ifi_index, name, f)) {
            n->mark = mark;
            n->mtu = mtu;
        }
        if (f & IFF_UP) watchers_notify(ctx, ctx->ifwatchers, &netlink_ifcbctx::up, name);
        if (f & kCarrier) carrier_report(ctx, name, f);
        watchers_notify(ctx, ctx->ifwatchers, &netlink_ifcbctx::flags_changed, name, f);
        return;
    }
    if (a.has(IFLA_WIRELESS)) return;  // wireless events do not touch the cache
    uint32_t o = l->flags;
    uint32_t d = o ^ f;
    char old_name[sizeof l->name];
    std::memcpy(old_name, l->name, sizeof old_name);
    bool renamed = !l->removed && std::strncmp(old_name, name, sizeof old_name) != 0;
    add_iface(ctx, ifi.ifi_index, name, f);
    l->mark = mark;
    // A lower MTU lowers the mtu of the link's routes that do not lock theirs, silently: they are
    // read again.
    if (mtu && l->mtu && mtu != l->mtu) netlink_resync_request(ctx, kResyncRoutes, ifi.ifi_index);
    if (mtu) l->mtu = mtu;
    if (renamed) link_renamed_notify(ctx, l, old_name);
    if (d & IFF_UP) {
        // The kernel takes routes through the link away when it goes down, but keeps some (the
        // local ones of its addresses) and does not announce either, nor their return when it
        // comes up; the IPv6 addresses it keeps over a down (keep_addr_on_down) turn tentative
        // without a word. Rather than guess, the link's routes (and the addresses, when some of
        // the link's may have turned) are read again.
        // A link going down also takes the nexthop objects through it away, with their routes
        // and their places in groups, without a word.
        const uint32_t objects = ctx->nexthops && !(f & IFF_UP) ? uint32_t{kResyncNexthops} : 0u;
        const uint32_t addrs = may_turn_tentative(*l) ? uint32_t{kResyncAddrs} : 0u;
        netlink_resync_request(ctx, kResyncRoutes | addrs | objects, ifi.ifi_index);
        if (f & IFF_UP) {
            watchers_notify(ctx, ctx->ifwatchers, &netlink_ifcbctx::up, name);
            carrier_report(ctx, name, f);
        } else {
            carrier_report(ctx, name, f);
            watchers_notify(ctx, ctx->ifwatchers, &netlink_ifcbctx::down, name);
        }
    } else if (d & IFF_RUNNING) {
        // A link that loses its carrier keeps its routes, but not its nexthop objects: the kernel
        // removes them, their routes and their places in groups, without a word.
        if (ctx->nexthops && !(f & IFF_RUNNING))
            netlink_resync_request(ctx, kResyncRoutes | kResyncNexthops, ifi.ifi_index);
        carrier_report(ctx, name, f);
    }
    if (o != f) watchers_notify(ctx, ctx->ifwatchers, &netlink_ifcbctx::flags_changed, name, f);
}

void remove_link(netlink_ctx *ctx, rtm_link *l, uint32_t mark) {
    l->removed = 1;
    l->mark = mark;
    // No route goes through an interface that is gone: its routes go with it, reported (with its
    // name) before the interface's own removal, and so do the IPv4 multipath routes with a
    // nexthop through it, which the kernel removes whole without a word. Nothing else of the
    // routes changes, but for those of the nexthop objects through it, which the kernel removes
    // silently too: the objects are read again, and their sweep takes those routes.
    routes_schedule_oif(ctx, l->ifindex);
    netlink_resync_forget_oif(ctx, l->ifindex);
    if (ctx->nexthops) netlink_resync_request(ctx, kResyncNexthops);
    for (rtm_ipaddr *a = l->ipaddrs; a; a = list_next(a)) {
        record_validate(kRtmIpaddr, a);
        rtm_call_delete(ctx, a, a, 0, delete_ipaddr);
    }
    for (rtm_ip6addr *a = l->ip6addrs; a; a = list_next(a)) {
        record_validate(kRtmIp6addr, a);
        rtm_call_delete(ctx, a, a, 0, delete_ip6addr);
    }
    rtm_call_delete(ctx, l, l, 1, delete_link);
}

void del_link(netlink_ctx *ctx, int ifindex, uint32_t mark) {
    if (rtm_link *l = link_by_index(ctx, ifindex)) remove_link(ctx, l, mark);
}

uint32_t bucket_of(const netlink_ctx *ctx, int ifindex) {
    return static_cast<uint32_t>(ifindex) & (ctx->link_nbuckets - 1);
}

// Rebuilds the index from the list with twice the buckets; on a memory shortage the old index
// stays (longer chains, still right).
void index_grow(netlink_ctx *ctx) {
    uint32_t n = ctx->link_nbuckets ? ctx->link_nbuckets * 2 : 64;
    auto **b = static_cast<rtm_link **>(slab_dcalloc(n, sizeof(rtm_link *), __FILE__, __LINE__));
    if (!b) return;
    slab_cbcontext_free(ctx->link_buckets, __FILE__, __LINE__);
    ctx->link_buckets = b;
    ctx->link_nbuckets = n;
    for (rtm_link *l = ctx->links; l; l = list_next(l)) {
        rtm_link *&head = b[bucket_of(ctx, l->ifindex)];
        l->hash_next = head;
        head = l;
    }
}

// Called after l was appended to links.
void index_insert(netlink_ctx *ctx, rtm_link *l) {
    ++ctx->nlinks;
    if (ctx->nlinks > ctx->link_nbuckets) {
        index_grow(ctx);  // takes in every listed link, l included
        if (ctx->link_nbuckets >= ctx->nlinks) return;
    }
    if (!ctx->link_buckets) return;
    rtm_link *&head = ctx->link_buckets[bucket_of(ctx, l->ifindex)];
    l->hash_next = head;
    head = l;
}

// Called after l was unlinked from links.
void index_remove(netlink_ctx *ctx, rtm_link *l) {
    --ctx->nlinks;
    if (ctx->link_buckets) {
        for (rtm_link **at = &ctx->link_buckets[bucket_of(ctx, l->ifindex)]; *at; at = &(*at)->hash_next) {
            if (*at == l) {
                *at = l->hash_next;
                break;
            }
        }
    }
    if (ctx->nlinks == 0) link_index_free(ctx);
}

void set_name_flags(rtm_link *l, const char *name, uint32_t flags) {
    std::memcpy(l->name, name, sizeof l->name);
    l->flags = flags;
}

}  // namespace

void link_index_free(netlink_ctx *ctx) {
    slab_cbcontext_free(ctx->link_buckets, __FILE__, __LINE__);
    ctx->link_buckets = nullptr;
    ctx->link_nbuckets = 0;
}

rtm_link *link_by_index(netlink_ctx *ctx, int ifindex) {
    // An index is never cached twice (add_iface refreshes the record it finds).
    if (ctx->link_buckets) {
        for (rtm_link *l = ctx->link_buckets[bucket_of(ctx, ifindex)]; l; l = l->hash_next) {
            record_validate(kRtmLink, l);
            if (l->ifindex == ifindex) return l;
        }
        return nullptr;
    }
    for (rtm_link *l = ctx->links; l; l = list_next(l)) {
        record_validate(kRtmLink, l);
        if (l->ifindex == ifindex) return l;
    }
    return nullptr;
}

rtm_link *link_by_name(netlink_ctx *ctx, const char *name, bool removed_too) {
    for (rtm_link *l = ctx->links; l; l = list_next(l)) {
        record_validate(kRtmLink, l);
        if ((removed_too || !l->removed) && std::strcmp(l->name, name) == 0) return l;
    }
    return nullptr;
}

const char *netlink_ifindex2name(netlink_ctx *ctx, int ifindex, char *buf) {
    if (rtm_link *l = link_polled([&] { return link_by_index(ctx, ifindex); })) {
        std::memcpy(buf, l->name, sizeof l->name);
        return buf;
    }
    if (ifindex > 0 && if_indextoname(static_cast<unsigned>(ifindex), buf)) return buf;
    std::snprintf(buf, 16, "unknown");
    return buf;
}

rtm_link *add_iface(netlink_ctx *ctx, int ifindex, const char *name, uint32_t flags) {
    if (rtm_link *l = link_by_index(ctx, ifindex)) {
        if (l->removed) {
            // It came back before its deletion ran: the record stays, the watchers hear both.
            rtm_call_cancel(l);
            l->removed = 0;
            watchers_notify(ctx, ctx->ifwatchers, &netlink_ifcbctx::deleted, name);
            watchers_notify(ctx, ctx->ifwatchers, &netlink_ifcbctx::added, name);
        }
        set_name_flags(l, name, flags);
        return l;
    }
    auto *l = pooled_record_alloc<rtm_link>(kRtmLink);
    if (!l) {
        errmsg("netlink: add_iface: failed");
        // Its addresses, which come later, are lost with it.
        netlink_record_lost(ctx, kResyncLinks | kResyncAddrs);
        return nullptr;
    }
    l->ifindex = ifindex;
    list_append(ctx->links, l, kRtmLink);
    index_insert(ctx, l);
    watchers_notify(ctx, ctx->ifwatchers, &netlink_ifcbctx::added, name);
    set_name_flags(l, name, flags);
    return l;
}

void netlink_link_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg) {
    ifinfomsg ifi;
    nl::Bytes attrs;
    if (!nl::split_family(msg.body, ifi, attrs)) return;
    LinkAttrs a(attrs);
    char name[16];
    if (ifi.ifi_family != AF_UNSPEC || !a.get_string(IFLA_IFNAME, name, sizeof name)) return;
    ++sock->iface_msgs;
    const uint32_t mark = resync_mark(ctx, sock, kResyncLinks);
    if (msg.header.nlmsg_type == RTM_NEWLINK)
        new_link(ctx, ifi, a, name, resync_from_dump(ctx, sock, kResyncLinks), mark);
    else
        del_link(ctx, ifi.ifi_index, mark);
}

void links_sweep_stale(netlink_ctx *ctx) {
    for (rtm_link *l = ctx->links; l; l = list_next(l)) {
        record_validate(kRtmLink, l);
        if (!l->removed && resync_stale(ctx, l->mark)) remove_link(ctx, l, l->mark);
    }
}

void delete_link(netlink_ctx *ctx, void *arg) {
    auto *l = static_cast<rtm_link *>(arg);
    record_validate(kRtmLink, l);
    if (!list_unlink(ctx->links, l)) {
        record_free(kRtmLink, l);
        return;
    }
    index_remove(ctx, l);
    // Addresses announced after the interface's removal were never scheduled (the deferred list
    // of addresses is empty when an interface goes): they go with it, reported first.
    while (rtm_ipaddr *a = l->ipaddrs) {
        record_validate(kRtmIpaddr, a);
        delete_ipaddr(ctx, a);
    }
    while (rtm_ip6addr *a = l->ip6addrs) {
        record_validate(kRtmIp6addr, a);
        delete_ip6addr(ctx, a);
    }
    uint32_t f = l->flags & ~kCarrier;
    if (l->flags & kCarrier) watchers_notify(ctx, ctx->ifwatchers, &netlink_ifcbctx::carrier_off, l->name, f);
    if (l->flags & IFF_UP) watchers_notify(ctx, ctx->ifwatchers, &netlink_ifcbctx::down, l->name);
    watchers_notify(ctx, ctx->ifwatchers, &netlink_ifcbctx::deleted, l->name);
    record_free(kRtmLink, l);
}

void netlink_links_schedule_all(netlink_ctx *ctx) {
    for (rtm_link *l = ctx->links; l; l = list_next(l)) {
        record_validate(kRtmLink, l);
        for (rtm_ipaddr *a = l->ipaddrs; a; a = list_next(a)) {
            record_validate(kRtmIpaddr, a);
            rtm_call_delete(ctx, a, a, 0, delete_ipaddr);
        }
        for (rtm_ip6addr *a = l->ip6addrs; a; a = list_next(a)) {
            record_validate(kRtmIp6addr, a);
            rtm_call_delete(ctx, a, a, 0, delete_ip6addr);
        }
        rtm_call_delete(ctx, l, l, 1, delete_link);
    }
}

}  // namespace ruz

using namespace ruz;

// Only interfaces that are still there count: one marked removed is gone from the kernel.
extern "C" RUZ_EXPORT int ifwatch_find_iface_index_by_name(const char *name, int *ifindex) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx || !name || !*name) return -1;
    rtm_link *l = link_by_name(ctx, name, false);
    if (!l) return -1;
    if (ifindex) *ifindex = l->ifindex;
    return 0;
}
