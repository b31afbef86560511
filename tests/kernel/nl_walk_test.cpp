// Walks and look-ups over the cache against the real kernel: the route look-up against the kernel's
// own answer ("ip -j route get") where the two rules agree (routes of the main and local tables
// only), and against the plain list walk with several tables; walks while the kernel deletes
// records under them; the interface, address and bridge database walks against iproute2's view.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ruzovivirevo/netlink.h>
#include <ulkcsock.h>

#include "enginefixture.h"
#include "netlink/link.h"
#include "netlink/route.h"
#include "nlevents.h"
#include "ruztest.h"

using namespace ruz;
using ruztest::ip_json;
using ruztest::sh_ok;
using ruztest::kUnderQemu;

namespace {

const auto v4 = nlevents::text4;
const auto v6 = nlevents::text6;

std::string text(const rtm_route_info &r) {
    return v4(r.dst) + "/" + std::to_string(__builtin_popcount(r.mask)) + " via " + v4(r.gateway) + " oif " +
           std::to_string(r.oif) + " table " + std::to_string(r.table);
}
std::string text(const rtm_route6_info &r) {
    return v6(r.dst) + "/" + std::to_string(r.dst_len) + " via " + v6(r.gateway) + " oif " + std::to_string(r.oif) +
           " table " + std::to_string(r.table);
}

// "route get <address>" for each address through one "ip -batch": one JSON answer per line, or an
// empty object where the kernel refused.
std::vector<nlohmann::json> kernel_route_get(const std::vector<std::string> &addrs) {
    // The process id keeps test processes running at the same time from overwriting each other's
    // batch file.
    const std::string file = "/tmp/nl_walk_test." + std::to_string(getpid());
    {
        // The stream lives in its own block so that its destructor has flushed and closed the file
        // before ip reads it.
        std::ofstream f(file);
        for (const std::string &a : addrs) f << "route get " << a << "\n";
    }
    // With -force, ip carries on after an address the kernel refuses, so the later addresses are
    // still asked. Callers pair answers with addresses by index, and therefore check first that
    // both counts are equal.
    std::string out = ruztest::sh("ip -j -force -batch " + file + " 2>/dev/null").out;
    unlink(file.c_str());
    std::vector<nlohmann::json> answers;
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? out.size() : nl + 1;
        if (line.empty()) continue;
        // The last argument turns parse exceptions off: a malformed line gives a discarded value,
        // which is no array and so becomes an empty object instead of ending the test.
        auto j = nlohmann::json::parse(line, nullptr, false);
        answers.push_back(j.is_array() && !j.empty() ? j[0] : nlohmann::json::object());
    }
    return answers;
}

// Fixture with two veth pairs, v0-v1 and w0-w1, whose subnets give the routes gateways on two
// different interfaces. SetUp leaves netlink_init() to the tests, so that each can first create
// the routes or bridges it needs.
class Walk : public ruztest::EngineTest {
protected:
    void SetUp() override {
        // A fatal failure in the base SetUp returns from that function only; without this wrapper
        // the next line would go on to use ctx.
        ASSERT_NO_FATAL_FAILURE(EngineTest::SetUp());
        ctx->want_all_routes = 0;
        // Without duplicate address detection, IPv6 addresses are usable at once, including the
        // link-local ones the kernel adds by itself when a link comes up. This has to precede the
        // creation of the links, because a new interface takes its settings from "default".
        sh_ok("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0");
        sh_ok("ip link add v0 type veth peer name v1 && ip link add w0 type veth peer name w1 && "
              "for d in v0 v1 w0 w1; do ip link set $d up; done && "
              "ip addr add 10.1.0.1/24 dev v0 && ip addr add 10.2.0.1/24 dev w0 && ip addr add 10.3.0.1/32 dev w0 && "
              "ip -6 addr add fd00:1::1/64 dev v0 nodad && ip -6 addr add fd00:2::1/64 dev w0 nodad");
        ruztest::wait_kernel_settled();
    }
    void TearDown() override {
        EngineTest::TearDown();
        // Deleting one end of a veth pair removes the other end too. A test may already have
        // deleted v0 or w0, so the commands are joined with semicolons and their failures are
        // ignored.
        ruztest::sh("ip link del v0 2>/dev/null; ip link del w0 2>/dev/null; ip route flush table 100; "
                    "ip -6 route flush table 100");
    }
    // Pumps until the cached routes equal the kernel's of the cached tables.
    void wait_cache_current() {
        auto count = [](const char *args) { return ip_json(args).size(); };
        // The kernel's counts are taken once, before pumping, so the routes must not change any
        // more by then. Only the numbers of routes are compared, over all tables: a kernel route
        // in a table that is not cached would keep the counts apart until the pump gives up.
        size_t want4 = count("-4 route show table all"), want6 = count("-6 route show table all");
        EXPECT_TRUE(ruztest::pump_until([&] {
            size_t n4 = 0, n6 = 0;
            for (rtm_route *r = ctx->routes; r; r = list_next(r)) ++n4;
            for (rtm_route6 *r = ctx->routes6; r; r = list_next(r)) ++n6;
            return n4 == want4 && n6 == want6;
        }));
    }
};

TEST_F(Walk, FindRouteAgreesWithTheKernelForTheMainAndLocalTables) {
    sh_ok("ip route add 10.0.0.0/8 via 10.1.0.2 && ip route add 10.9.0.0/16 via 10.2.0.2 && "
          "ip route add 10.9.8.0/24 via 10.1.0.3 && ip route add 10.9.8.128/25 via 10.2.0.3 && "
          "ip route add 10.9.8.200/32 dev v0 && ip route add 192.168.0.0/16 dev w0 && "
          "ip route add default via 10.1.0.254 && "
          "ip -6 route add 2001:db8::/32 via fd00:1::2 && ip -6 route add 2001:db8:1::/48 via fd00:2::2 && "
          "ip -6 route add 2001:db8:1:2::/64 dev v0 && ip -6 route add 2001:db8:1:2::7/128 dev w0 && "
          "ip -6 route add default via fd00:1::254");
    ASSERT_EQ(netlink_init(), 0);
    wait_cache_current();
    ASSERT_EQ(ctx->lock_count, 0u);

    // Addresses around the routes' edges and at random, in the spaces the routes cover.
    std::mt19937 rng(7);
    std::vector<uint32_t> addrs4;
    const uint32_t bases4[] = {0x0A000000, 0x0A090000, 0x0A090800, 0x0A098080, 0x0A0980C8, 0xC0A80000,
                               0x0A010000, 0x0A020000, 0x0A030001, 0x7F000000, 0x08080808};
    for (uint32_t b : bases4)
        for (uint32_t d : {0u, 1u, 0x7Fu, 0x80u, 0xFFu}) addrs4.push_back(htonl(b + d));
    while (addrs4.size() < 300) {
        uint32_t b = bases4[rng() % std::size(bases4)];
        // The mask is drawn at random as well, so the offset varies either the last byte alone or
        // the last two bytes.
        addrs4.push_back(htonl(b + static_cast<uint32_t>(rng() & (rng() % 2 ? 0xFF : 0xFFFF))));
    }
    std::vector<std::string> texts;
    for (uint32_t a : addrs4) texts.push_back(v4(a));
    std::vector<nlohmann::json> kernel = kernel_route_get(texts);
    ASSERT_EQ(kernel.size(), addrs4.size());
    // The kernel sends traffic to its own addresses through lo: for those the route found is the
    // local table's route of that type, on the address's own interface.
    auto agrees = [](const nlohmann::json &k, uint32_t table, uint8_t type, const char *name,
                     const std::string &gateway, const std::string &none) {
        std::string kt = k.value("type", std::string("unicast"));
        if (kt == "local" || kt == "anycast") {
            EXPECT_EQ(table, static_cast<uint32_t>(RT_TABLE_LOCAL));
            EXPECT_EQ(type, kt == "local" ? RTN_LOCAL : RTN_ANYCAST);
            return;
        }
        EXPECT_EQ(name, k.value("dev", std::string("?")));
        EXPECT_EQ(gateway, k.value("gateway", none));
    };
    for (size_t i = 0; i < addrs4.size(); ++i) {
        SCOPED_TRACE(texts[i] + ": " + kernel[i].dump());
        rtm_route_info r{};
        char name[16] = "";
        ASSERT_EQ(netlink_find_route(addrs4[i], &r, name, sizeof name), 0);
        agrees(kernel[i], r.table, r.type, name, v4(r.gateway), "0.0.0.0");
    }
    // The IPv4 answers are kept for the local table check at the end, because the IPv6 part reuses
    // the variable.
    const std::vector<nlohmann::json> kernel4 = kernel;

    std::vector<std::array<uint8_t, 16>> addrs6;
    const char *bases6[] = {"2001:db8::", "2001:db8:1::", "2001:db8:1:2::", "2001:db8:1:2::7", "fd00:1::",
                            "fd00:2::1", "3000::"};
    for (const char *b : bases6) {
        std::array<uint8_t, 16> a{};
        inet_pton(AF_INET6, b, a.data());
        addrs6.push_back(a);
        for (int k = 0; k < 30; ++k) {
            std::array<uint8_t, 16> r = a;
            // Random bits below a random position at or after the first 32.
            int from = 32 + static_cast<int>(rng() % 97);
            // Bits count from the most significant one, as prefix lengths do: bit 33 is mask 0x40
            // of byte 4.
            for (int bit = from; bit < 128; ++bit)
                if (rng() & 1) r[static_cast<size_t>(bit / 8)] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
            addrs6.push_back(r);
        }
    }
    texts.clear();
    for (const auto &a : addrs6) texts.push_back(v6(a.data()));
    kernel = kernel_route_get(texts);
    ASSERT_EQ(kernel.size(), addrs6.size());
    for (size_t i = 0; i < addrs6.size(); ++i) {
        SCOPED_TRACE(texts[i] + ": " + kernel[i].dump());
        rtm_route6_info r{};
        char name[16] = "";
        ASSERT_EQ(netlink_find_route6(addrs6[i].data(), &r, name, sizeof name), 0);
        agrees(kernel[i], r.table, r.type, name, v6(r.gateway), "::");
    }

    // The local table: the kernel answers local or broadcast exactly where a local route covers.
    for (size_t i = 0; i < addrs4.size(); ++i) {
        inaddr a{};
        a.family = AF_INET;
        // The address is already in network byte order, so its four bytes are copied as they
        // stand.
        std::memcpy(a.addr, &addrs4[i], 4);
        std::string type = kernel4[i].value("type", std::string("unicast"));
        SCOPED_TRACE(v4(addrs4[i]) + " " + type);
        EXPECT_EQ(netlink_inaddr_match_local_table(&a), type == "local" || type == "broadcast" ? 1 : 0);
    }
}

TEST_F(Walk, FindRouteWithSeveralTablesIsTheFirstCoveringRouteOfTheList) {
    // Asked for before netlink_init(), so that the routes of tables 100 and 253 are in the cache
    // when the look-ups start.
    netlink_want_all_routes();
    sh_ok("ip route add 10.0.0.0/8 via 10.1.0.2 table 100 && ip route add 10.9.0.0/16 via 10.2.0.2 table 100 && "
          "ip route add default via 10.2.0.254 table 100 && ip route add 10.9.0.0/24 via 10.1.0.3 && "
          "ip route add 10.9.0.0/16 via 10.1.0.4 table 253 && ip route add 172.16.0.0/12 dev w0 table 100 && "
          "ip -6 route add 2001:db8::/32 via fd00:1::2 table 100 && ip -6 route add default via fd00:2::2 table 100 && "
          "ip -6 route add 2001:db8:1::/48 dev w0");
    ASSERT_EQ(netlink_init(), 0);
    wait_cache_current();
    std::mt19937 rng(11);
    int found = 0;
    for (int i = 0; i < 2000; ++i) {
        uint32_t a = htonl(i % 2 ? 0x0A090000 + (rng() & 0x3FF) : rng());
        // The plain list walk is the reference here, since "ip route get" follows the kernel's
        // policy rules and not the order of the list. When it finds nothing, the look-up has to
        // return -1.
        rtm_route *walk = route_lookup_walk(ctx, a);
        rtm_route_info r{};
        int rc = netlink_find_route(a, &r, nullptr, 0);
        ASSERT_EQ(rc, walk ? 0 : -1) << v4(a);
        if (walk) {
            EXPECT_EQ(text(r), text(walk->pub)) << v4(a);
            ++found;
        }
        uint8_t a6[16] = {0x20, 0x01, 0x0d, 0xb8};
        // Two rounds in three keep the leading 2001:db8 and vary the remaining 12 bytes; every
        // third round randomises all 16 bytes, which mostly leads to the default route.
        for (size_t k = i % 3 ? 4 : 0; k < 16; ++k) a6[k] = static_cast<uint8_t>(rng());
        rtm_route6 *walk6 = route6_lookup_walk(ctx, a6);
        rtm_route6_info r6{};
        ASSERT_EQ(netlink_find_route6(a6, &r6, nullptr, 0), walk6 ? 0 : -1) << v6(a6);
        if (walk6) {
            EXPECT_EQ(text(r6), text(walk6->pub)) << v6(a6);
        }
    }
    // Guards against an empty pass: if both look-ups found nothing in every round, all the
    // comparisons above would still hold.
    EXPECT_GT(found, 1000) << "table 100 has a default route";
}

// Tables above 255 come after local, main and default, in the list and in the look-up: a default
// route of table 1000 does not shadow the local table's routes of the machine's own addresses,
// nor the main table's, as the kernel's own look-up (local and main rules first) agrees.
TEST_F(Walk, FindRouteTakesLocalThenMainThenDefaultBeforeTablesAbove255) {
    netlink_want_all_routes();
    sh_ok("ip route add default via 10.1.0.2 table 1000 && ip -6 route add default via fd00:1::2 table 1000 && "
          "ip route add 10.9.0.0/16 via 10.1.0.3 table 1000 && ip route add 10.9.0.0/16 via 10.2.0.2 table 253");
    ASSERT_EQ(netlink_init(), 0);
    wait_cache_current();
    const struct {
        const char *addr;
        uint32_t table;
        const char *dev;
    } rows[] = {
        {"127.0.0.1", RT_TABLE_LOCAL, "lo"},   {"10.1.0.1", RT_TABLE_LOCAL, "v0"}, {"10.2.0.7", RT_TABLE_MAIN, "w0"},
        {"10.9.1.1", RT_TABLE_DEFAULT, "w0"}, {"::1", RT_TABLE_LOCAL, "lo"},      {"fd00:1::1", RT_TABLE_LOCAL, "v0"},
        {"fd00:2::9", RT_TABLE_MAIN, "w0"},    {"8.8.8.8", 1000, "v0"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.addr);
        char name[16] = "";
        uint32_t table = 0;
        uint8_t a[16];
        if (std::strchr(row.addr, ':')) {
            inet_pton(AF_INET6, row.addr, a);
            rtm_route6_info r{};
            ASSERT_EQ(netlink_find_route6(a, &r, name, sizeof name), 0);
            table = r.table;
        } else {
            rtm_route_info r{};
            ASSERT_EQ(netlink_find_route(inet_addr(row.addr), &r, name, sizeof name), 0);
            table = r.table;
        }
        EXPECT_EQ(table, row.table);
        EXPECT_STREQ(name, row.dev);
        // The kernel's look-up answers through the same table (for its own addresses: the local
        // table, whose routes go through lo).
        // (No rule leads to table 1000: the kernel does not route through it.)
        if (row.table == 1000) continue;
        const nlohmann::json k = kernel_route_get({row.addr}).at(0);
        // (An IPv4 answer names no table: a local one is of the local table.)
        const std::string kt = k.value("type", "") == "local" ? "local" : k.value("table", std::string("main"));
        EXPECT_EQ(kt == "local" ? 255u : kt == "main" ? 254u : kt == "default" ? 253u : std::stoul(kt), row.table)
            << k.dump();
    }
    // The list keeps the same order: no route of table 1000 before the last of table 253.
    bool high_seen = false;
    for (rtm_route *r = ctx->routes; r; r = list_next(r)) {
        if (r->pub.table == 1000) high_seen = true;
        EXPECT_FALSE(high_seen && r->pub.table >= RT_TABLE_DEFAULT && r->pub.table <= RT_TABLE_LOCAL)
            << "table " << r->pub.table << " after table 1000";
    }
    EXPECT_TRUE(high_seen);
}

// Shared with the callbacks below, which capture nothing; netlink_route_walk() hands its callback
// no user pointer through which a local list could be reached. It has to be cleared before each
// walk, because the first visit is recognised by a size of 1.
std::vector<std::string> visits;

TEST_F(Walk, RecordsTheKernelDeletesUnderAWalkStayValidUntilItEnds) {
    sh_ok("ip route add 10.9.1.0/24 dev w0 && ip route add 10.9.2.0/24 dev w0 && ip route add 10.9.3.0/24 dev w0");
    ASSERT_EQ(netlink_init(), 0);
    visits.clear();
    // On the first route the kernel deletes w0 (and so its routes and addresses) and the callback
    // lets the engine hear of it; every route after it is still visited, whole.
    int rc = netlink_route_walk([](const rtm_route_info *r, const char *name) {
        visits.push_back(v4(r->dst) + "/" + std::to_string(__builtin_popcount(r->mask)) + " " + name);
        // The deletion happens once, in the middle of the walk, and the polls let the engine read
        // the kernel's messages while the walk still holds its place in the list.
        if (visits.size() == 1) {
            sh_ok("ip link del w0");
            netlink_poll();
            netlink_poll();
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ctx->lock_count, 0u);
    // Searching backwards from position 0 is a test for a prefix. A count of exactly 1 shows that
    // a route was neither skipped nor visited twice after its deletion.
    for (const char *r : {"10.9.1.0/24", "10.9.2.0/24", "10.9.3.0/24"})
        EXPECT_EQ(std::count_if(visits.begin(), visits.end(),
                                [&](const std::string &v) { return v.rfind(std::string(r) + " ", 0) == 0; }),
                  1)
            << r;
    // Once the walk ended the deletions ran: the cache is the kernel's again.
    size_t want = ip_json("-4 route show table all").size();
    EXPECT_TRUE(ruztest::pump_until([&] {
        size_t n = 0;
        for (rtm_route *r = ctx->routes; r; r = list_next(r)) ++n;
        return n == want;
    }));
    // Equal counts alone could hide a stale record that stands in for a missing one, so one
    // deleted destination is looked for by its address.
    for (rtm_route *r = ctx->routes; r; r = list_next(r)) EXPECT_NE(v4(r->pub.dst), "10.9.2.0");

    // The interface walk: the interfaces the kernel deletes under it are visited once each, marked
    // removed, and go when it ends.
    visits.clear();
    // Looked up before the walk, because once v1 is deleted its name no longer gives an index.
    const int v1 = static_cast<int>(if_nametoindex("v1"));
    netlink_iface_and_addr_walk(
        nullptr,
        [](void *, const char *name, int, uint32_t) {
            visits.push_back(name);
            if (visits.size() == 1) {
                // The callback captures nothing, so it cannot use v1 or ctx from the test body. It
                // finds the index again, before the deletion takes the name away, and gets the
                // context from netlink_ctx_get().
                const int peer = static_cast<int>(if_nametoindex("v1"));
                sh_ok("ip link del v0");
                // Deleting v0 takes v1 with it. While the walk runs, the record of v1 must still
                // be found by its index, with removed set; only after the walk may the look-up
                // give nullptr.
                EXPECT_TRUE(ruztest::pump_until([&] {
                    netlink_poll();
                    rtm_link *l = link_by_index(netlink_ctx_get(), peer);
                    return l && l->removed;
                }));
            }
            return 0;
        },
        nullptr, nullptr);
    EXPECT_EQ(std::count(visits.begin(), visits.end(), "v0"), 1);
    EXPECT_EQ(std::count(visits.begin(), visits.end(), "v1"), 1);
    EXPECT_EQ(link_by_index(ctx, v1), nullptr);
}

// The interfaces and addresses of the walk equal iproute2's, and the address look-ups agree.
TEST_F(Walk, InterfacesAndAddressesEqualIproute2) {
    ASSERT_EQ(netlink_init(), 0);
    // Multisets keep duplicates, so an interface or address handed out twice makes the comparison
    // fail, just as a missing one does.
    std::multiset<std::string> want, got;
    for (const auto &l : ip_json("addr show")) {
        std::string dev = l["ifname"];
        want.insert("if " + dev + " " + std::to_string(l["ifindex"].get<int>()));
        // An interface without an "addr_info" member gives an empty array here and adds only its
        // "if" line.
        for (const auto &a : l.value("addr_info", nlohmann::json::array())) {
            std::string fam = a["family"];
            want.insert((fam == "inet" ? "ip " : "ip6 ") + dev + " " + a["local"].get<std::string>() + "/" +
                        std::to_string(a["prefixlen"].get<int>()));
            inaddr in{};
            in.family = fam == "inet" ? AF_INET : AF_INET6;
            inet_pton(static_cast<int>(in.family), a["local"].get<std::string>().c_str(), in.addr);
            SCOPED_TRACE(a["local"].get<std::string>());
            EXPECT_EQ(netlink_inaddr_is_local(&in), 1);
            char name[16] = "";
            EXPECT_EQ(netlink_get_ifaceinfo_by_inaddr(&in, name, sizeof name, nullptr), 0);
            EXPECT_EQ(name, dev);
            if (fam == "inet") {
                uint32_t v;
                std::memcpy(&v, in.addr, 4);
                EXPECT_EQ(netlink_ipaddr_is_local(v), 1);
            }
        }
    }
    // The three callbacks receive interfaces, IPv4 addresses and IPv6 addresses in turn. They
    // build exactly the texts made from iproute2's answer above, so both formats have to change
    // together.
    netlink_iface_and_addr_walk(
        &got,
        [](void *u, const char *n, int i, uint32_t) {
            static_cast<std::multiset<std::string> *>(u)->insert("if " + std::string(n) + " " + std::to_string(i));
            return 0;
        },
        [](void *u, const char *n, int, const rtm_ipaddr_info *a) {
            static_cast<std::multiset<std::string> *>(u)->insert("ip " + std::string(n) + " " + v4(a->local) + "/" +
                                                                 std::to_string(a->prefixlen));
            return 0;
        },
        [](void *u, const char *n, int, const rtm_ip6addr_info *a) {
            static_cast<std::multiset<std::string> *>(u)->insert("ip6 " + std::string(n) + " " + v6(a->local) + "/" +
                                                                 std::to_string(a->prefixlen));
            return 0;
        });
    EXPECT_EQ(got, want);
    EXPECT_EQ(netlink_ipaddr_is_invalid_host(inet_addr("10.1.0.255")), 1);
    EXPECT_EQ(netlink_ipaddr_is_invalid_host(inet_addr("10.1.0.0")), 1);
    EXPECT_EQ(netlink_ipaddr_is_invalid_host(inet_addr("10.3.0.1")), 1);
    EXPECT_EQ(netlink_ipaddr_is_invalid_host(inet_addr("10.1.0.7")), 0);
    char name[16];
    uint32_t flags = 0;
    ASSERT_EQ(netlink_get_ifaceinfo_by_ifindex(static_cast<int>(if_nametoindex("w0")), name, sizeof name, &flags), 0);
    EXPECT_STREQ(name, "w0");
    EXPECT_TRUE(flags & IFF_UP);
    // Under qemu-user the rule dump cannot be sent, which reads as a kernel without policy routing.
    EXPECT_EQ(netlink_advanced_routing_supported(), kUnderQemu ? 0 : 1);
}

// Collects what a bridge walk hands out and says when to end it. With stop_at left at 0 the walk
// is never ended early, because the callbacks compare it after adding a line, when the size is at
// least 1.
struct BridgeSeen {
    std::vector<std::string> lines;
    int stop_at = 0;
};

int fdb_seen(const char *bridge, const char *port, const rtm_fdb_info *e, void *user) {
    auto *s = static_cast<BridgeSeen *>(user);
    char m[32];
    std::snprintf(m, sizeof m, "%02x:%02x:%02x:%02x:%02x:%02x", e->mac[0], e->mac[1], e->mac[2], e->mac[3], e->mac[4],
                  e->mac[5]);
    s->lines.push_back(std::string(bridge) + " " + port + " " + m);
    // The value 4, and 6 in the multicast callback, differ from the walks' own results 0 and -1,
    // so the tests can tell that the callback's result is passed through.
    return static_cast<int>(s->lines.size()) == s->stop_at ? 4 : 0;
}
int mdb_seen(const char *bridge, const char *port, const rtm_mdb_info *e, void *user) {
    auto *s = static_cast<BridgeSeen *>(user);
    char g[64];
    inet_ntop(static_cast<int>(e->group.family), e->group.addr, g, sizeof g);
    s->lines.push_back(std::string(bridge) + " " + port + " " + g);
    return static_cast<int>(s->lines.size()) == s->stop_at ? 6 : 0;
}

TEST_F(Walk, BridgeDatabaseWalksFilterByTheKernelsIndexes) {
    if (kUnderQemu) GTEST_SKIP() << "qemu-user does not translate neighbour and multicast database messages";
    sh_ok("ip link add br0 type bridge && ip link add br1 type bridge && "
          "for d in br0 br1 v1 w1; do sysctl -qw net.ipv6.conf.$d.disable_ipv6=1; done && "
          "ip link set v1 master br0 && ip link set w1 master br1 && ip link set br0 up && ip link set br1 up");
    ASSERT_EQ(netlink_init(), 0);
    netlink_br_fdb_ctx *fw = br_fdb_watch_init(nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(fw, nullptr);
    keep(fw);
    sh_ok("bridge fdb add 02:00:00:00:00:01 dev v1 master static && "
          "bridge fdb add 02:00:00:00:00:02 dev v1 master static && "
          "bridge fdb add 02:00:00:00:00:03 dev w1 master static && "
          "bridge mdb add dev br0 port v1 grp 239.1.1.1 permanent && "
          "bridge mdb add dev br1 port w1 grp 239.1.1.2 permanent && "
          "sysctl -qw net.ipv6.conf.br0.disable_ipv6=0 && bridge mdb add dev br0 port v1 grp ff0e::5 permanent");
    netlink_br_mdb_ctx *mw = br_mdb_watch_init(0, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(mw, nullptr);
    keep(mw);
    auto ours = [](const BridgeSeen &s) {
        std::vector<std::string> out;
        for (const std::string &l : s.lines)
            if (l.find(" 02:00:00:00:00:0") != std::string::npos) out.push_back(l);
        return out;
    };
    // A kernel with VLAN filtering built in keeps each static entry once without a VLAN and once
    // for the port's default VLAN, even on a bridge that does not filter: the walk hands out each
    // copy, so how many there are of an entry is what the kernel lists.
    std::multiset<std::string> kernel_ours;
    for (const auto &e : ip_json("fdb show", "bridge"))
        if (e["mac"].get<std::string>().rfind("02:00:00:00:00:0", 0) == 0)
            kernel_ours.insert(e.value("master", std::string()) + " " + e["ifname"].get<std::string>() + " " +
                               e["mac"].get<std::string>());
    auto copies = [&](const std::vector<std::string> &entries) {
        std::vector<std::string> out;
        for (const std::string &e : entries) out.insert(out.end(), kernel_ours.count(e), e);
        return out;
    };
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_TRUE(ruztest::pump_until([&] {
        BridgeSeen s;
        netlink_fdb_walk(nullptr, nullptr, fdb_seen, &s);
        return ours(s).size() == kernel_ours.size();
    }));
    // Every entry the walk hands out is one the kernel lists, with the same bridge and port.
    std::set<std::string> kernel_fdb;
    for (const auto &e : ip_json("fdb show", "bridge"))
        kernel_fdb.insert(e.value("master", std::string()) + " " + e["ifname"].get<std::string>() + " " +
                          e["mac"].get<std::string>());
    BridgeSeen all;
    EXPECT_EQ(netlink_fdb_walk(nullptr, nullptr, fdb_seen, &all), 0);
    for (const std::string &l : all.lines) EXPECT_TRUE(kernel_fdb.count(l)) << l;

    struct FdbCase {
        const char *bridge, *port;
        int stop_at, result;
        std::vector<std::string> seen;  // of our entries
    } fdb_cases[] = {
        {"br0", nullptr, 0, 0, {"br0 v1 02:00:00:00:00:01", "br0 v1 02:00:00:00:00:02"}},
        {"br1", "w1", 0, 0, {"br1 w1 02:00:00:00:00:03"}},
        {"br0", "w1", 0, 0, {}},
        {nullptr, "v1", 1, 4, {"br0 v1 02:00:00:00:00:01"}},
        {"nosuch", nullptr, 0, -1, {}},
        {nullptr, "nosuch", 0, -1, {}},
    };
    for (const FdbCase &c : fdb_cases) {
        SCOPED_TRACE(std::string(c.bridge ? c.bridge : "-") + " " + (c.port ? c.port : "-"));
        BridgeSeen s;
        s.stop_at = c.stop_at;
        EXPECT_EQ(netlink_fdb_walk(c.bridge, c.port, fdb_seen, &s), c.result);
        if (c.stop_at)
            EXPECT_EQ(ours(s), c.seen);
        else
            EXPECT_EQ(sorted(ours(s)), copies(c.seen));
        if (c.result < 0) {
            EXPECT_TRUE(s.lines.empty());
        }
    }
    {
        ruztest::LogCapture log;
        EXPECT_EQ(netlink_fdb_walk("br1", nullptr, nullptr, nullptr), 0);
        // Once per cached entry, whatever the filter.
        EXPECT_EQ(static_cast<size_t>(log.count("no walk")), all.lines.size());
    }

    struct MdbCase {
        const char *bridge, *port;
        uint32_t family;
        int stop_at, result;
        std::vector<std::string> seen;
    } mdb_cases[] = {
        {nullptr, nullptr, AF_INET6, 0, 0, {"br0 v1 ff0e::5"}},
        {nullptr, nullptr, AF_INET, 0, 0, {"br0 v1 239.1.1.1", "br1 w1 239.1.1.2"}},
        {"br0", nullptr, 0, 0, 0, {"br0 v1 239.1.1.1", "br0 v1 ff0e::5"}},
        {nullptr, "w1", 0, 0, 0, {"br1 w1 239.1.1.2"}},
        {"br0", "nosuch", 0, 0, -1, {}},
    };
    for (const MdbCase &c : mdb_cases) {
        SCOPED_TRACE(std::string(c.bridge ? c.bridge : "-") + " " + (c.port ? c.port : "-") + " " +
                     std::to_string(c.family));
        BridgeSeen s;
        s.stop_at = c.stop_at;
        EXPECT_EQ(netlink_mdb_walk(c.bridge, c.port, c.family, mdb_seen, &s), c.result);
        // The peers' own listener reports reach the bridges too: only the test's groups count.
        std::vector<std::string> got, want = c.seen;
        for (const std::string &l : s.lines)
            if (l.find(" ff02:") == std::string::npos) got.push_back(l);
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
    // The first non-zero result ends the walk.
    BridgeSeen first;
    first.stop_at = 1;
    EXPECT_EQ(netlink_mdb_walk(nullptr, nullptr, 0, mdb_seen, &first), 6);
    EXPECT_EQ(first.lines.size(), 1u);
    ruztest::LogCapture log;
    EXPECT_EQ(netlink_mdb_walk(nullptr, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_TRUE(log.lines().empty());
    close_engine();
    ruztest::sh("ip link del br0; ip link del br1");
}

}  // namespace
