// The tagged allocator's blocks. This is the one place that takes memory from the system
// allocator.
//
// A block is laid out as
//
//   | Fields | front red zone | user bytes (size) | back red zone (8) |
//   ^ malloc'd base         ^ returned pointer, aligned like malloc's own result
//
// Every block is in a hash table keyed by its address, so a pointer is recognised as a block
// without reading memory it may not own (a double free or a stray pointer is reported, not
// followed). The table is open-addressed (linear probing, at most three quarters full): a lookup
// reads only the table, never the headers of other blocks, and a block carries no chain link. A
// freed block that is still held (cbcontext_set, cbdata_lock) stays in the table with its magic
// turned to kMagicFreed until the last hold ends.
//
// Guard slots are kept in an array sorted by the slot's address: a slot is found by binary search,
// and the slots that lie inside a block being freed (a record with a cbcontext in it) are found as
// one range and forgotten with it, so no later free writes into memory that is gone.
//
// Records that come by the hundred thousand (the cache's routes, addresses, links, ...) live in
// pools instead (slab_pool.cpp); the descriptions, checks and counters are in slab_report.cpp.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <ulkcsock/log.h>
#include <ulkcsock/slab.h>

#include "export.h"
#include "slab_internal.h"
#include "slab_state.h"

namespace ulk::alloc {

constinit State st;

// The table entry of the block whose user bytes start at p, or kNotFound; reads no memory of p
// itself.
size_t entry_locked(const void *p) {
    if (!p) return kNotFound;
    return st.blocks.find(reinterpret_cast<Fields *>(reinterpret_cast<uintptr_t>(p) - sizeof(Header)));
}

// The block whose user bytes start at p, or null.
Fields *find_locked(const void *p) {
    size_t i = entry_locked(p);
    return i == kNotFound ? nullptr : st.blocks.v[i];
}

namespace {
Tag *find_tag_locked(const char *text) {
    for (Tag *t = st.tags; t; t = t->next)
        if (!strcmp(t->text(), text)) return t;
    return nullptr;
}
}  // namespace

// The counters of src: by pointer first (the usual __FILE__ literal), then by text.
Tag *tag_for_locked(const char *src) {
    TagCacheEntry &c = st.tag_cache[hash_ptr(src, 6)];
    if (c.src == src) return c.tag;
    Tag *t = find_tag_locked(src);
    if (!t) {
        size_t n = strlen(src);
        t = static_cast<Tag *>(malloc(sizeof(Tag) + n + 1));
        if (!t) return nullptr;
        t->blocks = 0;
        t->bytes = 0;
        memcpy(reinterpret_cast<char *>(t + 1), src, n + 1);
        t->next = st.tags;
        st.tags = t;
    }
    c = {src, t};
    return t;
}

bool injected_failure_locked() {
    if (st.fail_countdown <= 0) return false;
    return --st.fail_countdown == 0;
}

void *alloc_locked(size_t size, const char *src, int line, bool zero) {
    if (injected_failure_locked()) return nullptr;
    if (size > SIZE_MAX - sizeof(Header) - kBackZone) return nullptr;
    if (!src) src = "?";
    Tag *tag = tag_for_locked(src);
    if (!tag) return nullptr;
    size_t total = sizeof(Header) + size + kBackZone;
    void *base = zero ? calloc(1, total) : malloc(total);
    if (!base) return nullptr;
    auto *f = static_cast<Fields *>(base);
    *f = Fields{kMagicLive, 0, size, tag, line, nullptr};
    if (!st.blocks.insert(f)) {
        free(base);
        return nullptr;
    }
    memcpy(header_of(f)->front, kFrontPattern.b, kFrontZone);
    memcpy(user_of(f) + size, kBackPattern.b, kBackZone);
    ++tag->blocks;
    tag->bytes += size;
    return user_of(f);
}

namespace {

uintptr_t addr_of(const GuardNode *n) { return reinterpret_cast<uintptr_t>(n->slot); }
bool below(const GuardNode *n, uintptr_t addr) { return addr_of(n) < addr; }

// Index of the first guard slot at or above addr.
size_t slot_index_locked(uintptr_t addr) {
    return static_cast<size_t>(std::lower_bound(st.slots, st.slots + st.nslots, addr, below) - st.slots);
}

// The guard slots in [first, end) of the index: those that lie in [from, from + len).
size_t slots_inside_end_locked(size_t first, uintptr_t from, size_t len) {
    size_t end = first;
    while (end < st.nslots && addr_of(st.slots[end]) - from < len) ++end;
    return end;
}

GuardNode *guard_find_locked(void **slot) {
    size_t i = slot_index_locked(reinterpret_cast<uintptr_t>(slot));
    return i < st.nslots && st.slots[i]->slot == slot ? st.slots[i] : nullptr;
}

bool slot_insert_locked(GuardNode *n) {
    if (st.nslots == st.slots_cap) {
        size_t cap = st.slots_cap ? st.slots_cap * 2 : 32;
        auto **v = static_cast<GuardNode **>(realloc(st.slots, cap * sizeof(GuardNode *)));
        if (!v) return false;
        st.slots = v;
        st.slots_cap = cap;
    }
    size_t i = slot_index_locked(reinterpret_cast<uintptr_t>(n->slot));
    memmove(st.slots + i + 1, st.slots + i, (st.nslots - i) * sizeof(GuardNode *));
    st.slots[i] = n;
    ++st.nslots;
    return true;
}

void slot_erase_locked(size_t i, size_t count) {
    if (!count) return;  // the index may not exist yet
    memmove(st.slots + i, st.slots + i + count, (st.nslots - i - count) * sizeof(GuardNode *));
    st.nslots -= count;
}

void block_unlink_guard_locked(GuardNode *n) {
    for (GuardNode **pp = &n->block->guards; *pp; pp = &(*pp)->block_next) {
        if (*pp == n) {
            *pp = n->block_next;
            return;
        }
    }
}

void guard_detach_locked(GuardNode *n) {
    block_unlink_guard_locked(n);
    slot_erase_locked(slot_index_locked(reinterpret_cast<uintptr_t>(n->slot)), 1);
    free(n);
}

void empty_guards_locked(Fields *f) {
    while (GuardNode *n = f->guards) {
        f->guards = n->block_next;
        *n->slot = nullptr;
        slot_erase_locked(slot_index_locked(reinterpret_cast<uintptr_t>(n->slot)), 1);
        free(n);
    }
}

// The guard slots that lie in [from, from + len) are forgotten: their memory is going away.
void forget_slots_inside_locked(const uint8_t *from, size_t len) {
    auto lo = reinterpret_cast<uintptr_t>(from);
    size_t first = slot_index_locked(lo), end = slots_inside_end_locked(first, lo, len);
    for (size_t i = first; i < end; ++i) {
        block_unlink_guard_locked(st.slots[i]);
        free(st.slots[i]);
    }
    slot_erase_locked(first, end - first);
}

// The guard slots that lie in [from, from + len) move to the same offsets from to (a copy of the
// range, where no slot lies yet); the index stays sorted.
void move_slots_inside_locked(const uint8_t *from, size_t len, uint8_t *to) {
    auto lo = reinterpret_cast<uintptr_t>(from);
    auto dest = reinterpret_cast<uintptr_t>(to);
    size_t first = slot_index_locked(lo), end = slots_inside_end_locked(first, lo, len);
    if (first == end) return;
    GuardNode **v = st.slots;
    for (size_t i = first; i < end; ++i) v[i]->slot = reinterpret_cast<void **>(dest + (addr_of(v[i]) - lo));
    if (dest > lo)
        std::rotate(v + first, v + end, std::lower_bound(v + end, v + st.nslots, dest, below));
    else
        std::rotate(std::lower_bound(v, v + first, dest, below), v + first, v + end);
}

// Entry i of the table names the block.
void release_locked(size_t i) {
    Fields *f = st.blocks.v[i];
    st.blocks.erase(i);
    --f->tag->blocks;
    f->tag->bytes -= f->size;
    f->magic = 0;
    free(f);
}

// Gives up the block of table entry i: its guard slots are emptied now, its memory goes now or with
// its last hold.
void drop_locked(size_t i) {
    Fields *f = st.blocks.v[i];
    empty_guards_locked(f);
    forget_slots_inside_locked(user_of(f), f->size);
    if (f->holds)
        f->magic = kMagicFreed;
    else
        release_locked(i);
}

// Checks that p may be given up; returns its table entry, or fills report and returns kNotFound
// when it may not.
size_t checked_locked(void *p, char *report, size_t size) {
    size_t i = entry_locked(p);
    if (i == kNotFound) {
        snprintf(report, size, "%p: not a slab block", p);
        return kNotFound;
    }
    Fields *f = st.blocks.v[i];
    const char *damage = damage_of(f);
    if (!damage && f->magic == kMagicFreed) damage = "freed twice";
    if (damage) {
        describe(report, size, f, damage);
        return kNotFound;
    }
    return i;
}

}  // namespace
}  // namespace ulk::alloc

namespace ulk {

using namespace alloc;

BlockState slab_state(const void *p) {
    std::lock_guard<std::mutex> lock(st.mu);
    if (BlockState s; pooled_locked(p, &s)) return s;
    Fields *f = find_locked(p);
    if (!f) return BlockState::none;
    return f->magic == kMagicLive ? BlockState::live : BlockState::freed;
}

// A pooled block takes no hold: it counts as gone, so it is never entered or locked.
BlockState slab_hold(const void *p) {
    std::lock_guard<std::mutex> lock(st.mu);
    if (BlockState s; pooled_locked(p, &s)) return s == BlockState::live ? BlockState::freed : s;
    Fields *f = find_locked(p);
    if (!f) return BlockState::none;
    if (f->magic != kMagicLive) return BlockState::freed;
    ++f->holds;
    return BlockState::live;
}

bool slab_release(const void *p) {
    std::lock_guard<std::mutex> lock(st.mu);
    size_t i = entry_locked(p);
    if (i == kNotFound || !st.blocks.v[i]->holds) return false;
    Fields *f = st.blocks.v[i];
    if (--f->holds == 0 && f->magic == kMagicFreed) release_locked(i);
    return true;
}

GuardBind slab_guard_bind(void **slot) {
    std::lock_guard<std::mutex> lock(st.mu);
    if (BlockState s; pooled_locked(*slot, &s)) {
        if (GuardNode *n = guard_find_locked(slot)) guard_detach_locked(n);
        return s == BlockState::live ? GuardBind::refused : GuardBind::not_block;
    }
    Fields *f = find_locked(*slot);
    // A slot that is bound again forgets the block it named before.
    if (GuardNode *n = guard_find_locked(slot)) {
        if (n->block == f) return GuardBind::attached;
        guard_detach_locked(n);
    }
    if (!f) return GuardBind::not_block;
    if (f->magic != kMagicLive) {
        *slot = nullptr;
        return GuardBind::emptied;
    }
    // The fail hook reaches guard slots too: binding one is the allocation a caller must handle.
    auto *n = injected_failure_locked() ? nullptr : static_cast<GuardNode *>(malloc(sizeof(GuardNode)));
    if (!n) return GuardBind::no_memory;
    *n = GuardNode{slot, f, f->guards};
    if (!slot_insert_locked(n)) {
        free(n);
        return GuardBind::no_memory;
    }
    f->guards = n;
    return GuardBind::attached;
}

}  // namespace ulk

using namespace ulk;
using namespace ulk::alloc;

extern "C" {

ULK_EXPORT void *slab_dmalloc(size_t size, const char *src, int line) {
    std::lock_guard<std::mutex> lock(st.mu);
    return alloc_locked(size, src, line, false);
}

ULK_EXPORT void *slab_dcalloc(size_t count, size_t size, const char *src, int line) {
    if (size && count > SIZE_MAX / size) return nullptr;
    std::lock_guard<std::mutex> lock(st.mu);
    return alloc_locked(count * size, src, line, true);
}

ULK_EXPORT char *slab_dstrdup(const char *text, const char *src, int line) {
    if (!text) return nullptr;
    size_t n = strlen(text) + 1;
    void *p;
    {
        std::lock_guard<std::mutex> lock(st.mu);
        p = alloc_locked(n, src, line, false);
    }
    if (p) memcpy(p, text, n);
    return static_cast<char *>(p);
}

// The new block takes over the old one's guard slots (they are pointed at the new address), and
// guard slots inside the kept bytes move with them; the old block goes like a freed one, so
// holders keep their memory until they release it.
ULK_EXPORT void *slab_drealloc(void *block, size_t size, const char *src, int line) {
    if (!block) return slab_dmalloc(size, src, line);
    char report[256];
    {
        std::lock_guard<std::mutex> lock(st.mu);
        // A pooled block moves into a block of its own size (it has no holds or guard slots).
        if (Chunk *c = chunk_of_locked(block)) {
            uint32_t i = checked_slot_locked(c, block, report, sizeof report);
            if (i != kNoSlot) {
                void *p = alloc_locked(size, src, line, false);
                if (!p) return nullptr;
                const size_t kept = c->pool->size < size ? c->pool->size : size;
                memcpy(p, block, kept);
                move_slots_inside_locked(slot_at(c, i), kept, static_cast<uint8_t *>(p));
                forget_slots_inside_locked(slot_at(c, i), c->pool->size);
                pool_free_locked(c, i);
                return p;
            }
        } else if (checked_locked(block, report, sizeof report) != kNotFound) {
            void *p = alloc_locked(size, src, line, false);
            if (!p) return nullptr;
            Fields *old = find_locked(block);
            size_t kept = old->size < size ? old->size : size;
            memcpy(p, block, kept);
            move_slots_inside_locked(user_of(old), kept, static_cast<uint8_t *>(p));
            Fields *nf = find_locked(p);
            while (GuardNode *n = old->guards) {
                old->guards = n->block_next;
                *n->slot = p;
                n->block = nf;
                n->block_next = nf->guards;
                nf->guards = n;
            }
            // The table may have grown for the new block: the old one's entry is looked up again.
            drop_locked(entry_locked(block));
            return p;
        }
    }
    crashdump_fatalmsg(src, line, "slab_drealloc", "%s", report);
}

ULK_EXPORT void slab_cbcontext_free(void *block, const char *src, int line) {
    if (!block) return;
    char report[256];
    {
        std::lock_guard<std::mutex> lock(st.mu);
        if (Chunk *c = chunk_of_locked(block)) {
            uint32_t i = checked_slot_locked(c, block, report, sizeof report);
            if (i != kNoSlot) {
                forget_slots_inside_locked(slot_at(c, i), c->pool->size);
                pool_free_locked(c, i);
                return;
            }
        } else {
            size_t i = checked_locked(block, report, sizeof report);
            if (i != kNotFound) {
                drop_locked(i);
                return;
            }
        }
    }
    crashdump_fatalmsg(src, line, "slab_cbcontext_free", "%s", report);
}

ULK_EXPORT int slab_is_block(const void *p) { return slab_state(p) == BlockState::live; }

ULK_EXPORT int slab_guard_add(void **slot) {
    if (!slot || slab_state(*slot) != BlockState::live) return -1;
    return slab_guard_bind(slot) == GuardBind::attached ? 0 : -1;
}

ULK_EXPORT void slab_guard_remove(void **slot) {
    if (!slot) return;
    std::lock_guard<std::mutex> lock(st.mu);
    if (GuardNode *n = guard_find_locked(slot)) guard_detach_locked(n);
}

ULK_EXPORT void slab_fail_nth(long n) {
    std::lock_guard<std::mutex> lock(st.mu);
    st.fail_countdown = n > 0 ? n : 0;
}

}  // extern "C"
