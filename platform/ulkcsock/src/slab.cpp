// The tagged allocator. This is the one place that takes memory from the system allocator.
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
// One mutex guards all of it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <ulkcsock/log.h>
#include <ulkcsock/slab.h>

#include "export.h"
#include "slab_internal.h"

namespace ulk {
namespace {

constexpr uint32_t kMagicLive = 0x534c4142;   // "SLAB"
constexpr uint32_t kMagicFreed = 0x46524545;  // "FREE": freed, memory kept for its holders
constexpr uint8_t kFrontFill = 0xfb;
constexpr uint8_t kBackFill = 0xfd;
constexpr size_t kBackZone = 8;

// Counters of one source tag. The text is a copy: a tag must outlive the object that named it.
struct Tag {
    Tag *next;
    long blocks;
    size_t bytes;
    const char *text() const { return reinterpret_cast<const char *>(this + 1); }
};

struct Fields;

struct GuardNode {
    void **slot;
    Fields *block;
    GuardNode *block_next;  // the block's guard slots
};

struct Fields {
    uint32_t magic;
    uint32_t holds;
    size_t size;
    Tag *tag;
    int line;
    GuardNode *guards;
};

constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t kFrontZone = (sizeof(Fields) + 8 + kAlign - 1) / kAlign * kAlign - sizeof(Fields);

struct Header {
    Fields f;
    uint8_t front[kFrontZone];
};
static_assert(sizeof(Header) % kAlign == 0, "user bytes must be aligned like malloc's result");
static_assert(kFrontZone >= 8, "front red zone of at least 8 bytes");

template <size_t N>
struct Pattern {
    uint8_t b[N];
    constexpr explicit Pattern(uint8_t fill) : b{} {
        for (auto &x : b) x = fill;
    }
};
constexpr Pattern<kFrontZone> kFrontPattern(kFrontFill);
constexpr Pattern<kBackZone> kBackPattern(kBackFill);

constexpr unsigned kTagCache = 64;

struct TagCacheEntry {
    const char *src;
    Tag *tag;
};

struct State {
    std::mutex mu;
    Fields **table = nullptr;  // null marks a free entry; at least one is always free
    size_t ntable = 0;
    unsigned table_bits = 0;  // ntable == 1 << table_bits
    size_t nblocks = 0;
    GuardNode **slots = nullptr;  // sorted by slot address
    size_t nslots = 0;
    size_t slots_cap = 0;
    Tag *tags = nullptr;
    TagCacheEntry tag_cache[kTagCache] = {};
    long fail_countdown = 0;
};

constinit State st;

unsigned hash_ptr(const void *p, unsigned bits) {
    auto x = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) >> 3);
    return static_cast<unsigned>((x * 2654435769u) >> (32 - bits));
}

uint8_t *user_of(Fields *f) { return reinterpret_cast<uint8_t *>(f) + sizeof(Header); }
Header *header_of(Fields *f) { return static_cast<Header *>(static_cast<void *>(f)); }

constexpr size_t kNotFound = SIZE_MAX;

// The table entry of the block whose user bytes start at p, or kNotFound; reads no memory of p
// itself.
size_t entry_locked(const void *p) {
    if (!p || !st.ntable) return kNotFound;
    auto *f = reinterpret_cast<Fields *>(reinterpret_cast<uintptr_t>(p) - sizeof(Header));
    const size_t mask = st.ntable - 1;
    for (size_t i = hash_ptr(f, st.table_bits);; i = (i + 1) & mask) {
        if (st.table[i] == f) return i;
        if (!st.table[i]) return kNotFound;
    }
}

// The block whose user bytes start at p, or null.
Fields *find_locked(const void *p) {
    size_t i = entry_locked(p);
    return i == kNotFound ? nullptr : st.table[i];
}

void place_locked(Fields **table, size_t mask, unsigned bits, Fields *f) {
    size_t i = hash_ptr(f, bits);
    while (table[i]) i = (i + 1) & mask;
    table[i] = f;
}

void grow_locked() {
    unsigned bits = st.ntable ? st.table_bits + 1 : 8;
    size_t n = size_t{1} << bits;
    auto **nt = static_cast<Fields **>(calloc(n, sizeof(Fields *)));
    if (!nt) return;  // fuller, still correct while an entry is free
    for (size_t i = 0; i < st.ntable; ++i)
        if (st.table[i]) place_locked(nt, n - 1, bits, st.table[i]);
    free(st.table);
    st.table = nt;
    st.ntable = n;
    st.table_bits = bits;
}

bool insert_locked(Fields *f) {
    if ((st.nblocks + 1) * 4 > st.ntable * 3) grow_locked();
    if (st.nblocks + 1 >= st.ntable) return false;  // one entry stays free: every probe ends
    place_locked(st.table, st.ntable - 1, st.table_bits, f);
    ++st.nblocks;
    return true;
}

// Empties entry i; the entries behind it in its run move up so that every block stays reachable
// from its home entry.
void erase_locked(size_t i) {
    const size_t mask = st.ntable - 1;
    for (size_t j = (i + 1) & mask; st.table[j]; j = (j + 1) & mask) {
        const size_t home = hash_ptr(st.table[j], st.table_bits);
        // The block at j stays when its home lies cyclically in (i, j].
        const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        st.table[i] = st.table[j];
        i = j;
    }
    st.table[i] = nullptr;
    --st.nblocks;
}

Tag *find_tag_locked(const char *text) {
    for (Tag *t = st.tags; t; t = t->next)
        if (!strcmp(t->text(), text)) return t;
    return nullptr;
}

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
    if (!insert_locked(f)) {
        free(base);
        return nullptr;
    }
    memcpy(header_of(f)->front, kFrontPattern.b, kFrontZone);
    memcpy(user_of(f) + size, kBackPattern.b, kBackZone);
    ++tag->blocks;
    tag->bytes += size;
    return user_of(f);
}

// Null when the red zones and magic are intact, else what is wrong.
const char *damage_of(Fields *f) {
    if (f->magic != kMagicLive && f->magic != kMagicFreed) return "header overwritten";
    if (memcmp(header_of(f)->front, kFrontPattern.b, kFrontZone)) return "front red zone overwritten";
    if (memcmp(user_of(f) + f->size, kBackPattern.b, kBackZone)) return "back red zone overwritten";
    return nullptr;
}

void describe(char *buf, size_t size, Fields *f, const char *what) {
    // With the magic gone the rest of the header is not to be trusted either.
    if (f->magic != kMagicLive && f->magic != kMagicFreed) {
        snprintf(buf, size, "block %p: header overwritten (magic 0x%08x)", static_cast<void *>(user_of(f)),
                 static_cast<unsigned>(f->magic));
        return;
    }
    snprintf(buf, size, "block %p size %zu from %s:%d%s%s", static_cast<void *>(user_of(f)), f->size,
             f->tag->text(), f->line, what ? ": " : "", what ? what : "");
}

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
    Fields *f = st.table[i];
    erase_locked(i);
    --f->tag->blocks;
    f->tag->bytes -= f->size;
    f->magic = 0;
    free(f);
}

// Gives up the block of table entry i: its guard slots are emptied now, its memory goes now or with
// its last hold.
void drop_locked(size_t i) {
    Fields *f = st.table[i];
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
    Fields *f = st.table[i];
    const char *damage = damage_of(f);
    if (!damage && f->magic == kMagicFreed) damage = "freed twice";
    if (damage) {
        describe(report, size, f, damage);
        return kNotFound;
    }
    return i;
}

}  // namespace

BlockState slab_state(const void *p) {
    std::lock_guard<std::mutex> lock(st.mu);
    Fields *f = find_locked(p);
    if (!f) return BlockState::none;
    return f->magic == kMagicLive ? BlockState::live : BlockState::freed;
}

BlockState slab_hold(const void *p) {
    std::lock_guard<std::mutex> lock(st.mu);
    Fields *f = find_locked(p);
    if (!f) return BlockState::none;
    if (f->magic != kMagicLive) return BlockState::freed;
    ++f->holds;
    return BlockState::live;
}

bool slab_release(const void *p) {
    std::lock_guard<std::mutex> lock(st.mu);
    size_t i = entry_locked(p);
    if (i == kNotFound || !st.table[i]->holds) return false;
    Fields *f = st.table[i];
    if (--f->holds == 0 && f->magic == kMagicFreed) release_locked(i);
    return true;
}

GuardBind slab_guard_bind(void **slot) {
    std::lock_guard<std::mutex> lock(st.mu);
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
        if (checked_locked(block, report, sizeof report) != kNotFound) {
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
        size_t i = checked_locked(block, report, sizeof report);
        if (i != kNotFound) {
            drop_locked(i);
            return;
        }
    }
    crashdump_fatalmsg(src, line, "slab_cbcontext_free", "%s", report);
}

ULK_EXPORT int slab_is_block(const void *p) { return slab_state(p) == BlockState::live; }

ULK_EXPORT char *slab_object_info(const void *p, char *buf, size_t size) {
    if (!buf || !size) return buf;
    std::lock_guard<std::mutex> lock(st.mu);
    Fields *f = find_locked(p);
    if (!f)
        snprintf(buf, size, "%p: not a slab block", p);
    else
        describe(buf, size, f, f->magic == kMagicLive ? nullptr : "freed");
    return buf;
}

ULK_EXPORT int slab_guard_add(void **slot) {
    if (!slot || slab_state(*slot) != BlockState::live) return -1;
    return slab_guard_bind(slot) == GuardBind::attached ? 0 : -1;
}

ULK_EXPORT void slab_guard_remove(void **slot) {
    if (!slot) return;
    std::lock_guard<std::mutex> lock(st.mu);
    if (GuardNode *n = guard_find_locked(slot)) guard_detach_locked(n);
}

// Logs under the allocator's lock: a log sink must not allocate from this allocator.
ULK_EXPORT int slab_check_redzone_with_why(const char *why) {
    std::lock_guard<std::mutex> lock(st.mu);
    int bad = 0;
    char text[256];
    for (size_t i = 0; i < st.ntable; ++i) {
        Fields *f = st.table[i];
        if (!f) continue;
        if (const char *damage = damage_of(f)) {
            describe(text, sizeof text, f, damage);
            errmsg("slab_check_redzone(%s): %s", why ? why : "", text);
            ++bad;
        }
    }
    return bad;
}

ULK_EXPORT void slab_dump_for_debug(const char *name) {
    std::lock_guard<std::mutex> lock(st.mu);
    const char *n = name ? name : "";
    long blocks = 0;
    size_t bytes = 0;
    for (Tag *t = st.tags; t; t = t->next) {
        blocks += t->blocks;
        bytes += t->bytes;
    }
    debugmsg("%s: slab: %ld blocks, %zu bytes in use", n, blocks, bytes);
    for (Tag *t = st.tags; t; t = t->next)
        if (t->blocks) debugmsg("%s: slab: %s: %ld blocks, %zu bytes", n, t->text(), t->blocks, t->bytes);
}

// Blocks go back to the system as they are freed; nothing is cached.
ULK_EXPORT void slab_reap(void) {}

ULK_EXPORT long slab_blocks_in_use(const char *tag) {
    std::lock_guard<std::mutex> lock(st.mu);
    long n = 0;
    for (Tag *t = st.tags; t; t = t->next)
        if (!tag || !strcmp(t->text(), tag)) n += t->blocks;
    return n;
}

ULK_EXPORT size_t slab_bytes_in_use(const char *tag) {
    std::lock_guard<std::mutex> lock(st.mu);
    size_t n = 0;
    for (Tag *t = st.tags; t; t = t->next)
        if (!tag || !strcmp(t->text(), tag)) n += t->bytes;
    return n;
}

ULK_EXPORT void slab_fail_nth(long n) {
    std::lock_guard<std::mutex> lock(st.mu);
    st.fail_countdown = n > 0 ? n : 0;
}

}  // extern "C"
