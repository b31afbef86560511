// Which cached route covers an address: the first covering route in the list's order.
#include "netlink/route.h"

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

}  // namespace

rtm_route *route_lookup_walk(netlink_ctx *ctx, uint32_t addr, std::optional<uint32_t> table) {
    return first_covering(ctx->routes, kRtmRoute, table, [&](const rtm_route_info &r) { return route_covers(r, addr); });
}

rtm_route6 *route6_lookup_walk(netlink_ctx *ctx, const uint8_t *addr, std::optional<uint32_t> table) {
    return first_covering(ctx->routes6, kRtmRoute6, table,
                          [&](const rtm_route6_info &r) { return route6_covers(r, addr); });
}

rtm_route *route_lookup(netlink_ctx *ctx, uint32_t addr, std::optional<uint32_t> table) {
    return route_lookup_walk(ctx, addr, table);
}

rtm_route6 *route6_lookup(netlink_ctx *ctx, const uint8_t *addr, std::optional<uint32_t> table) {
    return route6_lookup_walk(ctx, addr, table);
}

}  // namespace ruz
