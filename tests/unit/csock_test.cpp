// Event loop streams: callback order, the three close paths, closing inside callbacks, user
// context guards, suspend/resume, byte streams with their input and output buffers, popen.
#include <gtest/gtest.h>
#include <ulkcsock.h>

#include "ruztest.h"

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using ruztest::pump_for;
using ruztest::pump_until;

// Passed as the user pointer of a stream, so each callback finds it through its `void *` argument.
// Callbacks only write to it and a test reads it after pumping the loop. `order` holds one letter
// per readable, writable, discard or close call, which lets a test check the sequence and not just
// the totals; exception calls are counted but leave no letter.
struct Calls {
    std::vector<std::string> order;
    int readable = 0, writable = 0, exception = 0, discard = 0, closed = 0;
    csock *other = nullptr;   // a stream the callbacks may close
    std::string got;          // bytes a byte stream received
    int fd_in_close = 0;      // csock_fileno seen by the close callback
};

// The bytes are read and thrown away, since the descriptor would otherwise stay readable and the
// callback would be due again. A read of 0 is the end of the stream and asks for a normal close. A
// negative result is ignored, so such a call is merely counted.
void on_readable(csock *s, void *u) {
    auto *c = static_cast<Calls *>(u);
    ++c->readable;
    c->order.push_back("r");
    char buf[256];
    ssize_t n = read(csock_fileno(s), buf, sizeof buf);
    if (n == 0) csock_close(s, 0);
}
void on_writable(csock *, void *u) {
    ++static_cast<Calls *>(u)->writable;
    static_cast<Calls *>(u)->order.push_back("w");
}
void on_exception(csock *, void *u) { ++static_cast<Calls *>(u)->exception; }
void on_discard(csock *, void *u) {
    ++static_cast<Calls *>(u)->discard;
    static_cast<Calls *>(u)->order.push_back("d");
}
void on_close(csock *s, void *u) {
    auto *c = static_cast<Calls *>(u);
    ++c->closed;
    c->order.push_back("c");
    // The number is taken during the callback because the tests expect -1 there: the stream has
    // already let go of its descriptor when its close callback runs.
    c->fd_in_close = csock_fileno(s);
}

// Byte-stream callbacks: collect everything and consume it.
void on_data(csock *s, void *u) {
    auto *c = static_cast<Calls *>(u);
    ++c->readable;
    // Append comes before consume, because consuming the full length drops the bytes from the
    // input buffer. Input may arrive in several pieces, so `got` grows across calls and tests
    // compare the collected text.
    c->got.append(static_cast<const char *>(csock_ibuf_data(s)), csock_ibuf_len(s));
    csock_ibuf_consume(s, csock_ibuf_len(s));
}

// A connected socket pair with split ownership. `fd[0]` is handed to a stream, which closes it, so
// the destructor leaves it alone; a test whose stream could not be made has to close `fd[0]`
// itself. `fd[1]` is the peer end and stays with the test.
struct Pair {
    int fd[2] = {-1, -1};
    // EXPECT is used because the ASSERT macros return from the enclosing function, which a
    // constructor does not allow.
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair() {
        if (fd[1] >= 0) close(fd[1]);
    }
    // The whole string has to fit into the socket in one write. A failed ASSERT leaves only this
    // helper, not the test that called it.
    void put(const std::string &s) const { ASSERT_EQ(write(fd[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    void close_peer() {
        close(fd[1]);
        // The -1 keeps the destructor from closing the number a second time, when it might already
        // name another descriptor.
        fd[1] = -1;
    }
};

// Reads the peer end until count bytes arrived or the stream ended, pumping the loop meanwhile.
std::string read_peer(int fd, size_t count, bool to_eof = false) {
    // The loop that sends the bytes runs on this same thread, so a blocking read here would stop
    // the very output it waits for.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string out;
    bool eof = false;
    // The result of the wait is dropped on purpose of the return value: if the bytes never come,
    // the caller gets a short string and its own comparison fails.
    pump_until([&] {
        char buf[65536];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
                continue;
            }
            // Only a read of 0 counts as the end. A negative result, such as nothing being
            // available yet, just ends this round and the loop is pumped again.
            if (n == 0) eof = true;
            break;
        }
        return to_eof ? eof : out.size() >= count;
    });
    return out;
}

// Gives each test a block count to return to and records that live long enough. Whatever a test
// leaves open is closed in TearDown, so a test may end with streams still registered and is still
// checked for leaks.
class LoopTest : public testing::Test {
protected:
    // The count is a baseline and not assumed to be zero, so blocks held before the test do not
    // matter, only the difference it leaves.
    void SetUp() override { blocks_ = slab_blocks_in_use(nullptr); }
    void TearDown() override {
        // Both exits have to run before the two checks below, because streams still open at this
        // point count as streams and hold allocator blocks.
        csock_exit();
        ctimer_exit();
        EXPECT_EQ(csock_count(), 0);
        EXPECT_EQ(slab_blocks_in_use(nullptr), blocks_) << "allocator blocks left behind";
    }
    // Callback records outlive the test body: csock_exit in TearDown closes what a test left open.
    Calls &calls() { return calls_.emplace_back(); }
    long blocks_ = 0;
    // A deque keeps references to its elements valid when more are added at the end. Tests hold
    // several `Calls &` at once, and streams hold the addresses, so a vector that moved its
    // elements would break both.
    std::deque<Calls> calls_;
};

// Follows one stream through its life: idle, one read, one requested writable call, then a normal
// close. The expected order at the end is therefore exactly r, w, c.
TEST_F(LoopTest, ReadableThenOneWritableAfterBlockingThenClose) {
    Pair p;
    Calls &c = calls();
    csock *s = csock_add_fd(p.fd[0], "pair", on_readable, on_writable, on_exception, on_discard, on_close, &c);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(csock_count(), 1);
    EXPECT_NE(fcntl(p.fd[0], F_GETFL) & O_NONBLOCK, 0) << "descriptor made non-blocking";
    EXPECT_NE(fcntl(p.fd[0], F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_STREQ(csock_desc(s), "pair");

    // Pumping for a fixed time is how these tests show that something does not happen;
    // `pump_until` is for things that must happen.
    pump_for(30);
    EXPECT_EQ(c.readable, 0) << "nothing to read yet";
    p.put("x");
    ASSERT_TRUE(pump_until([&] { return c.readable == 1; }));

    csock_fd_blocking(s);
    ASSERT_TRUE(pump_until([&] { return c.writable == 1; }));
    // The socket stays writable throughout, so a request that was not used up by its first
    // callback would raise the count during this time.
    pump_for(30);
    EXPECT_EQ(c.writable, 1) << "one writable callback per csock_fd_blocking";

    csock_close(s, 0);
    EXPECT_EQ(c.closed, 0) << "csock_close runs the close callback from the loop";
    // The bytes arrive after the close request but before the loop has acted on it, the moment
    // when a readable call could still slip through.
    p.put("late data");
    ASSERT_TRUE(pump_until([&] { return c.closed == 1; }));
    pump_for(30);
    EXPECT_EQ(c.readable, 1) << "no callback once closing started";
    EXPECT_EQ(c.discard, 0) << "csock_close keeps the output";
    EXPECT_EQ(c.fd_in_close, -1);
    EXPECT_EQ(c.order, (std::vector<std::string>{"r", "w", "c"}));
    EXPECT_EQ(csock_count(), 0);
}

// Names the three ways to end a stream, so that one table can drive them all through `close_with`.
enum class How { close, abort, fastclose };

// The switch has no default branch, so every enumerator needs its own case. The 0 passed to close
// and abort has no counterpart in `csock_fastclose`, which takes the stream alone.
void close_with(csock *s, How how) {
    switch (how) {
    case How::close: csock_close(s, 0); break;
    case How::abort: csock_abort(s, 0); break;
    case How::fastclose: csock_fastclose(s); break;
    }
}

// Each row starts with one close path and then repeats all three on the same stream. The first
// request decides the outcome: the `csock_close` row still expects no discard call although an
// abort and a fastclose follow it.
TEST_F(LoopTest, EachClosePathCallsCloseExactlyOnce) {
    const struct {
        const char *name;
        How how;
        // True when the close callback has already run by the time the call returns; false when it
        // is left to the loop.
        bool synchronous;
        int discard;
    } rows[] = {
        {"csock_close", How::close, false, 0},
        {"csock_abort", How::abort, false, 1},
        {"csock_fastclose", How::fastclose, true, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Pair p;
        Calls &c = calls();
        csock *s = csock_add_fd(p.fd[0], "pair", on_readable, on_writable, on_exception, on_discard, on_close, &c);
        ASSERT_NE(s, nullptr);
        // Input is waiting and a writable call is requested before closing, so both callbacks
        // would be due in the next pass. Without that, the later check for zero calls would prove
        // nothing.
        p.put("pending");
        csock_fd_blocking(s);
        close_with(s, row.how);
        EXPECT_EQ(c.closed, row.synchronous ? 1 : 0);
        // Late calls of every kind on the closing record change nothing.
        close_with(s, How::close);
        close_with(s, How::abort);
        close_with(s, How::fastclose);
        csock_suspend(s);
        csock_resume(s);
        csock_fd_blocking(s);
        // Waiting for at least one call and then pumping on catches a second close callback, which
        // stopping at the first would miss.
        ASSERT_TRUE(pump_until([&] { return c.closed >= 1; }));
        pump_for(30);
        EXPECT_EQ(c.closed, 1);
        EXPECT_EQ(c.readable + c.writable, 0) << "no callback once closing started";
        EXPECT_EQ(c.discard, row.discard);
        EXPECT_EQ(csock_count(), 0);
        // F_GETFD fails on a number that is not open, so -1 shows that the stream itself closed
        // the descriptor. Nothing opens a new one in between that could take over the number.
        EXPECT_EQ(fcntl(p.fd[0], F_GETFD), -1) << "descriptor closed";
    }
}

// The other stream is closed at once, with its close callback running inside this one, while the
// stream's own close is left to the loop. After the first line `c->other` must not be used again
// here.
void close_other_and_self(csock *s, void *u) {
    auto *c = static_cast<Calls *>(u);
    ++c->readable;
    csock_fastclose(c->other);
    csock_close(s, 0);
}

// If a runs first, it makes `ca.readable` 1 and closes b, whose event is already in the batch and
// must be dropped. The sum of readable calls is then 1, and it is 1 as well if b runs first.
TEST_F(LoopTest, CallbackClosesItselfAndAnotherStreamOfTheSameBatch) {
    Pair a, b;
    Calls &ca = calls();
    Calls &cb = calls();
    csock *sa = csock_add_fd(a.fd[0], "a", close_other_and_self, nullptr, nullptr, nullptr, on_close, &ca);
    csock *sb = csock_add_fd(b.fd[0], "b", close_other_and_self, nullptr, nullptr, nullptr, on_close, &cb);
    ASSERT_NE(sa, nullptr);
    ASSERT_NE(sb, nullptr);
    // The links can only be set once both streams exist, and they have to be in place before the
    // loop is pumped, since the first callback uses them.
    ca.other = sb;
    cb.other = sa;
    a.put("1");
    b.put("1");
    // Both are readable in the same batch: whichever runs first closes the other.
    ASSERT_TRUE(pump_until([&] { return ca.closed == 1 && cb.closed == 1; }));
    pump_for(30);
    EXPECT_EQ(ca.readable + cb.readable, 1);
    EXPECT_EQ(ca.closed, 1);
    EXPECT_EQ(cb.closed, 1);
}

// Shuts down the whole loop from within one of its own callbacks, so the dispatching code has to
// survive losing every stream while it is still working through a batch.
void exit_loop(csock *, void *u) {
    ++static_cast<Calls *>(u)->readable;
    csock_exit();
}

// Both streams are made readable, yet only one readable callback may run: the first one exits the
// loop and the second stream goes straight to its close callback.
TEST_F(LoopTest, ExitFromInsideACallbackClosesEverythingOnce) {
    Pair a, b;
    Calls &ca = calls();
    Calls &cb = calls();
    ASSERT_NE(csock_add_fd(a.fd[0], "a", exit_loop, nullptr, nullptr, nullptr, on_close, &ca), nullptr);
    ASSERT_NE(csock_add_fd(b.fd[0], "b", exit_loop, nullptr, nullptr, nullptr, on_close, &cb), nullptr);
    a.put("1");
    b.put("1");
    ASSERT_TRUE(pump_until([&] { return ca.closed == 1 && cb.closed == 1; }));
    EXPECT_EQ(ca.readable + cb.readable, 1) << "the batch stops at the first exit";
    EXPECT_EQ(csock_count(), 0);
    // A third pair is used because the first two descriptors went with their streams. No
    // `csock_init` is called here; adding the stream has to set up the loop again.
    Pair c;
    Calls &cc = calls();
    ASSERT_NE(csock_add_fd(c.fd[0], "after", on_readable, nullptr, nullptr, nullptr, on_close, &cc), nullptr);
    c.put("x");
    ASSERT_TRUE(pump_until([&] { return cc.readable == 1; })) << "a new loop starts on first use";
}

// Runs as a close callback, so the stream is already past its end while its record is still there.
// Calls without a result must do nothing, and calls with one must return -1. `on_close` comes
// first so that the count would show any nested second close.
void late_calls_in_close(csock *s, void *u) {
    on_close(s, u);
    // The record is still readable here and every call on it is recognised as late.
    EXPECT_EQ(csock_fileno(s), -1);
    EXPECT_STREQ(csock_desc(s), "late");
    csock_close(s, 0);
    csock_abort(s, 0);
    csock_fastclose(s);
    csock_fd_blocking(s);
    EXPECT_EQ(csock_setsockopt(s, SOL_SOCKET, SO_RCVBUF, "\0\0\0\1", 4), -1);
    EXPECT_EQ(csock_userdata_set(s, "t", nullptr, nullptr, nullptr), -1);
}

// Makes late calls at two moments: inside the close callback, and after `csock_fastclose` returned
// but before the loop has run again.
TEST_F(LoopTest, LateCallsOnAClosedStreamAreHarmless) {
    Pair p;
    Calls &c = calls();
    csock *s = csock_add_fd(p.fd[0], "late", on_readable, nullptr, nullptr, nullptr, late_calls_in_close, &c);
    ASSERT_NE(s, nullptr);
    csock_fastclose(s);
    EXPECT_EQ(c.closed, 1);
    // Until the end of the next pass the record stays readable.
    EXPECT_EQ(csock_fileno(s), -1);
    EXPECT_EQ(s->user, nullptr) << "user slot emptied after the close callback";
    csock_close(s, 0);
    // The loop passes here end the time in which `s` may be read, so from this point on the test
    // looks only at `c`.
    pump_for(30);
    EXPECT_EQ(c.closed, 1);
}

// Has no member initialisers because it is made with `slab_dcalloc`, which runs no constructor;
// the counters rely on that memory starting as zero. Living in the slab allocator is what lets the
// stream notice when the block is freed.
struct UserBlock {
    int closed;
    int readable;
};

void block_readable(csock *s, void *u) {
    ++static_cast<UserBlock *>(u)->readable;
    char buf[64];
    (void)!read(csock_fileno(s), buf, sizeof buf);
}

// The count lives outside the block because the close callback frees the block, leaving nothing to
// read it from afterwards. It is shared between tests, so each one that uses it sets it to 0
// first.
int g_block_closed = 0;
void block_close_frees_user(csock *, void *u) {
    ++g_block_closed;
    ASSERT_NE(u, nullptr);
    // Like a packet socket: the record goes with the stream, inside its own callback.
    slab_cbcontext_free(u, __FILE__, __LINE__);
}

// Covers the simple order: the stream closes first and its callback releases the user block. The
// stream must not be left holding a pointer to the freed block.
TEST_F(LoopTest, UserBlockFreedInCloseCallbackEmptiesTheSlot) {
    Pair p;
    g_block_closed = 0;
    auto *u = static_cast<UserBlock *>(slab_dcalloc(1, sizeof(UserBlock), __FILE__, __LINE__));
    csock *s = csock_add_fd(p.fd[0], "blk", block_readable, nullptr, nullptr, nullptr, block_close_frees_user, u);
    ASSERT_NE(s, nullptr);
    p.put("x");
    // `u` may be dereferenced here because the stream is still open. After `csock_fastclose`
    // below, the block is gone and only its address is passed on.
    ASSERT_TRUE(pump_until([&] { return u->readable == 1; }));
    csock_fastclose(s);
    EXPECT_EQ(g_block_closed, 1);
    EXPECT_EQ(s->user, nullptr);
    EXPECT_EQ(slab_is_block(u), 0);
}

// The close callback runs nested inside this one and frees `u`, so reading `u` afterwards works
// only because the free is put off while a callback is using the block.
void block_readable_fastcloses_self(csock *s, void *u) {
    ++static_cast<UserBlock *>(u)->readable;
    csock_fastclose(s);
    // The close callback freed the block, which stays held until this callback returns.
    EXPECT_EQ(static_cast<UserBlock *>(u)->readable, 1);
}

TEST_F(LoopTest, StreamClosedInsideItsOwnCallbackReleasesItsUser) {
    Pair p;
    g_block_closed = 0;
    auto *u = static_cast<UserBlock *>(slab_dcalloc(1, sizeof(UserBlock), __FILE__, __LINE__));
    csock *s = csock_add_fd(p.fd[0], "self", block_readable_fastcloses_self, nullptr, nullptr, nullptr,
                            block_close_frees_user, u);
    ASSERT_NE(s, nullptr);
    p.put("x");
    // The wait is on the global counter, since the block that holds `readable` may be gone as soon
    // as the callback has returned.
    ASSERT_TRUE(pump_until([&] { return g_block_closed == 1; }));
    EXPECT_EQ(cbcontext_current(), nullptr) << "every entered context was left";
    // TearDown's allocator count shows the block really went.
}

// The reverse order: the block is freed while its stream is still open. The next event finds no
// user, so the stream is removed with a log line and without any callback, not even the close
// callback.
TEST_F(LoopTest, UserBlockFreedWhileOpenStopsCallbacks) {
    Pair p;
    g_block_closed = 0;
    ruztest::LogCapture log;
    auto *u = static_cast<UserBlock *>(slab_dcalloc(1, sizeof(UserBlock), __FILE__, __LINE__));
    csock *s = csock_add_fd(p.fd[0], "gone", block_readable, nullptr, nullptr, nullptr, block_close_frees_user, u);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->user, u);
    slab_cbcontext_free(u, __FILE__, __LINE__);
    EXPECT_EQ(s->user, nullptr) << "the user slot is a guard slot";
    p.put("x");
    // No callback will report the end of this stream, so the number of streams is the only thing
    // to wait for.
    ASSERT_TRUE(pump_until([&] { return csock_count() == 0; }));
    EXPECT_EQ(g_block_closed, 0) << "no callback may run without its user";
    EXPECT_TRUE(log.has("gone: cbctx not found")) << log.joined();
}

// Needs a real TCP connection, which is built by hand: listen, connect, accept, then send one
// urgent byte from the client to the accepted side, where the stream sits.
TEST_F(LoopTest, UrgentDataCallsTheExceptionCallback) {
    // TCP urgent data on loopback is the descriptor event EPOLLPRI stands for.
    const int lst = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lst, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    // The port in `a` is still 0, so the kernel picks a free one. The `getsockname` call below
    // writes the chosen port back into `a`, and both the connect and the later port check depend
    // on it.
    ASSERT_EQ(bind(lst, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lst, 1), 0);
    ASSERT_EQ(getsockname(lst, reinterpret_cast<sockaddr *>(&a), &al), 0);
    const int cli = socket(AF_INET, SOCK_STREAM, 0);
    // This returns before `accept` is called, because the kernel completes the connection into the
    // listen queue. One thread can therefore play both sides.
    ASSERT_EQ(connect(cli, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    const int srv = accept(lst, nullptr, nullptr);
    ASSERT_GE(srv, 0);
    Calls &c = calls();
    csock *s = csock_add_fd(srv, "tcp", nullptr, nullptr, on_exception, nullptr, on_close, &c);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->port, ntohs(a.sin_port)) << "the stream's own port, host order";
    ASSERT_EQ(send(cli, "!", 1, MSG_OOB), 1);
    // At least one call is asked for, not exactly one: the callback does not read the urgent byte,
    // so the condition may be reported more than once.
    ASSERT_TRUE(pump_until([&] { return c.exception >= 1; }));
    csock_fastclose(s);
    close(cli);
    close(lst);
}

// Suspending comes before the write, so the byte arrives while the stream is held. It must wait in
// the socket and be reported after the resume, without new data being needed to wake the stream.
TEST_F(LoopTest, SuspendStopsReadableUntilResume) {
    Pair p;
    Calls &c = calls();
    csock *s = csock_add_fd(p.fd[0], "susp", on_readable, nullptr, nullptr, nullptr, on_close, &c);
    ASSERT_NE(s, nullptr);
    csock_suspend(s);
    p.put("x");
    pump_for(50);
    EXPECT_EQ(c.readable, 0);
    csock_resume(s);
    ASSERT_TRUE(pump_until([&] { return c.readable == 1; }));
}

TEST_F(LoopTest, HangupNobodyListensToDoesNotSpin) {
    Pair p;
    Calls &c = calls();
    // Only an exception callback: a hang-up is nothing it handles.
    csock *s = csock_add_fd(p.fd[0], "quiet", nullptr, nullptr, on_exception, nullptr, on_close, &c);
    ASSERT_NE(s, nullptr);
    p.close_peer();
    // The first pass may take note of the hang-up. The second has a timeout of 0 and must find
    // nothing to handle; a hang-up reported on every pass would keep a program's loop busy for
    // ever.
    csock_select_timeout(50);
    EXPECT_EQ(csock_select_timeout(0), 0) << "the hang-up keeps coming back";
    EXPECT_EQ(c.exception, 0);
}

// The thread only writes to the peer end and never touches the loop, so the callback and its
// counter stay on the test's own thread.
TEST_F(LoopTest, SelectWaitsForTheNextEvent) {
    Pair p;
    Calls &c = calls();
    csock *s = csock_add_fd(p.fd[0], "wait", on_readable, nullptr, nullptr, nullptr, on_close, &c);
    ASSERT_NE(s, nullptr);
    std::thread writer([&] {
        // 20 * 1000 * 1000 nanoseconds are 20 ms, enough for `csock_select` to be waiting already
        // in the usual case. If the byte came earlier, the call would still return 1.
        timespec ts{0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        p.put("x");
    });
    EXPECT_EQ(csock_select(), 1);
    writer.join();
    EXPECT_EQ(c.readable, 1);
}

// A close asked for between passes (a signal handler's flag seen by the caller, say) completes
// in the next csock_select, which then returns instead of waiting without a time-out for an event
// of the other streams. The child is ended by the alarm if the loop waits.
void close_between_passes_then_select() {
    alarm(20);
    Pair closing, idle;
    Calls c, other;
    csock *s = csock_add_fd(closing.fd[0], "closing", on_readable, nullptr, nullptr, nullptr, on_close, &c);
    csock *quiet = csock_add_fd(idle.fd[0], "idle", on_readable, nullptr, nullptr, nullptr, on_close, &other);
    if (!s || !quiet) _exit(2);
    csock_close(s, 0);
    const int n = csock_select();
    _exit(n >= 1 && c.closed == 1 && other.readable == 0 ? 0 : 3);
}

TEST_F(LoopTest, CloseFromOutsideAPassEndsTheNextSelect) {
    EXPECT_EXIT(close_between_passes_then_select(), testing::ExitedWithCode(0), "");
}

TEST_F(LoopTest, SelectReturnsZeroWhenASignalInterrupts) {
    struct sigaction sa{};
    // An empty handler is needed because the default action of SIGALRM ends the process. With it,
    // the signal does nothing but interrupt the wait.
    sa.sa_handler = [](int) {};
    struct sigaction old{};
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    // The alarm comes once after 20000 microseconds, which is 20 ms and far below the 5000 ms
    // timeout, so the wait is cut short by the signal and does not run out.
    ualarm(20000, 0);
    EXPECT_EQ(csock_select_timeout(5000), 0);
    sigaction(SIGALRM, &old, nullptr);
}

// Tries two kinds of bad number: a negative one, and one that was valid until it was closed. A
// refused descriptor leaves no stream behind, and its close callback is not called either.
TEST_F(LoopTest, AddFdRefusesBadDescriptors) {
    ruztest::LogCapture log;
    ASSERT_EQ(csock_init(), 0);
    Calls &c = calls();
    EXPECT_EQ(csock_add_fd(-1, "bad", on_readable, nullptr, nullptr, nullptr, on_close, &c), nullptr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(csock_add_fd(fds[0], "closed", on_readable, nullptr, nullptr, nullptr, on_close, &c), nullptr);
    EXPECT_EQ(csock_count(), 0);
    EXPECT_EQ(c.closed, 0);
}

// Descriptors epoll cannot watch (a regular file, /dev/zero) never block: they are served on every
// pass while they want events, like poll(2) reports them, and a suspended one is left alone.
TEST_F(LoopTest, DescriptorsWithoutPollAreAlwaysReady) {
    ruztest::LogCapture log;
    ASSERT_EQ(csock_init(), 0);
    Calls &c = calls();
    char path[] = "/tmp/csock_test_XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    // The name goes at once, but the file lives on until its last descriptor is closed, so nothing
    // is left in /tmp even if the test stops early.
    unlink(path);
    const std::string content(10000, 'f');
    ASSERT_EQ(write(file, content.data(), content.size()), ssize_t(content.size()));
    // Writing left the offset at 10000, the end of the file. Without the rewind the stream would
    // see the end at once and deliver nothing.
    lseek(file, 0, SEEK_SET);
    csock *s = csock_add_streamfd(file, "file", on_data, on_close, &c);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(ruztest::pump_until([&] { return c.closed == 1; }, 5000));
    EXPECT_EQ(c.got, content);  // read to its end, which closes the stream

    const int zero = open("/dev/zero", O_RDONLY);
    ASSERT_GE(zero, 0);
    c.got.clear();
    // The same record serves the second stream, so the 1 left by the file has to go; otherwise the
    // last wait for a close would succeed at once.
    c.closed = 0;
    s = csock_add_streamfd(zero, "zero", on_data, on_close, &c);
    ASSERT_NE(s, nullptr);
    // /dev/zero has no end, so this stream closes only on request. The amount is merely a sign
    // that it is served pass after pass.
    EXPECT_TRUE(ruztest::pump_until([&] { return c.got.size() >= 100000; }, 5000));
    csock_suspend(s);
    // One pass without waiting lets the suspend settle before the amount is noted, so that the
    // comparison after the next pass starts from a fixed value.
    csock_select_timeout(0);
    const size_t held = c.got.size();
    EXPECT_EQ(csock_select_timeout(50), 0);  // nothing to do: the pass waits
    EXPECT_EQ(c.got.size(), held);
    csock_resume(s);
    EXPECT_TRUE(ruztest::pump_until([&] { return c.got.size() > held; }, 5000));
    csock_close(s, 0);
    EXPECT_TRUE(ruztest::pump_until([&] { return c.closed == 1; }, 5000));
    EXPECT_TRUE(log.lines().empty()) << log.joined();
}

// Memory running out while a stream is made or grown: the call fails with its message, the
// descriptor stays the caller's, a stream that was there keeps working, and nothing is left
// behind (TearDown counts the allocator's blocks).
TEST_F(LoopTest, ShortMemoryFailsTheCallAndLeavesNothing) {
    // The loop is set up before any failure is armed. Otherwise its own allocations would be
    // counted and the numbers in the table would point at the wrong ones.
    ASSERT_EQ(csock_init(), 0);
    const struct {
        const char *what;
        bool existing;  // the call works on a byte stream "grow" made beforehand
        // Counted from the moment `slab_fail_nth` is called, so the value depends on the order of
        // allocations inside the call. For a new byte stream the input buffer is 1 and the record
        // 2; for the first printf it is write buffer, text, then output chunk. Changing that order
        // means changing these rows.
        long nth;       // the allocation that fails
        // Makes the call and returns true if it failed in the expected way. The printf rows also
        // check that no part of the text stayed queued; their "%300s" pads "x" to 300 characters,
        // so that the text needs an allocation of its own.
        std::function<bool(int fd, csock *s, Calls *c)> fails;
        const char *line;  // the message logged, or null for none
    } cases[] = {
        {"stream record", false, 1,
         [](int fd, csock *, Calls *c) {
             return csock_add_fd(fd, "nomem", on_readable, nullptr, nullptr, nullptr, on_close, c) == nullptr;
         },
         "csock_add_fd: nomem: no memory"},
        {"byte stream input buffer", false, 1,
         [](int fd, csock *, Calls *c) { return csock_add_streamfd(fd, "nomem", on_data, on_close, c) == nullptr; },
         "csock_add_streamfd: nomem: no memory"},
        {"byte stream record", false, 2,
         [](int fd, csock *, Calls *c) { return csock_add_streamfd(fd, "nomem", on_data, on_close, c) == nullptr; },
         "csock_add_fd: nomem: no memory"},
        {"larger input buffer", true, 1, [](int, csock *s, Calls *) { return csock_setibuf(s, 65536) == -1; },
         "csock_setibuf: grow: no memory"},
        {"user data record", true, 1,
         [](int, csock *s, Calls *) { return csock_userdata_set(s, "t", s, nullptr, nullptr) == -1; },
         "csock_userdata_set: grow: no memory"},
        {"user data type name", true, 2,
         [](int, csock *s, Calls *) { return csock_userdata_set(s, "t", s, nullptr, nullptr) == -1; },
         "csock_userdata_set: grow: no memory"},
        {"write buffer", true, 1,
         [](int, csock *s, Calls *) { return csock_printf(s, "%300s", "x") == -1 && csock_output_bytes_left(s) == 0; },
         "cbuf_alloc: no memory"},
        {"long formatted text", true, 2,
         [](int, csock *s, Calls *) { return csock_printf(s, "%300s", "x") == -1 && csock_output_bytes_left(s) == 0; },
         nullptr},
        {"output chunk", true, 3,
         [](int, csock *s, Calls *) { return csock_printf(s, "%300s", "x") == -1 && csock_output_bytes_left(s) == 0; },
         nullptr},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        Pair p;
        Calls &c = calls();
        csock *s = nullptr;
        // The stream has to exist before the failure is armed, both so that its own allocations
        // succeed and so that the count starts with the call under test.
        if (k.existing) {
            s = csock_add_streamfd(p.fd[0], "grow", on_data, on_close, &c);
            ASSERT_NE(s, nullptr);
        }
        ruztest::LogCapture log;
        slab_fail_nth(k.nth);
        const bool failed = k.fails(p.fd[0], s, &c);
        // Switched off straight after the call, before any check, so that later allocations in the
        // loop are not made to fail.
        slab_fail_nth(0);
        EXPECT_TRUE(failed);
        if (k.line)
            EXPECT_EQ(log.lines(), std::vector<std::string>{k.line});
        else
            EXPECT_EQ(log.lines(), std::vector<std::string>{});
        if (s) {
            // The stream that met the failure must still take input, which shows that the failed
            // call left it usable.
            p.put("still");
            EXPECT_TRUE(pump_until([&] { return c.got == "still"; }));
            csock_fastclose(s);
        } else {
            EXPECT_EQ(csock_count(), 0);
            EXPECT_NE(fcntl(p.fd[0], F_GETFD), -1) << "the descriptor stays the caller's";
            // `Pair` does not close this end and no stream took it over, so the test has to.
            close(p.fd[0]);
        }
        // A stream made beforehand was ended by `csock_fastclose`, which runs the close callback
        // before returning, hence 1. A stream that never came into being gets no close callback,
        // hence 0.
        EXPECT_EQ(c.closed, k.existing ? 1 : 0);
    }
}

// Misuse is answered with the call's failure result and one line naming the call.
TEST_F(LoopTest, MisuseIsRefusedWithItsMessage) {
    Pair a, b;
    Calls &c = calls();
    // Two kinds of stream are needed: a descriptor stream has no output buffering to print into,
    // while a byte stream has. `other` below is a second byte stream, needed to attempt taking
    // over a buffer already in use.
    csock *plain = csock_add_fd(a.fd[0], "plain", on_readable, nullptr, nullptr, nullptr, on_close, &c);
    csock *bytes = csock_add_streamfd(b.fd[0], "bytes", on_data, on_close, &c);
    ASSERT_TRUE(plain && bytes);
    Pair d;
    csock *other = csock_add_streamfd(d.fd[0], "other", on_data, on_close, &c);
    ASSERT_NE(other, nullptr);
    cbuf *owned = csock_get_writecbuf(bytes);
    ASSERT_NE(owned, nullptr);
    char prog[] = "true";
    char *argv[] = {prog, nullptr};
    const struct {
        const char *what;
        std::function<bool()> refused;
        std::string line;
    } cases[] = {
        {"printf on a descriptor stream", [&] { return csock_printf(plain, "x") == -1; },
         "csock_printf: plain: not a byte stream"},
        {"write without a stream", [] { return csock_write(nullptr, "x", 1) == -1; }, "csock_write: no stream"},
        {"popen without a command", [&] { return csock_popen(nullptr, "p", on_data, on_close, &c) == nullptr; },
         "csock_popen: no command"},
        {"popen_execvp without a program",
         [&] { return csock_popen_execvp(nullptr, argv, "p", on_data, on_close, &c) == nullptr; },
         "csock_popen_execvp: no program"},
        {"another stream's write buffer", [&] { return csock_set_writecbuf(other, owned) == -1; },
         "csock_set_writecbuf: other: buffer belongs to another stream"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // A new capture for each case keeps the comparison to exactly one line, without messages
        // from the cases before.
        ruztest::LogCapture log;
        EXPECT_TRUE(k.refused());
        EXPECT_EQ(log.lines(), std::vector<std::string>{k.line});
    }
    EXPECT_EQ(csock_count(), 3) << "no stream was made or lost";
    // After the refused takeover, the buffer must still belong to `bytes` and still send. The text
    // has to reach the peer of that stream, not the peer of `other`.
    EXPECT_EQ(csock_printf(bytes, "ok"), 2) << "the owner still writes its buffer";
    EXPECT_EQ(read_peer(b.fd[1], 2), "ok");
}

TEST_F(LoopTest, EachThreadHasItsOwnLoop) {
    Pair p;
    Calls &c = calls();
    csock *mine = csock_add_fd(p.fd[0], "main", on_readable, nullptr, nullptr, nullptr, on_close, &c);
    ASSERT_NE(mine, nullptr);
    // The thread stores its findings here and the checks run after the join. The -1 values cannot
    // be real counts, so they would show a thread that never got that far.
    int other_count = -1, other_closed = 0, count_after_exit = -1;
    std::thread t([&] {
        Pair q;
        Calls d;
        csock_add_fd(q.fd[0], "thread", on_readable, nullptr, nullptr, nullptr, on_close, &d);
        q.put("t");
        pump_until([&] { return d.readable == 1; }, 2000);
        other_count = csock_count();
        // This has to happen before the thread's function ends, because `d` lives on its stack and
        // the close callback writes to it.
        csock_exit();
        other_closed = d.closed;
        count_after_exit = csock_count();
    });
    t.join();
    EXPECT_EQ(other_count, 1);
    EXPECT_EQ(other_closed, 1) << "csock_exit closes the thread's own streams";
    EXPECT_EQ(count_after_exit, 0);
    EXPECT_EQ(csock_count(), 1) << "the main thread's stream is untouched";
    EXPECT_EQ(c.closed, 0);
}

// Byte streams.

TEST_F(LoopTest, ByteStreamPrintfReachesPeerAndInputArrives) {
    Pair p;
    Calls &c = calls();
    csock *s = csock_add_streamfd(p.fd[0], "bytes", on_data, on_close, &c);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(csock_printf(s, "hello %d\n", 42), 9);
    // Printing only queues the text. It is still all there because the loop has not run since, and
    // it drops to 0 after `read_peer` has pumped the loop.
    EXPECT_EQ(csock_output_bytes_left(s), 9u);
    EXPECT_EQ(read_peer(p.fd[1], 9), "hello 42\n");
    EXPECT_EQ(csock_output_bytes_left(s), 0u);
    EXPECT_EQ(s->tx_bytes, 9u);

    p.put("abc");
    ASSERT_TRUE(pump_until([&] { return c.got == "abc"; }));
    EXPECT_EQ(s->rx_bytes, 3u);
    // The three bytes may arrive in one read or in several, so only a lower limit can be checked
    // here.
    EXPECT_GE(s->rx_packets, 1u);

    p.close_peer();
    ASSERT_TRUE(pump_until([&] { return c.closed == 1; }));
    pump_for(30);
    EXPECT_EQ(c.closed, 1) << "end of file closes once";
}

TEST_F(LoopTest, ByteStreamLongPrintfIsNotCut) {
    Pair p;
    Calls &c = calls();
    csock *s = csock_add_streamfd(p.fd[0], "long", on_data, on_close, &c);
    ASSERT_NE(s, nullptr);
    const std::string text(1000, 'q');
    // The result is the full length: 1000 letters plus the two brackets. It must not depend on the
    // size of any internal buffer.
    EXPECT_EQ(csock_printf(s, "<%s>", text.c_str()), 1002);
    EXPECT_EQ(read_peer(p.fd[1], 1002), "<" + text + ">");
}

// The output is still queued when the close is requested, so the stream has to stay alive until
// all 300000 bytes are out and only then call its close callback.
TEST_F(LoopTest, CloseSendsWaitingOutputFirst) {
    Pair p;
    Calls &c = calls();
    csock *s = csock_add_streamfd(p.fd[0], "flush", on_data, on_close, &c);
    ASSERT_NE(s, nullptr);
    std::string big(300000, '\0');
    // The alphabet repeats every 26 bytes, so a piece sent twice, lost or out of order would
    // normally show up in the comparison, which a single repeated letter would hide.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    // Success is 0 here and not the number of bytes, unlike `csock_printf`, which returns the
    // length.
    ASSERT_EQ(csock_write(s, big.data(), big.size()), 0);
    csock_close(s, 0);
    csock_close(s, 0); // a second request does not cut the flush short
    EXPECT_EQ(csock_write(s, "more", 4), -1) << "no output once closing";
    const std::string got = read_peer(p.fd[1], 0, true);
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
    EXPECT_EQ(c.closed, 1);
}

TEST_F(LoopTest, AbortDropsWaitingOutput) {
    Pair p;
    Calls &c = calls();
    csock *s = csock_add_streamfd(p.fd[0], "abort", on_data, on_close, &c);
    ASSERT_NE(s, nullptr);
    const std::string big(2000000, 'z');
    ASSERT_EQ(csock_write(s, big.data(), big.size()), 0);
    // Lets part of the output into the socket first. The abort then happens in the middle of
    // sending, and the peer receives what was already handed over, followed by the end of the
    // stream.
    pump_for(20);
    csock_abort(s, 0);
    const std::string got = read_peer(p.fd[1], 0, true);
    EXPECT_LT(got.size(), big.size());
    EXPECT_EQ(c.closed, 1);
}

// Used as the context of the output callback. `left_at_call` is noted inside the callback, since
// the queue may have shrunk further by the time a test looks.
struct Resume {
    int calls = 0;
    size_t left_at_call = 0;
};

void on_resume(csock *s, void *ctx) {
    auto *r = static_cast<Resume *>(ctx);
    ++r->calls;
    r->left_at_call = csock_output_bytes_left(s);
}

TEST_F(LoopTest, OutputResumeFiresOnceBelowTheMark) {
    Pair p;
    Calls &c = calls();
    csock *s = csock_add_streamfd(p.fd[0], "resume", on_data, on_close, &c);
    ASSERT_NE(s, nullptr);
    const std::string big(1000000, 'y');
    ASSERT_EQ(csock_write(s, big.data(), big.size()), 0);
    Resume r;
    // The mark is set while the queue is far above it, with 1000000 bytes against 32768. The
    // callback is due only when sending has brought the queue below the mark.
    csock_setoutputresume(s, 32768, on_resume, &r);
    pump_for(50);
    EXPECT_EQ(r.calls, 0) << "the peer reads nothing yet";
    EXPECT_GT(csock_output_bytes_left(s), 32768u);
    EXPECT_EQ(read_peer(p.fd[1], big.size()).size(), big.size());
    EXPECT_EQ(r.calls, 1);
    EXPECT_LT(r.left_at_call, 32768u);
    // Five more bytes are queued and sent, so the queue is below the mark once more. The callback
    // must not run again, because it was used up by its first call.
    csock_printf(s, "again");
    pump_for(30);
    EXPECT_EQ(r.calls, 1) << "once per csock_setoutputresume";
}

// The queue is empty, so 0 is below the mark of 100 from the start. The callback still may not run
// inside the setting call, which could surprise a caller halfway through its own work; it comes
// from the loop.
TEST_F(LoopTest, OutputResumeAlreadyBelowFiresFromTheLoop) {
    Pair p;
    Calls &c = calls();
    csock *s = csock_add_streamfd(p.fd[0], "below", on_data, on_close, &c);
    ASSERT_NE(s, nullptr);
    Resume r;
    csock_setoutputresume(s, 100, on_resume, &r);
    EXPECT_EQ(r.calls, 0);
    ASSERT_TRUE(pump_until([&] { return r.calls == 1; }));
}

// The text has 72 characters (10 + 26 + 10 + 26). At no more than 16 per call that takes at least
// 5 calls, as 4 calls carry only 64. `on_data` empties the buffer each time and so makes room for
// the next piece.
TEST_F(LoopTest, SmallInputBufferDeliversEverythingInPieces) {
    Pair p;
    Calls &c = calls();
    csock *s = csock_add_streamfd(p.fd[0], "small", on_data, on_close, &c);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(csock_setibuf(s, 16), 0);
    const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    p.put(text);
    ASSERT_TRUE(pump_until([&] { return c.got.size() == text.size(); }));
    EXPECT_EQ(c.got, text);
    EXPECT_GE(c.readable, 5) << "at most 16 bytes per call";
}

// Leaves the input where it is, unlike `on_data`, so that a test can see what becomes of bytes a
// callback did not consume.
void keep_data(csock *, void *u) { ++static_cast<Calls *>(u)->readable; }

TEST_F(LoopTest, ResumeDeliversInputKeptWhileSuspended) {
    Pair p;
    Calls &c = calls();
    csock *s = csock_add_streamfd(p.fd[0], "kept", keep_data, on_close, &c);
    ASSERT_NE(s, nullptr);
    p.put("abc");
    ASSERT_TRUE(pump_until([&] { return c.readable == 1; }));
    csock_suspend(s);
    pump_for(30);
    EXPECT_EQ(c.readable, 1);
    csock_resume(s);
    // No new bytes arrived after "abc", so this second call can only come from the input the
    // stream already held.
    ASSERT_TRUE(pump_until([&] { return c.readable == 2; })) << "kept input is offered again";
    EXPECT_EQ(csock_ibuf_len(s), 3u);
    cbuf *b = cbuf_alloc(0, -1, -1, 64, 0);
    // Copying also consumes: the 3 bytes move into `b` and the input buffer is empty afterwards.
    EXPECT_EQ(csock_copy_from_ibuf(s, b), 3);
    EXPECT_EQ(csock_ibuf_len(s), 0u);
    // Eight zero bytes, of which the peek fills 3, so the text is terminated for the string
    // comparison.
    char out[8] = {};
    EXPECT_EQ(cbuf_peek(b, out, sizeof out), 3u);
    EXPECT_STREQ(out, "abc");
    cbuf_close(b);
}

TEST_F(LoopTest, SuspendedStreamWithHungUpPeerDoesNotSpin) {
    Pair p;
    Calls &c = calls();
    csock *s = csock_add_streamfd(p.fd[0], "hup", on_data, on_close, &c);
    ASSERT_NE(s, nullptr);
    csock_suspend(s);
    p.close_peer();
    // As with the unwatched hang-up, the first pass may notice the event and the second must
    // return 0. Here the stream does care about the end of input, but may not act on it while
    // suspended.
    csock_select_timeout(20);
    EXPECT_EQ(csock_select_timeout(0), 0);
    EXPECT_EQ(c.closed, 0);
    csock_resume(s);
    ASSERT_TRUE(pump_until([&] { return c.closed == 1; })) << "end of file seen once resumed";
}

TEST_F(LoopTest, PeerGoneWhileWritingAbortsWithoutSigpipe) {
    // SIGPIPE keeps its default action here: a signal would end the test binary.
    Pair p;
    Calls &c = calls();
    csock *s = csock_add_streamfd(p.fd[0], "gonepeer", on_data, on_close, &c);
    ASSERT_NE(s, nullptr);
    p.close_peer();
    // The call succeeds although the peer is gone, because it only queues the text. The failure
    // shows up when the loop tries to send, and it ends the stream there.
    ASSERT_GT(csock_printf(s, "nobody reads this\n"), 0);
    ASSERT_TRUE(pump_until([&] { return c.closed == 1; }));
    EXPECT_EQ(csock_count(), 0);
}

// The output comes from three places and must keep their order: 10 bytes queued in the stream's
// first buffer, 4 put into `b` before it was attached, and 5 printed afterwards. Together they
// make the 19 bytes read at the end.
TEST_F(LoopTest, WriteBufferReplacedKeepsQueuedOutputFirst) {
    Pair p;
    Calls &c = calls();
    csock *s = csock_add_streamfd(p.fd[0], "wbuf", on_data, on_close, &c);
    ASSERT_NE(s, nullptr);
    csock_printf(s, "225 reply\n");
    cbuf *b = cbuf_alloc(0, -1, -1, 16, 0);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(cbuf_bwrite(b, "data", 4, 1), 0);
    ASSERT_EQ(csock_set_writecbuf(s, b), 0);
    EXPECT_EQ(csock_get_writecbuf(s), b);
    ASSERT_EQ(cbuf_printf(b, "-%s", "tail"), 5);
    // The producer is done; what waits still goes out.
    cbuf_close(b);
    EXPECT_EQ(read_peer(p.fd[1], 19), "225 reply\ndata-tail");
}

// The state of a relay from one stream to another. `source` is the reading side and `out` the
// buffer that the other stream sends from; `out` is shared by both ends, which is how a slow
// receiver can hold back the sender.
struct Relay {
    cbuf *out = nullptr;
    csock *source = nullptr;
    int suspends = 0, resumes = 0, closed = 0;
};

void relay_data(csock *s, void *u) {
    auto *r = static_cast<Relay *>(u);
    // A negative result means the buffer takes no more, for example because its stream has ended.
    // There is then nowhere to send to, so the source is closed as well.
    if (csock_copy_from_ibuf(s, r->out) < 0) csock_close(s, 0);
}
void relay_closed(csock *, void *u) {
    auto *r = static_cast<Relay *>(u);
    ++r->closed;
    r->source = nullptr;
    // Closing marks the end of the producer's part. Bytes still in the buffer go on to the client,
    // so the source may end long before the client has received everything.
    cbuf_close(r->out);
}

// The loop of control is: input fills `out`, a full buffer suspends the source, sending to the
// client drains it, and the resume lets input flow again. The test checks that no byte is lost on
// the way and that memory use stays limited.
TEST_F(LoopTest, RelayThroughAHighwaterBufferHoldsBackTheSource) {
    Pair src, dst;
    Calls &c = calls();
    Relay r;
    csock *client = csock_add_streamfd(dst.fd[0], "client", on_data, on_close, &c);
    ASSERT_NE(client, nullptr);
    r.out = cbuf_alloc(0, -1, -1, 16384, 32768);
    r.source = csock_add_streamfd(src.fd[0], "source", relay_data, relay_closed, &r);
    ASSERT_NE(r.source, nullptr);
    // Limits what one readable callback can add to the buffer. The upper limit checked at the end,
    // 32768 + 16384, is the high mark plus one such load that arrives just before the source is
    // suspended.
    ASSERT_EQ(csock_setibuf(r.source, 16384), 0);
    ASSERT_EQ(cbuf_register_output_writer(
                  r.out,
                  [](void *x) {
                      auto *rr = static_cast<Relay *>(x);
                      ++rr->suspends;
                      csock_suspend(rr->source);
                  },
                  [](void *x) {
                      auto *rr = static_cast<Relay *>(x);
                      ++rr->resumes;
                      csock_resume(rr->source);
                  },
                  &r),
              0);
    ASSERT_EQ(csock_set_writecbuf(client, r.out), 0);

    // 1 MiB goes into the source; the client end is read only once the buffer held it back.
    std::string sent;
    // Counting numbers differ along the whole text, so pieces that were swapped or lost change the
    // result. 1u << 20 is 1048576 bytes, far more than the buffer may hold.
    for (int i = 0; sent.size() < (1u << 20); ++i) sent += std::to_string(i) + ",";
    // Both outer ends are driven from the same thread as the loop, so neither may block: a full or
    // an empty socket must return at once to let the loop run.
    fcntl(src.fd[1], F_SETFL, O_NONBLOCK);
    fcntl(dst.fd[1], F_SETFL, O_NONBLOCK);
    size_t off = 0;
    std::string got;
    size_t max_buffered = 0;
    ASSERT_TRUE(pump_until([&] {
        if (off < sent.size()) {
            ssize_t n = write(src.fd[1], sent.data() + off, sent.size() - off);
            // A write may take only part of the text, and a full socket takes none. `off` moves by
            // what was really accepted, and the rest is tried in the next round.
            if (n > 0) off += static_cast<size_t>(n);
            // The source sees its end only when the peer closes, and that leads to `relay_closed`.
            // The outer check on `off` keeps this from being reached twice.
            if (off == sent.size()) src.close_peer();
        }
        // The client end is not read until the source was held back once.
        char buf[32768];
        ssize_t n = r.suspends > 0 ? read(dst.fd[1], buf, sizeof buf) : 0;
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        max_buffered = std::max(max_buffered, csock_output_bytes_left(client));
        // Both conditions are needed, since the source closes while the last bytes may still be on
        // their way to the client.
        return r.closed == 1 && got.size() == sent.size();
    }, 20000));
    EXPECT_TRUE(got == sent) << "every byte, in order";
    EXPECT_GE(r.suspends, 1);
    // Every suspend has to be answered by a resume. One without it would leave the source held for
    // ever and the transfer unfinished.
    EXPECT_EQ(r.resumes, r.suspends);
    EXPECT_LE(max_buffered, 32768u + 16384u) << "the source was held back";
}

// The stream and the producer each have a share in an attached buffer. When the stream goes first,
// the buffer stays valid for the producer, but refuses further data with EPIPE until the producer
// closes it.
TEST_F(LoopTest, ProducerBufferOutlivesItsStream) {
    Pair p;
    Calls &c = calls();
    csock *s = csock_add_streamfd(p.fd[0], "gone", on_data, on_close, &c);
    ASSERT_NE(s, nullptr);
    cbuf *b = cbuf_alloc(0, -1, -1, 16, 0);
    ASSERT_EQ(csock_set_writecbuf(s, b), 0);
    csock_fastclose(s);
    pump_for(20);
    EXPECT_EQ(cbuf_bwrite(b, "x", 1, 1), -1);
    EXPECT_EQ(cbuf_status(b), EPIPE);
    EXPECT_EQ(cbuf_flush(b), -1);
    cbuf_close(b);
}

TEST_F(LoopTest, ShutdownAfterOutputEndsPeerReadButKeepsReading) {
    Pair p;
    Calls &c = calls();
    csock *s = csock_add_streamfd(p.fd[0], "shut", on_data, on_close, &c);
    ASSERT_NE(s, nullptr);
    csock_printf(s, "bye");
    // Requested while "bye" is still queued, so the sending side may end only after those 3 bytes.
    // The peer then reads them followed by the end of the stream.
    csock_shutdown(s, 0);
    EXPECT_EQ(read_peer(p.fd[1], 0, true), "bye");
    // Only one direction was ended, so the peer can still send and the stream still delivers.
    p.put("still");
    ASSERT_TRUE(pump_until([&] { return c.got == "still"; }));
    EXPECT_EQ(c.closed, 0);
}

// Shutting down with output still waiting: how 0 sends it all first, how 1 ends the peer's
// reading at once. Either way the stream stays open and reads on.
TEST_F(LoopTest, ShutdownWithWaitingOutputKeepsTheStreamReading) {
    const struct {
        int how;
        bool all_sent;
    } cases[] = {{0, true}, {1, false}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.how);
        Pair p;
        Calls &c = calls();
        csock *s = csock_add_streamfd(p.fd[0], "shut", on_data, on_close, &c);
        ASSERT_NE(s, nullptr);
        const std::string big(2000000, 'w');  // more than the socket pair holds
        ASSERT_EQ(csock_write(s, big.data(), big.size()), 0);
        csock_shutdown(s, k.how);
        // Both cases end with the peer seeing the end of the stream; they differ only in how many
        // bytes come before it.
        const std::string got = read_peer(p.fd[1], 0, true);
        if (k.all_sent)
            EXPECT_EQ(got.size(), big.size());
        else
            EXPECT_LT(got.size(), big.size());
        p.put("still");
        EXPECT_TRUE(pump_until([&] { return c.got == "still"; }));
        pump_for(20);
        EXPECT_EQ(c.closed, 0) << "shutting down is not closing";
        // Zero in both cases, for different reasons: with how 0 everything was sent, and with how
        // 1 the rest was dropped and must not stay counted as waiting.
        EXPECT_EQ(csock_output_bytes_left(s), 0u);
        csock_fastclose(s);
        EXPECT_EQ(c.closed, 1);
    }
}

// Count calls for all values together, whichever pointer is passed. They are shared, so the test
// sets both to 0 before it starts.
int g_refs = 0, g_releases = 0;
void ud_ref(void *) { ++g_refs; }
void ud_release(void *) { ++g_releases; }

// Three sets give 3 references. Replacing "first" releases `a` at once, making 1 release, and the
// end of the stream releases `b` and `d`, making 3. Every reference taken is thus given back
// exactly once.
TEST_F(LoopTest, TypedUserDataIsReleasedOnReplaceAndWithTheStream) {
    Pair p;
    Calls &c = calls();
    g_refs = g_releases = 0;
    csock *s = csock_add_fd(p.fd[0], "ud", on_readable, nullptr, nullptr, nullptr, on_close, &c);
    ASSERT_NE(s, nullptr);
    int a = 1, b = 2, d = 3;
    ASSERT_EQ(csock_userdata_set(s, "first", &a, ud_ref, ud_release), 0);
    ASSERT_EQ(csock_userdata_set(s, "second", &d, ud_ref, ud_release), 0);
    EXPECT_EQ(csock_userdata_get(s, "first"), &a);
    ASSERT_EQ(csock_userdata_set(s, "first", &b, ud_ref, ud_release), 0);
    EXPECT_EQ(g_releases, 1);
    EXPECT_EQ(csock_userdata_get(s, "first"), &b);
    EXPECT_EQ(csock_userdata_get(s, "second"), &d);
    EXPECT_EQ(csock_userdata_get(s, "none"), nullptr);
    csock_close(s, 0);
    ASSERT_TRUE(pump_until([&] { return c.closed == 1; }));
    // One more pass, because the record outlives its close callback for a short while and the user
    // data need not be released before the record goes.
    csock_select_timeout(0);
    EXPECT_EQ(g_refs, 3);
    EXPECT_EQ(g_releases, 3);
}

TEST_F(LoopTest, ReceiveTimeStampIsWhatWasRecorded) {
    Pair p;
    Calls &c = calls();
    csock *s = csock_add_fd(p.fd[0], "ts", on_readable, nullptr, nullptr, nullptr, on_close, &c);
    ASSERT_NE(s, nullptr);
    timespec ts{};
    EXPECT_EQ(csock_datagram_get_rcv_ts(s, &ts), -1);
    // 4102444800 is 2100-01-01: past what 32-bit seconds hold.
    static_assert(sizeof(time_t) == 8, "64-bit time on every target");
    for (const time_t sec : {time_t{1234}, time_t{4102444800}}) {
        SCOPED_TRACE(sec);
        timespec set{};
        set.tv_sec = sec;
        set.tv_nsec = 999999999;
        csock_datagram_set_rcv_ts(s, &set);
        ASSERT_EQ(csock_datagram_get_rcv_ts(s, &ts), 0);
        EXPECT_EQ(ts.tv_sec, sec);
        EXPECT_EQ(ts.tv_nsec, 999999999);
    }
}

TEST_F(LoopTest, RenameKeepsTheGivenName) {
    Pair p;
    Calls &c = calls();
    csock *s = csock_add_fd(p.fd[0], "given", on_readable, nullptr, nullptr, nullptr, on_close, &c);
    ASSERT_NE(s, nullptr);
    const std::string longname(100, 'n');
    csock_describe(s, longname.c_str());
    // The description is cut to its first 63 characters rather than refused. The name given when
    // the stream was added is kept separately and is not changed by this.
    EXPECT_EQ(std::string(csock_desc(s)), longname.substr(0, 63));
    EXPECT_STREQ(csock_getsockname(s), "given");
}

TEST_F(LoopTest, PseudoTerminalMasterClosesWhenTheSlaveGoes) {
    ruztest::LogCapture log;
    char name[64];
    const int master = utillib_openpty(name, sizeof name);
    ASSERT_GE(master, 0);
    // Opened before the master becomes a stream, so that the other side exists from the start.
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    const int slave = open(name, O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    Calls &c = calls();
    csock *s = csock_add_streamfd(master, name, on_data, on_close, &c);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(write(slave, "hi", 2), 2);
    ASSERT_TRUE(pump_until([&] { return c.got == "hi"; }));
    close(slave);
    // The master then reads EIO: the stream closes once, and quietly.
    ASSERT_TRUE(pump_until([&] { return c.closed == 1; }));
    EXPECT_TRUE(log.lines().empty()) << log.joined();
}

// Child processes as byte streams.

TEST_F(LoopTest, PopenReadsOutputAndErrorsToEndOfFile) {
    Calls &c = calls();
    // Checks three things about the child at once: its output arrives, its error output arrives
    // through the same stream, and its input is empty, so `read` fails and the last `echo` runs.
    csock *s = csock_popen("echo out; echo err >&2; read x || echo stdin-empty", "sh", on_data, on_close, &c);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(pump_until([&] { return c.closed == 1; }));
    EXPECT_EQ(c.got, "out\nerr\nstdin-empty\n");
}

TEST_F(LoopTest, PopenExecvpReadsAFile) {
    char path[] = "/tmp/csock_test_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "file text\n", 10), 10);
    close(fd);
    Calls &c = calls();
    char cat[] = "cat";
    // The list follows the execvp convention: the program's own name comes first and a null
    // pointer ends it.
    char *argv[] = {cat, path, nullptr};
    csock *s = csock_popen_execvp("cat", argv, "cat", on_data, on_close, &c);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(pump_until([&] { return c.closed == 1; }));
    EXPECT_EQ(c.got, "file text\n");
    // The file is removed only after the stream has closed, because the child opens it by name at
    // some moment after it was started.
    unlink(path);
}

// The missing program is reported by the call itself as a null stream, not later as a stream that
// closes without data. The log must name the failure once, and no stream may remain.
TEST_F(LoopTest, PopenOfAMissingProgramFails) {
    ruztest::LogCapture log;
    Calls &c = calls();
    char name[] = "no-such-program-here";
    char *argv[] = {name, nullptr};
    EXPECT_EQ(csock_popen_execvp(name, argv, "none", on_data, on_close, &c), nullptr);
    EXPECT_EQ(log.count_containing("exec"), 1) << log.joined();
    EXPECT_EQ(csock_count(), 0);
}

}  // namespace
