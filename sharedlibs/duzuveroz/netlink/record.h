// The record header of the engine's cache and request records and their deferred deletion; the
// magic guard, allocation and lists are the netlink layer's (nl/record.h).
#pragma once

#include <stdint.h>

#include "nl/record.h"

namespace ruz {

struct netlink_ctx;

using rtm_defer_fn = void (*)(netlink_ctx *ctx, void *arg);

// Header of every cache and request record, in this order.
struct rtm_call {
    uint32_t magic;
    rtm_call *defer_next;   // link in a deferred-call list
    rtm_defer_fn defer_fn;  // null when none or cancelled
    void *defer_arg;        // non-null exactly while linked into a deferred-call list
    rtm_call *next;         // link in the record's own list
};

// Deferred deletion (defer.cpp).
void rtm_call_delete(netlink_ctx *ctx, void *arg, rtm_call *record, int list, rtm_defer_fn fn);
void rtm_call_run(netlink_ctx *ctx);
// Cancels a scheduled deletion of a record that the kernel confirmed again.
inline void rtm_call_cancel(rtm_call *record) {
    if (record->defer_arg) record->defer_fn = nullptr;
}

}  // namespace ruz
