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
// instead, until the index empties.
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

template <class R>
class RunHash {
public:
    static constexpr uint32_t kMinSlots = 64;

    RunHash() = default;
    RunHash(const RunHash &) = delete;
    RunHash &operator=(const RunHash &) = delete;
    ~RunHash() { release(); }

    // True while the hash answers the look-ups; false before its first build, after its last
    // group went, and once lost.
    bool built() const { return hashes_ != nullptr; }
    // True once the hash could not be had (memory short): the look-ups probe the tree.
    bool lost() const { return lost_; }
    uint32_t slots() const { return hashes_ ? mask_ + 1 : 0; }
    uint32_t size() const { return count_; }

    // Makes an empty hash sized for n groups, to be filled by add; false (and lost) when memory
    // is short.
    bool start(uint32_t n) {
        if (lost_ || hashes_) return !lost_;
        if (!resize(slots_for(n))) {
            lost_ = true;
            return false;
        }
        return true;
    }
    // Adds the first record r of a group not yet stored (during a build).
    void add(uint32_t h, R *r) {
        place(key(h), r);
        ++count_;
    }
    // Adds n such records at once, their slots read ahead together.
    void add(const uint32_t *h, R *const *r, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            __builtin_prefetch(&hashes_[key(h[i]) & mask_], 1);
            __builtin_prefetch(&records_[key(h[i]) & mask_], 1);
        }
        for (uint32_t i = 0; i < n; ++i) add(h[i], r[i]);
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
    // The stored record of hash h that match accepts; null when none.
    template <class Match>
    R *find(uint32_t h, Match match) const {
        if (!hashes_) return nullptr;
        const uint32_t k = key(h);
        for (uint32_t i = k & mask_;; i = (i + 1) & mask_) {
            const uint32_t s = hashes_[i];
            if (!s) return nullptr;
            if (s == k && match(*records_[i])) return records_[i];
        }
    }
    // Makes r the stored record of its group: replaces the record of hash h that same accepts, or
    // adds r. Nothing while the hash is not built.
    template <class Same>
    void set(uint32_t h, R *r, Same same) {
        if (!hashes_) return;
        if (R **at = slot_of(h, same)) {
            *at = r;
            return;
        }
        if (uint64_t{count_ + 1} * 4 > uint64_t{mask_ + 1} * 3 && !resize((mask_ + 1) * 2)) {
            release();
            lost_ = true;
            return;
        }
        add(h, r);
    }
    // If old is stored (under hash h), now takes its place.
    void replace(uint32_t h, const R *old, R *now) {
        if (R **at = slot_of(h, [&](const R &x) { return &x == old; })) *at = now;
    }
    // If r is stored (under hash h), it goes; the hash shrinks when sparse and goes with its last
    // group.
    void erase(uint32_t h, const R *r) {
        if (!hashes_) return;
        const uint32_t k = key(h);
        uint32_t i = k & mask_;
        for (;; i = (i + 1) & mask_) {
            if (!hashes_[i]) return;
            if (hashes_[i] == k && records_[i] == r) break;
        }
        // Backward shift: a later entry of the same probe run moves into the hole unless its own
        // first slot lies cyclically after the hole.
        for (uint32_t j = (i + 1) & mask_; hashes_[j]; j = (j + 1) & mask_) {
            uint32_t home = hashes_[j] & mask_;
            bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
            if (stays) continue;
            hashes_[i] = hashes_[j];
            records_[i] = records_[j];
            i = j;
        }
        hashes_[i] = 0;
        records_[i] = nullptr;
        if (--count_ == 0)
            release();
        else if (uint64_t{count_} * 8 < mask_ + 1 && mask_ + 1 > kMinSlots)
            resize(slots_for(count_));  // when memory is short it stays as large
    }

private:
    // Stored hashes are never 0 (the empty slot).
    static uint32_t key(uint32_t h) { return h ? h : 1; }
    // The slots for n groups: a power of two, at most half full.
    static uint32_t slots_for(uint32_t n) {
        uint32_t cap = kMinSlots;
        while (cap < (uint32_t{1} << 31) && uint64_t{cap} < uint64_t{n} * 2) cap *= 2;
        return cap;
    }

    template <class Same>
    R **slot_of(uint32_t h, Same same) {
        if (!hashes_) return nullptr;
        const uint32_t k = key(h);
        for (uint32_t i = k & mask_;; i = (i + 1) & mask_) {
            if (!hashes_[i]) return nullptr;
            if (hashes_[i] == k && same(*records_[i])) return &records_[i];
        }
    }
    void place(uint32_t k, R *r) {
        uint32_t i = k & mask_;
        while (hashes_[i]) i = (i + 1) & mask_;
        hashes_[i] = k;
        records_[i] = r;
    }
    // Moves the stored groups into cap slots; false (nothing changed) when memory is short.
    bool resize(uint32_t cap) {
        if (cap == 0 || cap < count_) return false;
        void *block = slab_dcalloc(cap, sizeof(uint32_t) + sizeof(R *), kRecordSource, __LINE__);
        if (!block) return false;
        uint32_t *old_hashes = hashes_;
        R **old_records = records_;
        const uint32_t old_cap = slots();
        hashes_ = static_cast<uint32_t *>(block);
        records_ = reinterpret_cast<R **>(hashes_ + cap);  // cap is even: the pointers stay aligned
        mask_ = cap - 1;
        for (uint32_t i = 0; i < old_cap; ++i)
            if (old_hashes[i]) place(old_hashes[i], old_records[i]);
        slab_cbcontext_free(old_hashes, kRecordSource, __LINE__);
        return true;
    }
    void release() {
        slab_cbcontext_free(hashes_, kRecordSource, __LINE__);
        hashes_ = nullptr;
        records_ = nullptr;
        mask_ = count_ = 0;
    }

    uint32_t *hashes_ = nullptr;  // the block: slots() hashes, then slots() records
    R **records_ = nullptr;
    uint32_t mask_ = 0;
    uint32_t count_ = 0;
    bool lost_ = false;
};

}  // namespace ruz
