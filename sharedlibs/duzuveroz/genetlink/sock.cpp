// The generic netlink socket of a thread: opening with the family dump, closing, sending
// requests, and the receive function that the event loop and genetlink_poll run.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <linux/genetlink.h>
#include <sys/socket.h>

#include "export.h"
#include "genetlink/ctx.h"
#include "nl/nlmsg.h"
#include "nl/transport.h"
#include "setup.h"

namespace ruz {

namespace {

int debug_genetlink = -1;

constexpr int kRcvbuf = 0x20000;
// The controller's notification group: family announcements and withdrawals.
constexpr uint32_t kCtrlNotifyGroup = GENL_ID_CTRL;
// Reads per event-loop call: the count starts here and is lowered before each read.
constexpr int kLoopCount = 5;
constexpr int kDrainCount = 0x40000000;

// The stream is gone (closed by genetlink_exit or after an end of file).
void stream_gone(csock *stream, void *) {
    genetlink_ctx *ctx = genetlink_ctx_get();
    if (ctx && ctx->stream == stream) {
        ctx->stream = nullptr;
        ctx->closing = 0;
    }
}

int send_request(nlmsghdr *msg, const char *text, bool ack) {
    genetlink_ctx *ctx = genetlink_ctx_get();
    if (!ctx || !ctx->stream || ctx->closing) return -1;
    nlmsghdr h;
    if (!msg) {
        bugmsg("genetlink: sendto: no message");
        return -1;
    }
    std::memcpy(&h, msg, sizeof h);
    if (h.nlmsg_len < sizeof h) {
        bugmsg("genetlink: sendto: message length %u", static_cast<unsigned>(h.nlmsg_len));
        return -1;
    }
    h.nlmsg_pid = ctx->portid;
    h.nlmsg_seq = ++ctx->seq;
    if (ack) h.nlmsg_flags = static_cast<uint16_t>(h.nlmsg_flags | NLM_F_ACK);
    std::memcpy(msg, &h, sizeof h);
    if (ack && ge_sentreq_remember(ctx, h, text ? text : "") != 0) return -1;
    if (nl::send_message(ctx->stream, std::span(reinterpret_cast<const uint8_t *>(msg), h.nlmsg_len)) < 0) {
        syserror("genetlink: sendto: failed");
        // No answer can come for it: its record is withdrawn, so that a caller retrying on a
        // broken socket does not pile up records.
        if (ack) {
            if (ge_sentreq *r = ge_sentreq_take(ctx, h.nlmsg_seq, h.nlmsg_pid)) ge_sentreq_free(r);
        }
        return -1;
    }
    return 0;
}

void free_recv_buf(genetlink_ctx *ctx) {
    slab_cbcontext_free(ctx->recv_buf, kGenlSource, __LINE__);
    ctx->recv_buf = nullptr;
    ctx->recv_bufsize = 0;
}

}  // namespace

void genetlink_read(csock *stream, void *user) {
    genetlink_ctx *ctx = genetlink_ctx_get();
    if (!ctx || !stream || ctx->closing || ctx->stream != stream) return;
    int count = user == stream ? kDrainCount : kLoopCount;
    char name[64];
    std::snprintf(name, sizeof name, "%s", csock_desc(stream));
    // A read from inside a handler (genetlink_poll in a callback) reads into a buffer of its own:
    // the datagram being walked further up stays intact.
    const bool nested = ctx->reading;
    uint8_t *own = nullptr;
    size_t own_size = 0;
    const nl::RecvBuffer buf = nested ? nl::RecvBuffer{own, own_size, kGenlSource, true}
                                      : nl::RecvBuffer{ctx->recv_buf, ctx->recv_bufsize, kGenlSource, true};
    ctx->reading = 1;
    while (--count > 0) {
        const nl::Received r = nl::recv_datagram(stream, name, buf, *ctx);
        if (r.status == nl::RecvStatus::kEof) {
            ctx->closing = 1;
            csock_close(stream, 0);
            break;
        }
        if (r.status == nl::RecvStatus::kSkipped) continue;
        if (r.status != nl::RecvStatus::kData) break;
        genetlink_dispatch_datagram(ctx, name, r.datagram);
        if (ctx->closing || ctx->stream != stream) break;
    }
    slab_cbcontext_free(own, kGenlSource, __LINE__);
    if (nested) return;
    ctx->reading = 0;
    // genetlink_exit from a handler leaves the buffer to the read it interrupted.
    if (ctx->closing) free_recv_buf(ctx);
}

genetlink_ctx *genetlink_ctx_get() { return static_cast<genetlink_ctx *>(cthreadmem_get_specific(&genetlink_key)); }

}  // namespace ruz

using namespace ruz;

extern "C" RUZ_EXPORT int genetlink_init(void) {
    genetlink_ctx *ctx = genetlink_ctx_get();
    if (!ctx) {
        errmsg("genetlink_init: no thread context");
        return -1;
    }
    // A socket still closing after genetlink_exit does not count as open: its tables are gone and
    // nothing is read from it any more, so a new one is opened beside it.
    if (ctx->stream && !ctx->closing) return 0;
    if (debug_genetlink < 0) debug_genetlink = debug_gethandle("genetlink");
    const nl::OpenRequest open_req{NETLINK_GENERIC, 0, kRcvbuf, false, "genetlink_init", ""};
    nl::OpenedSocket s = nl::open_socket(open_req);
    if (!s.fd) return -1;
    ctx->portid = s.portid;
    ctx->stream = nl::attach(std::move(s.fd), open_req, "genetlink", genetlink_read, stream_gone, nullptr);
    if (!ctx->stream) return -1;
    ctx->closing = 0;

    // The family dump: | nlmsghdr, type 16, flags REQUEST|ROOT|MATCH | genlmsghdr GETFAMILY v0 |
    alignas(4) uint8_t req[nl::kMsgHdrLen + GENL_HDRLEN];
    nl::MsgBuilder b(req, GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH, 0, 0);
    genlmsghdr g{};
    g.cmd = CTRL_CMD_GETFAMILY;
    b.put_body(&g, sizeof g);
    char text[48];
    std::snprintf(text, sizeof text, "%s cmd %d version %d", "genl_ctrl", CTRL_CMD_GETFAMILY, 0);
    if (!b.failed() && genetlink_send_request(static_cast<nlmsghdr *>(static_cast<void *>(req)), text) == 0)
        genetlink_poll();

    uint32_t group = kCtrlNotifyGroup;
    csock_setsockopt(ctx->stream, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group);
    return 0;
}

extern "C" RUZ_EXPORT void genetlink_exit(void) {
    genetlink_ctx *ctx = genetlink_ctx_get();
    if (!ctx) return;
    if (ctx->stream && !ctx->closing) {
        ctx->closing = 1;
        csock_close(ctx->stream, 0);
    }
    if (!ctx->reading) free_recv_buf(ctx);
    while (ge_sentreq *r = ctx->requests) {
        record_validate(kGeSentreq, r);
        ctx->requests = list_next(r);
        ge_sentreq_free(r);
    }
    ge_families_free(ctx);
}

extern "C" RUZ_EXPORT int genetlink_is_exit_complete(void) {
    genetlink_ctx *ctx = genetlink_ctx_get();
    return !ctx || !ctx->stream ? 1 : 0;
}

extern "C" RUZ_EXPORT void genetlink_poll(void) {
    genetlink_ctx *ctx = genetlink_ctx_get();
    if (ctx && ctx->stream) genetlink_read(ctx->stream, ctx->stream);
}

extern "C" RUZ_EXPORT int genetlink_send_request(struct nlmsghdr *msg, const char *text) {
    return send_request(msg, text, true);
}

extern "C" RUZ_EXPORT int genetlink_send_request_noack(struct nlmsghdr *msg, const char *) {
    return send_request(msg, nullptr, false);
}
