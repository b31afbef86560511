// Software watchdog: expiry timing on its own thread, triggers, other processes, destroy joining.
#include <gtest/gtest.h>

#include <atomic>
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
TEST(SoftWatchdog, ExpiresOnlyWithoutTriggersAndRepeats) {
    Expiries idle, fed;
    const auto t0 = Clock::now();
    softwatchdog *a = softwatchdog_create(5, &Expiries::record, &idle);
    softwatchdog *b = softwatchdog_create(5, &Expiries::record, &fed);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    while (idle.n < 2 && seconds_between(t0, Clock::now()) < 20) {
        softwatchdog_trigger(b);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(softwatchdog_destroy(a), 0);
    EXPECT_EQ(softwatchdog_destroy(b), 0);
    ASSERT_EQ(idle.n.load(), 2);
    EXPECT_EQ(fed.n.load(), 0);
    // Whole-second clock and a 2-second check: first call between 5 and 8 s after creation, the
    // next between 6 and 8 s after the first (allowing for scheduling).
    const double first = seconds_between(t0, idle.at[0]);
    const double second = seconds_between(idle.at[0], idle.at[1]);
    EXPECT_GT(first, 5.0);
    EXPECT_LT(first, 8.5);
    EXPECT_GT(second, 5.0);
    EXPECT_LT(second, 8.5);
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
    while (!s.inside && seconds_between(t0, Clock::now()) < 12)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(s.inside);
    EXPECT_EQ(softwatchdog_destroy(wd), 0);
    EXPECT_TRUE(s.finished);
    EXPECT_EQ(s.calls.load(), 1);
}

}  // namespace
