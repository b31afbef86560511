// The records of every netlink family: the magic guard and its crash report, allocation with the
// source tag, the singly linked lists, and the record of a request sent to the kernel until its
// answer comes.
#pragma once

#include <stdint.h>
#include <string.h>

#include <linux/netlink.h>
#include <ulkcsock.h>

namespace ruz {

// Every long-lived record of the netlink families starts with this word ("DDDD").
constexpr uint32_t kMagic = 0x44444444u;
// Source tag of every route netlink engine record (the default of RecordType): its allocation,
// check and release name it with the line where the record type is defined. The other families
// give their own.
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
[[nodiscard]] T *record_alloc(const RecordType &type) {
    auto *r = static_cast<T *>(slab_dcalloc(1, sizeof(T), type.source, type.line));
    if (r) r->magic = kMagic;
    return r;
}
// The same for the records that come in bulk (links, addresses, routes, rules, bridge entries):
// from the allocator's pool of the type, which takes no holds or guard slots.
template <class T>
[[nodiscard]] T *pooled_record_alloc(const RecordType &type) {
    auto *r = static_cast<T *>(slab_pool_dcalloc(sizeof(T), type.source, type.line));
    if (r) r->magic = kMagic;
    return r;
}
inline void record_free(const RecordType &type, void *record) { slab_cbcontext_free(record, type.source, type.line); }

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
[[nodiscard]] int request_remember(T *&list, const RecordType &type, const char *module, const nlmsghdr &header,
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
// Frees a record of request_remember, unlinked, with its text.
template <class T>
void request_free(T *record, const RecordType &type) {
    slab_cbcontext_free(record->text, type.source, type.line);
    record_free(type, record);
}

}  // namespace ruz
