// Hardware watchdog binding against a stand-in supervisor on the watchdog service's socket (the
// test's own network namespace holds the abstract name): registration, triggers on readiness and
// by the 10-second timer, suspend, resume and exit, and every reachable result of init.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <hwwatchdog.h>
#include <ulkcsock.h>

#include <ruzovivirevo/watchdog_csock.h>

#include "ruztest.h"

namespace {

// Accepts clients one at a time, answers 'R' with 'A' and records every packet as text: "R<name>",
// "T<seconds>", "K", "X", and "EOF" when a client's connection ends.
class Supervisor {
public:
    Supervisor() {
        lfd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The copy starts at sun_path + 1 because a zero first byte, left by the
        // value-initialisation, marks an abstract socket name.
        std::memcpy(sa.sun_path + 1, HWWATCHDOG_SOCKET, std::strlen(HWWATCHDOG_SOCKET));
        // The length counts the leading zero byte and the name but no terminator, since every byte
        // within the length belongs to an abstract name and a trailing zero would make it a
        // different one.
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(HWWATCHDOG_SOCKET));
        // The chain stops at the first failure and makes the pipe last, so ok_ being true means
        // both pipe ends exist. The destructor relies on this when it closes them.
        ok_ = lfd_ >= 0 && bind(lfd_, reinterpret_cast<sockaddr *>(&sa), len) == 0 && listen(lfd_, 4) == 0 &&
              pipe(stop_) == 0;
        if (ok_) thread_ = std::thread([this] { run(); });
    }
    ~Supervisor() {
        // The byte in the stop pipe wakes poll() in run(). The join comes before the closes so
        // that the thread cannot use a descriptor that is already closed.
        if (thread_.joinable()) {
            (void)!write(stop_[1], "s", 1);
            thread_.join();
        }
        if (client_ >= 0) close(client_);
        if (lfd_ >= 0) close(lfd_);
        if (ok_) {
            close(stop_[0]);
            close(stop_[1]);
        }
    }
    bool ok() const { return ok_; }
    // Returns a copy made under the lock, so a test can compare it while the thread goes on
    // appending.
    std::vector<std::string> packets() {
        std::lock_guard<std::mutex> g(m_);
        return packets_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        packets_.clear();
    }
    int count(const std::string &p) {
        int n = 0;
        for (const auto &x : packets()) n += (x == p);
        return n;
    }
    // Asks the current client for a trigger.
    void want_trigger() { (void)!send(client_.load(), "P", 1, MSG_NOSIGNAL); }
    // Ends the current client's connection as a dying supervisor would.
    void drop_client() { shutdown(client_.load(), SHUT_RDWR); }

private:
    void add(std::string p) {
        std::lock_guard<std::mutex> g(m_);
        packets_.push_back(std::move(p));
    }
    void run() {
        for (;;) {
            pollfd p[3] = {{stop_[0], POLLIN, 0}, {lfd_, POLLIN, 0}, {client_.load(), POLLIN, 0}};
            // Without a client the third slot is left out. The wait has no timeout, so the stop
            // pipe is what ends an idle thread; an interrupted poll simply starts over.
            if (poll(p, client_ >= 0 ? 3 : 2, -1) < 0) continue;
            if (p[0].revents) return;
            // A waiting connection is taken before the current client's packets, and the replaced
            // client gets no "EOF" entry. Tests that expect "X" and "EOF" therefore wait for them
            // before they register again. The continue is needed because p[2] still describes the
            // old descriptor.
            if (p[1].revents & POLLIN) {
                if (client_ >= 0) close(client_);
                client_ = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            if (client_ >= 0 && p[2].revents) {
                uint8_t b[128];
                // SOCK_SEQPACKET keeps packet boundaries, so one recv() yields one whole packet.
                // Zero or an error ends the client and is recorded as "EOF".
                ssize_t n = recv(client_, b, sizeof b, 0);
                if (n <= 0) {
                    add("EOF");
                    close(client_);
                    client_ = -1;
                    continue;
                }
                switch (b[0]) {
                case 'R':
                    add("R" + std::string(reinterpret_cast<char *>(b + 1), static_cast<size_t>(n - 1)));
                    (void)!send(client_, "A", 1, MSG_NOSIGNAL);
                    break;
                case 'T':
                    // The timeout travels as four bytes, highest first: 0, 0, 0, 160 gives "T160".
                    // The cast keeps the shift by 24 out of the sign bit of int.
                    add("T" + std::to_string(static_cast<uint32_t>(b[1]) << 24 | b[2] << 16 | b[3] << 8 | b[4]));
                    break;
                default: add(std::string(1, static_cast<char>(b[0])));
                }
            }
        }
    }
    int lfd_ = -1;
    // Atomic because run() replaces it on its own thread while the test thread reads it in
    // want_trigger() and drop_client().
    std::atomic<int> client_{-1};
    int stop_[2] = {-1, -1};
    bool ok_ = false;
    std::thread thread_;
    std::mutex m_;
    std::vector<std::string> packets_;
};

using Packets = std::vector<std::string>;

class WatchdogBinding : public ::testing::Test {
protected:
    void SetUp() override { csock_init(); }
    // The binding's functions take no handle, so its state outlives a test; this returns it to
    // idle for the next one. It runs after the test body, when a Supervisor local to the test is
    // already gone.
    void TearDown() override {
        watchdog_csock_exit();
        ruztest::pump_for(20);
    }
    // Waits until the supervisor has seen n packets.
    bool seen(Supervisor &sup, size_t n, int ms = 3000) {
        // The count is cumulative since construction or the last clear(), and "EOF" counts as a
        // packet. More may still arrive after this returns true.
        return ruztest::pump_until([&] { return sup.packets().size() >= n; }, ms);
    }
};

TEST_F(WatchdogBinding, RegistersWithNameAndTimeout) {
    Supervisor sup;
    ASSERT_TRUE(sup.ok());
    const std::string long_name(70, 'n');
    struct Case {
        const char *what;
        std::string name;
        int timeout;  // -1: watchdog_csock_init
        Packets want;
    } cases[] = {
        {"init", "wdtest", -1, {"Rwdtest", "T160"}},
        {"below 40 takes 160", "wdtest", 39, {"Rwdtest", "T160"}},
        {"40 is kept", "wdtest", 40, {"Rwdtest", "T40"}},
        {"name cut to 63", long_name, 100, {"R" + long_name.substr(0, 63), "T100"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before init so that the counts 2 and 4 below refer to this case alone.
        sup.clear();
        EXPECT_EQ(c.timeout < 0 ? watchdog_csock_init(c.name.c_str()) : watchdog_csock_init2(c.name.c_str(), c.timeout), 0);
        ASSERT_TRUE(seen(sup, 2));
        EXPECT_EQ(sup.packets(), c.want);
        watchdog_csock_exit();
        // Four entries are name, timeout, "X" and "EOF". Waiting for the last one means the old
        // connection is finished before the next case connects.
        ASSERT_TRUE(seen(sup, 4));
        EXPECT_EQ(sup.packets()[2], "X");
    }
}

TEST_F(WatchdogBinding, StateResults) {
    Supervisor sup;
    ASSERT_TRUE(sup.ok());
    EXPECT_EQ(watchdog_csock_init2(nullptr, 160), -11);
    EXPECT_EQ(watchdog_csock_resume(), -11);   // before any init
    EXPECT_EQ(watchdog_csock_suspend(), -1);   // nothing registered
    ASSERT_EQ(watchdog_csock_init("wdstate"), 0);
    EXPECT_EQ(watchdog_csock_init("other"), -15);
    EXPECT_EQ(watchdog_csock_resume(), -11);   // still registered
    ASSERT_TRUE(seen(sup, 2));
    // A registration that must not happen cannot be waited for, so the loop gets 100 ms in which a
    // stray "Rother" would show up.
    ruztest::pump_for(100);
    EXPECT_EQ(sup.count("Rwdstate"), 1);
    EXPECT_EQ(sup.count("Rother"), 0);
}

TEST_F(WatchdogBinding, TriggersWhenTheServiceAsks) {
    Supervisor sup;
    ASSERT_TRUE(sup.ok());
    ASSERT_EQ(watchdog_csock_init("wdask"), 0);
    ASSERT_TRUE(seen(sup, 2));
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        sup.want_trigger();
        // Three rounds of at most one second stay well short of the 10-second timer, so each "K"
        // is the answer to a request.
        EXPECT_TRUE(ruztest::pump_until([&] { return sup.count("K") == i; }, 1000));
    }
}

TEST_F(WatchdogBinding, TimerTriggersEveryTenSeconds) {
    Supervisor sup;
    ASSERT_TRUE(sup.ok());
    ASSERT_EQ(watchdog_csock_init("wdtimer"), 0);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(ruztest::pump_until([&] { return sup.count("K") == 1; }, 12000));
    const auto waited = std::chrono::steady_clock::now() - t0;
    // The clock is read after init returns, by which time the timer may already be running, so the
    // lower bound sits a little under ten seconds.
    EXPECT_GE(waited, std::chrono::milliseconds(9500));
    EXPECT_LE(waited, std::chrono::milliseconds(11000));
}

TEST_F(WatchdogBinding, SuspendReleasesAndResumeRegistersWith160) {
    Supervisor sup;
    ASSERT_TRUE(sup.ok());
    // 50 differs from the default, so the "T160" after resume shows that the earlier timeout is
    // not kept.
    ASSERT_EQ(watchdog_csock_init2("wdsusp", 50), 0);
    ASSERT_TRUE(seen(sup, 2));
    EXPECT_EQ(watchdog_csock_suspend(), 0);
    ASSERT_TRUE(seen(sup, 4));
    EXPECT_EQ(watchdog_csock_trigger(), 0);  // nothing registered: nothing sent
    EXPECT_EQ(watchdog_csock_suspend(), -1);
    EXPECT_EQ(watchdog_csock_resume(), 0);
    ASSERT_TRUE(seen(sup, 6));
    EXPECT_EQ(sup.packets(), (Packets{"Rwdsusp", "T50", "X", "EOF", "Rwdsusp", "T160"}));
    // Exit after suspend only forgets the name.
    EXPECT_EQ(watchdog_csock_suspend(), 0);
    watchdog_csock_exit();
    EXPECT_EQ(watchdog_csock_resume(), -11);
    EXPECT_EQ(watchdog_csock_init("wdagain"), 0);
}

TEST_F(WatchdogBinding, FailedRegistrationLeavesTheStateToRetryFrom) {
    // No supervisor: init fails and the binding stays idle.
    EXPECT_EQ(watchdog_csock_init("wdfail"), -1);
    // -11 tells idle from suspended: a suspended binding without a supervisor would return -1, as
    // it does further down.
    EXPECT_EQ(watchdog_csock_resume(), -11);
    {
        Supervisor sup;
        ASSERT_TRUE(sup.ok());
        EXPECT_EQ(watchdog_csock_init("wdfail"), 0);
        EXPECT_EQ(watchdog_csock_suspend(), 0);
        ASSERT_TRUE(seen(sup, 4));
    }
    // Supervisor gone: resume fails and the binding stays suspended.
    EXPECT_EQ(watchdog_csock_resume(), -1);
    // The same abstract name can be bound again because the inner supervisor closed its socket at
    // the end of its scope. This one starts with no packets, hence the count of 2.
    Supervisor sup;
    ASSERT_TRUE(sup.ok());
    EXPECT_EQ(watchdog_csock_resume(), 0);
    ASSERT_TRUE(seen(sup, 2));
    EXPECT_EQ(sup.packets(), (Packets{"Rwdfail", "T160"}));
}

TEST_F(WatchdogBinding, LoopCannotTakeTheDescriptor) {
    Supervisor sup;
    ASSERT_TRUE(sup.ok());
    ruztest::pump_for(10);
    slab_fail_nth(1);
    // The failure strikes after the service has accepted the registration, so init has to undo it:
    // "X" and "EOF" follow the two registration packets.
    EXPECT_EQ(watchdog_csock_init("wdnoloop"), -3);
    slab_fail_nth(0);
    // Released again, and idle: the next init works.
    ASSERT_TRUE(seen(sup, 4));
    EXPECT_EQ(sup.packets(), (Packets{"Rwdnoloop", "T160", "X", "EOF"}));
    EXPECT_EQ(watchdog_csock_init("wdnoloop"), 0);
}

// A supervisor that goes away leaves the descriptor at end of stream: the binding must not spin
// on it. The timer keeps trying.
TEST_F(WatchdogBinding, VanishedServiceDoesNotSpinTheLoop) {
    Supervisor sup;
    ASSERT_TRUE(sup.ok());
    ASSERT_EQ(watchdog_csock_init("wdgone"), 0);
    ASSERT_TRUE(seen(sup, 2));
    // The connection is shut down rather than closed because run() owns the descriptor; its recv()
    // then sees the end and closes it there.
    sup.drop_client();
    ruztest::pump_for(100);
    // Sums what the loop reports over 300 ms. A quiet loop sits out its 50 ms waits, whereas a
    // descriptor stuck at end of stream would return at once each time and push the sum far past
    // 2.
    int events = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < end) events += csock_select_timeout(50);
    EXPECT_LE(events, 2);
}

// With the real watchdog service: registered under our name and pid, released cleanly.
TEST_F(WatchdogBinding, RealServiceSeesRegistrationAndRelease) {
    const char *build = std::getenv("RUZ_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    char log[] = "/tmp/ruz_hwwatchdogd_XXXXXX";
    const int logfd = mkstemp(log);
    ASSERT_GE(logfd, 0);
    const std::string path = std::string(build) + "/tools/hwwatchdogd/hwwatchdogd";
    const pid_t service = fork();
    if (service == 0) {
        // The service's stderr goes to the temporary file, which logged() reads again and again
        // until the text appears or three seconds pass.
        dup2(logfd, 2);
        execl(path.c_str(), "hwwatchdogd", "-d", "none", static_cast<char *>(nullptr));
        // Reached when exec fails; _exit keeps the child from running the test program's own exit
        // handlers.
        _exit(127);
    }
    close(logfd);
    auto logged = [&](const std::string &text) {
        return ruztest::pump_until([&] { return ruztest::sh(std::string("cat ") + log).out.find(text) != std::string::npos; },
                                   3000);
    };
    // Init fails when nobody listens, so the service must be up before the binding registers.
    ASSERT_TRUE(logged("watching none"));
    const std::string me = "client wdreal (pid " + std::to_string(getpid()) + ")";
    ASSERT_EQ(watchdog_csock_init("wdreal"), 0);
    EXPECT_TRUE(logged(me + " registered"));
    EXPECT_EQ(watchdog_csock_trigger(), 0);
    watchdog_csock_exit();
    EXPECT_TRUE(logged(me + " released"));
    kill(service, SIGTERM);
    // Reaps the service, so it has fully ended and no longer holds the socket name when the test
    // returns.
    waitpid(service, nullptr, 0);
    unlink(log);
}

}  // namespace
