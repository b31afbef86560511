// Child processes: set-up in the child, environment, exit status and signal reported once from
// the loop, kill requests, exec failures; pseudo-terminal pairs.
#include <gtest/gtest.h>
#include <ulkcsock.h>

#include "ruztest.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <vector>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using ruztest::pump_for;
using ruztest::pump_until;

// The fields start at -1 so that a reported 0 can be told from no report at all.
struct Exit {
    int calls = 0;
    int status = -1;
    int signal = -1;
};

// The context is an Exit owned by the test, so it must stay alive until the loop has made the
// report.
void on_exit_fn(void *ctx, int status, int sig) {
    auto *e = static_cast<Exit *>(ctx);
    ++e->calls;
    e->status = status;
    e->signal = sig;
}

// Child set-up: its standard output goes to the pipe whose write end ctx names.
void stdout_to(void *ctx) {
    // The copy made by dup2 does not inherit the close-on-exec flag, so descriptor 1 survives the
    // exec while the pipe's original ends are closed by it.
    const int fd = *static_cast<int *>(ctx);
    dup2(fd, 1);
}

// Reads until every write end is closed. The caller must close its own copy first, or this would
// wait forever.
std::string read_all(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

class ProcessTest : public testing::Test {
protected:
    void SetUp() override { blocks_ = slab_blocks_in_use(nullptr); }
    void TearDown() override {
        // The loop and its children hold blocks of their own, so it is shut down before the count
        // is compared.
        csock_exit();
        EXPECT_EQ(slab_blocks_in_use(nullptr), blocks_) << "allocator blocks left behind";
    }
    long blocks_ = 0;
};

TEST_F(ProcessTest, SetupRunsInTheChildWithTheGivenEnvironment) {
    const struct {
        const char *name;
        bool with_env;
        const char *expect;
    } rows[] = {
        {"environment given", true, "[bar]\n"},
        {"empty environment", false, "[]\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        // These are arrays, not literals, because argv takes pointers to non-const char.
        char sh[] = "sh", c[] = "-c", cmd[] = "echo \"[$FOO]\"; exit 3";
        char *argv[] = {sh, c, cmd, nullptr};
        char foo[] = "FOO=bar";
        char *envp[] = {foo, nullptr};
        Exit e;
        // Without with_env the environment passed is null, and the shell must then find FOO unset
        // and print "[]".
        cprocess *proc = cprocess_spawnprocess("/bin/sh", argv, row.with_env ? envp : nullptr, on_exit_fn, &e,
                                               stdout_to, &p[1]);
        ASSERT_NE(proc, nullptr);
        EXPECT_GT(cprocess_getpid(proc), 0);
        close(p[1]);
        EXPECT_EQ(read_all(p[0]), row.expect);
        close(p[0]);
        // The child has closed its output by now, but the loop has not run since the spawn, so no
        // report may have arrived.
        EXPECT_EQ(e.calls, 0) << "the exit function runs from the loop only";
        ASSERT_TRUE(pump_until([&] { return e.calls == 1; }));
        EXPECT_EQ(e.status, 3);
        EXPECT_EQ(e.signal, 0);
        // Keeps the loop running for a while so that a second report, if there were one, would be
        // counted.
        pump_for(30);
        EXPECT_EQ(e.calls, 1);
    }
}

TEST_F(ProcessTest, SendkillDeliversTheSignalItNames) {
    // Maps the request number to the signal the child must die from: 1 gives SIGTERM, 2 SIGKILL
    // and 0 SIGHUP. A child killed this way reports status 0 along with the signal.
    const struct {
        int how;
        int sig;
    } rows[] = {{1, SIGTERM}, {2, SIGKILL}, {0, SIGHUP}};
    for (const auto &row : rows) {
        SCOPED_TRACE("how " + std::to_string(row.how));
        char sleep_[] = "sleep", thirty[] = "30";
        char *argv[] = {sleep_, thirty, nullptr};
        Exit e;
        cprocess *proc = cprocess_spawnprocess("/bin/sleep", argv, nullptr, on_exit_fn, &e, nullptr, nullptr);
        ASSERT_NE(proc, nullptr);
        ASSERT_EQ(cprocess_sendkill(proc, row.how), 0);
        ASSERT_TRUE(pump_until([&] { return e.calls == 1; }));
        EXPECT_EQ(e.signal, row.sig);
        EXPECT_EQ(e.status, 0);
    }
}

TEST_F(ProcessTest, ChildIsNotDeafToSignalsTheParentBlocks) {
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // A blocked signal stays blocked across fork and exec. Unless the spawn resets the mask in the
    // child, SIGTERM would stay pending and sleep would run its full 30 seconds.
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &term, &old), 0);
    char sleep_[] = "sleep", thirty[] = "30";
    char *argv[] = {sleep_, thirty, nullptr};
    Exit e;
    cprocess *proc = cprocess_spawnprocess("/bin/sleep", argv, nullptr, on_exit_fn, &e, nullptr, nullptr);
    // Restored before the assertion below, which may leave the test early and would otherwise keep
    // SIGTERM blocked for later tests.
    sigprocmask(SIG_SETMASK, &old, nullptr);
    ASSERT_NE(proc, nullptr);
    ASSERT_EQ(cprocess_sendkill(proc, 1), 0);
    ASSERT_TRUE(pump_until([&] { return e.calls == 1; }));
    EXPECT_EQ(e.signal, SIGTERM);
}

TEST_F(ProcessTest, ExecFailureIsReportedAndNothingIsLeft) {
    ruztest::LogCapture log;
    char name[] = "missing";
    char *argv[] = {name, nullptr};
    Exit e;
    // The exec fails in the child, yet the caller gets null from this very call and no exit report
    // later. The failure must therefore be known before the function returns.
    EXPECT_EQ(cprocess_spawnprocess("/nonexistent/missing", argv, nullptr, on_exit_fn, &e, nullptr, nullptr), nullptr);
    EXPECT_EQ(log.count_containing("cprocess_spawnprocess: /nonexistent/missing: exec"), 1) << log.joined();
    pump_for(30);
    EXPECT_EQ(e.calls, 0);
    EXPECT_EQ(cprocess_spawnprocess(nullptr, argv, nullptr, on_exit_fn, &e, nullptr, nullptr), nullptr);
}

TEST_F(ProcessTest, ShortMemoryStartsNoChild) {
    // Prepares the loop beforehand, so that the allocation made to fail belongs to the spawn and
    // not to the loop's own set-up.
    ASSERT_EQ(csock_init(), 0);
    char name[] = "echo", word[] = "ran";
    char *argv[] = {name, word, nullptr};
    // The second round repeats the call with memory available, which shows that only the shortage
    // stopped the first.
    for (const bool short_memory : {true, false}) {
        SCOPED_TRACE(short_memory);
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        Exit e;
        ruztest::LogCapture log;
        slab_fail_nth(short_memory ? 1 : 0);
        cprocess *c = cprocess_spawnprocess("/bin/echo", argv, nullptr, on_exit_fn, &e, stdout_to, &p[1]);
        slab_fail_nth(0);
        close(p[1]);
        EXPECT_EQ(c == nullptr, short_memory);
        if (c) {
            ASSERT_TRUE(pump_until([&] { return e.calls == 1; }));
        }
        // With the parent's write end closed, an empty result means that no child wrote anything.
        EXPECT_EQ(read_all(p[0]), short_memory ? "" : "ran\n");
        close(p[0]);
        EXPECT_EQ(log.lines(), short_memory ? std::vector<std::string>{"cprocess_spawnprocess: /bin/echo: no memory"}
                                            : std::vector<std::string>{});
        pump_for(20);
        EXPECT_EQ(e.calls, short_memory ? 0 : 1);
    }
}

TEST_F(ProcessTest, ManyChildrenEachReportedOnce) {
    Exit e[5];
    for (int i = 0; i < 5; ++i) {
        char sh[] = "sh", c[] = "-c";
        // Each child exits with its own code, 10 to 14, so a report handed to the wrong Exit is
        // noticed.
        std::string cmd = "exit " + std::to_string(10 + i);
        char *argv[] = {sh, c, cmd.data(), nullptr};
        ASSERT_NE(cprocess_spawnprocess("/bin/sh", argv, nullptr, on_exit_fn, &e[i], nullptr, nullptr), nullptr);
    }
    // The children may end in any order, so the wait is for all five and not for one after
    // another.
    ASSERT_TRUE(pump_until([&] {
        for (const Exit &x : e)
            if (x.calls == 0) return false;
        return true;
    }));
    pump_for(30);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(e[i].calls, 1);
        EXPECT_EQ(e[i].status, 10 + i);
    }
}

#ifdef __NR_pidfd_open
// Kernels older than 5.3 have no process descriptors: the loop then polls its children. A forked
// test process stands for such a kernel by refusing pidfd_open with ENOSYS.
int spawn_and_reap_without_pidfd() {
    // Loads the system call number and compares it. On a match the next instruction returns
    // ENOSYS; otherwise one instruction is skipped and the call is allowed.
    sock_filter prog[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0), // seccomp_data.nr
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog fprog{static_cast<unsigned short>(sizeof prog / sizeof prog[0]), prog};
    // An unprivileged process may install a filter only after it has given up gaining privileges,
    // so the order of the two calls matters. The filter cannot be removed again, which is why this
    // runs in a forked process.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0)
        return 2; // no seccomp here (user-mode emulation): nothing to show
    // Makes sure the filter really refuses the call; without this check the test could pass by
    // using process descriptors.
    if (syscall(__NR_pidfd_open, getpid(), 0) != -1 || errno != ENOSYS) return 3;
    char sh[] = "sh", c[] = "-c", cmd[] = "exit 7";
    char *argv[] = {sh, c, cmd, nullptr};
    Exit e;
    if (!cprocess_spawnprocess("/bin/sh", argv, nullptr, on_exit_fn, &e, nullptr, nullptr)) return 4;
    if (!pump_until([&] { return e.calls == 1; })) return 5;
    // Runs the loop on after the first report so that further polling gets the chance to report
    // the child twice.
    pump_for(250);
    return e.calls == 1 && e.status == 7 ? 0 : 6;
}

TEST_F(ProcessTest, ChildrenArePolledWithoutProcessDescriptors) {
    csock_exit(); // the forked process must not share the epoll instance
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit leaves without running exit handlers or flushing stdio buffers copied from the parent,
    // and keeps the child from going on with the remaining tests.
    if (pid == 0) _exit(spawn_and_reap_without_pidfd());
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 2) GTEST_SKIP() << "seccomp filters are not available here";
    EXPECT_EQ(WEXITSTATUS(st), 0) << "step that failed (see spawn_and_reap_without_pidfd)";
}
#endif

TEST_F(ProcessTest, OpenptyGivesAUsablePair) {
    char name[64] = {};
    const int master = utillib_openpty(name, sizeof name);
    ASSERT_GE(master, 0);
    EXPECT_EQ(std::string(name).rfind("/dev/pts/", 0), 0u) << name;
    // Close-on-exec keeps the master out of programs started later, which could otherwise hold the
    // terminal open.
    EXPECT_NE(fcntl(master, F_GETFD) & FD_CLOEXEC, 0);
    // O_NOCTTY prevents the slave from becoming the test process's controlling terminal.
    const int slave = open(name, O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0) << strerror(errno);
    ASSERT_EQ(write(slave, "ping", 4), 4);
    char buf[16] = {};
    ASSERT_EQ(read(master, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "ping");
    // The newline is needed: a new terminal is in line mode, so the slave's read would wait until
    // a line is complete.
    ASSERT_EQ(write(master, "pong\n", 5), 5);
    memset(buf, 0, sizeof buf);
    ASSERT_GT(read(slave, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf).substr(0, 4), "pong");
    close(slave);
    close(master);

    ruztest::LogCapture log;
    EXPECT_EQ(utillib_openpty(nullptr, 0), -1);
    // Two bytes cannot hold a path that starts with "/dev/pts/" and its terminating zero.
    char tiny[2];
    EXPECT_EQ(utillib_openpty(tiny, sizeof tiny), -1) << "a name that does not fit is a failure";
}

}  // namespace
