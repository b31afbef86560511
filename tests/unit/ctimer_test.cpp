// Timers: due order, repetition in both repeating modes, arming and disarming from callbacks,
// owner blocks, argument checks and the monotonic clock.
#include <gtest/gtest.h>
#include <ulkcsock.h>

#include "ruztest.h"

#include <ctime>
#include <string>
#include <vector>

namespace {

using ruztest::pump_for;
using ruztest::pump_until;

// Names in the order the callbacks ran, which is what the tests compare.
struct Log {
    std::vector<std::string> fired;
};

// Context of one timer. The library gets the address of slot and writes to it, setting it when the
// timer is armed and clearing it when a one-shot runs or the timer is disarmed, so an armed Named
// must stay where it is.
struct Named {
    Log *log;
    const char *name;
    ctimer *slot = nullptr;
    int runs = 0;
    int stop_after = 0;    // disarm itself on this run (0: never)
    ctimer **other = nullptr; // a timer this one disarms when it runs
};

// Counts and logs the run before it disarms anything, so the last run is recorded as well. With
// stop_after = 3, runs 1 and 2 leave the timer armed and run 3 removes it from inside its own
// callback.
void fire(void *ctx) {
    auto *n = static_cast<Named *>(ctx);
    ++n->runs;
    n->log->fired.push_back(n->name);
    if (n->other) ctimer_unsetup_internal(n->other, 2);
    if (n->stop_after && n->runs == n->stop_after) ctimer_unsetup_internal(&n->slot, 2);
}

// Blocks without running any timers, unlike the pump helpers, so timers become overdue in the
// meantime. 1500 ms splits into 1 s and 500000000 ns, as tv_nsec must stay below one second.
void sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

class TimerTest : public testing::Test {
protected:
    // Blocks may already be in use before the test, so TearDown compares with this number and not
    // with zero.
    void SetUp() override { blocks_ = slab_blocks_in_use(nullptr); }
    void TearDown() override {
        // Both exits must come before the count, since timers that are still armed hold allocator
        // blocks. A next due time of -1 means that nothing is armed.
        ctimer_exit();
        csock_exit();
        EXPECT_EQ(ctimer_next_due_ms(), -1);
        EXPECT_EQ(slab_blocks_in_use(nullptr), blocks_) << "allocator blocks left behind";
    }
    long blocks_ = 0;
};

TEST_F(TimerTest, OneShotsRunInDueOrderAndEmptyTheirSlot) {
    Log log;
    Named a{&log, "30ms"}, b{&log, "10ms"}, c{&log, "20ms"};
    // The delay is count / divisor in seconds: 30 / 1000 is 30 ms. The timers are armed as 30, 10,
    // 20, so running them in arming order would fail the test.
    ASSERT_EQ(ctimer_setup_internal(nullptr, &a.slot, 2, CTIMER_ONESHOT, 30, 1000, fire, &a, 0, 0), 0);
    ASSERT_EQ(ctimer_setup_internal(nullptr, &b.slot, 2, CTIMER_ONESHOT, 10, 1000, fire, &b, 0, 0), 0);
    ASSERT_EQ(ctimer_setup_internal(nullptr, &c.slot, 2, CTIMER_ONESHOT, 20, 1000, fire, &c, 0, 0), 0);
    EXPECT_NE(a.slot, nullptr);
    // The earliest timer decides, here the 10 ms one. The value may already be lower because time
    // passes between arming and asking.
    const long next = ctimer_next_due_ms();
    EXPECT_GE(next, 0);
    EXPECT_LE(next, 10);
    ASSERT_TRUE(pump_until([&] { return log.fired.size() == 3; }));
    EXPECT_EQ(log.fired, (std::vector<std::string>{"10ms", "20ms", "30ms"}));
    EXPECT_EQ(a.slot, nullptr);
    EXPECT_EQ(b.slot, nullptr);
    EXPECT_EQ(c.slot, nullptr);
    pump_for(30);
    EXPECT_EQ(log.fired.size(), 3u) << "one-shots run once";
}

TEST_F(TimerTest, TimersDueTogetherRunInArmingOrder) {
    Log log;
    Named a{&log, "first"}, b{&log, "second"}, c{&log, "third"};
    // All three are overdue by the time the loop looks: only the arming order tells them apart.
    ASSERT_EQ(ctimer_setup_internal(nullptr, &a.slot, 2, CTIMER_ONESHOT, 1, 1000, fire, &a, 0, 0), 0);
    ASSERT_EQ(ctimer_setup_internal(nullptr, &b.slot, 2, CTIMER_ONESHOT, 0, 1, fire, &b, 0, 0), 0);
    ASSERT_EQ(ctimer_setup_internal(nullptr, &c.slot, 2, CTIMER_ONESHOT, 0, 1, fire, &c, 0, 0), 0);
    // Nothing runs during the sleep, so one call of ctimer_run_due finds all three overdue.
    sleep_ms(5);
    EXPECT_EQ(ctimer_run_due(), 3);
    // The due time decides first: the 1 ms timer comes last although it was armed first. The two
    // due at once keep the order in which they were armed.
    EXPECT_EQ(log.fired, (std::vector<std::string>{"second", "third", "first"}));
}

TEST_F(TimerTest, RepeatingTimerDisarmsItselfFromItsCallback) {
    const int modes[] = {CTIMER_REPEAT, CTIMER_REPEAT_RATE};
    for (int mode : modes) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        Log log;
        Named t{&log, "tick"};
        t.stop_after = 3;
        ASSERT_EQ(ctimer_setup_internal(nullptr, &t.slot, 2, mode, 5, 1000, fire, &t, 0, 0), 0);
        ASSERT_TRUE(pump_until([&] { return t.runs == 3; }));
        EXPECT_EQ(t.slot, nullptr);
        // Long enough for eight more periods of 5 ms, none of which may run.
        pump_for(40);
        EXPECT_EQ(t.runs, 3);
    }
}

// Arms the slot it was called for. Runs 1 and 2 set a new one-shot and run 3 does not, so the slot
// ends up empty after exactly three runs.
void rearm_self(void *ctx) {
    auto *n = static_cast<Named *>(ctx);
    ++n->runs;
    if (n->runs < 3) {
        EXPECT_EQ(ctimer_setup_internal(nullptr, &n->slot, 2, CTIMER_ONESHOT, 1, 1000, rearm_self, n, 0, 0), 0);
    }
}

// The first run swaps its own interval for 10 / 1 = 10 s. When the callback returns, the timer
// must go on with the new settings and not be queued again with the interval it was fired under.
void rearm_repeating_slower(void *ctx) {
    auto *n = static_cast<Named *>(ctx);
    ++n->runs;
    if (n->runs == 1) {
        EXPECT_EQ(ctimer_setup_internal(nullptr, &n->slot, 2, CTIMER_REPEAT, 10, 1, rearm_repeating_slower, n, 0, 0), 0);
    }
}

TEST_F(TimerTest, CallbacksReArmTheirOwnSlot) {
    Log log;
    Named once{&log, "once"};
    ASSERT_EQ(ctimer_setup_internal(nullptr, &once.slot, 2, CTIMER_ONESHOT, 1, 1000, rearm_self, &once, 0, 0), 0);
    ASSERT_TRUE(pump_until([&] { return once.runs == 3; }));
    EXPECT_EQ(once.slot, nullptr);

    Named rep{&log, "rep"};
    ASSERT_EQ(ctimer_setup_internal(nullptr, &rep.slot, 2, CTIMER_REPEAT, 2, 1000, rearm_repeating_slower, &rep, 0, 0), 0);
    ASSERT_TRUE(pump_until([&] { return rep.runs == 1; }));
    // At the old 2 ms interval this would bring about 25 more runs.
    pump_for(50);
    EXPECT_EQ(rep.runs, 1) << "the re-armed 10 s interval replaced the 2 ms one";
    ASSERT_NE(rep.slot, nullptr);
    const long next = ctimer_next_due_ms();
    EXPECT_GT(next, 9000);
    EXPECT_LE(next, 10000);
}

TEST_F(TimerTest, ReArmingAnArmedSlotMovesTheTimer) {
    Log log;
    Named t{&log, "moved"};
    ASSERT_EQ(ctimer_setup_internal(nullptr, &t.slot, 2, CTIMER_ONESHOT, 5, 1000, fire, &t, 0, 0), 0);
    ctimer *first = t.slot;
    // The divisor is 1 here, so this means 60 s and not 60 ms.
    ASSERT_EQ(ctimer_setup_internal(nullptr, &t.slot, 2, CTIMER_ONESHOT, 60, 1, fire, &t, 0, 0), 0);
    EXPECT_EQ(t.slot, first) << "the same timer, re-armed";
    // Well past the first due time of 5 ms, so a run here would mean that the old setting was
    // still in force.
    pump_for(40);
    EXPECT_EQ(t.runs, 0);
    ctimer_unsetup_internal(&t.slot, 2);
    EXPECT_EQ(t.slot, nullptr);
    EXPECT_EQ(ctimer_next_due_ms(), -1);
}

TEST_F(TimerTest, CallbackDisarmsAnotherTimerDueInTheSameRun) {
    Log log;
    Named a{&log, "a"}, b{&log, "b"};
    // Both timers are due in the same pass, and a, armed first, takes b out before its turn. The
    // pass therefore has to cope with timers vanishing while it works, and its result counts just
    // the callbacks that ran.
    a.other = &b.slot;
    ASSERT_EQ(ctimer_setup_internal(nullptr, &a.slot, 2, CTIMER_ONESHOT, 0, 1, fire, &a, 0, 0), 0);
    ASSERT_EQ(ctimer_setup_internal(nullptr, &b.slot, 2, CTIMER_ONESHOT, 0, 1, fire, &b, 0, 0), 0);
    sleep_ms(2);
    EXPECT_EQ(ctimer_run_due(), 1);
    EXPECT_EQ(log.fired, (std::vector<std::string>{"a"}));
    EXPECT_EQ(b.slot, nullptr);
}

// Armed at 0 with a 20 ms period and first looked at after 50 ms, both modes run once. The fixed
// rate then stays on multiples of the period, so its next run is at 60 ms; plain repeat counts
// from the late run and is due at about 70 ms.
TEST_F(TimerTest, FixedRateKeepsItsGridAndRepeatCountsFromTheEnd) {
    for (int mode : {CTIMER_REPEAT_RATE, CTIMER_REPEAT}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        Log log;
        Named t{&log, "late"};
        // Read before arming, in microseconds, since whole milliseconds would be too coarse for
        // the checks on the grid.
        const uint64_t armed_us = ctimer_elapsed_not_cached(1000000);
        ASSERT_EQ(ctimer_setup_internal(nullptr, &t.slot, 2, mode, 20, 1000, fire, &t, 0, 0), 0);
        sleep_ms(50);
        const uint64_t run_us = ctimer_elapsed_not_cached(1000000);
        EXPECT_EQ(ctimer_run_due(), 1) << "missed runs are not made up";
        const long next = ctimer_next_due_ms();
        const uint64_t now_us = ctimer_elapsed_not_cached(1000000);
        ASSERT_GE(next, 0);
        // next is rounded up to whole milliseconds.
        const uint64_t due_us = now_us + static_cast<uint64_t>(next) * 1000;
        if (mode == CTIMER_REPEAT_RATE) {
            // Distance from the last grid point. A due time slightly past a multiple of 20000
            // gives a small rest and one slightly before it a rest near 20000, so both ends are
            // accepted: 60700 gives 700 and 59900 gives 19900.
            const uint64_t phase = (due_us - armed_us) % 20000;
            EXPECT_TRUE(phase <= 1500 || phase >= 18500) << "due " << due_us - armed_us << " us after arming";
            EXPECT_GT(due_us, run_us);
        } else {
            // One millisecond of slack on either side of the 20 ms period, which covers the
            // rounding of next.
            EXPECT_GE(due_us, run_us + 19000);
            EXPECT_LE(due_us, now_us + 21000);
        }
        ctimer_unsetup_internal(&t.slot, 2);
    }
}

TEST_F(TimerTest, FreeingTheOwnerDisarms) {
    // The slot lies inside the owner block and disappears with it. The counter passed to the
    // callback is outside, so a run after the free would still be noticed.
    struct Owner {
        ctimer *slot;
        int runs;
    };
    auto *o = static_cast<Owner *>(slab_dcalloc(1, sizeof(Owner), __FILE__, __LINE__));
    ASSERT_NE(o, nullptr);
    int runs = 0;
    ASSERT_EQ(ctimer_setup_internal(o, &o->slot, 2, CTIMER_REPEAT, 2, 1000, [](void *c) { ++*static_cast<int *>(c); },
                                    &runs, 0, 0),
              0);
    // Freeing the owner is all that happens here: there is no call to disarm the timer. The 30 ms
    // that follow would hold many 2 ms periods.
    slab_cbcontext_free(o, __FILE__, __LINE__);
    pump_for(30);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(ctimer_next_due_ms(), -1) << "the orphaned timer is gone";
}

TEST_F(TimerTest, BadArgumentsAreRefused) {
    ruztest::LogCapture log;
    ctimer *slot = nullptr;
    // An address on the stack, which did not come from the allocator and so cannot be an owner.
    int stack_owner = 0;
    // Each row spoils one argument and keeps the others valid, so a refusal points to that
    // argument. A count of 0 is wrong just for repeating timers; one-shots elsewhere in these
    // tests use it to run at once.
    const struct {
        const char *name;
        void *owner;
        int kind, mode;
        unsigned long count, divisor;
        ctimer_fn cb;
        int r1, r2;
    } rows[] = {
        {"kind 1", nullptr, 1, CTIMER_ONESHOT, 1, 1, fire, 0, 0},
        {"divisor 0", nullptr, 2, CTIMER_ONESHOT, 1, 0, fire, 0, 0},
        {"no callback", nullptr, 2, CTIMER_ONESHOT, 1, 1, nullptr, 0, 0},
        {"reserved word", nullptr, 2, CTIMER_ONESHOT, 1, 1, fire, 1, 0},
        {"reserved word 2", nullptr, 2, CTIMER_ONESHOT, 1, 1, fire, 0, 7},
        {"mode 2", nullptr, 2, 2, 1, 1, fire, 0, 0},
        {"repeat without interval", nullptr, 2, CTIMER_REPEAT, 0, 1, fire, 0, 0},
        {"owner not a block", &stack_owner, 2, CTIMER_ONESHOT, 1, 1, fire, 0, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_LT(ctimer_setup_internal(row.owner, &slot, row.kind, row.mode, row.count, row.divisor, row.cb, nullptr,
                                        row.r1, row.r2),
                  0);
        EXPECT_EQ(slot, nullptr);
    }
    // Kept out of the table because the loop always passes a real slot.
    EXPECT_LT(ctimer_setup_internal(nullptr, nullptr, 2, CTIMER_ONESHOT, 1, 1, fire, nullptr, 0, 0), 0);
    EXPECT_EQ(ctimer_next_due_ms(), -1);
}

// Memory running out while arming: -2 with its message, the slot empty and nothing left to fire
// (TearDown counts the allocator's blocks). A re-armed timer that fails is disarmed, not left
// running with its old settings.
TEST_F(TimerTest, ShortMemoryLeavesTheSlotEmpty) {
    Log log;
    Named keep{&log, "keep"};
    // An armed timer first, so that the heap has room and the failures below hit the named step.
    ASSERT_EQ(ctimer_setup_internal(nullptr, &keep.slot, 2, CTIMER_ONESHOT, 30, 1000, fire, &keep, 0, 0), 0);
    // nth is the allocation that fails, counted from the setup call. A new timer takes its record
    // first and the owner guard second, so the guard is number 2. A re-armed timer already has its
    // record, which makes the guard number 1.
    const struct {
        const char *what;
        bool armed_before;  // the slot holds an armed timer (no owner) when the call is made
        bool with_owner;
        long nth;
    } cases[] = {
        {"timer record", false, false, 1},
        {"owner guard of a new timer", false, true, 2},
        {"owner guard of a re-armed timer", true, true, 1},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        Named n{&log, k.what};
        if (k.armed_before) {
            // Due after 1 ms, so if the failed call left the old setting in place, it would run
            // during the 20 ms of pumping below.
            ASSERT_EQ(ctimer_setup_internal(nullptr, &n.slot, 2, CTIMER_ONESHOT, 1, 1000, fire, &n, 0, 0), 0);
        }
        // Allocated before the failure is set, so it does not use up the count.
        void *owner = k.with_owner ? slab_dmalloc(8, __FILE__, __LINE__) : nullptr;
        ruztest::LogCapture cap;
        slab_fail_nth(k.nth);
        const int r = ctimer_setup_internal(owner, &n.slot, 2, CTIMER_ONESHOT, 1, 1000, fire, &n, 0, 0);
        // Switched off before anything else runs, so that the checks and the pumping can allocate
        // normally.
        slab_fail_nth(0);
        EXPECT_EQ(r, -2);
        EXPECT_EQ(n.slot, nullptr);
        EXPECT_EQ(cap.lines(), std::vector<std::string>{"ctimer_setup_internal: no memory"});
        pump_for(20);
        EXPECT_EQ(n.runs, 0);
        slab_cbcontext_free(owner, __FILE__, __LINE__);
    }
    ASSERT_TRUE(pump_until([&] { return keep.runs == 1; })) << "the other timer is untouched";
    EXPECT_EQ(log.fired, std::vector<std::string>{"keep"});
}

TEST_F(TimerTest, ExitDisarmsEveryTimer) {
    Log log;
    Named a{&log, "a"}, b{&log, "b"};
    ASSERT_EQ(ctimer_setup_internal(nullptr, &a.slot, 2, CTIMER_REPEAT, 1, 1000, fire, &a, 0, 0), 0);
    ASSERT_EQ(ctimer_setup_internal(nullptr, &b.slot, 2, CTIMER_ONESHOT, 1, 1000, fire, &b, 0, 0), 0);
    // Clears the slots of all armed timers, repeating and one-shot, and not just the library's own
    // list.
    ctimer_exit();
    EXPECT_EQ(a.slot, nullptr);
    EXPECT_EQ(b.slot, nullptr);
    pump_for(20);
    EXPECT_TRUE(log.fired.empty());
}

TEST_F(TimerTest, ElapsedClockIsMonotonicInEveryUnit) {
    // The argument is the number of units per second: 1000 gives milliseconds, 1 seconds and
    // 1000000 microseconds.
    uint64_t last_ms = ctimer_elapsed_not_cached(1000);
    const uint64_t s0 = ctimer_elapsed_not_cached(1);
    for (int i = 0; i < 1000; ++i) {
        const uint64_t ms = ctimer_elapsed_not_cached(1000);
        // Equal values are fine, as many of these readings fall within the same millisecond.
        ASSERT_GE(ms, last_ms);
        last_ms = ms;
    }
    const uint64_t before = ctimer_elapsed_not_cached(1000000);
    sleep_ms(20);
    const uint64_t after = ctimer_elapsed_not_cached(1000000);
    EXPECT_GE(after - before, 20000u);
    EXPECT_LE(ctimer_elapsed_not_cached(1) - s0, 1u);
    // Whole seconds drop the fraction: at 12.9 s the two values are 12 and 12.9. The tolerance of
    // 1.0 covers that difference.
    EXPECT_NEAR(static_cast<double>(ctimer_elapsed_not_cached(1)), static_cast<double>(ctimer_elapsed_not_cached(1000)) / 1000.0, 1.0);
}

}  // namespace
