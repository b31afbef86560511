// Address and route change requests against the real kernel: what the library asks for is what
// "ip -j" then shows; refusals are logged with the request's description; a burst of requests far
// larger than a socket buffer of acknowledgements loses none of them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <ruzovivirevo/netlink.h>
#include <ulkcsock.h>

#include "enginefixture.h"
#include "netlink/ctx.h"
#include "nlevents.h"
#include "ruztest.h"

using namespace ruz;
using ruztest::ip_json;
using ruztest::sh_ok;

namespace {

// The MIPS build runs under qemu-user, whose route netlink translation leaves IFA_CACHEINFO and the
// nested RTA_METRICS of a request unswapped and passes the kernel's error numbers through
// untranslated (the host's numbers name other errors on MIPS): those checks run natively.
using ruztest::kUnderQemu;

// A logged line without its error text under qemu (see above).
std::string comparable(const std::string &line) {
    return kUnderQemu && line.rfind(": ") != std::string::npos ? line.substr(0, line.rfind(": ")) : line;
}
std::vector<std::string> comparable(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    for (const std::string &l : lines) out.push_back(comparable(l));
    return out;
}

uint32_t a4(const char *s) {
    in_addr a{};
    inet_pton(AF_INET, s, &a);
    return a.s_addr;
}
in6_addr a6(const char *s) {
    in6_addr a{};
    inet_pton(AF_INET6, s, &a);
    return a;
}

// Route reports of the routes under 10.9.0.0/16, as "<event> <dev> <dst>/<len> metric <m>".
using nlevents::events;
void route_event(const char *what, const char *dev, const rtm_route_info *r) {
    if ((ntohl(r->dst) >> 16) != 0x0a09) return;
    in_addr d{r->dst};
    events.push_back(std::string(what) + " " + dev + " " + inet_ntoa(d) + "/" +
                     std::to_string(__builtin_popcount(r->mask)) + " metric " + std::to_string(r->metric));
}
void ev_r_add(const char *n, const rtm_route_info *r) { route_event("r+", n, r); }
void ev_r_chg(const char *n, const rtm_route_info *r) { route_event("r~", n, r); }
void ev_r_del(const char *n, const rtm_route_info *r) { route_event("r-", n, r); }

class Change : public ruztest::EngineTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(EngineTest::SetUp());
        // No duplicate address detection on the link-local addresses: their routes come at once.
        sh_ok("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0");
        sh_ok("ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up && "
              "ip addr add 10.1.0.1/24 dev v0 && ip -6 addr add fd00:1::1/64 dev v0 nodad");
        ruztest::wait_kernel_settled();  // the kernel's own routes of the new links are in place
        ASSERT_EQ(netlink_init(), 0);
    }
    void TearDown() override {
        EngineTest::TearDown();
        ruztest::sh("ip link del v0 2>/dev/null; ip route flush table 100 2>/dev/null");
    }
    // Runs the loop until every request is answered.
    void settle() { EXPECT_TRUE(ruztest::pump_until([&] { return ctx->sentreqs == nullptr; }, 20000)); }
    std::string addrs(const char *dev) { return ruztest::sh("ip -o addr show dev " + std::string(dev)).out; }
    std::string routes(const std::string &args) { return ruztest::sh("ip -o " + args).out; }
};

TEST_F(Change, EveryCallBeforeInitFailsWithItsName) {
    netlink_exit();
    ASSERT_TRUE(ruztest::pump_until([] { return netlink_is_exit_complete() == 1; }));
    in6_addr x = a6("2001:db8::1");
    const struct {
        const char *name;
        std::function<int()> call;
    } calls[] = {
        {"netlink_ipaddr_add", [] { return netlink_ipaddr_add(a4("10.0.0.1"), 0, 0, "v0"); }},
        {"netlink_ipaddr_del", [] { return netlink_ipaddr_del(a4("10.0.0.1"), 0, 0, "v0"); }},
        {"netlink_ip6addr_add", [&] { return netlink_ip6addr_add(&x, 64, 0, 0, "v0"); }},
        {"netlink_ip6addr_del", [&] { return netlink_ip6addr_del(&x, 64, "v0"); }},
        {"netlink_ip6addr_del_with_routes", [&] { return netlink_ip6addr_del_with_routes(&x, 64, "v0"); }},
        {"netlink_route_add", [] { return netlink_route_add(0, 0, 0, 0, "v0", 4); }},
        {"netlink_route_add_unreachable", [] { return netlink_route_add_unreachable(0, 0, 0, 0, "v0", 4); }},
        {"netlink_route_del", [] { return netlink_route_del(0, 0, 0, 0, "v0", 4); }},
        {"netlink_route_add_ex", [] { return netlink_route_add_ex(0, 0, 0, 0, "v0", 4, 100, 0); }},
        {"netlink_route_del_ex", [] { return netlink_route_del_ex(0, 0, 0, 0, "v0", 4, 100, 0); }},
        {"netlink_route6_add", [&] { return netlink_route6_add(&x, 64, nullptr, 0, 0, "v0", 4); }},
        {"netlink_route6_add_unreachable", [&] { return netlink_route6_add_unreachable(&x, 64, nullptr, 0, 0, "v0", 4); }},
        {"netlink_route6_del", [&] { return netlink_route6_del(&x, 64, nullptr, 0, "v0", 4); }},
        {"netlink_route6_update", [&] { return netlink_route6_update(&x, 64, nullptr, 0, 0, "v0", 4); }},
        {"netlink_route6_add_ex", [&] { return netlink_route6_add_ex(&x, 64, nullptr, 0, 0, "v0", 4, 100, 0); }},
        {"netlink_route6_del_ex", [&] { return netlink_route6_del_ex(&x, 64, nullptr, 0, "v0", 4, 100, 0); }},
        {"netlink_route6_update_ex", [&] { return netlink_route6_update_ex(&x, 64, nullptr, 0, 0, "v0", 4, 100, 0); }},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.name);
        ruztest::LogCapture log;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(log.lines(), std::vector<std::string>{std::string(c.name) + " : netlink not initialized (anymore)"});
    }
}

TEST_F(Change, AddressRequestsAreAppliedAsIpShows) {
    ruztest::LogCapture log;
    EXPECT_EQ(netlink_ipaddr_add(a4("192.168.1.1"), a4("255.255.255.0"), 0, "v0"), 0);
    EXPECT_EQ(netlink_ipaddr_add(a4("10.5.0.1"), 0, 0, "v0"), 0);
    EXPECT_EQ(netlink_ipaddr_add(a4("10.6.0.1"), a4("255.255.255.255"), a4("10.6.0.2"), "v1"), 0);
    EXPECT_EQ(netlink_ipaddr_add(a4("127.0.0.9"), a4("255.0.0.0"), 0, "v1"), 0);
    in6_addr x = a6("2001:db8::5");
    EXPECT_EQ(netlink_ip6addr_add(&x, 64, 3600, 1800, "v0"), 0);
    settle();
    EXPECT_TRUE(log.lines().empty()) << log.joined();
    std::string v0 = addrs("v0"), v1 = addrs("v1");
    EXPECT_NE(v0.find("inet 192.168.1.1/24 scope global"), std::string::npos) << v0;
    EXPECT_NE(v0.find("inet 10.5.0.1/32 scope global"), std::string::npos) << v0;
    EXPECT_NE(v1.find("inet 10.6.0.1 peer 10.6.0.2/32 scope global"), std::string::npos) << v1;
    EXPECT_NE(v1.find("inet 127.0.0.9/8 scope host"), std::string::npos) << v1;
    bool found = false;
    for (const auto &l : ip_json("-6 addr show dev v0"))
        for (const auto &a : l["addr_info"])
            if (a["local"] == "2001:db8::5") {
                found = true;
                if (kUnderQemu) continue;
                EXPECT_EQ(a["prefixlen"], 64);
                EXPECT_LE(a["valid_life_time"].get<int>(), 3600);
                EXPECT_GT(a["valid_life_time"].get<int>(), 3500);
                EXPECT_LE(a["preferred_life_time"].get<int>(), 1800);
                EXPECT_GT(a["preferred_life_time"].get<int>(), 1700);
            }
    EXPECT_TRUE(found);

    EXPECT_EQ(netlink_ipaddr_del(a4("192.168.1.1"), a4("255.255.255.0"), 0, "v0"), 0);
    EXPECT_EQ(netlink_ip6addr_del_with_routes(&x, 64, "v0"), 0);
    settle();
    EXPECT_TRUE(log.lines().empty()) << log.joined();
    v0 = addrs("v0");
    EXPECT_EQ(v0.find("192.168.1.1"), std::string::npos) << v0;
    EXPECT_EQ(v0.find("2001:db8::5"), std::string::npos) << v0;
}

TEST_F(Change, RouteRequestsAreAppliedAsIpShows) {
    ruztest::LogCapture log;
    in6_addr d = a6("2001:db8:5::"), g = a6("fd00:1::2"), zero{};
    EXPECT_EQ(netlink_route_add(0, 0, a4("10.1.0.254"), 10, "v0", 4), 0);
    EXPECT_EQ(netlink_route_add(a4("10.7.0.0"), a4("255.255.0.0"), 0, 0, "v0", 4), 0);
    EXPECT_EQ(netlink_route_add_unreachable(a4("10.8.0.0"), a4("255.255.0.0"), 0, 0, nullptr, 4), 0);
    EXPECT_EQ(netlink_route_add_ex(a4("10.9.0.0"), a4("255.255.0.0"), a4("10.1.0.2"), 3, "v0", 4, 100, 0), 0);
    EXPECT_EQ(netlink_route6_add(&d, 48, &g, 20, 1500, "v0", 4), 0);
    EXPECT_EQ(netlink_route6_add_unreachable(nullptr, 0, &zero, 0, 0, nullptr, 4), 0);
    EXPECT_EQ(netlink_route6_add_ex(&d, 64, nullptr, 0, 0, "v0", 4, 100, 0), 0);
    settle();
    EXPECT_TRUE(log.lines().empty()) << log.joined();
    std::string r4 = routes("route show table main"), r100 = routes("route show table 100");
    EXPECT_NE(r4.find("default via 10.1.0.254 dev v0 proto static metric 10"), std::string::npos) << r4;
    EXPECT_NE(r4.find("10.7.0.0/16 dev v0 proto static"), std::string::npos) << r4;
    EXPECT_NE(r4.find("unreachable 10.8.0.0/16 proto static"), std::string::npos) << r4;
    EXPECT_NE(r100.find("10.9.0.0/16 via 10.1.0.2 dev v0 proto static metric 3"), std::string::npos) << r100;
    std::string r6 = routes("-6 route show table main"), r6_100 = routes("-6 route show table 100");
    EXPECT_NE(r6.find(kUnderQemu ? "2001:db8:5::/48 via fd00:1::2 dev v0 proto static metric 20"
                                 : "2001:db8:5::/48 via fd00:1::2 dev v0 proto static metric 20 mtu 1500 advmss 1440"),
              std::string::npos)
        << r6;
    EXPECT_NE(r6.find("unreachable default dev lo proto static"), std::string::npos) << r6;
    EXPECT_NE(r6_100.find("2001:db8:5::/64 dev v0 proto static"), std::string::npos) << r6_100;

    // The update deletes and adds again, with the new mtu; the deletions take the routes away.
    EXPECT_EQ(netlink_route6_update(&d, 48, &g, 20, 1400, "v0", 4), 0);
    settle();
    r6 = routes("-6 route show table main");
    EXPECT_NE(r6.find(kUnderQemu ? "2001:db8:5::/48 via fd00:1::2 dev v0 proto static metric 20"
                                 : "2001:db8:5::/48 via fd00:1::2 dev v0 proto static metric 20 mtu 1400 advmss 1340"),
              std::string::npos)
        << r6;
    EXPECT_EQ(netlink_route_del(0, 0, a4("10.1.0.254"), 10, "v0", 4), 0);
    EXPECT_EQ(netlink_route_del_ex(a4("10.9.0.0"), a4("255.255.0.0"), a4("10.1.0.2"), 3, "v0", 4, 100, 1), 0);
    EXPECT_EQ(netlink_route6_del(&d, 48, &g, 20, "v0", 4), 0);
    EXPECT_EQ(netlink_route6_del_ex(&d, 64, nullptr, 0, "v0", 4, 100, 0), 0);
    settle();
    EXPECT_TRUE(log.lines().empty()) << log.joined();
    EXPECT_EQ(routes("route show table main").find("default"), std::string::npos);
    EXPECT_EQ(routes("route show table 100"), "");
    EXPECT_EQ(routes("-6 route show table main").find("2001:db8:5::/48"), std::string::npos);
    EXPECT_EQ(routes("-6 route show table 100"), "");
}

TEST_F(Change, BadMasksAreRefusedBeforeAnythingIsSent) {
    const struct {
        const char *name;
        std::function<int()> call;
        const char *log;
    } cases[] = {
        {"address mask with a hole", [] { return netlink_ipaddr_add(a4("10.0.0.1"), a4("255.0.255.0"), 0, "v0"); },
         "netlink: ipaddr_update: bad mask (10.0.0.1/255.0.255.0)"},
        {"route with host bits", [] { return netlink_route_add(a4("10.0.0.1"), a4("255.0.0.0"), 0, 0, "v0", 4); },
         "netlink: route_update: bad mask (10.0.0.1/255.0.0.0)"},
        {"default route with a destination", [] { return netlink_route_del(a4("10.0.0.0"), 0, 0, 0, "v0", 4); },
         "netlink: route_update: bad mask (10.0.0.0/0.0.0.0)"},
        {"route mask with a hole", [] { return netlink_route_add(a4("10.0.0.0"), a4("255.0.255.0"), 0, 0, "v0", 4); },
         "netlink: route_update: bad mask (10.0.0.0/255.0.255.0)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned long sent = ctx->command.handle->tx_packets;
        ruztest::LogCapture log;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.log});
        EXPECT_EQ(ctx->command.handle->tx_packets, sent);
        EXPECT_EQ(ctx->sentreqs, nullptr);
    }
}

TEST_F(Change, RefusalsAreLoggedWithTheRequestsDescription) {
    in6_addr d = a6("2001:db8::"), g = a6("fd00:1::2");
    const struct {
        std::function<int()> call;
        std::string log;
    } cases[] = {
        {[] { return netlink_ipaddr_add(a4("10.0.0.1"), 0, a4("10.0.0.2"), "nosuch"); },
         "netlink: ipaddr add 10.0.0.1 dst 10.0.0.2/32 dev nosuch (-1): No such device"},
        {[] { return netlink_ipaddr_del(a4("10.9.9.9"), a4("255.255.255.0"), 0, "v0"); },
         "netlink: ipaddr del 10.9.9.9/24 dev v0 (" + std::to_string(if_nametoindex("v0")) +
             "): Cannot assign requested address"},
        {[] { return netlink_route_add(0, 0, a4("192.168.1.1"), 10, "nosuch", 4); },
         "netlink: iproute add 0.0.0.0/0 via 192.168.1.1 metric 10 protocol 4 dev nosuch (-1): Network is unreachable"},
        {[&] { return netlink_route6_add(&d, 64, &g, 5, 1500, "nosuch", 4); },
         "netlink: ip6route add 2001:db8::/64 via fd00:1::2 metric 5 mtu 1500 advmms 1440 protocol 4 dev nosuch (-1): "
         "No such device"},
        {[&] { return netlink_route6_del(&d, 64, nullptr, 0, "v0", 9); },
         "netlink: ip6route del 2001:db8::/64 protocol 9 dev v0 (" + std::to_string(if_nametoindex("v0")) +
             "): No such process"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log);
        ruztest::LogCapture log;
        EXPECT_EQ(c.call(), 0) << "sent; the refusal comes later";
        settle();
        EXPECT_EQ(comparable(log.lines()), std::vector<std::string>{comparable(c.log)});
    }
    // An answer of EEXIST is not logged: adding the same address twice is fine.
    ruztest::LogCapture log;
    EXPECT_EQ(netlink_ipaddr_add(a4("10.1.0.1"), a4("255.255.255.0"), 0, "v0"), 0);
    settle();
    EXPECT_TRUE(log.lines().empty()) << log.joined();
}

TEST_F(Change, ARequestThatCannotBeRememberedIsNotSent) {
    const struct {
        long nth;
        const char *log;
    } cases[] = {
        {1, "netlink: can't remember: iproute add 10.7.0.0/16 protocol 4 (1)"},
        {2, "netlink: can't remember: iproute add 10.7.0.0/16 protocol 4 (2)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log);
        unsigned long sent = ctx->command.handle->tx_packets;
        ruztest::LogCapture log;
        slab_fail_nth(c.nth);
        int rc = netlink_route_add(a4("10.7.0.0"), a4("255.255.0.0"), 0, 0, nullptr, 4);
        slab_fail_nth(0);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.log});
        EXPECT_EQ(ctx->command.handle->tx_packets, sent);
        EXPECT_EQ(ctx->sentreqs, nullptr);
    }
    EXPECT_EQ(routes("route show 10.7.0.0/16"), "");
}

// 10,000 requests in one go: far more acknowledgements than a socket buffer holds. Every route
// reaches the kernel, every request is answered, and the one the kernel refuses, late in the
// burst, is still logged.
TEST_F(Change, ABurstOfRequestsLosesNoAnswer) {
    constexpr int kBurst = 10000;
    ruztest::LogCapture log;
    for (int i = 0; i < kBurst; ++i) {
        uint32_t dst = htonl((10u << 24) | (100u << 16) | static_cast<uint32_t>(i) << 2);
        const char *dev = i == kBurst - 10 ? "nosuch" : "v0";
        ASSERT_EQ(netlink_route_add(dst, htonl(0xfffffffcu), 0, 0, dev, 4), 0) << i;
    }
    settle();
    EXPECT_EQ(ctx->sentreqs, nullptr);
    int n = 0;
    for (const auto &r : ip_json("route show proto static")) n += r["dst"].get<std::string>().rfind("10.100.", 0) == 0;
    EXPECT_EQ(n, kBurst - 1);
    uint32_t refused = (10u << 24) | (100u << 16) | static_cast<uint32_t>(kBurst - 10) << 2;
    in_addr r{htonl(refused)};
    const std::string refused_line =
        "netlink: iproute add " + std::string(inet_ntoa(r)) + "/30 protocol 4 dev nosuch (-1): No such device";
    const std::vector<std::string> lines = comparable(log.lines());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), comparable(refused_line)), 1) << log.joined();
    EXPECT_EQ(log.count_containing("requests lost their answer"), 0);
    EXPECT_EQ(log.count_containing("no request found"), 0);
}

// Should the queue of answers overflow anyway (here: a receive buffer made tiny after the
// start), the requests whose answers were dropped are completed with one line, not kept.
TEST_F(Change, AnOverrunOfTheCommandSocketCompletesTheUnansweredRequests) {
    int tiny = 1;  // the kernel raises it to its minimum
    ASSERT_EQ(setsockopt(csock_fileno(ctx->command.handle), SOL_SOCKET, SO_RCVBUFFORCE, &tiny, sizeof tiny), 0);
    ruztest::LogCapture log;
    for (int i = 0; i < 200; ++i) {
        uint32_t dst = htonl((10u << 24) | (101u << 16) | static_cast<uint32_t>(i) << 8);
        ASSERT_EQ(netlink_route_add(dst, htonl(0xffffff00u), 0, 0, "v0", 4), 0);
    }
    settle();
    EXPECT_EQ(ctx->sentreqs, nullptr);
    EXPECT_EQ(ctx->command.enobufs, 1u);
    EXPECT_EQ(log.count_containing("requests lost their answer (receive buffer overrun)"), 1) << log.joined();
    EXPECT_EQ(log.count_containing("no request found"), 0) << log.joined();
    int n = 0;
    for (const auto &r : ip_json("route show proto static")) n += r["dst"].get<std::string>().rfind("10.101.", 0) == 0;
    EXPECT_EQ(n, 200);
}

}  // namespace

namespace {

// The engine hears of its own change in two copies: the kernel's notification to the route group
// on the monitor socket, and the echo (NLM_F_ECHO) of the request on the command socket, which
// comes in through the same dispatch. The first one read adds the route, the second finds it cached
// and reports it changed. Nothing else is heard.
TEST_F(Change, WatchersHearTheirOwnRouteAddedThenChanged) {
    route_watcher({ev_r_add, ev_r_chg, ev_r_del, nullptr, nullptr, nullptr});
    ASSERT_EQ(netlink_route_add(a4("10.9.0.0"), a4("255.255.255.0"), 0, 5, "v0", RTPROT_STATIC), 0);
    settle();
    EXPECT_TRUE(ruztest::pump_until([] { return events.size() >= 2; }));
    ruztest::pump_for(150);
    EXPECT_EQ(events, (nlevents::Events{"r+ v0 10.9.0.0/24 metric 5", "r~ v0 10.9.0.0/24 metric 5"}));
    EXPECT_NE(routes("route show 10.9.0.0/24").find("10.9.0.0/24 dev v0"), std::string::npos);

    events.clear();
    ASSERT_EQ(netlink_route_del(a4("10.9.0.0"), a4("255.255.255.0"), 0, 5, "v0", RTPROT_STATIC), 0);
    settle();
    EXPECT_TRUE(ruztest::pump_until([] { return !events.empty(); }));
    ruztest::pump_for(150);
    EXPECT_EQ(events, (nlevents::Events{"r- v0 10.9.0.0/24 metric 5"}));
}

// The same for an address: added, then changed.
TEST_F(Change, WatchersHearTheirOwnAddressAddedThenChanged) {
    addr_watcher();
    events.clear();
    ASSERT_EQ(netlink_ipaddr_add(a4("10.9.1.1"), a4("255.255.255.0"), 0, "v0"), 0);
    settle();
    EXPECT_TRUE(ruztest::pump_until([] { return events.size() >= 2; }));
    ruztest::pump_for(150);
    const int v0 = static_cast<int>(if_nametoindex("v0"));
    const std::string a = "v0 " + std::to_string(v0) + " 10.9.1.1/24 v0";  // the label is the interface
    EXPECT_EQ(nlevents::about("v0"), (nlevents::Events{"ip+ " + a, "ip~ " + a}));
    EXPECT_NE(addrs("v0").find("inet 10.9.1.1/24"), std::string::npos);
}

// A request naming an interface the cache does not know yet polls the monitor socket for it: the
// interface's news is read in the middle of the call, and the interface watchers' callbacks run
// there, before the call returns. A callback may use the engine meanwhile (this one exits its own
// watcher); the request then goes out with the interface's index.
netlink_ifcbctx *polled_watcher = nullptr;
void added_during_lookup(const char *name) {
    events.push_back(std::string("added ") + name);
    if (std::strcmp(name, "v9") == 0) ifwatch_exit(polled_watcher);
}

TEST_F(Change, AWatcherCallbackRunsWhileALookupPollsTheMonitorSocket) {
    polled_watcher = ifwatch_init(added_during_lookup, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(polled_watcher, nullptr);
    ASSERT_EQ(ifwatch_query(polled_watcher), 0);
    netlink_poll();  // nothing of the set-up left unread
    events.clear();
    sh_ok("ip link add v9 type veth peer name v9b && ip link set v9 up");
    // Nothing has read the monitor socket since: the call's own look-up finds the news.
    ASSERT_EQ(netlink_ipaddr_add(a4("10.9.2.1"), a4("255.255.255.0"), 0, "v9"), 0);
    EXPECT_EQ(nlevents::about("v9"), (nlevents::Events{"added v9"})) << "heard inside the call";
    {
        ruztest::LogCapture log;
        EXPECT_EQ(ifwatch_query(polled_watcher), -1) << "the watcher exited from its callback";
        EXPECT_EQ(log.lines(), std::vector<std::string>{"ifwatch_query: cbctx not found"});
    }
    settle();
    EXPECT_NE(addrs("v9").find("inet 10.9.2.1/24"), std::string::npos) << addrs("v9");
    ruztest::sh("ip link del v9 2>/dev/null");
}

}  // namespace
