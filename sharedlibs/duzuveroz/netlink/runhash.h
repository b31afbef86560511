// A hash of the first record of each group of a sorted index, for the route look-ups: one probe
// answers "which route of this table and prefix length has this masked destination" without
// descending the tree.
//
// It is an accelerator only, and costs nothing until a look-up wants it: the owner builds it in
// one pass over its index on the first look-up (build), keeps it current from then on, and it is
// freed when its last group goes (built again by the next look-up). Open addressing with linear
// probing over two arrays in one block: the groups' full hashes (0 marks an empty slot), which a
// probe, a growth and a deletion read alone, and the records, read only where the hash matches.
// A slot is 8 bytes on the 32-bit target, 12 on 64-bit hosts. It grows above 3/4 load and shrinks
// below 1/8. When it cannot be had (memory short) it is lost, and the look-ups probe the tree
// instead, until the index empties. The slot handling is one family-independent core
// (runhash.cpp, records as void pointers); RunHash<R> adds the typed look-ups whose record
// comparisons are the family's.
#pragma once

#include <cstdint>
#include <cstring>

#include "netlink/ctx.h"

namespace ruz {

// The 64-bit finaliser of MurmurHash3, folded to 32 bits.
inline uint32_t mix_hash(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return static_cast<uint32_t>(k);
}

class RunHashCore {
public:
    static constexpr uint32_t kMinSlots = 64;

    RunHashCore() = default;
    RunHashCore(const RunHashCore &) = delete;
    RunHashCore &operator=(const RunHashCore &) = delete;
    ~RunHashCore() { release(); }

    // True while the hash answers the look-ups; false before its first build, after its last
    // group went, and once lost.
    bool built() const { return hashes_ != nullptr; }
    // True once the hash could not be had (memory short): the look-ups probe the tree.
    bool lost() const { return lost_; }
    uint32_t slots() const { return hashes_ ? mask_ + 1 : 0; }
    uint32_t size() const { return count_; }

    // Makes an empty hash sized for n groups, to be filled by add; false (and lost) when memory
    // is short.
    bool start(uint32_t n);
    // Adds the first record r of a group not yet stored (during a build).
    void add(uint32_t h, void *r) {
        place(key(h), r);
        ++count_;
    }
    // Frees the hash and forgets a loss: the next look-up builds it again.
    void reset() {
        release();
        lost_ = false;
    }

    // Starts reading the first slot of hash h, so that several probes wait for memory together.
    void prefetch(uint32_t h) const {
        if (hashes_) __builtin_prefetch(&hashes_[key(h) & mask_]);
    }
    // If old is stored (under hash h), now takes its place.
    void replace(uint32_t h, const void *old, void *now);
    // If r is stored (under hash h), it goes; the hash shrinks when sparse and goes with its last
    // group.
    void erase(uint32_t h, const void *r);

protected:
    // Stored hashes are never 0 (the empty slot).
    static uint32_t key(uint32_t h) { return h ? h : 1; }
    // Adds r, a group not stored, growing above 3/4 load; the hash is lost when it cannot grow.
    void insert(uint32_t h, void *r);

    uint32_t *hashes_ = nullptr;  // the block: slots() hashes, then slots() records
    void **records_ = nullptr;
    uint32_t mask_ = 0;
    uint32_t count_ = 0;
    bool lost_ = false;

private:
    static uint32_t slots_for(uint32_t n);
    void place(uint32_t k, void *r) {
        uint32_t i = k & mask_;
        while (hashes_[i]) i = (i + 1) & mask_;
        hashes_[i] = k;
        records_[i] = r;
    }
    bool resize(uint32_t cap);
    void release();
};

template <class R>
class RunHash : public RunHashCore {
public:
    using RunHashCore::add;
    // Adds n first records at once, their slots read ahead together.
    void add(const uint32_t *h, R *const *r, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            __builtin_prefetch(&hashes_[key(h[i]) & mask_], 1);
            __builtin_prefetch(&records_[key(h[i]) & mask_], 1);
        }
        for (uint32_t i = 0; i < n; ++i) add(h[i], r[i]);
    }
    // The stored record of hash h that match accepts; null when none.
    template <class Match>
    R *find(uint32_t h, Match match) const {
        if (!hashes_) return nullptr;
        const uint32_t k = key(h);
        for (uint32_t i = k & mask_;; i = (i + 1) & mask_) {
            const uint32_t s = hashes_[i];
            if (!s) return nullptr;
            if (s == k && match(*static_cast<R *>(records_[i]))) return static_cast<R *>(records_[i]);
        }
    }
    // Makes r the stored record of its group: replaces the record of hash h that same accepts, or
    // adds r. Nothing while the hash is not built.
    template <class Same>
    void set(uint32_t h, R *r, Same same) {
        if (!hashes_) return;
        const uint32_t k = key(h);
        for (uint32_t i = k & mask_; hashes_[i]; i = (i + 1) & mask_) {
            if (hashes_[i] == k && same(*static_cast<R *>(records_[i]))) {
                records_[i] = r;
                return;
            }
        }
        insert(h, r);
    }
};

}  // namespace ruz
