// The watchdog supervisor (hwwatchdogd) with clients of libhwwatchdog: petting while clients
// trigger, stopping (and naming the client) when one stops, a client that dies, clean release,
// and peers under another uid.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <hwwatchdog.h>
#include <ulkcsock.h>

#include "ruztest.h"

namespace {

std::string tool(const char *name) {
    const char *dir = getenv("RUZ_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/tools/" + name + "/" + name;
}

std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

off_t size_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool wait_for(const std::function<bool()> &pred, int ms) {
    for (int i = 0; i < ms / 10; i++) {
        if (pred()) return true;
        usleep(10000);
    }
    return pred();
}

// CPU time (user and system, in clock ticks) that process pid has used so far; -1 when unknown.
long cpu_ticks(pid_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream in(stat.substr(paren + 2));
    std::string field;
    long utime = -1, stime = -1;
    // Fields after the name start with the state (field 3); utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// The ticks process pid uses while the test sleeps for one second. A busy machine can only give it
// less, never more: a low count holds however loaded the machine is.
long ticks_in_a_second(pid_t pid) {
    long a = cpu_ticks(pid);
    usleep(1000 * 1000);
    long b = cpu_ticks(pid);
    return a < 0 || b < 0 ? -1 : b - a;
}

// A raw connection to the supervisor (non-blocking connect), or -1.
int raw_supervisor_connect() {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path + 1, HWWATCHDOG_SOCKET, sizeof HWWATCHDOG_SOCKET - 1);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof HWWATCHDOG_SOCKET);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Answers every trigger request of the supervisor on handle h for ms milliseconds; returns how
// many came (-1 when reading or triggering failed).
int trigger_on_request(int h, int ms) {
    const int fd = watchdog_get_fd(h);
    int asked = 0;
    const uint64_t until = ctimer_elapsed_not_cached(1000) + static_cast<uint64_t>(ms);
    while (ctimer_elapsed_not_cached(1000) < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) == 1) {
            char b[32];
            if (read(fd, b, sizeof b) <= 0 || watchdog_trigger(h) != 0) return -1;
            asked++;
        }
    }
    return asked;
}

// hwwatchdogd on a regular file standing in for the device (one byte per pet), checking every 50 ms.
class Supervisor : public testing::Test {
protected:
    // The supervisor's descriptor limit (RLIMIT_NOFILE) when not 0.
    rlim_t nofile_ = 0;
    void SetUp() override {
        char dir[] = "/tmp/hwwdXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        device_ = dir_ + "/device";
        log_ = dir_ + "/log";
        close(open(device_.c_str(), O_CREAT | O_WRONLY, 0600));
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(log_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
            dup2(fd, 2);
            if (fd != 2) close(fd);
            if (nofile_ != 0) {
                rlimit rl{nofile_, nofile_};
                if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(126);
            }
            std::string path = tool("hwwatchdogd");
            execl(path.c_str(), "hwwatchdogd", "-d", device_.c_str(), "-i", "50", static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(wait_for([&] { return log().find("watching") != std::string::npos; }, 5000)) << log();
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        unlink(device_.c_str());
        unlink(log_.c_str());
        rmdir(dir_.c_str());
    }
    std::string log() const { return slurp(log_); }
    // Pets stop: the device file does not grow over several check intervals.
    bool petting_stopped() const {
        off_t a = size_of(device_);
        usleep(300000);
        return size_of(device_) == a;
    }
    bool petting() const {
        off_t a = size_of(device_);
        return wait_for([&] { return size_of(device_) > a + 2; }, 2000);
    }
    std::string dir_, device_, log_;
    pid_t pid_ = -1;
};

TEST_F(Supervisor, ClientThatStopsTriggeringStopsThePettingAndIsNamed) {
    int h = watchdog_register("netd");
    ASSERT_GT(h, 0);
    int fd = watchdog_get_fd(h);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(watchdog_settimeout(h, 1), 0);
    // Triggering on every request keeps the device petted well past the time-out.
    EXPECT_GE(trigger_on_request(h, 2500), 2);  // asked at half the time-out, again and again
    EXPECT_TRUE(petting());
    EXPECT_EQ(log().find("missed"), std::string::npos) << log();
    // Now it stops.
    ASSERT_TRUE(wait_for([&] { return log().find("client netd (pid " + std::to_string(getpid()) +
                                                 ") missed its trigger") != std::string::npos; },
                         3000))
        << log();
    EXPECT_NE(log().find("stopped petting " + device_), std::string::npos);
    EXPECT_TRUE(petting_stopped());
    // A late trigger does not bring the petting back: the device is left to reset the system.
    EXPECT_EQ(watchdog_trigger(h), 0);
    EXPECT_TRUE(petting_stopped());
    watchdog_release(h);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    EXPECT_EQ(slurp(device_).find('V'), std::string::npos);  // no magic close for a failed system
}

TEST_F(Supervisor, ReleasedClientIsForgottenAndCleanStopDisarms) {
    int h = watchdog_register("short");
    ASSERT_GT(h, 0);
    ASSERT_EQ(watchdog_settimeout(h, 1), 0);
    watchdog_release(h);
    EXPECT_EQ(watchdog_get_fd(h), -1);
    EXPECT_EQ(watchdog_trigger(h), -1);
    ASSERT_TRUE(wait_for([&] { return log().find("client short (pid") != std::string::npos &&
                                      log().find(") released") != std::string::npos; }, 2000)) << log();
    usleep(1500000);  // past its time-out
    EXPECT_TRUE(petting());
    EXPECT_EQ(log().find("missed"), std::string::npos) << log();
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::string dev = slurp(device_);
    ASSERT_FALSE(dev.empty());
    EXPECT_EQ(dev.back(), 'V');
}

TEST_F(Supervisor, ClientThatDiesWithoutReleaseStopsThePetting) {
    pid_t child = fork();
    if (child == 0) {
        int h = watchdog_register("crasher");
        _exit(h > 0 ? 0 : 1);  // ends without watchdog_release
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    ASSERT_TRUE(wait_for([&] { return log().find("client crasher (pid " + std::to_string(child) +
                                                 ") went away without release") != std::string::npos; },
                         2000))
        << log();
    EXPECT_TRUE(petting_stopped());
}

TEST_F(Supervisor, PeerUnderAnotherUidIsRefused) {
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        _exit(watchdog_register("intruder") > 0 ? 1 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_TRUE(wait_for([&] { return log().find("refused client pid " + std::to_string(child) + " uid 65534") !=
                                      std::string::npos; }, 2000))
        << log();
    EXPECT_EQ(log().find("intruder"), std::string::npos);
    EXPECT_TRUE(petting());
}

// A connect-and-close flood by uid 65534 costs the supervisor's log a line a second, not one per
// connection; every refusal is counted, and petting goes on.
TEST_F(Supervisor, RefusalFloodIsLoggedOnceASecond) {
    constexpr int kMost = 200000;  // connections, within about 3 seconds
    int counts[2];
    ASSERT_EQ(pipe(counts), 0);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        close(counts[0]);
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(100);
        int connected = 0;
        for (int i = 0; i < kMost && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3); i++) {
            const int fd = raw_supervisor_connect();
            if (fd >= 0) connected++;
            close(fd);
        }
        (void)!write(counts[1], &connected, sizeof connected);
        _exit(0);
    }
    close(counts[1]);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    int connected = 0;
    ASSERT_EQ(read(counts[0], &connected, sizeof connected), static_cast<ssize_t>(sizeof connected));
    close(counts[0]);
    // The refusals counted in the log: one line for the first, then "refused <n> more clients".
    auto refusals = [&](int *lines) {
        long n = 0;
        *lines = 0;
        std::istringstream in(log());
        for (std::string l; std::getline(in, l);) {
            if (l.find("refused client pid ") != std::string::npos) {
                n++;
                ++*lines;
            } else if (const size_t at = l.find("refused "); at != std::string::npos &&
                                                              l.find(" more clients", at) != std::string::npos) {
                n += strtol(l.c_str() + at + 8, nullptr, 10);
                ++*lines;
            }
        }
        return n;
    };
    int lines = 0;
    EXPECT_TRUE(wait_for([&] { return refusals(&lines) == connected; }, 5000)) << log();
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    printf("%d refused connections, %d log lines in %ld ms\n", connected, lines, ms);
    EXPECT_GT(connected, 100);
    // A line opens a second in which nothing more is logged (one line of slack for the timer's
    // granularity).
    EXPECT_LE(lines, ms / 1000 + 2);
    EXPECT_TRUE(petting());
}

// The limits: 16 registrations per process and 32 connections per supervisor. A released place
// is used again; the supervisor names the peer it turns away and keeps petting for the others.
TEST_F(Supervisor, ConnectionsBeyondTheLimitsAreRefused) {
    ruztest::LogCapture cap;
    std::vector<int> handles;
    for (int i = 0; i < 16; i++) {
        const int h = watchdog_register(("c" + std::to_string(i)).c_str());
        ASSERT_GT(h, 0) << i;
        handles.push_back(h);
    }
    EXPECT_EQ(watchdog_register("extra"), -1);
    EXPECT_EQ(cap.lines(), std::vector<std::string>{"watchdog_register(extra): too many registrations"});
    watchdog_release(handles[3]);
    EXPECT_EQ(watchdog_register("again"), handles[3]);

    // 16 registered clients and 16 bare connections fill the supervisor; the next is turned away.
    std::vector<int> bare;
    for (int i = 0; i < 17; i++) {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        memcpy(sa.sun_path + 1, HWWATCHDOG_SOCKET, sizeof HWWATCHDOG_SOCKET - 1);
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof HWWATCHDOG_SOCKET);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), len), 0) << i;
        bare.push_back(fd);
    }
    const std::string refused = "refused client pid " + std::to_string(getpid()) + ": too many clients";
    EXPECT_TRUE(wait_for([&] { return log().find(refused) != std::string::npos; }, 2000)) << log();
    EXPECT_EQ(log().find(refused), log().rfind(refused)) << "only the 33rd connection: " << log();
    for (int fd : bare) close(fd);
    EXPECT_TRUE(petting());
    for (int h : handles) watchdog_release(h);
    EXPECT_EQ(log().find("went away"), std::string::npos) << log();
}

// An empty SEQPACKET message reads as 0 bytes, like the end of the connection: it is a message
// (ignored), and the client that sent it is still watched and petted for.
TEST_F(Supervisor, EmptyMessageIsNotTheEndOfTheClient) {
    int h = watchdog_register("quiet");
    ASSERT_GT(h, 0);
    int fd = watchdog_get_fd(h);
    ASSERT_EQ(watchdog_settimeout(h, 1), 0);
    ASSERT_EQ(send(fd, "", 0, 0), 0);
    EXPECT_GE(trigger_on_request(h, 1500), 1);
    EXPECT_TRUE(petting());
    EXPECT_EQ(log().find("went away"), std::string::npos) << log();
    watchdog_release(h);
    EXPECT_TRUE(wait_for([&] { return log().find("client quiet (pid") != std::string::npos &&
                                      log().find(") released") != std::string::npos; }, 2000)) << log();
}

// A release while the supervisor's trigger request is still unread: closing with unread data resets
// the connection, and the release sent just before must still count.
TEST_F(Supervisor, ReleaseWithATriggerRequestUnreadIsARelease) {
    int h = watchdog_register("hasty");
    ASSERT_GT(h, 0);
    ASSERT_EQ(watchdog_settimeout(h, 1), 0);
    pollfd p{watchdog_get_fd(h), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1);  // asked at half the time-out; left unread
    watchdog_release(h);
    EXPECT_TRUE(wait_for([&] { return log().find("client hasty (pid") != std::string::npos &&
                                      log().find(") released") != std::string::npos; }, 2000)) << log();
    EXPECT_EQ(log().find("went away"), std::string::npos) << log();
    EXPECT_TRUE(petting());
}

// At a low descriptor limit the supervisor holds fewer connections than it has descriptors for:
// 40 silent connections with RLIMIT_NOFILE 16 are held or turned away, and the supervisor idles.
class SupervisorAt16 : public Supervisor {
protected:
    SupervisorAt16() { nofile_ = 16; }
};

TEST_F(SupervisorAt16, SilentConnectionsBeyondTheLimitAreRefusedWithoutSpinning) {
    std::vector<int> fds;
    for (int i = 0; i < 40; i++) {
        int fd = raw_supervisor_connect();
        if (fd >= 0) fds.push_back(fd);
        else usleep(10000);  // the backlog is full until the supervisor takes the next
    }
    const std::string refused = "refused client pid " + std::to_string(getpid()) + ": too many clients";
    EXPECT_TRUE(wait_for([&] { return log().find(refused) != std::string::npos; }, 2000)) << log();
    const long ticks = ticks_in_a_second(pid_);
    printf("supervisor used %ld of %ld ticks in a second\n", ticks, sysconf(_SC_CLK_TCK));
    EXPECT_GE(ticks, 0);
    EXPECT_LT(ticks, sysconf(_SC_CLK_TCK) / 4);
    EXPECT_EQ(log().find("Too many open files"), std::string::npos) << log();
    for (int fd : fds) close(fd);
    // The silent ones are gone: a real client registers and is petted for.
    ASSERT_TRUE(wait_for([&] {
        int h = watchdog_register("late");
        if (h <= 0) return false;
        watchdog_release(h);
        return true;
    }, 7000)) << log();
}

// When the descriptors run out anyway (the limit lowered under the running supervisor), the
// listener is left alone for a while instead of failing accept in a loop; logged once, and once
// more with the count when accepting works again.
TEST_F(Supervisor, OutOfDescriptorsPausesAcceptingAndRecovers) {
    rlimit was{};
    ASSERT_EQ(prlimit(pid_, RLIMIT_NOFILE, nullptr, &was), 0);
    rlimit low{7, was.rlim_max};
    ASSERT_EQ(prlimit(pid_, RLIMIT_NOFILE, &low, nullptr), 0);
    std::vector<int> fds;
    for (int i = 0; i < 6; i++) {
        int fd = raw_supervisor_connect();
        if (fd >= 0) fds.push_back(fd);
    }
    ASSERT_TRUE(wait_for([&] { return log().find("accept: not accepting") != std::string::npos; }, 2000)) << log();
    const long ticks = ticks_in_a_second(pid_);
    printf("supervisor used %ld of %ld ticks in a second\n", ticks, sysconf(_SC_CLK_TCK));
    EXPECT_GE(ticks, 0);
    EXPECT_LT(ticks, sysconf(_SC_CLK_TCK) / 4);
    EXPECT_EQ(log().find("accept: not accepting"), log().rfind("accept: not accepting")) << log();
    EXPECT_NE(log().find("Too many open files"), std::string::npos) << log();
    ASSERT_EQ(prlimit(pid_, RLIMIT_NOFILE, &was, nullptr), 0);
    ASSERT_TRUE(wait_for([&] { return log().find("accepting again after") != std::string::npos; }, 2000)) << log();
    for (int fd : fds) close(fd);
    int h = watchdog_register("after");
    EXPECT_GT(h, 0) << log();
    watchdog_release(h);
}

// uid 65534 takes the supervisor's name first and answers every register as the supervisor would.
// Root's hwwatchdogd cannot start and says who holds the name; a client registers nothing with
// the squatter, which never sees the client's name.
TEST(HwWatchdog, SquattedNameIsNamedAndNotTrusted) {
    int seen[2], ready[2];
    ASSERT_EQ(pipe(seen), 0);
    ASSERT_EQ(pipe(ready), 0);
    const pid_t squatter = fork();
    ASSERT_GE(squatter, 0);
    if (squatter == 0) {
        close(seen[0]);
        close(ready[0]);
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(100);
        const int l = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        memcpy(sa.sun_path + 1, HWWATCHDOG_SOCKET, sizeof HWWATCHDOG_SOCKET - 1);
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof HWWATCHDOG_SOCKET);
        if (bind(l, reinterpret_cast<sockaddr *>(&sa), len) != 0 || listen(l, 8) != 0) _exit(101);
        (void)!write(ready[1], "r", 1);
        for (;;) {
            const int c = accept(l, nullptr, nullptr);
            if (c < 0) _exit(102);
            char b[128];
            const ssize_t n = recv(c, b, sizeof b, 0);
            if (n > 0) {
                (void)!write(seen[1], b, static_cast<size_t>(n));
                (void)!send(c, "A", 1, MSG_NOSIGNAL);
            }
        }
    }
    close(seen[1]);
    close(ready[1]);
    char b;
    ASSERT_EQ(read(ready[0], &b, 1), 1);

    const ruztest::CmdResult d = ruztest::sh(tool("hwwatchdogd") + " -d none -i 50 2>&1");
    EXPECT_EQ(d.status, 1);
    const std::string holder = "the name is held by pid " + std::to_string(squatter) + " uid 65534";
    EXPECT_NE(d.out.find("cannot listen on @" HWWATCHDOG_SOCKET ": " + holder), std::string::npos) << d.out;

    ruztest::LogCapture log;
    errno = 0;
    EXPECT_EQ(watchdog_register("netd"), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(log.joined().find("watchdog_register(netd): @" HWWATCHDOG_SOCKET " is held by pid " +
                                std::to_string(squatter) + " uid 65534"),
              std::string::npos)
        << log.joined();
    kill(squatter, SIGKILL);
    waitpid(squatter, nullptr, 0);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(seen[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got.find("netd"), std::string::npos) << got;
    close(seen[0]);
    close(ready[0]);
}

TEST(HwWatchdog, WithoutSupervisorRegistrationFailsAndHandlesAreChecked) {
    EXPECT_EQ(watchdog_register("lonely"), -1);
    EXPECT_EQ(watchdog_register(nullptr), -1);
    for (int bad : {0, -1, 17, 1}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(watchdog_get_fd(bad), -1);
        EXPECT_EQ(watchdog_trigger(bad), -1);
        EXPECT_EQ(watchdog_settimeout(bad, 5), -1);
        watchdog_release(bad);
    }
}

TEST(HwWatchdog, DryRunPetsNothingButWatchesClients) {
    char path[] = "/tmp/hwwdlogXXXXXX";
    int lfd = mkstemp(path);
    ASSERT_GE(lfd, 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(lfd, 2);
        std::string t = tool("hwwatchdogd");
        execl(t.c_str(), "hwwatchdogd", "-d", "none", "-i", "50", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(lfd);
    int h = -1;
    ASSERT_TRUE(wait_for([&] { return (h = watchdog_register("dry")) > 0; }, 5000));
    ASSERT_EQ(watchdog_settimeout(h, 1), 0);
    EXPECT_TRUE(wait_for([&] { return slurp(path).find("client dry (pid") != std::string::npos &&
                                      slurp(path).find("missed its trigger") != std::string::npos; }, 3000))
        << slurp(path);
    watchdog_release(h);
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    unlink(path);
}

}  // namespace
