// Policy rule messages: the IPv4 and IPv6 rule caches, ordered by priority, and the reports to
// the rule watchers of each family.
#include <cstring>

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "netlink/attrs.h"
#include "netlink/route.h"
#include "netlink/routeindex.h"

namespace ruz {

namespace {

// The engine's action codes, by the header's action.
uint32_t action_code(uint8_t action) {
    switch (action) {
    case FR_ACT_TO_TBL: return 1;
    case FR_ACT_GOTO: return 2;
    case FR_ACT_NOP: return 0;
    case FR_ACT_BLACKHOLE: return 3;
    case FR_ACT_UNREACHABLE: return 4;
    case FR_ACT_PROHIBIT: return 5;
    default: return 6;
    }
}

// FRA_SRC / FRA_DST of an IPv4 or IPv6 rule, tagged with the rule's family.
void rule_addr(const RuleAttrs &a, int type, uint8_t family, inaddr &out) {
    size_t n = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
    nl::Bytes p = a[static_cast<size_t>(type)];
    if (n == 0 || p.size() != n) return;
    out.family = family;
    std::memcpy(out.addr, p.data(), n);
}

void build_rule(const fib_rule_hdr &h, const RuleAttrs &a, rtm_rule_info &p) {
    p.family = h.family;
    a.get_exact(FRA_PRIORITY, p.priority);
    if (h.flags & FIB_RULE_INVERT) p.rule_flags |= RTM_RULE_INVERT;
    if (a.has(FRA_SRC)) {
        p.rule_flags |= RTM_RULE_HAS_SRC;
        rule_addr(a, FRA_SRC, h.family, p.src);
        p.src_len = h.src_len;
    }
    if (a.has(FRA_DST)) {
        p.rule_flags |= RTM_RULE_HAS_DST;
        rule_addr(a, FRA_DST, h.family, p.dst);
        p.dst_len = h.dst_len;
    }
    if (a.get_string(FRA_IIFNAME, p.iifname, 16)) p.rule_flags |= RTM_RULE_HAS_IIF;
    if (a.get_string(FRA_OIFNAME, p.oifname, 16)) p.rule_flags |= RTM_RULE_HAS_OIF;
    p.tos = h.tos;
    a.get_exact(FRA_FWMARK, p.fwmark);
    a.get_exact(FRA_FWMASK, p.fwmask);
    p.action = action_code(h.action);
    // The header's table byte says RT_TABLE_COMPAT for every table above 255; FRA_TABLE has the id.
    if (p.action == 1 && !a.get_exact(FRA_TABLE, p.table))
        p.table = h.table;
    else if (p.action == 2)
        a.get_exact(FRA_GOTO, p.table);
    if (h.flags & FIB_RULE_IIF_DETACHED) p.state_flags |= RTM_RULE_IIF_DETACHED;
    if (h.flags & FIB_RULE_OIF_DETACHED) p.state_flags |= RTM_RULE_OIF_DETACHED;
    if (p.action == 2 && (h.flags & FIB_RULE_UNRESOLVED)) p.state_flags |= RTM_RULE_UNRESOLVED;
}

// The identity of a rule: what the kernel compares when it deletes one. The detached and
// unresolved states are not part of it, they change while the rule stays.
bool same_rule(const rtm_rule_info &x, const rtm_rule_info &y) {
    return x.family == y.family && x.priority == y.priority && x.action == y.action && x.table == y.table &&
           x.rule_flags == y.rule_flags && std::memcmp(&x.src, &y.src, sizeof x.src) == 0 &&
           x.src_len == y.src_len && std::memcmp(&x.dst, &y.dst, sizeof x.dst) == 0 && x.dst_len == y.dst_len &&
           x.tos == y.tos && x.fwmark == y.fwmark && x.fwmask == y.fwmask &&
           std::strcmp(x.iifname, y.iifname) == 0 && std::strcmp(x.oifname, y.oifname) == 0;
}

void rule_notify(netlink_ctx *ctx, bool v4, rulewatch_fn netlink_rulecbctx::*cb, const rtm_rule_info *pub) {
    watchers_notify(ctx, v4 ? ctx->rulewatchers4 : ctx->rulewatchers6, cb, pub);
}

}  // namespace

void delete_rule(netlink_ctx *ctx, void *arg) {
    auto *r = static_cast<rtm_rule *>(arg);
    record_validate(kRtmRule, r);
    if (ctx->route_index) {
        if (r->pub.family == AF_INET)
            ctx->route_index->rules4.unlink(ctx->rules4, r);
        else
            ctx->route_index->rules6.unlink(ctx->rules6, r);
    }
    route_record_free(kRtmRule, r);
    route_indexes_release(ctx);
}

namespace {

// The cached rule with the identity of m that this resynchronisation's dump has not claimed yet
// (two equal rules are two records), one not on its way out; null when none.
rtm_rule *find_unclaimed(netlink_ctx *ctx, bool v4, const rtm_rule &m) {
    if (!ctx->route_index) return nullptr;
    auto &index = v4 ? ctx->route_index->rules4 : ctx->route_index->rules6;
    for (auto it = index.lower_bound(m); index.in_run(it, m); ++it) {
        record_validate(kRtmRule, &*it);
        if (it->mark != ctx->resync_gen && !rtm_call_scheduled(&*it) && same_rule(it->pub, m.pub)) return &*it;
    }
    return nullptr;
}

void remove_rule(netlink_ctx *ctx, rtm_rule *r, uint32_t mark) {
    r->mark = mark;
    rule_notify(ctx, r->pub.family == AF_INET, &netlink_rulecbctx::rule_deleted, &r->pub);
    rtm_call_delete(ctx, r, r, 0, delete_rule);
}

}  // namespace

void netlink_rule_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg) {
    // The monitor hears every rule change (it is joined to the rule groups) and asks for the
    // dump. The same change echoed to the socket that requested it (NLM_F_ECHO) would be cached a
    // second time: rules have no identity that merges the two, the kernel may hold equal rules.
    // A resynchronisation's dump on the sync socket is read like the monitor's.
    if (sock != &ctx->monitor && !resync_from_dump(ctx, sock, kResyncRules)) return;
    fib_rule_hdr h;
    nl::Bytes attrs;
    if (!nl::split_family(msg.body, h, attrs)) return;
    RuleAttrs a(attrs);
    rtm_rule m{};
    build_rule(h, a, m.pub);
    m.mark = resync_mark(ctx, sock, kResyncRules);
    bool v4 = h.family == AF_INET;
    if (msg.header.nlmsg_type == RTM_NEWRULE) {
        // A resynchronisation's dump: a rule already cached is confirmed, silently (rules have
        // no change report), unless a notification told of it meanwhile.
        if (resync_from_dump(ctx, sock, kResyncRules)) {
            if (rtm_rule *r = find_unclaimed(ctx, v4, m)) {
                if (!resync_keep_notified(ctx, r->mark)) {
                    r->pub = m.pub;
                    r->mark = m.mark;
                }
                return;
            }
        }
        route_indexes *ix = route_indexes_get(ctx);
        rtm_rule *r = ix ? route_record_alloc<rtm_rule>(kRtmRule) : nullptr;
        if (!r) {
            errmsg("add_rule_to_list: no memory");
            netlink_record_lost(ctx, kResyncRules);
            route_indexes_release(ctx);
            return;
        }
        r->pub = m.pub;
        r->mark = m.mark;
        // Equal priorities keep their order of arrival: the new rule goes after them.
        auto &index = v4 ? ix->rules4 : ix->rules6;
        index.insert_before(v4 ? ctx->rules4 : ctx->rules6, index.upper_bound(m), r);
        rule_notify(ctx, v4, &netlink_rulecbctx::rule_added, &r->pub);
        return;
    }
    // RTM_DELRULE: the cached rule with the deleted rule's identity, one not already on its way
    // out (two equal rules go one per message). No such rule: nothing to do.
    if (!ctx->route_index) return;
    auto &index = v4 ? ctx->route_index->rules4 : ctx->route_index->rules6;
    for (auto it = index.lower_bound(m); index.in_run(it, m); ++it) {
        record_validate(kRtmRule, &*it);
        if (rtm_call_scheduled(&*it) || !same_rule(it->pub, m.pub)) continue;
        remove_rule(ctx, &*it, m.mark);
        return;
    }
}

void rules_sweep_stale(netlink_ctx *ctx) {
    for (rtm_rule *list : {ctx->rules4, ctx->rules6}) {
        for (rtm_rule *r = list; r; r = list_next(r)) {
            record_validate(kRtmRule, r);
            if (resync_stale(ctx, r->mark) && !rtm_call_scheduled(r)) remove_rule(ctx, r, r->mark);
        }
    }
}

void netlink_rules_join(netlink_sock *monitor) {
    for (int group : {RTNLGRP_IPV4_RULE, RTNLGRP_IPV6_RULE}) {
        if (setsockopt(csock_fileno(monitor->handle), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0)
            syserror("netlink_init: setsockopt(%s,NETLINK_ADD_MEMBERSHIP,%d) failed", monitor->name, group);
    }
}

void rules_schedule_all(netlink_ctx *ctx) {
    for (rtm_rule *list : {ctx->rules4, ctx->rules6}) {
        for (rtm_rule *r = list; r; r = list_next(r)) {
            record_validate(kRtmRule, r);
            rtm_call_delete(ctx, r, r, 0, delete_rule);
        }
    }
}

}  // namespace ruz
