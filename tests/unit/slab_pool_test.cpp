// The allocator's pools: counters by source, chunks given back as they empty, the crash reports
// of a second free and of stray pointers, the fail hook, and the holds and guard slots a pooled
// block refuses. Each test uses its own source text, so each has pools of its own.
#include <gtest/gtest.h>
#include <ulkcsock.h>

#include "ruztest.h"
#include "slabtext.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using ruztest::slab_block_text;
using ruztest::slab_info;

TEST(SlabPool, BlocksAreZeroedCountedUnderTheirSourceAndDescribed) {
    const char *src = "unit/pool/count";
    // Not a multiple of 8 on purpose of the checks below: the slot is rounded up to 96, while the
    // byte counter keeps to the 92 asked for, 1500 * 92 = 138000.
    const size_t size = 92;
    std::vector<unsigned char *> got;
    for (int i = 0; i < 1500; ++i) {  // more than two chunks
        auto *p = static_cast<unsigned char *>(slab_pool_dcalloc(size, src, 7));
        ASSERT_NE(p, nullptr);
        for (size_t b = 0; b < size; ++b) ASSERT_EQ(p[b], 0) << "block " << i << " byte " << b;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        // The fill repeats after 256 blocks but differs between successive ones, so a block
        // written over by its neighbour shows in its first or last byte.
        memset(p, i & 0xff, size);
        got.push_back(p);
    }
    EXPECT_EQ(slab_blocks_in_use(src), 1500);
    EXPECT_EQ(slab_bytes_in_use(src), 1500 * size);
    EXPECT_EQ(slab_pool_slot_size(size), 96u);
    // No two blocks overlap: each still holds its own fill, slots apart.
    std::set<uintptr_t> starts;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i][0], i & 0xff);
        EXPECT_EQ(got[i][size - 1], i & 0xff);
        starts.insert(reinterpret_cast<uintptr_t>(got[i]));
    }
    EXPECT_EQ(starts.size(), got.size());
    uintptr_t prev = 0;
    // The set is sorted, so comparing each start with the one before is enough to cover every
    // pair.
    for (uintptr_t s : starts) {
        if (prev) {
            EXPECT_GE(s - prev, 96u);
        }
        prev = s;
    }
    EXPECT_TRUE(slab_is_block(got[3]));
    EXPECT_EQ(slab_info(got[3]), slab_block_text(got[3], size, src, 7));
    // Only the start of a block counts as a block, not an address within it.
    EXPECT_FALSE(slab_is_block(got[3] + 8));
    ruztest::LogCapture log;
    slab_dump_for_debug("pool");
    bool listed = false;
    for (const std::string &l : log.lines()) listed |= l == "pool: slab: unit/pool/count: 1500 blocks, 138000 bytes";
    EXPECT_TRUE(listed);
    for (unsigned char *p : got) slab_cbcontext_free(p, src, 8);
    EXPECT_EQ(slab_blocks_in_use(src), 0);
    EXPECT_EQ(slab_bytes_in_use(src), 0u);
    EXPECT_FALSE(slab_is_block(got[3]));
    // The slot still describes the block it last held, with the state added.
    EXPECT_EQ(slab_info(got[3]), slab_block_text(got[3], size, src, 7) + ": freed");
    EXPECT_EQ(slab_check_redzone_with_why("pool"), 0);
}

TEST(SlabPool, EmptiedChunksGoBackToTheSystemButOneSpare) {
    const char *src = "unit/pool/chunks";
    slab_reap();
    const long before = slab_pool_chunks();
    std::vector<void *> got;
    for (int i = 0; i < 5000; ++i) got.push_back(slab_pool_dcalloc(120, src, 1));
    const long mapped = slab_pool_chunks() - before;
    // 128-byte slots: about 500 a chunk.
    EXPECT_GE(mapped, 10);
    EXPECT_LE(mapped, 11);
    // Freeing every other block empties no chunk.
    for (size_t i = 0; i < got.size(); i += 2) slab_cbcontext_free(got[i], src, 2);
    EXPECT_EQ(slab_pool_chunks() - before, mapped);
    // Freed slots are used again before any chunk is mapped.
    for (size_t i = 0; i < got.size(); i += 2) got[i] = slab_pool_dcalloc(120, src, 1);
    EXPECT_EQ(slab_pool_chunks() - before, mapped);
    // The chunks (64 KiB, aligned to their size) that held the blocks.
    std::set<uintptr_t> chunks;
    for (void *p : got) chunks.insert(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{0xffff});
    for (void *p : got) slab_cbcontext_free(p, src, 2);
    EXPECT_EQ(slab_pool_chunks() - before, 1) << "one spare kept";
    // The spare stays mapped without its pages but the first (header and bitmap); the others
    // are unmapped.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    int spares = 0;
    for (uintptr_t c : chunks) {
        std::vector<unsigned char> resident(0x10000 / page);
        if (mincore(reinterpret_cast<void *>(c), 0x10000, resident.data()) != 0) {
            EXPECT_EQ(errno, ENOMEM);
            continue;
        }
        ++spares;
        for (size_t i = 1; i < resident.size(); ++i) EXPECT_EQ(resident[i] & 1, 0) << "page " << i;
    }
    EXPECT_EQ(spares, 1);
    // The spare serves the next burst; slab_reap gives it back.
    void *p = slab_pool_dcalloc(120, src, 1);
    EXPECT_EQ(slab_pool_chunks() - before, 1);
    slab_cbcontext_free(p, src, 2);
    slab_reap();
    EXPECT_EQ(slab_pool_chunks(), before);
    EXPECT_EQ(slab_blocks_in_use(src), 0);
}

// A pool that keeps growing maps chunks several at a time: it never holds more than a batch
// (at most 8) beyond what its blocks fill, and what it mapped ahead goes back once it shrinks.
TEST(SlabPool, ABulkPoolMapsAheadAndGivesItBackWhenItShrinks) {
    const char *src = "unit/pool/ahead";
    slab_reap();
    const long before = slab_pool_chunks();
    std::vector<void *> got;
    std::set<uintptr_t> used;
    long mapped = 0;
    int batches = 0;  // allocations that mapped more than one chunk
    for (int i = 0; i < 100000; ++i) {  // 128-byte slots: about 200 chunks
        got.push_back(slab_pool_dcalloc(120, src, 1));
        ASSERT_NE(got.back(), nullptr);
        used.insert(reinterpret_cast<uintptr_t>(got.back()) & ~uintptr_t{0xffff});
        const long now = slab_pool_chunks() - before;
        batches += now > mapped + 1;
        mapped = now;
        ASSERT_LE(mapped, static_cast<long>(used.size()) + 7) << "block " << i;
    }
    EXPECT_GT(batches, 0);
    slab_cbcontext_free(got.back(), src, 2);  // empties no chunk
    for (size_t i = 0; i + 1 < got.size(); ++i) slab_cbcontext_free(got[i], src, 2);
    EXPECT_EQ(slab_pool_chunks() - before, 1) << "one spare kept, nothing ahead";
    slab_reap();
    EXPECT_EQ(slab_pool_chunks(), before);
    EXPECT_EQ(slab_blocks_in_use(src), 0);
}

TEST(SlabPool, FailNthReachesPooledBlocks) {
    const char *src = "unit/pool/failnth";
    void *warm = slab_pool_dcalloc(40, src, 1);  // the pool exists: the hook meets the block itself
    // Counts from here: a is the first allocation and passes, b is the second and fails, c passes
    // again because the hook fires once.
    slab_fail_nth(2);
    void *a = slab_pool_dcalloc(40, src, 1);
    void *b = slab_pool_dcalloc(40, src, 1);
    void *c = slab_pool_dcalloc(40, src, 1);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    // warm, a and c; the failed allocation leaves no trace in the counter.
    EXPECT_EQ(slab_blocks_in_use(src), 3);
    for (void *p : {warm, a, c}) slab_cbcontext_free(p, src, 2);
    EXPECT_EQ(slab_blocks_in_use(src), 0);
}

TEST(SlabPool, PooledBlockTakesNoHoldsOrGuardSlots) {
    const char *src = "unit/pool/holds";
    void *p = slab_pool_dcalloc(24, src, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(cbdata_lock(p), -1);
    // The refused hold doesn't make the block invalid; it stays valid until it is freed.
    EXPECT_TRUE(cbdata_valid(p));
    void *slot = p;
    EXPECT_EQ(cbcontext_set(&slot), 0);
    EXPECT_EQ(slab_guard_add(&slot), -1);
    cbcontext ctx;
    EXPECT_EQ(cbcontext_setup(&ctx, p), -1);
    // A failed setup leaves the context empty, so it holds no pointer to the block freed next.
    EXPECT_EQ(ctx.obj, nullptr);
    slab_cbcontext_free(p, src, 2);
    EXPECT_FALSE(cbdata_valid(p));
    EXPECT_EQ(slab_blocks_in_use(src), 0);
}

TEST(SlabPool, ReallocMovesAPooledBlockIntoAPlainOne) {
    const char *src = "unit/pool/realloc";
    auto *p = static_cast<char *>(slab_pool_dcalloc(32, src, 1));
    ASSERT_NE(p, nullptr);
    strcpy(p, "pooled record");
    auto *q = static_cast<char *>(slab_drealloc(p, 200, src, 2));
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q, "pooled record");
    // p is used only as an address from here on, since the block has moved.
    EXPECT_FALSE(slab_is_block(p));
    EXPECT_EQ(slab_info(q), slab_block_text(q, 200, src, 2));
    // Moving counts as one block freed and one allocated under the same source, so the total stays
    // at 1.
    EXPECT_EQ(slab_blocks_in_use(src), 1);
    slab_cbcontext_free(q, src, 3);
}

TEST(SlabPool, TheSameSizeFromAnotherLineIsAnotherPool) {
    const char *src = "unit/pool/types";
    void *a = slab_pool_dcalloc(64, src, 1);
    void *b = slab_pool_dcalloc(64, src, 2);
    // Each pool's first block opens a chunk of its own.
    EXPECT_NE(reinterpret_cast<uintptr_t>(a) >> 16, reinterpret_cast<uintptr_t>(b) >> 16);
    EXPECT_EQ(slab_info(a), slab_block_text(a, 64, src, 1));
    EXPECT_EQ(slab_info(b), slab_block_text(b, 64, src, 2));
    slab_cbcontext_free(a, src, 3);
    slab_cbcontext_free(b, src, 3);
}

using SlabPoolDeathTest = ::testing::Test;

// EXPECT_DEATH runs its statement in a child process, so the crashes leave this process's pools as
// they were and the final count still comes to 0.
TEST_F(SlabPoolDeathTest, SecondFreeAndStrayPointersAreCrashReports) {
    const char *src = "unit/pool/death";
    // Stays allocated so that the chunk never empties while p's freed slot and the chunk's own
    // addresses are being tested.
    auto *keep = static_cast<char *>(slab_pool_dcalloc(48, src, 10));
    auto *p = static_cast<char *>(slab_pool_dcalloc(48, src, 10));
    ASSERT_NE(p, nullptr);
    slab_cbcontext_free(p, src, 11);
    std::string want = "FATAL: unit/free.c:12: slab_cbcontext_free: " + slab_block_text(p, 48, src, 10) + ": freed twice";
    EXPECT_DEATH(slab_cbcontext_free(p, "unit/free.c", 12), ruztest::regex_quote(want));
    struct Case {
        const char *what;
        void *stray;
    } cases[] = {
        {"inside a block", keep + 8},
        {"chunk header", reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(keep) & ~uintptr_t{0xffff})},
        {"chunk bitmap", reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(keep) & ~uintptr_t{0xffff}) + 40)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char text[256];
        snprintf(text, sizeof text, "FATAL: unit/free.c:13: slab_cbcontext_free: %p: not a slab block", c.stray);
        EXPECT_DEATH(slab_cbcontext_free(c.stray, "unit/free.c", 13), ruztest::regex_quote(text));
    }
    // Reallocating a freed block gives the same report, under the name and place of the realloc
    // call.
    std::string realloc_want = "FATAL: unit/realloc.c:14: slab_drealloc: " + slab_block_text(p, 48, src, 10) + ": freed twice";
    EXPECT_DEATH(slab_drealloc(p, 8, "unit/realloc.c", 14), ruztest::regex_quote(realloc_want));
    slab_cbcontext_free(keep, src, 15);
    EXPECT_EQ(slab_blocks_in_use(src), 0);
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer a free slot is poisoned: a use after free of a pooled block is caught.
TEST_F(SlabPoolDeathTest, UseAfterFreeIsCaughtUnderAddressSanitizer) {
    const char *src = "unit/pool/asan";
    // keep holds the chunk in use while p is freed. The pointers are volatile so that the compiler
    // can't drop the write to freed memory that the death test depends on.
    auto *keep = static_cast<volatile char *>(slab_pool_dcalloc(32, src, 1));
    auto *p = static_cast<volatile char *>(slab_pool_dcalloc(32, src, 1));
    keep[0] = 1;
    slab_cbcontext_free(const_cast<char *>(p), src, 2);
    EXPECT_DEATH(p[4] = 1, "use-after-poison");
    slab_cbcontext_free(const_cast<char *>(keep), src, 3);
}
#endif

}  // namespace
