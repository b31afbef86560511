// Outstanding requests of the generic netlink client: recorded before they are sent, matched to
// the kernel's acknowledgement or error by the sequence number and port id it echoes.
#include "genetlink/ctx.h"

namespace ruz {

int ge_sentreq_remember(genetlink_ctx *ctx, const nlmsghdr &header, const char *text) {
    auto *r = record_alloc<ge_sentreq>(kGeSentreq);
    if (!r) {
        errmsg("genetlink: can't remember: %s (1)", text);
        return -1;
    }
    r->text = slab_dstrdup(text, kGeSentreq.source, kGeSentreq.line);
    if (!r->text) {
        errmsg("genetlink: can't remember: %s (2)", text);
        record_free(kGeSentreq, r);
        return -1;
    }
    r->header = header;
    list_append(ctx->requests, r, kGeSentreq);
    return 0;
}

ge_sentreq *ge_sentreq_take(genetlink_ctx *ctx, uint32_t seq, uint32_t portid) {
    for (ge_sentreq *r = ctx->requests; r; r = list_next(r)) {
        record_validate(kGeSentreq, r);
        if (r->header.nlmsg_seq == seq && r->header.nlmsg_pid == portid) {
            list_unlink(ctx->requests, r);
            return r;
        }
    }
    return nullptr;
}

void ge_sentreq_free(ge_sentreq *r) {
    slab_cbcontext_free(r->text, kGeSentreq.source, kGeSentreq.line);
    record_free(kGeSentreq, r);
}

}  // namespace ruz
