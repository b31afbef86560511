// Per-thread storage, threads and semaphores.
#include <gtest/gtest.h>
#include <ulkcsock.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <mutex>
#include <pthread.h>
#include <set>
#include <thread>
#include <vector>

namespace {

// Goes in as the file name of the slab calls below, so TearDown can ask for the blocks that carry
// this tag and ignore blocks made elsewhere in the process.
constexpr char kTag[] = "unit/cthread";

// Atomic because the constructor and destructor run in the threads under test while the counters
// belong to the whole process.
std::atomic<int> ctor_calls, dtor_calls, ctor_failures_left;
std::mutex freed_mu;
// A multiset, so an address released twice counts as 2 and fails the checks for exactly 1.
// Destructors may run in several ending threads at once, hence freed_mu.
std::multiset<void *> freed;

// Counts the call before it decides whether to fail, so refused attempts show up in ctor_calls
// too. A test that sets ctor_failures_left must use one thread at a time, as the check and the
// decrement are separate steps.
void *counting_ctor(size_t size) {
    ++ctor_calls;
    if (ctor_failures_left > 0) {
        --ctor_failures_left;
        return nullptr;
    }
    return slab_dcalloc(1, size, kTag, __LINE__);
}

// Records the address before giving the block back: once freed, the same address could be handed
// out again. The inner scope drops the lock before the allocator is called.
void counting_dtor(void *block) {
    ++dtor_calls;
    {
        std::lock_guard<std::mutex> lock(freed_mu);
        freed.insert(block);
    }
    slab_cbcontext_free(block, kTag, __LINE__);
}

class ThreadMem : public ::testing::Test {
protected:
    void SetUp() override {
        // The counters are globals and keep their values from the test before. No lock is needed
        // for the set, since no test thread is running here.
        ctor_calls = dtor_calls = ctor_failures_left = 0;
        freed.clear();
    }
    void TearDown() override { EXPECT_EQ(slab_blocks_in_use(kTag), 0); }
};

TEST_F(ThreadMem, BlockMadeOnFirstUseAndReleasedOncePerThread) {
    cthreadmem_key key;
    ASSERT_EQ(cthreadmem_create_key(&key, 24, counting_ctor, counting_dtor), 0);
    constexpr int kThreads = 6;
    std::vector<void *> blocks(kThreads);
    std::latch all_have_blocks(kThreads);  // every block is live at once, so addresses differ
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            if (i > 0) {  // thread 0 never asks and gets nothing
                void *b = cthreadmem_get_specific(&key);
                EXPECT_EQ(cthreadmem_get_specific(&key), b);
                EXPECT_EQ(slab_is_block(b), 1);
                blocks[static_cast<size_t>(i)] = b;
            }
            // Thread 0 has to arrive too: the latch counts all six threads, and the others would
            // wait forever without it.
            all_have_blocks.arrive_and_wait();
        });
    }
    // The counters are read only after the joins, because the blocks are released as the threads
    // end.
    for (auto &t : threads) t.join();
    EXPECT_EQ(ctor_calls, kThreads - 1);
    EXPECT_EQ(dtor_calls, kThreads - 1);
    // Slot 0 stays null because thread 0 never asked, so it is left out of the set.
    std::set<void *> distinct(blocks.begin() + 1, blocks.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads - 1));
    for (size_t i = 1; i < blocks.size(); ++i) EXPECT_EQ(freed.count(blocks[i]), 1u) << i;
    cthreadmem_delete_key(&key);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(dtor_calls, kThreads - 1);  // this thread never had a block
}

TEST_F(ThreadMem, WithoutCtorTheBlockIsZeroFilledAndFreedByTheStorage) {
    cthreadmem_key key;
    ASSERT_EQ(cthreadmem_create_key(&key, 64, nullptr, nullptr), 0);
    // Taken after the key is made, so whatever the key itself occupies is part of the baseline and
    // the later comparison sees just what the thread added.
    long before = slab_blocks_in_use(nullptr);
    std::thread([&] {
        auto *b = static_cast<unsigned char *>(cthreadmem_get_specific(&key));
        ASSERT_NE(b, nullptr);
        for (int i = 0; i < 64; ++i) EXPECT_EQ(b[i], 0) << i;
        memset(b, 0xee, 64);
        EXPECT_GT(slab_blocks_in_use(nullptr), before);
    }).join();
    EXPECT_EQ(slab_blocks_in_use(nullptr), before);
    cthreadmem_delete_key(&key);
}

TEST_F(ThreadMem, FailedCtorLeavesTheThreadWithoutBlockUntilItWorks) {
    cthreadmem_key key;
    ASSERT_EQ(cthreadmem_create_key(&key, 8, counting_ctor, counting_dtor), 0);
    // Two refusals, then success: three calls reach the constructor, but the destructor runs once,
    // for the one block that was made. A failure is not remembered, so the next request tries
    // again.
    ctor_failures_left = 2;
    std::thread([&] {
        EXPECT_EQ(cthreadmem_get_specific(&key), nullptr);
        EXPECT_EQ(cthreadmem_get_specific(&key), nullptr);
        EXPECT_NE(cthreadmem_get_specific(&key), nullptr);
    }).join();
    EXPECT_EQ(ctor_calls, 3);
    EXPECT_EQ(dtor_calls, 1);
    // A new thread starts without a block, so the constructor runs once more (3 + 1 = 4) and the
    // destructor takes back that block (1 + 1 = 2).
    std::thread([&] {
        slab_fail_nth(2);  // the block is made, its record is not: the block goes by the dtor
        EXPECT_EQ(cthreadmem_get_specific(&key), nullptr);
        // Switches the failure off again, so that it cannot hit a later allocation.
        slab_fail_nth(0);
    }).join();
    EXPECT_EQ(ctor_calls, 4);
    EXPECT_EQ(dtor_calls, 2);
    cthreadmem_delete_key(&key);
}

TEST_F(ThreadMem, DeleteKeyReleasesTheCallersBlock) {
    cthreadmem_key key;
    ASSERT_EQ(cthreadmem_create_key(&key, 8, counting_ctor, counting_dtor), 0);
    void *b = cthreadmem_get_specific(&key);
    ASSERT_NE(b, nullptr);
    // The calling thread goes on living, so its block has to be released here and not at thread
    // end. The key becomes null, which makes the lookup and the second delete below harmless.
    cthreadmem_delete_key(&key);
    EXPECT_EQ(dtor_calls, 1);
    EXPECT_EQ(freed.count(b), 1u);
    EXPECT_EQ(cthreadmem_get_specific(&key), nullptr);
    cthreadmem_delete_key(&key);
    EXPECT_EQ(dtor_calls, 1);
}

TEST_F(ThreadMem, CreateKeyFailsWhenMemoryIsShort) {
    cthreadmem_key key;
    slab_fail_nth(1);
    EXPECT_EQ(cthreadmem_create_key(&key, 8, nullptr, nullptr), -1);
    // A failed create still writes the key, so the variable, which started uninitialised, can be
    // passed on to a lookup.
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(cthreadmem_get_specific(&key), nullptr);
    EXPECT_EQ(cthreadmem_create_key(nullptr, 8, nullptr, nullptr), -1);
}

// Shared between the test and the thread it starts, and must outlive that thread. The name buffer
// is larger than a Linux thread name needs, so any cut seen in it comes from the library and not
// from here.
struct Body {
    std::atomic<int> runs{0};
    char name[32] = {};
};

void *body(void *arg) {
    auto *b = static_cast<Body *>(arg);
    pthread_getname_np(pthread_self(), b->name, sizeof b->name);
    ++b->runs;
    return nullptr;
}

TEST(CThread, BodyRunsOnlyAfterStartUnderItsCutName) {
    Body b;
    cthread *t = cthread_create_with_name(body, &b, "softwatchdog-with-a-long-name");
    ASSERT_NE(t, nullptr);
    // Waiting for a thread that was not started reports an error at once instead of blocking. The
    // second start and the second wait are refused in the same way.
    EXPECT_EQ(cthread_wait(t), -1);  // not started
    EXPECT_EQ(b.runs, 0);
    ASSERT_EQ(cthread_start(t), 0);
    EXPECT_EQ(cthread_start(t), -1);
    EXPECT_EQ(cthread_wait(t), 0);
    EXPECT_EQ(cthread_wait(t), -1);  // already joined
    EXPECT_EQ(b.runs, 1);
    // Linux keeps 15 characters of a thread name plus the terminator, and this is the first 15 of
    // the name given above.
    EXPECT_STREQ(b.name, "softwatchdog-wi");
    cthread_destroy(t);
}

TEST(CThread, DestroyEndsThreadsInEveryState) {
    Body never, running;
    cthread *t1 = cthread_create_with_name(body, &never, "never");
    cthread *t2 = cthread_create_with_name(body, &running, "running");
    ASSERT_TRUE(t1 && t2);
    ASSERT_EQ(cthread_start(t2), 0);
    cthread_destroy(t1);  // never started: ends without running its body
    cthread_destroy(t2);  // started, not joined: joined first
    EXPECT_EQ(never.runs, 0);
    EXPECT_EQ(running.runs, 1);
    cthread_destroy(nullptr);
    EXPECT_EQ(cthread_create_with_name(nullptr, nullptr, "x"), nullptr);
    // With the first allocation failing, create returns null and leaves no half-made thread behind
    // for the caller to destroy.
    slab_fail_nth(1);
    EXPECT_EQ(cthread_create_with_name(body, &never, "x"), nullptr);
    slab_fail_nth(0);
}

// The counter is a plain int on purpose of the test: nothing but the semaphore keeps the
// increments of the adders apart.
struct SemCase {
    csem *s;
    int *shared;
};

void *add_many(void *arg) {
    auto *c = static_cast<SemCase *>(arg);
    for (int i = 0; i < 10000; ++i) {
        csem_p(c->s);
        ++*c->shared;
        csem_v(c->s);
    }
    return nullptr;
}

TEST(CSem, CountOneIsAMutex) {
    // Starting count, then maximum: one free place and never more than one, so a single thread at
    // a time is between csem_p and csem_v.
    csem *s = csem_alloc(1, 1, 0);
    ASSERT_NE(s, nullptr);
    int shared = 0;
    SemCase c{s, &shared};
    cthread *t[3];
    for (auto &x : t) {
        x = cthread_create_with_name(add_many, &c, "adder");
        ASSERT_NE(x, nullptr);
        cthread_start(x);
    }
    for (auto *x : t) {
        EXPECT_EQ(cthread_wait(x), 0);
        cthread_destroy(x);
    }
    // Three threads with 10000 increments each. An increment lost to overlapping access would
    // leave the total lower.
    EXPECT_EQ(shared, 30000);
    csem_free(s);
}

void *take_one(void *arg) {
    csem_p(static_cast<csem *>(arg));
    return nullptr;
}

// Atomic because the test reads it while the taker may still be running.
std::atomic<int> taken;

void *take_one_and_tell(void *arg) {
    csem_p(static_cast<csem *>(arg));
    ++taken;
    return nullptr;
}

TEST(CSem, PWaitsForVAndVStopsAtMax) {
    csem *s = csem_alloc(0, 2, 0);
    ASSERT_NE(s, nullptr);
    cthread *t = cthread_create_with_name(take_one, s, "taker");
    ASSERT_NE(t, nullptr);
    cthread_start(t);
    csem_v(s);  // lets the taker through, whether it already waits or not
    EXPECT_EQ(cthread_wait(t), 0);
    cthread_destroy(t);
    // The count is 0 here, so five calls would make 5 without the limit. With it, two csem_p use
    // up everything and a third has to wait.
    for (int i = 0; i < 5; ++i) csem_v(s);  // capped at 2
    csem_p(s);
    csem_p(s);
    taken = 0;
    t = cthread_create_with_name(take_one_and_tell, s, "taker");
    cthread_start(t);
    // Gives the taker time to reach csem_p. Had the surplus been kept, it would have passed and
    // set taken to 1 by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(taken, 0);  // nothing left to take: the three extra csem_v were not kept
    csem_v(s);
    EXPECT_EQ(cthread_wait(t), 0);
    EXPECT_EQ(taken, 1);
    cthread_destroy(t);
    csem_free(s);

    // The starting count must lie between 0 and the maximum: 3 of 2 and -1 are both refused.
    EXPECT_EQ(csem_alloc(3, 2, 0), nullptr);
    EXPECT_EQ(csem_alloc(-1, 2, 0), nullptr);
}

}  // namespace
