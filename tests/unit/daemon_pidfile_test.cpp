// Pid files: taking, reading, stopping and signalling, and processes found by name.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <ruzovivirevo/pidfile.h>

namespace {

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::trunc);
    f << text;
}

std::string pid_line(pid_t pid) { return std::to_string(pid) + "\n"; }

// A child that sleeps until signalled; killed and reaped when the test ends.
class Sleeper {
public:
    explicit Sleeper(const char *comm = nullptr) {
        pid_ = fork();
        if (pid_ == 0) {
            if (comm) prctl(PR_SET_NAME, comm);
            for (;;) pause();
        }
    }
    ~Sleeper() { reap(SIGKILL); }
    pid_t pid() const { return pid_; }
    // Signals the child (sig 0: only waits) and returns its wait status.
    int reap(int sig) {
        if (pid_ <= 0) return status_;
        if (sig) kill(pid_, sig);
        waitpid(pid_, &status_, 0);
        pid_ = -1;
        return status_;
    }

private:
    pid_t pid_;
    int status_ = 0;
};

// A pid that names no process: a child that has already been reaped.
pid_t dead_pid() {
    pid_t p = fork();
    if (p == 0) _exit(0);
    waitpid(p, nullptr, 0);
    return p;
}

// Runs fn in a child and returns its exit status, or -2 when it has not ended within 5 s (then the
// child is killed): a call that blocks for ever shows as -2 instead of hanging the test.
int status_of_child(const std::function<int()> &fn) {
    pid_t p = fork();
    if (p == 0) _exit(fn());
    int st = 0;
    for (int i = 0; i < 500; i++) {
        if (waitpid(p, &st, WNOHANG) == p) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        usleep(10 * 1000);
    }
    kill(p, SIGKILL);
    waitpid(p, &st, 0);
    return -2;
}

class PidfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ruz_pidfile_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/d.pid";
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    std::string dir_, path_;
};

TEST_F(PidfileTest, TakeResultsTable) {
    Sleeper running;
    const pid_t me = getpid();
    const std::string mine = pid_line(me);
    struct Case {
        const char *name;
        bool exists;
        std::string text;    // file contents before the call
        int result;
        int found;           // value stored in the out-pointer
        std::string after;   // file contents after the call
    } cases[] = {
        {"absent file is created", false, "", 0, 0, mine},
        {"empty file", true, "", 0, 0, mine},
        {"pid 0 counts as not running", true, "0\n", 4, 0, mine},
        {"negative pid counts as not running", true, "-1\n", 4, -1, mine},
        {"stale pid", true, pid_line(dead_pid()), 4, -2, mine},
        {"long stale pid leaves no digits behind", true, "999999999\n", 4, -2, mine},
        {"trailing text after the digits is ignored", true, "4194304xyz", 4, 4194304, mine},
        {"running pid", true, pid_line(running.pid()), 3, running.pid(), pid_line(running.pid())},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path_.c_str());
        if (c.exists) write_file(path_, c.text);
        int found = 12345;
        EXPECT_EQ(_pidfile_lock(path_.c_str(), &found), c.result);
        if (c.found != -2) EXPECT_EQ(found, c.found);
        else EXPECT_EQ(found, atoi(c.text.c_str()));
        EXPECT_EQ(read_file(path_), c.after);
    }
}

TEST_F(PidfileTest, NewFileHasMode0644) {
    const mode_t old = umask(0);
    EXPECT_EQ(_pidfile_lock(path_.c_str(), nullptr), 0);
    umask(old);
    struct stat st{};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(PidfileTest, CannotOpen) {
    struct Case {
        const char *name;
        std::string path;
    } cases[] = {
        {"path is a directory", dir_},
        {"missing parent directory", dir_ + "/nope/d.pid"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int found = 7;
        EXPECT_EQ(_pidfile_lock(c.path.c_str(), &found), 1);
        EXPECT_EQ(found, 0);
    }
}

// Only a regular file is a pid file: a FIFO planted at the path (it would block the open or the read
// for ever) or a device is refused at once, as a file that cannot be opened.
TEST_F(PidfileTest, NonRegularFileIsRefusedWithoutBlocking) {
    ASSERT_EQ(mkfifo(path_.c_str(), 0644), 0);
    struct Case {
        const char *name;
        std::string path;
    } cases[] = {{"fifo", path_}, {"character device", "/dev/null"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_of_child([&] { return _pidfile_lock(c.path.c_str(), nullptr); }), 1);
        EXPECT_EQ(status_of_child([&] { return pidfile_read(c.path.c_str()) == -1 ? 0 : 1; }), 0);
    }
}

// A link planted at the pid file's path must not be written through.
TEST_F(PidfileTest, SymlinkIsRefused) {
    const std::string target = dir_ + "/victim";
    write_file(target, "");
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    EXPECT_EQ(_pidfile_lock(path_.c_str(), nullptr), 1);
    EXPECT_EQ(read_file(target), "");
}

// While another process holds the lock, taking the file waits for it to be released.
TEST_F(PidfileTest, TakeWaitsForAnotherProcessHoldingTheLock) {
    write_file(path_, "");
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(path_.c_str(), O_RDWR);
        struct flock fl{};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_len = 16;
        if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
        (void)!write(go[1], "x", 1);
        usleep(400 * 1000);
        // The holder writes its own pid before letting go: the waiter must see it.
        (void)!write(fd, "1\n", 2);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(go[0], &c, 1), 1);
    const auto t0 = std::chrono::steady_clock::now();
    int found = 0;
    const int rc = _pidfile_lock(path_.c_str(), &found);
    const auto waited = std::chrono::steady_clock::now() - t0;
    int st = 0;
    waitpid(holder, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    // pid 1 runs: the file written by the holder is respected.
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(found, 1);
    close(go[0]);
    close(go[1]);
}

TEST_F(PidfileTest, LockEndsTheProcessWithStatus2WhenHeld) {
    Sleeper running;
    write_file(path_, pid_line(running.pid()));
    pid_t child = fork();
    if (child == 0) {
        pidfile_lock(path_.c_str());
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 2);
    EXPECT_EQ(read_file(path_), pid_line(running.pid()));
}

TEST_F(PidfileTest, LockTakesStaleFileAndUnlockRemovesIt) {
    write_file(path_, pid_line(dead_pid()));
    EXPECT_EQ(pidfile_lock(path_.c_str()), 0);
    EXPECT_EQ(read_file(path_), pid_line(getpid()));
    EXPECT_EQ(pidfile_unlock(path_.c_str()), 0);
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
    EXPECT_EQ(pidfile_unlock(path_.c_str()), -1);
}

TEST_F(PidfileTest, ReadStopSignalWithoutRunningProcess) {
    struct Case {
        const char *name;
        bool exists;
        std::string text;
    } cases[] = {
        {"missing file", false, ""},
        {"empty file", true, ""},
        {"pid 0", true, "0\n"},
        {"negative pid", true, "-1\n"},
        {"stale pid", true, pid_line(dead_pid())},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path_.c_str());
        if (c.exists) write_file(path_, c.text);
        EXPECT_EQ(pidfile_read(path_.c_str()), -1);
        int pid = 5;
        EXPECT_EQ(pidfile_stop(path_.c_str(), &pid), 1);
        EXPECT_EQ(pid, -1);
        EXPECT_EQ(pidfile_signal(path_.c_str(), SIGTERM), 1);
    }
}

TEST_F(PidfileTest, ReadAndSignalRunningProcess) {
    Sleeper running;
    write_file(path_, pid_line(running.pid()) + "junk");
    EXPECT_EQ(pidfile_read(path_.c_str()), running.pid());
    EXPECT_EQ(pidfile_signal(path_.c_str(), SIGUSR1), 0);
    const int st = running.reap(0);
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGUSR1);
}

TEST_F(PidfileTest, StopEndsAProcessThatObeysSigterm) {
    Sleeper running;
    const pid_t pid = running.pid();
    write_file(path_, pid_line(pid));
    // pidrunning sees a zombie as running: reap it as soon as it ends.
    std::atomic<int> status{-1};
    std::thread reaper([&] { status = running.reap(0); });
    int got = 0;
    EXPECT_EQ(pidfile_stop(path_.c_str(), &got), 0);
    reaper.join();
    EXPECT_EQ(got, pid);
    ASSERT_TRUE(WIFSIGNALED(status.load()));
    EXPECT_EQ(WTERMSIG(status.load()), SIGTERM);
}

TEST(ProcessByName, FindsAndSignalsEveryProcessIgnoringCase) {
    Sleeper a("ruzpidtest"), b("ruzpidtest"), other("ruzpidother");
    // The kernel name is set by the child itself: wait until both show it.
    for (int i = 0; i < 200 && pidfile_process_exist("ruzpidtest") != 0; ++i) usleep(10 * 1000);
    EXPECT_EQ(pidfile_process_exist("RUZPIDTEST"), 0);
    EXPECT_EQ(pidfile_process_exist("ruzpidtes"), -1);
    EXPECT_EQ(pidfile_processname_signal("RuzPidTest", SIGTERM), 0);
    for (Sleeper *s : {&a, &b}) {
        const int st = s->reap(0);
        ASSERT_TRUE(WIFSIGNALED(st));
        EXPECT_EQ(WTERMSIG(st), SIGTERM);
    }
    EXPECT_EQ(pidfile_process_exist("ruzpidtest"), -1);
    EXPECT_EQ(pidfile_processname_signal("ruzpidtest", SIGTERM), -1);
    EXPECT_EQ(pidfile_process_exist("ruzpidother"), 0);
}

TEST(ProcessByName, NullOrEmptyName) {
    EXPECT_EQ(pidfile_process_exist(nullptr), -1);
    EXPECT_EQ(pidfile_process_exist(""), -1);
    EXPECT_EQ(pidfile_processname_signal(nullptr, 0), -1);
    EXPECT_EQ(pidfile_processname_signal("", 0), -1);
}

}  // namespace
