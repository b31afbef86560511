// Route and rule watchers: creation, the query that activates them, exits. As with the interface
// watchers, an exit during a notification only marks the watcher, which is freed when the
// outermost notification ends.
#include <sys/socket.h>

#include "export.h"
#include "netlink/route.h"

namespace ruz {

namespace {

template <class W>
W *watcher_alloc(const RecordType &type, const char *no_memory) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx) return nullptr;
    if (!ctx->monitor.handle && (netlink_init() != 0 || !ctx->monitor.handle)) return nullptr;
    auto *w = static_cast<W *>(slab_dcalloc(1, sizeof(W), kRecordSource, type.line));
    if (!w) {
        errmsg("%s", no_memory);
        return nullptr;
    }
    w->magic = kMagic;
    return w;
}

template <class W>
void watcher_append(W *&head, W *w, const RecordType &type) {
    W **tail = &head;
    while (*tail) {
        record_validate(type, *tail);
        tail = &(*tail)->next;
    }
    *tail = w;
}

// True when w is live in the list.
template <class W>
bool watcher_in(W *head, const W *w, const RecordType &type) {
    for (W *p = head; p; p = p->next) {
        record_validate(type, p);
        if (p == w) return !p->exited;
    }
    return false;
}

template <class W>
void watcher_remove(netlink_ctx *ctx, W *&head, W *w, const RecordType &type) {
    if (ctx->watch_depth) {
        w->exited = 1;
        w->active = 0;
        ctx->watchers_exited = 1;
        return;
    }
    for (W **p = &head; *p; p = &(*p)->next) {
        if (*p == w) {
            *p = w->next;
            break;
        }
    }
    slab_cbcontext_free(w, kRecordSource, type.line);
}

template <class W>
void sweep(W *&head, const RecordType &type, bool all) {
    for (W **p = &head; *p;) {
        W *w = *p;
        if (all || w->exited) {
            *p = w->next;
            slab_cbcontext_free(w, kRecordSource, type.line);
        } else {
            p = &w->next;
        }
    }
}

netlink_rulecbctx *&rule_list(netlink_ctx *ctx, const netlink_rulecbctx *w) {
    return watcher_in(ctx->rulewatchers4, w, kNetlinkRulecbctx) ? ctx->rulewatchers4 : ctx->rulewatchers6;
}

}  // namespace

void route_watchers_sweep(netlink_ctx *ctx) {
    sweep(ctx->routewatchers, kNetlinkRoutecbctx, false);
    sweep(ctx->rulewatchers4, kNetlinkRulecbctx, false);
    sweep(ctx->rulewatchers6, kNetlinkRulecbctx, false);
    bridge_watchers_sweep(ctx, false);
}

void route_watchers_free_all(netlink_ctx *ctx) {
    sweep(ctx->routewatchers, kNetlinkRoutecbctx, true);
    sweep(ctx->rulewatchers4, kNetlinkRulecbctx, true);
    sweep(ctx->rulewatchers6, kNetlinkRulecbctx, true);
    bridge_watchers_sweep(ctx, true);
}

}  // namespace ruz

using namespace ruz;

extern "C" RUZ_EXPORT netlink_routecbctx *routewatch_init(routewatch_fn route_added, routewatch_fn route_changed,
                                                          routewatch_fn route_deleted, routewatch6_fn route6_added,
                                                          routewatch6_fn route6_changed,
                                                          routewatch6_fn route6_deleted) {
    auto *w = watcher_alloc<netlink_routecbctx>(kNetlinkRoutecbctx, "routewatch_init: no memory");
    if (!w) return nullptr;
    w->route_added = route_added;
    w->route_changed = route_changed;
    w->route_deleted = route_deleted;
    w->route6_added = route6_added;
    w->route6_changed = route6_changed;
    w->route6_deleted = route6_deleted;
    watcher_append(netlink_ctx_get()->routewatchers, w, kNetlinkRoutecbctx);
    return w;
}

extern "C" RUZ_EXPORT int routewatch_query(netlink_routecbctx *w) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx || !w || !watcher_in(ctx->routewatchers, w, kNetlinkRoutecbctx)) {
        bugmsg("routewatch_query: cbctx not found");
        return -1;
    }
    w->active = 1;
    EngineLock lock(ctx);
    WatchScope scope(ctx);
    char name[16];
    for (rtm_route *r = w->route_added ? ctx->routes : nullptr; r && !w->exited; r = list_next(r)) {
        record_validate(kRtmRoute, r);
        w->route_added(netlink_ifindex2name(ctx, r->pub.oif, name), &r->pub);
    }
    for (rtm_route6 *r = w->route6_added ? ctx->routes6 : nullptr; r && !w->exited; r = list_next(r)) {
        record_validate(kRtmRoute6, r);
        w->route6_added(netlink_ifindex2name(ctx, r->pub.oif, name), &r->pub);
    }
    return 0;
}

extern "C" RUZ_EXPORT void routewatch_exit(netlink_routecbctx *w) {
    if (!w) return;
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx || !watcher_in(ctx->routewatchers, w, kNetlinkRoutecbctx)) {
        errmsg("routewatch_exit: cbctx not found");
        return;
    }
    watcher_remove(ctx, ctx->routewatchers, w, kNetlinkRoutecbctx);
}

extern "C" RUZ_EXPORT netlink_rulecbctx *rulewatch_init(uint32_t family, rulewatch_fn rule_added, rulewatch_fn unused,
                                                        rulewatch_fn rule_deleted) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (ctx && ctx->no_advanced_routing) errmsg("Warning: rulewatch_init: advanced routing not supported");
    auto *w = watcher_alloc<netlink_rulecbctx>(kNetlinkRulecbctx, "rulewatch_init: no memory");
    if (!w) return nullptr;
    ctx = netlink_ctx_get();
    w->family = family;
    w->rule_added = rule_added;
    w->unused = unused;
    w->rule_deleted = rule_deleted;
    watcher_append(family == AF_INET ? ctx->rulewatchers4 : ctx->rulewatchers6, w, kNetlinkRulecbctx);
    return w;
}

extern "C" RUZ_EXPORT int rulewatch_query(netlink_rulecbctx *w) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx || !w ||
        (!watcher_in(ctx->rulewatchers4, w, kNetlinkRulecbctx) &&
         !watcher_in(ctx->rulewatchers6, w, kNetlinkRulecbctx))) {
        bugmsg("rulewatch_query: cbctx not found");
        return -1;
    }
    w->active = 1;
    EngineLock lock(ctx);
    WatchScope scope(ctx);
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
    if (!ctx || (!watcher_in(ctx->rulewatchers4, w, kNetlinkRulecbctx) &&
                 !watcher_in(ctx->rulewatchers6, w, kNetlinkRulecbctx))) {
        errmsg("rulewatch_exit: cbctx not found");
        return;
    }
    watcher_remove(ctx, rule_list(ctx, w), w, kNetlinkRulecbctx);
}
