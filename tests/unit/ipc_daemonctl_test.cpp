// daemon_start: the starting process exits 0 only once the daemon is ready, 1 when it reports a
// failed start or dies first, and then shows what the daemon wrote on its standard error while
// starting; the daemon runs on detached.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <fcntl.h>
#include <stdio.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <daemonctl.h>

#include "ruztest.h"

namespace {

enum class Outcome { ready, failed, dies };

struct Report {
    pid_t pid, sid;
    char cwd[64];
    bool std_null[3];
    bool stderr_pipe;
};

bool is_dev_null(int fd) {
    struct stat a {}, b {};
    return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev && S_ISCHR(a.st_mode);
}

bool is_pipe(int fd) {
    struct stat a {};
    return fstat(fd, &a) == 0 && S_ISFIFO(a.st_mode);
}

// Everything until the end of the pipe (every writer gone), within a few seconds.
std::string read_all(int fd) {
    std::string out;
    char buf[256];
    for (;;) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 5000) != 1) return out + "<time-out>";
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) return out;
        out.append(buf, static_cast<size_t>(r));
    }
}

// Reads exactly n bytes within a few seconds.
bool read_full(int fd, void *p, size_t n) {
    size_t got = 0;
    while (got < n) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 5000) != 1) return false;
        ssize_t r = read(fd, static_cast<char *>(p) + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

int wait_exit(pid_t pid) {
    int st = 0;
    for (int i = 0; i < 500; i++) {
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -2;
}

TEST(DaemonStart, StarterExitStatusFollowsTheDaemon) {
    const struct {
        Outcome outcome;
        int status;
        const char *shown;  // on the starter's standard error
    } cases[] = {{Outcome::ready, 0, ""},
                 {Outcome::failed, 1, "testd: port 80: Address already in use\n"},
                 {Outcome::dies, 1, "testd: port 80: Address already in use\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.outcome));
        int report[2], go[2], err[2];
        ASSERT_EQ(pipe(report), 0);
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(err), 0);
        pid_t starter = fork();
        ASSERT_GE(starter, 0);
        if (starter == 0) {
            close(report[0]);
            close(go[1]);
            close(err[0]);
            dup2(err[1], STDERR_FILENO);
            close(err[1]);
            if (daemon_start(0, 0) != 0) _exit(99);
            Report r{};
            r.pid = getpid();
            r.sid = getsid(0);
            if (getcwd(r.cwd, sizeof r.cwd) == nullptr) r.cwd[0] = '\0';
            for (int fd = 0; fd < 3; fd++) r.std_null[fd] = is_dev_null(fd);
            r.stderr_pipe = is_pipe(STDERR_FILENO);
            if (write(report[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(98);
            char b;
            if (read(go[0], &b, 1) != 1) _exit(97);
            dprintf(STDERR_FILENO, "testd: port 80: Address already in use\n");
            switch (c.outcome) {
            case Outcome::ready: daemon_ready(); break;
            case Outcome::failed: daemon_start_failed(); break;
            case Outcome::dies: _exit(3);
            }
            // Still running after the starter left, standard error on /dev/null now: answer once
            // more, then end.
            if (read(go[0], &b, 1) != 1) _exit(96);
            if (write(report[1], is_dev_null(STDERR_FILENO) ? "A" : "E", 1) != 1) _exit(95);
            _exit(0);
        }
        close(report[1]);
        close(go[0]);
        close(err[1]);
        Report r{};
        ASSERT_TRUE(read_full(report[0], &r, sizeof r));
        // The starter waits while the daemon has said nothing.
        usleep(50000);
        int st;
        EXPECT_EQ(waitpid(starter, &st, WNOHANG), 0);
        EXPECT_NE(r.pid, starter);
        EXPECT_NE(r.sid, getsid(0));  // a new session ...
        EXPECT_NE(r.sid, r.pid);      // ... that it does not lead
        EXPECT_STREQ(r.cwd, "/");
        // While it starts, its standard error is the pipe to the starter.
        EXPECT_TRUE(r.std_null[0] && r.std_null[1]);
        EXPECT_FALSE(r.std_null[2]);
        EXPECT_TRUE(r.stderr_pipe);
        ASSERT_EQ(write(go[1], "g", 1), 1);
        EXPECT_EQ(wait_exit(starter), c.status);
        EXPECT_EQ(read_all(err[0]), c.shown);
        close(err[0]);
        if (c.outcome != Outcome::dies) {
            ASSERT_EQ(write(go[1], "g", 1), 1);
            char a = 0;
            EXPECT_TRUE(read_full(report[0], &a, 1));
            EXPECT_EQ(a, 'A');
        }
        close(report[0]);
        close(go[1]);
    }
}

// A daemon that forks a helper (which inherits the status pipe and the daemon's standard error)
// and then dies without a word: the starter ends at the daemon's end, not at the helper's, and
// says how the daemon ended.
TEST(DaemonStart, StarterEndsWithTheDaemonNotWithAHelperHoldingThePipe) {
    int helper_pid[2], release[2], err[2];
    ASSERT_EQ(pipe(helper_pid), 0);
    ASSERT_EQ(pipe(release), 0);
    ASSERT_EQ(pipe(err), 0);
    pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        close(helper_pid[0]);
        close(release[1]);
        close(err[0]);
        dup2(err[1], STDERR_FILENO);
        close(err[1]);
        if (daemon_start(0, 0) != 0) _exit(99);
        pid_t helper = fork();
        if (helper == 0) {
            char b;
            (void)!read(release[0], &b, 1);
            _exit(0);
        }
        (void)!write(helper_pid[1], &helper, sizeof helper);
        _exit(3);
    }
    close(helper_pid[1]);
    close(release[0]);
    close(err[1]);
    pid_t helper = 0;
    ASSERT_TRUE(read_full(helper_pid[0], &helper, sizeof helper));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_exit(starter), 1);
    const auto waited = std::chrono::steady_clock::now() - t0;
    printf("starter waited %lld ms\n",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
    // The helper was still there all along.
    EXPECT_EQ(kill(helper, 0), 0);
    const std::string shown = read_all(err[0]);
    // Under qemu the subreaper setting does not take: the daemon is not the starter's child and its
    // status is not known there.
    const char *how = ruztest::kUnderQemu ? ") ended before it was ready\n" : "exited with status 3 before it was ready\n";
    EXPECT_NE(shown.find(how), std::string::npos) << shown;
    close(err[0]);
    close(release[1]);
    close(helper_pid[0]);
}

// A process that has ended (and been reaped by whoever is its parent now), within a few seconds.
bool gone(pid_t pid) {
    for (int i = 0; i < 500; i++) {
        if (kill(pid, 0) != 0 && errno == ESRCH) return true;
        usleep(10000);
    }
    return false;
}

// The starter has the daemon's signal handlers when it forks (they are set up before the start);
// while it waits, SIGTERM and SIGINT end it as they end any command. The daemon, whose start hangs
// (it ignores SIGTERM, as a daemon in start-up counts it and never gets to act), is ended too, and
// the starter says so.
TEST(DaemonStart, StarterEndsOnSigtermAndSigintWhileWaitingAndEndsTheHungDaemon) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        int started[2], hold[2], err[2];
        ASSERT_EQ(pipe(started), 0);
        ASSERT_EQ(pipe(hold), 0);
        ASSERT_EQ(pipe(err), 0);
        pid_t starter = fork();
        ASSERT_GE(starter, 0);
        if (starter == 0) {
            close(started[0]);
            close(hold[1]);
            close(err[0]);
            dup2(err[1], STDERR_FILENO);
            close(err[1]);
            struct sigaction sa {};
            sa.sa_handler = [](int) {};
            sa.sa_flags = SA_RESTART;
            sigaction(SIGTERM, &sa, nullptr);
            sigaction(SIGINT, &sa, nullptr);
            if (daemon_start(0, 0) != 0) _exit(99);
            const pid_t me = getpid();
            (void)!write(started[1], &me, sizeof me);
            char b;
            (void)!read(hold[0], &b, 1);  // never tells the starter anything
            _exit(0);
        }
        close(started[1]);
        close(hold[0]);
        close(err[1]);
        pid_t daemon = 0;
        ASSERT_TRUE(read_full(started[0], &daemon, sizeof daemon));
        ASSERT_EQ(kill(starter, sig), 0);
        int st = 0;
        for (int i = 0; i < 500 && waitpid(starter, &st, WNOHANG) == 0; i++) usleep(10000);
        if (waitpid(starter, &st, WNOHANG) == 0) {
            ADD_FAILURE() << "the starter did not end";
            kill(starter, SIGKILL);
            waitpid(starter, &st, 0);
        } else {
            ASSERT_TRUE(WIFSIGNALED(st));
            EXPECT_EQ(WTERMSIG(st), sig);
        }
        EXPECT_TRUE(gone(daemon));
        const std::string shown = read_all(err[0]);
        const std::string line = "stopped by signal " + std::to_string(sig) + " (" + strsignal(sig) +
                                 ") while the daemon (pid " + std::to_string(daemon) +
                                 ") was starting: the daemon was ended\n";
        EXPECT_NE(shown.find(line), std::string::npos) << shown;
        close(err[0]);
        close(hold[1]);
        close(started[0]);
    }
}

// A daemon killed by a signal while it starts cannot say so itself: the starter adds the signal
// after what the daemon wrote. (Under qemu the daemon is not the starter's child and its status
// is not known: only what it wrote is shown.)
TEST(DaemonStart, DaemonKilledBySignalDuringStartIsNamedAfterWhatItWrote) {
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        close(err[0]);
        dup2(err[1], STDERR_FILENO);
        close(err[1]);
        signal(SIGUSR1, SIG_DFL);
        if (daemon_start(0, 0) != 0) _exit(99);
        dprintf(STDERR_FILENO, "testd: loading the tables\n");
        raise(SIGUSR1);
        _exit(0);
    }
    close(err[1]);
    EXPECT_EQ(wait_exit(starter), 1);
    const std::string shown = read_all(err[0]);
    close(err[0]);
    EXPECT_EQ(shown.rfind("testd: loading the tables\n", 0), 0u) << shown;
    const std::string how = "was killed by signal " + std::to_string(SIGUSR1) + " (" + strsignal(SIGUSR1) +
                            ") before it was ready\n";
    if (ruztest::kUnderQemu)
        EXPECT_EQ(shown, "testd: loading the tables\n");
    else
        EXPECT_NE(shown.find(how), std::string::npos) << shown;
}

TEST(DaemonStart, ReadyAndFailedWithoutStartJustReturn) {
    EXPECT_EQ(daemon_ready(), 0);
    EXPECT_EQ(daemon_start_failed(), 0);
}

}  // namespace
