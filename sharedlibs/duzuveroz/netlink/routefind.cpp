// Which cached route covers an address: the first covering route in the list's order (table by
// rank: local, main, default, then the others descending; prefix length descending, destination
// ascending).
//
// The list can hold a million routes, so the look-up does not walk it. Within one table and one
// prefix length the routes that cover an address are exactly those whose destination, masked to
// that length, equals the address masked the same way: they form one group of the index, and
// the first of the group is the first of them in the list. So the look-up takes the tables in
// that order, in each the prefix lengths that have routes from the longest, and probes once for
// (table, length, masked address): in the hash of the groups' first records (one or two memory
// reads), or in the tree (O(log n)) if the hash could not be had. The first probe that finds a
// route has the list walk's answer. The hash is built by the first look-up that wants it (one
// pass over the index, its one allocation); after that nothing is allocated.
#include "netlink/route.h"
#include "netlink/routeindex.h"

namespace ruz {

namespace {

template <class R, class Covers>
R *first_covering(R *head, const RecordType &type, std::optional<uint32_t> table, Covers covers) {
    for (R *r = head; r; r = list_next(r)) {
        record_validate(type, r);
        if ((!table || r->pub.table == *table) && covers(r->pub)) return r;
    }
    return nullptr;
}

// Per family: the index, the probe's key for a table and length, whether a record is in that
// key's run.
struct Find4 {
    using Record = rtm_route;
    using Addr = uint32_t;
    static constexpr const RecordType &type = kRtmRoute;
    static constexpr int kLongest = 32;
    static auto &index(route_indexes *ix) { return ix->routes; }
    static void key(Record &k, uint32_t table, int len, Addr addr) {
        k.pub.table = table;
        k.pub.mask = len ? htonl(~0u << (32 - len)) : 0;
        k.pub.dst = addr & k.pub.mask;
    }
    static bool hit(const Record &r, const Record &k, Addr addr) {
        return r.pub.table == k.pub.table && r.pub.mask == k.pub.mask && route_covers(r.pub, addr);
    }
    static uint32_t hash(const Record &k, int len) {
        return Route4Order::group_hash(k.pub.table, static_cast<size_t>(len), k.pub.dst);
    }
};

struct Find6 {
    using Record = rtm_route6;
    using Addr = const uint8_t *;
    static constexpr const RecordType &type = kRtmRoute6;
    static constexpr int kLongest = 128;
    static auto &index(route_indexes *ix) { return ix->routes6; }
    static void key(Record &k, uint32_t table, int len, Addr addr) {
        k.pub.table = table;
        k.pub.dst_len = static_cast<uint32_t>(len);
        size_t bytes = static_cast<size_t>(len) / 8;
        std::memcpy(k.pub.dst, addr, bytes);
        std::memset(k.pub.dst + bytes, 0, sizeof k.pub.dst - bytes);
        if (len % 8) k.pub.dst[bytes] = static_cast<uint8_t>(addr[bytes] & (0xFFu << (8 - len % 8)));
    }
    static bool hit(const Record &r, const Record &k, Addr addr) {
        return r.pub.table == k.pub.table && r.pub.dst_len == k.pub.dst_len && route6_covers(r.pub, addr);
    }
    static uint32_t hash(const Record &k, int len) {
        return Route6Order::group_hash(k.pub.table, static_cast<size_t>(len), k.pub.dst);
    }
};

// The probe of one (table, length) with the key's hash: the first record of the key's group in
// the hash, or, without the hash, the first record not less than the key in the tree.
template <class F, class Index>
typename F::Record *probe(Index &index, const typename F::Record &key, uint32_t hash, typename F::Addr addr) {
    using R = typename F::Record;
    const auto &firsts = index.prefixes().firsts;
    auto hit = [&](const R &r) {
        record_validate(F::type, &r);
        return F::hit(r, key, addr);
    };
    if (firsts.built()) return firsts.find(hash, hit);
    auto it = index.probe(key);
    return it != index.end() && hit(*it) ? &*it : nullptr;
}

template <class F>
typename F::Record *indexed_lookup(route_indexes *ix, typename F::Addr addr, std::optional<uint32_t> table) {
    auto &index = F::index(ix);
    const auto &firsts = index.prefixes().firsts;
    if (index.prefixes().lengths.begin() != index.prefixes().lengths.end()) index.build_lookup_hash();
    typename F::Record key{};
    for (const auto &t : index.prefixes().lengths) {
        if (table && t.table != *table) continue;
        // The hashes of every length present first, their slots read ahead together; then the
        // probes in order, longest first.
        int lens[F::kLongest + 1];
        uint32_t hashes[F::kLongest + 1];
        int n = 0;
        for (int len = t.longest(F::kLongest); len >= 0; len = t.longest(len - 1), ++n) {
            F::key(key, t.table, len, addr);
            lens[n] = len;
            hashes[n] = F::hash(key, len);
            firsts.prefetch(hashes[n]);
        }
        for (int i = 0; i < n; ++i) {
            F::key(key, t.table, lens[i], addr);
            if (auto *r = probe<F>(index, key, hashes[i], addr)) return r;
        }
    }
    return nullptr;
}

}  // namespace

rtm_route *route_lookup_walk(netlink_ctx *ctx, uint32_t addr, std::optional<uint32_t> table) {
    return first_covering(ctx->routes, kRtmRoute, table, [&](const rtm_route_info &r) { return route_covers(r, addr); });
}

rtm_route6 *route6_lookup_walk(netlink_ctx *ctx, const uint8_t *addr, std::optional<uint32_t> table) {
    return first_covering(ctx->routes6, kRtmRoute6, table,
                          [&](const rtm_route6_info &r) { return route6_covers(r, addr); });
}

// Without an index the list is empty (the index goes only with the last route and rule).
rtm_route *route_lookup(netlink_ctx *ctx, uint32_t addr, std::optional<uint32_t> table) {
    route_indexes *ix = ctx->route_index;
    if (!ix) return nullptr;
    if (!ix->routes.prefixes().lengths.complete()) return route_lookup_walk(ctx, addr, table);
    return indexed_lookup<Find4>(ix, addr, table);
}

rtm_route6 *route6_lookup(netlink_ctx *ctx, const uint8_t *addr, std::optional<uint32_t> table) {
    route_indexes *ix = ctx->route_index;
    if (!ix) return nullptr;
    if (!ix->routes6.prefixes().lengths.complete()) return route6_lookup_walk(ctx, addr, table);
    return indexed_lookup<Find6>(ix, addr, table);
}

}  // namespace ruz
