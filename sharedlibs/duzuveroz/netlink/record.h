// The record header and helpers shared by every cache and request record of the engine: the
// magic guard and its crash report, allocation with the source tag, deferred deletion and the
// singly linked lists.
#pragma once

#include <stdint.h>
#include <string.h>

#include <linux/netlink.h>
#include <ulkcsock.h>

namespace ruz {

struct netlink_ctx;

// Every long-lived record of the engine starts with this word ("DDDD").
constexpr uint32_t kMagic = 0x44444444u;
// Source tag of every engine record: its allocation, check and release name it with the line
// where the record type is defined.
constexpr const char *kRecordSource = "sharedlibs/duzuveroz/netlink";

// Describes one magic-guarded record type for its check and its allocation tag.
struct RecordType {
    const char *check;   // "rtm_link_validate"
    const char *format;  // "netlink: rtm_link magic overwritten 0x%lx: %s"
    int line;            // where the type is defined
    const char *source = kRecordSource;  // the module's source path, with line the allocation tag
};

// The crash report of a corrupted record; does not return.
[[noreturn]] void record_magic_overwritten(const RecordType &type, const void *record, uint32_t found);

inline void record_validate(const RecordType &type, const void *record) {
    uint32_t m;
    memcpy(&m, record, sizeof m);
    if (m != kMagic) record_magic_overwritten(type, record, m);
}

// A zero-filled record of type T with its magic set; null when memory is short.
template <class T>
T *record_alloc(const RecordType &type) {
    auto *r = static_cast<T *>(slab_dcalloc(1, sizeof(T), type.source, type.line));
    if (r) r->magic = kMagic;
    return r;
}
// The same for the records that come in bulk (links, addresses, routes, rules, bridge entries):
// from the allocator's pool of the type, which takes no holds or guard slots.
template <class T>
T *pooled_record_alloc(const RecordType &type) {
    auto *r = static_cast<T *>(slab_pool_dcalloc(sizeof(T), type.source, type.line));
    if (r) r->magic = kMagic;
    return r;
}
inline void record_free(const RecordType &type, void *record) { slab_cbcontext_free(record, type.source, type.line); }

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

// Singly linked record lists through next, each record validated as it is passed.
template <class T>
T *list_next(T *record) {
    return static_cast<T *>(record->next);
}
template <class T>
void list_append(T *&head, T *record, const RecordType &type) {
    if (!head) {
        head = record;
        return;
    }
    T *p = head;
    record_validate(type, p);
    while (p->next) {
        p = list_next(p);
        record_validate(type, p);
    }
    p->next = record;
}
// Unlinks record from the list; false when it is not there.
template <class T>
bool list_unlink(T *&head, T *record) {
    if (head == record) {
        head = list_next(record);
        record->next = nullptr;
        return true;
    }
    for (T *p = head; p; p = list_next(p)) {
        if (p->next == record) {
            p->next = record->next;
            record->next = nullptr;
            return true;
        }
    }
    return false;
}

// Records a kernel request before it is sent, so that its answer finds it: a record of type T
// (with fields request and text) holding copies of header and text, appended to list. 0, or -1
// logged "<module>: can't remember: <text> (1)" (no record) or "(2)" (no copy of the text).
template <class T>
int request_remember(T *&list, const RecordType &type, const char *module, const nlmsghdr &header,
                     const char *text) {
    auto *r = record_alloc<T>(type);
    if (!r) {
        errmsg("%s: can't remember: %s (1)", module, text);
        return -1;
    }
    r->text = slab_dstrdup(text, type.source, type.line);
    if (!r->text) {
        errmsg("%s: can't remember: %s (2)", module, text);
        record_free(type, r);
        return -1;
    }
    r->request = header;
    list_append(list, r, type);
    return 0;
}

}  // namespace ruz
