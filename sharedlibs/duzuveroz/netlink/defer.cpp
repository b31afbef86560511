// Deferred deletion: records are never freed while the engine is inside processing, because
// watchers hold pointers into them and lists are being walked. They are queued and freed when
// lock_count returns to 0.
#include "netlink/ctx.h"

namespace ruz {

void rtm_call_delete(netlink_ctx *ctx, void *arg, rtm_call *record, int list, rtm_defer_fn fn) {
    if (ctx->lock_count == 0) bugmsg("rtm_call_delete: not locked");
    if (record->defer_fn) return;  // already scheduled
    // A cancelled record is still linked (defer_arg set): re-arm it without linking it twice.
    if (!record->defer_arg) {
        record->defer_next = ctx->deferred_calls[list];
        ctx->deferred_calls[list] = record;
    }
    record->defer_arg = arg;
    record->defer_fn = fn;
}

namespace {

// Takes the first record of the list and runs its deferred call (if not cancelled).
void run_first(netlink_ctx *ctx, rtm_call *&head) {
    rtm_call *r = head;
    head = r->defer_next;
    void *arg = r->defer_arg;
    rtm_defer_fn fn = r->defer_fn;
    r->defer_arg = nullptr;
    if (fn) fn(ctx, arg);
}

}  // namespace

// List 0 (addresses, routes, ...) before list 1 (interfaces): removals that name an interface are
// reported before the interface's own. Calls scheduled meanwhile run in the same pass; list 0 is
// emptied again before each interface goes, so no address outlives its interface.
void rtm_call_run(netlink_ctx *ctx) {
    for (;;) {
        while (ctx->deferred_calls[0]) run_first(ctx, ctx->deferred_calls[0]);
        if (!ctx->deferred_calls[1]) return;
        run_first(ctx, ctx->deferred_calls[1]);
    }
}

}  // namespace ruz
