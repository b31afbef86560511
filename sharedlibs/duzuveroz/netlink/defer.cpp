// Deferred deletion: records are never freed while the engine is inside processing, because
// watchers hold pointers into them and lists are being walked. They are queued and freed when
// lock_count returns to 0.
#include "netlink/ctx.h"

namespace ruz {

namespace {

DeferStack::Entry *entries(DeferStack &s) { return s.block ? s.block : s.inline_entries; }
uint32_t capacity(const DeferStack &s) { return s.block ? s.block_cap : DeferStack::kInline; }

// Room for one more entry: false when memory is short.
bool reserve_one(DeferStack &s) {
    if (s.n < capacity(s)) return true;
    const uint32_t cap = 2 * capacity(s);
    auto *grown = static_cast<DeferStack::Entry *>(
        slab_drealloc(s.block, size_t{cap} * sizeof(DeferStack::Entry), kRecordSource, __LINE__));
    if (!grown) return false;
    if (!s.block) memcpy(grown, s.inline_entries, sizeof s.inline_entries);
    s.block = grown;
    s.block_cap = cap;
    return true;
}

// A burst's block goes once its calls have run.
void release(DeferStack &s) {
    slab_cbcontext_free(s.block, kRecordSource, __LINE__);
    s.block = nullptr;
    s.block_cap = 0;
}

// Takes the top entry and runs its call (unless cancelled).
void run_top(netlink_ctx *ctx, DeferStack &s) {
    const DeferStack::Entry e = entries(s)[--s.n];
    const uint8_t state = e.record->deferred;
    e.record->deferred = 0;
    if (state & kDeferArmed) e.fn(ctx, e.arg);
}

}  // namespace

void rtm_call_delete(netlink_ctx *ctx, void *arg, rtm_call *record, int list, rtm_defer_fn fn) {
    if (ctx->lock_count == 0) bugmsg("rtm_call_delete: not locked");
    if (record->deferred & kDeferArmed) return;  // already scheduled
    // A cancelled record still has its entry: re-arm it without a second one.
    if (!(record->deferred & kDeferQueued)) {
        DeferStack &s = ctx->deferred[list];
        if (!reserve_one(s)) {
            // Left cached as if the deletion had not been heard; the re-read removes it.
            if (!ctx->defer_short) errmsg("netlink: rtm_call_delete: no memory");
            ctx->defer_short = 1;
            netlink_resync_request(ctx, kResyncAll);
            return;
        }
        entries(s)[s.n++] = {record, fn, arg};
    }
    record->deferred = kDeferQueued | kDeferArmed;
}

// List 0 (addresses, routes, ...) before list 1 (interfaces): removals that name an interface are
// reported before the interface's own. Calls scheduled meanwhile run in the same pass; list 0 is
// emptied again before each interface goes, so no address outlives its interface.
void rtm_call_run(netlink_ctx *ctx) {
    for (;;) {
        while (ctx->deferred[0].n) run_top(ctx, ctx->deferred[0]);
        if (!ctx->deferred[1].n) break;
        run_top(ctx, ctx->deferred[1]);
    }
    for (DeferStack &s : ctx->deferred)
        if (s.block) release(s);
    ctx->defer_short = 0;
}

}  // namespace ruz
