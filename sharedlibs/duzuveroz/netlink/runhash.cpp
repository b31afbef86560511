// The family-independent core of the look-up hash (runhash.h): sizing, growth, deletion.
#include "netlink/runhash.h"

namespace ruz {

bool RunHashCore::start(uint32_t n) {
    if (lost_ || hashes_) return !lost_;
    if (!resize(slots_for(n))) {
        lost_ = true;
        return false;
    }
    return true;
}

void RunHashCore::insert(uint32_t h, void *r) {
    if (uint64_t{count_ + 1} * 4 > uint64_t{mask_ + 1} * 3 && !resize((mask_ + 1) * 2)) {
        release();
        lost_ = true;
        return;
    }
    add(h, r);
}

void RunHashCore::replace(uint32_t h, const void *old, void *now) {
    if (!hashes_) return;
    const uint32_t k = key(h);
    for (uint32_t i = k & mask_; hashes_[i]; i = (i + 1) & mask_) {
        if (hashes_[i] == k && records_[i] == old) {
            records_[i] = now;
            return;
        }
    }
}

void RunHashCore::erase(uint32_t h, const void *r) {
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

// The slots for n groups: a power of two, at most half full.
uint32_t RunHashCore::slots_for(uint32_t n) {
    uint32_t cap = kMinSlots;
    while (cap < (uint32_t{1} << 31) && uint64_t{cap} < uint64_t{n} * 2) cap *= 2;
    return cap;
}

// Moves the stored groups into cap slots; false (nothing changed) when memory is short.
bool RunHashCore::resize(uint32_t cap) {
    if (cap == 0 || cap < count_) return false;
    void *block = slab_dcalloc(cap, sizeof(uint32_t) + sizeof(void *), kRecordSource, __LINE__);
    if (!block) return false;
    uint32_t *old_hashes = hashes_;
    void **old_records = records_;
    const uint32_t old_cap = slots();
    hashes_ = static_cast<uint32_t *>(block);
    records_ = reinterpret_cast<void **>(hashes_ + cap);  // cap is even: the pointers stay aligned
    mask_ = cap - 1;
    for (uint32_t i = 0; i < old_cap; ++i)
        if (old_hashes[i]) place(old_hashes[i], old_records[i]);
    slab_cbcontext_free(old_hashes, kRecordSource, __LINE__);
    return true;
}

void RunHashCore::release() {
    slab_cbcontext_free(hashes_, kRecordSource, __LINE__);
    hashes_ = nullptr;
    records_ = nullptr;
    mask_ = count_ = 0;
}

}  // namespace ruz
