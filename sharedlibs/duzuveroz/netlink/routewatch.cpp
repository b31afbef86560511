// Route and rule watchers: creation, the query that activates them, exits (the shared life of a
// watcher context is in watcher.h).
#include <sys/socket.h>

#include "export.h"
#include "netlink/route.h"

namespace ruz {

namespace {

// The rule list that holds w (a family's own), or null when neither does.
netlink_rulecbctx **rule_list(netlink_ctx *ctx, const netlink_rulecbctx *w) {
    // Accepting a null ctx here lets callers pass the result of netlink_ctx_get() unchecked: a
    // non-null return also proves that ctx exists.
    if (!ctx) return nullptr;
    // Both lists are searched instead of reading w->family, so an unknown pointer is not
    // dereferenced here. The address of the list head is returned because watcher_exit needs the
    // list itself.
    if (watcher_known(ctx->rulewatchers4, w)) return &ctx->rulewatchers4;
    if (watcher_known(ctx->rulewatchers6, w)) return &ctx->rulewatchers6;
    return nullptr;
}

}  // namespace

}  // namespace ruz

using namespace ruz;

// Callbacks are stored unchecked. A null route_added or route6_added makes routewatch_query skip
// that family's walk.
extern "C" RUZ_EXPORT netlink_routecbctx *routewatch_init(routewatch_fn route_added, routewatch_fn route_changed,
                                                          routewatch_fn route_deleted, routewatch6_fn route6_added,
                                                          routewatch6_fn route6_changed,
                                                          routewatch6_fn route6_deleted) {
    netlink_ctx *ctx = watcher_engine();
    netlink_routecbctx *w = ctx ? watcher_new(ctx->routewatchers, "routewatch_init: no memory") : nullptr;
    if (!w) return nullptr;
    w->route_added = route_added;
    w->route_changed = route_changed;
    w->route_deleted = route_deleted;
    w->route6_added = route6_added;
    w->route6_changed = route6_changed;
    w->route6_deleted = route6_deleted;
    return w;
}

extern "C" RUZ_EXPORT int routewatch_query(netlink_routecbctx *w) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx || !watcher_known(ctx->routewatchers, w)) {
        bugmsg("routewatch_query: cbctx not found");
        return -1;
    }
    // Set before the walks, so w already counts as active while its own callbacks run.
    w->active = 1;
    EngineLock lock(ctx);
    WatchScope scope(ctx);
    // One buffer serves both walks, so a later route may overwrite the name an earlier callback
    // was given.
    char name[16];
    // A null callback starts the walk at null, so it ends at once. After each callback list_next
    // reads r and then w->exited is tested: both records must still be readable even if the
    // callback called routewatch_exit on w.
    for (rtm_route *r = w->route_added ? ctx->routes : nullptr; r && !w->exited; r = list_next(r)) {
        record_validate(kRtmRoute, r);
        w->route_added(netlink_ifindex2name(ctx, r->pub.oif, name), &r->pub);
    }
    // An exit during the IPv4 walk also stops this one before its first callback; the result is
    // still 0.
    for (rtm_route6 *r = w->route6_added ? ctx->routes6 : nullptr; r && !w->exited; r = list_next(r)) {
        record_validate(kRtmRoute6, r);
        w->route6_added(netlink_ifindex2name(ctx, r->pub.oif, name), &r->pub);
    }
    return 0;
}

extern "C" RUZ_EXPORT void routewatch_exit(netlink_routecbctx *w) {
    if (!w) return;
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx || !watcher_known(ctx->routewatchers, w)) {
        errmsg("routewatch_exit: cbctx not found");
        return;
    }
    watcher_exit(ctx, ctx->routewatchers, w);
}

// Any family other than AF_INET is put on the IPv6 list.
extern "C" RUZ_EXPORT netlink_rulecbctx *rulewatch_init(uint32_t family, rulewatch_fn rule_added, rulewatch_fn unused,
                                                        rulewatch_fn rule_deleted) {
    netlink_ctx *ctx = netlink_ctx_get();
    // Only a warning: creation goes on, and fails only if watcher_engine or watcher_new returns
    // null.
    if (ctx && ctx->no_advanced_routing) errmsg("Warning: rulewatch_init: advanced routing not supported");
    ctx = watcher_engine();
    if (!ctx) return nullptr;
    netlink_rulecbctx *w = watcher_new(family == AF_INET ? ctx->rulewatchers4 : ctx->rulewatchers6,
                                       "rulewatch_init: no memory");
    if (!w) return nullptr;
    w->family = family;
    w->rule_added = rule_added;
    w->unused = unused;
    w->rule_deleted = rule_deleted;
    return w;
}

extern "C" RUZ_EXPORT int rulewatch_query(netlink_rulecbctx *w) {
    netlink_ctx *ctx = netlink_ctx_get();
    // Also catches a null ctx, for which rule_list returns null.
    if (!rule_list(ctx, w)) {
        bugmsg("rulewatch_query: cbctx not found");
        return -1;
    }
    w->active = 1;
    EngineLock lock(ctx);
    WatchScope scope(ctx);
    // The family test matches the one in rulewatch_init, so a watcher on the IPv6 list is given
    // rules6.
    for (rtm_rule *r = w->rule_added ? (w->family == AF_INET ? ctx->rules4 : ctx->rules6) : nullptr;
         r && !w->exited; r = list_next(r)) {
        record_validate(kRtmRule, r);
        w->rule_added(&r->pub);
    }
    return 0;
}

extern "C" RUZ_EXPORT void rulewatch_exit(netlink_rulecbctx *w) {
    if (!w) return;
    netlink_ctx *ctx = netlink_ctx_get();
    netlink_rulecbctx **list = rule_list(ctx, w);
    if (!list) {
        errmsg("rulewatch_exit: cbctx not found");
        return;
    }
    // A non-null list guarantees a non-null ctx here.
    watcher_exit(ctx, *list, w);
}
