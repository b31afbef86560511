// Policy rule requests (add, delete) and the walk over the cached rules.
#include <cerrno>
#include <cstring>

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "export.h"
#include "netlink/change.h"
#include "nl/nlmsg.h"
#include "netlink/route.h"
#include "netlink/walk.h"

namespace ruz {

namespace {

// Turns the plain arguments of the exported add and delete calls into one rule message and,
// alongside it, a one-line text for the log. Both directions meet in rule_update: rule_header
// settles the fixed header, the attributes follow, and command_send takes message and text
// together. An action's table number is split between the two stages, so rule_header and the
// attribute code have to agree on where it goes. The walk sends nothing and hands the context's
// cached rules to a callback.
constexpr size_t kRuleRequestSize = 1052;
static_assert(sizeof(fib_rule_hdr) == 12, "the rule message's family header");

// The library's rule action codes (those of the cached rules), by code: the header's action and
// the description's piece.
struct RuleAction {
    uint8_t action;
    const char *piece;  // null: none
};
// The position in this array is the action code, so the order of the rows matters and kNoAction
// must equal their number. Code 2, for example, gives FR_ACT_GOTO and the text " goto %u".
constexpr RuleAction kRuleActions[] = {
    {FR_ACT_NOP, nullptr},         {FR_ACT_TO_TBL, " table %u"},    {FR_ACT_GOTO, " goto %u"},
    {FR_ACT_BLACKHOLE, " blackhole"}, {FR_ACT_UNREACHABLE, " unreachable"}, {FR_ACT_PROHIBIT, " prohibit"},
};
constexpr uint32_t kNoAction = 6;  // and above: FR_ACT_UNSPEC, nothing said

// The exported add calls fill this by position, so the order of the fields must match their lists.
// A null pointer, or a zero tos or fwmark, leaves that selector out of the rule. The pointers are
// borrowed for the duration of the call. For a goto, table holds the target priority rather than a
// table.
struct RuleArgs {
    uint32_t priority;
    uint8_t invert;
    const void *src;
    int src_len;
    const void *dst;
    int dst_len;
    uint8_t tos;
    uint32_t fwmark, fwmask;
    const char *iifname, *oifname;
    uint32_t action, table;
};

// FRA_SRC / FRA_DST: the address of the rule's family, with its text (no prefix length).
void put_rule_addr(nl::MsgBuilder &b, Description &d, uint16_t type, uint8_t family, const void *addr,
                   const char *piece) {
    inaddr a{};
    a.family = family;
    // Any family but AF_INET counts as 16 bytes, so addr must point to at least that many.
    size_t n = family == AF_INET ? 4 : 16;
    std::memcpy(a.addr, addr, n);
    b.put_attr(type, a.addr, n);
    d.add(piece, csock_inaddr2str(&a));
}

// The rule message's family header: a table below 256 of action 1 goes in the header, a larger
// one in FRA_TABLE with the header's table 0; a goto has table 0.
fib_rule_hdr rule_header(uint16_t type, uint8_t family, const RuleArgs &r) {
    fib_rule_hdr h{};
    h.family = family;
    // The default for an add whose action names no table, such as blackhole. A delete starts from
    // no table, so that it does not narrow the match to the main one.
    h.table = type == RTM_NEWRULE ? RT_TABLE_MAIN : RT_TABLE_UNSPEC;
    if (r.invert) h.flags |= FIB_RULE_INVERT;
    // A length without an address is ignored, so the header never announces a prefix that has no
    // FRA_SRC attribute.
    if (r.src) h.src_len = static_cast<uint8_t>(r.src_len);
    if (r.dst) h.dst_len = static_cast<uint8_t>(r.dst_len);
    h.tos = r.tos;
    h.action = r.action < kNoAction ? kRuleActions[r.action].action : uint8_t{FR_ACT_UNSPEC};
    // The header's field has 8 bits: table 254 is stored here as it is, while table 300 leaves 0
    // here and travels in FRA_TABLE.
    if (h.action == FR_ACT_TO_TBL) h.table = r.table < 256 ? static_cast<uint8_t>(r.table) : uint8_t{RT_TABLE_UNSPEC};
    if (h.action == FR_ACT_GOTO) h.table = RT_TABLE_UNSPEC;
    return h;
}

// Message and description grow in step, so that a logged failure shows the selectors that were
// asked for. Returns -1 without sending when the kernel is known to lack policy rules.
int rule_update(netlink_ctx *ctx, uint16_t type, uint8_t family, const RuleArgs &r) {
    const bool add = type == RTM_NEWRULE;
    uint8_t buf[kRuleRequestSize] = {};
    nl::MsgBuilder b = command_builder(
        ctx, buf, type, static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ECHO | (add ? NLM_F_REPLACE | NLM_F_CREATE : 0)));
    const fib_rule_hdr h = rule_header(type, family, r);
    // The family header has to precede the attributes, which the kernel looks for right behind it.
    b.put_body(&h, sizeof h);
    Description d;
    d.add(add ? "ip6rule add" : "ip6rule del");
    // Sent even when it is 0, since a delete carries no other attribute to identify the rule.
    b.put(FRA_PRIORITY, r.priority);
    d.add(" pref %u", r.priority);
    if (r.invert) d.add(" not");
    if (r.src) put_rule_addr(b, d, FRA_SRC, family, r.src, " from %s");
    if (r.dst) put_rule_addr(b, d, FRA_DST, family, r.dst, " to %s");
    // Only the text is extended here, because the tos value already sits in the family header.
    if (r.tos) d.add(" tos %d", r.tos);
    // A mask is looked at only together with a nonzero mark; with mark 5 and mask 0 only
    // FRA_FWMARK is sent.
    if (r.fwmark) {
        b.put(FRA_FWMARK, r.fwmark);
        d.add(" fwmark %u", r.fwmark);
        if (r.fwmask) {
            b.put(FRA_FWMASK, r.fwmask);
            d.add("/%u", r.fwmask);
        }
    }
    if (r.iifname) {
        b.put_string(FRA_IIFNAME, r.iifname);
        d.add(" iif %s", r.iifname);
    }
    if (r.oifname) {
        b.put_string(FRA_OIFNAME, r.oifname);
        d.add(" oif %s", r.oifname);
    }
    // The table number is passed for every piece; those without a %u, such as " blackhole", ignore
    // the extra argument.
    if (r.action < kNoAction && kRuleActions[r.action].piece) d.add(kRuleActions[r.action].piece, r.table);
    // The counterpart of the header's 0 for large tables; both tests must keep the same limit of
    // 256.
    if (h.action == FR_ACT_TO_TBL && r.table >= 256) b.put(FRA_TABLE, r.table);
    if (h.action == FR_ACT_GOTO) b.put(FRA_GOTO, r.table);
    // This flag is set by rtm_sentreq_forget once a rule dump was refused with EOPNOTSUPP. The
    // test comes after the description is complete so that the log line names the whole rule.
    if (ctx->no_advanced_routing) {
        errno = EOPNOTSUPP;
        syserror("%s", d.c_str());
        return -1;
    }
    return command_send(ctx, b, d.c_str());
}

int rule_add(const char *fn, uint8_t family, const RuleArgs &r) {
    netlink_ctx *ctx = open_ctx(fn);
    return ctx ? rule_update(ctx, RTM_NEWRULE, family, r) : -1;
}

int rule_del(const char *fn, uint8_t family, uint32_t priority) {
    netlink_ctx *ctx = open_ctx(fn);
    RuleArgs r{};
    r.priority = priority;
    // Becomes FR_ACT_UNSPEC with table 0, so the priority and the family alone select the rule to
    // delete.
    r.action = kNoAction;
    return ctx ? rule_update(ctx, RTM_DELRULE, family, r) : -1;
}

}  // namespace

}  // namespace ruz

using namespace ruz;

extern "C" RUZ_EXPORT int netlink_rule_add_ipv4(uint32_t priority, uint8_t invert, const void *src, int src_len,
                                                const void *dst, int dst_len, uint8_t tos, uint32_t fwmark,
                                                uint32_t fwmask, const char *iifname, const char *oifname,
                                                uint32_t action, uint32_t table) {
    // __func__ is taken here rather than in rule_add, so that open_ctx receives the name of the
    // exported function.
    return rule_add(__func__, AF_INET,
                    {priority, invert, src, src_len, dst, dst_len, tos, fwmark, fwmask, iifname, oifname, action, table});
}

extern "C" RUZ_EXPORT int netlink_rule_add_ipv6(uint32_t priority, uint8_t invert, const void *src, int src_len,
                                                const void *dst, int dst_len, uint8_t tos, uint32_t fwmark,
                                                uint32_t fwmask, const char *iifname, const char *oifname,
                                                uint32_t action, uint32_t table) {
    return rule_add(__func__, AF_INET6,
                    {priority, invert, src, src_len, dst, dst_len, tos, fwmark, fwmask, iifname, oifname, action, table});
}

extern "C" RUZ_EXPORT int netlink_rule_del_ipv4(uint32_t priority) { return rule_del(__func__, AF_INET, priority); }

extern "C" RUZ_EXPORT int netlink_rule_del_ipv6(uint32_t priority) { return rule_del(__func__, AF_INET6, priority); }

// Returns 0 when there is no context or no callback, otherwise the result of walk_list. Any family
// other than AF_INET walks the IPv6 rules. The callback sees just the public part of each record.
extern "C" RUZ_EXPORT int netlink_rule_walk(uint32_t family, void *user, netlink_rule_walk_fn cb) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx || !cb) return 0;
    return walk_list(ctx, family == AF_INET ? ctx->rules4 : ctx->rules6, kRtmRule,
                     [&](rtm_rule *r) { return cb(user, &r->pub); });
}
