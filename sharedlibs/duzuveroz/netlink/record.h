// The record header of the engine's cache and request records and their deferred deletion; the
// magic guard, allocation and lists are the netlink layer's (nl/record.h).
#pragma once

#include <stdint.h>

#include "nl/record.h"

namespace ruz {

struct netlink_ctx;

using rtm_defer_fn = void (*)(netlink_ctx *ctx, void *arg);

// Header of every cache and request record, in this order. A pending deletion is not kept in the
// record (a full table caches a million routes, and only a few wait at any time): it is an entry
// of the context's deferred-call stack (DeferStack) naming the record, and the record carries only
// its state.
struct rtm_call {
    uint32_t magic;
    uint8_t deferred;  // kDeferQueued, kDeferArmed
    rtm_call *next;    // link in the record's own list
};
// The record has an entry on a deferred-call stack; its call runs when the entry is reached.
constexpr uint8_t kDeferQueued = 1;
// The call will run (cleared by a cancel: the entry stays, and a later deletion re-arms it).
constexpr uint8_t kDeferArmed = 2;

// Deferred deletion (defer.cpp): schedules fn(ctx, arg) for record on deferred-call list list (0
// or 1) until lock_count returns to 0. A record is always deleted by the same call (arg is the
// record), so re-arming a cancelled record keeps its entry. When memory for an entry is short the
// deletion is dropped (logged), and a resynchronisation brings the cache back to the kernel's.
void rtm_call_delete(netlink_ctx *ctx, void *arg, rtm_call *record, int list, rtm_defer_fn fn);
void rtm_call_run(netlink_ctx *ctx);
// Whether a deletion of record is scheduled (and not cancelled).
inline bool rtm_call_scheduled(const rtm_call *record) { return (record->deferred & kDeferArmed) != 0; }
// Cancels a scheduled deletion of a record that the kernel confirmed again.
inline void rtm_call_cancel(rtm_call *record) { record->deferred &= static_cast<uint8_t>(~kDeferArmed); }

// The deferred calls of one list, the most recent on top (they run from the top, so a call
// scheduled while others run goes next). A few fit in the context; a burst (a table flushed, an
// interface with many routes taken down) stacks pooled segments on them, each given back as it
// runs empty.
struct DeferStack {
    struct Entry {
        rtm_call *record;
        rtm_defer_fn fn;
        void *arg;
    };
    static constexpr uint32_t kInline = 16;
    struct Segment {
        Segment *below;  // null: the inline entries are below
        Entry entries[(4096 - sizeof(Segment *)) / sizeof(Entry)];
    };
    // Every level below the top is full. A zero-filled stack is empty.
    Segment *top;  // null while the inline entries are the top
    uint32_t n;    // entries in the top level
    Entry inline_entries[kInline];

    bool empty() const { return !top && !n; }
};

}  // namespace ruz
