// The per-thread route netlink context: the sockets, caches and watcher lists of one thread's
// engine, its lock and notification scopes, and the cross-file operations of the engine's
// tear-down. Records and lists are in record.h, the sockets and requests in sock.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <ulkcsock.h>

#include "netlink/record.h"
#include "netlink/sock.h"

// Watcher contexts are opaque types of the public header: they live at global scope so that the
// exported functions and the engine name the same types.
struct netlink_ifcbctx;
struct netlink_ifaddrcbctx;
struct netlink_routecbctx;
struct netlink_rulecbctx;
struct netlink_br_fdb_ctx;
struct netlink_br_mdb_ctx;

namespace ruz {

struct rtm_link;
struct rtm_route;
struct rtm_route6;
struct rtm_rule;
struct rtm_mdb;
struct rtm_fdb;
struct rtm_nexthop;
struct route_indexes;

using tc_info_fn = void (*)(const char *ifname, uint32_t major, uint32_t minor, const void *stats);

// Bytes of the per-thread receive buffer to start with (it grows to the longest datagram read).
constexpr size_t kRecvBufSize = nl::kRecvBufMin;

struct netlink_ctx {
    size_t recv_bufsize;  // kRecvBufSize, or more once a longer datagram came
    uint8_t *recv_buf;    // shared by the three sockets
    int so_rcvbuf;        // asked for the monitor socket: the page size (at most 8192) * 256
    netlink_sock monitor;
    netlink_sock sync;
    netlink_sock command;
    rtm_sentreq *sentreqs;
    rtm_sentget *sentgets;
    rtm_link *links;
    int want_all_routes;
    rtm_route *routes;
    rtm_route6 *routes6;
    uint8_t no_advanced_routing;
    uint8_t no_nexthops;  // the nexthop object dump was refused (EOPNOTSUPP): none are read
    rtm_rule *rules4, *rules6;
    rtm_mdb *mdbs;
    rtm_fdb *fdbs;
    rtm_nexthop *nexthops;  // the kernel's nexthop objects (nexthop.h)
    ::netlink_ifcbctx *ifwatchers;
    ::netlink_ifaddrcbctx *ifaddrwatchers;
    ::netlink_routecbctx *routewatchers;
    ::netlink_rulecbctx *rulewatchers4, *rulewatchers6;
    ::netlink_br_fdb_ctx *fdbwatchers;
    ::netlink_br_mdb_ctx *mdbwatchers;
    tc_info_fn tc_class_info_cb, tc_qdisc_info_cb;
    unsigned lock_count;
    DeferStack deferred[2];  // 0: addresses, routes, rules, fdb, mdb; 1: interfaces
    uint8_t defer_short;     // an entry could not be made since the last run (logged once)
    // Depth of watcher notifications in progress; a watcher that exits meanwhile is only marked
    // and freed when the outermost notification ends (watchers_sweep).
    unsigned watch_depth;
    uint8_t watchers_exited;
    // Index of links by ifindex (chained through rtm_link::hash_next); links stays the truth.
    // Without buckets (none allocated yet, or memory short) look-ups walk the list.
    // Set by netlink_exit until the next netlink_init: nothing more is read, even while the
    // streams are still closing (an exit from inside a callback ends the read in progress).
    uint8_t exiting;
    rtm_link **link_buckets;
    uint32_t link_nbuckets;  // a power of two
    uint32_t nlinks;
    // The ordered indexes beside the route and rule lists (route.h); null while they are empty.
    route_indexes *route_index;
    // Resynchronisation with the kernel (resync.cpp): the kinds asked for (ResyncKind bits,
    // coalesced until it runs), those being re-read now, the generation of the running (or last)
    // one, the one interface a route re-read is narrowed to (0: none asked, -1: every route), its
    // timer (owned by the context's block: freeing it disarms the timer), the end of the last
    // one, their count and the last one's duration.
    uint32_t resync_want;
    uint32_t resync_running;
    uint32_t resync_gen;
    int resync_oif;
    ctimer *resync_timer;
    uint64_t resync_last_end_ms;
    unsigned long resyncs;
    unsigned long resync_last_us;
    uint8_t strict_dumps;     // the sync socket filters route dumps (NETLINK_GET_STRICT_CHK)
    uint8_t resync_troubled;  // the running dump: 0, kDumpCut or kDumpRefused
    uint16_t route_groups;    // the last group given to the nexthops of a multipath route
    unsigned long records_lost;  // records the kernel told of that could not be cached
};

// How a resynchronisation's dump went wrong: cut short or changed while it ran (NLM_F_DUMP_INTR,
// an error in its NLMSG_DONE), or refused with an error.
constexpr uint8_t kDumpCut = 1, kDumpRefused = 2;

// What a resynchronisation re-reads.
enum ResyncKind : uint32_t {
    kResyncLinks = 1u << 0,
    kResyncAddrs = 1u << 1,
    kResyncRoutes = 1u << 2,  // both families
    kResyncRules = 1u << 3,
    kResyncFdb = 1u << 4,     // only while watched
    kResyncMdb = 1u << 5,     // only while watched
    kResyncNexthops = 1u << 6,
    kResyncAll = (1u << 7) - 1,
};

// Every cached record carries the generation that last confirmed it. During a resynchronisation
// of its kind, the dump on the sync socket marks what it brings with resync_gen; a notification
// marks what it touches with resync_gen + 1, and wins over the dump (it is newer). What the dump
// did not bring stays below resync_gen and goes when the dump ends.
inline bool resync_from_dump(const netlink_ctx *ctx, const netlink_sock *sock, uint32_t kind) {
    return (ctx->resync_running & kind) && sock == &ctx->sync;
}
inline uint32_t resync_mark(const netlink_ctx *ctx, const netlink_sock *sock, uint32_t kind) {
    return resync_from_dump(ctx, sock, kind) ? ctx->resync_gen : ctx->resync_gen + 1;
}
// The dump may not overwrite a record that a notification touched during the resynchronisation,
// nor bring back one whose deletion a notification announced.
inline bool resync_keep_notified(const netlink_ctx *ctx, uint32_t mark) { return mark == ctx->resync_gen + 1; }
inline bool resync_stale(const netlink_ctx *ctx, uint32_t mark) {
    return mark != ctx->resync_gen && mark != ctx->resync_gen + 1;
}

// Constructor and destructor of the per-thread key (setup.cpp).
void *netlink_ctx_create(size_t size);
void netlink_ctx_destroy(void *block);
// The calling thread's context, made on first use; null when it cannot be made.
netlink_ctx *netlink_ctx_get();

// Raises lock_count for its scope; the deferred calls run when it returns to 0.
class EngineLock {
public:
    explicit EngineLock(netlink_ctx *ctx) : ctx_(ctx) { ++ctx_->lock_count; }
    ~EngineLock() {
        if (--ctx_->lock_count == 0) rtm_call_run(ctx_);
    }
    EngineLock(const EngineLock &) = delete;
    EngineLock &operator=(const EngineLock &) = delete;

private:
    netlink_ctx *ctx_;
};

// Marks a watcher notification in progress (see watch_depth).
class WatchScope {
public:
    explicit WatchScope(netlink_ctx *ctx) : ctx_(ctx) { ++ctx_->watch_depth; }
    ~WatchScope();
    WatchScope(const WatchScope &) = delete;
    WatchScope &operator=(const WatchScope &) = delete;

private:
    netlink_ctx *ctx_;
};

// Name of an interface by index into buf (16 bytes), link.cpp: the cached name, looked up through
// the ifindex index and again after one poll of the monitor socket (see link_polled), then the
// kernel's, else "unknown". Returns buf.
const char *netlink_ifindex2name(netlink_ctx *ctx, int ifindex, char *buf);

// Tear-down of the interface cache (link.cpp): schedules every address and interface.
void netlink_links_schedule_all(netlink_ctx *ctx);
// Routes and rules (route.cpp, rule.cpp): the routes that go with an interface taken down and the
// tear-down of both caches.
void routes_schedule_oif(netlink_ctx *ctx, int oif);
void routes_schedule_all(netlink_ctx *ctx);
void rules_schedule_all(netlink_ctx *ctx);
// Bridge databases (bridgedb.cpp): the tear-down of both caches.
void bridge_db_schedule_all(netlink_ctx *ctx);

// Resynchronisation (resync.cpp): asks for a re-read of kinds (coalesced and rate-limited; runs
// from the event loop); oif narrows a route re-read to one interface where the kernel filters.
void netlink_resync_request(netlink_ctx *ctx, uint32_t kinds, int oif = -1);
// Turns the kernel's strict checking of requests (NETLINK_GET_STRICT_CHK) on or off on sock:
// only with it on does the kernel filter a dump by the attributes it carries; with it on, it
// also refuses requests older code sends. 0 or -1 (the kernel does not have it).
int netlink_strict_check(netlink_sock *sock, bool on);
// The link oif is gone with its routes: a re-read asked for only for its routes is not needed.
void netlink_resync_forget_oif(netlink_ctx *ctx, int oif);
// A record the kernel told of could not be cached (memory was short): counted, and its kinds
// read again when the rate limit allows, so that the cache completes once memory returns.
void netlink_record_lost(netlink_ctx *ctx, uint32_t kinds);
// Cancels a pending one (netlink_exit).
void netlink_resync_cancel(netlink_ctx *ctx);
// The end of a dump (the dispatch calls it): one the kernel cut short or changed while it ran is
// read again.
void netlink_resync_dump_done(netlink_ctx *ctx, const nl::Msg &done);

// The sweeps at the end of a resynchronisation: every record of the kind that the dump did not
// bring (and, for routes, oif > 0: only those through that interface) is removed as if the kernel
// had announced it (link.cpp, addr.cpp, route.cpp, rule.cpp, bridgedb.cpp).
void links_sweep_stale(netlink_ctx *ctx);
void addrs_sweep_stale(netlink_ctx *ctx);
void routes_sweep_stale(netlink_ctx *ctx, int oif);
void rules_sweep_stale(netlink_ctx *ctx);
void bridge_db_sweep_stale(netlink_ctx *ctx, uint32_t kinds);
// Whether a bridge database kind has live watchers (so is cached).
bool bridge_db_watched(netlink_ctx *ctx, uint32_t kind);

// Debug handles of the engine, fetched by netlink_init and netlink_exit.
extern int debug_netlink, debug_netlinkio, debug_netlinkifwatch;

}  // namespace ruz
