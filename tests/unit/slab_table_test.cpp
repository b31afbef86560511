// The allocator's block table under churn: blocks freed in scattered order, while the table grows
// and its runs wrap around its end, stay recognised while live and are forgotten once freed.
#include <gtest/gtest.h>
#include <ulkcsock.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const char kTag[] = "slab_table_test";

struct Block {
    unsigned char *p;
    size_t size;
    bool live;
    bool just_freed;  // freed since the last check: nothing has been allocated at its address
};

// A fixed scramble of the indexes, so a failure is the same on every run.
uint32_t next(uint32_t &state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

void expect_table(const std::vector<Block> &blocks) {
    long live = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Block &b = blocks[i];
        if (b.just_freed) {
            EXPECT_FALSE(slab_is_block(b.p)) << "freed block " << i;
        }
        if (!b.live) continue;
        ++live;
        ASSERT_TRUE(slab_is_block(b.p)) << "block " << i;
        // The contents written at allocation are intact: no block was handed out twice.
        ASSERT_EQ(b.p[0], static_cast<unsigned char>(i));
        ASSERT_EQ(b.p[b.size - 1], static_cast<unsigned char>(i >> 8));
    }
    EXPECT_EQ(slab_blocks_in_use(kTag), live);
    EXPECT_EQ(slab_check_redzone_with_why("churn"), 0);
}

TEST(SlabTable, ChurnKeepsEveryLiveBlockFindable) {
    std::vector<Block> blocks;
    uint32_t state = 12345;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Grow well past the table's first size, then free about half in scattered order.
        for (int i = 0; i < 6000; ++i) {
            const size_t size = 2 + next(state) % 300;
            auto *p = static_cast<unsigned char *>(slab_dmalloc(size, kTag, __LINE__));
            ASSERT_NE(p, nullptr);
            const size_t index = blocks.size();
            p[0] = static_cast<unsigned char>(index);
            p[size - 1] = static_cast<unsigned char>(index >> 8);
            blocks.push_back({p, size, true, false});
        }
        for (size_t n = 0; n < blocks.size() / 2; ++n) {
            Block &b = blocks[next(state) % blocks.size()];
            if (!b.live) continue;
            slab_cbcontext_free(b.p, kTag, __LINE__);
            b.live = false;
            b.just_freed = true;
        }
        expect_table(blocks);
        for (Block &b : blocks) b.just_freed = false;
    }
    for (Block &b : blocks) {
        if (b.live) slab_cbcontext_free(b.p, kTag, __LINE__);
        b.live = false;
    }
    EXPECT_EQ(slab_blocks_in_use(kTag), 0);
}

}  // namespace
