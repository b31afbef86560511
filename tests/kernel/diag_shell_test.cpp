// Shells over a client stream: a socket pair stands for the diagnostic connection, the test holds
// the far end. Real child processes on real pseudo-terminals and socket pairs.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <ruzovivirevo/csockshell.h>
#include <ulkcsock.h>

#include "ruztest.h"

namespace {

struct ExitSeen {
    int calls = 0;
    csock *client = nullptr;
    std::string command;
    int status = -1;
    int signal = -1;
};
ExitSeen g_exit;
std::vector<std::string> g_errors;
std::vector<std::string> g_started;

void on_error(csock *, const char *path, const char *text) {
    g_errors.push_back(std::string(path ? path : "(null)") + ": " + text);
}
void on_success(csock *, const char *path) { g_started.emplace_back(path); }
void on_exit_cb(csock *client, const char *command, int status, int signal) {
    g_exit.calls++;
    g_exit.client = client;
    g_exit.command = command;
    g_exit.status = status;
    g_exit.signal = signal;
}

int show_print(void *ctx, const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    static_cast<std::string *>(ctx)->append(line);
    return n;
}

std::string shells_shown() {
    std::string out;
    csockshell_show(show_print, &out);
    return out;
}

// The client's owner: hands input to the shell and tells it when the client has closed.
int g_client_closes = 0;
void on_client_data(csock *s, void *) { csockshell_dataready(s); }
void on_client_closed(csock *s, void *) {
    g_client_closes++;
    csockshell_stream_closed(s);
}

class Shell : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        g_exit = ExitSeen{};
        g_errors.clear();
        g_started.clear();
        g_client_closes = 0;
        // Made once and kept: the event loop, the thread's list head and the debug handle.
        csock_init();
        shells_shown();
        debug_gethandle("csockshell");
        blocks_at_start_ = slab_blocks_in_use(nullptr);
        streams_at_start_ = csock_count();
        new_client();
    }
    // A fresh client and far end; the old client, if still open, is closed first.
    void new_client() {
        if (client_ && client_open()) {
            csock_close(client_, 0);
            ASSERT_TRUE(ruztest::pump_until([&] { return !client_open(); }));
        }
        if (peer_ >= 0) close(peer_);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        peer_ = sv[1];
        ASSERT_EQ(fcntl(peer_, F_SETFL, O_NONBLOCK), 0);
        g_client_closes = 0;
        g_exit = ExitSeen{};
        got_.clear();
        peer_eof_ = false;
        client_ = csock_add_streamfd(sv[0], "client", on_client_data, on_client_closed, nullptr);
        ASSERT_NE(client_, nullptr);
    }
    void TearDown() override {
        if (client_open()) csock_close(client_, 0);
        if (peer_ >= 0) close(peer_);
        // Children get SIGTERM from the teardown; wait until they are reaped and all is freed.
        EXPECT_TRUE(ruztest::pump_until([&] { return csock_count() == streams_at_start_ && shells_shown().empty(); },
                                        10000))
            << shells_shown();
        ruztest::pump_for(0);
        EXPECT_EQ(slab_blocks_in_use(nullptr), blocks_at_start_);
    }
    bool client_open() const { return g_client_closes == 0; }
    // Reads what the peer has; false once the client side has ended (end of file).
    bool read_peer() {
        char buf[65536];
        for (;;) {
            const ssize_t n = read(peer_, buf, sizeof buf);
            if (n > 0) {
                got_.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) peer_eof_ = true;
            return !peer_eof_;
        }
    }
    bool wait_output(const std::string &text, int ms = 10000) {
        return ruztest::pump_until(
            [&] {
                read_peer();
                return got_.find(text) != std::string::npos;
            },
            ms);
    }
    void send_peer(const std::string &text) { ASSERT_EQ(write(peer_, text.data(), text.size()), ssize_t(text.size())); }

    csock *client_ = nullptr;
    int peer_ = -1;
    std::string got_;
    bool peer_eof_ = false;
    long blocks_at_start_ = 0;
    int streams_at_start_ = 0;
    ruztest::LogCapture log_;
};

// Both modes: output arrives, input flows back, the listing shows the shell, and the child's exit
// is reported and ends the client's side.
TEST_F(Shell, RunsAShellBothWaysAndTheChildsExitEndsTheClientSide) {
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        new_client();
        g_started.clear();
        ASSERT_EQ(csockshell_start(client_, mode, 0, on_error, on_success, on_exit_cb, "/bin/sh", "sh", nullptr), 0);
        EXPECT_EQ(g_started, std::vector<std::string>{"/bin/sh"});
        EXPECT_TRUE(g_errors.empty());
        const std::string shown = shells_shown();
        if (mode == 0)
            EXPECT_TRUE(shown.find("client -> /bin/sh(") == 0 && shown.find(") on /dev/pts/") != std::string::npos)
                << shown;
        else
            EXPECT_TRUE(shown.find("client -> /bin/sh(") == 0 && shown.find(") on  (3)\n") != std::string::npos)
                << shown;
        send_peer("echo hello-$((6*7))\n");
        EXPECT_TRUE(wait_output("hello-42")) << got_;
        send_peer("exit 3\n");
        EXPECT_TRUE(ruztest::pump_until([&] { return !read_peer() && g_exit.calls == 1; })) << got_;
        EXPECT_EQ(g_exit.client, client_);
        EXPECT_EQ(g_exit.command, "/bin/sh");
        EXPECT_EQ(g_exit.status, 3);
        EXPECT_EQ(g_exit.signal, 0);
        // The client still holds the record; once its far end goes too, nothing is left.
        const size_t on = shown.find(" on ") + 4;
        const std::string tty = shown.substr(on, shown.rfind(" (") - on);
        EXPECT_EQ(shells_shown(), "client -> /bin/sh(-1) on " + tty + " (1)\n");
        close(peer_);
        peer_ = -1;
        EXPECT_TRUE(ruztest::pump_until([&] { return g_client_closes == 1 && shells_shown().empty(); }));
    }
}

// The descriptors in an "ls -l /proc/<pid>/fd" listing, but those of ls itself (the directory it
// reads), as "0 1 2 ".
std::string foreign_fds(const std::string &listing) {
    std::string out;
    size_t pos = 0;
    while ((pos = listing.find(" -> ", pos)) != std::string::npos) {
        size_t start = listing.rfind(' ', pos - 1);
        const std::string fd = listing.substr(start + 1, pos - start - 1);
        const size_t end = listing.find_first_of("\r\n", pos);
        const std::string target = listing.substr(pos + 4, end - pos - 4);
        if (target.rfind("/proc/", 0) != 0) out += fd + " ";
        pos += 4;
    }
    return out;
}

// The child inherits nothing but its terminal, also past descriptor 1023 and without close-on-exec.
TEST_F(Shell, ChildInheritsOnlyItsTerminal) {
    const int plain = open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 0);
    const int high = fcntl(plain, F_DUPFD, 2000);
    ASSERT_GE(high, 2000);
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        new_client();
        ASSERT_EQ(csockshell_start(client_, mode, 0, on_error, on_success, on_exit_cb, "/bin/sh", "sh", "-c",
                                   "ls -l /proc/$$/fd; echo :end", nullptr),
                  0);
        EXPECT_TRUE(wait_output(":end")) << got_;
        EXPECT_EQ(foreign_fds(got_), "0 1 2 ") << got_;
        EXPECT_TRUE(ruztest::pump_until([&] { return g_exit.calls == 1; }));
    }
    close(high);
    close(plain);
}

TEST_F(Shell, StartFailuresAreReportedWithTheirTexts) {
    char dir[] = "/tmp/csockshellXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string plain = std::string(dir) + "/plain";
    const int fd = open(plain.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    struct Case {
        std::string path;
        int mode;
        const char *text;
    };
    const Case cases[] = {
        {std::string(dir) + "/missing", 0, "does not exist."},
        {plain, 1, "not executable."},
        {"/bin/sh", 7, "illegal mode."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        g_errors.clear();
        EXPECT_EQ(csockshell_start(client_, c.mode, 0, on_error, on_success, on_exit_cb, c.path.c_str(), "x", nullptr),
                  -1);
        EXPECT_EQ(g_errors, std::vector<std::string>{c.path + ": " + c.text});
    }
    EXPECT_TRUE(g_started.empty());
    EXPECT_EQ(shells_shown(), "");
    EXPECT_TRUE(log_.lines().empty()) << log_.joined();
    unlink(plain.c_str());
    rmdir(dir);
}

// Each allocation of a start may fail in turn: a start that fails reports one text and leaves no
// descriptor, stream or block behind, whichever step it got to.
TEST_F(Shell, AStartShortOfMemoryLeavesNothingBehind) {
    for (int mode : {0, 1}) {
        const int fds = ruztest::open_fds();
        const long blocks = slab_blocks_in_use(nullptr);
        bool started = false;
        for (long n = 1; !started && n < 64; ++n) {
            SCOPED_TRACE("mode " + std::to_string(mode) + ", allocation " + std::to_string(n));
            g_errors.clear();
            g_exit = ExitSeen{};
            slab_fail_nth(n);
            const int r = csockshell_start(client_, mode, 0, on_error, on_success, on_exit_cb, "/bin/sh", "sh", "-c",
                                           "exit 0", nullptr);
            slab_fail_nth(0);
            if (r == 0) {
                // Past the start's last allocation: it runs to its end.
                started = true;
                EXPECT_TRUE(g_errors.empty());
                EXPECT_TRUE(ruztest::pump_until([&] { return !read_peer() && g_exit.calls == 1; }));
                new_client();
                continue;
            }
            EXPECT_EQ(g_errors.size(), 1u);
            // A child already spawned is reaped through the loop.
            EXPECT_TRUE(ruztest::pump_until([&] {
                return shells_shown().empty() && ruztest::open_fds() == fds && slab_blocks_in_use(nullptr) == blocks;
            })) << ruztest::open_fds() << " descriptors open (" << fds << " before), " << slab_blocks_in_use(nullptr)
                << " blocks (" << blocks << " before)";
        }
        EXPECT_TRUE(started);
    }
}

// 45 entries: the argument vector grows past its first 32.
TEST_F(Shell, ManyArgumentsReachTheProgram) {
    std::vector<std::string> args;
    for (int i = 1; i <= 40; ++i) args.push_back("a" + std::to_string(i));
    const char *a[40];
    for (int i = 0; i < 40; ++i) a[i] = args[static_cast<size_t>(i)].c_str();
    ASSERT_EQ(csockshell_start(client_, 1, 0, on_error, on_success, on_exit_cb, "/bin/sh", "sh", "-c",
                               "echo n=$# last=${40}.", "x", a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8],
                               a[9], a[10], a[11], a[12], a[13], a[14], a[15], a[16], a[17], a[18], a[19], a[20], a[21],
                               a[22], a[23], a[24], a[25], a[26], a[27], a[28], a[29], a[30], a[31], a[32], a[33], a[34],
                               a[35], a[36], a[37], a[38], a[39], nullptr),
              0);
    EXPECT_TRUE(wait_output("n=40 last=a40.")) << got_;
    EXPECT_TRUE(ruztest::pump_until([&] { return g_exit.calls == 1; }));
}

// Everything a child wrote just before it ended reaches the client, far more than one read's worth
// included: the bytes still waiting in the terminal when the exit is reported are not dropped.
TEST_F(Shell, AllOutputOfAnEndingChildArrives) {
    struct Case {
        int mode;
        long bytes;  // what fits the terminal's kernel buffer, so the child ends before it is read
    };
    for (const Case c : {Case{0, 2000}, Case{1, 150000}}) {
        SCOPED_TRACE(c.mode);
        for (int round = 0; round < 5; ++round) {
            new_client();
            const std::string script = "exec head -c " + std::to_string(c.bytes) + " /dev/zero";
            ASSERT_EQ(csockshell_start(client_, c.mode, 0, on_error, on_success, on_exit_cb, "/bin/sh", "sh", "-c",
                                       script.c_str(), nullptr),
                      0);
            // Nothing is read until the child has ended.
            siginfo_t info{};
            while (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
            }
            EXPECT_TRUE(ruztest::pump_until([&] { return !read_peer(); }));
            EXPECT_EQ(g_exit.calls, 1);
            EXPECT_EQ(static_cast<long>(got_.size()), c.bytes);
        }
    }
}

// A client that stops reading holds the child's output back at the high-water mark; reading again
// lets every byte through.
TEST_F(Shell, ClientThatStopsReadingSuspendsTheChildsOutput) {
    constexpr long kTotal = 4000000;
    int small = 4096;
    setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(csock_fileno(client_), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_EQ(csockshell_start(client_, 1, 0, on_error, on_success, on_exit_cb, "/bin/sh", "sh", "-c",
                               "exec head -c 4000000 /dev/zero", nullptr),
              0);
    ASSERT_TRUE(ruztest::pump_until([&] { return csock_output_bytes_left(client_) > 65536; }));
    ruztest::pump_for(300);
    // Held back: at most one read's worth above the mark waits, and the child has not finished.
    EXPECT_LE(csock_output_bytes_left(client_), size_t{65536 + 4096});
    EXPECT_EQ(g_exit.calls, 0);
    EXPECT_TRUE(ruztest::pump_until(
        [&] {
            read_peer();
            return static_cast<long>(got_.size()) >= kTotal && g_exit.calls == 1;
        },
        30000));
    EXPECT_EQ(static_cast<long>(got_.size()), kTotal);
}

// A child that does not read holds the client's input back; once it reads, all of it arrives.
TEST_F(Shell, ChildThatDoesNotReadSuspendsTheClient) {
    char dir[] = "/tmp/csockshellXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string go = std::string(dir) + "/go";
    const std::string script = "while [ ! -e " + go + " ]; do sleep 0.05; done; head -c 3000000 | wc -c";
    ASSERT_EQ(csockshell_start(client_, 1, 0, on_error, on_success, on_exit_cb, "/bin/sh", "sh", "-c",
                               script.c_str(), nullptr),
              0);
    const std::string chunk(65536, 'z');
    long sent = 0;
    int stuck = 0;
    // Send until neither the peer's socket nor the library takes more for a while.
    while (sent < 3000000 && stuck < 20) {
        const ssize_t n = write(peer_, chunk.data(), std::min<long>(65536, 3000000 - sent));
        if (n > 0) {
            sent += n;
            stuck = 0;
        } else {
            ++stuck;
            ruztest::pump_for(10);
        }
    }
    // The loop stopped taking input at the mark (plus what the kernel buffers hold): far from all.
    EXPECT_LT(sent, 3000000);
    const int fd = open(go.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(ruztest::pump_until(
        [&] {
            while (sent < 3000000) {
                const ssize_t n = write(peer_, chunk.data(), std::min<long>(65536, 3000000 - sent));
                if (n <= 0) break;
                sent += n;
            }
            read_peer();
            return got_.find("3000000") != std::string::npos;
        },
        30000))
        << got_;
    unlink(go.c_str());
    rmdir(dir);
}

// Closing the client kills the child (SIGTERM) and frees the record.
TEST_F(Shell, ClosingTheClientKillsTheChild) {
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        new_client();
        ASSERT_EQ(csockshell_start(client_, mode, 0, on_error, on_success, on_exit_cb, "/bin/sh", "sh", "-c",
                                   "echo ready; exec sleep 60", nullptr),
                  0);
        ASSERT_TRUE(wait_output("ready"));
        close(peer_);  // the far end goes: the client reads its end and closes
        peer_ = -1;
        EXPECT_TRUE(ruztest::pump_until([&] { return g_exit.calls == 1; }));
        EXPECT_EQ(g_client_closes, 1);
        EXPECT_EQ(g_exit.client, nullptr);
        EXPECT_TRUE(g_exit.signal == SIGTERM || g_exit.signal == SIGHUP) << g_exit.signal;
        EXPECT_TRUE(ruztest::pump_until([&] { return shells_shown().empty(); }));
    }
}

// Stopping: in mode 0 the child gets SIGTERM from the stop itself; in mode 1 it only loses its
// socket. Either way the client stays open.
TEST_F(Shell, StreamStopEndsTheShellAndKeepsTheClient) {
    EXPECT_EQ(csockshell_stream_stop(client_), -1);
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        g_exit = ExitSeen{};
        got_.clear();
        ASSERT_EQ(csockshell_start(client_, mode, 0, on_error, on_success, on_exit_cb, "/bin/sh", "sh", "-c",
                                   "echo ready; read x; echo after-read", nullptr),
                  0);
        ASSERT_TRUE(wait_output("ready"));
        EXPECT_EQ(csockshell_stream_stop(client_), 0);
        EXPECT_TRUE(ruztest::pump_until([&] { return g_exit.calls == 1; }));
        // Only the client holds the record now: listed without a process until the client goes.
        EXPECT_TRUE(ruztest::pump_until([&] { return shells_shown().find("/bin/sh(-1) on ") != std::string::npos; }))
            << shells_shown();
        EXPECT_NE(shells_shown().find(" (1)\n"), std::string::npos) << shells_shown();
        read_peer();
        EXPECT_FALSE(peer_eof_);
        EXPECT_EQ(g_client_closes, 0);
        EXPECT_EQ(csock_printf(client_, "still here\n"), 11);
        EXPECT_TRUE(wait_output("still here"));
    }
}

// A socket-pair shell that is stopped sends its child no signal: a child that does not read its
// socket lives on and ends by itself.
TEST_F(Shell, StoppedSocketPairShellDoesNotSignalItsChild) {
    ASSERT_EQ(csockshell_start(client_, 1, 0, on_error, on_success, on_exit_cb, "/bin/sh", "sh", "-c",
                               "echo ready; exec sleep 1", nullptr),
              0);
    ASSERT_TRUE(wait_output("ready"));
    EXPECT_EQ(csockshell_stream_stop(client_), 0);
    ASSERT_TRUE(ruztest::pump_until([&] { return g_exit.calls == 1; }, 20000));
    EXPECT_EQ(g_exit.signal, 0);
    EXPECT_EQ(g_exit.status, 0);
}

// When the first pseudo-terminal is "/dev/pts/0" the shell runs on the next one and pts 0 is free
// again. A private devpts instance (own mount namespace, in a child process) starts at 0.
TEST_F(Shell, NeverHandsOutPts0) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        csock_exit();  // the child's own loop, not the parent's epoll instance
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(10);
        if (mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0) _exit(11);
        if (mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0) _exit(12);
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) _exit(13);
        csock *c = csock_add_streamfd(sv[0], "client", on_client_data, on_client_closed, nullptr);
        if (!c) _exit(14);
        if (csockshell_start(c, 0, 0, on_error, on_success, on_exit_cb, "/bin/sh", "sh", "-c", "tty; sleep 60",
                             nullptr) != 0)
            _exit(15);
        const std::string shown = shells_shown();
        if (shown.find(" on /dev/pts/1 (") == std::string::npos) _exit(16);
        char name[32];
        const int m = utillib_openpty(name, sizeof name);
        if (m < 0 || strcmp(name, "/dev/pts/0") != 0) _exit(17);
        close(m);
        std::string out;
        fcntl(sv[1], F_SETFL, O_NONBLOCK);
        const bool seen = ruztest::pump_until([&] {
            char b[256];
            const ssize_t n = read(sv[1], b, sizeof b);
            if (n > 0) out.append(b, static_cast<size_t>(n));
            return out.find("/dev/pts/1") != std::string::npos;
        });
        if (!seen) _exit(18);
        csock_close(c, 0);
        ruztest::pump_until([] { return g_exit.calls == 1; });
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "failed step " << WEXITSTATUS(st);
}

}  // namespace
