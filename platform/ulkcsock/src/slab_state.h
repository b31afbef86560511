// The tagged allocator's state and what its three parts share: the blocks with their address
// table, tags and guard slots (slab.cpp), the pools (slab_pool.cpp), and the descriptions, checks
// and counters (slab_report.cpp). One mutex, st.mu, guards all of it; a function whose name ends
// in _locked is called with it held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "slab_internal.h"

namespace ulk::alloc {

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

inline unsigned hash_ptr(const void *p, unsigned bits, unsigned shift = 3) {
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

// A pool's chunks (slab_pool.cpp): kChunkBytes each, aligned to their size.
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

extern State st;

inline uint8_t *user_of(Fields *f) { return reinterpret_cast<uint8_t *>(f) + sizeof(Header); }
inline Header *header_of(Fields *f) { return static_cast<Header *>(static_cast<void *>(f)); }

inline uint32_t *bitmap(Chunk *c) { return static_cast<uint32_t *>(static_cast<void *>(c + 1)); }
inline bool in_use(Chunk *c, uint32_t i) { return (bitmap(c)[i >> 5] >> (i & 31)) & 1u; }
inline uint8_t *slot_at(Chunk *c, uint32_t i) {
    return reinterpret_cast<uint8_t *>(c) + c->pool->first + size_t{i} * c->pool->slot;
}

// Blocks (slab.cpp): the table entry of the block whose user bytes start at p (kNotFound when
// none) and the block itself (null); the counters of a source tag; the fail hook's count-down; a
// new block (null when memory is short or the fail hook fires).
size_t entry_locked(const void *p);
Fields *find_locked(const void *p);
Tag *tag_for_locked(const char *src);
bool injected_failure_locked();
void *alloc_locked(size_t size, const char *src, int line, bool zero);

// Pools (slab_pool.cpp): the chunk p lies in (null: none), the slot that starts at p (kNoSlot:
// none), the check before a pooled block is given up, its release, and where p stands when it
// lies in a chunk.
Chunk *chunk_of_locked(const void *p);
uint32_t slot_index(Chunk *c, const void *p);
uint32_t checked_slot_locked(Chunk *c, void *p, char *report, size_t size);
void pool_free_locked(Chunk *c, uint32_t i);
bool pooled_locked(const void *p, BlockState *state);

// Reports (slab_report.cpp): what is wrong with a block (null: nothing), and the one-line
// descriptions of a block and of a pooled slot.
const char *damage_of(Fields *f);
void describe(char *buf, size_t size, Fields *f, const char *what);
void describe_slot(char *buf, size_t size, Chunk *c, uint32_t i, const char *what);

}  // namespace ulk::alloc
