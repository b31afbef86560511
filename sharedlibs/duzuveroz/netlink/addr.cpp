// Address records: RTM_NEWADDR / RTM_DELADDR of both families, their reports, and their deferred
// deletion. An IPv6 address is identified within its interface by its local address, an IPv4 one
// by its local address and prefix, as the kernel does.
#include <cstring>

#include <arpa/inet.h>

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "netlink/attrs.h"
#include "netlink/link.h"

namespace ruz {

// Keeps each interface's address lists in step with the kernel's messages and tells watchers what
// changed. netlink_addr_msg picks the family, and the templates do the same work for both through
// the traits Ip4 and Ip6. A new address is added or updated at once, while a removed one is only
// scheduled: delete_addr later unlinks, reports and frees it, unless the address returns first.
// Every message stamps its record with a mark, by which addrs_sweep_stale finds the addresses that
// a resynchronisation did not confirm.
static_assert(sizeof(ifaddrmsg) == 8 && sizeof(ifa_cacheinfo) == 16, "the address message's kernel structures");

namespace {

// Per family: the record type, its public part, how it is read from the message and compared,
// its list in the interface, its callbacks and its texts.
struct Ip4 {
    using Record = rtm_ipaddr;
    using Info = rtm_ipaddr_info;
    static constexpr const RecordType &type = kRtmIpaddr;
    static constexpr const char *not_found = "add_ipaddr_to_list: iface %d not found";
    static constexpr const char *no_memory = "add_ipaddr_to_list: no memory";
    static Record *&list(rtm_link *l) { return l->ipaddrs; }
    // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL the interface's own address;
    // otherwise the two are equal.
    static void build(const AddrAttrs &a, Info &p) {
        a.get_exact(IFA_LOCAL, p.local);
        a.get_exact(IFA_ADDRESS, p.address);
        a.get_exact(IFA_BROADCAST, p.broadcast);
        a.get_exact(IFA_ANYCAST, p.anycast);
    }
    // The kernel's identity of an IPv4 address: the local address, the prefix length and the
    // prefix of the (peer) address; one local address may be there with several prefixes.
    static bool same(const Info &x, const Info &y) {
        // Prefix length 24 gives ~0u << 8, so peers ending in .5 and .9 of one /24 count as the
        // same address. Length 0 is handled apart because shifting 32 bits by 32 is undefined, and
        // lengths over 32 are treated as 32.
        uint32_t mask = x.prefixlen ? htonl(~0u << (32 - (x.prefixlen < 32 ? x.prefixlen : 32))) : 0;
        return x.local == y.local && x.prefixlen == y.prefixlen && ((x.address ^ y.address) & mask) == 0;
    }
    static bool pub_equal(const Info &x, const Info &y) {
        return x.flags == y.flags && x.scope == y.scope && x.prefixlen == y.prefixlen && x.local == y.local &&
               x.address == y.address && x.broadcast == y.broadcast && x.anycast == y.anycast &&
               std::strcmp(x.label, y.label) == 0;
    }
    static constexpr auto added = &netlink_ifaddrcbctx::ipaddr_added;
    static constexpr auto changed = &netlink_ifaddrcbctx::ipaddr_changed;
    static constexpr auto deleted = &netlink_ifaddrcbctx::ipaddr_deleted;
    // The deferred function that remove_addr schedules; it leads back to delete_addr for this
    // family.
    static constexpr rtm_defer_fn remove = delete_ipaddr;
};

struct Ip6 {
    using Record = rtm_ip6addr;
    using Info = rtm_ip6addr_info;
    static constexpr const RecordType &type = kRtmIp6addr;
    static constexpr const char *not_found = "add_ip6addr_to_list: iface %d not found";
    static constexpr const char *no_memory = "add_ip6addr_to_list: no memory";
    static Record *&list(rtm_link *l) { return l->ip6addrs; }
    static void build(const AddrAttrs &a, Info &p) {
        // The kernel sends IFA_LOCAL for IPv6 only when there is a peer. Without the fallback,
        // addresses lacking it would all keep a zero local address, and same() would take them for
        // one.
        if (!a.get_exact(IFA_LOCAL, p.local)) a.get_exact(IFA_ADDRESS, p.local);
        a.get_exact(IFA_ADDRESS, p.address);
        a.get_exact(IFA_BROADCAST, p.broadcast);
        a.get_exact(IFA_ANYCAST, p.anycast);
        ifa_cacheinfo ci;
        if (a.get_prefix(IFA_CACHEINFO, ci)) {
            p.preferred = ci.ifa_prefered;
            p.valid = ci.ifa_valid;
        } else {
            // No lifetimes in the message means the address does not expire, which the kernel
            // writes as all ones.
            p.preferred = p.valid = 0xFFFFFFFFu;
        }
    }
    static bool same(const Info &x, const Info &y) { return std::memcmp(x.local, y.local, sizeof x.local) == 0; }
    // The lifetimes count down on their own: a re-read that finds only them different is no change.
    static bool pub_equal(const Info &x, const Info &y) {
        // Only a switch between finite and infinite lifetime counts: valid going from 3600 to 3590
        // is equal, from 3600 to 0xFFFFFFFF is not.
        return x.flags == y.flags && x.scope == y.scope && x.prefixlen == y.prefixlen &&
               std::memcmp(x.local, y.local, sizeof x.local) == 0 &&
               std::memcmp(x.address, y.address, sizeof x.address) == 0 &&
               std::memcmp(x.broadcast, y.broadcast, sizeof x.broadcast) == 0 &&
               std::memcmp(x.anycast, y.anycast, sizeof x.anycast) == 0 && std::strcmp(x.label, y.label) == 0 &&
               (x.preferred == 0xFFFFFFFFu) == (y.preferred == 0xFFFFFFFFu) &&
               (x.valid == 0xFFFFFFFFu) == (y.valid == 0xFFFFFFFFu);
    }
    static constexpr auto added = &netlink_ifaddrcbctx::ip6addr_added;
    static constexpr auto changed = &netlink_ifaddrcbctx::ip6addr_changed;
    static constexpr auto deleted = &netlink_ifaddrcbctx::ip6addr_deleted;
    static constexpr rtm_defer_fn remove = delete_ip6addr;
};

// Also returns records whose deletion is pending, which is what lets addr_msg revive one.
template <class F>
typename F::Record *find_addr(rtm_link *l, const typename F::Info &p) {
    for (auto *r = F::list(l); r; r = list_next(r)) {
        record_validate(F::type, r);
        if (F::same(r->pub, p)) return r;
    }
    return nullptr;
}

template <class F>
void delete_addr(netlink_ctx *ctx, void *arg) {
    auto *r = static_cast<typename F::Record *>(arg);
    record_validate(F::type, r);
    rtm_link *l = r->link;
    // Reported only if the record was really in the list. It is unlinked before the watchers run
    // and freed after them, since they are handed a pointer into it.
    if (l && list_unlink(F::list(l), r)) watchers_notify(ctx, ctx->ifaddrwatchers, F::deleted, l->name, l->ifindex, &r->pub);
    record_free(F::type, r);
}

// The last address of a family left the interface: the kernel removes the routes through it
// without a word, so they are read again.
template <class F>
void last_of_family_gone(netlink_ctx *ctx, rtm_link *l) {
    for (auto *r = F::list(l); r; r = list_next(r))
        if (!rtm_call_scheduled(r)) return;
    netlink_resync_request(ctx, kResyncRoutes, l->ifindex);
}

template <class F>
void remove_addr(netlink_ctx *ctx, rtm_link *l, typename F::Record *r, uint32_t mark) {
    // Interface watchers hear of an address coming or going as flags_changed, with the flags as
    // they are. On removal they hear it now, while the address watchers wait for the deferred
    // deletion.
    watchers_notify(ctx, ctx->ifwatchers, &netlink_ifcbctx::flags_changed, l->name, l->flags);
    r->mark = mark;
    rtm_call_delete(ctx, r, r, 0, F::remove);
    // Has to follow the scheduling: before it, r itself would still count as a remaining address
    // and the routes would not be read again.
    last_of_family_gone<F>(ctx, l);
}

template <class F>
void addr_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg, const ifaddrmsg &ifa, const AddrAttrs &a) {
    const bool dump = resync_from_dump(ctx, sock, kResyncAddrs);
    const uint32_t mark = resync_mark(ctx, sock, kResyncAddrs);
    typename F::Info p{};
    p.flags = ifa.ifa_flags;
    p.scope = ifa.ifa_scope;
    p.prefixlen = ifa.ifa_prefixlen;
    F::build(a, p);
    a.get_string(IFA_LABEL, p.label, sizeof p.label);
    int ifindex = static_cast<int>(ifa.ifa_index);
    rtm_link *l = link_by_index(ctx, ifindex);
    if (msg.header.nlmsg_type == RTM_NEWADDR) {
        if (!l) {
            // (Its interface could not be cached, or went before its addresses were read.)
            errmsg(F::not_found, ifindex);
            netlink_record_lost(ctx, kResyncLinks | kResyncAddrs);
            return;
        }
        if (auto *r = find_addr<F>(l, p)) {
            if (dump && resync_keep_notified(ctx, r->mark)) return;
            bool differs = !F::pub_equal(r->pub, p);
            r->pub = p;
            r->mark = mark;
            rtm_call_cancel(r);
            if (differs || !dump) watchers_notify(ctx, ctx->ifaddrwatchers, F::changed, l->name, l->ifindex, &r->pub);
            return;
        }
        auto *r = pooled_record_alloc<typename F::Record>(F::type);
        if (!r) {
            errmsg("%s", F::no_memory);
            netlink_record_lost(ctx, kResyncAddrs);
            return;
        }
        r->link = l;
        r->pub = p;
        r->mark = mark;
        list_append(F::list(l), r, F::type);
        watchers_notify(ctx, ctx->ifwatchers, &netlink_ifcbctx::flags_changed, l->name, l->flags);
        watchers_notify(ctx, ctx->ifaddrwatchers, F::added, l->name, l->ifindex, &r->pub);
        return;
    }
    if (!l) return;
    if (auto *r = find_addr<F>(l, p)) remove_addr<F>(ctx, l, r, mark);
}

template <class F>
void sweep_stale(netlink_ctx *ctx, rtm_link *l) {
    for (auto *r = F::list(l); r; r = list_next(r)) {
        record_validate(F::type, r);
        if (resync_stale(ctx, r->mark) && !rtm_call_scheduled(r)) remove_addr<F>(ctx, l, r, r->mark);
    }
}

}  // namespace

void delete_ipaddr(netlink_ctx *ctx, void *arg) { delete_addr<Ip4>(ctx, arg); }
void delete_ip6addr(netlink_ctx *ctx, void *arg) { delete_addr<Ip6>(ctx, arg); }

void netlink_addr_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg) {
    ifaddrmsg ifa;
    nl::Bytes attrs;
    if (!nl::split_family(msg.body, ifa, attrs)) return;
    // Other families are dropped before the socket's address counter is raised.
    if (ifa.ifa_family != AF_INET && ifa.ifa_family != AF_INET6) return;
    ++sock->addr_msgs;
    AddrAttrs a(attrs);
    if (ifa.ifa_family == AF_INET)
        addr_msg<Ip4>(ctx, sock, msg, ifa, a);
    else
        addr_msg<Ip6>(ctx, sock, msg, ifa, a);
}

void addrs_sweep_stale(netlink_ctx *ctx) {
    for (rtm_link *l = ctx->links; l; l = list_next(l)) {
        record_validate(kRtmLink, l);
        // An interface already marked removed gets no address removals or route re-reads from
        // here.
        if (l->removed) continue;
        sweep_stale<Ip4>(ctx, l);
        sweep_stale<Ip6>(ctx, l);
    }
}

}  // namespace ruz
