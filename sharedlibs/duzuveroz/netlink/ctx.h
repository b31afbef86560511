// The per-thread route netlink context, its three sockets, the record header shared by every
// cache and request record, deferred deletion and the engine's internal operations.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <span>

#include <linux/netlink.h>
#include <ulkcsock.h>

#include "netlink/nlattr.h"

// Watcher contexts are opaque types of the public header: they live at global scope so that the
// exported functions and the engine name the same types.
struct netlink_ifcbctx;
struct netlink_ifaddrcbctx;
struct netlink_routecbctx;
struct netlink_rulecbctx;
struct netlink_br_fdb_ctx;
struct netlink_br_mdb_ctx;
struct netlink_route_get_result;

namespace ruz {

struct netlink_ctx;
struct rtm_sentreq;
struct rtm_sentget;
struct rtm_link;
struct rtm_route;
struct rtm_route6;
struct rtm_rule;
struct rtm_mdb;
struct rtm_fdb;
struct route_indexes;

// Every long-lived record of the engine starts with this word ("DDDD").
constexpr uint32_t kMagic = 0x44444444u;
// Source tag of every engine record: its allocation, check and release name it with the line
// where the record type is defined.
constexpr const char *kRecordSource = "sharedlibs/duzuveroz/netlink";

// Describes one magic-guarded record type for its check and its allocation tag.
struct RecordType {
    const char *check;   // "rtm_link_validate"
    const char *format;  // "netlink: rtm_link magic overwritten 0x%lx: %s"
    int line;            // where the type is defined
};

// The crash report of a corrupted record; does not return.
[[noreturn]] void record_magic_overwritten(const RecordType &type, const void *record, uint32_t found);

inline void record_validate(const RecordType &type, const void *record) {
    uint32_t m;
    memcpy(&m, record, sizeof m);
    if (m != kMagic) record_magic_overwritten(type, record, m);
}

// A zero-filled record of type T with its magic set; null when memory is short.
template <class T>
T *record_alloc(const RecordType &type) {
    auto *r = static_cast<T *>(slab_dcalloc(1, sizeof(T), kRecordSource, type.line));
    if (r) r->magic = kMagic;
    return r;
}
inline void record_free(const RecordType &type, void *record) { slab_cbcontext_free(record, kRecordSource, type.line); }

using rtm_defer_fn = void (*)(netlink_ctx *ctx, void *arg);

// Header of every cache and request record, in this order.
struct rtm_call {
    uint32_t magic;
    rtm_call *defer_next;   // link in a deferred-call list
    rtm_defer_fn defer_fn;  // null when none or cancelled
    void *defer_arg;        // non-null exactly while linked into a deferred-call list
    rtm_call *next;         // link in the record's own list
};

// One route netlink socket.
struct netlink_sock {
    csock *handle;  // null while closed
    uint32_t portid;
    char name[48];  // "%s[%lu]": name and port id
    uint32_t seq;   // last sequence number used; incremented before each request
    int read_depth;
    int rcvbuf;     // SO_RCVBUF read back after opening
    unsigned long iface_msgs, addr_msgs, route_msgs, tcinfo_msgs, mdb_msgs, fdb_msgs, unknown_msgs,
        enobufs, msg_trunc;
    // Request sockets (change.cpp): requests sent since their answers were last read, and an
    // overrun seen (answers_lost) with the last sequence number sent before it (lost_upto).
    unsigned answers_due;
    uint8_t answers_lost;
    uint32_t lost_upto;
};

using tc_info_fn = void (*)(const char *ifname, uint32_t major, uint32_t minor, const void *stats);

// The receive buffer: large enough for any datagram the kernel builds for a reader of this size.
constexpr size_t kRecvBufSize = 32768;

struct netlink_ctx {
    size_t recv_bufsize;  // kRecvBufSize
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
    rtm_rule *rules4, *rules6;
    rtm_mdb *mdbs;
    rtm_fdb *fdbs;
    ::netlink_ifcbctx *ifwatchers;
    ::netlink_ifaddrcbctx *ifaddrwatchers;
    ::netlink_routecbctx *routewatchers;
    ::netlink_rulecbctx *rulewatchers4, *rulewatchers6;
    ::netlink_br_fdb_ctx *fdbwatchers;
    ::netlink_br_mdb_ctx *mdbwatchers;
    tc_info_fn tc_class_info_cb, tc_qdisc_info_cb;
    unsigned lock_count;
    rtm_call *deferred_calls[2];  // 0: addresses, routes, rules, fdb, mdb; 1: interfaces
    // Depth of watcher notifications in progress; a watcher that exits meanwhile is only marked
    // and freed when the outermost notification ends (watcher_sweep).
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
    uint8_t strict_dumps;  // the sync socket filters route dumps (NETLINK_GET_STRICT_CHK)
    uint8_t resync_troubled;  // the running dump: 0, kDumpCut or kDumpRefused
    uint16_t route_groups;    // the last group given to the nexthops of a multipath route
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
    kResyncAll = (1u << 6) - 1,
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

// Deferred deletion (defer.cpp).
void rtm_call_delete(netlink_ctx *ctx, void *arg, rtm_call *record, int list, rtm_defer_fn fn);
void rtm_call_run(netlink_ctx *ctx);
// Cancels a scheduled deletion of a record that the kernel confirmed again.
inline void rtm_call_cancel(rtm_call *record) {
    if (record->defer_arg) record->defer_fn = nullptr;
}

// Singly linked record lists through next, each record validated as it is passed.
template <class T>
T *list_next(T *record) {
    return static_cast<T *>(record->next);
}
template <class T>
void list_append(T *&head, T *record, const RecordType &type) {
    if (!head) {
        head = record;
        return;
    }
    T *p = head;
    record_validate(type, p);
    while (p->next) {
        p = list_next(p);
        record_validate(type, p);
    }
    p->next = record;
}
// Unlinks record from the list; false when it is not there.
template <class T>
bool list_unlink(T *&head, T *record) {
    if (head == record) {
        head = list_next(record);
        record->next = nullptr;
        return true;
    }
    for (T *p = head; p; p = list_next(p)) {
        if (p->next == record) {
            p->next = record->next;
            record->next = nullptr;
            return true;
        }
    }
    return false;
}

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

// Request records (sentreq.cpp).
struct rtm_sentreq : rtm_call {
    nlmsghdr request;  // copy of the request's header
    char *text;        // owned one-line description
};
inline constexpr RecordType kRtmSentreq{"rtm_sentreq_validate", "netlink: rtm_sentreq magic overwritten 0x%lx: %s",
                                        __LINE__};
using rtm_sentget_fn = void (*)(const ::netlink_route_get_result *result, void *user1, void *user2, void *user3);
struct rtm_sentget : rtm_call {
    nlmsghdr request;
    inaddr query;
    cbcontext cbctx;
    rtm_sentget_fn callback;
    void *user[3];  // null or locked callback data
};
inline constexpr RecordType kRtmSentget{"rtm_sentget_validate", "netlink: rtm_sentget magic overwritten 0x%lx: %s",
                                        __LINE__};

int rtm_sentreq_remember(netlink_ctx *ctx, const nlmsghdr &header, const char *text);
int rtm_sentreq_forget(netlink_ctx *ctx, uint32_t seq, uint32_t portid, int error);
int rtm_sentget_complete(netlink_ctx *ctx, const nl::Msg &msg, int error);

// Sockets and the receive path (sock.cpp).
int netlink_sock_open(netlink_sock *sock, const char *name, uint32_t groups, int rcvbuf);
void netlink_receive(netlink_ctx *ctx, netlink_sock *sock, int mode);
// Reads and dispatches at most count datagrams waiting on sock.
void netlink_receive_datagrams(netlink_ctx *ctx, netlink_sock *sock, int count);
void netlink_sock_drain(netlink_ctx *ctx, netlink_sock *sock);
int netlink_dump_request(netlink_ctx *ctx, netlink_sock *sock, uint8_t family, uint16_t type);
// Walks and dispatches the messages of one datagram received on sock. The receive path calls it;
// the fuzz target feeds it directly.
void netlink_dispatch_datagram(netlink_ctx *ctx, netlink_sock *sock, nl::Bytes datagram);
// Name of an interface by index into buf (16 bytes): cached name, then after one poll, then the
// kernel's, else "unknown". Returns buf.
const char *netlink_ifindex2name(netlink_ctx *ctx, int ifindex, char *buf);

// Message handlers of the dispatch (link.cpp, addr.cpp, tc.cpp, route.cpp).
void netlink_link_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg);
void netlink_addr_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg);
void netlink_tc_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg);
void netlink_route_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg);

// Tear-down of the interface cache (link.cpp): schedules every address and interface.
void netlink_links_schedule_all(netlink_ctx *ctx);
// Frees watchers that exited during a notification (watch.cpp).
void watcher_sweep(netlink_ctx *ctx);
// Frees every interface and address watcher (the context destructor).
void watchers_free_all(netlink_ctx *ctx);

// Routes and rules (route.cpp, rule.cpp, routewatch.cpp): the rule handler, the routes that go
// with an interface taken down, the tear-down of both caches, and their watchers' sweep and
// release.
void netlink_rule_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg);
void routes_schedule_oif(netlink_ctx *ctx, int oif);
void routes_schedule_all(netlink_ctx *ctx);
void rules_schedule_all(netlink_ctx *ctx);
// Joins the monitor socket to the IPv4 and IPv6 rule groups, which the legacy group mask of the
// bind cannot name, so that rule changes reach the rule cache.
void netlink_rules_join(netlink_sock *monitor);
// Bridge databases (bridgedb.cpp): the handlers, the tear-down of both caches, and the sweep (or,
// with all, the release) of their watchers.
void netlink_fdb_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg);
void netlink_mdb_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg);
void bridge_db_schedule_all(netlink_ctx *ctx);
void bridge_watchers_sweep(netlink_ctx *ctx, bool all);
// The watcher sweep and release cover the bridge database watchers too.
void route_watchers_sweep(netlink_ctx *ctx);
void route_watchers_free_all(netlink_ctx *ctx);

// Change requests (change.cpp): the command send steps of every change request (message is the
// finished request, seq, port id and NLM_F_ACK are filled in here), the set-up of a request
// socket, and the completion of the requests whose answers an overrun may have dropped.
int netlink_command_send(netlink_ctx *ctx, std::span<uint8_t> message, const char *text);
void netlink_request_sock_setup(netlink_sock *sock);
void netlink_sentreqs_lost(netlink_ctx *ctx, netlink_sock *sock);

// Resynchronisation (resync.cpp): asks for a re-read of kinds (coalesced and rate-limited; runs
// from the event loop); oif narrows a route re-read to one interface where the kernel filters.
void netlink_resync_request(netlink_ctx *ctx, uint32_t kinds, int oif = -1);
// Cancels a pending one (netlink_exit).
void netlink_resync_cancel(netlink_ctx *ctx);
// The end of a dump on the sync socket while a resynchronisation runs (the dispatch calls it).
void netlink_resync_dump_done(netlink_ctx *ctx, const nl::Msg &done);
// Sends a finished request (header filled in here: seq, port id) on sock, remembered under text.
int netlink_request_send(netlink_ctx *ctx, netlink_sock *sock, std::span<uint8_t> message, const char *text);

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
