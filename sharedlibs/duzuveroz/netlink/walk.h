// The common frame of the walks over the cache.
#pragma once

#include "netlink/ctx.h"

namespace ruz {

// Visits the list from head under the engine lock, for the whole walk: each record's magic is
// checked before use, the first non-zero result of visit stops the walk and is returned (0 when
// every record was visited). Records removed meanwhile are freed when the outermost lock drops,
// after the walk has left them.
template <class R, class Visit>
int walk_list(netlink_ctx *ctx, R *head, const RecordType &type, Visit visit) {
    EngineLock lock(ctx);
    int result = 0;
    for (R *r = head; r && !result; r = list_next(r)) {
        record_validate(type, r);
        result = visit(r);
    }
    return result;
}

}  // namespace ruz
