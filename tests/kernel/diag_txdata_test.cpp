// Data streams into a client stream: a socket pair stands for the diagnostic connection, the test
// holds the far end. Real devices, commands and files.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <ruzovivirevo/csockshell.h>
#include <ulkcsock.h>

#include <linux/filter.h>

#include "diag/devopen.h"
#include "ethframes.h"
#include "packet/packetsock.h"
#include "ruztest.h"

namespace {

std::vector<std::string> g_errors;
std::vector<std::string> g_started;
struct Closed {
    int calls = 0;
    csock *client = nullptr;
    int status = -1;
};
Closed g_closed;
int g_client_closes = 0;

void on_error(csock *, const char *name, const char *text) { g_errors.push_back(std::string(name) + ": " + text); }
void on_success(csock *, const char *name) { g_started.emplace_back(name); }
void on_closed(csock *client, int status) {
    g_closed.calls++;
    g_closed.client = client;
    g_closed.status = status;
}
void on_client_closed(csock *s, void *) {
    g_client_closes++;
    csocktxdata_stream_closed(s);
}
int add_header(csock *, cbuf *obuf) { return cbuf_printf(obuf, "HDR\n") > 0 ? 0 : -1; }
int refuse_filter(csock *, cbuf *) { return -1; }

class TxData : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        g_errors.clear();
        g_started.clear();
        g_closed = Closed{};
        g_client_closes = 0;
        csock_init();
        debug_gethandle("csocktxdata");
        blocks_at_start_ = slab_blocks_in_use(nullptr);
        streams_at_start_ = csock_count();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        peer_ = sv[1];
        ASSERT_EQ(fcntl(peer_, F_SETFL, O_NONBLOCK), 0);
        client_ = csock_add_streamfd(sv[0], "client", nullptr, on_client_closed, nullptr);
        ASSERT_NE(client_, nullptr);
    }
    void TearDown() override {
        if (g_client_closes == 0) csock_close(client_, 0);
        close(peer_);
        EXPECT_TRUE(ruztest::pump_until([&] { return csock_count() == streams_at_start_; }, 10000));
        // A command's child may end after its output stream closed: its record goes once the
        // loop has seen it exit.
        ruztest::pump_until([&] { return slab_blocks_in_use(nullptr) == blocks_at_start_; }, 10000);
        EXPECT_EQ(slab_blocks_in_use(nullptr), blocks_at_start_);
    }
    // Reads what the peer has, at most max bytes in all; false at end of file.
    bool read_peer(size_t max = SIZE_MAX) {
        char buf[65536];
        while (got_.size() < max) {
            const ssize_t n = read(peer_, buf, std::min(sizeof buf, max - got_.size()));
            if (n > 0) {
                got_.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) eof_ = true;
            break;
        }
        return !eof_;
    }
    int start(int kind, const char *arg, csocktxdata_filter_fn filter = nullptr) {
        return csocktxdata_start(client_, "data", kind, arg, 0, filter, on_error, on_success, on_closed);
    }

    csock *client_ = nullptr;
    int peer_ = -1;
    std::string got_;
    bool eof_ = false;
    long blocks_at_start_ = 0;
    int streams_at_start_ = 0;
    ruztest::LogCapture log_;
};

// A device without end, read while the client cannot keep up: the output buffer holds the device
// back at its high-water mark, reading resumes it, stopping ends it with the closed callback.
TEST_F(TxData, DeviceIsHeldBackByAFullOutputBufferAndStops) {
    for (const char *dev : {"zero", "urandom"}) {
        SCOPED_TRACE(dev);
        g_closed = Closed{};
        got_.clear();
        ASSERT_EQ(start(0, dev), 0);
        EXPECT_EQ(g_started.back(), "data");
        // The far end does not read: the client's output grows to the mark and stops there.
        ASSERT_TRUE(ruztest::pump_until([&] { return csock_output_bytes_left(client_) > 32768; }));
        ruztest::pump_for(200);
        EXPECT_LE(csock_output_bytes_left(client_), size_t{32768 + 16384});
        // Reading lets it go on.
        EXPECT_TRUE(ruztest::pump_until([&] {
            read_peer(1000000);
            return got_.size() >= 1000000;
        }));
        if (std::string(dev) == "zero") {
            EXPECT_EQ(got_, std::string(1000000, '\0'));
        }
        EXPECT_EQ(g_closed.calls, 0);
        EXPECT_EQ(csocktxdata_stream_stop(client_), 0);
        EXPECT_TRUE(ruztest::pump_until([&] { return g_closed.calls == 1; }));
        EXPECT_EQ(g_closed.client, client_);
        EXPECT_EQ(g_closed.status, 0);
        EXPECT_EQ(csocktxdata_stream_stop(client_), -1);  // the source is gone
        read_peer();
    }
    EXPECT_TRUE(g_errors.empty());
}

// A command's output arrives behind what the filter adder wrote; its end is reported with the
// client, which stays open.
TEST_F(TxData, CommandOutputArrivesAndItsEndIsReported) {
    ASSERT_EQ(start(1, "echo hello; echo world 1>&2", add_header), 0);
    EXPECT_TRUE(ruztest::pump_until([&] {
        read_peer();
        return g_closed.calls == 1 && got_.size() >= 16;
    }));
    EXPECT_EQ(got_, "HDR\nhello\nworld\n");
    EXPECT_EQ(g_closed.client, client_);
    EXPECT_EQ(g_closed.status, 0);
    EXPECT_EQ(g_client_closes, 0);
}

TEST_F(TxData, ReadableFileArrivesWhole) {
    char path[] = "/tmp/csocktxdataXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string content;
    for (int i = 0; i < 5000; ++i) content += "row " + std::to_string(i) + "\n";
    ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    close(fd);
    ASSERT_EQ(start(3, path), 0);
    EXPECT_TRUE(ruztest::pump_until([&] {
        read_peer();
        return g_closed.calls == 1 && got_.size() >= content.size();
    }));
    EXPECT_EQ(got_, content);
    unlink(path);
}

// A file whose name looks like an option of the program that reads it is still read as a file.
TEST_F(TxData, FileNamedLikeAnOptionIsReadAsAFile) {
    char dir[] = "/tmp/csocktxdataXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    const int fd = open("-n", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "one\ntwo\n", 8), 8);
    close(fd);
    ASSERT_EQ(start(3, "-n"), 0);
    EXPECT_TRUE(ruztest::pump_until([&] {
        read_peer();
        return g_closed.calls == 1 && got_.size() >= 8;
    }));
    EXPECT_EQ(got_, "one\ntwo\n");
    unlink("-n");
    EXPECT_EQ(chdir(cwd), 0);
    rmdir(dir);
}

// "fd/N" reopens one of the daemon's own descriptors, and only a character device: a pipe there
// is refused.
TEST_F(TxData, OwnDescriptorOnlyWhenACharacterDevice) {
    const int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    ASSERT_EQ(start(0, ("fd/" + std::to_string(zero)).c_str()), 0);
    close(zero);
    EXPECT_TRUE(ruztest::pump_until([&] {
        read_peer(4096);
        return got_.size() >= 4096;
    }));
    EXPECT_EQ(got_, std::string(4096, '\0'));
    EXPECT_EQ(csocktxdata_stream_stop(client_), 0);
    EXPECT_TRUE(ruztest::pump_until([&] { return g_closed.calls == 1; }));

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(start(0, ("fd/" + std::to_string(p[0])).c_str()), -1);
    EXPECT_EQ(g_errors, std::vector<std::string>{"data: something2cbuf"});
    close(p[0]);
    close(p[1]);
}

// /dev/shm is writable by every user: what uid 65534 plants there (links to a root-only file and
// to /, a FIFO, a plain file) is never served, whether the kernel resolves the name or the walk
// does, and the FIFO does not hold the start. A character device in a subdirectory is served.
// The test runs in a mount namespace of its own with a fresh tmpfs on /dev/shm.
TEST_F(TxData, DeviceNamesStayBeneathDevAndAreCharacterDevices) {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=64k,mode=1777"), 0) << strerror(errno);
    char secret[] = "/tmp/csocktxsecretXXXXXX";
    const int sfd = mkstemp(secret);
    ASSERT_GE(sfd, 0);
    ASSERT_EQ(write(sfd, "secret\n", 7), 7);
    close(sfd);
    const pid_t planter = fork();
    ASSERT_GE(planter, 0);
    if (planter == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
        if (symlink(secret, "/dev/shm/sh") != 0 || symlink("/", "/dev/shm/root") != 0) _exit(11);
        if (mkfifo("/dev/shm/fifo", 0666) != 0) _exit(12);
        const int f = open("/dev/shm/plain", O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (f < 0 || write(f, "plain\n", 6) != 6) _exit(13);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(planter, &st, 0), planter);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    ASSERT_EQ(mkdir("/dev/shm/d", 0755), 0);
    ASSERT_EQ(mknod("/dev/shm/d/zero", S_IFCHR | 0444, makedev(1, 5)), 0) << strerror(errno);

    const std::string via_root = std::string("shm/root") + secret;
    struct Case {
        const char *arg;
        int err;  // 0: refused as a link (ELOOP, or ENOTDIR for a link walked as a directory)
    };
    const Case refused[] = {
        {"shm/sh", 0}, {via_root.c_str(), 0}, {"shm/fifo", ENODEV}, {"shm/plain", ENODEV}, {"shm", ENODEV},
        {"shm/d/../sh", EXDEV},
    };
    alarm(30);  // an open that blocks on the FIFO ends the test here
    for (const ruz::Beneath how : {ruz::Beneath::automatic, ruz::Beneath::walk}) {
        SCOPED_TRACE(how == ruz::Beneath::walk ? "walk" : "automatic");
        for (const Case &c : refused) {
            SCOPED_TRACE(c.arg);
            errno = 0;
            EXPECT_EQ(ruz::open_char_device(c.arg, how), -1);
            if (c.err)
                EXPECT_EQ(errno, c.err) << strerror(errno);
            else
                EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << strerror(errno);
        }
        for (const char *ok : {"zero", "./zero", "shm/d/zero", "shm//d/./zero"}) {
            SCOPED_TRACE(ok);
            const int fd = ruz::open_char_device(ok, how);
            EXPECT_GE(fd, 0) << strerror(errno);
            if (fd >= 0) close(fd);
        }
    }
    // Through the data stream: refused with its text, nothing opened.
    for (const Case &c : refused) {
        SCOPED_TRACE(c.arg);
        g_errors.clear();
        EXPECT_EQ(start(0, c.arg), -1);
        EXPECT_EQ(g_errors, std::vector<std::string>{"data: something2cbuf"});
        EXPECT_EQ(csock_count(), streams_at_start_ + 1);
    }
    alarm(0);
    ASSERT_EQ(start(0, "shm/d/zero"), 0);
    EXPECT_TRUE(ruztest::pump_until([&] {
        read_peer(100);
        return got_.size() >= 100;
    }));
    EXPECT_EQ(got_, std::string(100, '\0'));
    EXPECT_EQ(got_.find("secret"), std::string::npos);
    EXPECT_EQ(csocktxdata_stream_stop(client_), 0);
    EXPECT_TRUE(ruztest::pump_until([&] { return g_closed.calls == 1; }));
    unlink(secret);
    EXPECT_EQ(umount2("/dev/shm", MNT_DETACH), 0);
}

// The capture records of a pcap stream in the extended format (host byte order): the captured
// bytes of each record, or nothing when the stream is not one.
std::vector<std::string> pcap_records(const std::string &stream) {
    std::vector<std::string> out;
    uint32_t magic = 0;
    if (stream.size() < 24) return out;
    memcpy(&magic, stream.data(), 4);
    if (magic != 0xa1b2cd34) return out;
    for (size_t pos = 24; pos + 24 <= stream.size();) {
        uint32_t caplen = 0;
        memcpy(&caplen, stream.data() + pos + 8, 4);
        if (pos + 24 + caplen > stream.size()) break;
        out.push_back(stream.substr(pos + 24, caplen));
        pos += 24 + caplen;
    }
    return out;
}

// A live capture: the client gets the pcap stream of the interface, filtered by the extra
// argument's program when there is one; stopping it reports the end with the client.
TEST_F(TxData, CaptureFeedsThePcapStreamOfAnInterface) {
    ethframes::make_veth("tx0", "tx1");
    {
        ethframes::Sender peer("tx0");
        struct Case {
            const sock_fprog *prog;
            std::vector<int> kept;  // which of the frames below arrive
        };
        const std::vector<ethframes::Bytes> frames = {
            ethframes::frame(1, {}, 0x88b5, ethframes::Bytes(100, 0x11)),
            ethframes::frame(2, {}, 0x8902, ethframes::Bytes(46, 0x22)),  // CFM
            ethframes::frame(3, {}, 0x88b5, ethframes::Bytes(1400, 0x33)),
        };
        // The openers' CFM program keeps 0x8902 only.
        for (const Case &c : {Case{nullptr, {0, 1, 2}}, Case{&ruz::packetsock_fprogs[2], {1}}}) {
            SCOPED_TRACE(c.prog ? "filtered" : "all");
            got_.clear();
            g_closed = Closed{};
            ASSERT_EQ(csocktxdata_start_ex(client_, "trace", 2, "tx1", 0, nullptr, on_error, on_success, on_closed,
                                           const_cast<sock_fprog *>(c.prog)),
                      0)
                << log_.joined();
            for (const auto &f : frames) peer.send(f);
            EXPECT_TRUE(ruztest::pump_until([&] {
                read_peer();
                return pcap_records(got_).size() >= c.kept.size();
            }));
            ruztest::pump_for(50);
            read_peer();
            std::vector<std::string> want;
            for (int i : c.kept) want.emplace_back(frames[static_cast<size_t>(i)].begin(), frames[static_cast<size_t>(i)].end());
            EXPECT_EQ(pcap_records(got_), want);
            EXPECT_EQ(csocktxdata_stream_stop(client_), 0);
            EXPECT_TRUE(ruztest::pump_until([&] { return g_closed.calls == 1; }));
            EXPECT_EQ(g_closed.client, client_);
        }
        g_errors.clear();
        EXPECT_EQ(csocktxdata_start_ex(client_, "trace", 2, "no-such-if", 0, nullptr, on_error, on_success, on_closed,
                                       nullptr),
                  -1);
        EXPECT_EQ(g_errors, std::vector<std::string>{"trace: something2cbuf"});
    }
    ethframes::del_veth("tx0");
}

// What cannot start is reported with its text, opens nothing and leaves nothing behind. A device
// argument must stay under /dev.
TEST_F(TxData, RefusedStartsReportTheirTexts) {
    struct Case {
        int kind;
        const char *arg;
        csocktxdata_filter_fn filter;
        const char *text;
    };
    const Case cases[] = {
        {5, "zero", nullptr, "function"},
        {-1, "zero", nullptr, "function"},
        {0, "", nullptr, "something2cbuf"},
        {0, nullptr, nullptr, "something2cbuf"},
        {0, "/etc/passwd", nullptr, "something2cbuf"},
        {0, "../etc/passwd", nullptr, "something2cbuf"},
        {0, "..", nullptr, "something2cbuf"},
        {0, "pts/../../etc/passwd", nullptr, "something2cbuf"},
        {0, "fd/..", nullptr, "something2cbuf"},
        {0, "no-such-device", nullptr, "something2cbuf"},
        {3, "/nonexistent/file", nullptr, "something2cbuf"},
        {0, "zero", refuse_filter, "add_cbuffilter"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + (c.arg ? c.arg : "(null)"));
        g_errors.clear();
        EXPECT_EQ(start(c.kind, c.arg, c.filter), -1);
        EXPECT_EQ(g_errors, std::vector<std::string>{std::string("data: ") + c.text});
        EXPECT_EQ(csock_count(), streams_at_start_ + 1);
        EXPECT_EQ(csocktxdata_stream_stop(client_), -1);
    }
    EXPECT_TRUE(g_started.empty());
}

// As root access() lets every file through; a file the daemon's user cannot read is refused
// (the start runs in a child that has dropped to another user).
// Each allocation of a device's start may fail in turn: a start that fails reports one text and
// leaves no descriptor or stream behind (what the client still holds goes with it: the fixture's
// closing check counts the blocks).
TEST_F(TxData, ADeviceStartShortOfMemoryLeavesNothingBehind) {
    const int fds = ruztest::open_fds();
    const int streams = csock_count();
    bool started = false;
    for (long n = 1; !started && n < 64; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        g_errors.clear();
        slab_fail_nth(n);
        const int r = start(0, "zero");
        slab_fail_nth(0);
        if (r == 0) {
            // Past the start's last allocation: it runs until stopped.
            started = true;
            EXPECT_TRUE(g_errors.empty());
            EXPECT_EQ(csocktxdata_stream_stop(client_), 0);
            EXPECT_TRUE(ruztest::pump_until([&] { return g_closed.calls == 1; }));
            continue;
        }
        EXPECT_EQ(g_errors.size(), 1u);
        EXPECT_TRUE(ruztest::pump_until([&] { return ruztest::open_fds() == fds && csock_count() == streams; }))
            << ruztest::open_fds() << " descriptors open (" << fds << " before)";
    }
    EXPECT_TRUE(started);
}

TEST_F(TxData, UnreadableFileIsRefused) {
    char path[] = "/tmp/csocktxdataXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "secret\n", 7), 7);
    close(fd);
    ASSERT_EQ(chmod(path, 0600), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        csock_exit();
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) _exit(11);
        csock *c = csock_add_streamfd(sv[0], "client", nullptr, nullptr, nullptr);
        if (!c) _exit(12);
        g_errors.clear();
        if (csocktxdata_start(c, "data", 3, path, 0, nullptr, on_error, on_success, on_closed) != -1) _exit(13);
        if (g_errors != std::vector<std::string>{"data: something2cbuf"}) _exit(14);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "failed step " << WEXITSTATUS(st);
    unlink(path);
}

// The client closing first closes the source; the closed callback is not called for a client
// that has gone.
TEST_F(TxData, ClientClosingFirstClosesTheSource) {
    ASSERT_EQ(start(0, "zero"), 0);
    ASSERT_EQ(csock_count(), streams_at_start_ + 2);
    ASSERT_TRUE(ruztest::pump_until([&] { return csock_output_bytes_left(client_) > 0; }));
    csock_abort(client_, 0);
    EXPECT_TRUE(ruztest::pump_until([&] { return csock_count() == streams_at_start_; }));
    EXPECT_EQ(g_client_closes, 1);
    EXPECT_EQ(g_closed.calls, 0);
}

// A second data stream on the same client replaces the first, whose source is closed.
TEST_F(TxData, SecondStartReplacesTheFirst) {
    ASSERT_EQ(start(0, "zero"), 0);
    ASSERT_EQ(start(1, "echo second"), 0);
    EXPECT_TRUE(ruztest::pump_until([&] {
        read_peer();
        return g_closed.calls == 1;
    }));
    EXPECT_NE(got_.find("second\n"), std::string::npos);
    EXPECT_EQ(g_closed.calls, 1);  // only the second source reports its end
    EXPECT_TRUE(ruztest::pump_until([&] { return csock_count() == streams_at_start_ + 1; }));
}

}  // namespace
