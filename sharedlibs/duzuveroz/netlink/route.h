// Route and rule records of the cache, their watcher contexts, and the ordered index kept beside
// each sorted route and rule list.
//
// The lists (routes, routes6, rules4, rules6) are the truth that walks see, in the order the
// engine defines. Each has an intrusive balanced tree beside it, keyed exactly by the list's
// order, so that finding a record's place, its duplicates and its predecessor costs O(log n)
// instead of a walk: a router on a full table holds a million routes. Within a run of equal keys
// the tree keeps the list's order too (records are inserted at an explicit tree position), so a
// record's neighbours in the tree are its neighbours in the list.
#pragma once

#include <new>

#include <arpa/inet.h>
#include <boost/intrusive/set.hpp>

#include <ruzovivirevo/netlink.h>

#include "netlink/ctx.h"
#include "netlink/watcher.h"

namespace ruz {

namespace bi = boost::intrusive;
// Zero-filled hooks are unlinked hooks (safe mode), which lets a delete function tell whether its
// record is still listed.
using IndexHook = bi::set_member_hook<bi::optimize_size<true>, bi::link_mode<bi::safe_link>>;

// Beside the public part each route keeps what else the kernel tells routes apart by: the IPv4
// tos and preferred source, the IPv6 source prefix. A multipath route is cached as one record per
// nexthop, each with its own output interface and gateway (as the kernel itself keeps IPv6
// siblings), so that watchers and walks see where it goes and per-nexthop deletions find their
// record. (The fields are in the order that fills the padding: a full table caches a million.)
struct rtm_route : rtm_call {
    rtm_route_info pub;
    uint32_t mark;     // generation that last confirmed it (ctx.h)
    IndexHook hook;
    uint32_t prefsrc;  // RTA_PREFSRC, 0 when absent: local routes of one address differ only in it
    uint8_t tos;       // rtm_tos
    uint16_t group;    // the nexthops of one multipath route share a group; 0 for a single path
};
inline constexpr RecordType kRtmRoute{"rtm_route_validate", "netlink: rtm_route magic overwritten 0x%lx: %s", __LINE__};

struct rtm_route6 : rtm_call {
    rtm_route6_info pub;
    IndexHook hook;
    uint8_t src[16];  // RTA_SRC, zeros when absent
    uint8_t src_len;  // rtm_src_len
    uint16_t group;
    uint32_t mark;
};
inline constexpr RecordType kRtmRoute6{"rtm_route6_validate", "netlink: rtm_route6 magic overwritten 0x%lx: %s",
                                       __LINE__};

// Copies what a message says of a route, and the generation that says it, into a cached record
// (not its header or hook).
inline void route_copy(rtm_route &to, const rtm_route &from) {
    to.pub = from.pub;
    to.tos = from.tos;
    to.prefsrc = from.prefsrc;
    to.group = from.group;
    to.mark = from.mark;
}
inline void route_copy(rtm_route6 &to, const rtm_route6 &from) {
    to.pub = from.pub;
    memcpy(to.src, from.src, sizeof to.src);
    to.src_len = from.src_len;
    to.group = from.group;
    to.mark = from.mark;
}

struct rtm_rule : rtm_call {
    rtm_rule_info pub;
    IndexHook hook;
    uint32_t mark;
};
inline constexpr RecordType kRtmRule{"rtm_rule_validate", "netlink: rtm_rule magic overwritten 0x%lx: %s", __LINE__};

// IPv4 routes: table descending, prefix length descending, masked destination ascending (as a
// number whose most significant byte is the first address byte). slot() names the finger of a
// record (see IndexedList): its prefix length.
struct Route4Order {
    static constexpr size_t kSlots = 33;
    static size_t slot(const rtm_route &r) { return static_cast<size_t>(__builtin_popcount(r.pub.mask)); }
    bool operator()(const rtm_route &a, const rtm_route &b) const {
        if (a.pub.table != b.pub.table) return a.pub.table > b.pub.table;
        uint32_t ma = ntohl(a.pub.mask), mb = ntohl(b.pub.mask);
        if (ma != mb) return ma > mb;
        return ntohl(a.pub.dst & a.pub.mask) < ntohl(b.pub.dst & b.pub.mask);
    }
};
// IPv6 routes: table descending, dst_len descending, destination ascending byte-wise.
struct Route6Order {
    static constexpr size_t kSlots = 129;
    static size_t slot(const rtm_route6 &r) { return r.pub.dst_len < kSlots ? r.pub.dst_len : kSlots - 1; }
    bool operator()(const rtm_route6 &a, const rtm_route6 &b) const {
        if (a.pub.table != b.pub.table) return a.pub.table > b.pub.table;
        if (a.pub.dst_len != b.pub.dst_len) return a.pub.dst_len > b.pub.dst_len;
        return memcmp(a.pub.dst, b.pub.dst, sizeof a.pub.dst) < 0;
    }
};
// Rules: priority descending.
struct RuleOrder {
    static constexpr size_t kSlots = 1;
    static size_t slot(const rtm_rule &) { return 0; }
    bool operator()(const rtm_rule &a, const rtm_rule &b) const { return a.pub.priority > b.pub.priority; }
};

template <class R, class Order>
using RecordTree = bi::multiset<R, bi::member_hook<R, IndexHook, &R::hook>, bi::compare<Order>,
                                bi::constant_time_size<true>>;

// A sorted list through rtm_call::next and its index. head is the list head in the context.
template <class R, class Order>
class IndexedList {
public:
    using Tree = RecordTree<R, Order>;
    using iterator = typename Tree::iterator;

    // The first record whose key is not less than key's (the start of key's run). A dump, and a
    // burst of changes, comes in address order within each prefix length, so the place just
    // after the last record inserted with the key's prefix length (its finger) is tried first.
    iterator lower_bound(const R &key) {
        if (R *f = fingers_[Order::slot(key)]; f && Order()(*f, key)) {
            iterator it = std::next(tree_.iterator_to(*f));
            if (it == tree_.end() || !Order()(*it, key)) return it;
        }
        return tree_.lower_bound(key);
    }
    // The first record whose key is greater than key's (just after key's run).
    iterator upper_bound(const R &key) { return tree_.upper_bound(key); }
    iterator end() { return tree_.end(); }
    // The place just after a listed record.
    iterator after(R &r) { return std::next(tree_.iterator_to(r)); }
    // True while it is inside key's run.
    bool in_run(iterator it, const R &key) const { return it != tree_.end() && !Order()(key, *it); }

    // Links r into the list and the tree just before pos.
    void insert_before(R *&head, iterator pos, R *r) {
        R *succ = pos == tree_.end() ? nullptr : &*pos;
        R *pred = pos == tree_.begin() ? nullptr : &*std::prev(pos);
        tree_.insert_before(pos, *r);
        fingers_[Order::slot(*r)] = r;
        r->next = succ;
        if (pred)
            pred->next = r;
        else
            head = r;
    }
    // Unlinks r from both; false when it is not listed.
    bool unlink(R *&head, R *r) {
        if (!r->hook.is_linked()) return false;
        iterator it = tree_.iterator_to(*r);
        R *pred = it == tree_.begin() ? nullptr : &*std::prev(it);
        if (pred)
            pred->next = r->next;
        else
            head = list_next(r);
        tree_.erase(it);
        if (fingers_[Order::slot(*r)] == r) fingers_[Order::slot(*r)] = nullptr;
        r->next = nullptr;
        return true;
    }
    bool empty() const { return tree_.empty(); }
    const Tree &tree() const { return tree_; }

private:
    Tree tree_;
    R *fingers_[Order::kSlots] = {};
};

// The indexes of the context's route and rule lists; made with the first record, released when
// the four lists are empty again.
struct route_indexes {
    IndexedList<rtm_route, Route4Order> routes;
    IndexedList<rtm_route6, Route6Order> routes6;
    IndexedList<rtm_rule, RuleOrder> rules4, rules6;
};
// The context's indexes, made when missing; null when memory is short.
route_indexes *route_indexes_get(netlink_ctx *ctx);
// Releases the indexes once every route and rule list is empty.
void route_indexes_release(netlink_ctx *ctx);

// A zero-filled record with its magic set and its hook unlinked; null when memory is short.
template <class R>
R *route_record_alloc(const RecordType &type) {
    void *m = slab_dcalloc(1, sizeof(R), kRecordSource, type.line);
    if (!m) return nullptr;
    R *r = new (m) R();
    r->magic = kMagic;
    return r;
}
template <class R>
void route_record_free(const RecordType &type, R *r) {
    r->~R();
    record_free(type, r);
}

}  // namespace ruz

// Watcher contexts: magic and list link first, as every guarded record of the engine.
inline constexpr int kRoutecbctxLine = __LINE__ + 1;
struct netlink_routecbctx {
    uint32_t magic;
    netlink_routecbctx *next;
    uint16_t active;
    routewatch_fn route_added, route_changed, route_deleted;
    routewatch6_fn route6_added, route6_changed, route6_deleted;
    uint8_t exited;  // exit called during a notification; freed when it ends
};

inline constexpr int kRulecbctxLine = __LINE__ + 1;
struct netlink_rulecbctx {
    uint32_t magic;
    netlink_rulecbctx *next;
    uint16_t active;
    uint32_t family;
    rulewatch_fn rule_added, unused, rule_deleted;
    uint8_t exited;
};

namespace ruz {

inline constexpr RecordType kNetlinkRoutecbctx{"netlink_routecbctx_validate",
                                              "netlink: netlink_routecbctx magic overwritten 0x%lx: %s",
                                              kRoutecbctxLine};
inline constexpr RecordType kNetlinkRulecbctx{"netlink_rulecbctx_validate",
                                             "netlink: netlink_rulecbctx magic overwritten 0x%lx: %s", kRulecbctxLine};
template <>
struct WatcherKind<netlink_routecbctx> : WatcherKindBase {
    static constexpr const RecordType &type = kNetlinkRoutecbctx;
};
template <>
struct WatcherKind<netlink_rulecbctx> : WatcherKindBase {
    static constexpr const RecordType &type = kNetlinkRulecbctx;
};

// Deferred delete functions (run by rtm_call_run).
void delete_route(netlink_ctx *ctx, void *arg);
void delete_route6(netlink_ctx *ctx, void *arg);
void delete_rule(netlink_ctx *ctx, void *arg);

}  // namespace ruz
