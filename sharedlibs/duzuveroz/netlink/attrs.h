// The attribute tables of the route netlink message families. Each table is as large as the
// highest attribute type its handlers read, plus one: later types are skipped unread (an old
// router image must survive a newer kernel), and a type the handlers read must stay below the
// bound, which the static_asserts check against the list of types read.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>

// The C library's in6_addr first: the bridge header brings the kernel's linux/in6.h, whose
// definitions step aside only for a libc header seen before it (not every libc coordinates the
// other way round).
#include <netinet/in.h>

#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/nexthop.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>

#include "nl/nlattr.h"

namespace ruz {

// True when every type read is below bound, and bound is within the kernel's types (max + 1).
constexpr bool attr_bound_holds(size_t bound, size_t kernel_max, std::initializer_list<size_t> read) {
    size_t highest = 0;
    for (size_t t : read) highest = t > highest ? t : highest;
    return highest + 1 == bound && bound <= kernel_max + 1;
}

// Interfaces (link.cpp).
inline constexpr size_t kLinkAttrBound = IFLA_WIRELESS + 1;
static_assert(attr_bound_holds(kLinkAttrBound, IFLA_MAX, {IFLA_IFNAME, IFLA_MTU, IFLA_WIRELESS}));
using LinkAttrs = nl::AttrTable<kLinkAttrBound>;

// Addresses (addr.cpp).
inline constexpr size_t kAddrAttrBound = IFA_CACHEINFO + 1;
static_assert(attr_bound_holds(kAddrAttrBound, IFA_MAX,
                               {IFA_ADDRESS, IFA_LOCAL, IFA_LABEL, IFA_BROADCAST, IFA_ANYCAST, IFA_CACHEINFO}));
using AddrAttrs = nl::AttrTable<kAddrAttrBound>;

// Routes and route query answers (route.cpp, sentreq.cpp); the metrics nested in a route are
// read with the cursor (route.cpp).
inline constexpr size_t kRouteAttrBound = RTA_NH_ID + 1;
static_assert(attr_bound_holds(kRouteAttrBound, RTA_MAX,
                               {RTA_DST, RTA_SRC, RTA_OIF, RTA_GATEWAY, RTA_PRIORITY, RTA_PREFSRC, RTA_METRICS,
                                RTA_MULTIPATH, RTA_TABLE, RTA_NH_ID}));
using RouteAttrs = nl::AttrTable<kRouteAttrBound>;

// Rules (rule.cpp).
inline constexpr size_t kRuleAttrBound = FRA_OIFNAME + 1;
static_assert(attr_bound_holds(kRuleAttrBound, FRA_MAX,
                               {FRA_DST, FRA_SRC, FRA_IIFNAME, FRA_GOTO, FRA_PRIORITY, FRA_FWMARK, FRA_FWMASK,
                                FRA_TABLE, FRA_OIFNAME}));
using RuleAttrs = nl::AttrTable<kRuleAttrBound>;

// Nexthop objects (nexthop.cpp).
inline constexpr size_t kNexthopAttrBound = NHA_GATEWAY + 1;
static_assert(attr_bound_holds(kNexthopAttrBound, NHA_MAX, {NHA_ID, NHA_GROUP, NHA_BLACKHOLE, NHA_OIF, NHA_GATEWAY}));
using NexthopAttrs = nl::AttrTable<kNexthopAttrBound>;

// Traffic-control statistics (tc.cpp).
inline constexpr size_t kTcAttrBound = TCA_STATS + 1;
static_assert(attr_bound_holds(kTcAttrBound, TCA_MAX, {TCA_STATS}));
using TcAttrs = nl::AttrTable<kTcAttrBound>;

// Bridge forwarding entries and multicast database messages (bridgedb.cpp).
inline constexpr size_t kFdbAttrBound = NDA_MASTER + 1;
static_assert(attr_bound_holds(kFdbAttrBound, NDA_MAX, {NDA_DST, NDA_LLADDR, NDA_VLAN, NDA_VNI, NDA_MASTER}));
using FdbAttrs = nl::AttrTable<kFdbAttrBound>;
inline constexpr size_t kMdbAttrBound = MDBA_MDB + 1;
static_assert(attr_bound_holds(kMdbAttrBound, MDBA_MAX, {MDBA_MDB}));
using MdbAttrs = nl::AttrTable<kMdbAttrBound>;

}  // namespace ruz
