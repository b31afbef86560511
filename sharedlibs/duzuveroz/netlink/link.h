// Interface and address records of the cache, and the interface and address watcher contexts.
#pragma once

#include <ruzovivirevo/netlink.h>

#include "netlink/ctx.h"
#include "netlink/watcher.h"

// Watcher contexts: magic and list link first, as every guarded record of the engine.
inline constexpr int kIfcbctxLine = __LINE__ + 1;
struct netlink_ifcbctx {
    uint32_t magic;
    netlink_ifcbctx *next;
    uint16_t active;    // 0 until the first query; nothing is reported while 0
    stringlist *match;  // interface-name patterns; null = every interface
    ifwatch_name_fn added, deleted, up, down;
    ifwatch_flags_fn flags_changed, carrier_on, carrier_off;
    uint8_t exited;     // exit called during a notification; freed when it ends
};

inline constexpr int kIfaddrcbctxLine = __LINE__ + 1;
struct netlink_ifaddrcbctx {
    uint32_t magic;
    netlink_ifaddrcbctx *next;
    uint16_t active;
    stringlist *match;
    ifaddrwatch_ip_fn ipaddr_added, ipaddr_changed, ipaddr_deleted;
    ifaddrwatch_ip6_fn ip6addr_added, ip6addr_changed, ip6addr_deleted;
    uint8_t exited;
};

namespace ruz {

inline constexpr RecordType kNetlinkIfcbctx{"netlink_ifcbctx_validate",
                                           "netlink: netlink_ifcbctx magic overwritten 0x%lx: %s", kIfcbctxLine};
inline constexpr RecordType kNetlinkIfaddrcbctx{"netlink_ifaddrcbctx_validate",
                                               "netlink: netlink_ifaddrcbctx magic overwritten 0x%lx: %s",
                                               kIfaddrcbctxLine};

// Interface and address watchers hear only interfaces their patterns match (no list: every
// interface); the interface's name is the first argument of each of their callbacks.
inline bool watcher_matches(const stringlist *match, const char *name) { return !match || stringlist_shin(match, name); }
struct NameWatcherKind : WatcherKindBase {
    template <class W>
    static void release(W *w) {
        stringlist_free(w->match);
    }
    template <class W, class... Args>
    static bool hears(const W &w, const char *name, const Args &...) {
        return watcher_matches(w.match, name);
    }
};
template <>
struct WatcherKind<netlink_ifcbctx> : NameWatcherKind {
    static constexpr const RecordType &type = kNetlinkIfcbctx;
};
template <>
struct WatcherKind<netlink_ifaddrcbctx> : NameWatcherKind {
    static constexpr const RecordType &type = kNetlinkIfaddrcbctx;
};

struct rtm_ipaddr;
struct rtm_ip6addr;

// One interface, in links in order of first appearance.
struct rtm_link : rtm_call {
    char name[16];
    int ifindex;
    uint32_t flags;         // ifi_flags
    uint32_t mtu;           // IFLA_MTU, 0 until told
    rtm_ipaddr *ipaddrs;    // in order of appearance
    rtm_ip6addr *ip6addrs;
    uint8_t removed;        // from RTM_DELLINK until the deferred deletion runs
    rtm_link *hash_next;    // chain of the ifindex index
    uint32_t mark;          // generation that last confirmed it (ctx.h)
};
inline constexpr RecordType kRtmLink{"rtm_link_validate", "netlink: rtm_link magic overwritten 0x%lx: %s", __LINE__};

struct rtm_ipaddr : rtm_call {
    rtm_link *link;
    rtm_ipaddr_info pub;
    uint32_t mark;
};
inline constexpr RecordType kRtmIpaddr{"rtm_ipaddr_validate", "netlink: rtm_ipaddr magic overwritten 0x%lx: %s", __LINE__};

struct rtm_ip6addr : rtm_call {
    rtm_link *link;
    rtm_ip6addr_info pub;
    uint32_t mark;
};
inline constexpr RecordType kRtmIp6addr{"rtm_ip6addr_validate", "netlink: rtm_ip6addr magic overwritten 0x%lx: %s",
                                      __LINE__};

// Interface look-ups of the cache: by index through the ifindex index, by name along the list.
// The cached interface with that index (removed ones included; an index is never cached twice);
// null when none.
rtm_link *link_by_index(netlink_ctx *ctx, int ifindex);
// The first cached interface of that name, one marked removed only with removed_too; null when
// none.
rtm_link *link_by_name(netlink_ctx *ctx, const char *name, bool removed_too);

// A look-up that polls: when find() does not find the interface, its news may still wait unread
// on the monitor socket, so the socket is polled once and find() asked again.
//
// The poll reads and dispatches whatever is queued, and so runs other watchers' callbacks in the
// middle of the caller's work. That is safe: inside a read of the monitor socket the poll reads
// nothing (the receive path does not nest on a socket); the poll raises lock_count, so no record
// is freed under a caller that holds the lock, and a caller without it holds no record; a
// watcher that exits meanwhile is only marked while a notification is in progress, and every
// notification walks its list afresh and skips exited watchers; a callback that closes the
// engine leaves the sockets closed, which the send path checks before it sends.
template <class Find>
rtm_link *link_polled(Find find) {
    if (rtm_link *l = find()) return l;
    netlink_poll();
    return find();
}
// Frees the ifindex index (the context destructor; emptied caches free it themselves).
void link_index_free(netlink_ctx *ctx);
// Creates or refreshes the cached interface (reporting as the link handler says); null when a
// new record cannot be allocated.
rtm_link *add_iface(netlink_ctx *ctx, int ifindex, const char *name, uint32_t flags);

// A cached interface l (already under its new name) was renamed from old_name: watchers whose
// patterns matched only the old name hear it (and its addresses) go, those matching only the
// new name hear it come, those matching both hear it changed.
void link_renamed_notify(netlink_ctx *ctx, const rtm_link *l, const char *old_name);

// Deferred delete functions (run by rtm_call_run).
void delete_link(netlink_ctx *ctx, void *arg);
void delete_ipaddr(netlink_ctx *ctx, void *arg);
void delete_ip6addr(netlink_ctx *ctx, void *arg);

}  // namespace ruz
