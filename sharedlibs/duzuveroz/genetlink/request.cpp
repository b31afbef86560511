// Outstanding requests of the generic netlink client: recorded before they are sent, matched to
// the kernel's acknowledgement or error by the sequence number and port id it echoes.
#include "genetlink/ctx.h"

namespace ruz {

int ge_sentreq_remember(genetlink_ctx *ctx, const nlmsghdr &header, const char *text) {
    return request_remember(ctx->requests, kGeSentreq, "genetlink", header, text);
}

ge_sentreq *ge_sentreq_take(genetlink_ctx *ctx, uint32_t seq, uint32_t portid) {
    for (ge_sentreq *r = ctx->requests; r; r = list_next(r)) {
        record_validate(kGeSentreq, r);
        if (r->request.nlmsg_seq == seq && r->request.nlmsg_pid == portid) {
            list_unlink(ctx->requests, r);
            return r;
        }
    }
    return nullptr;
}

void ge_sentreq_free(ge_sentreq *r) {
    request_free(r, kGeSentreq);
}

}  // namespace ruz
