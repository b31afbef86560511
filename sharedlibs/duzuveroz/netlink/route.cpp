// Route messages: answers to pending route queries are taken out first; the others keep the IPv4
// and IPv6 route caches, sorted, and are reported to the route watchers.
#include <cstring>

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "export.h"
#include "netlink/attrs.h"
#include "netlink/nexthop.h"
#include "netlink/route.h"
#include "netlink/routeindex.h"

namespace ruz {

namespace {

// Routes of the main, local and default tables are always cached; the others only on request.
bool table_always_kept(uint32_t table) {
    return table == RT_TABLE_DEFAULT || table == RT_TABLE_MAIN || table == RT_TABLE_LOCAL;
}

// The header's table byte says RT_TABLE_COMPAT for every table above 255; RTA_TABLE has the id.
uint32_t route_table(const rtmsg &rt, const RouteAttrs &a) {
    uint32_t table = rt.rtm_table;
    a.get_exact(RTA_TABLE, table);
    return table;
}

// The name handed to route callbacks is looked up only when some active watcher will hear it
// (the look-up may poll the monitor socket).
template <class Fn, class Info>
void route_notify(netlink_ctx *ctx, Fn netlink_routecbctx::*cb, const Info *pub) {
    if (!watchers_listening(ctx->routewatchers, cb)) return;
    char name[16];
    netlink_ifindex2name(ctx, pub->oif, name);
    watchers_notify(ctx, ctx->routewatchers, cb, static_cast<const char *>(name), pub);
}

// The two metrics of an IPv6 route nested in RTA_METRICS, the last of each type with the width
// of a u32. (Read with the cursor: a second attribute table beside the route's makes GCC 12 mix
// up the two tables' sizes and warn of an out-of-bounds read.)
void read_metrics(nl::Bytes nested, rtm_route6_info &p) {
    for (nl::AttrCursor c(nested); c.ok(); c.next()) {
        nl::Attr m = c.get();
        uint32_t *out = m.type == RTAX_MTU ? &p.mtu : m.type == RTAX_ADVMSS ? &p.advmss : nullptr;
        if (out && m.payload.size() == sizeof *out) std::memcpy(out, m.payload.data(), sizeof *out);
    }
}

// Per family: the record, its list and index, how it is read and compared, its reports.
struct V4 {
    using Record = rtm_route;
    static constexpr const RecordType &type = kRtmRoute;
    static constexpr const char *no_memory = "add_route_to_list: no memory";
    static Record *&list(netlink_ctx *c) { return c->routes; }
    static auto &index(route_indexes *i) { return i->routes; }
    static void build(const rtmsg &rt, const RouteAttrs &a, Record &r) {
        rtm_route_info &p = r.pub;
        a.get_exact(RTA_DST, p.dst);
        unsigned len = rt.rtm_dst_len < 32 ? rt.rtm_dst_len : 32;
        p.mask = len ? htonl(~0u << (32 - len)) : 0;
        a.get_exact(RTA_GATEWAY, p.gateway);
        a.get_exact(RTA_PRIORITY, p.metric);
        p.oif = -1;
        a.get_exact(RTA_OIF, p.oif);
        p.protocol = rt.rtm_protocol;
        p.type = rt.rtm_type;
        p.table = route_table(rt, a);
        r.tos = rt.rtm_tos;
        a.get_exact(RTA_PREFSRC, r.prefsrc);
    }
    // One nexthop of a multipath route: its interface and gateway.
    static void nexthop(Record &r, const nl::Nexthop &n) {
        r.pub.oif = n.ifindex;
        r.pub.gateway = 0;
        RouteAttrs(n.attrs).get_exact(RTA_GATEWAY, r.pub.gateway);
    }
    // The same route: everything that tells two routes of one destination apart.
    // One path of a nexthop object (a gateway of the other family is not an IPv4 route's).
    static void leg(Record &r, const NexthopLeg &l) {
        r.pub.oif = l.oif;
        r.pub.gateway = 0;
        if (l.family == AF_INET) std::memcpy(&r.pub.gateway, l.gateway, sizeof r.pub.gateway);
    }
    static void keep_path_metrics(Record &, const Record &) {}  // IPv4 routes carry none per path
    static bool same(const Record &x, const Record &y) {
        return x.pub.dst == y.pub.dst && x.pub.mask == y.pub.mask && x.pub.gateway == y.pub.gateway &&
               x.pub.metric == y.pub.metric && x.pub.oif == y.pub.oif && x.pub.table == y.pub.table && x.tos == y.tos &&
               x.prefsrc == y.prefsrc && x.nh_id == y.nh_id;
    }
    // A lone route and a path of a multipath route are two routes, even with the same gateway and
    // link: the kernel keeps them side by side among the routes of one key (prepended or appended)
    // and never turns one into the other but by a replacement. (Not so a route through a nexthop
    // object, whose paths follow the object, nor an IPv6 route, whose paths join and leave.)
    static bool apart(const Record &cached, const Record &msg) {
        return !msg.nh_id && (cached.group != 0) != (msg.group != 0);
    }
    // What a deletion names: the run (table, prefix and masked destination) plus these.
    static bool deleted_by(const Record &cached, const Record &msg) {
        return cached.pub.oif == msg.pub.oif && cached.pub.metric == msg.pub.metric && cached.tos == msg.tos;
    }
    // Everything the watchers see.
    static bool pub_equal(const rtm_route_info &x, const rtm_route_info &y) {
        return x.dst == y.dst && x.mask == y.mask && x.gateway == y.gateway && x.metric == y.metric &&
               x.oif == y.oif && x.protocol == y.protocol && x.type == y.type && x.table == y.table;
    }
    // The kernel's key of a route (table, prefix, destination, tos, priority): the route an
    // announcement with NLM_F_REPLACE took the place of.
    static bool replaced_by(const Record &cached, const Record &msg) {
        return cached.tos == msg.tos && cached.pub.metric == msg.pub.metric;
    }
    static constexpr auto added = &netlink_routecbctx::route_added;
    static constexpr auto changed = &netlink_routecbctx::route_changed;
    static constexpr auto deleted = &netlink_routecbctx::route_deleted;
    static constexpr rtm_defer_fn remove = delete_route;
};

struct V6 {
    using Record = rtm_route6;
    static constexpr const RecordType &type = kRtmRoute6;
    static constexpr const char *no_memory = "add_route6_to_list: no memory";
    static Record *&list(netlink_ctx *c) { return c->routes6; }
    static auto &index(route_indexes *i) { return i->routes6; }
    static void build(const rtmsg &rt, const RouteAttrs &a, Record &r) {
        rtm_route6_info &p = r.pub;
        a.get_exact(RTA_DST, p.dst);
        p.dst_len = rt.rtm_dst_len;
        a.get_exact(RTA_GATEWAY, p.gateway);
        a.get_exact(RTA_PRIORITY, p.metric);
        p.oif = -1;
        a.get_exact(RTA_OIF, p.oif);
        if (a.has(RTA_METRICS)) read_metrics(a[RTA_METRICS], p);
        p.protocol = rt.rtm_protocol;
        p.type = rt.rtm_type;
        p.table = route_table(rt, a);
        a.get_exact(RTA_SRC, r.src);
        r.src_len = rt.rtm_src_len;
    }
    static void nexthop(Record &r, const nl::Nexthop &n) {
        r.pub.oif = n.ifindex;
        std::memset(r.pub.gateway, 0, sizeof r.pub.gateway);
        RouteAttrs(n.attrs).get_exact(RTA_GATEWAY, r.pub.gateway);
    }
    static void leg(Record &r, const NexthopLeg &l) {
        r.pub.oif = l.oif;
        std::memset(r.pub.gateway, 0, sizeof r.pub.gateway);
        if (l.family == AF_INET6) std::memcpy(r.pub.gateway, l.gateway, sizeof r.pub.gateway);
    }
    // The metrics are the path's own: the kernel keeps them per nexthop.
    static void keep_path_metrics(Record &msg, const Record &cached) {
        msg.pub.mtu = cached.pub.mtu;
        msg.pub.advmss = cached.pub.advmss;
    }
    static bool same_source(const Record &x, const Record &y) {
        return x.src_len == y.src_len && std::memcmp(x.src, y.src, sizeof x.src) == 0;
    }
    static bool same(const Record &x, const Record &y) {
        return x.pub.dst_len == y.pub.dst_len && std::memcmp(x.pub.dst, y.pub.dst, sizeof x.pub.dst) == 0 &&
               std::memcmp(x.pub.gateway, y.pub.gateway, sizeof x.pub.gateway) == 0 && x.pub.metric == y.pub.metric &&
               x.pub.oif == y.pub.oif && x.pub.table == y.pub.table && same_source(x, y) && x.nh_id == y.nh_id;
    }
    static bool apart(const Record &, const Record &) { return false; }
    static bool deleted_by(const Record &cached, const Record &msg) {
        return cached.pub.oif == msg.pub.oif && same_source(cached, msg);
    }
    static bool pub_equal(const rtm_route6_info &x, const rtm_route6_info &y) {
        return std::memcmp(x.dst, y.dst, sizeof x.dst) == 0 && x.dst_len == y.dst_len &&
               std::memcmp(x.gateway, y.gateway, sizeof x.gateway) == 0 && x.metric == y.metric && x.oif == y.oif &&
               x.mtu == y.mtu && x.advmss == y.advmss && x.protocol == y.protocol && x.type == y.type &&
               x.table == y.table;
    }
    // The kernel's key of an IPv6 route: table, prefix, destination, source prefix, metric.
    static bool replaced_by(const Record &cached, const Record &msg) {
        return cached.pub.metric == msg.pub.metric && same_source(cached, msg);
    }
    static constexpr auto added = &netlink_routecbctx::route6_added;
    static constexpr auto changed = &netlink_routecbctx::route6_changed;
    static constexpr auto deleted = &netlink_routecbctx::route6_deleted;
    static constexpr rtm_defer_fn remove = delete_route6;
};

// Takes old out (still listed) as the route an announcement replaced, with the other nexthops
// of its multipath route: the watchers hear each deleted. They are freed by their deferred
// deletion, silently (they are no longer listed). Returns the place old had.
template <class F>
auto take_replaced(netlink_ctx *ctx, typename F::Record *old) {
    auto &index = F::index(ctx->route_index);
    if (old->group) {
        for (auto it = index.lower_bound(*old); index.in_run(it, *old);) {
            typename F::Record *r = &*it++;
            if (r == old || r->group != old->group || !F::replaced_by(*r, *old)) continue;
            index.unlink(F::list(ctx), r);
            route_notify(ctx, F::deleted, &r->pub);
            rtm_call_delete(ctx, r, r, 0, F::remove);
        }
    }
    auto pos = index.after(*old);
    index.unlink(F::list(ctx), old);
    route_notify(ctx, F::deleted, &old->pub);
    rtm_call_delete(ctx, old, old, 0, F::remove);
    return pos;
}

// The first live route of msg's run with msg's kernel key: the one an NLM_F_REPLACE replaced.
template <class F>
typename F::Record *replaced_by(netlink_ctx *ctx, const typename F::Record &msg) {
    if (!ctx->route_index) return nullptr;
    auto &index = F::index(ctx->route_index);
    for (auto it = index.lower_bound(msg); index.in_run(it, msg); ++it)
        if (!rtm_call_scheduled(&*it) && F::replaced_by(*it, msg)) return &*it;
    return nullptr;
}

// Caches msg as a new record just before pos (an iterator of its run's index) and reports it added.
template <class F, class It>
void add_record(netlink_ctx *ctx, const typename F::Record &msg, It pos) {
    auto *r = route_record_alloc<typename F::Record>(F::type);
    if (!r) {
        errmsg("%s", F::no_memory);
        netlink_record_lost(ctx, kResyncRoutes);
        route_indexes_release(ctx);
        return;
    }
    route_copy(*r, msg);
    F::index(ctx->route_index).insert_before(F::list(ctx), pos, r);
    route_notify(ctx, F::added, &r->pub);
}

// RTM_NEWROUTE: the route joins the run of its table, prefix and destination, in front of the
// run (the kernel puts a route it adds before the others of its key), unless an equal route is in
// the run anywhere: then that one is refreshed. An appended route (append: NLM_F_APPEND, or a
// dump, which lists the routes of a key in the kernel's order) goes after the last route of the
// run with its kernel key instead, so that the routes of one key keep the kernel's order. An
// announcement with NLM_F_REPLACE took the place of the first live route of the run with the same
// kernel key. A resynchronisation's dump (dump) refreshes silently what it finds unchanged and
// leaves what a notification touched meanwhile.
template <class F>
void new_route(netlink_ctx *ctx, const typename F::Record &msg, bool replace, bool append, bool dump) {
    route_indexes *ix = route_indexes_get(ctx);
    if (!ix) {
        errmsg("%s", F::no_memory);
        netlink_record_lost(ctx, kResyncRoutes);
        return;
    }
    auto &index = F::index(ix);
    auto pos = index.lower_bound(msg);
    auto after_key = pos;
    typename F::Record *replaced = nullptr;
    for (auto it = pos; index.in_run(it, msg); ++it) {
        record_validate(F::type, &*it);
        if (replace && !replaced && !rtm_call_scheduled(&*it) && F::replaced_by(*it, msg)) replaced = &*it;
        if (append && F::replaced_by(*it, msg)) after_key = std::next(it);
        if (!F::same(*it, msg) || F::apart(*it, msg) || (replace && it->group)) continue;
        if (dump && resync_keep_notified(ctx, it->mark)) return;
        bool differs = !F::pub_equal(it->pub, msg.pub);
        route_copy(*it, msg);
        rtm_call_cancel(&*it);
        if (differs || !dump) route_notify(ctx, F::changed, &it->pub);
        return;
    }
    if (replaced)
        pos = take_replaced<F>(ctx, replaced);
    else if (append)
        pos = after_key;
    add_record<F>(ctx, msg, pos);
}

// The cached record that is the same route as msg; null when none.
template <class F>
typename F::Record *find_same(netlink_ctx *ctx, const typename F::Record &msg) {
    if (!ctx->route_index) return nullptr;
    auto &index = F::index(ctx->route_index);
    for (auto it = index.lower_bound(msg); index.in_run(it, msg); ++it)
        if (F::same(*it, msg)) return &*it;
    return nullptr;
}

// RTM_DELROUTE: the route of the message's run that the deletion names. When several are named
// (they differ only in what the match leaves out, the gateway or the metric), the one that is
// the same route as the deleted one goes (a lone route for a lone one, a path for a path of a
// multipath route), else the first.
template <class F>
void del_route(netlink_ctx *ctx, const typename F::Record &msg) {
    if (!ctx->route_index) return;
    auto &index = F::index(ctx->route_index);
    typename F::Record *first = nullptr;
    for (auto it = index.lower_bound(msg); index.in_run(it, msg); ++it) {
        record_validate(F::type, &*it);
        if (!F::deleted_by(*it, msg)) continue;
        if (F::same(*it, msg) && !F::apart(*it, msg)) {
            first = &*it;
            break;
        }
        if (!first) first = &*it;
    }
    if (!first) return;
    first->mark = msg.mark;
    rtm_call_delete(ctx, first, first, 0, F::remove);
}

uint16_t new_group(netlink_ctx *ctx) {
    if (++ctx->route_groups == 0) ++ctx->route_groups;
    return ctx->route_groups;
}

// The deletion of a route through a nexthop object: every path of it (the records of the run
// with its id and its kernel key).
template <class F>
void del_nh_route(netlink_ctx *ctx, const typename F::Record &msg) {
    if (!ctx->route_index) return;
    auto &index = F::index(ctx->route_index);
    for (auto it = index.lower_bound(msg); index.in_run(it, msg); ++it) {
        record_validate(F::type, &*it);
        if (it->nh_id != msg.nh_id || !F::replaced_by(*it, msg) || rtm_call_scheduled(&*it)) continue;
        it->mark = msg.mark;
        rtm_call_delete(ctx, &*it, &*it, 0, F::remove);
    }
}

// A route through a nexthop object that is cached: one record per path of the object, whatever
// the message itself says of its nexthops. False when the object is not cached.
template <class F>
bool nh_route_msg(netlink_ctx *ctx, const typename F::Record &m, bool is_new, bool replace, bool append, bool dump) {
    if (!is_new) {
        del_nh_route<F>(ctx, m);
        return true;
    }
    NexthopLeg legs[kMaxNexthopLegs];
    const int n = nexthop_legs(ctx, m.nh_id, legs, kMaxNexthopLegs);
    if (n < 0) return false;
    if (replace)
        if (typename F::Record *old = replaced_by<F>(ctx, m)) take_replaced<F>(ctx, old);
    typename F::Record r{};
    route_copy(r, m);
    r.group = n > 1 ? new_group(ctx) : 0;
    for (int i = 0; i < n; ++i) {
        F::leg(r, legs[i]);
        new_route<F>(ctx, r, false, append, dump);
    }
    return true;
}

template <class F>
void route_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg, const rtmsg &rt, const RouteAttrs &a) {
    typename F::Record m{};
    F::build(rt, a, m);
    m.mark = resync_mark(ctx, sock, kResyncRoutes);
    const bool is_new = msg.header.nlmsg_type == RTM_NEWROUTE;
    const bool replace = (msg.header.nlmsg_flags & NLM_F_REPLACE) != 0;
    const bool dump = resync_from_dump(ctx, sock, kResyncRoutes);
    const bool append = (msg.header.nlmsg_flags & (NLM_F_APPEND | NLM_F_MULTI)) != 0;
    if (a.get_exact(RTA_NH_ID, m.nh_id) && m.nh_id) {
        if (nh_route_msg<F>(ctx, m, is_new, replace, append, dump)) return;
        // An object not cached yet: the route is kept as the message has it until the objects
        // are read again, which gives it the object's paths.
        netlink_resync_request(ctx, kResyncNexthops);
    }
    if (!a.has(RTA_MULTIPATH)) {
        if (is_new)
            new_route<F>(ctx, m, replace, append, dump);
        else
            del_route<F>(ctx, m);
        return;
    }
    // A multipath route: one record per nexthop, sharing a group. A replacement takes the place
    // of the whole route it replaced first. (A deletion's paths carry a group too, only to be
    // told from a lone route.)
    if (is_new && replace)
        if (typename F::Record *old = replaced_by<F>(ctx, m)) take_replaced<F>(ctx, old);
    m.group = new_group(ctx);
    bool first = true;
    for (nl::NexthopCursor c(a[RTA_MULTIPATH]); c.ok(); c.next()) {
        typename F::Record n{};
        route_copy(n, m);
        F::nexthop(n, c.get());
        // A path appended to a route (and a dump of it) comes with the metrics of the message's
        // first path alone: the other paths keep their own.
        if (is_new && append && !first)
            if (const typename F::Record *cached = find_same<F>(ctx, n)) F::keep_path_metrics(n, *cached);
        first = false;
        if (is_new)
            new_route<F>(ctx, n, false, append, dump);
        else
            del_route<F>(ctx, n);
    }
}

template <class F>
void delete_route_record(netlink_ctx *ctx, void *arg) {
    auto *r = static_cast<typename F::Record *>(arg);
    record_validate(F::type, r);
    if (ctx->route_index && F::index(ctx->route_index).unlink(F::list(ctx), r)) route_notify(ctx, F::deleted, &r->pub);
    route_record_free(F::type, r);
    route_indexes_release(ctx);
}

// Whether r is a nexthop of a multipath route that has a nexthop through oif: a dump narrowed to
// oif brings such a route whole, so it confirms or denies every nexthop of it. (Not so a route
// through a nexthop object: the kernel drops the object's paths through a link that goes, and the
// route keeps its others.)
template <class F>
bool group_through(netlink_ctx *ctx, typename F::Record &r, int oif) {
    if (!r.group || r.nh_id || !ctx->route_index) return false;
    auto &index = F::index(ctx->route_index);
    for (auto it = index.lower_bound(r); index.in_run(it, r); ++it)
        if (it->group == r.group && it->pub.oif == oif) return true;
    return false;
}

// The routes through oif (all: every route) are scheduled for deletion. With groups, so are the
// other nexthops of the multipath routes through oif: the kernel removes a multipath IPv4 route
// whole when the link of one of its nexthops goes away.
template <class F>
void schedule_routes(netlink_ctx *ctx, int oif, bool all, bool groups) {
    for (auto *r = F::list(ctx); r; r = list_next(r)) {
        record_validate(F::type, r);
        if (all || r->pub.oif == oif || (groups && group_through<F>(ctx, *r, oif)))
            rtm_call_delete(ctx, r, r, 0, F::remove);
    }
}

template <class F>
void sweep_stale(netlink_ctx *ctx, int oif) {
    for (auto *r = F::list(ctx); r; r = list_next(r)) {
        record_validate(F::type, r);
        if (resync_stale(ctx, r->mark) && !rtm_call_scheduled(r) &&
            (oif <= 0 || r->pub.oif == oif || group_through<F>(ctx, *r, oif)))
            rtm_call_delete(ctx, r, r, 0, F::remove);
    }
}

bool named(uint32_t nh_id, const uint32_t *ids, size_t n) {
    for (size_t i = 0; nh_id && i < n; ++i)
        if (ids[i] == nh_id) return true;
    return false;
}

// The routes that name one of ids take their object's paths: first each route gets the paths it
// lacks, each just after a record of the route (the route keeps its place among the routes of its
// key: the kernel changed the object, not the route; the walk meets the new records later with
// nothing left to add), then the paths the object no longer has go. A route whose deletion was
// heard, still listed until its deferred call, is left alone.
template <class F>
void nexthops_changed(netlink_ctx *ctx, const uint32_t *ids, size_t n) {
    NexthopLeg legs[kMaxNexthopLegs];
    auto legs_of = [&](uint32_t id) { return nexthop_legs(ctx, id, legs, kMaxNexthopLegs); };
    for (auto *r = F::list(ctx); r; r = list_next(r)) {
        record_validate(F::type, r);
        if (rtm_call_scheduled(r) || !named(r->nh_id, ids, n)) continue;
        const int k = legs_of(r->nh_id);
        if (k > 1 && !r->group) r->group = new_group(ctx);
        for (int i = 0; i < k; ++i) {
            typename F::Record p{};
            route_copy(p, *r);
            F::leg(p, legs[i]);
            if (!find_same<F>(ctx, p)) add_record<F>(ctx, p, F::index(ctx->route_index).after(*r));
        }
    }
    for (auto *r = F::list(ctx); r; r = list_next(r)) {
        if (rtm_call_scheduled(r) || !named(r->nh_id, ids, n)) continue;
        const int k = legs_of(r->nh_id);
        if (k < 0) continue;
        bool kept = false;
        for (int i = 0; i < k && !kept; ++i) {
            typename F::Record p{};
            route_copy(p, *r);
            F::leg(p, legs[i]);
            kept = F::same(p, *r);
        }
        if (!kept) rtm_call_delete(ctx, r, r, 0, F::remove);
    }
}

template <class F>
void nexthop_gone(netlink_ctx *ctx, uint32_t id) {
    for (auto *r = F::list(ctx); r; r = list_next(r)) {
        record_validate(F::type, r);
        if (r->nh_id == id && !rtm_call_scheduled(r)) rtm_call_delete(ctx, r, r, 0, F::remove);
    }
}

}  // namespace

void routes_nexthops_changed(netlink_ctx *ctx, const uint32_t *ids, size_t n) {
    if (!n) return;
    nexthops_changed<V4>(ctx, ids, n);
    nexthops_changed<V6>(ctx, ids, n);
}

void routes_nexthop_gone(netlink_ctx *ctx, uint32_t id) {
    nexthop_gone<V4>(ctx, id);
    nexthop_gone<V6>(ctx, id);
}

void routes_sweep_stale(netlink_ctx *ctx, int oif) {
    sweep_stale<V4>(ctx, oif);
    sweep_stale<V6>(ctx, oif);
}

route_indexes *route_indexes_get(netlink_ctx *ctx) {
    if (!ctx->route_index) {
        void *m = slab_dmalloc(sizeof(route_indexes), kRecordSource, __LINE__);
        if (m) ctx->route_index = new (m) route_indexes();
    }
    return ctx->route_index;
}

void route_indexes_release(netlink_ctx *ctx) {
    route_indexes *ix = ctx->route_index;
    if (!ix || !ix->routes.empty() || !ix->routes6.empty() || !ix->rules4.empty() || !ix->rules6.empty()) return;
    ix->~route_indexes();
    slab_cbcontext_free(ix, kRecordSource, __LINE__);
    ctx->route_index = nullptr;
}

void delete_route(netlink_ctx *ctx, void *arg) { delete_route_record<V4>(ctx, arg); }
void delete_route6(netlink_ctx *ctx, void *arg) { delete_route_record<V6>(ctx, arg); }

void netlink_route_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg) {
    if (msg.header.nlmsg_type == RTM_NEWROUTE && rtm_sentget_complete(ctx, msg, -1) == 0) {
        ++sock->route_msgs;
        return;
    }
    rtmsg rt;
    nl::Bytes attrs;
    if (!nl::split_family(msg.body, rt, attrs)) return;
    RouteAttrs a(attrs);
    if (!table_always_kept(route_table(rt, a)) && !ctx->want_all_routes) return;
    if (rt.rtm_family != AF_INET && rt.rtm_family != AF_INET6) return;
    ++sock->route_msgs;
    if (rt.rtm_family == AF_INET)
        route_msg<V4>(ctx, sock, msg, rt, a);
    else
        route_msg<V6>(ctx, sock, msg, rt, a);
}

void routes_schedule_oif(netlink_ctx *ctx, int oif) {
    // (IPv6 keeps the siblings of a multipath route on the links that remain.)
    schedule_routes<V4>(ctx, oif, false, true);
    schedule_routes<V6>(ctx, oif, false, false);
}

void routes_schedule_all(netlink_ctx *ctx) {
    schedule_routes<V4>(ctx, 0, true, false);
    schedule_routes<V6>(ctx, 0, true, false);
}

}  // namespace ruz
