// The route query's failures, none of which reaches the kernel: a send that fails (the query is
// withdrawn), user words that cannot be taken, a record that cannot be allocated, the engine check
// of the asynchronous calls. The socket is a real route netlink socket joined to no group.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <string>

#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ruzovivirevo/netlink.h>
#include <ulkcsock.h>

#include "enginefixture.h"
#include "netlink/ctx.h"
#include "ruztest.h"

using namespace ruz;

namespace {

constexpr const char *kUserTag = "routeget-test-user";

int calls = 0;
void on_answer(const netlink_route_get_result *, void *, void *, void *) { ++calls; }

class RouteQuery : public ruztest::EngineTest {
protected:
    void SetUp() override {
        calls = 0;
        ASSERT_NO_FATAL_FAILURE(EngineTest::SetUp());
        open_monitor();
    }
    void TearDown() override {
        EXPECT_EQ(ctx->sentgets, nullptr);
        EngineTest::TearDown();
        EXPECT_EQ(slab_blocks_in_use(kUserTag), 0) << "user words left locked";
    }
    static void *user_block() { return slab_dmalloc(8, kUserTag, __LINE__); }
    static void user_free(void *u) { slab_cbcontext_free(u, kUserTag, __LINE__); }
    static inaddr v4(const char *s) {
        inaddr q{};
        q.family = AF_INET;
        uint32_t a = inet_addr(s);
        std::memcpy(q.addr, &a, 4);
        return q;
    }
};

TEST_F(RouteQuery, AQueryWhoseSendFailsIsWithdrawn) {
    // The socket's descriptor becomes a UDP socket: sendto to a netlink address fails there.
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(udp, 0);
    ASSERT_GE(dup2(udp, csock_fileno(ctx->monitor.handle)), 0);
    close(udp);
    void *u1 = user_block(), *u2 = user_block();
    ruztest::LogCapture log;
    errno = 0;
    EXPECT_EQ(route_get_ex(ctx, &ctx->monitor, v4("192.0.2.7"), on_answer, u1, u2, nullptr), -1);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(log.count_containing("netlink(" + std::string(ctx->monitor.name) + "): sendto: failed (route_get_ex)"),
              1)
        << log.joined();
    EXPECT_EQ(ctx->sentgets, nullptr);
    EXPECT_EQ(ctx->monitor.handle->tx_packets, 0u);
    EXPECT_EQ(calls, 0);
    // Unlocked: the caller's free releases the words at once.
    user_free(u1);
    user_free(u2);
    EXPECT_EQ(slab_blocks_in_use(kUserTag), 0);
    EXPECT_EQ(slab_blocks_in_use(kRecordSource), 0);
}

TEST_F(RouteQuery, UserWordsThatCannotBeLockedFailTheQuerySilently) {
    static char not_a_block[8];
    void *u1 = user_block();
    ruztest::LogCapture log;
    struct Case {
        const char *name;
        void *user[3];
    } cases[] = {
        {"first word", {not_a_block, nullptr, nullptr}},
        {"third word, the first locked before", {u1, nullptr, not_a_block}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(route_get_ex(ctx, &ctx->monitor, v4("192.0.2.7"), on_answer, c.user[0], c.user[1], c.user[2]), -1);
        EXPECT_EQ(ctx->sentgets, nullptr);
    }
    EXPECT_TRUE(log.lines().empty()) << log.joined();
    EXPECT_EQ(ctx->monitor.handle->tx_packets, 0u);
    user_free(u1);
    EXPECT_EQ(slab_blocks_in_use(kUserTag), 0);
}

TEST_F(RouteQuery, AQueryRecordThatCannotBeAllocatedIsLogged) {
    ruztest::LogCapture log;
    slab_fail_nth(1);
    EXPECT_EQ(route_get_ex(ctx, &ctx->monitor, v4("192.0.2.7"), on_answer, nullptr, nullptr, nullptr), -1);
    slab_fail_nth(0);
    EXPECT_TRUE(log.has("netlink: can't remember: iproute get 192.0.2.7")) << log.joined();
    EXPECT_EQ(ctx->sentgets, nullptr);
    EXPECT_EQ(ctx->monitor.handle->tx_packets, 0u);
}

TEST_F(RouteQuery, AsynchronousQueriesNeedTheWholeEngine) {
    // Only the monitor socket is open here.
    ruztest::LogCapture log;
    uint8_t a6[16] = {};
    EXPECT_EQ(netlink_route_get(inet_addr("192.0.2.7"), on_answer, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(netlink_route_get6(a6, on_answer, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"netlink_route_get : netlink not initialized (anymore)",
                                                     "netlink_route_get6 : netlink not initialized (anymore)"}));
    // The synchronous ones say nothing of the kind while the sync socket is closed.
    log.clear();
    netlink_route_get_result res{};
    EXPECT_EQ(netlink_route_get_sync(inet_addr("192.0.2.7"), &res), -1);
    EXPECT_EQ(netlink_route_get_sync6(a6, &res), -1);
    inaddr q = v4("192.0.2.7");
    EXPECT_EQ(netlink_route_get_sync_inaddr(&q, &res), -1);
    EXPECT_TRUE(log.lines().empty()) << log.joined();
    EXPECT_EQ(ctx->sentgets, nullptr);
}

// A socket read from inside the processing of another socket's datagram (a synchronous query made
// in a watcher callback) reads into a buffer of its own: the shared buffer, which holds the
// datagram being walked further up, stays as it was.
TEST_F(RouteQuery, AReadInsideAnotherSocketsReadLeavesTheSharedBufferAlone) {
    ctx->sync = netlink_sock{};
    ASSERT_EQ(netlink_sock_open(&ctx->sync, "netlink_sync", 0, 0), 0);
    ctx->exiting = 0;  // open, as after netlink_init (an earlier test's exit set it)
    // A datagram for the sync socket from a user socket (read, then dropped as not the kernel's).
    int peer = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(peer, 0);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = ctx->sync.portid;
    uint8_t junk[64] = {};
    nlmsghdr h{sizeof junk, NLMSG_NOOP, 0, 1, 0};
    std::memcpy(junk, &h, sizeof h);
    auto send_junk = [&] {
        ASSERT_EQ(sendto(peer, junk, sizeof junk, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(sizeof junk));
    };
    std::memset(ctx->recv_buf, 0xA5, ctx->recv_bufsize);
    ++ctx->monitor.read_depth;  // the monitor's datagram is being walked
    send_junk();
    netlink_sock_drain(ctx, &ctx->sync);
    EXPECT_EQ(ctx->sync.handle->rx_packets, 1u);
    size_t changed = 0;
    for (size_t i = 0; i < ctx->recv_bufsize; ++i) changed += ctx->recv_buf[i] != 0xA5;
    EXPECT_EQ(changed, 0u);

    // Without memory for its buffer the nested read reads nothing; the datagram waits.
    send_junk();
    ruztest::LogCapture log;
    slab_fail_nth(1);
    netlink_sock_drain(ctx, &ctx->sync);
    slab_fail_nth(0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{std::string(ctx->sync.name) + ": no memory for a nested read"});
    EXPECT_EQ(ctx->sync.handle->rx_packets, 1u);
    --ctx->monitor.read_depth;
    netlink_sock_drain(ctx, &ctx->sync);
    EXPECT_EQ(ctx->sync.handle->rx_packets, 2u);
    close(peer);
}

}  // namespace
