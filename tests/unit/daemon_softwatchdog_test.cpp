// Software watchdog: expiry timing on its own thread, triggers, other processes, destroy joining.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <ruzovivirevo/softwatchdog.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Expiries {
    std::mutex m;
    std::vector<Clock::time_point> at;
    std::atomic<int> n{0};
    static void record(softwatchdog *, void *ctx) {
        auto *self = static_cast<Expiries *>(ctx);
        std::lock_guard<std::mutex> g(self->m);
        self->at.push_back(Clock::now());
        self->n++;
    }
};

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

TEST(SoftWatchdog, TimeoutBelowFiveIsRefused) {
    EXPECT_EQ(softwatchdog_create(4, nullptr, nullptr), nullptr);
    EXPECT_EQ(softwatchdog_create(0, nullptr, nullptr), nullptr);
    softwatchdog *wd = softwatchdog_create(5, nullptr, nullptr);
    ASSERT_NE(wd, nullptr);
    EXPECT_EQ(softwatchdog_trigger(wd), 0);
    EXPECT_EQ(softwatchdog_destroy(wd), 0);
}

TEST(SoftWatchdog, NullHandle) {
    EXPECT_EQ(softwatchdog_trigger(nullptr), -1);
    EXPECT_EQ(softwatchdog_destroy(nullptr), -1);
}

// One watchdog is never triggered, the other every 250 ms; both run over two expiry periods.
//
// Whether the fed one may expire depends on how long the test thread really went between two
// triggers: on a loaded machine it can be starved for longer than the time-out, and then an
// expiry is right. So the largest gap between two triggers (from creation to the first, from the
// last to the end of destroy) is measured, and no expiry is asserted only while it stayed below
// the time-out: with whole seconds on both sides, a gap below 5 s can never count as more than 5.
// Expiries are never early, however loaded the machine; how late they come is up to the
// scheduler, so only the lower bounds are checked.
TEST(SoftWatchdog, ExpiresOnlyWithoutTriggersAndRepeats) {
    Expiries idle, fed;
    const auto t0 = Clock::now();
    softwatchdog *a = softwatchdog_create(5, &Expiries::record, &idle);
    softwatchdog *b = softwatchdog_create(5, &Expiries::record, &fed);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    double largest_gap = 0;
    Clock::time_point last = t0;  // before the fed watchdog took its creation time
    while (idle.n < 2 && seconds_between(t0, Clock::now()) < 60) {
        const auto before = Clock::now();
        softwatchdog_trigger(b);
        largest_gap = std::max(largest_gap, seconds_between(last, Clock::now()));
        last = before;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(softwatchdog_destroy(a), 0);
    EXPECT_EQ(softwatchdog_destroy(b), 0);
    largest_gap = std::max(largest_gap, seconds_between(last, Clock::now()));
    ASSERT_EQ(idle.n.load(), 2);
    if (largest_gap < 5.0)
        EXPECT_EQ(fed.n.load(), 0) << "largest gap between triggers " << largest_gap << " s";
    else
        printf("the test thread was starved for %.1f s: the fed watchdog may have expired (%d times)\n",
               largest_gap, fed.n.load());
    // Whole-second clock: the first call comes more than 5 s after creation, the next more than 5 s
    // after the first.
    EXPECT_GT(seconds_between(t0, idle.at[0]), 5.0);
    EXPECT_GT(seconds_between(idle.at[0], idle.at[1]), 5.0);
}

TEST(SoftWatchdog, OtherProcessIsRefused) {
    softwatchdog *wd = softwatchdog_create(5, nullptr, nullptr);
    ASSERT_NE(wd, nullptr);
    pid_t child = fork();
    if (child == 0) {
        const int t = softwatchdog_trigger(wd);
        const int d = softwatchdog_destroy(wd);
        _exit(t == -1 && d == -1 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(softwatchdog_trigger(wd), 0);
    EXPECT_EQ(softwatchdog_destroy(wd), 0);
}

// Destroy called while the expiry callback runs returns only after the callback and the thread
// have ended.
struct SlowExpiry {
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
    static void run(softwatchdog *, void *ctx) {
        auto *self = static_cast<SlowExpiry *>(ctx);
        self->calls++;
        self->inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        self->finished = true;
    }
};

TEST(SoftWatchdog, DestroyJoinsTheThread) {
    SlowExpiry s;
    softwatchdog *wd = softwatchdog_create(5, &SlowExpiry::run, &s);
    ASSERT_NE(wd, nullptr);
    const auto t0 = Clock::now();
    while (!s.inside && seconds_between(t0, Clock::now()) < 60)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(s.inside);
    EXPECT_EQ(softwatchdog_destroy(wd), 0);
    EXPECT_TRUE(s.finished);
    EXPECT_EQ(s.calls.load(), 1);
}

}  // namespace
