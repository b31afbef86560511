// Rule, proxy, bridge entry and traffic-control requests against the real kernel: each change is
// seen by iproute2 ("ip -j rule", "ip -j neigh show proxy", "bridge -j fdb", "bridge -j mdb"), the
// kernel's refusals are logged with the request's description, and the traffic-control callbacks
// hear the queueing disciplines and classes that "tc" lists.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <linux/pkt_sched.h>
#include <net/if.h>
#include <sys/socket.h>

#include <ruzovivirevo/netlink.h>
#include <ulkcsock.h>

#include "enginefixture.h"
#include "netlink/ctx.h"
#include "netlink/route.h"
#include "ruztest.h"

using namespace ruz;
using ruztest::ip_json;
using ruztest::kUnderQemu;
using ruztest::sh_ok;

namespace {

class Requests : public ruztest::EngineTest {
protected:
    // ASSERT_NO_FATAL_FAILURE is needed because a failed ASSERT inside the base SetUp returns from
    // that function alone, and this one would go on without a working engine. The links are made
    // and settled before netlink_init(), so the engine starts with them in place.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(EngineTest::SetUp());
        // Turns off duplicate address detection for interfaces that exist and, through "default",
        // for those made next, so IPv6 addresses are usable at once instead of staying tentative
        // for a while.
        sh_ok("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0");
        sh_ok("ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up && "
              "ip addr add 10.1.0.1/24 dev v0 && ip -6 addr add fd00:1::1/64 dev v0 nodad");
        ruztest::wait_kernel_settled();
        ASSERT_EQ(netlink_init(), 0);
    }
    void TearDown() override {
        // Checked before the base teardown, while ctx is still there to be read. A request left in
        // this list means that a test ended without pumping its answer in.
        EXPECT_EQ(ctx->sentreqs, nullptr) << "every request answered";
        EngineTest::TearDown();
        // Deleting v0 takes its peer v1 along. br0 exists in just one of the tests, hence the
        // discarded error output.
        ruztest::sh("ip link del v0 2>/dev/null; ip link del br0 2>/dev/null");
        // The flush removes whatever rules a failed test left behind, but also the stock rules for
        // the tables main and default, so these are put back at their usual priorities. Without
        // them, routing lookups would no longer reach the main table.
        if (!kUnderQemu)
            ruztest::sh("ip rule flush && ip rule add pref 32766 table main && ip rule add pref 32767 table default && "
                        "ip -6 rule flush && ip -6 rule add pref 32766 table main");
    }
    // Pumps until every request is answered.
    void wait_answered() { EXPECT_TRUE(ruztest::pump_until([&] { return ctx->sentreqs == nullptr; })); }
    // Returns the rules a test added, as dumped JSON. The stock rules are skipped by priority: 0
    // for the local table, 32766 and above for main and default. An object without a priority
    // reads as 0 and is skipped as well, so an empty set means that all test rules are gone.
    std::set<std::string> rules(bool inet6) {
        std::set<std::string> out;
        for (const auto &r : ip_json(std::string(inet6 ? "-6 " : "") + "-N rule")) {
            if (r.value("priority", 0) >= 32766 || r.value("priority", 0) == 0) continue;
            out.insert(r.dump());
        }
        return out;
    }
};

// Adds six rules that differ in selectors and action, checks them in iproute2 and in the engine's
// cache, then deletes them by priority. The priorities 100 to 104 and 110 identify the rules
// throughout, so they must stay clear of the stock ones.
TEST_F(Requests, RulesAreAddedAndDeletedAndTheWalkSeesThem) {
    if (kUnderQemu) GTEST_SKIP() << "qemu-user does not translate the rule messages";
    ruztest::LogCapture log;
    const uint32_t src = inet_addr("192.168.1.0"), dst = inet_addr("10.2.0.0");
    uint8_t src6[16];
    inet_pton(AF_INET6, "2001:db8::", src6);
    // The last two arguments are the action and its operand: 1 looks up a table (here 100), 2
    // jumps to a rule (32766 below), 3 is a blackhole and 5 a prohibit, the latter two with
    // operand 0. A null prefix with length 0 leaves that selector out.
    ASSERT_EQ(netlink_rule_add_ipv4(100, 0, &src, 24, nullptr, 0, 0, 0, 0, nullptr, nullptr, 1, 100), 0);
    // The one rule that sets nearly all selectors at once: inverted match, both prefixes, mark 3
    // under mask 0xff, and both interfaces. The wanted list below picks most of them out again by
    // key.
    ASSERT_EQ(netlink_rule_add_ipv4(101, 1, &src, 24, &dst, 16, 0x10, 3, 0xff, "v0", "v1", 1, 1000), 0);
    ASSERT_EQ(netlink_rule_add_ipv4(102, 0, nullptr, 0, nullptr, 0, 0, 0, 0, nullptr, nullptr, 2, 32766), 0);
    ASSERT_EQ(netlink_rule_add_ipv4(103, 0, nullptr, 0, &dst, 16, 0, 0, 0, nullptr, nullptr, 3, 0), 0);
    ASSERT_EQ(netlink_rule_add_ipv4(104, 0, nullptr, 0, nullptr, 0, 0, 0, 0, nullptr, nullptr, 5, 0), 0);
    ASSERT_EQ(netlink_rule_add_ipv6(110, 0, src6, 32, nullptr, 0, 0, 0, 0, nullptr, nullptr, 1, 200), 0);
    wait_answered();
    EXPECT_TRUE(log.lines().empty()) << log.joined();

    // iproute2's view, in its own words.
    struct Want {
        // One wanted fact per entry: the rule with this priority has this JSON key with this
        // value. A rule with several facts appears several times, as 101 does.
        int priority;
        std::string key, value;
    } want[] = {{100, "src", "192.168.1.0"},    {100, "table", "100"},   {101, "not", "null"},
                {101, "dst", "10.2.0.0"},       {101, "table", "1000"},  {101, "iif", "v0"},
                {101, "oif", "v1"},             {101, "fwmark", "0x3"},  {101, "fwmask", "0xff"},
                {102, "goto", "32766"},         {103, "action", "blackhole"}, {104, "action", "prohibit"}};
    auto v4 = ip_json("rule");
    for (const Want &w : want) {
        SCOPED_TRACE(std::to_string(w.priority) + " " + w.key);
        bool seen = false;
        for (const auto &r : v4) {
            if (r.value("priority", -1) != w.priority || !r.contains(w.key)) continue;
            // Strings are taken without their quotes and other values as dumped JSON. That is how
            // the inverted rule matches: iproute2 prints "not" with a JSON null, which dumps as
            // "null".
            std::string v = r[w.key].is_string() ? r[w.key].get<std::string>() : r[w.key].dump();
            seen = seen || v == w.value;
        }
        EXPECT_TRUE(seen) << v4.dump();
    }
    bool six = false;
    for (const auto &r : ip_json("-6 rule"))
        six = six || (r.value("priority", -1) == 110 && r.value("src", "") == "2001:db8::" && r.value("table", "") == "200");
    EXPECT_TRUE(six);

    // The walk: the cache has them, in priority order (the engine's order, highest first).
    EXPECT_TRUE(ruztest::pump_until([&] {
        // Counts the five IPv4 test rules, with a fresh count on each attempt. The walk is
        // repeated while pumping because an answered request does not by itself show that the
        // cache has taken the rule in.
        int n = 0;
        netlink_rule_walk(AF_INET, &n, [](void *u, const rtm_rule_info *r) {
            if (r->priority >= 100 && r->priority <= 104) ++*static_cast<int *>(u);
            return 0;
        });
        return n == 5;
    }));
    // The cache holds each rule once, as the kernel does.
    std::multiset<uint32_t> walked, kernel;
    // Multisets keep repeats, so a rule cached twice makes the comparison fail; plain sets would
    // hide it. The stock rules are part of both sides here.
    netlink_rule_walk(AF_INET, &walked, [](void *u, const rtm_rule_info *r) {
        static_cast<std::multiset<uint32_t> *>(u)->insert(r->priority);
        return 0;
    });
    for (const auto &r : ip_json("rule")) kernel.insert(r.value("priority", 0u));
    EXPECT_EQ(walked, kernel);
    // A callback result other than 0 ends the walk and becomes its return value. Going from the
    // highest priority down, the walk passes the stock rules and 104, stops at 103 with 3, and
    // does not reach 102, so 103 has to be the last one recorded.
    std::vector<uint32_t> seen;
    EXPECT_EQ(netlink_rule_walk(AF_INET, &seen,
                                [](void *u, const rtm_rule_info *r) {
                                    static_cast<std::vector<uint32_t> *>(u)->push_back(r->priority);
                                    return r->priority == 103 ? 3 : 0;
                                }),
              3);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 103u);
    // Equal neighbours are allowed, since the kernel accepts several rules of one priority.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i - 1], seen[i]);
    int v6rules = 0;
    netlink_rule_walk(AF_INET6, &v6rules, [](void *u, const rtm_rule_info *r) {
        *static_cast<int *>(u) += r->priority == 110;
        return 0;
    });
    EXPECT_EQ(v6rules, 1);

    // Deleting by priority.
    for (uint32_t p : {100u, 101u, 102u, 103u, 104u}) ASSERT_EQ(netlink_rule_del_ipv4(p), 0);
    ASSERT_EQ(netlink_rule_del_ipv6(110), 0);
    wait_answered();
    EXPECT_TRUE(rules(false).empty());
    EXPECT_TRUE(rules(true).empty());
    EXPECT_TRUE(log.lines().empty()) << log.joined();

    // A refusal is logged with the description.
    ASSERT_EQ(netlink_rule_del_ipv4(4242), 0);
    wait_answered();
    EXPECT_EQ(log.count_containing("netlink: ip6rule del pref 4242: "), 1) << log.joined();
}

// Adds one IPv4 and one IPv6 proxy on v0, finds both in the kernel, and deletes them again. The
// last part shows that an unknown interface name does not fail the call itself but shows up in the
// log once the answer is in.
TEST_F(Requests, ProxiesAreAddedAndDeleted) {
    if (kUnderQemu) GTEST_SKIP() << "qemu-user does not translate neighbour messages";
    ruztest::LogCapture log;
    uint8_t a6[16];
    inet_pton(AF_INET6, "fd00:1::50", a6);
    ASSERT_EQ(netlink_arp_addproxy(inet_addr("10.1.0.50"), "v0"), 0);
    ASSERT_EQ(netlink_ndisc_addproxy(a6, "v0"), 0);
    wait_answered();
    EXPECT_TRUE(log.lines().empty()) << log.joined();
    auto proxies = [] {
        std::set<std::string> out;
        // The two families are listed separately and merged into one set of "address device"
        // texts, so that a single comparison covers both.
        for (const char *f : {"-4", "-6"})
            for (const auto &n : ip_json(std::string(f) + " neigh show proxy"))
                out.insert(n.value("dst", "") + " " + n.value("dev", ""));
        return out;
    };
    EXPECT_EQ(proxies(), (std::set<std::string>{"10.1.0.50 v0", "fd00:1::50 v0"}));
    ASSERT_EQ(netlink_arp_delproxy(inet_addr("10.1.0.50"), "v0"), 0);
    ASSERT_EQ(netlink_ndisc_delproxy(a6, "v0"), 0);
    wait_answered();
    EXPECT_TRUE(proxies().empty());
    EXPECT_TRUE(log.lines().empty()) << log.joined();
    // The kernel refuses a proxy of an interface the cache does not know (index -1).
    ASSERT_EQ(netlink_arp_addproxy(inet_addr("10.1.0.51"), "nosuch"), 0);
    wait_answered();
    EXPECT_EQ(log.count_containing("netlink: ipneigh add proxy 10.1.0.51 nud permanent dev nosuch: "), 1)
        << log.joined();
}

TEST_F(Requests, BridgeEntriesAreAddedAndDeleted) {
    if (kUnderQemu) GTEST_SKIP() << "qemu-user does not translate neighbour and multicast database messages";
    sh_ok("ip link add br0 type bridge && sysctl -qw net.ipv6.conf.v1.disable_ipv6=1 && ip link set v1 master br0 && "
          "ip link set br0 up");
    // A result of 0 means that the name is known. The multicast requests below name br0, so the
    // engine must have heard of the new bridge before they are built.
    EXPECT_TRUE(ruztest::pump_until([] { return ifwatch_find_iface_index_by_name("br0", nullptr) == 0; }));
    ruztest::LogCapture log;
    const uint8_t m1[6] = {0x02, 0, 0, 0, 0, 0x01}, m2[6] = {0x02, 0, 0, 0, 0, 0x02};
    // The first argument selects the table: 1 puts the entry into the bridge's table, listed with
    // master br0, and 0 into the port's own, listed with the flag "self". The deletions have to
    // pass the same value to reach the same entry.
    ASSERT_EQ(netlink_fdb_add_entry(1, "v1", m1, 1), 0);
    ASSERT_EQ(netlink_fdb_add_entry(0, "v1", m2, 1), 0);
    wait_answered();
    EXPECT_TRUE(log.lines().empty()) << log.joined();
    // Writes an entry as MAC, master or "-", flags and state, for example "02:00:00:00:00:02 -
    // self permanent". Entries with other MACs, such as the port's own address, are dropped by the
    // prefix, so the set holds just what the test added.
    auto fdb = [] {
        std::set<std::string> out;
        for (const auto &e : ip_json("fdb show dev v1", "bridge")) {
            std::string mac = e.value("mac", "");
            if (mac.rfind("02:00:00:00:00:0", 0) != 0) continue;
            std::string flags;
            for (const auto &f : e.value("flags", nlohmann::json::array())) flags += " " + f.get<std::string>();
            out.insert(mac + " " + e.value("master", std::string("-")) + flags + " " + e.value("state", ""));
        }
        return out;
    };
    EXPECT_EQ(fdb(), (std::set<std::string>{"02:00:00:00:00:01 br0 permanent", "02:00:00:00:00:02 - self permanent"}));
    ASSERT_EQ(netlink_fdb_del_entry(1, "v1", m1, 0), 0);
    ASSERT_EQ(netlink_fdb_del_entry(0, "v1", m2, 0), 0);
    wait_answered();
    EXPECT_TRUE(fdb().empty());
    // Adding twice is refused by the kernel (NLM_F_EXCL), which the engine does not log.
    ASSERT_EQ(netlink_fdb_add_entry(1, "v1", m1, 1), 0);
    ASSERT_EQ(netlink_fdb_add_entry(1, "v1", m1, 1), 0);
    wait_answered();
    EXPECT_TRUE(log.lines().empty()) << log.joined();

    // Zeroed first because an IPv4 address fills just the first four bytes of addr.
    inaddr g4{}, g6{};
    g4.family = AF_INET;
    inet_pton(AF_INET, "239.1.1.1", g4.addr);
    g6.family = AF_INET6;
    inet_pton(AF_INET6, "ff0e::5", g6.addr);
    ASSERT_EQ(netlink_mdb_add_group("br0", "v1", &g4, 1), 0);
    ASSERT_EQ(netlink_mdb_add_group("br0", "v1", &g6, 1), 0);
    wait_answered();
    EXPECT_TRUE(log.lines().empty()) << log.joined();
    auto mdb = [] {
        std::set<std::string> out;
        for (const auto &b : ip_json("mdb show", "bridge"))
            for (const auto &e : b["mdb"]) {
                std::string grp = e["grp"];
                // Link-local groups such as ff02::1 are joined by the host itself once br0 has
                // IPv6. They would otherwise mix with the two groups added here.
                if (grp.rfind("ff02:", 0) == 0) continue;
                out.insert(e["dev"].get<std::string>() + " " + e["port"].get<std::string>() + " " + grp + " " +
                           e["state"].get<std::string>());
            }
        return out;
    };
    EXPECT_EQ(mdb(), (std::set<std::string>{"br0 v1 239.1.1.1 permanent", "br0 v1 ff0e::5 permanent"}));
    ASSERT_EQ(netlink_mdb_del_group("br0", "v1", &g4), 0);
    ASSERT_EQ(netlink_mdb_del_group("br0", "v1", &g6), 0);
    wait_answered();
    EXPECT_TRUE(mdb().empty());
    EXPECT_TRUE(log.lines().empty()) << log.joined();
}

// One queueing discipline or class, as reported by a callback or as listed by tc. Identity is the
// device name and the handle; the byte counter is left out of both comparisons because it can
// change between the engine's dump and tc's.
struct TcSeen {
    std::string name;
    uint32_t major, minor;
    uint64_t bytes;
    bool operator<(const TcSeen &o) const { return std::tie(name, major, minor) < std::tie(o.name, o.major, o.minor); }
    // Derived from operator< so that the two agree: entries with different byte counts are equal.
    // Comparing whole sets relies on this operator.
    bool operator==(const TcSeen &o) const { return !(*this < o) && !(o < *this); }
};
// Globals, because the callbacks get no user pointer. Reports pile up until the test clears them.
std::vector<TcSeen> qdiscs, classes;
void on_qdisc(const char *n, uint32_t major, uint32_t minor, const void *stats) {
    tc_stats s;
    // Copied instead of cast, so the statistics need not be aligned for tc_stats where they lie in
    // the message.
    std::memcpy(&s, stats, sizeof s);
    qdiscs.push_back({n, major, minor, s.bytes});
}
void on_class(const char *n, uint32_t major, uint32_t minor, const void *stats) {
    tc_stats s;
    std::memcpy(&s, stats, sizeof s);
    classes.push_back({n, major, minor, s.bytes});
}

// "1:10" as (major, minor); "1:" as (1, 0).
std::pair<uint32_t, uint32_t> tc_handle(const std::string &h) {
    size_t colon = h.find(':');
    // Handles are hexadecimal: "20:" gives major 0x20, and "1:10" gives minor 0x10, which is 16.
    // Text that does not start with a number makes stoul throw.
    uint32_t major = static_cast<uint32_t>(std::stoul(h.substr(0, colon), nullptr, 16));
    std::string m = colon == std::string::npos ? "" : h.substr(colon + 1);
    return {major, m.empty() ? 0 : static_cast<uint32_t>(std::stoul(m, nullptr, 16))};
}

TEST_F(Requests, TrafficControlCallbacksHearWhatTcLists) {
    if (kUnderQemu) GTEST_SKIP() << "qemu-user does not translate traffic-control messages";
    // Builds an htb root 1: with the classes 1:10 and 1:20, and a pfifo with handle 20: below the
    // second class. This gives two disciplines with handles of their own and two classes to look
    // for.
    sh_ok("tc qdisc add dev v0 root handle 1: htb default 10 && "
          "tc class add dev v0 parent 1: classid 1:10 htb rate 1mbit && "
          "tc class add dev v0 parent 1: classid 1:20 htb rate 2mbit && "
          "tc qdisc add dev v0 parent 1:20 handle 20: pfifo limit 10");
    ASSERT_EQ(netlink_register_tc_qdisc_info_cb(on_qdisc), 0);
    ASSERT_EQ(netlink_register_tc_class_info_cb(on_class), 0);
    qdiscs.clear();
    classes.clear();
    ruztest::LogCapture log;
    ASSERT_EQ(netlink_get_tc_qdisc_info("v0"), 0);
    // Processed before the call returned.
    std::set<TcSeen> want, got(qdiscs.begin(), qdiscs.end());
    for (const auto &q : ip_json("qdisc show", "tc")) {
        auto [major, minor] = tc_handle(q["handle"]);
        if (major == 0) continue;  // the kernel's own handle-less qdiscs report as "none"
        // The count is written as 0 because comparisons ignore it. The device comes from tc's
        // output, which is not limited to v0 here.
        want.insert({q["dev"], major, minor, 0});
    }
    std::set<TcSeen> named;
    // Disciplines without a handle reach the callback with major 0xFFFFFFFF. They are left out,
    // just as major 0 is left out of tc's list, so that both sides cover the same entries.
    for (const TcSeen &s : got)
        if (s.major != 0xFFFFFFFFu) named.insert(s);
    EXPECT_EQ(named.size(), want.size());
    for (const TcSeen &w : want) EXPECT_TRUE(named.count(w)) << w.name << " " << w.major << ":" << w.minor;
    // Checked by name as well, so the test cannot pass with two empty lists. The handle 20: is
    // hexadecimal, hence 0x20.
    EXPECT_EQ(got.count({"v0", 1, 0, 0}), 1u);
    EXPECT_EQ(got.count({"v0", 0x20, 0, 0}), 1u);

    ASSERT_EQ(netlink_get_tc_class_info("v0"), 0);
    std::set<TcSeen> cwant;
    std::istringstream text(ruztest::sh_ok("tc class show dev v0"));
    for (std::string line; std::getline(text, line);) {
        std::istringstream w(line);
        std::string cls, kind, handle;
        // A line reads like "class htb 1:10 ...", so the third word is the handle. Lines with
        // fewer than three words are skipped.
        if (w >> cls >> kind >> handle) {
            auto [major, minor] = tc_handle(handle);
            cwant.insert({"v0", major, minor, 0});
        }
    }
    EXPECT_EQ(std::set<TcSeen>(classes.begin(), classes.end()), cwant);
    EXPECT_EQ(cwant.size(), 2u);
    EXPECT_TRUE(log.lines().empty()) << log.joined();
    // Unregisters both callbacks, so later traffic-control messages no longer add to the global
    // lists.
    ctx->tc_class_info_cb = ctx->tc_qdisc_info_cb = nullptr;
}

}  // namespace
