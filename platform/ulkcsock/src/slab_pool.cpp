// Pools: the blocks of one record type (one size, source and line) in fixed-size slots of
// chunks of kChunkBytes, aligned to their size, so the chunk of an address is found from the
// address alone. A chunk starts with its header and a bitmap of the slots in use; freed slots
// form a list through their first bytes. No per-block header, red zone or table entry: a pooled
// block takes no holds and no guard slots.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

#include <ulkcsock/slab.h>

#include "export.h"
#include "slab_state.h"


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

namespace ulk::alloc {

namespace {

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

}  // namespace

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

}  // namespace ulk::alloc

using namespace ulk;
using namespace ulk::alloc;

extern "C" {

ULK_EXPORT void *slab_pool_dcalloc(size_t size, const char *src, int line) {
    if (!src) src = "?";
    std::lock_guard<std::mutex> lock(st.mu);
    Pool *p = pool_for_locked(size, src, line);
    return p ? pool_alloc_locked(p) : alloc_locked(size, src, line, true);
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

}  // extern "C"
