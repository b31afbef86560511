// The engine's cache, watchers, requests and deferred deletion, driven by crafted messages fed to
// the receive dispatch. The monitor socket is a real route netlink socket joined to no group and
// never asked for a dump, so nothing of the host's configuration is read.
#include <climits>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <linux/if_bridge.h>
#include <linux/if_ether.h>
#include <linux/pkt_sched.h>

#include <ruzovivirevo/netlink.h>
#include <ulkcsock.h>

#include "netlink/bridgedb.h"
#include "netlink/ctx.h"
#include "enginefixture.h"
#include "netlink/link.h"
#include "nlcraft.h"
#include "nlevents.h"
#include "ruztest.h"

using namespace ruz;
namespace nc = nlcraft;
using namespace nlevents;

namespace {

// The three sets differ in as few bits as possible: kUp is kDown plus IFF_UP, and kRunning is kUp
// plus IFF_RUNNING. A change from one to another therefore moves just the up and carrier bits, and
// any other flag in a report would show up as a different hex text.
constexpr uint32_t kUp = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;
constexpr uint32_t kDown = IFF_BROADCAST | IFF_MULTICAST;
constexpr uint32_t kRunning = kUp | IFF_RUNNING;

class Engine : public ruztest::EngineTest {
protected:
    void SetUp() override {
        // The base fixture must have built the engine context before the monitor is opened on it.
        // The macro returns from SetUp on a fatal failure, so open_monitor does not run on a
        // half-built context.
        ASSERT_NO_FATAL_FAILURE(EngineTest::SetUp());
        open_monitor();
    }
    // Counts the records on the list without looking at their removed mark, so an interface whose
    // deletion is still deferred counts as cached.
    int links_cached() const {
        int n = 0;
        for (rtm_link *l = ctx->links; l; l = list_next(l)) ++n;
        return n;
    }
};

TEST_F(Engine, NewInterfaceReportsAddedUpCarrierAndFlagsToActiveWatchersOnly) {
    if_watcher();
    // A watcher made with false has not been queried, and until then it is not active. It would
    // write to the same events vector, so the exact comparison below also shows that it stayed
    // silent: any report from it would appear as a second copy.
    netlink_ifcbctx *silent = if_watcher(false);
    (void)silent;
    feed(nc::link(RTM_NEWLINK, 5, "eth0", kRunning));
    EXPECT_EQ(events, (Events{"added eth0", "up eth0", "carrier_on eth0 " + hex(kRunning),
                              "flags eth0 " + hex(kRunning)}));
    EXPECT_EQ(ctx->monitor.iface_msgs, 1u);
    ASSERT_NE(ctx->links, nullptr);
    EXPECT_STREQ(ctx->links->name, "eth0");
    EXPECT_EQ(ctx->links->ifindex, 5);
    EXPECT_EQ(ctx->links->flags, kRunning);
}

// Each case first caches the interface with the old flags, forgets the events of that, and then
// feeds the new flags. What remains in events is the difference alone, in the order the watcher
// hears it: up before carrier, but carrier_off before down, and flags last.
TEST_F(Engine, FlagChangesOfACachedInterface) {
    struct Case {
        const char *name;
        uint32_t from, to;
        Events expected;
    };
    // Going from kDown to kUp reports carrier_off although there was no carrier before: an
    // interface that comes up tells its watchers the carrier state either way. With unchanged
    // flags nothing is reported, not even the flags event.
    const Case cases[] = {
        {"up with carrier", kDown, kRunning,
         {"up e", "carrier_on e " + hex(kRunning), "flags e " + hex(kRunning)}},
        {"up without carrier", kDown, kUp, {"up e", "carrier_off e " + hex(kUp), "flags e " + hex(kUp)}},
        {"down", kRunning, kDown, {"carrier_off e " + hex(kDown), "down e", "flags e " + hex(kDown)}},
        {"carrier comes", kUp, kRunning, {"carrier_on e " + hex(kRunning), "flags e " + hex(kRunning)}},
        {"carrier goes", kRunning, kUp, {"carrier_off e " + hex(kUp), "flags e " + hex(kUp)}},
        {"other flag", kRunning, kRunning | IFF_PROMISC, {"flags e " + hex(kRunning | IFF_PROMISC)}},
        {"no change", kRunning, kRunning, {}},
    };
    if_watcher();
    // Seven cases use the indexes 11 to 17. A fresh index and the RTM_DELLINK at the end of the
    // loop keep one case's record from becoming the starting state of the next.
    int index = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        feed(nc::link(RTM_NEWLINK, ++index, "e", c.from));
        // Drops the reports of the first message of this case and also those of the deletion that
        // ended the previous case.
        events.clear();
        feed(nc::link(RTM_NEWLINK, index, "e", c.to));
        EXPECT_EQ(events, c.expected);
        EXPECT_EQ(link_by_index(ctx, index)->flags, c.to);
        feed(nc::link(RTM_DELLINK, index, "e", c.to));
    }
}

// Three messages that cannot describe an interface. They must be dropped before the counter is
// raised and before anything is cached, so the count, the list and the events are all checked.
TEST_F(Engine, SkippedInterfaceMessagesAreNotCounted) {
    if_watcher();
    ifinfomsg ifi{};
    ifi.ifi_family = AF_INET;
    ifi.ifi_index = 3;
    feed(nc::Msg(RTM_NEWLINK).body(ifi).str(IFLA_IFNAME, "x").bytes());  // not AF_UNSPEC
    feed(nc::link(RTM_NEWLINK, 3, nullptr, kUp));                      // no IFLA_IFNAME
    // The attribute stands where the fixed body should be. With its 4-byte header and 4-byte value
    // it gives 8 bytes of payload, while an ifinfomsg takes 16.
    feed(nc::Msg(RTM_NEWLINK).put(IFLA_IFNAME, uint32_t{0}).bytes());   // body shorter than ifinfomsg
    EXPECT_EQ(ctx->monitor.iface_msgs, 0u);
    EXPECT_EQ(ctx->links, nullptr);
    EXPECT_TRUE(events.empty());
}

// A wireless event arrives as an RTM_NEWLINK too, but it must not be taken for a change of the
// interface. The second message carries another name and other flags on purpose, so that any part
// of it reaching the cache would be seen. It is still counted as an interface message.
TEST_F(Engine, WirelessEventOfACachedInterfaceChangesNothing) {
    if_watcher();
    feed(nc::link(RTM_NEWLINK, 4, "wl0", kRunning));
    events.clear();
    feed(nc::link(RTM_NEWLINK, 4, "wl0x", kDown, true));
    EXPECT_TRUE(events.empty());
    EXPECT_STREQ(ctx->links->name, "wl0");
    EXPECT_EQ(ctx->links->flags, kRunning);
    EXPECT_EQ(ctx->monitor.iface_msgs, 2u);
}

TEST_F(Engine, RenameUpdatesTheCachedName) {
    if_watcher();
    feed(nc::link(RTM_NEWLINK, 4, "old", kDown));
    events.clear();
    feed(nc::link(RTM_NEWLINK, 4, "new", kDown));
    // A watcher without patterns takes both names: it hears the interface changed.
    EXPECT_EQ(events, (Events{"flags new " + hex(kDown)}));
    EXPECT_STREQ(ctx->links->name, "new");
    int index = 0;
    // The look-up by name must follow the rename at once: the new name leads to the same index 4,
    // and the old one finds nothing.
    EXPECT_EQ(ifwatch_find_iface_index_by_name("new", &index), 0);
    EXPECT_EQ(index, 4);
    EXPECT_EQ(ifwatch_find_iface_index_by_name("old", &index), -1);
}

TEST_F(Engine, DeletedInterfaceReportsItsAddressesFirstThenCarrierDownDeleted) {
    if_watcher();
    addr_watcher();
    feed(nc::link(RTM_NEWLINK, 7, "lan", kRunning));
    feed(nc::addr4(RTM_NEWADDR, 7, "192.168.1.1", 24));
    feed(nc::addr6(RTM_NEWADDR, 7, "fd00::1", 64, 100, 200));
    events.clear();
    // The message still carries the running flags, yet carrier_off is expected with kDown: the
    // deletion reports the flags with IFF_UP and IFF_RUNNING taken out. The addresses have to go
    // while the link record still exists, because their reports give its name and index.
    feed(nc::link(RTM_DELLINK, 7, "lan", kRunning));
    // Deferred calls are pushed at the front of their list: the last scheduled runs first.
    EXPECT_EQ(events, (Events{"ip6- lan 7 fd00::1/64", "ip- lan 7 192.168.1.1/24",
                              "carrier_off lan " + hex(kDown), "down lan", "deleted lan"}));
    EXPECT_EQ(ctx->links, nullptr);
}

TEST_F(Engine, InterfaceDeletedAndRecreatedInOneReadKeepsItsRecord) {
    if_watcher();
    feed(nc::link(RTM_NEWLINK, 8, "br0", kRunning));
    // Kept to compare identity later. It stays valid because the record must be revived in place,
    // not freed and allocated again.
    rtm_link *before = ctx->links;
    events.clear();
    // Both messages travel in one datagram, so the deferred deletion has not run when the new link
    // arrives. The engine then clears the removed mark and keeps the record, and the watcher hears
    // a plain deleted and added without down, up or carrier. Fed as two datagrams, the first would
    // have freed the record.
    feed(nc::cat({nc::link(RTM_DELLINK, 8, "br0", kRunning), nc::link(RTM_NEWLINK, 8, "br0", kRunning)}));
    EXPECT_EQ(events, (Events{"deleted br0", "added br0"}));
    EXPECT_EQ(ctx->links, before);
    EXPECT_EQ(before->removed, 0);
    EXPECT_EQ(links_cached(), 1);
}

TEST_F(Engine, QueryReportsOnlyToTheAskerAndSkipsRemovedInterfaces) {
    feed(nc::cat({nc::link(RTM_NEWLINK, 1, "lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING),
                  nc::link(RTM_NEWLINK, 2, "eth0", kUp), nc::link(RTM_NEWLINK, 3, "eth1", kDown)}));
    if_watcher(false);
    netlink_ifcbctx *w = if_watcher(false);
    {
        // eth1 is marked removed while the lock is held: the query must skip it.
        EngineLock lock(ctx);
        // The deletion is given straight to the dispatch while this scope holds the lock. Deferred
        // calls wait until the lock count is back at zero, so the record stays on the list, marked
        // removed, for the query to meet.
        nc::Bytes del = nc::link(RTM_DELLINK, 3, "eth1", kDown);
        netlink_dispatch_datagram(ctx, &ctx->monitor, nl::Bytes(del.data(), del.size()));
        ASSERT_EQ(link_by_index(ctx, 3)->removed, 1);
        EXPECT_EQ(ifwatch_query(w), 0);
        // For eth0, which is up without carrier, a query gives no carrier_off, unlike a flag
        // change to the same state. The other watcher made above was not queried; had it been told
        // too, the lines would appear twice.
        EXPECT_EQ(events, (Events{"added lo", "up lo", "carrier_on lo " + hex(IFF_UP | IFF_LOOPBACK | IFF_RUNNING),
                                  "flags lo " + hex(IFF_UP | IFF_LOOPBACK | IFF_RUNNING), "added eth0", "up eth0",
                                  "flags eth0 " + hex(kUp)}));
        // Must happen before the scope closes, since the release of the lock runs the deferred
        // deletion and its report is what the next check looks for.
        events.clear();
    }
    // The deferred deletion reaches only the watcher that is active.
    EXPECT_EQ(events, (Events{"deleted eth1"}));
}

// Follows one interface through new, changed and deleted addresses. A new or deleted address also
// makes interface watchers hear a flags event with unchanged flags, before the address report,
// whereas an update of a known address gives the address report alone.
TEST_F(Engine, AddressesOfBothFamilies) {
    if_watcher();
    addr_watcher();
    feed(nc::link(RTM_NEWLINK, 9, "wan", kRunning));
    events.clear();
    feed(nc::addr4(RTM_NEWADDR, 9, "10.0.0.2", 8, "wan:1", "10.255.255.255"));
    EXPECT_EQ(events, (Events{"flags wan " + hex(kRunning), "ip+ wan 9 10.0.0.2/8 wan:1"}));
    rtm_ipaddr *r = ctx->links->ipaddrs;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->pub.local, inet_addr("10.0.0.2"));
    EXPECT_EQ(r->pub.address, inet_addr("10.0.0.2"));
    EXPECT_EQ(r->pub.broadcast, inet_addr("10.255.255.255"));
    EXPECT_EQ(r->pub.anycast, 0u);
    EXPECT_EQ(r->pub.flags, IFA_F_PERMANENT);
    events.clear();
    // The same local address and prefix length, this time without label and broadcast, is an
    // update: ip~ is reported without a label, and the record is still r, with no second one
    // behind it.
    feed(nc::addr4(RTM_NEWADDR, 9, "10.0.0.2", 8));
    EXPECT_EQ(events, (Events{"ip~ wan 9 10.0.0.2/8"}));
    EXPECT_EQ(ctx->links->ipaddrs, r);
    EXPECT_EQ(list_next(r), nullptr);
    // The same local address with another prefix is another address of the kernel's.
    events.clear();
    feed(nc::addr4(RTM_NEWADDR, 9, "10.0.0.2", 16));
    EXPECT_EQ(events, (Events{"flags wan " + hex(kRunning), "ip+ wan 9 10.0.0.2/16"}));
    ASSERT_NE(list_next(r), nullptr);
    // New addresses go to the end of the list, so r remains the /8 and the /16 is found behind it.
    EXPECT_EQ(list_next(r)->pub.prefixlen, 16);

    events.clear();
    feed(nc::addr6(RTM_NEWADDR, 9, "2001:db8::2", 64, 1800, 3600));
    EXPECT_EQ(events, (Events{"flags wan " + hex(kRunning), "ip6+ wan 9 2001:db8::2/64"}));
    rtm_ip6addr *r6 = ctx->links->ip6addrs;
    ASSERT_NE(r6, nullptr);
    EXPECT_EQ(r6->pub.preferred, 1800u);
    EXPECT_EQ(r6->pub.valid, 3600u);
    // The last argument leaves the lifetimes out of the message, so the two zeros are not sent.
    // The cache must then hold all ones, the kernel's value for a lifetime without end, and not
    // zero, which would read as already expired.
    feed(nc::addr6(RTM_NEWADDR, 9, "2001:db8::3", 64, 0, 0, false));
    EXPECT_EQ(list_next(r6)->pub.preferred, 0xFFFFFFFFu);
    EXPECT_EQ(list_next(r6)->pub.valid, 0xFFFFFFFFu);

    events.clear();
    feed(nc::addr4(RTM_DELADDR, 9, "10.0.0.2", 16));
    feed(nc::addr6(RTM_DELADDR, 9, "2001:db8::2", 64));
    feed(nc::addr4(RTM_DELADDR, 9, "10.9.9.9", 16));  // not cached: only counted
    EXPECT_EQ(events, (Events{"flags wan " + hex(kRunning), "ip- wan 9 10.0.0.2/16", "flags wan " + hex(kRunning),
                              "ip6- wan 9 2001:db8::2/64"}));
    EXPECT_EQ(ctx->links->ipaddrs, r) << "the /8 stays";
    EXPECT_EQ(list_next(r), nullptr);
    // Five new or changed addresses and three deletions make 8. The deletion of an address that
    // was not cached is among them.
    EXPECT_EQ(ctx->monitor.addr_msgs, 8u);
}

TEST_F(Engine, AddressMessagesThatAreNotCached) {
    ruztest::LogCapture log;
    addr_watcher();
    // An address needs a cached interface to hang on. For an unknown index the message is counted
    // and logged, but neither stored nor reported.
    feed(nc::addr4(RTM_NEWADDR, 44, "10.1.1.1", 24));
    feed(nc::addr6(RTM_NEWADDR, 45, "fd00::5", 64));
    EXPECT_TRUE(log.has("add_ipaddr_to_list: iface 44 not found"));
    EXPECT_TRUE(log.has("add_ip6addr_to_list: iface 45 not found"));
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_PACKET;
    feed(nc::Msg(RTM_NEWADDR).body(ifa).bytes());
    EXPECT_EQ(ctx->monitor.addr_msgs, 2u);  // the other family is not counted
    EXPECT_TRUE(events.empty());
}

TEST_F(Engine, WatcherWithoutIpv4ChangeCallbackHearsNoChange) {
    // The second argument leaves out the callback for a changed IPv4 address. The repeated message
    // is such a change, so it must be passed over quietly, without calling a null pointer and
    // without being reported as a new address instead.
    addr_watcher(true, false);
    feed(nc::link(RTM_NEWLINK, 2, "eth0", kRunning));
    feed(nc::addr4(RTM_NEWADDR, 2, "10.0.0.1", 24));
    feed(nc::addr4(RTM_NEWADDR, 2, "10.0.0.1", 24));
    EXPECT_EQ(events, (Events{"ip+ eth0 2 10.0.0.1/24"}));
}

TEST_F(Engine, AddressRevivedBeforeItsDeletionRanIsKept) {
    addr_watcher();
    feed(nc::link(RTM_NEWLINK, 2, "eth0", kRunning));
    feed(nc::addr4(RTM_NEWADDR, 2, "10.0.0.1", 24));
    events.clear();
    feed(nc::cat({nc::addr4(RTM_DELADDR, 2, "10.0.0.1", 24), nc::addr4(RTM_NEWADDR, 2, "10.0.0.1", 24)}));
    EXPECT_EQ(events, (Events{"ip~ eth0 2 10.0.0.1/24"}));
    EXPECT_NE(ctx->links->ipaddrs, nullptr);
    // Deleted again later: the cancelled entry is re-armed, not linked twice.
    events.clear();
    feed(nc::addr4(RTM_DELADDR, 2, "10.0.0.1", 24));
    EXPECT_EQ(events, (Events{"ip- eth0 2 10.0.0.1/24"}));
    EXPECT_TRUE(ctx->deferred[0].empty());
}

TEST_F(Engine, PatternsSelectInterfacesAndTheLastOneRemovedStopsReports) {
    // Interfaces and addresses are cached before there is any watcher, so what is reported later
    // comes from the cache and not from these messages.
    feed(nc::cat({nc::link(RTM_NEWLINK, 2, "eth0", kRunning), nc::link(RTM_NEWLINK, 3, "wlan0", kRunning)}));
    feed(nc::cat({nc::addr4(RTM_NEWADDR, 2, "10.0.0.1", 24), nc::addr4(RTM_NEWADDR, 3, "10.0.1.1", 24)}));
    netlink_ifaddrcbctx *w = addr_watcher(false);
    // Adding a pattern makes the watcher active and reports the cached addresses that match it, so
    // no query is needed. The result is 0 for a new pattern, 1 for one that is already there and
    // -1 for a failure.
    EXPECT_EQ(ifaddrwatch_add_interface_match(w, "eth*"), 0);
    EXPECT_EQ(events, (Events{"ip+ eth0 2 10.0.0.1/24"}));
    EXPECT_EQ(ifaddrwatch_add_interface_match(w, "eth*"), 1);
    EXPECT_EQ(ifaddrwatch_interface_match_exists(w, "eth*"), 1);
    EXPECT_EQ(ifaddrwatch_interface_match_exists(w, "wlan*"), 0);
    events.clear();
    feed(nc::cat({nc::addr4(RTM_NEWADDR, 2, "10.0.0.9", 24), nc::addr4(RTM_NEWADDR, 3, "10.0.1.9", 24)}));
    EXPECT_EQ(events, (Events{"ip+ eth0 2 10.0.0.9/24"}));
    events.clear();
    EXPECT_EQ(ifaddrwatch_del_interface_match(w, "wlan*"), -1);
    // Taking away the last pattern is not the same as never having had one. A watcher without
    // patterns hears of every interface, but one whose last pattern was removed hears of none, as
    // the address fed next shows.
    EXPECT_EQ(ifaddrwatch_del_interface_match(w, "eth*"), 0);
    feed(nc::addr4(RTM_NEWADDR, 2, "10.0.0.10", 24));
    EXPECT_TRUE(events.empty());

    netlink_ifcbctx *iw = if_watcher(false);
    // Memory short for the first pattern: the watcher keeps watching every interface.
    slab_fail_nth(1);
    // A pattern takes two allocations. The first call fails at the first and the second call at
    // the second, and in both cases the watcher must end with no pattern at all and report
    // nothing.
    EXPECT_EQ(ifwatch_add_interface_match(iw, "wl?n[0-9]"), -1);
    slab_fail_nth(2);
    EXPECT_EQ(ifwatch_add_interface_match(iw, "wl?n[0-9]"), -1);
    slab_fail_nth(0);
    EXPECT_EQ(iw->match, nullptr);
    EXPECT_TRUE(events.empty());
    // The same pattern is accepted once memory is back, so the failed attempts left no trace that
    // would make it count as a duplicate. It matches wlan0, with ? standing for the a and [0-9]
    // for the 0, and it leaves eth0 out.
    EXPECT_EQ(ifwatch_add_interface_match(iw, "wl?n[0-9]"), 0);
    EXPECT_EQ(events, (Events{"added wlan0", "up wlan0", "carrier_on wlan0 " + hex(kRunning),
                              "flags wlan0 " + hex(kRunning)}));
}

TEST_F(Engine, UnknownWatcherContexts) {
    ruztest::LogCapture log;
    // The address of a live object that is no watcher. The engine has to look the pointer up among
    // its watchers before using it, so nothing is read through it as if it were a context.
    auto *bogus_if = reinterpret_cast<netlink_ifcbctx *>(&events);
    auto *bogus_addr = reinterpret_cast<netlink_ifaddrcbctx *>(&events);
    struct Case {
        const char *text;
        int result, expected;
    };
    // The calls run while this table is being filled, which is why the log capture has to exist
    // before it. The texts are matched as the engine writes them, including ifwatchaddr_query. The
    // two match_exists calls answer 0, since they give a yes or no and not a status.
    const Case cases[] = {
        {"ifwatch_query: cbctx not found", ifwatch_query(bogus_if), -1},
        {"ifwatch_set_carrier_cbs: cbctx not found", ifwatch_set_carrier_cbs(bogus_if, ev_con, ev_coff), -1},
        {"ifwatch_add_interface_match: cbctx not found", ifwatch_add_interface_match(bogus_if, "x"), -1},
        {"ifwatch_interface_match_exists: cbctx not found", ifwatch_interface_match_exists(bogus_if, "x"), 0},
        {"ifwatch_del_interface_match: cbctx not found", ifwatch_del_interface_match(bogus_if, "x"), -1},
        {"ifwatch_addr_walk: cbctx not found", ifwatch_addr_walk(bogus_if, "x", nullptr, nullptr, nullptr), -1},
        {"ifwatchaddr_query: cbctx not found", ifaddrwatch_query(bogus_addr), -1},
        {"ifaddrwatch_add_interface_match: cbctx not found", ifaddrwatch_add_interface_match(bogus_addr, "x"), -1},
        {"ifaddrwatch_interface_match_exists: cbctx not found", ifaddrwatch_interface_match_exists(bogus_addr, "x"),
         0},
        {"ifaddrwatch_del_interface_match: cbctx not found", ifaddrwatch_del_interface_match(bogus_addr, "x"), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.result, c.expected);
        EXPECT_EQ(log.count(c.text), 1);
    }
    ifwatch_exit(bogus_if);
    ifaddrwatch_exit(bogus_addr);
    EXPECT_TRUE(log.has("ifwatch_exit: cbctx not found"));
    EXPECT_TRUE(log.has("ifaddrwatch_exit: cbctx not found"));
    // A null context: silent where the operation says so.
    log.clear();
    // A null context fails the same way but leaves no log line, unlike an unknown one.
    EXPECT_EQ(ifwatch_set_carrier_cbs(nullptr, ev_con, ev_coff), -1);
    EXPECT_EQ(ifwatch_addr_walk(nullptr, "x", nullptr, nullptr, nullptr), -1);
    ifwatch_exit(nullptr);
    ifaddrwatch_exit(nullptr);
    EXPECT_TRUE(log.lines().empty()) << log.joined();
}

// Watchers that exit from inside a callback: themselves, or another watcher of the same list.
netlink_ifcbctx *victim;
// The callbacks get the interface name and no user pointer, so they can reach the watcher to end
// only through these globals. A test has to set them before anything can be reported.
netlink_ifcbctx *self_exiting;
void exit_victim(const char *n) {
    events.push_back(std::string("killer ") + n);
    ifwatch_exit(victim);
}
// Ends the watcher whose callback is running, while the engine is still in the middle of reporting
// to it.
void exit_self(const char *n) {
    events.push_back(std::string("self ") + n);
    ifwatch_exit(self_exiting);
}

TEST_F(Engine, WatcherMayExitItselfOrAnotherInsideItsCallback) {
    // The order of creation matters. Watchers are told in list order, so the killer has its turn
    // before the victim, and the engine meets a watcher that was taken away while it walks the
    // list.
    netlink_ifcbctx *killer = ifwatch_init(exit_victim, nullptr, nullptr, nullptr, nullptr);
    victim = ifwatch_init(ev_added, nullptr, nullptr, nullptr, nullptr);
    // Has callbacks for up and flags as well. For a new running interface both would follow added,
    // so their absence from events shows that nothing more is reported after the exit.
    self_exiting = ifwatch_init(exit_self, nullptr, ev_up, nullptr, ev_flags);
    ASSERT_TRUE(killer && victim && self_exiting);
    // The cache is still empty, so these queries make the watchers active without a report. With
    // an interface already cached, the callbacks would fire here and the exits would come too
    // early.
    ASSERT_EQ(ifwatch_query(killer), 0);
    ASSERT_EQ(ifwatch_query(victim), 0);
    ASSERT_EQ(ifwatch_query(self_exiting), 0);
    feed(nc::link(RTM_NEWLINK, 2, "eth0", kRunning));
    // The victim went before its turn; the self-exiting watcher heard "added" and nothing after.
    EXPECT_EQ(events, (Events{"killer eth0", "self eth0"}));
    EXPECT_EQ(ctx->ifwatchers, killer);
    EXPECT_EQ(killer->next, nullptr);
    events.clear();
    // The watcher is gone and the pointer serves only as a value to search for. It is not on the
    // list any more, so the query fails.
    EXPECT_EQ(ifwatch_query(victim), -1);
    ifwatch_exit(killer);
    EXPECT_EQ(ctx->ifwatchers, nullptr);
}

netlink_ifcbctx *query_self;
void exit_during_query(const char *n) {
    events.push_back(std::string("q ") + n);
    ifwatch_exit(query_self);
}

TEST_F(Engine, WatcherExitingDuringItsOwnQueryHearsNothingMore) {
    feed(nc::cat({nc::link(RTM_NEWLINK, 2, "a", kRunning), nc::link(RTM_NEWLINK, 3, "b", kRunning)}));
    query_self = ifwatch_init(exit_during_query, nullptr, ev_up, nullptr, ev_flags);
    // The query walks a and then b. The watcher ends itself at the first report, so neither the up
    // and flags of a nor anything of b may follow. The query still returns 0, because the exit is
    // not a failure of the query.
    ASSERT_EQ(ifwatch_query(query_self), 0);
    EXPECT_EQ(events, (Events{"q a"}));
    EXPECT_EQ(ctx->ifwatchers, nullptr);
}

TEST_F(Engine, FindIfaceIndexByNameConsidersOnlyInterfacesStillThere) {
    feed(nc::cat({nc::link(RTM_NEWLINK, 2, "eth0", kUp), nc::link(RTM_NEWLINK, 3, "eth1", kUp)}));
    // A start value that no look-up would give, so the check for 3 proves that the index was
    // written.
    int index = -7;
    EXPECT_EQ(ifwatch_find_iface_index_by_name("eth1", &index), 0);
    EXPECT_EQ(index, 3);
    // The place for the index may be null when the caller wants to know only whether the interface
    // exists.
    EXPECT_EQ(ifwatch_find_iface_index_by_name("eth0", nullptr), 0);
    EXPECT_EQ(ifwatch_find_iface_index_by_name("", &index), -1);
    EXPECT_EQ(ifwatch_find_iface_index_by_name(nullptr, &index), -1);
    EXPECT_EQ(ifwatch_find_iface_index_by_name("eth2", &index), -1);
    EngineLock lock(ctx);
    // With the lock held, the record of eth1 stays on the list with its removed mark. The look-up
    // by name has to respect that mark, or it would return the index of an interface the kernel no
    // longer has.
    nc::Bytes del = nc::link(RTM_DELLINK, 3, "eth1", kUp);
    netlink_dispatch_datagram(ctx, &ctx->monitor, nl::Bytes(del.data(), del.size()));
    EXPECT_EQ(ifwatch_find_iface_index_by_name("eth1", &index), -1);
}

int walk_ip(void *user, const char *n, int i, const rtm_ipaddr_info *a) {
    events.push_back("w " + std::string(n) + " " + std::to_string(i) + " " + a4(a));
    return *static_cast<int *>(user) == 4 ? 0 : (a->local == inet_addr("10.0.0.2") ? 9 : 0);
}
int walk_ip6(void *, const char *n, int i, const rtm_ip6addr_info *a) {
    events.push_back("w6 " + std::string(n) + " " + std::to_string(i) + " " + a6(a));
    return 0;
}

TEST_F(Engine, AddrWalkVisitsOneInterfaceAndStopsAtANonzeroResult) {
    netlink_ifcbctx *w = if_watcher(false);
    // Each interface stands before its own addresses in the datagram, since an address for an
    // unknown index would be dropped. The address of eth1 is there to show that the walk stays on
    // the interface asked for.
    feed(nc::cat({nc::link(RTM_NEWLINK, 2, "eth0", kUp), nc::addr4(RTM_NEWADDR, 2, "10.0.0.1", 24),
                  nc::addr4(RTM_NEWADDR, 2, "10.0.0.2", 24), nc::addr4(RTM_NEWADDR, 2, "10.0.0.3", 24),
                  nc::addr6(RTM_NEWADDR, 2, "fd00::1", 64), nc::link(RTM_NEWLINK, 3, "eth1", kUp),
                  nc::addr4(RTM_NEWADDR, 3, "10.9.0.1", 24)}));
    events.clear();
    int mode = 4;
    EXPECT_EQ(ifwatch_addr_walk(w, "eth0", &mode, walk_ip, walk_ip6), 0);
    EXPECT_EQ(events, (Events{"w eth0 2 10.0.0.1/24", "w eth0 2 10.0.0.2/24", "w eth0 2 10.0.0.3/24",
                              "w6 eth0 2 fd00::1/64"}));
    events.clear();
    mode = 9;
    EXPECT_EQ(ifwatch_addr_walk(w, "eth0", &mode, walk_ip, walk_ip6), 9);
    EXPECT_EQ(events, (Events{"w eth0 2 10.0.0.1/24", "w eth0 2 10.0.0.2/24"}));
    events.clear();
    // A null callback skips its family. The mode is still 9, but nothing can stop the walk,
    // because walk_ip6 ignores it.
    EXPECT_EQ(ifwatch_addr_walk(w, "eth0", &mode, nullptr, walk_ip6), 0);
    EXPECT_EQ(events, (Events{"w6 eth0 2 fd00::1/64"}));
    ruztest::LogCapture log;
    EXPECT_EQ(ifwatch_addr_walk(w, "nope", &mode, walk_ip, walk_ip6), -1);
    EXPECT_EQ(ifwatch_addr_walk(w, nullptr, &mode, walk_ip, walk_ip6), -1);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"ifwatch_addr_walk: wrong interface nope",
                                                     "ifwatch_addr_walk: wrong interface "}));
    // The walks that finished, stopped early or found no interface must all have given the lock
    // back. A count left above zero would hold back every later deferred deletion.
    EXPECT_EQ(ctx->lock_count, 0u);
}

TEST_F(Engine, MalformedDatagramsAreRejectedWithTheirTextsAndChangeNothing) {
    if_watcher();
    feed(nc::link(RTM_NEWLINK, 2, "eth0", kRunning));
    events.clear();
    nc::Bytes good = nc::link(RTM_NEWLINK, 3, "eth1", kRunning);
    // Overwrites a native-order field of a copy of b.
    auto patched = [](nc::Bytes b, size_t off, auto value) {
        // The type of value decides how many bytes are written, which is why the callers spell out
        // uint16_t for attribute lengths and uint32_t for message lengths. The copy is taken by
        // value, so good stays intact for the following cases.
        if (off + sizeof value <= b.size()) std::memcpy(&b[off], &value, sizeof value);
        return b;
    };
    auto with_len = [&](const nc::Bytes &b, uint32_t len) { return patched(b, 0, len); };
    // The name attribute (at 32, after the header and ifinfomsg) runs past the message, or is empty.
    nc::Bytes bad_attr = patched(good, 32, uint16_t{200});
    // An attribute's length includes its own 4-byte header, so 0 is impossible. A parser that
    // stepped forward by it would stay on the same attribute forever.
    nc::Bytes zero_attr = patched(good, 32, uint16_t{0});
    nc::Bytes short_error = nc::error(1, 0, 0);
    // An error message is a 16-byte header followed by a 4-byte error and a 16-byte copy of the
    // request's header, 36 bytes together. Cut to 32, it lacks the last 4. Its length field is set
    // to 32 as well, so it passes the general length check and reaches the one for errors.
    short_error = with_len(nc::Bytes(short_error.begin(), short_error.begin() + 32), 32);
    struct Case {
        const char *name;
        nc::Bytes bytes;
        std::vector<std::string> log;
    };
    // The % stands for the port id, known only at run time and put in below. The two attribute
    // cases expect no log line: the message as a whole is well formed and merely yields no usable
    // name. In the case with the unaligned tail, the valid first message repeats the cached state
    // of eth0 and so causes no event.
    const Case cases[] = {
        {"short header", nc::Bytes(good.begin(), good.begin() + 10), {"netlink[%]: error: data remain size 10"}},
        {"nlmsg_len past the end", with_len(good, static_cast<uint32_t>(good.size() + 4)),
         {"netlink[%]: error: data remain size " + std::to_string(good.size())}},
        {"nlmsg_len below the header", with_len(good, 12),
         {"netlink[%]: error: data remain size " + std::to_string(good.size())}},
        {"attribute length past the message", bad_attr, {}},
        {"zero-length attribute", zero_attr, {}},
        {"unaligned tail", nc::cat({nc::link(RTM_NEWLINK, 2, "eth0", kRunning), nc::Bytes{1, 2}}),
         {"netlink[%]: error: data remain size 2"}},
        {"truncated error message", short_error, {"netlink[%]: error: message truncated"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ruztest::LogCapture log;
        unsigned long iface_before = ctx->monitor.iface_msgs;
        feed(c.bytes);
        std::vector<std::string> want;
        for (std::string l : c.log) want.push_back(l.replace(l.find('%'), 1, std::to_string(ctx->monitor.portid)));
        EXPECT_EQ(log.lines(), want);
        EXPECT_EQ(links_cached(), 1);
        EXPECT_TRUE(events.empty());
        // A bad datagram may still contain one good message, as the one with the tail of 2 bytes
        // does, so the counter may grow by one but not more.
        EXPECT_LE(ctx->monitor.iface_msgs, iface_before + 1);
    }
}

// A dump the kernel cut short (an error in its end) or that ran while the tables changed
// (NLM_F_DUMP_INTR) asks for everything to be read again; a clean end does not.
TEST_F(Engine, ADumpCutShortOrInterruptedAsksForAResynchronisation) {
    const struct {
        const char *name;
        int32_t error;
        uint16_t flags;
        uint32_t want;
    } rows[] = {
        {"clean end", 0, 0, 0},
        {"interrupted", 0, NLM_F_DUMP_INTR, kResyncAll},
        {"cut short", -EMSGSIZE, 0, kResyncAll},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A wish left over from the previous row would make a clean end look like a request for
        // resynchronisation.
        netlink_resync_cancel(ctx);
        feed(nc::done(7, ctx->monitor.portid, row.error, row.flags));
        EXPECT_EQ(ctx->resync_want, row.want);
        EXPECT_EQ(ctx->resync_timer != nullptr, row.want != 0) << "a resynchronisation is due";
    }
    // The last row leaves a timer pending, which has to go before the test ends.
    netlink_resync_cancel(ctx);
}

TEST_F(Engine, AcknowledgementsAndErrorsCompleteTheirRequests) {
    ruztest::LogCapture log;
    const uint32_t pid = ctx->monitor.portid;
    // Records a request as if it had been sent, without sending anything. An answer finds it by
    // sequence number and port id, so both must agree with those in the crafted replies.
    auto remember = [&](uint32_t seq, uint16_t type, const char *text) {
        nlmsghdr h{};
        h.nlmsg_type = type;
        h.nlmsg_seq = seq;
        h.nlmsg_pid = pid;
        return rtm_sentreq_remember(ctx, h, text);
    };
    ASSERT_EQ(remember(1, RTM_NEWADDR, "add 10.0.0.1 eth0"), 0);
    ASSERT_EQ(remember(2, RTM_NEWADDR, "add 10.0.0.2 eth0"), 0);
    ASSERT_EQ(remember(3, RTM_NEWADDR, "add 10.0.0.3 eth0"), 0);
    ASSERT_EQ(remember(4, RTM_GETRULE, "getrule"), 0);
    ASSERT_EQ(remember(5, RTM_GETLINK, "getlink"), 0);
    // Four answers with different outcomes: an acknowledgement is silent, EEXIST is silent because
    // the address is already there, ENODEV is logged with the text of its request, and EOPNOTSUPP
    // for the rule dump is not logged but noted in no_advanced_routing. The single expected log
    // line checks all four at once.
    feed(nc::error(1, pid, 0));
    feed(nc::error(2, pid, -EEXIST));
    feed(nc::error(3, pid, -ENODEV));
    feed(nc::error(4, pid, -EOPNOTSUPP, 0, RTM_GETRULE));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{std::string("netlink: add 10.0.0.3 eth0: ") + strerror(ENODEV)}));
    EXPECT_EQ(ctx->no_advanced_routing, 1);
    // The dump's end completes its request.
    feed(nc::done(5, pid));
    EXPECT_EQ(ctx->sentreqs, nullptr);
    log.clear();
    // No request has the number 9, so there is no text to name, and both the acknowledgement and
    // the error are logged under the name of the socket instead.
    feed(nc::error(9, pid, 0));
    feed(nc::error(9, pid, -ENOENT));
    const std::string name = ctx->monitor.name;
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"netlink(" + name + "): no request found for ack",
                                                     "netlink(" + name + "): no request found for error: " +
                                                         strerror(ENOENT)}));
    // An error number whose negation does not exist is still an error, not undefined behaviour.
    log.clear();
    // Errors arrive negated, and the negation of INT_MIN does not fit in an int. The engine is
    // expected to use INT_MAX in its place, as the text of the message shows.
    feed(nc::error(9, pid, INT_MIN));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "netlink(" + name + "): no request found for error: " + strerror(INT_MAX));
}

TEST_F(Engine, AnAckWithMultiGoesOnAndAnErrorEndsTheDatagram) {
    if_watcher();
    ruztest::LogCapture log;
    // The link after each of these control messages tells whether reading went on. Here
    // NLM_F_MULTI on the acknowledgement lets it continue, so eth0 is cached.
    feed(nc::cat({nc::error(1, 0, 0, NLM_F_MULTI), nc::link(RTM_NEWLINK, 2, "eth0", kUp)}));
    EXPECT_EQ(links_cached(), 1);
    // Without NLM_F_MULTI the acknowledgement ends the datagram. The next two end it as well: an
    // error does so even with the flag, and so does the end of a dump. The count of cached links
    // therefore stays at 1.
    feed(nc::cat({nc::error(1, 0, 0), nc::link(RTM_NEWLINK, 3, "eth1", kUp)}));
    feed(nc::cat({nc::error(1, 0, -EINVAL, NLM_F_MULTI), nc::link(RTM_NEWLINK, 4, "eth2", kUp)}));
    feed(nc::cat({nc::done(1, 0), nc::link(RTM_NEWLINK, 5, "eth3", kUp)}));
    EXPECT_EQ(links_cached(), 1);
    EXPECT_EQ(ctx->monitor.unknown_msgs, 0u);
    // Types the engine has no handler for are counted, and nothing else happens. The
    // acknowledgements, errors and dump end above were not counted here.
    feed(nc::Msg(NLMSG_NOOP).bytes());
    feed(nc::Msg(RTM_NEWNSID).bytes());
    EXPECT_EQ(ctx->monitor.unknown_msgs, 2u);
}

TEST_F(Engine, RequestRecordsThatCannotBeMadeAreReported) {
    ruztest::LogCapture log;
    nlmsghdr h{};
    slab_fail_nth(1);
    // Remembering a request takes two allocations, and the number in the log line tells which one
    // failed. After a failure of the second, the record from the first must not stay on the list.
    EXPECT_EQ(rtm_sentreq_remember(ctx, h, "getlink"), -1);
    slab_fail_nth(2);
    EXPECT_EQ(rtm_sentreq_remember(ctx, h, "getaddr"), -1);
    slab_fail_nth(0);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"netlink: can't remember: getlink (1)",
                                                     "netlink: can't remember: getaddr (2)"}));
    EXPECT_EQ(ctx->sentreqs, nullptr);
}

TEST_F(Engine, AllocationFailuresDropTheMessageAndKeepTheCacheConsistent) {
    if_watcher();
    addr_watcher();
    ruztest::LogCapture log;
    slab_fail_nth(1);
    feed(nc::link(RTM_NEWLINK, 2, "eth0", kRunning));
    slab_fail_nth(0);
    EXPECT_TRUE(log.has("netlink: add_iface: failed"));
    EXPECT_EQ(ctx->links, nullptr);
    // The interface is not cached, but the other reports of the message still happen.
    EXPECT_EQ(events, (Events{"up eth0", "carrier_on eth0 " + hex(kRunning), "flags eth0 " + hex(kRunning)}));
    // The same message again, now with memory. The failed attempt left nothing behind, so the
    // interface is cached as new.
    feed(nc::link(RTM_NEWLINK, 2, "eth0", kRunning));
    events.clear();
    slab_fail_nth(1);
    // The first allocation belongs to the IPv4 address. Its loss must not end the datagram: the
    // IPv6 address behind it is still stored.
    feed(nc::cat({nc::addr4(RTM_NEWADDR, 2, "10.0.0.1", 24), nc::addr6(RTM_NEWADDR, 2, "fd00::1", 64)}));
    slab_fail_nth(0);
    EXPECT_TRUE(log.has("add_ipaddr_to_list: no memory"));
    EXPECT_EQ(ctx->links->ipaddrs, nullptr);
    EXPECT_NE(ctx->links->ip6addrs, nullptr);
    slab_fail_nth(1);
    feed(nc::addr6(RTM_NEWADDR, 2, "fd00::2", 64));
    slab_fail_nth(0);
    EXPECT_TRUE(log.has("add_ip6addr_to_list: no memory"));
    // The first IPv6 address is alone on its list, so the failed second one was not linked in
    // part.
    EXPECT_EQ(list_next(ctx->links->ip6addrs), nullptr);
    slab_fail_nth(1);
    EXPECT_EQ(ifwatch_init(ev_added, nullptr, nullptr, nullptr, nullptr), nullptr);
    slab_fail_nth(1);
    EXPECT_EQ(ifaddrwatch_init(ev_ip_add, nullptr, nullptr, nullptr, nullptr), nullptr);
    slab_fail_nth(0);
    EXPECT_TRUE(log.has("ifwatch_init: no memory"));
    EXPECT_TRUE(log.has("ifaddrwatch_init: no memory"));
}

TEST_F(Engine, LookupByIndexStaysRightAsTheCacheGrowsAndShrinks) {
    // Indexes are multiples of 7, which leaves gaps between them, and each name holds the counter
    // so that a look-up can be checked against the right record. The failure is lifted after every
    // message, so it can hit only the one at 65.
    for (int i = 1; i <= 300; ++i) {
        // The index cannot grow at 65 (memory short): look-ups must not care.
        if (i == 65) slab_fail_nth(2);  // the record, then the index
        feed(nc::link(RTM_NEWLINK, i * 7, ("if" + std::to_string(i)).c_str(), kUp));
        slab_fail_nth(0);
    }
    ASSERT_EQ(links_cached(), 300);
    // Removes the odd ones, 150 of 300. The name in the message is x and fits none of them, so the
    // deletion has to go by index.
    for (int i = 1; i <= 300; i += 2) feed(nc::link(RTM_DELLINK, i * 7, "x", kUp));
    for (int i = 1; i <= 300; ++i) {
        rtm_link *l = link_by_index(ctx, i * 7);
        if (i % 2) {
            EXPECT_EQ(l, nullptr) << i;
        } else {
            ASSERT_NE(l, nullptr) << i;
            EXPECT_EQ(l->ifindex, i * 7);
            EXPECT_EQ(std::string(l->name), "if" + std::to_string(i));
        }
    }
    // 8 is no multiple of 7 and lies between the used indexes 7 and 14, so it must find nothing,
    // not a neighbour.
    EXPECT_EQ(link_by_index(ctx, 8), nullptr);
    EXPECT_EQ(links_cached(), 150);
}

// Route queries waiting for their answer (the query side records them like this).
struct QueryAnswer {
    int calls = 0;
    int err = 0;
    bool had_result = false;
    netlink_route_get_result result{};
};
QueryAnswer answer;
// Takes errno first among the results, before anything else can change it, and copies the result
// so that the test does not depend on how long the engine keeps it. A null result means the query
// ended in an error.
void on_route(const netlink_route_get_result *r, void *, void *, void *) {
    ++answer.calls;
    answer.err = errno;
    answer.had_result = r != nullptr;
    if (r) answer.result = *r;
}

// Puts a query on the waiting list without sending it. Sequence number and the monitor's port id
// are what an answer is matched by. The record then belongs to the list, and completing the query
// takes it off again.
rtm_sentget *pending_query(netlink_ctx *ctx, uint32_t seq, uint32_t family, void *user = nullptr) {
    auto *q = record_alloc<rtm_sentget>(kRtmSentget);
    q->request.nlmsg_seq = seq;
    q->request.nlmsg_pid = ctx->monitor.portid;
    q->query.family = family;
    q->callback = on_route;
    cbcontext_setup(&q->cbctx, nullptr);
    if (user) {
        // Holds the user data for as long as the query waits. This is what lets the engine notice
        // at the answer that the owner has freed the data, and leave the callback alone.
        cbdata_lock(user);
        q->user[0] = user;
    }
    list_append(ctx->sentgets, q, kRtmSentget);
    return q;
}

nc::Bytes route_answer(uint32_t seq, uint32_t pid, uint8_t family, const void *dst, const void *gw, size_t alen,
                       uint32_t oif) {
    rtmsg rt{};
    rt.rtm_family = family;
    nc::Msg m(RTM_NEWROUTE, 0, seq, pid);
    // The preferred source gets the same value as the gateway, so a test expects gw for both. alen
    // is 4 for IPv4 and 16 for IPv6 and must fit family.
    m.body(rt).attr(RTA_DST, dst, alen).attr(RTA_GATEWAY, gw, alen).attr(RTA_PREFSRC, gw, alen);
    if (oif) m.put(RTA_OIF, oif);
    return m.bytes();
}

TEST_F(Engine, RouteQueryAnswersCompleteTheirQueryAndAreNotCached) {
    answer = {};
    // The answer carries only the interface index; the name wan0 in the result comes from the
    // cached link with index 6.
    feed(nc::link(RTM_NEWLINK, 6, "wan0", kUp));
    const uint32_t pid = ctx->monitor.portid;
    pending_query(ctx, 40, AF_INET);
    uint32_t dst = inet_addr("192.0.2.7"), gw = inet_addr("10.0.0.1");
    feed(route_answer(40, pid, AF_INET, &dst, &gw, 4, 6));
    EXPECT_EQ(answer.calls, 1);
    ASSERT_TRUE(answer.had_result);
    EXPECT_EQ(answer.result.family, static_cast<uint32_t>(AF_INET));
    EXPECT_EQ(answer.result.addr.v4.dst, dst);
    EXPECT_EQ(answer.result.addr.v4.gateway, gw);
    EXPECT_EQ(answer.result.addr.v4.prefsrc, gw);
    EXPECT_EQ(answer.result.oif, 6u);
    EXPECT_STREQ(answer.result.ifname, "wan0");
    EXPECT_EQ(ctx->monitor.route_msgs, 1u);
    EXPECT_EQ(ctx->sentgets, nullptr);

    // IPv6: a gateway equal to the destination reads as none; no RTA_OIF gives "?".
    answer = {};
    pending_query(ctx, 41, AF_INET6);
    uint8_t d6[16];
    inet_pton(AF_INET6, "2001:db8::7", d6);
    feed(route_answer(41, pid, AF_INET6, d6, d6, 16, 0));
    ASSERT_EQ(answer.calls, 1);
    EXPECT_EQ(std::memcmp(answer.result.addr.v6.dst, d6, 16), 0);
    const uint8_t zero[16] = {};
    EXPECT_EQ(std::memcmp(answer.result.addr.v6.gateway, zero, 16), 0);
    EXPECT_STREQ(answer.result.ifname, "?");

    // An error answers without a result, errno set to the error.
    answer = {};
    pending_query(ctx, 42, AF_INET);
    feed(nc::error(42, pid, -ENETUNREACH));
    EXPECT_EQ(answer.calls, 1);
    EXPECT_FALSE(answer.had_result);
    EXPECT_EQ(answer.err, ENETUNREACH);

    // Callback data freed meanwhile: no call, the record still goes.
    answer = {};
    void *data = slab_dmalloc(8, __FILE__, __LINE__);
    pending_query(ctx, 43, AF_INET, data);
    // The owner frees the data while the query still holds it. The answer that follows must not
    // reach a callback whose data is gone, but it must still clear the query from the list.
    slab_cbcontext_free(data, __FILE__, __LINE__);
    feed(route_answer(43, pid, AF_INET, &dst, &gw, 4, 6));
    EXPECT_EQ(answer.calls, 0);
    EXPECT_EQ(ctx->sentgets, nullptr);
    // The answers 40, 41 and 43 are route messages, the last one although its callback was not
    // called. The reply to 42 was an error message and does not count here.
    EXPECT_EQ(ctx->monitor.route_msgs, 3u);
}

// The exit closes the sockets the answers would come on: the queries still waiting go without a
// call, and the user words they locked are the callers' again.
TEST_F(Engine, TheExitDropsTheRouteQueriesStillWaiting) {
    answer = {};
    constexpr const char *kUserTag = "engine-test-query-user";
    void *data = slab_dmalloc(8, kUserTag, __LINE__);
    pending_query(ctx, 50, AF_INET, data);
    pending_query(ctx, 51, AF_INET6);
    close_engine();
    EXPECT_EQ(ctx->sentgets, nullptr);
    EXPECT_EQ(answer.calls, 0);
    EXPECT_EQ(slab_blocks_in_use(kRecordSource), 0) << "query records left";
    // Unlocked: the caller's free releases the block at once.
    slab_cbcontext_free(data, kUserTag, __LINE__);
    EXPECT_EQ(slab_blocks_in_use(kUserTag), 0);
}

struct TcReport {
    std::string name;
    uint32_t major, minor;
    tc_stats stats;
};
std::vector<TcReport> tc_reports;
void on_tc(const char *n, uint32_t major, uint32_t minor, const void *stats) {
    TcReport r{n, major, minor, {}};
    // Copies a whole tc_stats whatever the size of the attribute was. The engine must therefore
    // hand over a full-sized block even for a short one.
    std::memcpy(&r.stats, stats, sizeof r.stats);
    tc_reports.push_back(r);
}

TEST_F(Engine, TrafficControlStatisticsReachTheirCallbacks) {
    feed(nc::link(RTM_NEWLINK, 3, "eth0", kUp));
    tc_reports.clear();
    ctx->tc_class_info_cb = on_tc;
    ctx->tc_qdisc_info_cb = on_tc;
    struct Case {
        uint16_t type;
        uint32_t handle, major, minor;
    };
    // A handle normally splits into its upper and lower 16 bits: 0x00010002 gives 1 and 2, and
    // 0x2A gives 0 and 0x2A. Two values are reported differently: all ones for a class becomes 0
    // and 0, and zero for a queueing discipline becomes all ones in both parts.
    const Case cases[] = {
        {RTM_NEWTCLASS, 0xFFFFFFFFu, 0, 0},
        {RTM_NEWQDISC, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {RTM_NEWTCLASS, 0x0000002Au, 0, 0x2A},
        {RTM_NEWQDISC, 0x00010002u, 1, 2},
    };
    tc_stats st{};
    // Eight different bytes, so a counter cut to 32 bits or put together in the wrong order cannot
    // pass.
    st.bytes = 0x0102030405060708ull;
    st.packets = 9;
    st.drops = 3;
    st.backlog = 77;
    for (const Case &c : cases) {
        tcmsg tc{};
        tc.tcm_ifindex = 3;
        tc.tcm_handle = c.handle;
        feed(nc::Msg(c.type).body(tc).put(TCA_STATS, st).bytes());
    }
    tcmsg tc{};
    tc.tcm_ifindex = 3;
    feed(nc::Msg(RTM_NEWQDISC).body(tc).bytes());  // no TCA_STATS: nothing reported
    tc_stats head{};
    head.bytes = 5;
    head.packets = 6;
    head.drops = 7;
    // 12 bytes cover the 8 of bytes and the 4 of packets. The 7 in drops lies behind the cut and
    // is not sent, so the report must give 0 for it.
    feed(nc::Msg(RTM_NEWTCLASS).body(tc).attr(TCA_STATS, &head, 12).bytes());  // bytes and packets only
    ctx->tc_class_info_cb = ctx->tc_qdisc_info_cb = nullptr;
    ASSERT_EQ(tc_reports.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tc_reports[i].name, "eth0");
        EXPECT_EQ(tc_reports[i].major, cases[i].major);
        EXPECT_EQ(tc_reports[i].minor, cases[i].minor);
        EXPECT_EQ(tc_reports[i].stats.bytes, st.bytes);
        EXPECT_EQ(tc_reports[i].stats.backlog, 77u);
    }
    // A short block: its bytes, then zeros.
    EXPECT_EQ(tc_reports[4].stats.bytes, 5u);
    EXPECT_EQ(tc_reports[4].stats.packets, 6u);
    EXPECT_EQ(tc_reports[4].stats.drops, 0u);
    // Four cases, one message without statistics and one with a short block make 6. Only five of
    // them led to a report.
    EXPECT_EQ(ctx->monitor.tcinfo_msgs, 6u);
}

TEST_F(Engine, DumpRequestsAreDescribedByTypeAndNotSentWhenTheyCannotBeRemembered) {
    // The texts go into the log and the request records. A type without a name of its own is
    // described by its number, as RTM_GETQDISC with 38 shows.
    const std::pair<uint16_t, const char *> cases[] = {
        {RTM_GETLINK, "getlink"}, {RTM_GETADDR, "getaddr"}, {RTM_GETROUTE, "getroute"}, {RTM_GETRULE, "getrule"},
        {RTM_GETNEIGH, "getfdb"}, {RTM_GETMDB, "getmdb"},   {RTM_GETQDISC, "type38"},
    };
    const unsigned long sent = ctx->monitor.handle->tx_packets;
    for (const auto &[type, text] : cases) {
        SCOPED_TRACE(text);
        ruztest::LogCapture log;
        const uint32_t seq = ctx->monitor.seq;
        slab_fail_nth(1);
        // The request is remembered before it is sent. When that fails nothing may go out, since
        // its answer could not be matched to anything; the unchanged packet counter after the loop
        // confirms it.
        EXPECT_EQ(netlink_dump_request(ctx, &ctx->monitor, AF_PACKET, type), -1);
        slab_fail_nth(0);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{std::string("netlink: can't remember: ") + text + " (1)"}));
        // The sequence number is used up even though the request was not sent, so the next request
        // gets a new one.
        EXPECT_EQ(ctx->monitor.seq, seq + 1);
    }
    EXPECT_EQ(ctx->monitor.handle->tx_packets, sent);
    // A zeroed socket has no handle. The request is refused and leaves no record waiting for an
    // answer that cannot come.
    netlink_sock closed{};
    EXPECT_EQ(netlink_dump_request(ctx, &closed, AF_PACKET, RTM_GETLINK), -1);
    EXPECT_EQ(ctx->sentreqs, nullptr);
}

// Every request goes out through one send path: exactly the builder's bytes, and nothing at all
// for a message the builder could not hold.
TEST_F(Engine, RequestsSendExactlyTheBuiltMessageAndNothingWhenItDidNotFit) {
    uint8_t body[16] = {AF_PACKET};
    // Room for the 16-byte header and 8 bytes more, while the body takes 16. The builder remembers
    // the failure, and the send must refuse on that ground and not send the part that did fit.
    uint8_t small[24];
    nl::MsgBuilder overflowed(small, RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK, ++ctx->monitor.seq, ctx->monitor.portid);
    EXPECT_FALSE(overflowed.put_body(body, sizeof body));
    const unsigned long packets = ctx->monitor.handle->tx_packets, bytes = ctx->monitor.handle->tx_bytes;
    {
        ruztest::LogCapture log;
        EXPECT_EQ(netlink_request_send(ctx, &ctx->monitor, overflowed, "getlink"), -1);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{std::string("netlink(") + ctx->monitor.name +
                                                         "): request does not fit (getlink)"}));
    }
    EXPECT_EQ(ctx->monitor.handle->tx_packets, packets);
    EXPECT_EQ(ctx->sentreqs, nullptr);

    // A larger buffer than the message: only the message's own bytes go out. (A get of no
    // interface: the kernel answers with an error that this test does not read.)
    uint8_t big[256];
    std::memset(big, 0xEE, sizeof big);
    nl::MsgBuilder b(big, RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK, ++ctx->monitor.seq, ctx->monitor.portid);
    ASSERT_TRUE(b.put_body(body, sizeof body));
    EXPECT_EQ(netlink_request_send(ctx, &ctx->monitor, b, "getlink"), 0);
    EXPECT_EQ(ctx->monitor.handle->tx_packets, packets + 1);
    // The message is 32 bytes long, 16 of header and 16 of body, in a buffer of 256. Growth by 256
    // would mean that the fill bytes behind the message had gone out too.
    EXPECT_EQ(ctx->monitor.handle->tx_bytes - bytes, b.size());
    EXPECT_EQ(b.size(), sizeof(nlmsghdr) + sizeof body);
    ASSERT_NE(ctx->sentreqs, nullptr);
    EXPECT_EQ(ctx->sentreqs->request.nlmsg_seq, ctx->monitor.seq);
    // Takes the record away by hand, as the reply that would normally complete it is not read. The
    // result 0 also shows that it was stored under this sequence number and port id.
    EXPECT_EQ(rtm_sentreq_forget(ctx, ctx->monitor.seq, ctx->monitor.portid, 0), 0);
}

// | MDBA_MDB | MDBA_MDB_ENTRY | MDBA_MDB_ENTRY_INFO: br_mdb_entry |: only that shape is an entry.
// Nested attributes of other types, even ones whose payload would read as an entry, are skipped.
TEST_F(Engine, MulticastDatabaseWalkReadsOnlyEntryInfosInsideEntries) {
    // The entries are equal but for the last byte of the group address, so the cached group tells
    // which of them was read: 1 is the proper one, 2 and 3 are those to be skipped.
    auto entry = [](uint8_t last) {
        br_mdb_entry be{};
        be.ifindex = 7;
        be.state = MDB_TEMPORARY;
        be.addr.proto = htons(ETH_P_IP);
        const uint8_t group[4] = {239, 1, 1, last};
        std::memcpy(&be.addr.u.ip4, group, sizeof group);
        return be;
    };
    uint8_t buf[512];
    nl::MsgBuilder b(buf, RTM_NEWMDB, 0, 0, 0);
    br_port_msg bp{};
    bp.family = AF_BRIDGE;
    // The bridge comes from this header and the port from the entry inside. The different numbers
    // 6 and 7 would show a mix-up of the two.
    bp.ifindex = 6;
    b.put_body(&bp, sizeof bp);
    const size_t mdb = b.begin_nest(MDBA_MDB);
    size_t n = b.begin_nest(MDBA_MDB_ENTRY);
    b.put(MDBA_MDB_ENTRY_INFO, entry(1));
    b.put(MDBA_MDB_ENTRY_INFO + 1, entry(2));  // not an entry info
    b.end_nest(n);
    n = b.begin_nest(MDBA_MDB_ENTRY + 1);  // not an entry
    b.put(MDBA_MDB_ENTRY_INFO, entry(3));
    b.end_nest(n);
    // Nests are closed from the inside out, so that the length of the outer one covers the inner
    // ones already finished.
    b.end_nest(mdb);
    // The results of the single puts are not looked at. The builder keeps a failure once it
    // happened, so one check after the last step is enough.
    ASSERT_FALSE(b.failed());
    const auto bytes = b.bytes();
    feed(nc::Bytes(bytes.begin(), bytes.end()));
    ASSERT_NE(ctx->mdbs, nullptr);
    EXPECT_EQ(ctx->mdbs->pub.bridge, 6u);
    EXPECT_EQ(ctx->mdbs->pub.port, 7u);
    EXPECT_EQ(ctx->mdbs->pub.group.family, AF_INET);
    const uint8_t want[4] = {239, 1, 1, 1};
    EXPECT_EQ(std::memcmp(ctx->mdbs->pub.group.addr, want, sizeof want), 0);
    EXPECT_EQ(ctx->mdbs->next, nullptr) << "only one entry";
    EXPECT_EQ(ctx->monitor.mdb_msgs, 1u);
}

TEST_F(Engine, DeferredDeletionOutsideProcessingIsABug) {
    ruztest::LogCapture log;
    feed(nc::link(RTM_NEWLINK, 2, "eth0", kUp));
    // Called with no lock held, so no release is coming that would run the deferred call. The
    // misuse is logged, but the call is scheduled nevertheless and waits for the next lock and
    // release, which the empty scope below provides.
    rtm_call_delete(ctx, ctx->links, ctx->links, 1, delete_link);
    EXPECT_TRUE(log.has("rtm_call_delete: not locked"));
    EXPECT_NE(ctx->links, nullptr);  // still scheduled, runs when lock_count next returns to 0
    { EngineLock lock(ctx); }
    EXPECT_EQ(ctx->links, nullptr);
}

TEST_F(Engine, ShowInformationOfAFreshEngine) {
    std::string out;
    feed(nc::link(RTM_NEWLINK, 2, "eth0", kUp));
    netlink_show_information(print_to_string, &out);
    char head[256];
    std::snprintf(head, sizeof head, "recvmsg_bufsiz    %10zd\nnetlink_so_rcvbuf %10d\nsocket %s:\n   rcvbuf         %10d bytes\n   # iface msgs   %10lu\n",
                  static_cast<ssize_t>(ctx->recv_bufsize), ctx->so_rcvbuf, ctx->monitor.name, ctx->monitor.rcvbuf, 1ul);
    // Only the beginning of the report is compared, up to the interface counter, which is 1 for
    // the one link fed above.
    EXPECT_EQ(out.substr(0, std::strlen(head)), head);
    EXPECT_NE(out.find("socket :\n"), std::string::npos);  // the sync socket, never opened here
}

TEST_F(Engine, ContextSizes) {
    long page = sysconf(_SC_PAGESIZE);
    // With pages of 4096 bytes the receive buffer size is 4096 * 256 = 1048576. With pages of
    // 65536 the limit of 8192 applies and gives 2097152.
    size_t want = page < 8192 ? static_cast<size_t>(page) : 8192;
    EXPECT_EQ(ctx->recv_bufsize, 32768u);  // no message of the kernel is longer
    EXPECT_EQ(ctx->so_rcvbuf, static_cast<int>(want * 256));
}

using EngineDeathTest = Engine;

// The suite name ends in DeathTest, which makes GoogleTest run it before the other suites.
TEST_F(EngineDeathTest, CorruptedMagicIsACrashReport) {
    feed(nc::link(RTM_NEWLINK, 2, "eth0", kUp));
    // The statement runs in a child process, so the magic is overwritten only there and the parent
    // can still take its intact cache down. The look-up by name has to validate the record before
    // using it, and the pattern expects the validating function and the bad value in the output.
    EXPECT_DEATH(
        {
            ctx->links->magic = 0x12345678;
            ifwatch_find_iface_index_by_name("eth0", nullptr);
        },
        "rtm_link_validate.*netlink: rtm_link magic overwritten 0x12345678: block");
}

}  // namespace
