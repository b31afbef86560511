// Nexthop object messages: the cache of the kernel's nexthop objects and groups, and what their
// changes do to the routes that name them.
//
// The kernel tells of an object's deletion (RTM_DELNEXTHOP), and of a group that lost a member
// (RTM_NEWNEXTHOP of the group, or its deletion with the last member), but not of the IPv4
// routes it removes with an object, nor (without compat mode) of the routes that now go through
// a replaced object. Those are done here: the routes of a deleted object go, and the routes of a
// changed object or group take its paths again. When a link goes down or away the kernel removes
// its objects and updates their groups without any message: the link's handler asks for the
// objects to be read again (resync.cpp), and the sweep of that re-read does the same here.
//
// Objects are few next to routes and have no watchers: they are freed at once, not deferred.
#include <cstring>

#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "netlink/attrs.h"
#include "netlink/nexthop.h"

namespace ruz {

namespace {

void nexthop_free(rtm_nexthop *nh) {
    slab_cbcontext_free(nh->members, kRecordSource, kRtmNexthop.line);
    record_free(kRtmNexthop, nh);
}

bool same_paths(const rtm_nexthop &a, const rtm_nexthop &b) {
    return a.oif == b.oif && a.family == b.family && a.blackhole == b.blackhole && a.nmembers == b.nmembers &&
           std::memcmp(a.gateway, b.gateway, sizeof a.gateway) == 0 &&
           (a.nmembers == 0 || std::memcmp(a.members, b.members, a.nmembers * sizeof *a.members) == 0);
}

bool has_member(const rtm_nexthop &g, uint32_t id) {
    for (uint16_t i = 0; i < g.nmembers; ++i)
        if (g.members[i] == id) return true;
    return false;
}

// The routes of id and of the groups that hold it take their paths again.
void changed(netlink_ctx *ctx, uint32_t id) {
    uint32_t ids[64];
    size_t n = 0;
    ids[n++] = id;
    for (rtm_nexthop *g = ctx->nexthops; g; g = list_next(g)) {
        if (!has_member(*g, id)) continue;
        if (n == std::size(ids)) {
            routes_nexthops_changed(ctx, ids, n);
            n = 0;
        }
        ids[n++] = g->id;
    }
    routes_nexthops_changed(ctx, ids, n);
}

// The object goes, with its routes; the groups that held it lose it, and a group left empty goes
// as the kernel removes it.
void remove_nexthop(netlink_ctx *ctx, rtm_nexthop *nh) {
    const uint32_t id = nh->id;
    list_unlink(ctx->nexthops, nh);
    nexthop_free(nh);
    routes_nexthop_gone(ctx, id);
    for (rtm_nexthop *g = ctx->nexthops, *next; g; g = next) {
        next = list_next(g);
        if (!has_member(*g, id)) continue;
        uint16_t k = 0;
        for (uint16_t i = 0; i < g->nmembers; ++i)
            if (g->members[i] != id) g->members[k++] = g->members[i];
        g->nmembers = k;
        if (k == 0) {
            const uint32_t gid = g->id;
            list_unlink(ctx->nexthops, g);
            nexthop_free(g);
            routes_nexthop_gone(ctx, gid);
            next = ctx->nexthops;  // the list changed under the walk: start again
        } else {
            uint32_t gid = g->id;
            routes_nexthops_changed(ctx, &gid, 1);
        }
    }
}

// What a message says of an object; false when it names none. A group's members go into
// members (at most max).
bool build(const nhmsg &h, const NexthopAttrs &a, rtm_nexthop &nh, uint32_t *members, size_t max) {
    if (!a.get_exact(NHA_ID, nh.id) || nh.id == 0) return false;
    nh.family = h.nh_family;
    nh.oif = -1;
    a.get_exact(NHA_OIF, nh.oif);
    nh.blackhole = a.has(NHA_BLACKHOLE);
    const nl::Bytes gw = a[NHA_GATEWAY];
    if (gw.size() == 4 || gw.size() == 16) std::memcpy(nh.gateway, gw.data(), gw.size());
    // | nexthop_grp: u32 id, u8 weight, u8 weight_high, u16 reserved | ...
    const nl::Bytes group = a[NHA_GROUP];
    for (size_t at = 0; at + sizeof(nexthop_grp) <= group.size() && nh.nmembers < max; at += sizeof(nexthop_grp)) {
        nexthop_grp e;
        std::memcpy(&e, group.data() + at, sizeof e);
        members[nh.nmembers++] = e.id;
    }
    if (nh.nmembers) nh.family = AF_UNSPEC;
    return true;
}

void new_nexthop(netlink_ctx *ctx, const rtm_nexthop &m, const uint32_t *members, bool dump) {
    rtm_nexthop probe = m;
    probe.members = const_cast<uint32_t *>(members);
    rtm_nexthop *nh = nexthop_by_id(ctx, m.id);
    if (nh && dump && resync_keep_notified(ctx, nh->mark)) return;
    if (nh && same_paths(*nh, probe)) {
        nh->mark = m.mark;
        return;
    }
    uint32_t *copy = nullptr;
    if (m.nmembers) {
        copy = static_cast<uint32_t *>(slab_dmalloc(m.nmembers * sizeof *copy, kRecordSource, kRtmNexthop.line));
        if (!copy) {
            errmsg("add_nexthop_to_list: no memory");
            netlink_record_lost(ctx, kResyncNexthops | kResyncRoutes);
            return;
        }
        std::memcpy(copy, members, m.nmembers * sizeof *copy);
    }
    if (!nh) {
        nh = pooled_record_alloc<rtm_nexthop>(kRtmNexthop);
        if (!nh) {
            slab_cbcontext_free(copy, kRecordSource, kRtmNexthop.line);
            errmsg("add_nexthop_to_list: no memory");
            netlink_record_lost(ctx, kResyncNexthops | kResyncRoutes);
            return;
        }
        list_append(ctx->nexthops, nh, kRtmNexthop);
    }
    slab_cbcontext_free(nh->members, kRecordSource, kRtmNexthop.line);
    nh->id = m.id;
    nh->mark = m.mark;
    nh->oif = m.oif;
    nh->family = m.family;
    nh->blackhole = m.blackhole;
    nh->nmembers = m.nmembers;
    std::memcpy(nh->gateway, m.gateway, sizeof nh->gateway);
    nh->members = copy;
    // A new object has no routes yet, but a route that named it before it was cached (a
    // re-read's order) takes its paths now; a replaced one's routes go through the new paths.
    changed(ctx, nh->id);
}

}  // namespace

rtm_nexthop *nexthop_by_id(netlink_ctx *ctx, uint32_t id) {
    for (rtm_nexthop *nh = ctx->nexthops; nh; nh = list_next(nh)) {
        record_validate(kRtmNexthop, nh);
        if (nh->id == id) return nh;
    }
    return nullptr;
}

int nexthop_legs(netlink_ctx *ctx, uint32_t id, NexthopLeg *legs, int max) {
    const rtm_nexthop *nh = nexthop_by_id(ctx, id);
    if (!nh) return -1;
    auto leg = [](const rtm_nexthop &n, NexthopLeg &out) {
        out.oif = n.blackhole ? -1 : n.oif;
        out.family = n.family;
        std::memcpy(out.gateway, n.gateway, sizeof out.gateway);
    };
    if (!nh->nmembers) {
        if (max < 1) return 0;
        leg(*nh, legs[0]);
        return 1;
    }
    int n = 0;
    for (uint16_t i = 0; i < nh->nmembers && n < max; ++i) {
        const rtm_nexthop *m = nexthop_by_id(ctx, nh->members[i]);
        if (!m) return -1;
        leg(*m, legs[n++]);
    }
    return n;
}

void netlink_nexthop_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg) {
    nhmsg h;
    nl::Bytes attrs;
    if (!nl::split_family(msg.body, h, attrs)) return;
    ++sock->nexthop_msgs;
    NexthopAttrs a(attrs);
    rtm_nexthop m{};
    uint32_t members[kMaxNexthopLegs];
    if (!build(h, a, m, members, std::size(members))) return;
    m.mark = resync_mark(ctx, sock, kResyncNexthops);
    if (msg.header.nlmsg_type == RTM_NEWNEXTHOP) {
        new_nexthop(ctx, m, members, resync_from_dump(ctx, sock, kResyncNexthops));
        return;
    }
    if (rtm_nexthop *nh = nexthop_by_id(ctx, m.id)) remove_nexthop(ctx, nh);
}

void nexthops_sweep_stale(netlink_ctx *ctx) {
    for (rtm_nexthop *nh = ctx->nexthops, *next; nh; nh = next) {
        record_validate(kRtmNexthop, nh);
        next = list_next(nh);
        if (!resync_stale(ctx, nh->mark)) continue;
        remove_nexthop(ctx, nh);
        next = ctx->nexthops;  // groups may have gone with it: start again
    }
}

void nexthops_schedule_all(netlink_ctx *ctx) {
    while (rtm_nexthop *nh = ctx->nexthops) {
        record_validate(kRtmNexthop, nh);
        ctx->nexthops = list_next(nh);
        nexthop_free(nh);
    }
}

void netlink_nexthops_join(netlink_sock *monitor) {
    int group = RTNLGRP_NEXTHOP;
    if (setsockopt(csock_fileno(monitor->handle), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0)
        syserror("netlink_init: setsockopt(%s,NETLINK_ADD_MEMBERSHIP,%d) failed", monitor->name, group);
}

}  // namespace ruz
