// Deferred deletion: records are never freed while the engine is inside processing, because
// watchers hold pointers into them and lists are being walked. They are queued and freed when
// lock_count returns to 0.
#include <iterator>

#include "netlink/ctx.h"

namespace ruz {

namespace {

constexpr int kSegmentLine = __LINE__;

DeferStack::Entry *top_entries(DeferStack &s) { return s.top ? s.top->entries : s.inline_entries; }
uint32_t top_capacity(const DeferStack &s) {
    return s.top ? static_cast<uint32_t>(std::size(s.top->entries)) : DeferStack::kInline;
}

// Pushes an entry; false when the top level is full and memory for another is short.
bool push(DeferStack &s, const DeferStack::Entry &e) {
    if (s.n == top_capacity(s)) {
        auto *seg = static_cast<DeferStack::Segment *>(
            slab_pool_dcalloc(sizeof(DeferStack::Segment), kRecordSource, kSegmentLine));
        if (!seg) return false;
        seg->below = s.top;
        s.top = seg;
        s.n = 0;
    }
    top_entries(s)[s.n++] = e;
    return true;
}

DeferStack::Entry pop(DeferStack &s) {
    const DeferStack::Entry e = top_entries(s)[--s.n];
    if (!s.n && s.top) {
        DeferStack::Segment *seg = s.top;
        s.top = seg->below;
        s.n = top_capacity(s);
        slab_cbcontext_free(seg, kRecordSource, kSegmentLine);
    }
    return e;
}

// Takes the top entry and runs its call (unless cancelled).
void run_top(netlink_ctx *ctx, DeferStack &s) {
    const DeferStack::Entry e = pop(s);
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
        if (!push(ctx->deferred[list], {record, fn, arg})) {
            // Left cached as if the deletion had not been heard; the re-read removes it.
            if (!ctx->defer_short) errmsg("netlink: rtm_call_delete: no memory");
            ctx->defer_short = 1;
            netlink_resync_request(ctx, kResyncAll);
            return;
        }
    }
    record->deferred = kDeferQueued | kDeferArmed;
}

// List 0 (addresses, routes, ...) before list 1 (interfaces): removals that name an interface are
// reported before the interface's own. Calls scheduled meanwhile run in the same pass; list 0 is
// emptied again before each interface goes, so no address outlives its interface.
void rtm_call_run(netlink_ctx *ctx) {
    for (;;) {
        while (!ctx->deferred[0].empty()) run_top(ctx, ctx->deferred[0]);
        if (ctx->deferred[1].empty()) break;
        run_top(ctx, ctx->deferred[1]);
    }
    ctx->defer_short = 0;
}

}  // namespace ruz
