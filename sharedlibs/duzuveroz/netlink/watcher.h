// The life of a watcher context, the same for the six kinds (interfaces, addresses, routes,
// rules, forwarding and multicast database entries).
//
// A context is zero-filled, magic-guarded and appended to its list in the calling thread's
// engine, inactive until its first query. A watcher may exit from inside any callback, its own
// or another watcher's: while a notification is in progress (watch_depth) the exit only marks
// the context, which hears nothing more and is freed when the outermost notification ends
// (watchers_sweep). Every walk of a list validates each context it passes.
#pragma once

#include <ruzovivirevo/netlink.h>

#include "netlink/ctx.h"

namespace ruz {

// What a kind adds to the shared machinery. Each kind specialises WatcherKind<Ctx> (beside its
// context type) with its record type, and where it needs them with release (frees what the
// context owns), hears (the kind's filters) and deliver (the callback's extra arguments).
struct WatcherKindBase {
    template <class W>
    static void release(W *) {}
    template <class W, class... Args>
    static bool hears(const W &, const Args &...) {
        return true;
    }
    template <class W, class Fn, class... Args>
    static void deliver(const W &, Fn fn, const Args &...args) {
        fn(args...);
    }
};
template <class W>
struct WatcherKind;

// The calling thread's engine, opened when it is closed; null when it cannot be.
inline netlink_ctx *watcher_engine() {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx) return nullptr;
    if (!ctx->monitor.handle && (netlink_init() != 0 || !ctx->monitor.handle)) return nullptr;
    return ctx;
}

// A new inactive context appended to list; null (with no_memory through errmsg) when memory is
// short.
template <class W>
[[nodiscard]] W *watcher_new(W *&list, const char *no_memory) {
    auto *w = static_cast<W *>(slab_dcalloc(1, sizeof(W), kRecordSource, WatcherKind<W>::type.line));
    if (!w) {
        errmsg("%s", no_memory);
        return nullptr;
    }
    w->magic = kMagic;
    W **tail = &list;
    while (*tail) {
        record_validate(WatcherKind<W>::type, *tail);
        tail = &(*tail)->next;
    }
    *tail = w;
    return w;
}

// True when w is a context of list that has not exited.
template <class W>
bool watcher_known(W *list, const W *w) {
    if (!w) return false;
    for (W *p = list; p; p = p->next) {
        record_validate(WatcherKind<W>::type, p);
        if (p == w) return !p->exited;
    }
    return false;
}

// True when some context of list has not exited.
template <class W>
bool watchers_live(W *list) {
    for (W *p = list; p; p = p->next) {
        record_validate(WatcherKind<W>::type, p);
        if (!p->exited) return true;
    }
    return false;
}

template <class W>
void watcher_free(W *w) {
    WatcherKind<W>::release(w);
    slab_cbcontext_free(w, kRecordSource, WatcherKind<W>::type.line);
}

// Exits a known context: marked during a notification, otherwise unlinked and freed.
template <class W>
void watcher_exit(netlink_ctx *ctx, W *&list, W *w) {
    if (ctx->watch_depth) {
        w->exited = 1;
        w->active = 0;
        ctx->watchers_exited = 1;
        return;
    }
    for (W **p = &list; *p; p = &(*p)->next) {
        if (*p == w) {
            *p = w->next;
            break;
        }
    }
    watcher_free(w);
}

// Frees the contexts of list that exited, or with all every context.
template <class W>
void watchers_sweep_list(W *&list, bool all) {
    W **at = &list;
    while (W *w = *at) {
        record_validate(WatcherKind<W>::type, w);
        if (all || w->exited) {
            *at = w->next;
            watcher_free(w);
        } else {
            at = &w->next;
        }
    }
}

// Sweeps every watcher list of the context (ctx.cpp); all frees every context (the context's
// destructor).
void watchers_sweep(netlink_ctx *ctx, bool all);

// True when some active context of list would hear cb.
template <class W, class Fn>
bool watchers_listening(W *list, Fn W::*cb) {
    for (W *w = list; w; w = w->next) {
        record_validate(WatcherKind<W>::type, w);
        if (w->active && !w->exited && w->*cb) return true;
    }
    return false;
}

// Calls cb with args in every active context of list that has it and whose filters pass.
template <class W, class Fn, class... Args>
void watchers_notify(netlink_ctx *ctx, W *list, Fn W::*cb, const Args &...args) {
    WatchScope scope(ctx);
    for (W *w = list; w; w = w->next) {
        record_validate(WatcherKind<W>::type, w);
        if (w->active && !w->exited && w->*cb && WatcherKind<W>::hears(*w, args...))
            WatcherKind<W>::deliver(*w, w->*cb, args...);
    }
}

}  // namespace ruz
