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
// Records that come by the hundred thousand (the cache's routes, addresses, links, ...) live in
// pools instead (slab_pool_dcalloc, see "Pools" below): fixed slots in chunks of their own, found
// from the address alone, with a bitmap that tells a live slot from a free one.
//
// One mutex guards all of it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

#include <ulkcsock/log.h>
#include <ulkcsock/slab.h>

#include "export.h"
#include "slab_internal.h"

// Under AddressSanitizer the free slots of the pools are poisoned, so a use after free of a pooled
// record is caught like one of a malloc'd block.
#if defined(__SANITIZE_ADDRESS__)
#define ULK_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ULK_POOL_ASAN 1
#endif
#endif
#ifdef ULK_POOL_ASAN
#include <sanitizer/asan_interface.h>
#define ULK_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ULK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define ULK_POISON(p, n) ((void)(p), (void)(n))
#define ULK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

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

unsigned hash_ptr(const void *p, unsigned bits, unsigned shift = 3) {
    auto x = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) >> shift);
    return static_cast<unsigned>((x * 2654435769u) >> (32 - bits));
}

constexpr size_t kNotFound = SIZE_MAX;

// An open-addressed set of addresses (linear probing, at most three quarters full, one entry
// always free so that every probe ends). A lookup reads only the table, never the memory the
// addresses name. Shift drops the address bits that are the same for every member's
// neighbours (the alignment of the members).
template <class T, unsigned Shift>
struct AddrTable {
    T **v = nullptr;  // null marks a free entry
    size_t n = 0;
    unsigned bits = 0;  // n == 1 << bits
    size_t count = 0;

    size_t home(const T *x) const { return hash_ptr(x, bits, Shift); }
    // The entry of x, or kNotFound.
    size_t find(const T *x) const {
        if (!n) return kNotFound;
        for (size_t i = home(x);; i = (i + 1) & (n - 1)) {
            if (v[i] == x) return i;
            if (!v[i]) return kNotFound;
        }
    }
    static void place(T **t, size_t mask, unsigned b, T *x) {
        size_t i = hash_ptr(x, b, Shift);
        while (t[i]) i = (i + 1) & mask;
        t[i] = x;
    }
    void grow() {
        unsigned nb = n ? bits + 1 : 8;
        size_t nn = size_t{1} << nb;
        auto **nt = static_cast<T **>(calloc(nn, sizeof(T *)));
        if (!nt) return;  // fuller, still correct while an entry is free
        for (size_t i = 0; i < n; ++i)
            if (v[i]) place(nt, nn - 1, nb, v[i]);
        free(v);
        v = nt;
        n = nn;
        bits = nb;
    }
    bool insert(T *x) {
        if ((count + 1) * 4 > n * 3) grow();
        if (count + 1 >= n) return false;  // one entry stays free: every probe ends
        place(v, n - 1, bits, x);
        ++count;
        return true;
    }
    // Empties entry i; the entries behind it in its run move up so that every member stays
    // reachable from its home entry.
    void erase(size_t i) {
        const size_t mask = n - 1;
        for (size_t j = (i + 1) & mask; v[j]; j = (j + 1) & mask) {
            const size_t h = home(v[j]);
            // The member at j stays when its home lies cyclically in (i, j].
            const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
            if (stays) continue;
            v[i] = v[j];
            i = j;
        }
        v[i] = nullptr;
        --count;
    }
};

// Pools: the blocks of one record type (one size, source and line) in fixed-size slots of
// chunks of kChunkBytes, aligned to their size, so the chunk of an address is found from the
// address alone. A chunk starts with its header and a bitmap of the slots in use; freed slots
// form a list through their first bytes. No per-block header, red zone or table entry.
constexpr unsigned kChunkShift = 16;
constexpr size_t kChunkBytes = size_t{1} << kChunkShift;
constexpr uint32_t kMagicChunk = 0x43484e4b;  // "CHNK"
constexpr size_t kSlotAlign = 8;
constexpr unsigned kMaxPools = 32;
constexpr uint32_t kNoSlot = UINT32_MAX;

struct Pool;

struct Chunk {
    uint32_t magic;
    uint32_t live;  // slots in use
    Pool *pool;
    Chunk *prev, *next;  // in the pool's list of chunks with a free slot
    uint32_t fresh;      // slots [fresh, nslots) were never handed out
    uint32_t free_head;  // 1 + index of the first freed slot, 0 when none
};

struct Pool {
    size_t size;  // bytes asked for
    size_t slot;  // bytes a slot takes
    const char *src;
    int line;
    Tag *tag;
    uint32_t nslots;  // per chunk
    uint32_t first;   // offset of slot 0 in its chunk
    Chunk *open;      // chunks with a free slot
    Chunk *spare;     // an empty chunk kept mapped for the next burst (given back by slab_reap)
    Chunk *ahead;     // chunks mapped ahead by a bulk pool's last mapping, never used yet
    long chunks;      // mapped, spare and ahead included
};

struct State {
    std::mutex mu;
    AddrTable<Fields, 3> blocks;
    GuardNode **slots = nullptr;  // sorted by slot address
    size_t nslots = 0;
    size_t slots_cap = 0;
    Tag *tags = nullptr;
    TagCacheEntry tag_cache[kTagCache] = {};
    long fail_countdown = 0;
    AddrTable<Chunk, kChunkShift> chunks;
    Pool pools[kMaxPools] = {};
    unsigned npools = 0;
};

constinit State st;

uint8_t *user_of(Fields *f) { return reinterpret_cast<uint8_t *>(f) + sizeof(Header); }
Header *header_of(Fields *f) { return static_cast<Header *>(static_cast<void *>(f)); }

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

// Pools.

uint32_t *bitmap(Chunk *c) { return static_cast<uint32_t *>(static_cast<void *>(c + 1)); }
bool in_use(Chunk *c, uint32_t i) { return (bitmap(c)[i >> 5] >> (i & 31)) & 1u; }
uint8_t *slot_at(Chunk *c, uint32_t i) {
    return reinterpret_cast<uint8_t *>(c) + c->pool->first + size_t{i} * c->pool->slot;
}

// The pool of blocks of size bytes from src:line, made on first use; null when there is none
// (no room for another pool, a size a chunk cannot hold a few of, or no memory for the tag).
Pool *pool_for_locked(size_t size, const char *src, int line) {
    for (unsigned i = 0; i < st.npools; ++i) {
        Pool &p = st.pools[i];
        if (p.size == size && p.line == line && p.src == src) return &p;
    }
    if (st.npools == kMaxPools || !size || size > kChunkBytes / 16) return nullptr;
    Tag *tag = tag_for_locked(src);
    if (!tag) return nullptr;
    Pool &p = st.pools[st.npools++];
    p = Pool{};
    p.size = size;
    p.slot = (size + kSlotAlign - 1) / kSlotAlign * kSlotAlign;
    p.src = src;
    p.line = line;
    p.tag = tag;
    // The bitmap (one bit a slot) and the slots share the chunk behind its header.
    size_t n = (kChunkBytes - sizeof(Chunk)) * 8 / (p.slot * 8 + 1);
    size_t first = 0;
    for (;; --n) {
        first = (sizeof(Chunk) + (n + 31) / 32 * 4 + kAlign - 1) / kAlign * kAlign;
        if (first + n * p.slot <= kChunkBytes) break;
    }
    p.nslots = static_cast<uint32_t>(n);
    p.first = static_cast<uint32_t>(first);
    return &p;
}

void open_push(Pool *p, Chunk *c) {
    c->prev = nullptr;
    c->next = p->open;
    if (p->open) p->open->prev = c;
    p->open = c;
}

void open_remove(Pool *p, Chunk *c) {
    if (c->prev)
        c->prev->next = c->next;
    else if (p->open == c)
        p->open = c->next;
    if (c->next) c->next->prev = c->prev;
    c->prev = c->next = nullptr;
}

// A new chunk, aligned to its size; null when the system has no memory or the chunk table is full.
// A pool's first chunk takes its pages as they are touched (a type with a few records costs a
// page or two); a further chunk means a bulk of records, and has its pages faulted in now, in one
// call rather than one fault at a time on first touch. A pool that keeps growing maps several
// chunks at once (one chunk more for every 64 it holds, up to 8), so a full routing table takes
// a few hundred mappings rather than a thousand; the others wait on the pool's ahead list.
Chunk *chunk_map_locked(Pool *p) {
    const size_t batch = p->chunks < 64 ? 1 : p->chunks < 8 * 64 ? static_cast<size_t>(p->chunks / 64) : 8;
    const size_t bytes = batch * kChunkBytes;
    const size_t reserve = bytes + kChunkBytes;
    void *r = mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (r == MAP_FAILED) return nullptr;
    const auto base = reinterpret_cast<uintptr_t>(r);
    const uintptr_t at = (base + kChunkBytes - 1) & ~(kChunkBytes - 1);
    const int populate = p->chunks ? MAP_POPULATE : 0;
    void *m = mmap(reinterpret_cast<void *>(at), bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | populate, -1, 0);
    if (m == MAP_FAILED) {
        munmap(r, reserve);
        return nullptr;
    }
    if (at > base) munmap(r, at - base);
    if (at + bytes < base + reserve) munmap(reinterpret_cast<void *>(at + bytes), base + reserve - at - bytes);
    Chunk *first = nullptr;
    for (size_t i = 0; i < batch; ++i) {
        auto *c = reinterpret_cast<Chunk *>(at + i * kChunkBytes);
        if (!st.chunks.insert(c)) {
            munmap(c, bytes - i * kChunkBytes);  // this one and the rest
            break;
        }
        *c = Chunk{kMagicChunk, 0, p, nullptr, nullptr, 0, 0};  // the bitmap is zero, as mapped
        ULK_POISON(slot_at(c, 0), size_t{p->nslots} * p->slot);
        ++p->chunks;
        if (!first) {
            first = c;
        } else {
            c->next = p->ahead;
            p->ahead = c;
        }
    }
    return first;
}

void chunk_unmap_locked(Chunk *c) {
    st.chunks.erase(st.chunks.find(c));
    --c->pool->chunks;
    ULK_UNPOISON(c, kChunkBytes);  // the shadow must not outlive the mapping
    munmap(c, kChunkBytes);
}

void release_ahead_locked(Pool *p) {
    while (Chunk *c = p->ahead) {
        p->ahead = c->next;
        chunk_unmap_locked(c);
    }
}

void *pool_alloc_locked(Pool *p) {
    if (injected_failure_locked()) return nullptr;
    Chunk *c = p->open;
    if (!c && (c = p->ahead)) {
        p->ahead = c->next;
        c->next = nullptr;
    } else if (!c) {
        c = p->spare;
        p->spare = nullptr;
        if (!c && !(c = chunk_map_locked(p))) return nullptr;
    }
    if (!p->open) open_push(p, c);
    uint32_t i;
    if (c->free_head) {
        i = c->free_head - 1;
        ULK_UNPOISON(slot_at(c, i), p->slot);
        memcpy(&c->free_head, slot_at(c, i), sizeof c->free_head);
    } else {
        i = c->fresh++;
        ULK_UNPOISON(slot_at(c, i), p->slot);
    }
    bitmap(c)[i >> 5] |= 1u << (i & 31);
    if (++c->live == p->nslots) open_remove(p, c);
    ++p->tag->blocks;
    p->tag->bytes += p->size;
    uint8_t *b = slot_at(c, i);
    memset(b, 0, p->slot);
    return b;
}

// The chunk whose slot p may be, from p's address alone (no memory at p is read); null when p
// lies in no chunk.
Chunk *chunk_of_locked(const void *p) {
    if (!st.chunks.count || !p) return nullptr;
    auto *c = reinterpret_cast<Chunk *>(reinterpret_cast<uintptr_t>(p) & ~(kChunkBytes - 1));
    return st.chunks.find(c) == kNotFound ? nullptr : c;
}

// The index of the slot that starts at p, or kNoSlot when no slot of c starts there.
uint32_t slot_index(Chunk *c, const void *p) {
    const Pool *pool = c->pool;
    const size_t off = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(c);
    if (off < pool->first || (off - pool->first) % pool->slot) return kNoSlot;
    const size_t i = (off - pool->first) / pool->slot;
    return i < pool->nslots ? static_cast<uint32_t>(i) : kNoSlot;
}

// Slot i of c, in use, goes back to its chunk's free list; an emptied chunk becomes the pool's
// spare, or goes back to the system when the pool has one already.
void pool_free_locked(Chunk *c, uint32_t i) {
    Pool *p = c->pool;
    bitmap(c)[i >> 5] &= ~(1u << (i & 31));
    --p->tag->blocks;
    p->tag->bytes -= p->size;
    memcpy(slot_at(c, i), &c->free_head, sizeof c->free_head);
    c->free_head = i + 1;
    ULK_POISON(slot_at(c, i), p->slot);
    if (c->live-- == p->nslots) open_push(p, c);
    if (c->live) return;
    open_remove(p, c);
    // The pool shrinks: what it mapped ahead goes back.
    release_ahead_locked(p);
    if (p->spare) {
        chunk_unmap_locked(c);
        return;
    }
    c->fresh = 0;
    c->free_head = 0;
    // The spare keeps its mapping but not its pages: a table emptied must not stay resident. Its
    // slots read as zeros again (every slot is cleared when handed out anyway); the header and
    // the bitmap, all zeros now, stay.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t kept = (p->first + page - 1) / page * page;
    if (kept < kChunkBytes) madvise(reinterpret_cast<uint8_t *>(c) + kept, kChunkBytes - kept, MADV_DONTNEED);
    p->spare = c;
}

void describe_slot(char *buf, size_t size, Chunk *c, uint32_t i, const char *what) {
    snprintf(buf, size, "block %p size %zu from %s:%d%s%s", static_cast<void *>(slot_at(c, i)), c->pool->size,
             c->pool->tag->text(), c->pool->line, what ? ": " : "", what ? what : "");
}

// Checks that p, in chunk c, may be given up; returns its slot, or fills report and returns
// kNoSlot when it may not.
uint32_t checked_slot_locked(Chunk *c, void *p, char *report, size_t size) {
    uint32_t i = slot_index(c, p);
    if (i == kNoSlot) {
        snprintf(report, size, "%p: not a slab block", p);
        return kNoSlot;
    }
    if (!in_use(c, i)) {
        describe_slot(report, size, c, i, "freed twice");
        return kNoSlot;
    }
    return i;
}

// Where p stands if it lies in a chunk: live or none (a free slot, or no slot start).
bool pooled_locked(const void *p, BlockState *state) {
    Chunk *c = chunk_of_locked(p);
    if (!c) return false;
    uint32_t i = slot_index(c, p);
    *state = i != kNoSlot && in_use(c, i) ? BlockState::live : BlockState::none;
    return true;
}

}  // namespace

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

ULK_EXPORT void *slab_pool_dcalloc(size_t size, const char *src, int line) {
    if (!src) src = "?";
    std::lock_guard<std::mutex> lock(st.mu);
    Pool *p = pool_for_locked(size, src, line);
    return p ? pool_alloc_locked(p) : alloc_locked(size, src, line, true);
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

ULK_EXPORT char *slab_object_info(const void *p, char *buf, size_t size) {
    if (!buf || !size) return buf;
    std::lock_guard<std::mutex> lock(st.mu);
    if (Chunk *c = chunk_of_locked(p)) {
        uint32_t i = slot_index(c, p);
        if (i == kNoSlot)
            snprintf(buf, size, "%p: not a slab block", p);
        else
            describe_slot(buf, size, c, i, in_use(c, i) ? nullptr : "freed");
        return buf;
    }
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
    for (size_t i = 0; i < st.blocks.n; ++i) {
        Fields *f = st.blocks.v[i];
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

// Blocks go back to the system as they are freed, and a pool's chunks as they empty; what is
// cached is each pool's spare chunk.
ULK_EXPORT void slab_reap(void) {
    std::lock_guard<std::mutex> lock(st.mu);
    for (unsigned i = 0; i < st.npools; ++i) {
        Pool &p = st.pools[i];
        release_ahead_locked(&p);
        if (!p.spare) continue;
        chunk_unmap_locked(p.spare);
        p.spare = nullptr;
    }
}

ULK_EXPORT long slab_pool_chunks(void) {
    std::lock_guard<std::mutex> lock(st.mu);
    long n = 0;
    for (unsigned i = 0; i < st.npools; ++i) n += st.pools[i].chunks;
    return n;
}

ULK_EXPORT size_t slab_pool_slot_size(size_t size) {
    return size && size <= kChunkBytes / 16 ? (size + kSlotAlign - 1) / kSlotAlign * kSlotAlign : 0;
}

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
