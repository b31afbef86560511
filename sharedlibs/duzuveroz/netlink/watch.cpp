// Interface and address watchers: creation, queries, interface-name patterns, exits and the
// notifications the link and address handlers send them.
//
// A watcher may exit from inside any callback, its own or another watcher's: while a notification
// is in progress (watch_depth) the exit only marks the watcher, which hears nothing more and is
// freed when the outermost notification ends.
#include <cstring>

#include <net/if.h>

#include "export.h"
#include "netlink/link.h"

namespace ruz {

namespace {

// The two watcher kinds differ in their list, their record type and their texts.
struct IfKind {
    using Ctx = netlink_ifcbctx;
    static constexpr const RecordType &type = kNetlinkIfcbctx;
    static Ctx *&list(netlink_ctx *c) { return c->ifwatchers; }
};
struct AddrKind {
    using Ctx = netlink_ifaddrcbctx;
    static constexpr const RecordType &type = kNetlinkIfaddrcbctx;
    static Ctx *&list(netlink_ctx *c) { return c->ifaddrwatchers; }
};

template <class W>
void watcher_unlink(W *&head, W *w) {
    if (head == w) {
        head = w->next;
        return;
    }
    for (W *p = head; p; p = p->next)
        if (p->next == w) {
            p->next = w->next;
            return;
        }
}

template <class K>
void watcher_free(const typename K::Ctx *w) {
    stringlist_free(w->match);
    slab_cbcontext_free(const_cast<typename K::Ctx *>(w), kRecordSource, K::type.line);
}

// True when w is a live watcher of the calling thread's list.
template <class K>
bool watcher_known(netlink_ctx *ctx, const typename K::Ctx *w) {
    if (!ctx || !w) return false;
    for (typename K::Ctx *p = K::list(ctx); p; p = p->next) {
        record_validate(K::type, p);
        if (p == w) return !p->exited;
    }
    return false;
}

template <class K>
typename K::Ctx *watcher_new(const char *no_memory) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx) return nullptr;
    if (!ctx->monitor.handle && (netlink_init() != 0 || !ctx->monitor.handle)) return nullptr;
    auto *w = static_cast<typename K::Ctx *>(slab_dcalloc(1, sizeof(typename K::Ctx), kRecordSource, K::type.line));
    if (!w) {
        errmsg("%s", no_memory);
        return nullptr;
    }
    w->magic = kMagic;
    typename K::Ctx **tail = &K::list(ctx);
    while (*tail) {
        record_validate(K::type, *tail);
        tail = &(*tail)->next;
    }
    *tail = w;
    return w;
}

template <class K>
void watcher_exit(typename K::Ctx *w, const char *not_found) {
    if (!w) return;
    netlink_ctx *ctx = netlink_ctx_get();
    if (!watcher_known<K>(ctx, w)) {
        errmsg("%s", not_found);
        return;
    }
    if (ctx->watch_depth) {
        w->exited = 1;
        w->active = 0;
        ctx->watchers_exited = 1;
        return;
    }
    watcher_unlink(K::list(ctx), w);
    watcher_free<K>(w);
}

bool watcher_matches(const stringlist *match, const char *name) { return !match || stringlist_shin(match, name); }

// The query: reports the current state to the one watcher that asked (pattern: only interfaces
// matching it, else the watcher's own patterns).
int if_query(netlink_ctx *ctx, netlink_ifcbctx *w, const char *pattern) {
    w->active = 1;
    EngineLock lock(ctx);
    WatchScope scope(ctx);
    for (rtm_link *l = ctx->links; l && !w->exited; l = list_next(l)) {
        record_validate(kRtmLink, l);
        if (l->removed) continue;
        if (pattern ? !shmatch(l->name, pattern) : !watcher_matches(w->match, l->name)) continue;
        if (w->added) w->added(l->name);
        if (w->exited) break;
        if (l->flags & IFF_UP) {
            if (w->up) w->up(l->name);
            if (w->exited) break;
            if ((l->flags & IFF_RUNNING) && w->carrier_on) w->carrier_on(l->name, l->flags);
            if (w->exited) break;
        }
        if (w->flags_changed) w->flags_changed(l->name, l->flags);
    }
    return 0;
}

int addr_query(netlink_ctx *ctx, netlink_ifaddrcbctx *w, const char *pattern) {
    w->active = 1;
    EngineLock lock(ctx);
    WatchScope scope(ctx);
    for (rtm_link *l = ctx->links; l && !w->exited; l = list_next(l)) {
        record_validate(kRtmLink, l);
        if (l->removed) continue;
        if (pattern ? !shmatch(l->name, pattern) : !watcher_matches(w->match, l->name)) continue;
        for (rtm_ipaddr *a = l->ipaddrs; a && !w->exited; a = list_next(a)) {
            record_validate(kRtmIpaddr, a);
            if (w->ipaddr_added) w->ipaddr_added(l->name, l->ifindex, &a->pub);
        }
        for (rtm_ip6addr *a = l->ip6addrs; a && !w->exited; a = list_next(a)) {
            record_validate(kRtmIp6addr, a);
            if (w->ip6addr_added) w->ip6addr_added(l->name, l->ifindex, &a->pub);
        }
    }
    return 0;
}

template <class K, class Query>
int watcher_query(typename K::Ctx *w, const char *not_found, Query query) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!watcher_known<K>(ctx, w)) {
        bugmsg("%s", not_found);
        return -1;
    }
    return query(ctx, w, nullptr);
}

template <class K, class Query>
int watcher_add_match(typename K::Ctx *w, const char *pattern, const char *not_found, Query query) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!watcher_known<K>(ctx, w)) {
        bugmsg("%s", not_found);
        return -1;
    }
    if (!pattern) return -1;
    if (stringlist_in(w->match, pattern)) return 1;
    if (!w->match && !(w->match = stringlist_new())) return -1;
    if (stringlist_append(w->match, pattern) != 0) {
        // A list made for this pattern alone would narrow the watcher to nothing: drop it.
        if (w->match->count == 0) {
            stringlist_free(w->match);
            w->match = nullptr;
        }
        return -1;
    }
    return query(ctx, w, pattern);
}

template <class K>
int watcher_match_exists(typename K::Ctx *w, const char *pattern, const char *not_found) {
    if (!watcher_known<K>(netlink_ctx_get(), w)) {
        bugmsg("%s", not_found);
        return 0;
    }
    return pattern && stringlist_in(w->match, pattern) ? 1 : 0;
}

// Removing the last pattern stops the reports; it does not widen them to every interface.
template <class K>
int watcher_del_match(typename K::Ctx *w, const char *pattern, const char *not_found) {
    if (!watcher_known<K>(netlink_ctx_get(), w)) {
        bugmsg("%s", not_found);
        return -1;
    }
    if (!pattern || !w->match || stringlist_remove_string(w->match, pattern) != 0) return -1;
    if (w->match->count == 0) w->active = 0;
    return 0;
}

template <class K>
void free_list(typename K::Ctx *&head) {
    while (typename K::Ctx *w = head) {
        head = w->next;
        record_validate(K::type, w);
        watcher_free<K>(w);
    }
}

template <class K>
void sweep_list(typename K::Ctx *&head) {
    typename K::Ctx **at = &head;
    while (typename K::Ctx *w = *at) {
        record_validate(K::type, w);
        if (w->exited) {
            *at = w->next;
            watcher_free<K>(w);
        } else {
            at = &w->next;
        }
    }
}

}  // namespace

void watcher_sweep(netlink_ctx *ctx) {
    ctx->watchers_exited = 0;
    sweep_list<IfKind>(ctx->ifwatchers);
    sweep_list<AddrKind>(ctx->ifaddrwatchers);
    route_watchers_sweep(ctx);
}

void watchers_free_all(netlink_ctx *ctx) {
    free_list<IfKind>(ctx->ifwatchers);
    free_list<AddrKind>(ctx->ifaddrwatchers);
    route_watchers_free_all(ctx);
}

void ifwatch_notify_name(netlink_ctx *ctx, ifwatch_name_fn netlink_ifcbctx::*cb, const char *ifname) {
    WatchScope scope(ctx);
    for (netlink_ifcbctx *w = ctx->ifwatchers; w; w = w->next) {
        record_validate(kNetlinkIfcbctx, w);
        if (w->active && !w->exited && w->*cb && watcher_matches(w->match, ifname)) (w->*cb)(ifname);
    }
}

void ifwatch_notify_flags(netlink_ctx *ctx, ifwatch_flags_fn netlink_ifcbctx::*cb, const char *ifname,
                          uint32_t flags) {
    WatchScope scope(ctx);
    for (netlink_ifcbctx *w = ctx->ifwatchers; w; w = w->next) {
        record_validate(kNetlinkIfcbctx, w);
        if (w->active && !w->exited && w->*cb && watcher_matches(w->match, ifname)) (w->*cb)(ifname, flags);
    }
}

void ifaddrwatch_notify_ip(netlink_ctx *ctx, ifaddrwatch_ip_fn netlink_ifaddrcbctx::*cb, const rtm_link *link,
                           const rtm_ipaddr_info *addr) {
    WatchScope scope(ctx);
    for (netlink_ifaddrcbctx *w = ctx->ifaddrwatchers; w; w = w->next) {
        record_validate(kNetlinkIfaddrcbctx, w);
        if (w->active && !w->exited && w->*cb && watcher_matches(w->match, link->name))
            (w->*cb)(link->name, link->ifindex, addr);
    }
}

void ifaddrwatch_notify_ip6(netlink_ctx *ctx, ifaddrwatch_ip6_fn netlink_ifaddrcbctx::*cb, const rtm_link *link,
                            const rtm_ip6addr_info *addr) {
    WatchScope scope(ctx);
    for (netlink_ifaddrcbctx *w = ctx->ifaddrwatchers; w; w = w->next) {
        record_validate(kNetlinkIfaddrcbctx, w);
        if (w->active && !w->exited && w->*cb && watcher_matches(w->match, link->name))
            (w->*cb)(link->name, link->ifindex, addr);
    }
}

namespace {

// Which names a watcher's patterns take: the old one, the new one.
struct RenameView {
    bool was, is;
};
template <class W>
RenameView rename_view(const W *w, const char *old_name, const char *new_name) {
    return {watcher_matches(w->match, old_name), watcher_matches(w->match, new_name)};
}

// The addresses of l to one address watcher, each with cb4 / cb6 and the name given.
void addrs_to(netlink_ifaddrcbctx *w, const rtm_link *l, const char *name, ifaddrwatch_ip_fn cb4,
              ifaddrwatch_ip6_fn cb6) {
    for (rtm_ipaddr *a = cb4 ? l->ipaddrs : nullptr; a && !w->exited; a = list_next(a)) {
        record_validate(kRtmIpaddr, a);
        cb4(name, l->ifindex, &a->pub);
    }
    for (rtm_ip6addr *a = cb6 ? l->ip6addrs : nullptr; a && !w->exited; a = list_next(a)) {
        record_validate(kRtmIp6addr, a);
        cb6(name, l->ifindex, &a->pub);
    }
}

}  // namespace

// Addresses go before their interface and come after it, as everywhere else.
void link_renamed_notify(netlink_ctx *ctx, const rtm_link *l, const char *old_name) {
    WatchScope scope(ctx);
    const char *name = l->name;
    const uint32_t f = l->flags;
    for (netlink_ifaddrcbctx *w = ctx->ifaddrwatchers; w; w = w->next) {
        record_validate(kNetlinkIfaddrcbctx, w);
        RenameView v = rename_view(w, old_name, name);
        if (w->active && !w->exited && v.was && !v.is)
            addrs_to(w, l, old_name, w->ipaddr_deleted, w->ip6addr_deleted);
    }
    for (netlink_ifcbctx *w = ctx->ifwatchers; w; w = w->next) {
        record_validate(kNetlinkIfcbctx, w);
        if (!w->active || w->exited) continue;
        RenameView v = rename_view(w, old_name, name);
        if (v.was && !v.is) {
            // As if it was deleted: carrier lost, down, gone.
            if ((f & (IFF_UP | IFF_RUNNING)) && w->carrier_off) w->carrier_off(old_name, f & ~(IFF_UP | IFF_RUNNING));
            if ((f & IFF_UP) && !w->exited && w->down) w->down(old_name);
            if (!w->exited && w->deleted) w->deleted(old_name);
        } else if (!v.was && v.is) {
            // As the query reports an interface.
            if (w->added) w->added(name);
            if ((f & IFF_UP) && !w->exited) {
                if (w->up) w->up(name);
                if ((f & IFF_RUNNING) && !w->exited && w->carrier_on) w->carrier_on(name, f);
            }
            if (!w->exited && w->flags_changed) w->flags_changed(name, f);
        } else if (v.was && v.is && w->flags_changed) {
            w->flags_changed(name, f);
        }
    }
    for (netlink_ifaddrcbctx *w = ctx->ifaddrwatchers; w; w = w->next) {
        record_validate(kNetlinkIfaddrcbctx, w);
        if (!w->active || w->exited) continue;
        RenameView v = rename_view(w, old_name, name);
        if (!v.was && v.is)
            addrs_to(w, l, name, w->ipaddr_added, w->ip6addr_added);
        else if (v.was && v.is)
            addrs_to(w, l, name, w->ipaddr_changed, w->ip6addr_changed);
    }
}

}  // namespace ruz

using namespace ruz;

extern "C" RUZ_EXPORT netlink_ifcbctx *ifwatch_init(ifwatch_name_fn added, ifwatch_name_fn deleted,
                                                    ifwatch_name_fn up, ifwatch_name_fn down,
                                                    ifwatch_flags_fn flags_changed) {
    netlink_ifcbctx *w = watcher_new<IfKind>("ifwatch_init: no memory");
    if (!w) return nullptr;
    w->added = added;
    w->deleted = deleted;
    w->up = up;
    w->down = down;
    w->flags_changed = flags_changed;
    return w;
}

extern "C" RUZ_EXPORT int ifwatch_set_carrier_cbs(netlink_ifcbctx *ctx, ifwatch_flags_fn carrier_on,
                                                  ifwatch_flags_fn carrier_off) {
    if (!ctx) return -1;
    if (!watcher_known<IfKind>(netlink_ctx_get(), ctx)) {
        bugmsg("ifwatch_set_carrier_cbs: cbctx not found");
        return -1;
    }
    ctx->carrier_on = carrier_on;
    ctx->carrier_off = carrier_off;
    return 0;
}

extern "C" RUZ_EXPORT int ifwatch_query(netlink_ifcbctx *ctx) {
    return watcher_query<IfKind>(ctx, "ifwatch_query: cbctx not found", if_query);
}

extern "C" RUZ_EXPORT int ifwatch_add_interface_match(netlink_ifcbctx *ctx, const char *pattern) {
    return watcher_add_match<IfKind>(ctx, pattern, "ifwatch_add_interface_match: cbctx not found", if_query);
}

extern "C" RUZ_EXPORT int ifwatch_interface_match_exists(netlink_ifcbctx *ctx, const char *pattern) {
    return watcher_match_exists<IfKind>(ctx, pattern, "ifwatch_interface_match_exists: cbctx not found");
}

extern "C" RUZ_EXPORT int ifwatch_del_interface_match(netlink_ifcbctx *ctx, const char *pattern) {
    return watcher_del_match<IfKind>(ctx, pattern, "ifwatch_del_interface_match: cbctx not found");
}

extern "C" RUZ_EXPORT void ifwatch_exit(netlink_ifcbctx *ctx) {
    watcher_exit<IfKind>(ctx, "ifwatch_exit: cbctx not found");
}

extern "C" RUZ_EXPORT int ifwatch_addr_walk(netlink_ifcbctx *ctx, const char *ifname, void *user,
                                            ifwatch_walk_ip_fn ipaddr_cb, ifwatch_walk_ip6_fn ip6addr_cb) {
    netlink_ctx *nctx = netlink_ctx_get();
    if (!watcher_known<IfKind>(nctx, ctx)) {
        if (ctx) bugmsg("ifwatch_addr_walk: cbctx not found");
        return -1;
    }
    int result = 0;
    {
        EngineLock lock(nctx);
        rtm_link *l = nullptr;
        if (ifname) {
            for (l = nctx->links; l; l = list_next(l)) {
                record_validate(kRtmLink, l);
                if (std::strcmp(l->name, ifname) == 0) break;
            }
        }
        if (l) {
            for (rtm_ipaddr *a = ipaddr_cb ? l->ipaddrs : nullptr; a && !result; a = list_next(a)) {
                record_validate(kRtmIpaddr, a);
                result = ipaddr_cb(user, l->name, l->ifindex, &a->pub);
            }
            for (rtm_ip6addr *a = ip6addr_cb ? l->ip6addrs : nullptr; a && !result; a = list_next(a)) {
                record_validate(kRtmIp6addr, a);
                result = ip6addr_cb(user, l->name, l->ifindex, &a->pub);
            }
            return result;
        }
    }
    errmsg("ifwatch_addr_walk: wrong interface %s", ifname ? ifname : "");
    return -1;
}

extern "C" RUZ_EXPORT netlink_ifaddrcbctx *ifaddrwatch_ninit(ifaddrwatch_ip_fn ipaddr_added,
                                                             ifaddrwatch_ip_fn ipaddr_changed,
                                                             ifaddrwatch_ip_fn ipaddr_deleted,
                                                             ifaddrwatch_ip6_fn ip6addr_added,
                                                             ifaddrwatch_ip6_fn ip6addr_changed,
                                                             ifaddrwatch_ip6_fn ip6addr_deleted) {
    netlink_ifaddrcbctx *w = watcher_new<AddrKind>("ifaddrwatch_init: no memory");
    if (!w) return nullptr;
    w->ipaddr_added = ipaddr_added;
    w->ipaddr_changed = ipaddr_changed;
    w->ipaddr_deleted = ipaddr_deleted;
    w->ip6addr_added = ip6addr_added;
    w->ip6addr_changed = ip6addr_changed;
    w->ip6addr_deleted = ip6addr_deleted;
    return w;
}

extern "C" RUZ_EXPORT netlink_ifaddrcbctx *ifaddrwatch_init(ifaddrwatch_ip_fn ipaddr_added,
                                                            ifaddrwatch_ip_fn ipaddr_deleted,
                                                            ifaddrwatch_ip6_fn ip6addr_added,
                                                            ifaddrwatch_ip6_fn ip6addr_changed,
                                                            ifaddrwatch_ip6_fn ip6addr_deleted) {
    return ifaddrwatch_ninit(ipaddr_added, nullptr, ipaddr_deleted, ip6addr_added, ip6addr_changed, ip6addr_deleted);
}

extern "C" RUZ_EXPORT int ifaddrwatch_query(netlink_ifaddrcbctx *ctx) {
    return watcher_query<AddrKind>(ctx, "ifwatchaddr_query: cbctx not found", addr_query);
}

extern "C" RUZ_EXPORT int ifaddrwatch_add_interface_match(netlink_ifaddrcbctx *ctx, const char *pattern) {
    return watcher_add_match<AddrKind>(ctx, pattern, "ifaddrwatch_add_interface_match: cbctx not found",
                                       addr_query);
}

extern "C" RUZ_EXPORT int ifaddrwatch_interface_match_exists(netlink_ifaddrcbctx *ctx, const char *pattern) {
    return watcher_match_exists<AddrKind>(ctx, pattern, "ifaddrwatch_interface_match_exists: cbctx not found");
}

extern "C" RUZ_EXPORT int ifaddrwatch_del_interface_match(netlink_ifaddrcbctx *ctx, const char *pattern) {
    return watcher_del_match<AddrKind>(ctx, pattern, "ifaddrwatch_del_interface_match: cbctx not found");
}

extern "C" RUZ_EXPORT void ifaddrwatch_exit(netlink_ifaddrcbctx *ctx) {
    watcher_exit<AddrKind>(ctx, "ifaddrwatch_exit: cbctx not found");
}
