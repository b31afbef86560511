// Bridge forwarding and multicast databases: RTM_*NEIGH of family AF_BRIDGE and RTM_*MDB fill two
// appended caches while watchers of the kind exist. The first watcher joins the kernel's group
// (the multicast one also dumps the database); the last one leaves it and empties the cache.
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <linux/if_bridge.h>
#include <linux/if_ether.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include "export.h"
#include "netlink/attrs.h"
#include "netlink/bridgedb.h"

namespace ruz {

namespace {

void index_name(uint32_t index, char *out) {
    char b[IF_NAMESIZE];
    out[0] = '\0';
    if (index && if_indextoname(index, b)) std::snprintf(out, 17, "%s", b);
}

const char *bridge_of(const rtm_fdb_info &e) { return e.master_name; }
const char *port_of(const rtm_fdb_info &e) { return e.ifname; }
const char *bridge_of(const rtm_mdb_info &e) { return e.bridge_name; }
const char *port_of(const rtm_mdb_info &e) { return e.port_name; }

// Per kind: the record, its list, its watchers, its group and texts.
struct Fdb {
    using Record = rtm_fdb;
    using Info = rtm_fdb_info;
    using Ctx = netlink_br_fdb_ctx;
    static constexpr const RecordType &type = kRtmFdb;
    static constexpr int group = RTNLGRP_NEIGH;
    static constexpr uint32_t kind = kResyncFdb;
    static constexpr const char *drop_failed = "dropping RTNLGRP_NEIGH failed ";
    static constexpr const char *no_memory = "add_fdb_to_list: no memory";
    static constexpr const char *query_not_found = "br_fdb_watch_query: cbctx not found";
    static Record *&list(netlink_ctx *c) { return c->fdbs; }
    static Ctx *&watchers(netlink_ctx *c) { return c->fdbwatchers; }
    // Identity, as the kernel's: the MAC on its port in one VLAN of one table, and on a VXLAN
    // port its remote.
    static bool same(const Record &x, const Record &y) {
        return x.pub.ifindex == y.pub.ifindex && std::memcmp(x.pub.mac, y.pub.mac, sizeof x.pub.mac) == 0 &&
               x.pub.master == y.pub.master && x.vlan == y.vlan && x.owner == y.owner && x.vni == y.vni &&
               x.dst_len == y.dst_len && std::memcmp(x.dst, y.dst, x.dst_len) == 0;
    }
};
struct Mdb {
    using Record = rtm_mdb;
    using Info = rtm_mdb_info;
    using Ctx = netlink_br_mdb_ctx;
    static constexpr const RecordType &type = kRtmMdb;
    static constexpr int group = RTNLGRP_MDB;
    static constexpr uint32_t kind = kResyncMdb;
    static constexpr const char *drop_failed = "dropping RTNLGRP_MDB failed ";
    static constexpr const char *no_memory = "add_mdb_to_list: no memory";
    static constexpr const char *query_not_found = "br_mdb_watch_query: cbctx not found";
    static Record *&list(netlink_ctx *c) { return c->mdbs; }
    static Ctx *&watchers(netlink_ctx *c) { return c->mdbwatchers; }
    // Identity: the group (4 or 16 address bytes) in a VLAN (or none) on a port of a bridge.
    static bool same(const Record &x, const Record &y) {
        size_t n = x.pub.group.family == AF_INET ? 4 : 16;
        return x.pub.bridge == y.pub.bridge && x.pub.port == y.pub.port && x.vid == y.vid &&
               x.pub.group.family == y.pub.group.family && std::memcmp(x.pub.group.addr, y.pub.group.addr, n) == 0;
    }
};

template <class K>
void notify(netlink_ctx *ctx, decltype(K::Ctx::entry_added) K::Ctx::*cb, const typename K::Info &e) {
    watchers_notify(ctx, K::watchers(ctx), cb, bridge_of(e), port_of(e), &e);
}

template <class K>
typename K::Record *find(netlink_ctx *ctx, const typename K::Record &e) {
    for (auto *r = K::list(ctx); r; r = list_next(r)) {
        record_validate(K::type, r);
        if (K::same(*r, e)) return r;
    }
    return nullptr;
}

// Copies what a message says of an entry into a record (not its header).
template <class R>
void entry_copy(R &to, const R &from) {
    rtm_call header = to;
    to = from;
    static_cast<rtm_call &>(to) = header;
}

// Caches a new entry and reports it: 0, or -1 when it is cached already or memory is short.
template <class K>
int add_to_list(netlink_ctx *ctx, const typename K::Record &e) {
    if (find<K>(ctx, e)) return -1;
    auto *r = pooled_record_alloc<typename K::Record>(K::type);
    if (!r) {
        errmsg("%s", K::no_memory);
        netlink_record_lost(ctx, K::kind);
        return -1;
    }
    entry_copy(*r, e);
    list_append(K::list(ctx), r, K::type);
    notify<K>(ctx, &K::Ctx::entry_added, r->pub);
    return 0;
}

template <class K>
void delete_entry(netlink_ctx *ctx, void *arg) {
    auto *r = static_cast<typename K::Record *>(arg);
    record_validate(K::type, r);
    if (list_unlink(K::list(ctx), r)) notify<K>(ctx, &K::Ctx::entry_deleted, r->pub);
    record_free(K::type, r);
}

// A known entry changes nothing (there is no change report), but it is there: one deleted and
// added again before the deletion ran stays (its deletion is cancelled, as for every other
// record). A resynchronisation's dump confirms it unless a notification told of it meanwhile; a
// notification marks what it touches.
template <class K>
void entry_msg(netlink_ctx *ctx, bool is_del, bool dump, const typename K::Record &e) {
    auto *r = find<K>(ctx, e);
    if (!is_del) {
        if (!r) {
            add_to_list<K>(ctx, e);
        } else if (!dump || !resync_keep_notified(ctx, r->mark)) {
            r->mark = e.mark;
            rtm_call_cancel(r);
        }
        return;
    }
    if (r) {
        r->mark = e.mark;
        rtm_call_delete(ctx, r, r, 0, delete_entry<K>);
    }
}

template <class K>
void sweep_stale(netlink_ctx *ctx) {
    for (auto *r = K::list(ctx); r; r = list_next(r)) {
        record_validate(K::type, r);
        if (resync_stale(ctx, r->mark) && !rtm_call_scheduled(r)) rtm_call_delete(ctx, r, r, 0, delete_entry<K>);
    }
}

template <class K>
void schedule_all(netlink_ctx *ctx) {
    for (auto *r = K::list(ctx); r; r = list_next(r)) {
        record_validate(K::type, r);
        rtm_call_delete(ctx, r, r, 0, delete_entry<K>);
    }
}

// Opens the engine when needed and joins the kind's group for its first watcher; false when
// either fails.
template <class K>
bool watch_start(netlink_ctx *&ctx, bool &joined) {
    ctx = watcher_engine();
    if (!ctx) return false;
    joined = false;
    if (watchers_live(K::watchers(ctx))) return true;
    int group = K::group;
    if (csock_setsockopt(ctx->monitor.handle, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0)
        return false;
    joined = true;
    return true;
}

// Leaves the kind's group again when the watcher that joined it could not be made.
template <class K>
void watch_abandon(netlink_ctx *ctx, bool joined) {
    int group = K::group;
    if (joined) csock_setsockopt(ctx->monitor.handle, SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, &group, sizeof group);
}

template <class K>
typename K::Ctx *create(netlink_ctx *ctx, uint32_t bridge, uint32_t port, decltype(K::Ctx::entry_added) added,
                        decltype(K::Ctx::entry_added) deleted, void *user) {
    typename K::Ctx *w = watcher_new(K::watchers(ctx), "br_db_watch_init: no memory");
    if (!w) return nullptr;
    w->bridge_filter = bridge;
    w->port_filter = port;
    w->entry_added = added;
    w->entry_deleted = deleted;
    w->user = user;
    return w;
}

// Index of a name (null: 0 = any); false for a name the system does not know.
bool name_index(const char *name, uint32_t &index) {
    index = 0;
    if (!name) return true;
    index = if_nametoindex(name);
    return index != 0;
}

template <class K>
void watch_query(typename K::Ctx *w) {
    if (!w) return;
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx || !watcher_known(K::watchers(ctx), w)) {
        bugmsg("%s", K::query_not_found);
        return;
    }
    w->active = 1;
    EngineLock lock(ctx);
    WatchScope scope(ctx);
    for (auto *r = w->entry_added ? K::list(ctx) : nullptr; r && !w->exited; r = list_next(r)) {
        record_validate(K::type, r);
        if (BridgeWatcherKind::passes(*w, r->pub)) w->entry_added(bridge_of(r->pub), port_of(r->pub), &r->pub, w->user);
    }
}

template <class K>
void watch_exit(typename K::Ctx *w) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx || !watcher_known(K::watchers(ctx), w)) {
        errmsg("br_db_watch_exit: ctx %p does not exist", static_cast<void *>(w));
        return;
    }
    watcher_exit(ctx, K::watchers(ctx), w);
    if (watchers_live(K::watchers(ctx)) || !ctx->monitor.handle) return;
    int group = K::group;
    if (csock_setsockopt(ctx->monitor.handle, SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, &group, sizeof group) != 0)
        errmsg("%s", K::drop_failed);
    EngineLock lock(ctx);
    schedule_all<K>(ctx);
}

}  // namespace

void netlink_fdb_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg) {
    ndmsg nd;
    nl::Bytes attrs;
    if (!nl::split_family(msg.body, nd, attrs) || nd.ndm_family != AF_BRIDGE) return;
    FdbAttrs a(attrs);
    rtm_fdb r{};
    rtm_fdb_info &e = r.pub;
    // An entry needs a hardware address; only a 6-byte one is a MAC, any other leaves the entry's
    // MAC zero.
    if (a.read_exact(NDA_LLADDR, e.mac) == nl::AttrFound::absent) return;
    if (a.get_exact(NDA_MASTER, e.master)) index_name(e.master, e.master_name);
    e.ifindex = static_cast<uint32_t>(nd.ndm_ifindex);
    index_name(e.ifindex, e.ifname);
    e.ndm_flags = nd.ndm_flags;
    e.ndm_type = nd.ndm_type;
    a.get_exact(NDA_VLAN, r.vlan);
    a.get_exact(NDA_VNI, r.vni);
    r.owner = nd.ndm_flags & (NTF_SELF | NTF_MASTER);
    if (size_t n = a[NDA_DST].size(); n == 4 || n == 16) {
        r.dst_len = static_cast<uint8_t>(n);
        std::memcpy(r.dst, a[NDA_DST].data(), n);
    }
    r.mark = resync_mark(ctx, sock, kResyncFdb);
    entry_msg<Fdb>(ctx, msg.header.nlmsg_type == RTM_DELNEIGH, resync_from_dump(ctx, sock, kResyncFdb), r);
    ++sock->fdb_msgs;
}

void netlink_mdb_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg) {
    br_port_msg bp;
    nl::Bytes attrs;
    if (!nl::split_family(msg.body, bp, attrs)) return;
    ++sock->mdb_msgs;
    MdbAttrs a(attrs);
    if (!a.has(MDBA_MDB)) return;
    bool is_del = msg.header.nlmsg_type == RTM_DELMDB;
    // | MDBA_MDB | MDBA_MDB_ENTRY ... | MDBA_MDB_ENTRY_INFO: br_mdb_entry [attributes] | ...
    // Nested attributes of other types are skipped: only an entry info holds a br_mdb_entry.
    for (nl::AttrCursor c(a[MDBA_MDB]); c.ok(); c.next()) {
        if (c.get().type != MDBA_MDB_ENTRY) continue;
        for (nl::AttrCursor i(c.get().payload); i.ok(); i.next()) {
            br_mdb_entry be;
            if (i.get().type != MDBA_MDB_ENTRY_INFO || !nl::read_struct(i.get().payload, be)) continue;
            rtm_mdb r{};
            rtm_mdb_info &e = r.pub;
            r.vid = be.vid;
            e.bridge = bp.ifindex;
            index_name(e.bridge, e.bridge_name);
            e.port = be.ifindex;
            index_name(e.port, e.port_name);
            if (be.addr.proto == htons(ETH_P_IP)) {
                e.group.family = AF_INET;
                std::memcpy(e.group.addr, &be.addr.u.ip4, 4);
            } else {
                e.group.family = AF_INET6;
                std::memcpy(e.group.addr, &be.addr.u.ip6, 16);
            }
            e.permanent = be.state & MDB_PERMANENT;
            r.mark = resync_mark(ctx, sock, kResyncMdb);
            entry_msg<Mdb>(ctx, is_del, resync_from_dump(ctx, sock, kResyncMdb), r);
        }
    }
}

void bridge_db_schedule_all(netlink_ctx *ctx) {
    schedule_all<Fdb>(ctx);
    schedule_all<Mdb>(ctx);
}

void bridge_db_sweep_stale(netlink_ctx *ctx, uint32_t kinds) {
    if (kinds & kResyncFdb) sweep_stale<Fdb>(ctx);
    if (kinds & kResyncMdb) sweep_stale<Mdb>(ctx);
}

bool bridge_db_watched(netlink_ctx *ctx, uint32_t kind) {
    return kind == kResyncFdb ? watchers_live(ctx->fdbwatchers) : watchers_live(ctx->mdbwatchers);
}

}  // namespace ruz

using namespace ruz;

extern "C" RUZ_EXPORT netlink_br_fdb_ctx *br_fdb_watch_init(const char *bridge, const char *port,
                                                            br_fdb_watch_fn entry_added, br_fdb_watch_fn entry_deleted,
                                                            void *user) {
    uint32_t b, p;
    if (!name_index(bridge, b) || !name_index(port, p)) return nullptr;
    netlink_ctx *ctx;
    bool joined;
    if (!watch_start<Fdb>(ctx, joined)) return nullptr;
    netlink_br_fdb_ctx *w = create<Fdb>(ctx, b, p, entry_added, entry_deleted, user);
    if (!w) watch_abandon<Fdb>(ctx, joined);
    return w;
}

extern "C" RUZ_EXPORT netlink_br_mdb_ctx *br_mdb_watch_init(uint32_t family, const char *bridge, const char *port,
                                                            br_mdb_watch_fn entry_added, br_mdb_watch_fn entry_deleted,
                                                            void *user) {
    uint32_t b, p;
    if (!name_index(bridge, b) || !name_index(port, p)) return nullptr;
    netlink_ctx *ctx;
    bool joined;
    if (!watch_start<Mdb>(ctx, joined)) return nullptr;
    netlink_br_mdb_ctx *w = create<Mdb>(ctx, b, p, entry_added, entry_deleted, user);
    if (!w) {
        watch_abandon<Mdb>(ctx, joined);
        return nullptr;
    }
    w->family_filter = family;
    // The database as it is now, before the new (still inactive) watcher's query.
    if (joined) netlink_dump_request(ctx, &ctx->monitor, AF_BRIDGE, RTM_GETMDB);
    return w;
}

extern "C" RUZ_EXPORT void br_fdb_watch_query(netlink_br_fdb_ctx *ctx) { watch_query<Fdb>(ctx); }
extern "C" RUZ_EXPORT void br_mdb_watch_query(netlink_br_mdb_ctx *ctx) { watch_query<Mdb>(ctx); }
extern "C" RUZ_EXPORT void br_fdb_watch_exit(netlink_br_fdb_ctx *ctx) { watch_exit<Fdb>(ctx); }
extern "C" RUZ_EXPORT void br_mdb_watch_exit(netlink_br_mdb_ctx *ctx) { watch_exit<Mdb>(ctx); }
