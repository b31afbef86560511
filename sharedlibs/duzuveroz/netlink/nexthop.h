// Nexthop objects (RTM_NEWNEXTHOP / RTM_DELNEXTHOP): the kernel's shared nexthops and groups that
// routes name by id (RTA_NH_ID) instead of carrying their own. They are cached so that a route
// that names one is cached with the nexthops the object holds, whether or not the kernel expands
// them into the route's messages (net.ipv4.nexthop_compat_mode), and so that what the kernel does
// to the routes of an object without a word (it removes an object's IPv4 routes with the object,
// and removes objects and their routes when their link goes down) is done to the cache too.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "netlink/ctx.h"

namespace ruz {

struct rtm_nexthop : rtm_call {
    uint32_t id;        // NHA_ID
    uint32_t mark;      // generation that last confirmed it (ctx.h)
    int oif;            // NHA_OIF; -1 for a group or a blackhole
    uint8_t family;     // nh_family: AF_INET or AF_INET6 (of the gateway); AF_UNSPEC for a group
    uint8_t blackhole;  // NHA_BLACKHOLE
    uint16_t nmembers;  // a group: the count of ids in members
    uint8_t gateway[16];  // NHA_GATEWAY (4 or 16 bytes by family), zeros when absent
    uint32_t *members;  // a group: its members' ids, in the kernel's order (owned); else null
};
inline constexpr RecordType kRtmNexthop{"rtm_nexthop_validate", "netlink: rtm_nexthop magic overwritten 0x%lx: %s",
                                        __LINE__};

// One path of a nexthop object as a route through it has it: the output interface (-1: none)
// and the gateway of its family (zeros: none).
struct NexthopLeg {
    int oif;
    uint8_t family;
    uint8_t gateway[16];
};

// The cached object of that id; null when none.
rtm_nexthop *nexthop_by_id(netlink_ctx *ctx, uint32_t id);
// The paths of the object of that id into legs (a single nexthop: one; a group: each member's, in
// the group's order; at most max). Returns their count, or -1 when the object or a member is not
// cached.
int nexthop_legs(netlink_ctx *ctx, uint32_t id, NexthopLeg *legs, int max);
// The most paths a route through one object is cached with (the kernel's group limit is 256).
constexpr int kMaxNexthopLegs = 256;

// Routes (route.cpp): those that name one of ids take the object's paths again (paths no longer
// in it go, reported deleted; new ones come, reported added); those that name id go with it.
void routes_nexthops_changed(netlink_ctx *ctx, const uint32_t *ids, size_t n);
void routes_nexthop_gone(netlink_ctx *ctx, uint32_t id);

// The resynchronisation's sweep and the tear-down (nexthop.cpp).
void nexthops_sweep_stale(netlink_ctx *ctx);
void nexthops_schedule_all(netlink_ctx *ctx);
// Joins the monitor socket to the nexthop group, which the legacy group mask of the bind cannot
// name.
void netlink_nexthops_join(netlink_sock *monitor);

}  // namespace ruz
