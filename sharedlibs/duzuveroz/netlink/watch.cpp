// Interface and address watchers: creation, queries, interface-name patterns and exits (the
// shared life of a watcher context is in watcher.h).
#include <cstring>

#include <net/if.h>

#include "export.h"
#include "netlink/link.h"

namespace ruz {

namespace {

// The two watcher kinds differ in their list and their texts.
struct IfKind {
    using Ctx = netlink_ifcbctx;
    // Returns a reference to the head pointer itself, so that watcher_new can append to an empty
    // list and watcher_exit can unlink the first context through it.
    static Ctx *&list(netlink_ctx *c) { return c->ifwatchers; }
};
struct AddrKind {
    using Ctx = netlink_ifaddrcbctx;
    static Ctx *&list(netlink_ctx *c) { return c->ifaddrwatchers; }
};

// True when w is a live watcher of the calling thread's list.
template <class K>
bool known(netlink_ctx *ctx, const typename K::Ctx *w) {
    // Compares w by address while walking the list and reads nothing through it, so a pointer that
    // is no longer in the list is refused without being dereferenced. A context marked as exited
    // but not yet swept is refused too.
    return ctx && watcher_known(K::list(ctx), w);
}

// Opens the engine on demand. Null means either that the engine could not be opened or that memory
// ran out; only the second case logs no_memory.
template <class K>
typename K::Ctx *create(const char *no_memory) {
    netlink_ctx *ctx = watcher_engine();
    return ctx ? watcher_new(K::list(ctx), no_memory) : nullptr;
}

// A null w is ignored silently; an unknown or already exited one is logged and left alone. Inside
// a notification or a query the context stays allocated until the outermost scope ends.
template <class K>
void leave(typename K::Ctx *w, const char *not_found) {
    if (!w) return;
    netlink_ctx *ctx = netlink_ctx_get();
    if (!known<K>(ctx, w)) {
        errmsg("%s", not_found);
        return;
    }
    watcher_exit(ctx, K::list(ctx), w);
}

// The query: reports the current state to the one watcher that asked (pattern: only interfaces
// matching it, else the watcher's own patterns).
int if_query(netlink_ctx *ctx, netlink_ifcbctx *w, const char *pattern) {
    // Set before the first callback, not after the walk: a callback may exit the watcher or remove
    // its last pattern, both of which clear active, and a later store would undo that.
    w->active = 1;
    // The two guards protect different things: the lock keeps link records that a callback causes
    // to be removed, and the scope keeps w itself, whose exit is then only a mark. Without the
    // scope, reading w->exited after a callback could touch freed memory.
    EngineLock lock(ctx);
    WatchScope scope(ctx);
    for (rtm_link *l = ctx->links; l && !w->exited; l = list_next(l)) {
        record_validate(kRtmLink, l);
        // A removed link can stay in the list while the engine is locked, so it has to be skipped
        // here.
        if (l->removed) continue;
        // With a pattern given, the watcher's other patterns are not consulted, so an interface
        // already reported under an earlier pattern is reported again.
        if (pattern ? !shmatch(l->name, pattern) : !watcher_matches(w->match, l->name)) continue;
        if (w->added) w->added(l->name);
        if (w->exited) break;
        // An interface that is up and running gives added, up, carrier_on, flags_changed, in that
        // order; one that is down gives only added and flags_changed, even if IFF_RUNNING is set.
        // Each step checks exited first, because the callback before it may have ended the
        // watcher.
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

// The address counterpart of if_query, with the same guards and the same early activation. For
// each matching interface the IPv4 addresses come before the IPv6 ones, and an interface without
// addresses produces no call.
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
    if (!known<K>(ctx, w)) {
        bugmsg("%s", not_found);
        return -1;
    }
    // The null pattern makes the query use the watcher's own patterns.
    return query(ctx, w, nullptr);
}

// Returns 0 when the pattern was added and its interfaces reported, 1 when it was already there,
// and -1 on failure. The query at the end also activates the watcher, so adding a pattern needs no
// separate query call.
template <class K, class Query>
int watcher_add_match(typename K::Ctx *w, const char *pattern, const char *not_found, Query query) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!known<K>(ctx, w)) {
        bugmsg("%s", not_found);
        return -1;
    }
    if (!pattern) return -1;
    // A duplicate ends here, before the query, so nothing is reported a second time.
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

// The answer 0 covers an unknown watcher, a null pattern and an absent pattern alike; only the
// first is logged.
template <class K>
int watcher_match_exists(typename K::Ctx *w, const char *pattern, const char *not_found) {
    if (!known<K>(netlink_ctx_get(), w)) {
        bugmsg("%s", not_found);
        return 0;
    }
    return pattern && stringlist_in(w->match, pattern) ? 1 : 0;
}

// Removing the last pattern stops the reports; it does not widen them to every interface.
template <class K>
int watcher_del_match(typename K::Ctx *w, const char *pattern, const char *not_found) {
    if (!known<K>(netlink_ctx_get(), w)) {
        bugmsg("%s", not_found);
        return -1;
    }
    if (!pattern || !w->match || stringlist_remove_string(w->match, pattern) != 0) return -1;
    // The empty list is kept, since dropping it would leave a watcher without patterns. Adding a
    // pattern later sets active again through the query.
    if (w->match->count == 0) w->active = 0;
    return 0;
}

}  // namespace

namespace {

// Which names a watcher's patterns take: the old one, the new one.
struct RenameView {
    // Drives link_renamed_notify: only was means the interface vanishes for this watcher, only is
    // means it appears, both mean it changes, and neither means silence.
    bool was, is;
};
template <class W>
RenameView rename_view(const W *w, const char *old_name, const char *new_name) {
    return {watcher_matches(w->match, old_name), watcher_matches(w->match, new_name)};
}

// The addresses of l to one address watcher, each with cb4 / cb6 and the name given.
void addrs_to(netlink_ifaddrcbctx *w, const rtm_link *l, const char *name, ifaddrwatch_ip_fn cb4,
              ifaddrwatch_ip6_fn cb6) {
    // A null callback starts the loop at null and so skips that family. The name is a parameter
    // because deletions must carry the old name while l already holds the new one.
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
    // Covers all three passes, so a watcher that exits in one of them stays linked and its next
    // pointer remains usable until the end.
    WatchScope scope(ctx);
    const char *name = l->name;
    // One copy of the flags serves every interface watcher, whatever the callbacks do meanwhile.
    const uint32_t f = l->flags;
    // First pass: only watchers that lose the interface hear about its addresses here, under the
    // old name.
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
        // carrier_off fires if either flag is set and receives the flags with both cleared: 0x1043
        // (up, broadcast, running, multicast) is passed as 0x1002. down follows only if the
        // interface was up, and deleted comes last.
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
            // The interface stays in view, so there is no deleted and added pair: the watcher gets
            // the new name and the current flags, and the old name is not passed.
            w->flags_changed(name, f);
        }
    }
    // Last pass: addresses are added for watchers that gain the interface and reported as changed,
    // under the new name, for those that keep it.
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

// The new watcher hears nothing until a query or an added pattern activates it. Any callback may
// be null, and the carrier callbacks stay null until ifwatch_set_carrier_cbs is called.
extern "C" RUZ_EXPORT netlink_ifcbctx *ifwatch_init(ifwatch_name_fn added, ifwatch_name_fn deleted,
                                                    ifwatch_name_fn up, ifwatch_name_fn down,
                                                    ifwatch_flags_fn flags_changed) {
    netlink_ifcbctx *w = create<IfKind>("ifwatch_init: no memory");
    if (!w) return nullptr;
    w->added = added;
    w->deleted = deleted;
    w->up = up;
    w->down = down;
    w->flags_changed = flags_changed;
    return w;
}

// Call this before the first query if the initial report should include carrier_on. Null for
// either callback turns that report off.
extern "C" RUZ_EXPORT int ifwatch_set_carrier_cbs(netlink_ifcbctx *ctx, ifwatch_flags_fn carrier_on,
                                                  ifwatch_flags_fn carrier_off) {
    if (!ctx) return -1;
    if (!known<IfKind>(netlink_ctx_get(), ctx)) {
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
    leave<IfKind>(ctx, "ifwatch_exit: cbctx not found");
}

// The watcher only has to be live: its patterns and its active state play no part. A non-zero
// callback result stops the walk, skips the remaining addresses of both families and is returned,
// so a callback's own -1 looks the same as a failure.
extern "C" RUZ_EXPORT int ifwatch_addr_walk(netlink_ifcbctx *ctx, const char *ifname, void *user,
                                            ifwatch_walk_ip_fn ipaddr_cb, ifwatch_walk_ip6_fn ip6addr_cb) {
    netlink_ctx *nctx = netlink_ctx_get();
    if (!known<IfKind>(nctx, ctx)) {
        if (ctx) bugmsg("ifwatch_addr_walk: cbctx not found");
        return -1;
    }
    int result = 0;
    {
        // Held from the look-up through the last callback, so l and its addresses outlive any
        // removal a callback triggers; the block releases it before the error is logged.
        EngineLock lock(nctx);
        rtm_link *l = ifname ? link_by_name(nctx, ifname, true) : nullptr;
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
    netlink_ifaddrcbctx *w = create<AddrKind>("ifaddrwatch_init: no memory");
    if (!w) return nullptr;
    w->ipaddr_added = ipaddr_added;
    w->ipaddr_changed = ipaddr_changed;
    w->ipaddr_deleted = ipaddr_deleted;
    w->ip6addr_added = ip6addr_added;
    w->ip6addr_changed = ip6addr_changed;
    w->ip6addr_deleted = ip6addr_deleted;
    return w;
}

// Passes null for ipaddr_changed, so such a watcher is not told when an interface it keeps is
// renamed while holding only IPv4 addresses.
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

// Once the last pattern is gone the watcher is inactive but still allocated; ifaddrwatch_exit is
// still needed to release it.
extern "C" RUZ_EXPORT int ifaddrwatch_del_interface_match(netlink_ifaddrcbctx *ctx, const char *pattern) {
    return watcher_del_match<AddrKind>(ctx, pattern, "ifaddrwatch_del_interface_match: cbctx not found");
}

extern "C" RUZ_EXPORT void ifaddrwatch_exit(netlink_ifaddrcbctx *ctx) {
    leave<AddrKind>(ctx, "ifaddrwatch_exit: cbctx not found");
}
