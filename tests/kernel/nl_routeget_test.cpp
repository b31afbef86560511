// Route queries against the real kernel: the synchronous answer against "ip -j route get", the
// kernel's error for an address it cannot route, asynchronous answers through the event loop,
// queries made from inside callbacks, and the synchronous wait when its answer cannot be read.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <ruzovivirevo/netlink.h>
#include <ulkcsock.h>

#include "enginefixture.h"
#include "netlink/ctx.h"
#include "netlink/link.h"
#include "netlink/route.h"
#include "nlevents.h"
#include "ruztest.h"

using namespace ruz;
using ruztest::ip_json;
using ruztest::sh_ok;

namespace {

const auto v4 = nlevents::text4;
const auto v6 = nlevents::text6;
std::string gw_text(const netlink_route_get_result &r) {
    return r.family == AF_INET ? v4(r.addr.v4.gateway) : v6(r.addr.v6.gateway);
}
std::string src_text(const netlink_route_get_result &r) {
    return r.family == AF_INET ? v4(r.addr.v4.prefsrc) : v6(r.addr.v6.prefsrc);
}

// One recorded asynchronous answer.
struct Answer {
    int calls = 0;
    bool had_result = false;
    int err = 0;
    netlink_route_get_result result{};
    void *user[3] = {};
};
Answer answer;
void on_answer(const netlink_route_get_result *r, void *u1, void *u2, void *u3) {
    ++answer.calls;
    answer.had_result = r != nullptr;
    answer.err = r ? 0 : errno;
    if (r) answer.result = *r;
    answer.user[0] = u1, answer.user[1] = u2, answer.user[2] = u3;
}

class RouteGet : public ruztest::EngineTest {
protected:
    void SetUp() override {
        answer = {};
        ASSERT_NO_FATAL_FAILURE(EngineTest::SetUp());
        sh_ok("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0");
        sh_ok("ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up && "
              "ip addr add 10.1.0.1/24 dev v0 && ip addr add 10.2.0.1/24 dev v1 && "
              "ip -6 addr add fd00:1::1/64 dev v0 nodad && ip -6 addr add fd00:2::1/64 dev v1 nodad && "
              "ip route add 192.0.2.0/24 via 10.1.0.2 src 10.2.0.1 && ip route add 198.51.100.0/24 dev v1 && "
              "ip -6 route add 2001:db8::/32 via fd00:2::2");
        ruztest::wait_kernel_settled();
        ASSERT_EQ(netlink_init(), 0);
    }
    void TearDown() override {
        EngineTest::TearDown();
        EXPECT_EQ(ctx->sentgets, nullptr) << "every query answered";
        ruztest::sh("ip link del v0 2>/dev/null; ip link del v2 2>/dev/null");
    }
    void *user_block() {
        void *u = slab_dmalloc(8, __FILE__, __LINE__);
        users.push_back(u);
        return u;
    }
    void free_users() {
        for (void *u : users) slab_cbcontext_free(u, __FILE__, __LINE__);
        users.clear();
    }

    std::vector<void *> users;
};

TEST_F(RouteGet, SynchronousAnswersEqualTheKernelsOwn) {
    const char *addrs[] = {"192.0.2.9", "198.51.100.7", "10.1.0.77", "10.2.0.1", "127.0.0.3",
                           "2001:db8::5", "fd00:1::9", "fd00:2::1"};
    for (const char *a : addrs) {
        SCOPED_TRACE(a);
        const nlohmann::json k = ip_json(std::string("route get ") + a).at(0);
        inaddr q{};
        q.family = std::strchr(a, ':') ? AF_INET6 : AF_INET;
        inet_pton(static_cast<int>(q.family), a, q.addr);
        netlink_route_get_result r{};
        if (q.family == AF_INET) {
            uint32_t v;
            std::memcpy(&v, q.addr, 4);
            ASSERT_EQ(netlink_route_get_sync(v, &r), 0);
            EXPECT_EQ(v4(r.addr.v4.dst), a);
        } else {
            ASSERT_EQ(netlink_route_get_sync6(q.addr, &r), 0);
            EXPECT_EQ(v6(r.addr.v6.dst), a);
        }
        EXPECT_EQ(r.family, q.family);
        EXPECT_STREQ(r.ifname, k["dev"].get<std::string>().c_str());
        EXPECT_EQ(r.oif, if_nametoindex(r.ifname));
        EXPECT_EQ(gw_text(r), k.value("gateway", std::string(q.family == AF_INET ? "0.0.0.0" : "::")));
        EXPECT_EQ(src_text(r), k.value("prefsrc", std::string(q.family == AF_INET ? "0.0.0.0" : "::")));
        // The tagged form asks the same, family 10 as IPv6.
        netlink_route_get_result t{};
        ASSERT_EQ(netlink_route_get_sync_inaddr(&q, &t), 0);
        EXPECT_EQ(std::memcmp(&t.addr, &r.addr, sizeof r.addr), 0);
        EXPECT_STREQ(t.ifname, r.ifname);
    }
    EXPECT_EQ(ctx->sentgets, nullptr);
    // The answers are not cached as routes.
    for (rtm_route *r = ctx->routes; r; r = list_next(r)) EXPECT_NE(v4(r->pub.dst), "192.0.2.9");
}

// Right after netlink_exit, before the loop has closed the sockets, the engine reads nothing more:
// a synchronous query is refused at once, as while the sync socket is closed, and nothing is
// left waiting for an answer.
TEST_F(RouteGet, ASynchronousQueryOfAClosingEngineIsRefused) {
    netlink_exit();
    ASSERT_NE(ctx->sync.handle, nullptr) << "the socket closes in the loop";
    netlink_route_get_result r{};
    uint8_t a6[16];
    inet_pton(AF_INET6, "2001:db8::5", a6);
    const struct {
        const char *name;
        int (*query)(const uint8_t *, netlink_route_get_result *);
    } rows[] = {
        {"IPv4", [](const uint8_t *, netlink_route_get_result *res) { return netlink_route_get_sync(inet_addr("192.0.2.9"), res); }},
        {"IPv6", [](const uint8_t *a, netlink_route_get_result *res) { return netlink_route_get_sync6(a, res); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        errno = 0;
        EXPECT_EQ(row.query(a6, &r), -1);
        EXPECT_EQ(errno, ENOTCONN);
        EXPECT_EQ(ctx->sentgets, nullptr);
    }
}

// Under qemu-user the error number inside a netlink error message is the host's, untranslated.
const int kUnreachable = ruztest::kUnderQemu ? 101 : ENETUNREACH;

TEST_F(RouteGet, AnAddressTheKernelCannotRouteGivesItsError) {
    const uint32_t far = inet_addr("203.0.113.5");
    ASSERT_NE(ruztest::sh("ip route get 203.0.113.5 2>&1").status, 0);
    netlink_route_get_result r{};
    r.oif = 77;
    errno = 0;
    EXPECT_EQ(netlink_route_get_sync(far, &r), -1);
    EXPECT_EQ(errno, kUnreachable);
    EXPECT_EQ(r.oif, 77u) << "nothing written";
    inaddr q{};
    q.family = AF_INET6;
    inet_pton(AF_INET6, "3fff::1", q.addr);
    errno = 0;
    EXPECT_EQ(netlink_route_get_sync_inaddr(&q, &r), -1);
    EXPECT_EQ(errno, kUnreachable);

    // Asynchronously: one call, without a result, errno set.
    ASSERT_EQ(netlink_route_get(far, on_answer, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(ruztest::pump_until([] { return answer.calls > 0; }));
    ruztest::pump_for(100);
    EXPECT_EQ(answer.calls, 1);
    EXPECT_FALSE(answer.had_result);
    EXPECT_EQ(answer.err, kUnreachable);
}

TEST_F(RouteGet, AsynchronousAnswersComeThroughTheEngine) {
    void *u1 = user_block(), *u3 = user_block();
    // Sent on the monitor socket, registered with the header as sent; the answer waits while the
    // socket is being read.
    ++ctx->monitor.read_depth;
    const uint32_t seq = ctx->monitor.seq;
    ASSERT_EQ(netlink_route_get(inet_addr("192.0.2.9"), on_answer, u1, nullptr, u3), 0);
    --ctx->monitor.read_depth;
    ASSERT_NE(ctx->sentgets, nullptr);
    EXPECT_EQ(ctx->sentgets->request.nlmsg_type, RTM_GETROUTE);
    EXPECT_EQ(ctx->sentgets->request.nlmsg_flags, NLM_F_REQUEST);
    EXPECT_EQ(ctx->sentgets->request.nlmsg_len, 36u);
    EXPECT_EQ(ctx->sentgets->request.nlmsg_seq, seq + 1);
    EXPECT_EQ(ctx->sentgets->request.nlmsg_pid, ctx->monitor.portid);
    EXPECT_EQ(answer.calls, 0);
    EXPECT_TRUE(ruztest::pump_until([] { return answer.calls > 0; }));
    EXPECT_EQ(answer.calls, 1);
    ASSERT_TRUE(answer.had_result);
    EXPECT_STREQ(answer.result.ifname, "v0");
    EXPECT_EQ(v4(answer.result.addr.v4.gateway), "10.1.0.2");
    EXPECT_EQ(v4(answer.result.addr.v4.prefsrc), "10.2.0.1");
    EXPECT_EQ(answer.user[0], u1);
    EXPECT_EQ(answer.user[1], nullptr);
    EXPECT_EQ(answer.user[2], u3);

    // IPv6, answered by the drain inside the call already.
    answer = {};
    uint8_t a6[16];
    inet_pton(AF_INET6, "2001:db8::5", a6);
    ASSERT_EQ(netlink_route_get6(a6, on_answer, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(ctx->sentgets, nullptr);
    EXPECT_STREQ(answer.result.ifname, "v1");
    EXPECT_EQ(v6(answer.result.addr.v6.gateway), "fd00:2::2");

    // A user word freed before the answer: no call, the query still goes.
    answer = {};
    ++ctx->monitor.read_depth;
    ASSERT_EQ(netlink_route_get(inet_addr("192.0.2.9"), on_answer, u1, nullptr, nullptr), 0);
    --ctx->monitor.read_depth;
    free_users();
    netlink_poll();
    EXPECT_EQ(ctx->sentgets, nullptr);
    EXPECT_EQ(answer.calls, 0);

    // No callback: the answer is matched and dropped, not cached.
    size_t routes = 0;
    for (rtm_route *r = ctx->routes; r; r = list_next(r)) ++routes;
    unsigned long before = ctx->monitor.route_msgs;
    ASSERT_EQ(netlink_route_get(inet_addr("198.51.100.7"), nullptr, nullptr, nullptr, nullptr), 0);
    netlink_poll();
    EXPECT_EQ(ctx->sentgets, nullptr);
    EXPECT_EQ(ctx->monitor.route_msgs, before + 1);
    size_t after = 0;
    for (rtm_route *r = ctx->routes; r; r = list_next(r)) ++after;
    EXPECT_EQ(after, routes);
}

// Queries from inside a watcher callback, while the monitor socket is being read: the asynchronous
// answer comes through the loop afterwards, the synchronous one at once.
int sync_rc = 1;
netlink_route_get_result sync_result;
void query_on_up(const char *name) {
    if (std::string(name) != "v2") return;
    netlink_route_get(inet_addr("192.0.2.9"), on_answer, nullptr, nullptr, nullptr);
    EXPECT_EQ(answer.calls, 0) << "the monitor socket is being read";
    sync_rc = netlink_route_get_sync(inet_addr("198.51.100.7"), &sync_result);
}

TEST_F(RouteGet, QueriesMadeInsideAWatcherCallback) {
    netlink_ifcbctx *w = ifwatch_init(nullptr, nullptr, query_on_up, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    ifw.push_back(w);
    ASSERT_EQ(ifwatch_query(w), 0);
    sync_rc = 1;
    ruztest::LogCapture log;
    sh_ok("ip link add v2 type veth peer name v3 && ip link set v2 up");
    EXPECT_TRUE(ruztest::pump_until([] { return answer.calls > 0; }));
    // The sync socket's read inside the callback left the monitor's datagram being walked intact.
    EXPECT_TRUE(log.lines().empty()) << log.joined();
    EXPECT_TRUE(ruztest::pump_until([] { return ifwatch_find_iface_index_by_name("v3", nullptr) == 0; }));
    EXPECT_EQ(sync_rc, 0);
    EXPECT_STREQ(sync_result.ifname, "v1");
    EXPECT_EQ(answer.calls, 1);
    EXPECT_STREQ(answer.result.ifname, "v0");
}

// A synchronous query made while the sync socket itself is being read cannot see its answer: it
// waits out its time and fails. The outer query's answer names an interface the cache does not
// know yet, so its completion polls the engine, and a watcher callback of that poll asks again.
double inner_wall = 0, inner_cpu = 0;
int inner_rc = 1, inner_errno = 0;
double seconds(clockid_t c) {
    timespec ts;
    clock_gettime(c, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
void nested_query(const char *name) {
    if (std::string(name) != "v2") return;
    double w0 = seconds(CLOCK_MONOTONIC), c0 = seconds(CLOCK_THREAD_CPUTIME_ID);
    netlink_route_get_result r{};
    inner_rc = netlink_route_get_sync(inet_addr("192.0.2.9"), &r);
    inner_errno = errno;
    inner_wall = seconds(CLOCK_MONOTONIC) - w0;
    inner_cpu = seconds(CLOCK_THREAD_CPUTIME_ID) - c0;
}

TEST_F(RouteGet, ASynchronousQueryThatCannotSeeItsAnswerSleepsOutItsTime) {
    netlink_ifcbctx *w = ifwatch_init(nested_query, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    ifw.push_back(w);
    ASSERT_EQ(ifwatch_query(w), 0);
    // v2 and its route exist in the kernel; the engine has not read of v2 yet.
    sh_ok("ip link add v2 type veth peer name v3 && ip link set v2 up && ip link set v3 up && "
          "ip route add 203.0.113.0/24 dev v2");
    ruztest::LogCapture log;
    netlink_route_get_result r{};
    ASSERT_EQ(netlink_route_get_sync(inet_addr("203.0.113.5"), &r), 0);
    EXPECT_STREQ(r.ifname, "v2");
    EXPECT_EQ(inner_rc, -1);
    EXPECT_EQ(inner_errno, EPROTO);
    EXPECT_TRUE(log.has("netlink_route_get_sync: no answer from kernel")) << log.joined();
    // The wait ends between 4 and 5 seconds (whole seconds of the clock) and sleeps meanwhile.
    EXPECT_GE(inner_wall, 3.9);
    EXPECT_LT(inner_wall, 6.5);
    EXPECT_LT(inner_cpu, 0.5) << "the wait must not spin on the socket";
    // The late answer found its waiter gone and was dropped.
    EXPECT_EQ(ctx->sentgets, nullptr);
}

}  // namespace
