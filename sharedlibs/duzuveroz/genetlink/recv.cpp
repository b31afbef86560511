// The receive walk of the generic netlink client: the messages of one datagram, acknowledgements
// and errors matched to their requests, controller announcements into the family table, every
// other message to its family's handler.
#include <cerrno>
#include <cstring>

#include <linux/genetlink.h>

#include "genetlink/ctx.h"

namespace ruz {

namespace {

// Handles NLMSG_ERROR; true when the walk goes on with the next message of the datagram.
bool error_msg(genetlink_ctx *ctx, const char *name, const nl::Msg &msg) {
    nl::ErrorMsg e;
    if (!nl::decode_error(msg, e)) {
        errmsg("%s: error: message truncated", name);
        return false;
    }
    const int code = e.error;
    if (ge_sentreq *r = ge_sentreq_take(ctx, e.request.nlmsg_seq, e.request.nlmsg_pid)) {
        // EEXIST and ENODEV answer requests whose effect is already there (or cannot be any more).
        if (code != 0 && code != EEXIST && code != ENODEV) {
            errno = code;
            syserror("genetlink: %s", r->text);
        }
        ge_sentreq_free(r);
    } else {
        errmsg("genetlink: request not found for NLMSG_ERROR: %d (%s)", code, std::strerror(code));
        if (code == 0) {
            errmsg("genetlink: no request found for ack");
        } else {
            errno = code;
            syserror("genetlink: no request found for error");
        }
    }
    return code == 0 && (msg.header.nlmsg_flags & NLM_F_MULTI);
}

}  // namespace

void genetlink_dispatch_datagram(genetlink_ctx *ctx, const char *name, nl::Bytes datagram) {
    nl::MsgCursor c(datagram);
    for (; c.ok(); c.next()) {
        const nl::Msg msg = c.get();
        const uint16_t type = msg.header.nlmsg_type;
        if (type == NLMSG_DONE) {
            // A dump is complete; the kernel acknowledges dumps with this message only.
            if (ge_sentreq *r = ge_sentreq_take(ctx, msg.header.nlmsg_seq, msg.header.nlmsg_pid)) ge_sentreq_free(r);
            return;
        }
        if (type == NLMSG_ERROR) {
            if (!error_msg(ctx, name, msg)) return;
            continue;
        }
        if (type == GENL_ID_CTRL && ge_family_ctrl_msg(ctx, msg)) continue;
        ge_family *f = ge_family_by_id(ctx, type);
        if (f && f->handler) {
            f->handler(static_cast<const nlmsghdr *>(static_cast<const void *>(msg.bytes.data())));
            if (ctx->closing) return;  // the handler closed the client
        }
    }
    if (c.remaining() != 0) errmsg("%s: error: data remain size %d", name, static_cast<int>(c.remaining()));
}

}  // namespace ruz
