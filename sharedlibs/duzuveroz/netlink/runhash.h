// A hash of the first record of each group of a sorted index, for the route look-ups: one probe
// answers "which route of this table and prefix length has this masked destination" without
// descending the tree. Open addressing with linear probing; each slot keeps the group's full hash,
// so growing never reads the records. It is an accelerator only: when it cannot grow (memory
// short) it is dropped for good and the look-ups probe the tree instead.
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
    RunHash() = default;
    RunHash(const RunHash &) = delete;
    RunHash &operator=(const RunHash &) = delete;
    ~RunHash() { slab_cbcontext_free(slots_, kRecordSource, __LINE__); }

    // False once the hash was dropped for want of memory.
    bool complete() const { return !lost_; }

    // Starts reading the first slot of hash h, so that several probes wait for memory together.
    void prefetch(uint32_t h) const {
        if (slots_) __builtin_prefetch(&slots_[h & mask_]);
    }
    // The stored record of hash h that match accepts; null when none.
    template <class Match>
    R *find(uint32_t h, Match match) const {
        if (!slots_) return nullptr;
        for (uint32_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot &s = slots_[i];
            if (!s.record) return nullptr;
            if (s.hash == h && match(*s.record)) return s.record;
        }
    }
    // Makes r the stored record of its group: replaces the record of hash h that same accepts, or
    // adds r.
    template <class Same>
    void set(uint32_t h, R *r, Same same) {
        if (lost_) return;
        if (R **at = slot_of(h, same)) {
            *at = r;
            return;
        }
        if ((count_ + 1) * 10 > (mask_ + 1) * 7 && !grow()) {
            drop();
            return;
        }
        place(h, r);
        ++count_;
    }
    // If old is stored (under hash h), now takes its place.
    void replace(uint32_t h, const R *old, R *now) {
        if (R **at = slot_of(h, [&](const R &x) { return &x == old; })) *at = now;
    }
    // If r is stored (under hash h), it goes.
    void erase(uint32_t h, const R *r) {
        if (!slots_) return;
        uint32_t i = h & mask_;
        for (;; i = (i + 1) & mask_) {
            if (!slots_[i].record) return;
            if (slots_[i].record == r) break;
        }
        // Backward shift: a later entry of the same probe run moves into the hole unless its own
        // first slot lies cyclically after the hole.
        for (uint32_t j = (i + 1) & mask_; slots_[j].record; j = (j + 1) & mask_) {
            uint32_t k = slots_[j].hash & mask_;
            bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (stays) continue;
            slots_[i] = slots_[j];
            i = j;
        }
        slots_[i].record = nullptr;
        --count_;
    }

private:
    struct Slot {
        uint32_t hash;
        R *record;  // null: empty
    };

    template <class Same>
    R **slot_of(uint32_t h, Same same) {
        if (!slots_) return nullptr;
        for (uint32_t i = h & mask_;; i = (i + 1) & mask_) {
            Slot &s = slots_[i];
            if (!s.record) return nullptr;
            if (s.hash == h && same(*s.record)) return &s.record;
        }
    }
    void place(uint32_t h, R *r) {
        uint32_t i = h & mask_;
        while (slots_[i].record) i = (i + 1) & mask_;
        slots_[i] = Slot{h, r};
    }
    bool grow() {
        uint32_t cap = slots_ ? (mask_ + 1) * 2 : 1024;
        if (cap == 0) return false;
        Slot *old = slots_;
        uint32_t old_cap = slots_ ? mask_ + 1 : 0;
        slots_ = static_cast<Slot *>(slab_dcalloc(cap, sizeof(Slot), kRecordSource, __LINE__));
        if (!slots_) {
            slots_ = old;
            return false;
        }
        mask_ = cap - 1;
        for (uint32_t i = 0; i < old_cap; ++i)
            if (old[i].record) place(old[i].hash, old[i].record);
        slab_cbcontext_free(old, kRecordSource, __LINE__);
        return true;
    }
    void drop() {
        lost_ = true;
        slab_cbcontext_free(slots_, kRecordSource, __LINE__);
        slots_ = nullptr;
        mask_ = count_ = 0;
    }

    Slot *slots_ = nullptr;
    uint32_t mask_ = 0;
    uint32_t count_ = 0;
    bool lost_ = false;
};

}  // namespace ruz
