// IPC endpoints against the kernel: messages and results, the credential check, the size limit,
// peers that go away, time-outs, destroying from a handler, and listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/resource.h>

#include "ipc_support.h"
#include "../../platform/ulkipc/src/endpoint.h"
#include "../../platform/ulkipc/src/frame.h"

namespace {

using ipctest::while_pumping;

std::string tool(const char *name) {
    const char *dir = getenv("RUZ_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/tools/" + name + "/" + name;
}

struct Seen {
    int calls = 0;
    std::string sender;
    std::string bytes;
    bool terminated = false;  // the byte after the message is 0
    int64_t result = 0;
    ulkipc *destroy_me = nullptr;
};

int64_t record(void *ctx, const char *sender, char *msg, size_t size) {
    Seen *s = static_cast<Seen *>(ctx);
    s->calls++;
    s->sender = sender;
    s->bytes.assign(msg, size);
    s->terminated = msg[size] == '\0';
    if (s->destroy_me != nullptr) {
        ulkipc_destroy(s->destroy_me);
        s->destroy_me = nullptr;
    }
    return s->result;
}

int send_msg(const std::string &ep, const std::string &bytes, int64_t *result, int timeout_ms = 5000) {
    return while_pumping<int>([&] { return ulkipc_send(ep.c_str(), bytes.data(), bytes.size(), timeout_ms, result); });
}

// Pumps the loop until the endpoint closes raw connection fd; returns all it answered.
std::string read_until_closed(int fd) {
    std::string reply;
    EXPECT_TRUE(ruztest::pump_until([&] {
        char b[256];
        ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (n > 0) reply.append(b, static_cast<size_t>(n));
        return n == 0;
    })) << "the endpoint did not close the connection";
    return reply;
}

// Sends one raw frame header to endpoint "test" and returns everything it answers before closing.
std::string reply_to_header(const uint8_t (&head)[8]) {
    int fd = ipctest::raw_connect("test");
    if (fd < 0) {
        ADD_FAILURE() << "cannot connect to endpoint test";
        return {};
    }
    EXPECT_EQ(send(fd, head, sizeof head, 0), 8);
    std::string reply = read_until_closed(fd);
    close(fd);
    return reply;
}

class Endpoint : public testing::Test {
protected:
    // The loop and the timer heap are made on first use and stay: make them before counting.
    static void SetUpTestSuite() {
        ulkipc *ep = ulkipc_create("warmup");
        ASSERT_NE(ep, nullptr);
        int64_t r;
        EXPECT_EQ(send_msg("warmup", "x", &r), ULKIPC_ERR_NOHANDLER);
        ulkipc_destroy(ep);
        EXPECT_TRUE(ruztest::pump_until([] { return csock_count() == 0; }));
        ruztest::pump_for(30);
    }
    void SetUp() override {
        blocks_before_ = slab_blocks_in_use(nullptr);
        ep_ = ulkipc_create("test");
        ASSERT_NE(ep_, nullptr);
        ASSERT_EQ(ulkipc_msg_ret_register(ep_, record, &seen_), 0);
    }
    void TearDown() override {
        ulkipc_destroy(ep_);
        // Every connection ends and every block of the endpoint goes back.
        EXPECT_TRUE(ruztest::pump_until([] { return csock_count() == 0; }));
        ruztest::pump_for(30);
        EXPECT_EQ(slab_blocks_in_use(nullptr), blocks_before_);
    }
    ulkipc *ep_ = nullptr;
    Seen seen_;
    long blocks_before_ = 0;
};

TEST_F(Endpoint, MessageReachesHandlerWithKernelSenderAndResultComesBack) {
    const struct {
        std::string bytes;
        int64_t result;
    } cases[] = {
        {std::string("status\0", 7), 7},
        {std::string(""), -2147483649LL},
        {std::string("a\0b\0", 4), INT64_MIN},
        {std::string(ULKIPC_MSG_MAX, 'x'), INT64_MAX},  // exactly the limit
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes.size());
        seen_ = Seen{};
        seen_.result = c.result;
        int64_t got = 0;
        ASSERT_EQ(send_msg("test", c.bytes, &got), 0);
        EXPECT_EQ(got, c.result);
        EXPECT_EQ(seen_.calls, 1);
        EXPECT_EQ(seen_.bytes, c.bytes);
        EXPECT_TRUE(seen_.terminated);
        EXPECT_EQ(seen_.sender, "pid" + std::to_string(getpid()));
    }
}

TEST_F(Endpoint, SenderNameComesFromCredentialsNotFromBytes) {
    // A child claims to be someone else in its message; the handler still learns its real pid.
    seen_.result = 1;
    int status = ipctest::as_uid(0, [&] {
        int64_t r = 0;
        return ulkipc_send("test", "pid1", 5, 5000, &r) == 0 && r == 1 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    ASSERT_EQ(seen_.calls, 1);
    EXPECT_NE(seen_.sender, "pid1");
    EXPECT_EQ(seen_.sender.rfind("pid", 0), 0u);
    EXPECT_NE(seen_.sender, "pid" + std::to_string(getpid()));
}

TEST_F(Endpoint, ForeignUidIsRefusedAndNothingReachesTheHandler) {
    ruztest::LogCapture log;
    int status = ipctest::as_uid(ipctest::kNobody, [] {
        int64_t r = 0;
        int rc = ulkipc_send("test", "reload", 7, 5000, &r);
        std::string out;
        int code = aicmd_client_run("test", "ipctestd test echo x", 5000, ipctest::append, &out);
        return rc == ULKIPC_ERR_REFUSED && code == ULKIPC_ERR_REFUSED && out == "403 permission denied\n" ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(seen_.calls, 0);
    // The first refusal is logged, the second within the same second is counted and logged after.
    EXPECT_EQ(log.count_containing("ulkipc(test): refused peer pid "), 1) << log.joined();
    EXPECT_TRUE(ruztest::pump_until([&] { return log.count_containing("ulkipc(test): refused 1 more peers") == 1; }))
        << log.joined();
    EXPECT_EQ(log.count_containing(" uid 65534"), 2) << log.joined();
}

// The number in "refused <n> more peers", or -1 for another line.
long refused_count(const std::string &line) {
    const std::string key = "ulkipc(test): refused ";
    const size_t at = line.find(key);
    if (at == std::string::npos || line.find(" more peers", at) == std::string::npos) return -1;
    return strtol(line.c_str() + at + key.size(), nullptr, 10);
}

// A connect-and-close flood by uid 65534 (bounded: a few flooders, each until told to stop or at
// most kMost connections) costs a log line once a second, not one per connection, and every
// refusal is counted. Root keeps being answered during the flood, through duzctl as in the field.
TEST_F(Endpoint, RefusalFloodIsLoggedOnceASecondAndRootIsStillAnswered) {
    ruztest::LogCapture log;
    constexpr int kFlooders = 3, kMost = 200000;
    int counts[2], stop[2];
    ASSERT_EQ(pipe(counts), 0);
    ASSERT_EQ(pipe(stop), 0);
    std::vector<pid_t> flooders;
    // Whatever ends the test, the flood stops and its processes go.
    struct StopFlood {
        int &stop_fd;
        std::vector<pid_t> &pids;
        ~StopFlood() {
            if (stop_fd >= 0) close(stop_fd);
            for (pid_t pid : pids) {
                if (pid <= 0) continue;  // already reaped
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } stop_flood{stop[1], flooders};
    for (int f = 0; f < kFlooders; ++f) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(counts[0]);
            close(stop[1]);
            if (setresgid(ipctest::kNobody, ipctest::kNobody, ipctest::kNobody) != 0 ||
                setresuid(ipctest::kNobody, ipctest::kNobody, ipctest::kNobody) != 0)
                _exit(100);
            // Non-blocking: a full backlog is a failed connect, never a flooder stuck in it.
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            const std::string path = "ulkipc/test";
            memcpy(sa.sun_path + 1, path.data(), path.size());
            const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
            int connected = 0;
            for (int i = 0; i < kMost; ++i) {
                pollfd p{stop[0], POLLIN, 0};
                if (i % 64 == 0 && poll(&p, 1, 0) != 0) break;
                const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
                if (connect(fd, reinterpret_cast<sockaddr *>(&sa), len) == 0) connected++;
                close(fd);
            }
            (void)!write(counts[1], &connected, sizeof connected);
            _exit(0);
        }
        flooders.push_back(pid);
    }
    close(counts[1]);
    close(stop[0]);
    const auto t0 = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    };
    ASSERT_TRUE(ruztest::pump_until([&] { return log.count_containing("ulkipc(test): refused peer pid ") > 0; }));
    // duzctl from root while the flood goes on: each answer comes.
    const std::string duzctl = tool("duzctl") + " test msg ping";
    const int answered = while_pumping<int>(
        [&] {
            int ok = 0;
            for (int i = 0; i < 5; ++i)
                if (ruztest::sh(duzctl).status == 0) ok++;
            return ok;
        },
        30000);
    EXPECT_EQ(answered, 5);
    // A flood of a few seconds at least: its lines come once a second.
    ruztest::pump_until([&] { return elapsed_ms() >= 3000; }, 10000);
    close(stop[1]);
    stop[1] = -1;
    long flood = 0;
    for (pid_t &pid : flooders) {
        int st = 0;
        EXPECT_TRUE(ruztest::pump_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 30000));
        pid = -1;
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        int connected = 0;
        EXPECT_EQ(read(counts[0], &connected, sizeof connected), static_cast<ssize_t>(sizeof connected));
        flood += connected;
    }
    close(counts[0]);
    // Every refusal is accounted for: the one logged and the counted ones, the last count within a
    // second after the flood.
    long seen = 0;
    int lines = 0;
    auto tally = [&] {
        seen = 0;
        lines = 0;
        for (const std::string &l : log.lines()) {
            if (l.find("ulkipc(test): refused peer pid ") != std::string::npos) {
                seen++;
                lines++;
            } else if (const long n = refused_count(l); n > 0) {
                seen += n;
                lines++;
            }
        }
        return seen == flood;
    };
    EXPECT_TRUE(ruztest::pump_until(tally, 5000)) << seen << " of " << flood;
    const long ms = static_cast<long>(elapsed_ms());
    printf("%ld refused connections, %d log lines in %ld ms\n", flood, lines, ms);
    EXPECT_GT(flood, 1000);
    // A line opens a second in which nothing more is logged (one line of slack for the timer's
    // granularity).
    EXPECT_LE(lines, ms / 1000 + 2);
    EXPECT_EQ(seen_.calls, 5);
}

TEST_F(Endpoint, OversizedRequestIsRefusedWithClearError) {
    // The client refuses before sending ...
    std::string big(ULKIPC_MSG_MAX + 1, 'x');
    int64_t got = 0;
    EXPECT_EQ(ulkipc_send("test", big.data(), big.size(), 1000, &got), ULKIPC_ERR_TOOBIG);
    // ... and the endpoint refuses a header that announces too much, without reading on.
    ruztest::LogCapture log;
    const uint8_t head[8] = {'M', 0, 0, 0, 0, 1, 0, 1};
    EXPECT_EQ(reply_to_header(head), "413 message too large (65537 bytes, limit 65536)\n");
    EXPECT_EQ(seen_.calls, 0);
    EXPECT_TRUE(log.has("ulkipc(test): pid" + std::to_string(getpid()) + ": request of 65537 bytes refused (limit 65536)"))
        << log.joined();
}

TEST_F(Endpoint, MalformedHeaderGetsBadRequest) {
    const uint8_t head[8] = {'Q', 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(reply_to_header(head), "400 bad request\n");
    EXPECT_EQ(seen_.calls, 0);
}

// Memory running out at any allocation of a request fails that request alone: the client gets no
// result, the handler is not called, the failure is logged, the next request is served, and
// nothing leaks (TearDown counts the blocks). The sweep ends at the first request that needs no
// more allocations than the hook's count.
TEST_F(Endpoint, ShortMemoryFailsOneRequestAndTheNextIsServed) {
    seen_.result = 42;
    const std::string msg(1000, 'm');
    const std::string me = "pid" + std::to_string(getpid());
    std::vector<std::string> failures;
    bool done = false;
    for (long nth = 1; nth <= 20 && !done; nth++) {
        SCOPED_TRACE(nth);
        ruztest::LogCapture log;
        seen_.calls = 0;
        int64_t r = 0;
        slab_fail_nth(nth);
        const int rc = send_msg("test", msg, &r, 2000);
        slab_fail_nth(0);
        if (rc == 0 && log.count_containing("no memory") == 0) {
            EXPECT_EQ(r, 42);
            EXPECT_EQ(seen_.calls, 1);
            done = true;
            continue;
        }
        EXPECT_EQ(rc, ULKIPC_ERR_PROTO) << log.joined();
        // Only a reply that could not be queued comes after the handler ran.
        const bool reply_lost = log.has("ulkipc(test): " + me + ": no memory for the reply \"200 42\"");
        EXPECT_EQ(seen_.calls, reply_lost ? 1 : 0) << log.joined();
        EXPECT_GE(log.count_containing("no memory"), 1) << log.joined();
        failures.insert(failures.end(), log.lines().begin(), log.lines().end());
        EXPECT_EQ(send_msg("test", msg, &r), 0) << "the endpoint serves the next request";
        EXPECT_EQ(r, 42);
    }
    EXPECT_TRUE(done);
    for (const std::string &want : {std::string("ulkipc(test): no memory for a connection"),
                                   std::string("ulkipc(test): cannot add a connection to the event loop"),
                                   "ulkipc(test): no idle timer for " + me + ", dropped",
                                   "ulkipc(test): " + me + ": no memory for a request of 1000 bytes",
                                   "ulkipc(test): " + me + ": no memory for the reply \"200 42\""}) {
        EXPECT_NE(std::find(failures.begin(), failures.end(), want), failures.end()) << want;
    }
}

// An endpoint that cannot be made for want of memory leaves its name free for the next try.
TEST_F(Endpoint, ShortMemoryAtCreateFreesTheName) {
    const struct {
        long nth;
        std::vector<std::string> lines;
    } cases[] = {
        {1, {"ulkipc_create(spare): no memory"}},
        {2, {"csock_add_fd: ulkipc(spare): no memory", "ulkipc_create(spare): cannot add the socket to the event loop"}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.nth);
        ruztest::LogCapture log;
        slab_fail_nth(k.nth);
        ulkipc *ep = ulkipc_create("spare");
        slab_fail_nth(0);
        EXPECT_EQ(ep, nullptr);
        EXPECT_EQ(log.lines(), k.lines);
        ep = ulkipc_create("spare");
        ASSERT_NE(ep, nullptr) << log.joined();
        ulkipc_destroy(ep);
    }
}

TEST_F(Endpoint, PeerThatLeavesMidMessageIsDroppedCleanly) {
    // Header announces 100 bytes, 10 arrive in pieces, then the peer goes.
    int fd = ipctest::raw_connect("test");
    ASSERT_GE(fd, 0);
    const uint8_t head[8] = {'M', 0, 0, 0, 0, 0, 0, 100};
    ASSERT_EQ(send(fd, head, 3, 0), 3);
    ruztest::pump_for(20);
    ASSERT_EQ(send(fd, head + 3, 5, 0), 5);
    ASSERT_EQ(send(fd, "0123456789", 10, 0), 10);
    EXPECT_TRUE(ruztest::pump_until([] { return csock_count() == 2; }));  // listener + connection
    close(fd);
    EXPECT_TRUE(ruztest::pump_until([] { return csock_count() == 1; }));
    EXPECT_EQ(seen_.calls, 0);
    // The endpoint goes on serving.
    int64_t got = 0;
    seen_.result = 3;
    EXPECT_EQ(send_msg("test", "abc", &got), 0);
    EXPECT_EQ(got, 3);
}

TEST_F(Endpoint, ClientThatLeavesBeforeTheReplyDoesNotHurtTheServer) {
    for (int i = 0; i < 3; i++) {
        int fd = ipctest::raw_connect("test");
        ASSERT_GE(fd, 0);
        const uint8_t req[9] = {'M', 0, 0, 0, 0, 0, 0, 1, 'x'};
        ASSERT_EQ(send(fd, req, sizeof req, 0), 9);
        close(fd);
    }
    EXPECT_TRUE(ruztest::pump_until([&] { return seen_.calls == 3 && csock_count() == 1; }));
    int64_t got = 0;
    seen_.result = 9;
    EXPECT_EQ(send_msg("test", "y", &got), 0);
    EXPECT_EQ(got, 9);
}

TEST_F(Endpoint, NoHandlerAfterUnregister) {
    ASSERT_EQ(ulkipc_msg_unregister(ep_), 0);
    int64_t got = 77;
    EXPECT_EQ(send_msg("test", "x", &got), ULKIPC_ERR_NOHANDLER);
    EXPECT_EQ(got, 77);
    EXPECT_EQ(seen_.calls, 0);
}

TEST_F(Endpoint, TimeoutWhenTheLoopDoesNotServe) {
    // Nobody runs the loop while the client waits.
    int64_t got = 0;
    EXPECT_EQ(ulkipc_send("test", "x", 1, 200, &got), ULKIPC_ERR_TIMEOUT);
    EXPECT_TRUE(ruztest::pump_until([&] { return seen_.calls == 1 && csock_count() == 1; }));
}

TEST_F(Endpoint, FullBacklogIsATimeoutAndPassesOnceServed) {
    // Nobody accepts while these queue up, until the kernel turns further connects away.
    std::vector<int> queued;
    for (int i = 0; i < 200; i++) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un sa;
        const socklen_t len = ipc::endpoint_address("test", &sa);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), len) != 0) {
            EXPECT_EQ(errno, EAGAIN);
            close(fd);
            break;
        }
        queued.push_back(fd);
    }
    ASSERT_LT(queued.size(), 200u) << "the backlog never filled";
    int64_t got = 0;
    EXPECT_EQ(ulkipc_send("test", "x", 1, 200, &got), ULKIPC_ERR_TIMEOUT);
    EXPECT_EQ(seen_.calls, 0);
    for (int fd : queued) close(fd);
    seen_.result = 5;
    EXPECT_EQ(send_msg("test", "x", &got), 0);
    EXPECT_EQ(got, 5);
    EXPECT_EQ(seen_.calls, 1);
}

TEST_F(Endpoint, HandlerMayDestroyItsEndpointAndStillAnswers) {
    seen_.destroy_me = ep_;
    seen_.result = 5;
    int64_t got = 0;
    EXPECT_EQ(send_msg("test", "bye", &got), 0);
    EXPECT_EQ(got, 5);
    ep_ = nullptr;
    EXPECT_EQ(send_msg("test", "again", &got, 500), ULKIPC_ERR_NOENT);
}

TEST_F(Endpoint, DestroyClosesOpenConnections) {
    int fd = ipctest::raw_connect("test");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ruztest::pump_until([] { return csock_count() == 2; }));
    ulkipc_destroy(ep_);
    ep_ = nullptr;
    EXPECT_TRUE(ruztest::pump_until([] { return csock_count() == 0; }));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    char b;
    EXPECT_EQ(recv(fd, &b, 1, 0), 0);
    close(fd);
}

// At most a quarter of the descriptor limit (here 64: 16) connections at once; the next is told
// why it is turned away, logged once, and the count follows when there is room again.
TEST(EndpointLimits, ConnectionsBeyondTheLimitAreRefusedWithAClearReply) {
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit low{64, was.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    ulkipc *ep = ulkipc_create("capped");
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
    ASSERT_NE(ep, nullptr);
    ASSERT_EQ(ulkipc_msg_ret_register(ep, record, nullptr), 0);
    ruztest::LogCapture log;
    std::vector<int> idle;
    for (int i = 0; i < 16; i++) {
        int fd = ipctest::raw_connect("capped");
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    ruztest::pump_for(50);
    int extra = ipctest::raw_connect("capped");
    ASSERT_GE(extra, 0);
    EXPECT_EQ(read_until_closed(extra), "429 too many connections (limit 16)\n");
    close(extra);
    int64_t r = 0;
    EXPECT_EQ(send_msg("capped", "x", &r), ULKIPC_ERR_BUSY);
    EXPECT_EQ(log.count("ulkipc(capped): 16 connections open, the limit: refusing more"), 1) << log.joined();
    close(idle.back());
    idle.pop_back();
    EXPECT_TRUE(ruztest::pump_until(
        [&] { return log.has("ulkipc(capped): below the limit of 16 connections again (2 refused)"); }))
        << log.joined();
    Seen seen;
    seen.result = 9;
    ASSERT_EQ(ulkipc_msg_ret_register(ep, record, &seen), 0);
    EXPECT_EQ(send_msg("capped", "x", &r), 0);
    EXPECT_EQ(r, 9);
    for (int fd : idle) close(fd);
    ulkipc_destroy(ep);
    EXPECT_TRUE(ruztest::pump_until([] { return csock_count() == 0; }));
}

// Out of descriptors, accept fails while the listener stays readable: the endpoint pauses instead of
// retrying in a loop (once one log line per failed accept, a whole CPU), logs the episode once,
// and serves the waiting client when descriptors are back.
TEST(EndpointLimits, OutOfDescriptorsPausesAcceptingAndServesLater) {
    ulkipc *ep = ulkipc_create("starved");
    ASSERT_NE(ep, nullptr);
    Seen seen;
    seen.result = 4;
    ASSERT_EQ(ulkipc_msg_ret_register(ep, record, &seen), 0);
    ruztest::pump_for(20);
    int waiting = ipctest::raw_connect("starved");
    ASSERT_GE(waiting, 0);
    uint8_t head[ipc::kHeaderSize];
    ipc::put_header(head, ipc::kKindMessage, 1);
    ASSERT_EQ(send(waiting, head, sizeof head, 0), 8);
    ASSERT_EQ(send(waiting, "m", 1, 0), 1);
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    int lowest = dup(0);  // the lowest free descriptor: the limit leaves none
    ASSERT_GE(lowest, 0);
    close(lowest);
    ruztest::LogCapture log;
    rlimit none{static_cast<rlim_t>(lowest), was.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    timespec c0{}, c1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    ruztest::pump_for(1500);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
    printf("loop thread used %lld ms of CPU in 1500 ms at the descriptor limit\n",
           static_cast<long long>((c1.tv_sec - c0.tv_sec) * 1000 + (c1.tv_nsec - c0.tv_nsec) / 1000000));
    EXPECT_EQ(log.count_containing("accept"), 1) << log.lines().size() << " lines, the first: "
                                                  << (log.lines().empty() ? "" : log.lines()[0]);
    EXPECT_EQ(log.count("ulkipc(starved): accept: pausing for 1 s: Too many open files"), 1) << log.joined();
    EXPECT_EQ(read_until_closed(waiting), "200 4\n");
    EXPECT_EQ(log.count_containing("ulkipc(starved): accepting again after "), 1) << log.joined();
    close(waiting);
    ulkipc_destroy(ep);
    EXPECT_TRUE(ruztest::pump_until([] { return csock_count() == 0; }));
}

TEST_F(Endpoint, ConnectionThatSendsNothingIsDroppedAfterTheIdleTime) {
    ruztest::LogCapture log;
    ipc::idle_seconds = 1;
    int fd = ipctest::raw_connect("test");
    ASSERT_GE(fd, 0);
    const uint8_t part[3] = {'M', 0, 0};  // never completed
    ASSERT_EQ(send(fd, part, sizeof part, 0), 3);
    EXPECT_TRUE(ruztest::pump_until([] { return csock_count() == 2; }));
    EXPECT_TRUE(ruztest::pump_until([] { return csock_count() == 1; }, 3000));
    ipc::idle_seconds = ULKIPC_IDLE_SECONDS;
    EXPECT_TRUE(log.has("ulkipc(test): pid" + std::to_string(getpid()) +
                        ": no complete request or reply within 1 s, dropped"))
        << log.joined();
    char b;
    EXPECT_EQ(recv(fd, &b, 1, 0), 0);
    close(fd);
    EXPECT_EQ(seen_.calls, 0);
}

TEST(EndpointCreate, NamesAndClashes) {
    ruztest::LogCapture log;
    for (const char *bad : {"", "a/b", "with space", "x\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ulkipc_create(bad), nullptr);
    }
    EXPECT_EQ(ulkipc_create(nullptr), nullptr);
    ulkipc *a = ulkipc_create("same");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(ulkipc_name(a), "same");
    EXPECT_EQ(ulkipc_create("same"), nullptr);  // taken in this namespace
    EXPECT_TRUE(log.has("ulkipc_create(same): bind: Address already in use")) << log.joined();
    EXPECT_TRUE(log.has("ulkipc_create(same): the name is held by pid " + std::to_string(getpid()) + " uid " +
                        std::to_string(geteuid())))
        << log.joined();
    ulkipc_destroy(a);
    int64_t r;
    EXPECT_EQ(ulkipc_send("same", "x", 1, 200, &r), ULKIPC_ERR_NOENT);
    EXPECT_EQ(ulkipc_send("bad/name", "x", 1, 200, &r), ULKIPC_ERR_NOENT);
    EXPECT_EQ(ulkipc_msg_ret_register(nullptr, record, nullptr), -1);
    EXPECT_EQ(ulkipc_msg_unregister(nullptr), -1);
    // The service calls answer a missing handle with -1 and a line naming the call.
    const struct {
        int result;
        const char *line;
    } misuse[] = {
        {aicmd_reply(nullptr, 225, "output follows"), "aicmd_reply: reply handle is null"},
        {aicmd_listen_start(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
         "aicmd_listen_start: endpoint is null"},
        {aicmd_listen_stop(nullptr), "aicmd_listen_stop: endpoint is null"},
    };
    for (const auto &m : misuse) {
        SCOPED_TRACE(m.line);
        EXPECT_EQ(m.result, -1);
        EXPECT_EQ(log.count(m.line), 1) << log.joined();
    }
}

TEST(EndpointCreate, LoopThatEndsFirstLeavesTheEndpointSafeToDestroy) {
    ulkipc *ep = ulkipc_create("early");
    ASSERT_NE(ep, nullptr);
    int fd = ipctest::raw_connect("early");
    ASSERT_GE(fd, 0);
    ruztest::pump_for(20);
    ASSERT_EQ(csock_count(), 2);
    csock_exit();
    ulkipc_destroy(ep);
    EXPECT_EQ(csock_count(), 0);
    char b;
    EXPECT_EQ(recv(fd, &b, 1, 0), 0);
    close(fd);
    int64_t r;
    EXPECT_EQ(ulkipc_send("early", "x", 1, 200, &r), ULKIPC_ERR_NOENT);
}

// Any local user can bind a name first. The clients believe only root, themselves or a uid they
// name: the squatter gets not a byte of the request, and the daemon that finds its name taken
// says who holds it.
TEST(EndpointCreate, SquattedNameIsNeitherBelievedNorSilent) {
    ipctest::FakeEndpoint squatter("squatted", ipctest::kNobody, "200 0\n");
    ASSERT_TRUE(squatter.ready());
    int64_t r = 5;
    EXPECT_EQ(ulkipc_send("squatted", "status", 7, 2000, &r), ULKIPC_ERR_UNTRUSTED);
    EXPECT_EQ(r, 5);
    unsigned uid = 0;
    int pid = 0;
    ASSERT_EQ(ulkipc_client_untrusted_peer(&uid, &pid), 0);
    EXPECT_EQ(uid, ipctest::kNobody);
    EXPECT_EQ(pid, squatter.pid());
    EXPECT_EQ(squatter.next_report(), 0);
    std::string out;
    EXPECT_EQ(aicmd_client_run("squatted", "a b c", 2000, ipctest::append, &out), ULKIPC_ERR_UNTRUSTED);
    EXPECT_EQ(out, "");
    EXPECT_EQ(squatter.next_report(), 0);

    ruztest::CmdResult d = ruztest::sh(tool("duzctl") + " squatted msg status 2>&1");
    EXPECT_EQ(d.status, 5);
    EXPECT_EQ(d.out, "duzctl: squatted: refused: the endpoint is held by uid 65534 (pid " +
                         std::to_string(squatter.pid()) + "), not by root or uid 0\n");
    EXPECT_EQ(squatter.next_report(), 0);

    {
        ruztest::LogCapture log;
        EXPECT_EQ(ulkipc_create("squatted"), nullptr);
        EXPECT_TRUE(log.has("ulkipc_create(squatted): the name is held by pid " + std::to_string(squatter.pid()) +
                            " uid 65534"))
            << log.joined();
        EXPECT_EQ(squatter.next_report(), 0);
    }

    // Named explicitly, the uid is believed.
    d = ruztest::sh(tool("duzctl") + " -u 65534 squatted msg status 2>&1");
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.out, "0\n");
    EXPECT_GT(squatter.next_report(), 0);
    ASSERT_EQ(ulkipc_client_trust_uid(ipctest::kNobody), 0);
    EXPECT_EQ(ulkipc_send("squatted", "status", 7, 2000, &r), 0);
    EXPECT_EQ(r, 0);
    EXPECT_GT(squatter.next_report(), 0);
    ASSERT_EQ(ulkipc_client_trust_uid(-1), 0);
    EXPECT_EQ(ulkipc_client_trust_uid(-2), -1);
}

// Text that does not begin with a reply line is not handed on (duzctl would print it as the
// daemon's answer) and the call fails.
TEST(EndpointClient, ReplyWithoutAReplyLineIsNotPassedOn) {
    const std::string texts[] = {"you have been owned\nmore\n", "2x5 y\n", "no newline at all",
                                 std::string(300, 'z') + "\n"};
    for (const std::string &text : texts) {
        SCOPED_TRACE(text.substr(0, 20));
        ipctest::FakeEndpoint fake("forged", geteuid(), text);
        ASSERT_TRUE(fake.ready());
        std::string out;
        EXPECT_EQ(aicmd_client_run("forged", "a b c", 2000, ipctest::append, &out), ULKIPC_ERR_PROTO);
        EXPECT_EQ(out, "");
        ruztest::CmdResult d = ruztest::sh(tool("duzctl") + " forged a b c 2>/dev/null");
        EXPECT_EQ(d.status, 6);
        EXPECT_EQ(d.out, "");
    }
    // A reply line passes with everything after it, however it is cut.
    std::string good = "225 output follows\n" + std::string(5000, 'y') + "\n";
    ipctest::FakeEndpoint fake("forged", geteuid(), good);
    ASSERT_TRUE(fake.ready());
    std::string out;
    EXPECT_EQ(aicmd_client_run("forged", "a b c", 2000, ipctest::append, &out), 225);
    EXPECT_EQ(out, good);
}

void collect(void *ctx, const char *name) { static_cast<std::vector<std::string> *>(ctx)->push_back(name); }

TEST(EndpointList, ListsListenersOfThisNamespaceOnly) {
    ulkipc *a = ulkipc_create("alpha");
    ulkipc *b = ulkipc_create("beta");
    ASSERT_TRUE(a && b);
    int conn = ipctest::raw_connect("alpha");  // an accepted connection shows the same path
    ASSERT_GE(conn, 0);
    ruztest::pump_for(20);
    std::vector<std::string> names;
    EXPECT_EQ(ulkipc_list_endpoints(collect, &names), 2);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
    close(conn);
    ulkipc_destroy(a);
    ulkipc_destroy(b);
    names.clear();
    EXPECT_EQ(ulkipc_list_endpoints(collect, &names), 0);
    EXPECT_TRUE(ruztest::pump_until([] { return csock_count() == 0; }));
}

}  // namespace
