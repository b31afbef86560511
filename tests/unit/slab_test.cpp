// The tagged allocator: counters per tag, red zones, the fail hook, guard slots and holds.
#include <gtest/gtest.h>
#include <ulkcsock.h>

#include "ruztest.h"
#include "slabtext.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using ruztest::slab_info;
using ruztest::slab_block_text;

// The tag is passed under two pointers with the same text, so the expected count of 3 holds only
// if tags are compared by their characters. The blocks ask for 10, 3 * 7 = 21 and strlen("hello")
// + 1 = 6 bytes, which makes 37; header and red zones are not part of the sum.
TEST(Slab, CountersPerTagComparedAsText) {
    static const char kTag[] = "unit/slab-tag";
    char same_text[sizeof kTag];
    memcpy(same_text, kTag, sizeof kTag);  // another pointer, the same text
    // Counters belong to the process, not to a test, so the exact numbers below need a tag that
    // nothing else is using at this moment.
    ASSERT_EQ(slab_blocks_in_use(kTag), 0);

    void *a = slab_dmalloc(10, kTag, 1);
    void *b = slab_dcalloc(3, 7, same_text, 2);
    char *c = slab_dstrdup("hello", kTag, 3);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(slab_blocks_in_use(kTag), 3);
    EXPECT_EQ(slab_bytes_in_use(kTag), 10u + 21u + 6u);
    // A null tag counts blocks over all tags. Other code in the process may hold some of its own,
    // hence "at least 3" instead of an exact number.
    EXPECT_GE(slab_blocks_in_use(nullptr), 3);
    EXPECT_STREQ(c, "hello");
    for (int i = 0; i < 21; ++i) EXPECT_EQ(static_cast<unsigned char *>(b)[i], 0) << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignof(std::max_align_t), 0u);
    EXPECT_EQ(slab_info(b), slab_block_text(b, 21, kTag, 2));

    slab_cbcontext_free(a, kTag, 4);
    slab_cbcontext_free(b, kTag, 5);
    slab_cbcontext_free(c, kTag, 6);
    // Freeing null must change nothing: had it counted as a free, the block counter would end at
    // -1 and not at 0.
    slab_cbcontext_free(nullptr, kTag, 7);
    EXPECT_EQ(slab_blocks_in_use(kTag), 0);
    EXPECT_EQ(slab_bytes_in_use(kTag), 0u);
}

// Follows one block through growing and shrinking. The old tag drops to 0 blocks and the new one
// is charged the full new size, 100 bytes and not the 96 added. Shrinking to 2 bytes keeps "ab",
// and a realloc of null then acts as a plain allocation.
TEST(Slab, ReallocKeepsContentsAndTakesTheNewTag) {
    static const char kOld[] = "unit/realloc-old";
    static const char kNew[] = "unit/realloc-new";
    auto *p = static_cast<char *>(slab_dmalloc(4, kOld, 10));
    ASSERT_NE(p, nullptr);
    memcpy(p, "abcd", 4);
    auto *q = static_cast<char *>(slab_drealloc(p, 100, kNew, 11));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(memcmp(q, "abcd", 4), 0);
    EXPECT_EQ(slab_blocks_in_use(kOld), 0);
    EXPECT_EQ(slab_bytes_in_use(kNew), 100u);
    EXPECT_EQ(slab_info(q), slab_block_text(q, 100, kNew, 11));
    auto *r = static_cast<char *>(slab_drealloc(q, 2, kNew, 12));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(memcmp(r, "ab", 2), 0);
    slab_cbcontext_free(r, kNew, 13);
    void *n = slab_drealloc(nullptr, 5, kNew, 14);
    // Exactly 5 also shows that the 2-byte block freed just before was taken off the tag's byte
    // count.
    EXPECT_EQ(slab_bytes_in_use(kNew), 5u);
    slab_cbcontext_free(n, kNew, 15);
}

TEST(Slab, ObjectInfoAndIsBlock) {
    int local = 0;
    char buf[256];
    // The expected text is built with the same %p conversion, because the C library chooses how a
    // pointer is printed.
    snprintf(buf, sizeof buf, "%p: not a slab block", static_cast<void *>(&local));
    EXPECT_EQ(slab_info(&local), buf);
    EXPECT_EQ(slab_is_block(&local), 0);
    EXPECT_EQ(slab_is_block(nullptr), 0);

    char *p = static_cast<char *>(slab_dmalloc(8, __FILE__, __LINE__));
    EXPECT_EQ(slab_is_block(p), 1);
    EXPECT_EQ(slab_is_block(p + 1), 0);  // inside a block is not a block
    char small[12];
    EXPECT_EQ(slab_object_info(p, small, sizeof small), small);
    // The description is longer than the 12-byte buffer, so it is cut to 11 characters plus the
    // terminating zero. The call still returns the buffer itself, which lets it be used directly
    // as a printf argument.
    EXPECT_EQ(strlen(small), sizeof small - 1);
    slab_cbcontext_free(p, __FILE__, __LINE__);
}

// Sizes that cannot be represented have to give null, not a small block. SIZE_MAX / 2 * 3 does not
// fit in size_t, and SIZE_MAX - 4 wraps as soon as the red zones are added: the 8 bytes behind the
// block alone would turn it into 3. Duplicating a null string gives null as well.
TEST(Slab, OverflowingCallocFails) {
    EXPECT_EQ(slab_dcalloc(SIZE_MAX / 2, 3, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(slab_dmalloc(SIZE_MAX - 4, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(slab_dstrdup(nullptr, __FILE__, __LINE__), nullptr);
}

TEST(Slab, RedZoneViolationsAreCountedAndLogged) {
    struct Case {
        const char *name;
        // For a block of 16 bytes, offset 16 is the first byte behind it and 23 = 16 + 7 the
        // eighth, so these two rows cover an 8-byte stretch of the back zone. Offset -1 is the
        // last byte of the front zone.
        long offset;  // byte written, relative to the block's start (size 16)
        const char *damage;
    };
    const Case cases[] = {
        {"one past the end", 16, "back red zone overwritten"},
        {"end of back zone", 23, "back red zone overwritten"},
        {"just before start", -1, "front red zone overwritten"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto *p = static_cast<unsigned char *>(slab_dmalloc(16, "unit/redzone", 20));
        ASSERT_NE(p, nullptr);
        // The original byte is kept so that the zone can be repaired below. Freeing the block with
        // the damage still in place would end the process, as the death tests show.
        unsigned char saved = p[c.offset];
        p[c.offset] = 0;
        // Opened inside the loop, after the allocation, so that it holds just this case's report
        // and the size check of 1 is exact.
        ruztest::LogCapture lines;
        // The check is given no block: it looks over the live ones and returns how many are
        // damaged. A block left damaged by an earlier test would therefore raise this 1.
        EXPECT_EQ(slab_check_redzone_with_why("unit test"), 1);
        ASSERT_EQ(lines.lines().size(), 1u);
        EXPECT_EQ(lines.lines()[0], "slab_check_redzone(unit test): " + slab_block_text(p, 16, "unit/redzone", 20) + ": " + c.damage);
        p[c.offset] = saved;
        EXPECT_EQ(slab_check_redzone_with_why("repaired"), 0);
        slab_cbcontext_free(p, "unit/redzone", 21);
    }
}

// The block's magic word, found by looking back from the user bytes (it opens the header).
uint32_t *magic_of(void *p) {
    // Must equal the word the allocator writes into a live block's header; if that changes, the
    // search finds nothing and the callers stop at their ASSERT_NE.
    const uint32_t live = 0x534c4142;
    auto *u = static_cast<unsigned char *>(p);
    // Goes back in steps of 4 bytes, up to 128, and takes the nearest match. Call it before the
    // word is overwritten, since afterwards there is nothing left to recognise.
    for (size_t back = 4; back <= 128; back += 4) {
        // Copied with memcpy because these bytes are not known to hold a uint32_t object until the
        // value matches.
        uint32_t w;
        memcpy(&w, u - back, 4);
        if (w == live) return reinterpret_cast<uint32_t *>(static_cast<void *>(u - back));
    }
    return nullptr;
}

// Once the magic is wrong, the size and tag stored beside it cannot be relied on. The report is
// therefore expected to give just the address and the bad word, unlike the red zone reports, which
// describe the whole block.
TEST(Slab, OverwrittenHeaderIsReportedWithoutTrustingIt) {
    void *p = slab_dmalloc(16, "unit/header", 1);
    uint32_t *magic = magic_of(p);
    ASSERT_NE(magic, nullptr);
    *magic = 0x41414141;
    ruztest::LogCapture lines;
    EXPECT_EQ(slab_check_redzone_with_why("header"), 1);
    char want[128];
    snprintf(want, sizeof want, "slab_check_redzone(header): block %p: header overwritten (magic 0x41414141)", p);
    EXPECT_EQ(lines.lines(), std::vector<std::string>{want});
    *magic = 0x534c4142;
    // Works because the magic has just been put back; with the bad word still there this free
    // would be fatal.
    slab_cbcontext_free(p, "unit/header", 2);
}

using SlabDeathTest = ::testing::Test;

TEST_F(SlabDeathTest, FreeingAnOverwrittenBlockIsACrashReport) {
    auto *p = static_cast<char *>(slab_dmalloc(8, "unit/death", 30));
    ASSERT_NE(p, nullptr);
    p[8] = 'x';
    std::string want = "FATAL: unit/free.c:31: slab_cbcontext_free: " + slab_block_text(p, 8, "unit/death", 30) +
                       ": back red zone overwritten";
    // EXPECT_DEATH runs the call in a child process and matches its standard error against a
    // regular expression. The text is quoted because characters such as the dot in "free.c" have a
    // meaning there.
    EXPECT_DEATH(slab_cbcontext_free(p, "unit/free.c", 31), ruztest::regex_quote(want));
    // The child's death left this process untouched, so the block is still live and still damaged
    // here. The red zone byte is restored first, or the real free on the next line would end the
    // test program.
    p[8] = static_cast<char>(0xfd);
    slab_cbcontext_free(p, "unit/death", 32);
}

TEST_F(SlabDeathTest, FreeingABlockWithOverwrittenHeaderIsACrashReport) {
    void *p = slab_dmalloc(16, "unit/header", 3);
    uint32_t *magic = magic_of(p);
    ASSERT_NE(magic, nullptr);
    *magic = 0;
    char want[160];
    // The magic is printed with eight digits, so an overwritten word of 0 appears as 0x00000000.
    snprintf(want, sizeof want, "FATAL: unit/free.c:4: slab_cbcontext_free: block %p: header overwritten (magic 0x00000000)", p);
    EXPECT_DEATH(slab_cbcontext_free(p, "unit/free.c", 4), ruztest::regex_quote(want));
    *magic = 0x534c4142;
    slab_cbcontext_free(p, "unit/header", 5);
}

TEST_F(SlabDeathTest, FreeingWhatIsNotABlockIsACrashReport) {
    int local = 0;
    char want[256];
    snprintf(want, sizeof want, "FATAL: unit/free.c:40: slab_cbcontext_free: %p: not a slab block",
             static_cast<void *>(&local));
    EXPECT_DEATH(slab_cbcontext_free(&local, "unit/free.c", 40), ruztest::regex_quote(want));
    // The second case uses an address one byte into a live block: being near a block is not
    // enough, and realloc makes the same check as free, under its own name and call site.
    char *p = static_cast<char *>(slab_dmalloc(8, "unit/death", 41));
    snprintf(want, sizeof want, "FATAL: unit/realloc.c:42: slab_drealloc: %p: not a slab block",
             static_cast<void *>(p + 1));
    EXPECT_DEATH(slab_drealloc(p + 1, 4, "unit/realloc.c", 42), ruztest::regex_quote(want));
    slab_cbcontext_free(p, "unit/death", 43);
}

// The hold keeps the freed block's memory and header in place, which is what lets the second free
// still describe the block and say "freed twice". The unlock at the end then releases it, and the
// tag's count returns to 0.
TEST_F(SlabDeathTest, FreeingAHeldBlockTwiceIsACrashReport) {
    char *p = static_cast<char *>(slab_dmalloc(8, "unit/death", 50));
    ASSERT_EQ(cbdata_lock(p), 0);
    slab_cbcontext_free(p, "unit/death", 51);
    std::string want = "FATAL: unit/free.c:52: slab_cbcontext_free: " + slab_block_text(p, 8, "unit/death", 50) + ": freed twice";
    EXPECT_DEATH(slab_cbcontext_free(p, "unit/free.c", 52), ruztest::regex_quote(want));
    cbdata_unlock(p);
    EXPECT_EQ(slab_blocks_in_use("unit/death"), 0);
}

// Counting starts when the hook is set, and it fires once: with n = 2 the calls give block, null,
// block, block, block, block. Six calls leave at least one success after the failure even for n =
// 5.
TEST(Slab, FailNthFailsExactlyTheNthAllocation) {
    for (long n : {1L, 2L, 5L}) {
        SCOPED_TRACE(n);
        slab_fail_nth(n);
        std::vector<void *> got;
        for (long i = 1; i <= 6; ++i) got.push_back(slab_dmalloc(4, "unit/failnth", static_cast<int>(i)));
        for (long i = 1; i <= 6; ++i) EXPECT_EQ(got[static_cast<size_t>(i - 1)] == nullptr, i == n) << i;
        // One entry is null, the allocation made to fail; freeing it is harmless, so it needs no
        // special case.
        for (void *p : got) slab_cbcontext_free(p, "unit/failnth", 0);
    }
    slab_fail_nth(1);
    // Zero disarms a hook that has not fired yet, so the next allocation succeeds.
    slab_fail_nth(0);
    void *p = slab_dmalloc(1, "unit/failnth", 1);
    EXPECT_NE(p, nullptr);
    slab_cbcontext_free(p, "unit/failnth", 1);
    EXPECT_EQ(slab_blocks_in_use("unit/failnth"), 0);
}

// The hook is set again before each call because it is spent by the failure it causes. The
// allocation of "keep" comes first, while nothing is armed.
TEST(Slab, FailNthReachesEveryAllocatingCall) {
    char *keep = slab_dstrdup("keep", "unit/failnth", 1);
    ASSERT_NE(keep, nullptr);
    slab_fail_nth(1);
    EXPECT_EQ(slab_dcalloc(1, 4, "unit/failnth", 2), nullptr);
    slab_fail_nth(1);
    EXPECT_EQ(slab_dstrdup("x", "unit/failnth", 3), nullptr);
    slab_fail_nth(1);
    EXPECT_EQ(slab_drealloc(keep, 64, "unit/failnth", 4), nullptr);
    EXPECT_STREQ(keep, "keep");  // the old block stays valid
    EXPECT_EQ(slab_blocks_in_use("unit/failnth"), 1);
    slab_cbcontext_free(keep, "unit/failnth", 5);
}

TEST(Slab, GuardSlotsAreEmptiedWhenTheirBlockIsFreed) {
    void *p = slab_dmalloc(8, __FILE__, __LINE__);
    // The slots are local variables whose addresses the allocator remembers. Each one is emptied
    // or removed before the test returns, so that no later free writes into a dead stack frame.
    void *first = p, *second = p, *removed = p;
    EXPECT_EQ(slab_guard_add(&first), 0);
    EXPECT_EQ(slab_guard_add(&second), 0);
    EXPECT_EQ(slab_guard_add(&removed), 0);
    slab_guard_remove(&removed);
    slab_cbcontext_free(p, __FILE__, __LINE__);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(removed, p);  // no longer guarded: left alone

    int local;
    void *not_block = &local, *empty = nullptr;
    // Registration goes by what the slot holds. An address that is not a block, a null value and a
    // null slot pointer are each refused with -1.
    EXPECT_EQ(slab_guard_add(&not_block), -1);
    EXPECT_EQ(slab_guard_add(&empty), -1);
    EXPECT_EQ(slab_guard_add(nullptr), -1);
}

TEST(Slab, GuardSlotsFollowARealloc) {
    void *p = slab_dmalloc(8, __FILE__, __LINE__);
    void *slot = p;
    ASSERT_EQ(slab_guard_add(&slot), 0);
    void *q = slab_drealloc(p, 4096, __FILE__, __LINE__);
    ASSERT_NE(q, nullptr);
    // The test holds whether or not the block moved: the slot must equal what realloc returned.
    // Its being emptied by the free below shows that it is now tied to the new block.
    EXPECT_EQ(slot, q);
    slab_cbcontext_free(q, __FILE__, __LINE__);
    EXPECT_EQ(slot, nullptr);
}

// A record that keeps a guarded pointer to another block.
struct Record {
    int id;
    void *peer;
};

// Here the slot itself lives in a slab block. Freeing the record must drop the slot's
// registration, because freeing the target later would otherwise write null into memory that is
// gone. The record is therefore freed first.
TEST(Slab, GuardSlotInsideAFreedRecordGoesWithIt) {
    void *target = slab_dmalloc(8, __FILE__, __LINE__);
    auto *rec = static_cast<Record *>(slab_dcalloc(1, sizeof(Record), __FILE__, __LINE__));
    rec->peer = target;
    ASSERT_EQ(slab_guard_add(&rec->peer), 0);
    ASSERT_EQ(cbdata_lock(rec), 0);  // keeps the record's memory readable after its free
    slab_cbcontext_free(rec, __FILE__, __LINE__);
    slab_cbcontext_free(target, __FILE__, __LINE__);
    EXPECT_EQ(rec->peer, target);  // no longer a guard slot: not written
    cbdata_unlock(rec);

    // The same without a hold: under ASan a write into the released record would be reported.
    target = slab_dmalloc(8, __FILE__, __LINE__);
    rec = static_cast<Record *>(slab_dcalloc(1, sizeof(Record), __FILE__, __LINE__));
    rec->peer = target;
    ASSERT_EQ(slab_guard_add(&rec->peer), 0);
    slab_cbcontext_free(rec, __FILE__, __LINE__);
    slab_cbcontext_free(target, __FILE__, __LINE__);
}

// The slot's own address changes when the record is reallocated. Its registration has to move from
// rec->peer to moved->peer, or freeing the target would write into the old memory and leave the
// new pointer dangling.
TEST(Slab, GuardSlotInsideAReallocatedRecordMovesWithIt) {
    void *target = slab_dmalloc(8, __FILE__, __LINE__);
    auto *rec = static_cast<Record *>(slab_dcalloc(1, sizeof(Record), __FILE__, __LINE__));
    rec->peer = target;
    ASSERT_EQ(slab_guard_add(&rec->peer), 0);
    auto *moved = static_cast<Record *>(slab_drealloc(rec, 4 * sizeof(Record), __FILE__, __LINE__));
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->peer, target);
    slab_cbcontext_free(target, __FILE__, __LINE__);
    EXPECT_EQ(moved->peer, nullptr);

    // Cut off by a shrinking realloc: forgotten, not moved.
    target = slab_dmalloc(8, __FILE__, __LINE__);
    // Set before the slot is registered, since slab_guard_add looks at its contents and realloc
    // gives the added records no defined value. Index 3 is the last of the four records, so
    // shrinking to one cuts it off.
    moved[3].peer = target;
    ASSERT_EQ(slab_guard_add(&moved[3].peer), 0);
    auto *small = static_cast<Record *>(slab_drealloc(moved, sizeof(Record), __FILE__, __LINE__));
    ASSERT_NE(small, nullptr);
    slab_cbcontext_free(target, __FILE__, __LINE__);
    slab_cbcontext_free(small, __FILE__, __LINE__);
}

TEST(Slab, ManyGuardSlotsEachFollowTheirOwnBlock) {
    constexpr int kN = 300;
    // Sized once and never resized: the guards keep the addresses of its elements, and a
    // reallocation of the vector would leave them pointing at freed storage.
    std::vector<void *> slots(kN);
    std::vector<void *> blocks(kN);
    for (int i = 0; i < kN; ++i) blocks[static_cast<size_t>(i)] = slab_dmalloc(4, __FILE__, i);
    // Registered out of address order, so the index is built by insertion in the middle.
    for (int k = 0; k < kN; ++k) {
        // 7919 leaves 119 when divided by 300, and 119 has no factor in common with 300. The
        // sequence 0, 119, 238, 57, ... therefore visits each index exactly once.
        auto i = static_cast<size_t>((k * 7919) % kN);
        slots[i] = blocks[i];
        ASSERT_EQ(slab_guard_add(&slots[i]), 0) << i;
    }
    for (size_t i = 0; i < kN; i += 3) slab_guard_remove(&slots[i]);
    for (size_t i = 0; i < kN; i += 2) slab_cbcontext_free(blocks[i], __FILE__, __LINE__);
    for (size_t i = 0; i < kN; ++i) {
        // Even blocks were freed and multiples of 3 were no longer guarded. So slot 2 is emptied,
        // slot 6 keeps its old address although its block is gone, and slot 3 keeps a block that
        // is still live.
        bool emptied = i % 2 == 0 && i % 3 != 0;
        EXPECT_EQ(slots[i], emptied ? nullptr : blocks[i]) << i;
    }
    for (size_t i = 1; i < kN; i += 2) slab_cbcontext_free(blocks[i], __FILE__, __LINE__);
    for (size_t i = 1; i < kN; i += 2) EXPECT_EQ(slots[i], i % 3 == 0 ? blocks[i] : nullptr) << i;
}

// Two locks need two unlocks. The free makes the block invalid at once, for cbdata_valid as well
// as slab_is_block, but it stays counted until the second unlock: the count is 1 after the first
// and 0 after the last.
TEST(Slab, HeldBlockIsReleasedAtTheLastRelease) {
    static const char kTag[] = "unit/held";
    auto *p = static_cast<char *>(slab_dmalloc(32, kTag, 1));
    memcpy(p, "still here", 11);
    ASSERT_EQ(cbdata_lock(p), 0);
    ASSERT_EQ(cbdata_lock(p), 0);
    slab_cbcontext_free(p, kTag, 2);
    EXPECT_EQ(cbdata_valid(p), 0);
    EXPECT_EQ(slab_is_block(p), 0);
    EXPECT_STREQ(p, "still here");  // readable while held (ASan would object otherwise)
    EXPECT_EQ(slab_blocks_in_use(kTag), 1);
    EXPECT_EQ(cbdata_lock(p), -1);  // a freed block takes no new lock
    cbdata_unlock(p);
    EXPECT_EQ(slab_blocks_in_use(kTag), 1);
    cbdata_unlock(p);
    EXPECT_EQ(slab_blocks_in_use(kTag), 0);
}

TEST(Slab, ThreadsAllocateConcurrently) {
    static const char kTag[] = "unit/threads";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // No capture is needed, as kTag is static. Each thread frees only its own blocks, so the
        // threads meet inside the allocator and nowhere else.
        threads.emplace_back([] {
            std::vector<void *> mine;
            for (int i = 0; i < 500; ++i) {
                // Sizes run from 0 to 63, so allocations of zero bytes are part of the mix. The
                // push comes before the free below, which is why front() is valid even in the
                // first pass.
                mine.push_back(slab_dmalloc(static_cast<size_t>(i % 64), kTag, i));
                if (i % 3 == 0) {
                    slab_cbcontext_free(mine.front(), kTag, i);
                    mine.erase(mine.begin());
                }
            }
            for (void *p : mine) slab_cbcontext_free(p, kTag, 0);
        });
    }
    for (auto &t : threads) t.join();
    // Read after the joins, when no thread can still be changing the counters; a lost update would
    // leave a remainder here.
    EXPECT_EQ(slab_blocks_in_use(kTag), 0);
    EXPECT_EQ(slab_bytes_in_use(kTag), 0u);
}

TEST(Slab, DumpListsTheTagsInUse) {
    void *p = slab_dmalloc(12, "unit/dump", 1);
    ruztest::LogCapture lines;
    slab_dump_for_debug("tester");
    bool found = false;
    // Looks through the lines because other tags may be in use too and their order is not assumed.
    // The tag's own line must match in full.
    for (const auto &l : lines.lines()) found |= l == "tester: slab: unit/dump: 1 blocks, 12 bytes";
    EXPECT_TRUE(found);
    EXPECT_EQ(lines.lines().at(0).rfind("tester: slab: ", 0), 0u);
    slab_cbcontext_free(p, "unit/dump", 2);
}

}  // namespace
