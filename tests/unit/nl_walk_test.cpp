// Walks and look-ups over a cache built from crafted messages, and the route query's own steps:
// walk order, early stops, null callbacks, records removed under a walk, the address and
// interface look-ups, and the route look-up against the plain list walk on random tables. The
// monitor socket is a real route netlink socket joined to no group and never asked for a dump,
// so nothing of the host's configuration is read.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ruzovivirevo/netlink.h>
#include <ulkcsock.h>

#include "netlink/ctx.h"
#include "netlink/link.h"
#include "netlink/route.h"
#include "netlink/routeindex.h"
#include "enginefixture.h"
#include "nlcraft.h"
#include "nlevents.h"
#include "ruztest.h"

using namespace ruz;
namespace nc = nlcraft;

namespace {

constexpr uint32_t kUp = IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING;
// Interface indexes no host has, so that the kernel's name of an index that is not cached is
// "unknown" whatever the host runs.
constexpr int kLan = 1002, kWan = 1003, kDsl = 1004, kNoSuchIf = 999999;

uint32_t a4(const char *s) { return inet_addr(s); }
std::array<uint8_t, 16> a6(const char *s) {
    std::array<uint8_t, 16> a{};
    inet_pton(AF_INET6, s, a.data());
    return a;
}
inaddr in4(const char *s) {
    inaddr a{};
    a.family = AF_INET;
    uint32_t v = a4(s);
    std::memcpy(a.addr, &v, 4);
    return a;
}
inaddr in6(const char *s) {
    inaddr a{};
    a.family = AF_INET6;
    inet_pton(AF_INET6, s, a.addr);
    return a;
}
using nlevents::text4;

class Walks : public ruztest::EngineTest {
public:
    using EngineTest::feed;
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(EngineTest::SetUp());
        ctx->want_all_routes = 1;
        open_monitor();
    }
    void TearDown() override {
        EngineTest::TearDown();
        ctx->want_all_routes = 0;
        ctx->no_advanced_routing = 0;
        EXPECT_EQ(ctx->sentgets, nullptr);
    }
    // lan: 192.168.1.1/24, 192.168.1.2/24, fd00::1/64, fe80::1/64; wan: 10.1.2.3/32, 10.0.0.1/31,
    // 2001:db8::3/64; dsl (down): none. Routes of tables 255, 254 and 100.
    void populate() {
        feed(nc::link(RTM_NEWLINK, kLan, "lan", kUp));
        feed(nc::link(RTM_NEWLINK, kWan, "wan", kUp));
        feed(nc::link(RTM_NEWLINK, kDsl, "dsl", IFF_BROADCAST));
        feed(nc::addr4(RTM_NEWADDR, kLan, "192.168.1.1", 24));
        feed(nc::addr4(RTM_NEWADDR, kLan, "192.168.1.2", 24));
        feed(nc::addr6(RTM_NEWADDR, kLan, "fd00::1", 64));
        feed(nc::addr6(RTM_NEWADDR, kLan, "fe80::1", 64));
        feed(nc::addr4(RTM_NEWADDR, kWan, "10.1.2.3", 32));
        feed(nc::addr4(RTM_NEWADDR, kWan, "10.0.0.1", 31));
        feed(nc::addr6(RTM_NEWADDR, kWan, "2001:db8::3", 64));
        feed(nc::route4(RTM_NEWROUTE, "192.168.1.0", 24, 254, kLan));
        feed(nc::route4(RTM_NEWROUTE, nullptr, 0, 254, kWan));
        feed(nc::route4(RTM_NEWROUTE, "10.0.0.0", 8, 254, kWan));
        feed(nc::route4(RTM_NEWROUTE, "10.1.0.0", 16, 254, kWan));
        feed(nc::route4(RTM_NEWROUTE, "127.0.0.0", 8, 255, kNoSuchIf));
        feed(nc::route4(RTM_NEWROUTE, "192.168.1.1", 32, 255, kLan));
        feed(nc::route4(RTM_NEWROUTE, "172.16.0.0", 12, 100, kDsl));
        auto d = a6("fd00::"), h = a6("fd00::1"), g = a6("2001:db8::");
        feed(nc::route6(RTM_NEWROUTE, d.data(), 64, 254, kLan));
        feed(nc::route6(RTM_NEWROUTE, h.data(), 128, 255, kLan));
        feed(nc::route6(RTM_NEWROUTE, g.data(), 32, 254, kWan));
        feed(nc::route6(RTM_NEWROUTE, nullptr, 0, 254, kWan));
    }
    std::vector<const rtm_route_info *> cached_routes() const {
        std::vector<const rtm_route_info *> out;
        for (rtm_route *r = ctx->routes; r; r = list_next(r)) out.push_back(&r->pub);
        return out;
    }
};

// What the walk callbacks saw, one line per call.
std::vector<std::string> seen;
int stop_at = 0;  // the call (1-based) that returns stop_value; 0: none
int stop_value = 0;
int visit(const std::string &line) {
    seen.push_back(line);
    return static_cast<int>(seen.size()) == stop_at ? stop_value : 0;
}
void reset_seen(int at = 0, int value = 0) {
    seen.clear();
    stop_at = at;
    stop_value = value;
}

int on_route(const rtm_route_info *r, const char *n) {
    return visit(text4(r->dst) + "/" + std::to_string(__builtin_popcount(r->mask)) + " " + n);
}
int on_route_user(void *u, const rtm_route_info *r, const char *n) {
    return visit(std::string(static_cast<const char *>(u)) + " " + text4(r->dst) + " " + n);
}
int on_route6(const rtm_route6_info *r, const char *n) {
    char b[64];
    inet_ntop(AF_INET6, r->dst, b, sizeof b);
    return visit(std::string(b) + "/" + std::to_string(r->dst_len) + " " + n);
}
int on_route6_user(void *u, const rtm_route6_info *r, const char *n) {
    return visit(std::string(static_cast<const char *>(u)) + " " + std::to_string(r->dst_len) + " " + n);
}
int on_iface(void *u, const char *n, int i, uint32_t f) {
    return visit(std::string(static_cast<const char *>(u)) + " if " + n + " " + std::to_string(i) +
                 ((f & IFF_UP) ? " up" : " down"));
}
int on_ip(void *, const char *n, int i, const rtm_ipaddr_info *a) {
    return visit(std::string("ip ") + n + " " + std::to_string(i) + " " + text4(a->local) + "/" +
                 std::to_string(a->prefixlen));
}
int on_ip6(void *, const char *n, int i, const rtm_ip6addr_info *a) {
    char b[64];
    inet_ntop(AF_INET6, a->local, b, sizeof b);
    return visit(std::string("ip6 ") + n + " " + std::to_string(i) + " " + b);
}

TEST_F(Walks, WalksVisitInCacheOrderAndStopAtTheFirstNonzeroResult) {
    populate();
    struct Case {
        const char *name;
        int stop_at, stop_value;
        int (*walk)();
        int result;
        std::vector<std::string> seen;
    } cases[] = {
        {"route walk, all", 0, 0, [] { return netlink_route_walk(on_route); }, 0,
         {"192.168.1.1/32 lan", "127.0.0.0/8 unknown", "192.168.1.0/24 lan", "10.1.0.0/16 wan", "10.0.0.0/8 wan",
          "0.0.0.0/0 wan", "172.16.0.0/12 dsl"}},
        {"route walk, 5 on the third", 3, 5, [] { return netlink_route_walk(on_route); }, 5,
         {"192.168.1.1/32 lan", "127.0.0.0/8 unknown", "192.168.1.0/24 lan"}},
        {"route nwalk, user pointer", 2, -1,
         [] { return netlink_route_nwalk(const_cast<char *>("u"), on_route_user); }, -1,
         {"u 192.168.1.1 lan", "u 127.0.0.0 unknown"}},
        {"route6 walk", 0, 0, [] { return netlink_route6_walk(on_route6); }, 0,
         {"fd00::1/128 lan", "fd00::/64 lan", "2001:db8::/32 wan", "::/0 wan"}},
        {"route6 nwalk, 7 on the first", 1, 7,
         [] { return netlink_route6_nwalk(const_cast<char *>("u"), on_route6_user); }, 7, {"u 128 lan"}},
        {"null route callbacks", 0, 0,
         [] {
             return netlink_route_walk(nullptr) + netlink_route_nwalk(nullptr, nullptr) +
                    netlink_route6_walk(nullptr) + netlink_route6_nwalk(nullptr, nullptr);
         },
         0,
         {}},
        {"interfaces and addresses", 0, 0,
         [] { return netlink_iface_and_addr_walk(const_cast<char *>("u"), on_iface, on_ip, on_ip6); }, 0,
         {"u if lan 1002 up", "ip lan 1002 192.168.1.1/24", "ip lan 1002 192.168.1.2/24", "ip6 lan 1002 fd00::1",
          "ip6 lan 1002 fe80::1", "u if wan 1003 up", "ip wan 1003 10.1.2.3/32", "ip wan 1003 10.0.0.1/31",
          "ip6 wan 1003 2001:db8::3", "u if dsl 1004 down"}},
        {"only the IPv6 callback", 0, 0,
         [] { return netlink_iface_and_addr_walk(nullptr, nullptr, nullptr, on_ip6); }, 0,
         {"ip6 lan 1002 fd00::1", "ip6 lan 1002 fe80::1", "ip6 wan 1003 2001:db8::3"}},
        {"an address callback ends the whole walk", 3, 9,
         [] { return netlink_iface_and_addr_walk(const_cast<char *>("u"), on_iface, on_ip, on_ip6); }, 9,
         {"u if lan 1002 up", "ip lan 1002 192.168.1.1/24", "ip lan 1002 192.168.1.2/24"}},
        {"no callbacks", 0, 0, [] { return netlink_iface_and_addr_walk(nullptr, nullptr, nullptr, nullptr); }, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_seen(c.stop_at, c.stop_value);
        EXPECT_EQ(c.walk(), c.result);
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(ctx->lock_count, 0u);
    }
}

TEST_F(Walks, EmptyCacheWalksReturnZeroWithoutCalls) {
    reset_seen(1, 3);
    EXPECT_EQ(netlink_route_walk(on_route), 0);
    EXPECT_EQ(netlink_route6_walk(on_route6), 0);
    EXPECT_EQ(netlink_iface_and_addr_walk(nullptr, on_iface, on_ip, on_ip6), 0);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(netlink_find_route(a4("10.0.0.1"), nullptr, nullptr, 0), -1);
    auto d = a6("::1");
    EXPECT_EQ(netlink_find_route6(d.data(), nullptr, nullptr, 0), -1);
}

// A callback that makes the engine delete records (as netlink_poll would while the kernel deletes)
// still sees every record it was going to see, each valid, until the outermost walk ends.
Walks *fixture;
int delete_under_walk(void *, const char *n, int, uint32_t) {
    seen.push_back(n);
    if (seen.size() == 1) {
        fixture->feed(nc::link(RTM_DELLINK, kWan, "wan", kUp));
        fixture->feed(nc::route4(RTM_DELROUTE, "10.1.0.0", 16, 254, kWan));
        // The removed interface is still there, marked; its record is visited below.
        rtm_link *l = link_by_index(netlink_ctx_get(), kWan);
        EXPECT_TRUE(l && l->removed);
        // A nested walk sees the removed records too and does not free them when it ends.
        reset_seen();
        seen.push_back(n);
        int routes = 0;
        netlink_route_nwalk(&routes, [](void *u, const rtm_route_info *, const char *) {
            ++*static_cast<int *>(u);
            return 0;
        });
        EXPECT_EQ(routes, 7);
    }
    return 0;
}

TEST_F(Walks, RecordsRemovedUnderAWalkStayValidUntilTheOutermostWalkEnds) {
    populate();
    fixture = this;
    reset_seen();
    EXPECT_EQ(netlink_iface_and_addr_walk(nullptr, delete_under_walk, nullptr, nullptr), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"lan", "wan", "dsl"}));
    // Now the deletions ran: wan and its routes are gone (no route goes through an interface
    // that is gone), 10.1.0.0/16 with them.
    EXPECT_EQ(link_by_index(ctx, kWan), nullptr);
    reset_seen();
    netlink_route_walk(on_route);
    EXPECT_EQ(seen, (std::vector<std::string>{"192.168.1.1/32 lan", "127.0.0.0/8 unknown", "192.168.1.0/24 lan",
                                              "172.16.0.0/12 dsl"}));
}

TEST_F(Walks, RemovedInterfacesAreVisitedAndFoundByIndexUntilTheyGo) {
    populate();
    EngineLock lock(ctx);
    feed(nc::link(RTM_DELLINK, kDsl, "dsl", 0));
    reset_seen();
    netlink_iface_and_addr_walk(const_cast<char *>("u"), on_iface, nullptr, nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"u if lan 1002 up", "u if wan 1003 up", "u if dsl 1004 down"}));
    char name[16];
    EXPECT_EQ(netlink_get_ifaceinfo_by_ifindex(kDsl, name, sizeof name, nullptr), 0);
    EXPECT_STREQ(name, "dsl");
}

TEST_F(Walks, AddressLookups) {
    populate();
    struct Case {
        const char *addr;
        int is_local, invalid_host;
    } v4[] = {
        {"192.168.1.1", 1, 0},   {"192.168.1.2", 1, 0}, {"192.168.1.0", 0, 1}, {"192.168.1.255", 0, 1},
        {"192.168.1.7", 0, 0},   {"10.0.0.255", 0, 0},  {"10.1.2.3", 1, 1},    // a /32 is its own network
        {"10.0.0.0", 0, 1},      {"10.0.0.1", 1, 1},    // both addresses of a /31 pair
        {"0.0.0.0", 0, 0},       {"255.255.255.255", 0, 0},
    };
    for (const Case &c : v4) {
        SCOPED_TRACE(c.addr);
        EXPECT_EQ(netlink_ipaddr_is_local(a4(c.addr)), c.is_local);
        EXPECT_EQ(netlink_ipaddr_is_invalid_host(a4(c.addr)), c.invalid_host);
        inaddr a = in4(c.addr);
        EXPECT_EQ(netlink_inaddr_is_local(&a), c.is_local);
    }
    // A /0 subnet: 0.0.0.0 and 255.255.255.255.
    feed(nc::addr4(RTM_NEWADDR, kDsl, "10.9.9.9", 0));
    EXPECT_EQ(netlink_ipaddr_is_invalid_host(a4("0.0.0.0")), 1);
    EXPECT_EQ(netlink_ipaddr_is_invalid_host(a4("255.255.255.255")), 1);
    EXPECT_EQ(netlink_ipaddr_is_invalid_host(a4("10.9.9.8")), 0);

    struct Case6 {
        const char *addr;
        int is_local;
        const char *ifname;  // by address, null: none
    } v6[] = {{"fd00::1", 1, "lan"}, {"fe80::1", 1, "lan"}, {"2001:db8::3", 1, "wan"}, {"2001:db8::4", 0, nullptr}};
    for (const Case6 &c : v6) {
        SCOPED_TRACE(c.addr);
        inaddr a = in6(c.addr);
        EXPECT_EQ(netlink_inaddr_is_local(&a), c.is_local);
        char name[16] = "x";
        uint32_t flags = 0;
        EXPECT_EQ(netlink_get_ifaceinfo_by_inaddr(&a, name, sizeof name, &flags), c.ifname ? 0 : -1);
        EXPECT_STREQ(name, c.ifname ? c.ifname : "x");
        if (c.ifname) {
            EXPECT_EQ(flags, static_cast<uint32_t>(kUp));
        }
    }
    // The IPv4 form of an address matches only IPv4 records; the name is cut to the buffer.
    inaddr a = in4("10.1.2.3");
    char name[3];
    uint32_t flags = 0;
    EXPECT_EQ(netlink_get_ifaceinfo_by_inaddr(&a, name, sizeof name, &flags), 0);
    EXPECT_STREQ(name, "wa");
    EXPECT_EQ(netlink_get_ifaceinfo_by_inaddr(&a, nullptr, 0, nullptr), 0);
    inaddr mapped = in6("::ffff:10.1.2.3");
    EXPECT_EQ(netlink_get_ifaceinfo_by_inaddr(&mapped, nullptr, 0, nullptr), -1);
    EXPECT_EQ(netlink_get_ifaceinfo_by_inaddr(nullptr, nullptr, 0, nullptr), -1);
    EXPECT_EQ(netlink_inaddr_is_local(nullptr), 0);
}

TEST_F(Walks, InterfaceByIndex) {
    populate();
    char name[16] = "untouched";
    uint32_t flags = 7;
    EXPECT_EQ(netlink_get_ifaceinfo_by_ifindex(99, name, sizeof name, &flags), -1);
    EXPECT_STREQ(name, "untouched");
    EXPECT_EQ(flags, 7u);
    EXPECT_EQ(netlink_get_ifaceinfo_by_ifindex(kWan, name, sizeof name, &flags), 0);
    EXPECT_STREQ(name, "wan");
    EXPECT_EQ(flags, static_cast<uint32_t>(kUp));
    EXPECT_EQ(netlink_get_ifaceinfo_by_ifindex(kLan, name, 2, nullptr), 0);
    EXPECT_STREQ(name, "l");
}

TEST_F(Walks, RouteLookupsPreferTheHighestTableThenTheLongestPrefix) {
    populate();
    struct Case {
        const char *addr;
        int result;
        const char *dst;  // of the route found
        int len;
        uint32_t table;
        const char *ifname;
    } cases[] = {
        {"127.0.0.1", 0, "127.0.0.0", 8, 255, "unknown"},  // the local table, not the main table's default
        {"10.1.9.9", 0, "10.1.0.0", 16, 254, "wan"},        // the /16 of 10.0.0.0/8 and 10.1.0.0/16
        {"10.2.9.9", 0, "10.0.0.0", 8, 254, "wan"},
        {"172.16.5.5", 0, "0.0.0.0", 0, 254, "wan"},        // the main table's default before table 100
        {"192.168.1.1", 0, "192.168.1.1", 32, 255, "lan"},
        {"192.168.1.9", 0, "192.168.1.0", 24, 254, "lan"},
        {"8.8.8.8", 0, "0.0.0.0", 0, 254, "wan"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr);
        rtm_route_info r{};
        char name[16] = "";
        ASSERT_EQ(netlink_find_route(a4(c.addr), &r, name, sizeof name), c.result);
        EXPECT_EQ(text4(r.dst), c.dst);
        EXPECT_EQ(__builtin_popcount(r.mask), c.len);
        EXPECT_EQ(r.table, c.table);
        EXPECT_STREQ(name, c.ifname);
        EXPECT_EQ(netlink_find_route(a4(c.addr), nullptr, nullptr, 0), 0);
    }
    auto probe = a6("fd00::1"), other = a6("fd00::2"), far = a6("3000::1");
    rtm_route6_info r6{};
    char name[4] = "";
    EXPECT_EQ(netlink_find_route6(probe.data(), &r6, name, sizeof name), 0);
    EXPECT_EQ(r6.dst_len, 128u);
    EXPECT_STREQ(name, "lan");
    EXPECT_EQ(netlink_find_route6(other.data(), &r6, nullptr, 0), 0);
    EXPECT_EQ(r6.dst_len, 64u);
    EXPECT_EQ(netlink_find_route6(far.data(), &r6, name, 3), 0);
    EXPECT_EQ(r6.dst_len, 0u);
    EXPECT_STREQ(name, "wa");
    EXPECT_EQ(netlink_find_route6(nullptr, &r6, nullptr, 0), -1);

    // The local table alone.
    struct Local {
        inaddr a;
        int hit;
    } local[] = {{in4("127.3.3.3"), 1}, {in4("192.168.1.1"), 1}, {in4("192.168.1.2"), 0},
                 {in6("fd00::1"), 1},   {in6("fd00::2"), 0},     {inaddr{AF_PACKET, {}}, 0}};
    for (const Local &l : local) {
        SCOPED_TRACE(csock_inaddr2str(&l.a));
        EXPECT_EQ(netlink_inaddr_match_local_table(&l.a), l.hit);
    }
    EXPECT_EQ(netlink_inaddr_match_local_table(nullptr), 0);
    EXPECT_EQ(ctx->lock_count, 0u);

    // Without the main table's default route, table 100 has its turn; nothing covers the rest.
    feed(nc::route4(RTM_DELROUTE, nullptr, 0, 254, kWan));
    rtm_route_info r{};
    EXPECT_EQ(netlink_find_route(a4("172.16.5.5"), &r, name, sizeof name), 0);
    EXPECT_EQ(r.table, 100u);
    EXPECT_STREQ(name, "dsl");
    rtm_route_info untouched{};
    untouched.metric = 77;
    EXPECT_EQ(netlink_find_route(a4("8.8.8.8"), &untouched, nullptr, 0), -1);
    EXPECT_EQ(untouched.metric, 77u);
}

TEST_F(Walks, AdvancedRoutingIsUnsupportedOnceTheKernelRefusedTheRuleDump) {
    EXPECT_EQ(netlink_advanced_routing_supported(), 1);
    nlmsghdr h{};
    h.nlmsg_type = RTM_GETRULE;
    h.nlmsg_seq = 5;
    h.nlmsg_pid = ctx->monitor.portid;
    ASSERT_EQ(rtm_sentreq_remember(ctx, h, "getrule"), 0);
    feed(nc::error(5, ctx->monitor.portid, -EOPNOTSUPP, 0, RTM_GETRULE));
    EXPECT_EQ(netlink_advanced_routing_supported(), 0);
}

// The route look-up through the index against the plain list walk (the definition: the first
// covering route of the list) on random tables of both families, before and after deletions.
struct RandomRoutes {
    std::mt19937 rng;
    std::vector<nc::Bytes> adds4, adds6;
    explicit RandomRoutes(unsigned seed) : rng(seed) {}

    uint8_t table() {
        static const uint8_t tables[] = {100, 200, 253, 254, 255};
        return tables[rng() % std::size(tables)];
    }
    // 10.a.b.c with few values per byte, so that routes nest and share destinations.
    uint32_t addr4() { return htonl(0x0A000000u | (rng() % 4) << 16 | (rng() % 4) << 8 | (rng() % 256)); }
    std::array<uint8_t, 16> addr6() {
        std::array<uint8_t, 16> a = a6("2001:db8::");
        a[4] = static_cast<uint8_t>(rng() % 3);
        a[7] = static_cast<uint8_t>(rng() % 3);
        a[8] = static_cast<uint8_t>(rng() % 2 ? 0 : rng());
        a[15] = static_cast<uint8_t>(rng() % 4);
        if (rng() % 4 == 0)
            for (size_t i = 9; i < 15; ++i) a[i] = static_cast<uint8_t>(rng());
        return a;
    }
    nc::Bytes route4(uint16_t type) {
        static const int lens[] = {0, 8, 12, 16, 16, 20, 22, 23, 24, 24, 24, 25, 28, 30, 31, 32, 32};
        int len = lens[rng() % std::size(lens)];
        uint32_t m = len ? htonl(~0u << (32 - len)) : 0;
        std::string dst = text4(addr4() & m);
        return nc::route4(type, len ? dst.c_str() : nullptr, len, table(), static_cast<int>(rng() % 3) + kLan,
                          static_cast<uint32_t>(rng() % 3));
    }
    nc::Bytes route6(uint16_t type) {
        static const int lens[] = {0, 16, 32, 40, 48, 56, 60, 63, 64, 64, 65, 96, 112, 127, 128, 128};
        int len = lens[rng() % std::size(lens)];
        std::array<uint8_t, 16> d = addr6();
        for (int bit = len; bit < 128; ++bit) d[static_cast<size_t>(bit / 8)] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
        return nc::route6(type, len ? d.data() : nullptr, len, table(), static_cast<int>(rng() % 3) + kLan);
    }
};

// Checks n random probes (and every probe of probes4/probes6); returns how many found a route.
int expect_lookups_agree(netlink_ctx *ctx, RandomRoutes &g, int n) {
    int found = 0;
    for (int i = 0; i < n; ++i) {
        uint32_t a = g.addr4();
        for (std::optional<uint32_t> t : {std::optional<uint32_t>(), std::optional<uint32_t>(255u)}) {
            rtm_route *want = route_lookup_walk(ctx, a, t);
            EXPECT_EQ(route_lookup(ctx, a, t), want) << text4(a) << (t ? " local" : "");
            found += want != nullptr;
        }
        std::array<uint8_t, 16> b = g.addr6();
        for (std::optional<uint32_t> t : {std::optional<uint32_t>(), std::optional<uint32_t>(255u)}) {
            rtm_route6 *want = route6_lookup_walk(ctx, b.data(), t);
            EXPECT_EQ(route6_lookup(ctx, b.data(), t), want) << csock_addr2str6(b.data()) << (t ? " local" : "");
            found += want != nullptr;
        }
        if (::testing::Test::HasFailure()) return found;
    }
    return found;
}

// With the hash of the groups (the normal case, built by the first look-up), and with the tree
// probed instead (the hash's build failed: memory was short at the first look-up).
class LookupModes : public Walks, public ::testing::WithParamInterface<bool> {
protected:
    void feed_random_routes(RandomRoutes &g, int n) {
        for (int i = 0; i < n; ++i) {
            g.adds4.push_back(g.route4(RTM_NEWROUTE));
            g.adds6.push_back(g.route6(RTM_NEWROUTE));
            feed(g.adds4.back());
            feed(g.adds6.back());
        }
    }
};

TEST_P(LookupModes, RouteLookupThroughTheIndexEqualsTheListWalk) {
    const bool hashed = GetParam();
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomRoutes g(seed);
        feed_random_routes(g, 500);
        // Default routes and host routes of the highest tables take part like any other.
        feed(nc::route4(RTM_NEWROUTE, nullptr, 0, 100, kLan));
        feed(nc::route6(RTM_NEWROUTE, nullptr, 0, 100, kLan));
        const auto &firsts4 = ctx->route_index->routes.prefixes().firsts;
        const auto &firsts6 = ctx->route_index->routes6.prefixes().firsts;
        EXPECT_FALSE(firsts4.built()) << "no look-up yet: no hash";
        EXPECT_FALSE(firsts6.built());
        if (!hashed) {
            // The first look-up of each family finds its hash's block refused.
            slab_fail_nth(1);
            uint32_t a = g.addr4();
            EXPECT_EQ(route_lookup(ctx, a), route_lookup_walk(ctx, a));
            slab_fail_nth(1);
            std::array<uint8_t, 16> b = g.addr6();
            EXPECT_EQ(route6_lookup(ctx, b.data()), route6_lookup_walk(ctx, b.data()));
            slab_fail_nth(0);
            EXPECT_TRUE(firsts4.lost());
            EXPECT_TRUE(firsts6.lost());
        }
        int found = expect_lookups_agree(ctx, g, 1000);
        EXPECT_GT(found, 2000) << "most probes are covered";
        EXPECT_EQ(firsts4.built(), hashed);
        EXPECT_EQ(firsts6.built(), hashed);
        EXPECT_NE(firsts4.lost(), hashed);
        // Routes added once the hash stands (it grows) are found through it.
        feed_random_routes(g, 700);
        found = expect_lookups_agree(ctx, g, 1000);
        EXPECT_GT(found, 2000);
        // Every destination itself, and the first and last address of each /24 of the space.
        for (rtm_route *r = ctx->routes; r; r = list_next(r)) {
            for (uint32_t a : {r->pub.dst, r->pub.dst | ~r->pub.mask})
                ASSERT_EQ(route_lookup(ctx, a), route_lookup_walk(ctx, a)) << text4(a);
        }
        for (rtm_route6 *r = ctx->routes6; r; r = list_next(r))
            ASSERT_EQ(route6_lookup(ctx, r->pub.dst), route6_lookup_walk(ctx, r->pub.dst)) << csock_addr2str6(r->pub.dst);
        // Delete half of what was added (some twice, some never cached as such) and ask again.
        for (size_t i = 0; i < g.adds4.size(); i += 2) {
            for (nc::Bytes d : {g.adds4[i], g.adds6[i]}) {
                const uint16_t del = RTM_DELROUTE;
                std::memcpy(d.data() + offsetof(nlmsghdr, nlmsg_type), &del, sizeof del);
                feed(d);
            }
        }
        size_t before = g.adds4.size() + g.adds6.size() + 2, after = 0;
        for (rtm_route *r = ctx->routes; r; r = list_next(r)) ++after;
        for (rtm_route6 *r = ctx->routes6; r; r = list_next(r)) ++after;
        EXPECT_LT(after, before * 3 / 4) << "the deletions took effect";
        expect_lookups_agree(ctx, g, 1000);
        {
            EngineLock lock(ctx);
            routes_schedule_all(ctx);
        }
        ASSERT_EQ(ctx->route_index, nullptr);
        EXPECT_EQ(route_lookup(ctx, g.addr4()), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Hash, LookupModes, ::testing::Values(true, false),
                         [](const auto &mode) { return mode.param ? "Hashed" : "TreeProbed"; });

// The hash follows the index: it shrinks when most groups went, goes with the last route of its
// family (while the other family keeps the index), and the next look-up builds it again, also
// after a loss.
TEST_F(Walks, LookupHashShrinksAndGoesWithTheLastRoute) {
    for (uint32_t i = 0; i < 2000; ++i)
        feed(nc::route4(RTM_NEWROUTE, text4(htonl(0x0B000000u + (i << 8))).c_str(), 24, 254, kLan));
    feed(nc::route6(RTM_NEWROUTE, nullptr, 0, 254, kLan));
    const auto &firsts = ctx->route_index->routes.prefixes().firsts;
    ASSERT_NE(route_lookup(ctx, a4("11.0.5.1")), nullptr);
    ASSERT_TRUE(firsts.built());
    EXPECT_EQ(firsts.size(), 2000u);
    const uint32_t full = firsts.slots();
    EXPECT_GE(full, 4000u);
    auto del = [&](uint32_t i) { feed(nc::route4(RTM_DELROUTE, text4(htonl(0x0B000000u + (i << 8))).c_str(), 24, 254, kLan)); };
    for (uint32_t i = 0; i < 1990; ++i) del(i);
    EXPECT_EQ(firsts.size(), 10u);
    EXPECT_LE(firsts.slots(), full / 8) << "a sparse hash shrinks";
    EXPECT_EQ(route_lookup(ctx, a4("11.0.5.1")), nullptr);
    for (uint32_t i = 1990; i < 2000; ++i) {
        uint32_t a = htonl(0x0B000000u + (i << 8) + 7);
        ASSERT_NE(route_lookup(ctx, a), nullptr) << text4(a);
        EXPECT_EQ(route_lookup(ctx, a), route_lookup_walk(ctx, a));
    }
    for (uint32_t i = 1990; i < 2000; ++i) del(i);
    ASSERT_NE(ctx->route_index, nullptr) << "the IPv6 route keeps the index";
    EXPECT_EQ(ctx->routes, nullptr);
    EXPECT_FALSE(firsts.built()) << "the hash went with the last route";
    EXPECT_EQ(firsts.slots(), 0u);
    // A loss lasts until the family's routes are gone.
    feed(nc::route4(RTM_NEWROUTE, "10.0.0.0", 8, 254, kLan));
    slab_fail_nth(1);
    EXPECT_EQ(route_lookup(ctx, a4("10.1.1.1")), ctx->routes);
    slab_fail_nth(0);
    EXPECT_TRUE(firsts.lost());
    feed(nc::route4(RTM_NEWROUTE, "10.1.0.0", 16, 254, kLan));
    EXPECT_EQ(route_lookup(ctx, a4("10.1.1.1")), route_lookup_walk(ctx, a4("10.1.1.1")));
    EXPECT_EQ(route_lookup(ctx, a4("10.1.1.1"))->pub.mask, htonl(0xFFFF0000u));
    EXPECT_FALSE(firsts.built());
    feed(nc::route4(RTM_DELROUTE, "10.0.0.0", 8, 254, kLan));
    feed(nc::route4(RTM_DELROUTE, "10.1.0.0", 16, 254, kLan));
    EXPECT_FALSE(firsts.lost());
    feed(nc::route4(RTM_NEWROUTE, "10.0.0.0", 8, 254, kLan));
    EXPECT_EQ(route_lookup(ctx, a4("10.1.1.1")), ctx->routes);
    EXPECT_TRUE(firsts.built());
}

// The first look-up builds the hash (its one allocation); after it the look-ups allocate nothing.
TEST_F(Walks, RouteLookupAllocatesNothing) {
    RandomRoutes g(9);
    for (int i = 0; i < 300; ++i) {
        feed(g.route4(RTM_NEWROUTE));
        feed(g.route6(RTM_NEWROUTE));
    }
    feed(nc::link(RTM_NEWLINK, kLan, "lan", kUp));
    {
        char name[16];
        rtm_route_info r;
        rtm_route6_info r6;
        std::array<uint8_t, 16> b = g.addr6();
        netlink_find_route(g.addr4(), &r, name, sizeof name);
        netlink_find_route6(b.data(), &r6, name, sizeof name);
    }
    ASSERT_TRUE(ctx->route_index->routes.prefixes().firsts.built());
    ASSERT_TRUE(ctx->route_index->routes6.prefixes().firsts.built());
    // The next allocation would fail: none happens on the look-up path.
    slab_fail_nth(1);
    int found = 0;
    for (int i = 0; i < 1000; ++i) {
        char name[16];
        rtm_route_info r;
        rtm_route6_info r6;
        std::array<uint8_t, 16> b = g.addr6();
        found += netlink_find_route(g.addr4(), &r, name, sizeof name) == 0;
        found += netlink_find_route6(b.data(), &r6, name, sizeof name) == 0;
        inaddr a = in4("10.1.1.1");
        netlink_inaddr_match_local_table(&a);
    }
    void *probe = slab_dmalloc(1, __FILE__, __LINE__);
    slab_fail_nth(0);
    EXPECT_EQ(probe, nullptr) << "an allocation happened on the look-up path";
    slab_cbcontext_free(probe, __FILE__, __LINE__);
    EXPECT_GT(found, 0);
}

TEST_F(Walks, ATableThatCannotBeRecordedMakesTheLookupWalkTheList) {
    // Four tables fill the first block of the record of tables; a fifth needs a larger one.
    for (uint8_t t : {uint8_t{100}, uint8_t{200}, uint8_t{254}, uint8_t{255}}) feed(nc::route4(RTM_NEWROUTE, "10.0.0.0", 8, t, kLan));
    ASSERT_TRUE(ctx->route_index->routes.prefixes().lengths.complete());
    {
        ruztest::LogCapture log;
        slab_fail_nth(2);  // the route record, then the tables' block
        feed(nc::route4(RTM_NEWROUTE, "10.1.0.0", 16, 150, kWan));
        slab_fail_nth(0);
    }
    EXPECT_FALSE(ctx->route_index->routes.prefixes().lengths.complete());
    rtm_route *r = route_lookup(ctx, a4("10.1.2.3"), 150u);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r, route_lookup_walk(ctx, a4("10.1.2.3"), 150u));
    EXPECT_EQ(route_lookup(ctx, a4("10.1.2.3")), route_lookup_walk(ctx, a4("10.1.2.3")));
    EXPECT_EQ(route_lookup(ctx, a4("10.1.2.3"))->pub.table, 255u);
}

}  // namespace
