// The bridge forwarding and multicast database caches against the real kernel, with "bridge -j
// fdb" and "bridge -j mdb" as the oracle: what the watchers hear, their filters, and the cache
// following the groups' life.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <net/if.h>
#include <sys/socket.h>

#include <ruzovivirevo/netlink.h>
#include <ulkcsock.h>

#include "enginefixture.h"
#include "netlink/bridgedb.h"
#include "nlevents.h"
#include "ruztest.h"

using namespace ruz;
using ruztest::ip_json;
using ruztest::sh_ok;

namespace {

using nlevents::events;

// Lower-case hex with colons, the form bridge prints, so that MACs can be compared as text. The 17
// characters and the terminator fit the buffer.
std::string mac(const uint8_t *m) {
    char b[32];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}
std::string group(const inaddr &g) {
    char b[64];
    inet_ntop(static_cast<int>(g.family), g.addr, b, sizeof b);
    return b;
}
// The common form "bridge port MAC", for example "br0 v0b 02:00:00:00:00:02". Events, cached
// entries and bridge's output are all brought into it, so the tests can compare plain strings.
std::string fdb_text(const char *bridge, const char *port, const rtm_fdb_info *e) {
    return std::string(bridge) + " " + port + " " + mac(e->mac);
}
// The words "permanent" and "temp" are the ones bridge prints as an entry's state. Changing them
// here would break the comparison between cached_mdb() and bridge_mdb().
std::string mdb_text(const char *bridge, const char *port, const rtm_mdb_info *e) {
    return std::string(bridge) + " " + port + " " + group(e->group) + (e->permanent ? " permanent" : " temp");
}
// The user pointer is the watcher's tag and comes first in the event, so "br1 fdb+ ..." was heard
// by the watcher tagged br1, whatever bridge the entry is on. The other three callbacks follow the
// same pattern.
void fdb_add(const char *b, const char *p, const rtm_fdb_info *e, void *user) {
    events.push_back(std::string(static_cast<const char *>(user)) + " fdb+ " + fdb_text(b, p, e));
}
void fdb_del(const char *b, const char *p, const rtm_fdb_info *e, void *user) {
    events.push_back(std::string(static_cast<const char *>(user)) + " fdb- " + fdb_text(b, p, e));
}
void mdb_add(const char *b, const char *p, const rtm_mdb_info *e, void *user) {
    events.push_back(std::string(static_cast<const char *>(user)) + " mdb+ " + mdb_text(b, p, e));
}
void mdb_del(const char *b, const char *p, const rtm_mdb_info *e, void *user) {
    events.push_back(std::string(static_cast<const char *>(user)) + " mdb- " + mdb_text(b, p, e));
}

// Arrays rather than string literals, because the tags are passed on as non-const user pointers.
char kAny[] = "any", kBr1[] = "br1", kV6[] = "v6";

class BridgeDb : public ruztest::EngineTest {
protected:
    void SetUp() override {
        if (ruztest::kUnderQemu)
            GTEST_SKIP() << "qemu-user does not translate neighbour and multicast database messages";
        ASSERT_NO_FATAL_FAILURE(EngineTest::SetUp());
        // No IPv6 on the bridges: the kernel's own group memberships would mix with the test's.
        sh_ok("ip link add br0 type bridge && ip link add br1 type bridge && "
              "ip link add v0a type veth peer name v0b && ip link add v1a type veth peer name v1b && "
              "for d in br0 br1 v0a v0b v1a v1b; do sysctl -qw net.ipv6.conf.$d.disable_ipv6=1; done && "
              "ip link set v0b master br0 && ip link set v1b master br1 && "
              "for d in br0 br1 v0a v0b v1a v1b; do ip link set $d up; done");
        ASSERT_EQ(netlink_init(), 0);
    }
    void TearDown() override {
        if (!ctx) return;
        for (auto *w : fdbw) br_fdb_watch_exit(w);
        for (auto *w : mdbw) br_mdb_watch_exit(w);
        fdbw.clear();
        mdbw.clear();
        EXPECT_EQ(ctx->fdbs, nullptr) << "the last watcher empties the cache";
        EXPECT_EQ(ctx->mdbs, nullptr);
        EngineTest::TearDown();
        ruztest::sh("ip link del br0; ip link del br1; ip link del v0a; ip link del v1a");
    }
    netlink_br_fdb_ctx *fdb_watcher(const char *bridge, char *tag) {
        netlink_br_fdb_ctx *w = br_fdb_watch_init(bridge, nullptr, fdb_add, fdb_del, tag);
        EXPECT_NE(w, nullptr);
        br_fdb_watch_query(w);
        fdbw.push_back(w);
        return w;
    }
    std::multiset<std::string> cached_fdb(const std::string &prefix) const {
        std::multiset<std::string> out;
        for (rtm_fdb *r = ctx->fdbs; r; r = list_next(r))
            if (mac(r->pub.mac).rfind(prefix, 0) == 0) out.insert(fdb_text(r->pub.master_name, r->pub.ifname, &r->pub));
        return out;
    }
    std::multiset<std::string> bridge_fdb(const std::string &prefix) const {
        std::multiset<std::string> out;
        for (const auto &e : ip_json("fdb show", "bridge")) {
            std::string m = e["mac"];
            if (m.rfind(prefix, 0) == 0)
                out.insert(e.value("master", std::string()) + " " + e["ifname"].get<std::string>() + " " + m);
        }
        return out;
    }
    std::multiset<std::string> cached_mdb() const {
        std::multiset<std::string> out;
        for (rtm_mdb *r = ctx->mdbs; r; r = list_next(r)) out.insert(mdb_text(r->pub.bridge_name, r->pub.port_name, &r->pub));
        return out;
    }
    std::multiset<std::string> bridge_mdb() const {
        std::multiset<std::string> out;
        for (const auto &b : ip_json("mdb show", "bridge"))
            for (const auto &e : b["mdb"])
                out.insert(e["dev"].get<std::string>() + " " + e["port"].get<std::string>() + " " +
                           e["grp"].get<std::string>() + " " + e["state"].get<std::string>());
        return out;
    }
    // Pumps until the event is recorded n times, then a little longer so that duplicates would show.
    int count_after_pump(const std::string &e, long n = 1) {
        ruztest::pump_until([&] { return std::count(events.begin(), events.end(), e) >= n; });
        ruztest::pump_for(150);
        return static_cast<int>(std::count(events.begin(), events.end(), e));
    }
};

TEST_F(BridgeDb, ForwardingEntriesAnnouncedAfterTheFirstWatcherAreCachedAndReported) {
    sh_ok("bridge fdb add 02:00:00:00:00:01 dev v0b master static");
    EXPECT_EQ(br_fdb_watch_init("nosuch", nullptr, fdb_add, fdb_del, kAny), nullptr) << "unknown bridge";
    fdb_watcher(nullptr, kAny);
    fdb_watcher("br1", kBr1);
    EXPECT_TRUE(events.empty()) << "no dump: the entry that was there is not known";

    unsigned long before = ctx->monitor.fdb_msgs;
    sh_ok("bridge fdb add 02:00:00:00:00:02 dev v0b master static && "
          "bridge fdb add 02:00:00:00:00:03 dev v1b master static");
    // A kernel with VLAN filtering built in keeps each static entry once without a VLAN and once
    // for the port's default VLAN, and announces each: a watcher hears every copy the kernel lists.
    const std::multiset<std::string> added = bridge_fdb("02:00:00:00:00:0");
    const long n2 = static_cast<long>(added.count("br0 v0b 02:00:00:00:00:02"));
    const long n3 = static_cast<long>(added.count("br1 v1b 02:00:00:00:00:03"));
    ASSERT_GE(n2, 1);
    ASSERT_GE(n3, 1);
    EXPECT_EQ(count_after_pump("br1 fdb+ br1 v1b 02:00:00:00:00:03", n3), n3);
    EXPECT_EQ(count_after_pump("any fdb+ br0 v0b 02:00:00:00:00:02", n2), n2);
    EXPECT_EQ(std::count(events.begin(), events.end(), "any fdb+ br1 v1b 02:00:00:00:00:03"), n3);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string &e) { return e.rfind("br1 ", 0) == 0; }),
              n3)
        << "the br1 watcher hears only br1";
    EXPECT_GE(ctx->monitor.fdb_msgs - before, 2u);

    // The same entry announced again neither duplicates nor reports.
    events.clear();
    sh_ok("bridge fdb replace 02:00:00:00:00:02 dev v0b master static");
    ruztest::pump_for(200);
    EXPECT_TRUE(events.empty());

    sh_ok("bridge fdb del 02:00:00:00:00:02 dev v0b master");
    EXPECT_EQ(count_after_pump("any fdb- br0 v0b 02:00:00:00:00:02", n2), n2);
    // Announced since the first watcher: the cache equals the kernel's table for them.
    std::multiset<std::string> want = bridge_fdb("02:00:00:00:00:0");
    ASSERT_EQ(want.count("br0 v0b 02:00:00:00:00:01"), added.count("br0 v0b 02:00:00:00:00:01"));
    want.erase("br0 v0b 02:00:00:00:00:01");
    EXPECT_EQ(cached_fdb("02:00:00:00:00:0"), want);

    // The last watcher leaves the group and empties the cache; a new one starts empty.
    for (auto *w : fdbw) br_fdb_watch_exit(w);
    fdbw.clear();
    EXPECT_EQ(ctx->fdbs, nullptr);
    events.clear();
    fdb_watcher(nullptr, kAny);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(ctx->fdbs, nullptr);
}

// In contrast to the forwarding entries, existing groups are loaded when the first watcher is
// made. The test then adds filtered watchers, changes the database, and finally checks that a new
// first watcher loads it afresh.
TEST_F(BridgeDb, TheMulticastDatabaseIsDumpedForTheFirstWatcherAndFollowed) {
    sh_ok("bridge mdb add dev br0 port v0b grp 239.1.1.1 permanent && "
          "bridge mdb add dev br0 port v0b grp 239.1.1.2 permanent && "
          "bridge mdb add dev br0 port v0b grp 239.1.1.3 permanent && "
          "bridge mdb add dev br1 port v1b grp 239.2.2.2 permanent");
    unsigned long before = ctx->monitor.mdb_msgs;
    // Family 0 and the null names mean no filter. The dump is complete when the call returns,
    // which is why the message counter and the cache can be checked right after it without
    // pumping.
    netlink_br_mdb_ctx *any = br_mdb_watch_init(0, nullptr, nullptr, mdb_add, mdb_del, kAny);
    ASSERT_NE(any, nullptr);
    mdbw.push_back(any);
    EXPECT_EQ(ctx->monitor.mdb_msgs - before, 2u) << "one message per bridge, however many entries";
    EXPECT_TRUE(events.empty()) << "silent until its query";
    EXPECT_EQ(cached_mdb(), bridge_mdb());
    br_mdb_watch_query(any);
    // Three groups on br0 and one on br1, reported from the cache by the query.
    EXPECT_EQ(events.size(), 4u);
    EXPECT_EQ(std::count(events.begin(), events.end(), "any mdb+ br0 v0b 239.1.1.2 permanent"), 1);

    // Filters: a bridge, and a family.
    events.clear();
    // These watchers join a database that is already loaded. The one for br1 reports its single
    // group, and the one for IPv6 nothing, since all four groups are IPv4.
    netlink_br_mdb_ctx *br1 = br_mdb_watch_init(0, "br1", nullptr, mdb_add, mdb_del, kBr1);
    netlink_br_mdb_ctx *v6 = br_mdb_watch_init(AF_INET6, nullptr, nullptr, mdb_add, mdb_del, kV6);
    ASSERT_NE(br1, nullptr);
    ASSERT_NE(v6, nullptr);
    mdbw.push_back(br1);
    mdbw.push_back(v6);
    br_mdb_watch_query(br1);
    br_mdb_watch_query(v6);
    EXPECT_EQ(events, std::vector<std::string>{"br1 mdb+ br1 v1b 239.2.2.2 permanent"});

    events.clear();
    // With IPv6 back on br0 the kernel may join groups of its own there. The checks below
    // therefore look for particular events instead of counting them all.
    sh_ok("sysctl -qw net.ipv6.conf.br0.disable_ipv6=0 && bridge mdb add dev br0 port v0b grp ff0e::5 permanent && "
          "bridge mdb del dev br0 port v0b grp 239.1.1.1");
    // The deletion is the last command, so once its event is in, the one for ff0e::5 has been
    // heard too.
    EXPECT_EQ(count_after_pump("any mdb- br0 v0b 239.1.1.1 permanent"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "v6 mdb+ br0 v0b ff0e::5 permanent"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "any mdb+ br0 v0b ff0e::5 permanent"), 1);
    // Both changes are on br0, so an event tagged br1 would mean that the bridge filter leaks.
    for (const std::string &e : events) EXPECT_NE(e.rfind("br1 ", 0), 0u) << e;
    std::multiset<std::string> kernel = bridge_mdb();
    // The kernel's list is taken once and the cache is pumped towards it. The comparison after it
    // repeats the check so that a failure prints both sides.
    EXPECT_TRUE(ruztest::pump_until([&] { return cached_mdb() == kernel; }));
    EXPECT_EQ(cached_mdb(), kernel);

    // The last watcher empties the cache; a new first watcher dumps again.
    for (auto *w : mdbw) br_mdb_watch_exit(w);
    mdbw.clear();
    EXPECT_EQ(ctx->mdbs, nullptr);
    netlink_br_mdb_ctx *again = br_mdb_watch_init(0, nullptr, nullptr, mdb_add, mdb_del, kAny);
    ASSERT_NE(again, nullptr);
    mdbw.push_back(again);
    EXPECT_EQ(cached_mdb(), bridge_mdb());
}

// Entries the kernel keeps apart stay apart in the cache, and deleting one leaves the others: the
// same MAC on a port in the bridge's table and in the port's own (self), VXLAN entries of one MAC
// with different remotes, multicast entries of one group with and without a VLAN.
TEST_F(BridgeDb, EntriesTheKernelTellsApartStayApart) {
    auto fdb_key = [](const std::string &mac_text, const std::string &port, const std::string &master, bool self,
                      const std::string &dst) {
        return mac_text + " " + port + (master.empty() ? "" : " master " + master) + (self ? " self" : "") +
               (dst.empty() ? "" : " dst " + dst);
    };
    auto cached = [&] {
        std::multiset<std::string> out;
        for (rtm_fdb *r = ctx->fdbs; r; r = list_next(r)) {
            char d[64] = "";
            if (r->dst_len) inet_ntop(r->dst_len == 4 ? AF_INET : AF_INET6, r->dst, d, sizeof d);
            out.insert(fdb_key(mac(r->pub.mac), r->pub.ifname, r->pub.master_name, r->owner & NTF_SELF, d));
        }
        return out;
    };
    auto kernel = [&] {
        std::multiset<std::string> out;
        for (const auto &e : ip_json("fdb show", "bridge")) {
            std::string m = e["mac"], port = e["ifname"];
            if (m.rfind("02:00:00:00:01", 0) != 0 && port != "vx0") continue;
            bool self = false;
            for (const auto &f : e["flags"]) self = self || f == "self";
            out.insert(fdb_key(m, port, e.value("master", std::string()), self, e.value("dst", std::string())));
        }
        return out;
    };
    sh_ok("ip link add vx0 type vxlan id 42 dstport 4789 nolearning && ip link set vx0 up");
    fdb_watcher(nullptr, kAny);
    sh_ok("bridge fdb add 02:00:00:00:01:01 dev v0b master static && bridge fdb add 02:00:00:00:01:01 dev v0b self && "
          "bridge fdb append 00:00:00:00:00:00 dev vx0 dst 10.1.0.2 && "
          "bridge fdb append 00:00:00:00:00:00 dev vx0 dst 10.1.0.3");
    // Kernel 6.1 also announces each change of a VXLAN entry's remotes as a record of the entry
    // without a destination, which no dump lists (later kernels do not send it). The cache keeps
    // what was announced: such a record stays while the entry has remotes, and goes with the
    // deletion the kernel announces for it.
    const std::string no_dst = fdb_key("00:00:00:00:00:00", "vx0", "", true, "");
    auto settle = [&](const std::multiset<std::string> &want) {
        auto matches = [&] {
            std::multiset<std::string> c = cached();
            c.erase(no_dst);
            return c == want;
        };
        EXPECT_TRUE(ruztest::pump_until(matches));
        ruztest::pump_for(150);
        return matches();
    };
    // With VLAN filtering built in the kernel keeps the bridge's static entry once without a VLAN
    // and once for the port's default VLAN: four distinct entries, as many records as it lists.
    std::multiset<std::string> want = kernel();
    EXPECT_EQ(std::set<std::string>(want.begin(), want.end()).size(), 4u);
    EXPECT_TRUE(settle(want)) << ::testing::PrintToString(cached());
    EXPECT_LE(cached().count(no_dst), 1u);
    sh_ok("bridge fdb del 02:00:00:00:01:01 dev v0b master && bridge fdb del 00:00:00:00:00:00 dev vx0 dst 10.1.0.2");
    want = kernel();
    EXPECT_EQ(std::set<std::string>(want.begin(), want.end()).size(), 2u);
    EXPECT_TRUE(settle(want)) << ::testing::PrintToString(cached());
    // The last remote goes: nothing of the VXLAN entry is left.
    sh_ok("bridge fdb del 00:00:00:00:00:00 dev vx0 dst 10.1.0.3");
    want = kernel();
    EXPECT_TRUE(ruztest::pump_until([&] { return cached() == want; })) << ::testing::PrintToString(cached());
    EXPECT_EQ(cached(), want);

    auto mdb_key = [](const std::string &port, const std::string &grp, int vid) {
        return port + " " + grp + " vid " + std::to_string(vid);
    };
    auto cached_mdb_vid = [&] {
        std::multiset<std::string> out;
        for (rtm_mdb *r = ctx->mdbs; r; r = list_next(r))
            if (r->pub.group.family == AF_INET) out.insert(mdb_key(r->pub.port_name, group(r->pub.group), r->vid));
        return out;
    };
    auto kernel_mdb_vid = [&] {
        std::multiset<std::string> out;
        for (const auto &b : ip_json("mdb show", "bridge"))
            for (const auto &e : b["mdb"])
                if (e["grp"].get<std::string>().find(':') == std::string::npos)
                    out.insert(mdb_key(e["port"], e["grp"], e.value("vid", 0)));
        return out;
    };
    netlink_br_mdb_ctx *w = br_mdb_watch_init(0, nullptr, nullptr, mdb_add, mdb_del, kAny);
    ASSERT_NE(w, nullptr);
    mdbw.push_back(w);
    sh_ok("bridge mdb add dev br0 port v0b grp 239.3.3.3 permanent && "
          "bridge mdb add dev br0 port v0b grp 239.3.3.3 permanent vid 10");
    auto mwant = kernel_mdb_vid();
    EXPECT_EQ(mwant.size(), 2u);
    EXPECT_TRUE(ruztest::pump_until([&] { return cached_mdb_vid() == mwant; }));
    EXPECT_EQ(cached_mdb_vid(), mwant);
    sh_ok("bridge mdb del dev br0 port v0b grp 239.3.3.3");
    mwant = kernel_mdb_vid();
    EXPECT_EQ(mwant, (std::multiset<std::string>{"v0b 239.3.3.3 vid 10"}));
    EXPECT_TRUE(ruztest::pump_until([&] { return cached_mdb_vid() == mwant; }));
    EXPECT_EQ(cached_mdb_vid(), mwant);
    ruztest::sh("ip link del vx0");
}

// Makes the first watcher fail for lack of memory and checks that nothing stays behind. The group
// added first matters: had the failed call loaded the database, the cache would not be empty.
TEST_F(BridgeDb, AWatcherThatCannotBeMadeLoadsNothing) {
    sh_ok("bridge mdb add dev br0 port v0b grp 239.1.1.1 permanent");
    ruztest::LogCapture log;
    // Lets the next allocation fail; the call with 0 switches this off again, so the log and the
    // second watcher below work normally.
    slab_fail_nth(1);
    netlink_br_mdb_ctx *w = br_mdb_watch_init(0, nullptr, nullptr, mdb_add, mdb_del, kAny);
    slab_fail_nth(0);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"br_db_watch_init: no memory"});
    EXPECT_EQ(ctx->mdbs, nullptr) << "no database without a watcher";
    // The next first watcher joins and loads as usual.
    netlink_br_mdb_ctx *again = br_mdb_watch_init(0, nullptr, nullptr, mdb_add, mdb_del, kAny);
    ASSERT_NE(again, nullptr);
    mdbw.push_back(again);
    EXPECT_EQ(cached_mdb(), bridge_mdb());
}

TEST_F(BridgeDb, AnUnknownWatcherIsReportedOnExit) {
    ruztest::LogCapture log;
    // The address of a live object that is no watcher. It is expected in the message just as %p
    // prints it.
    netlink_br_fdb_ctx *bogus = reinterpret_cast<netlink_br_fdb_ctx *>(&log);
    br_fdb_watch_exit(bogus);
    char want[64];
    std::snprintf(want, sizeof want, "br_db_watch_exit: ctx %p does not exist", static_cast<void *>(bogus));
    EXPECT_EQ(log.lines(), std::vector<std::string>{want});
    br_fdb_watch_query(nullptr);  // does nothing
}

// A query names only watchers of the calling thread: anything else is reported and left as it is.
TEST_F(BridgeDb, AnUnknownWatcherIsReportedOnQuery) {
    // Filled with a pattern and compared with a copy afterwards, so that a query writing to a
    // pointer it does not know would be noticed.
    std::array<unsigned char, 256> bogus;
    bogus.fill(0xA5);
    const auto before = bogus;
    ruztest::LogCapture log;
    // The same address goes to both kinds of query, and each has to report it under its own name.
    br_fdb_watch_query(reinterpret_cast<netlink_br_fdb_ctx *>(bogus.data()));
    br_mdb_watch_query(reinterpret_cast<netlink_br_mdb_ctx *>(bogus.data()));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"br_fdb_watch_query: cbctx not found", "br_mdb_watch_query: cbctx not found"}));
    EXPECT_EQ(bogus, before);
}

}  // namespace
