// Route messages: answers to pending route queries are taken out first; the others keep the IPv4
// and IPv6 route caches, sorted, and are reported to the route watchers.
#include <cstring>

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "export.h"
#include "netlink/attrs.h"
#include "netlink/route.h"

namespace ruz {

namespace {

// Routes of the main, local and default tables are always cached; the others only on request.
constexpr unsigned kFirstKeptTable = RT_TABLE_DEFAULT;

// The name handed to route callbacks is looked up only when some active watcher will hear it
// (the look-up may poll the monitor socket).
template <class Fn, class Info>
void route_notify(netlink_ctx *ctx, Fn netlink_routecbctx::*cb, const Info *pub) {
    if (!watchers_listening(ctx->routewatchers, cb)) return;
    char name[16];
    netlink_ifindex2name(ctx, pub->oif, name);
    watchers_notify(ctx, ctx->routewatchers, cb, static_cast<const char *>(name), pub);
}

// Per family: the record, its list and index, how it is read and compared, its reports.
struct V4 {
    using Record = rtm_route;
    static constexpr const RecordType &type = kRtmRoute;
    static constexpr const char *no_memory = "add_route_to_list: no memory";
    static Record *&list(netlink_ctx *c) { return c->routes; }
    static auto &index(route_indexes *i) { return i->routes; }
    static void build(const rtmsg &rt, const RouteAttrs &a, rtm_route_info &p) {
        a.get_exact(RTA_DST, p.dst);
        unsigned len = rt.rtm_dst_len < 32 ? rt.rtm_dst_len : 32;
        p.mask = len ? htonl(~0u << (32 - len)) : 0;
        a.get_exact(RTA_GATEWAY, p.gateway);
        a.get_exact(RTA_PRIORITY, p.metric);
        p.oif = -1;
        a.get_exact(RTA_OIF, p.oif);
        p.protocol = rt.rtm_protocol;
        p.type = rt.rtm_type;
        p.table = rt.rtm_table;
    }
    // The same route: everything that tells two routes of one destination apart.
    static bool same(const rtm_route_info &x, const rtm_route_info &y) {
        return x.dst == y.dst && x.mask == y.mask && x.gateway == y.gateway && x.metric == y.metric &&
               x.oif == y.oif && x.table == y.table;
    }
    // What a deletion names: the run (table, prefix and masked destination) plus these.
    static bool deleted_by(const rtm_route_info &cached, const rtm_route_info &msg) {
        return cached.oif == msg.oif && cached.metric == msg.metric;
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
    static void build(const rtmsg &rt, const RouteAttrs &a, rtm_route6_info &p) {
        a.get_exact(RTA_DST, p.dst);
        p.dst_len = rt.rtm_dst_len;
        a.get_exact(RTA_GATEWAY, p.gateway);
        a.get_exact(RTA_PRIORITY, p.metric);
        p.oif = -1;
        a.get_exact(RTA_OIF, p.oif);
        if (a.has(RTA_METRICS)) {
            MetricAttrs m(a[RTA_METRICS]);
            m.get_exact(RTAX_MTU, p.mtu);
            m.get_exact(RTAX_ADVMSS, p.advmss);
        }
        p.protocol = rt.rtm_protocol;
        p.type = rt.rtm_type;
        p.table = rt.rtm_table;
    }
    static bool same(const rtm_route6_info &x, const rtm_route6_info &y) {
        return x.dst_len == y.dst_len && std::memcmp(x.dst, y.dst, sizeof x.dst) == 0 &&
               std::memcmp(x.gateway, y.gateway, sizeof x.gateway) == 0 && x.metric == y.metric && x.oif == y.oif &&
               x.table == y.table;
    }
    static bool deleted_by(const rtm_route6_info &cached, const rtm_route6_info &msg) {
        return cached.oif == msg.oif;
    }
    static constexpr auto added = &netlink_routecbctx::route6_added;
    static constexpr auto changed = &netlink_routecbctx::route6_changed;
    static constexpr auto deleted = &netlink_routecbctx::route6_deleted;
    static constexpr rtm_defer_fn remove = delete_route6;
};

// RTM_NEWROUTE: the route joins the run of its table, prefix and destination, in front of the
// run, unless an equal route is in the run anywhere: then that one is refreshed.
template <class F>
void new_route(netlink_ctx *ctx, const typename F::Record &msg) {
    route_indexes *ix = route_indexes_get(ctx);
    if (!ix) {
        errmsg("%s", F::no_memory);
        return;
    }
    auto &index = F::index(ix);
    auto pos = index.lower_bound(msg);
    for (auto it = pos; index.in_run(it, msg); ++it) {
        record_validate(F::type, &*it);
        if (!F::same(it->pub, msg.pub)) continue;
        it->pub = msg.pub;
        rtm_call_cancel(&*it);
        route_notify(ctx, F::changed, &it->pub);
        return;
    }
    auto *r = route_record_alloc<typename F::Record>(F::type);
    if (!r) {
        errmsg("%s", F::no_memory);
        route_indexes_release(ctx);
        return;
    }
    r->pub = msg.pub;
    index.insert_before(F::list(ctx), pos, r);
    route_notify(ctx, F::added, &r->pub);
}

// RTM_DELROUTE: the route of the message's run that the deletion names. When several are named
// (they differ only in what the match leaves out, the gateway or the metric), the one that is
// the same route as the deleted one goes, else the first.
template <class F>
void del_route(netlink_ctx *ctx, const typename F::Record &msg) {
    if (!ctx->route_index) return;
    auto &index = F::index(ctx->route_index);
    typename F::Record *first = nullptr;
    for (auto it = index.lower_bound(msg); index.in_run(it, msg); ++it) {
        record_validate(F::type, &*it);
        if (!F::deleted_by(it->pub, msg.pub)) continue;
        if (F::same(it->pub, msg.pub)) {
            first = &*it;
            break;
        }
        if (!first) first = &*it;
    }
    if (first) rtm_call_delete(ctx, first, first, 0, F::remove);
}

template <class F>
void route_msg(netlink_ctx *ctx, const nl::Msg &msg, const rtmsg &rt, const RouteAttrs &a) {
    typename F::Record m{};
    F::build(rt, a, m.pub);
    if (msg.header.nlmsg_type == RTM_NEWROUTE)
        new_route<F>(ctx, m);
    else
        del_route<F>(ctx, m);
}

template <class F>
void delete_route_record(netlink_ctx *ctx, void *arg) {
    auto *r = static_cast<typename F::Record *>(arg);
    record_validate(F::type, r);
    if (ctx->route_index && F::index(ctx->route_index).unlink(F::list(ctx), r)) route_notify(ctx, F::deleted, &r->pub);
    route_record_free(F::type, r);
    route_indexes_release(ctx);
}

template <class F>
void schedule_routes(netlink_ctx *ctx, int oif, bool all) {
    for (auto *r = F::list(ctx); r; r = list_next(r)) {
        record_validate(F::type, r);
        if (all || r->pub.oif == oif) rtm_call_delete(ctx, r, r, 0, F::remove);
    }
}

}  // namespace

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
    if (rt.rtm_table < kFirstKeptTable && !ctx->want_all_routes) return;
    if (rt.rtm_family != AF_INET && rt.rtm_family != AF_INET6) return;
    ++sock->route_msgs;
    RouteAttrs a(attrs);
    if (rt.rtm_family == AF_INET)
        route_msg<V4>(ctx, msg, rt, a);
    else
        route_msg<V6>(ctx, msg, rt, a);
}

void routes_schedule_oif(netlink_ctx *ctx, int oif) {
    schedule_routes<V4>(ctx, oif, false);
    schedule_routes<V6>(ctx, oif, false);
}

void routes_schedule_all(netlink_ctx *ctx) {
    schedule_routes<V4>(ctx, 0, true);
    schedule_routes<V6>(ctx, 0, true);
}

}  // namespace ruz
