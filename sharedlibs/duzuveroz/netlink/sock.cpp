// The engine's sockets: opening, the receive loop, the message walk and its dispatch, dump
// requests (sent through netlink_request_send).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "export.h"
#include "netlink/ctx.h"
#include "netlink/kinds.h"
#include "nl/nlmsg.h"
#include "nl/transport.h"
#include <ruzovivirevo/netlink.h>

namespace ruz {

namespace {

// The stream is gone (closed by us or after an end of file): the socket is closed.
void stream_gone(csock *stream, void *user) {
    auto *sock = static_cast<netlink_sock *>(user);
    if (sock && sock->handle == stream) sock->handle = nullptr;
}

constexpr int kModeLoop = 0;
constexpr int kModeDrain = 1;

}  // namespace

int netlink_sock_open(netlink_sock *sock, const char *name, uint32_t groups, int rcvbuf) {
    // The kernel doubles the value set: half of what is asked for.
    const nl::OpenRequest req{NETLINK_ROUTE, groups, rcvbuf / 2, true, "netlink_init", name};
    nl::OpenedSocket s = nl::open_socket(req);
    if (!s.fd) return -1;
    sock->portid = s.portid;
    sock->rcvbuf = s.rcvbuf;
    std::snprintf(sock->name, sizeof sock->name, "%s[%lu]", name, static_cast<unsigned long>(sock->portid));
    sock->handle = nl::attach(std::move(s.fd), req, sock->name, netlink____netlink_read, stream_gone, sock);
    return sock->handle ? 0 : -1;
}

namespace {

// Handles NLMSG_ERROR; true when the walk goes on with the next message of the datagram.
bool error_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg) {
    nl::ErrorMsg e;
    if (!nl::decode_error(msg, e)) {
        errmsg("%s: error: message truncated", sock->name);
        return false;
    }
    const int error = e.error;
    if (rtm_sentreq_forget(ctx, e.request.nlmsg_seq, e.request.nlmsg_pid, error) != 0 &&
        rtm_sentget_complete(ctx, msg, error) != 0) {
        if (error == 0) {
            errmsg("netlink(%s): no request found for ack", sock->name);
        } else {
            errno = error;
            syserror("netlink(%s): no request found for error", sock->name);
        }
    }
    if (error != 0 && sock == &ctx->sync && ctx->resync_running) ctx->resync_troubled = kDumpRefused;
    return error == 0 && (msg.header.nlmsg_flags & NLM_F_MULTI);
}

// Traffic-control notifications: passed on to their callbacks, not cached.
struct TcRow {
    uint16_t type;
    MsgHandler handler;
};
constexpr TcRow kTcDispatch[] = {{RTM_NEWQDISC, netlink_tc_msg}, {RTM_NEWTCLASS, netlink_tc_msg}};

// The handler of a message type: a record kind's, or traffic control's; null for every other
// type (counted as unknown).
MsgHandler handler_of(uint16_t type) {
    for (const RecordKind &k : record_kinds())
        if (type >= k.first_type && type <= k.last_type) return k.handler;
    for (const TcRow &r : kTcDispatch)
        if (type == r.type) return r.handler;
    return nullptr;
}

}  // namespace

void netlink_dispatch_datagram(netlink_ctx *ctx, netlink_sock *sock, nl::Bytes datagram) {
    nl::MsgCursor c(datagram);
    for (; c.ok(); c.next()) {
        nl::Msg msg = c.get();
        uint16_t type = msg.header.nlmsg_type;
        if (type == NLMSG_DONE) {
            // A dump is complete: its request is answered (silently). One the kernel cut short or
            // changed while it ran is read again.
            netlink_resync_dump_done(ctx, msg);
            rtm_sentreq_forget(ctx, msg.header.nlmsg_seq, msg.header.nlmsg_pid, 0);
            return;
        }
        if (type == NLMSG_ERROR) {
            if (!error_msg(ctx, sock, msg)) return;
            continue;
        }
        if (MsgHandler handler = handler_of(type))
            handler(ctx, sock, msg);
        else
            ++sock->unknown_msgs;
    }
    if (c.remaining() != 0) errmsg("%s: error: data remain size %d", sock->name, static_cast<int>(c.remaining()));
}

namespace {

// Lost notifications: the cache is read again from the kernel.
void monitor_lost(netlink_ctx *ctx, netlink_sock *sock) {
    if (sock == &ctx->monitor) netlink_resync_request(ctx, kResyncAll);
}

// Reads and dispatches datagrams until the socket is empty or budget - 1 were read.
void receive(netlink_ctx *ctx, netlink_sock *sock, int budget) {
    if (sock->read_depth || !sock->handle || ctx->exiting) return;
    // The receive buffer is shared by the three sockets. A socket read from inside the processing
    // of another socket's datagram (a request or query made in a callback) reads into a buffer of
    // its own, so the datagram being walked further up stays intact.
    uint8_t *&shared = ctx->recv_buf;
    uint8_t *own = nullptr;
    size_t own_size = ctx->recv_bufsize;
    if (ctx->monitor.read_depth || ctx->sync.read_depth || ctx->command.read_depth) {
        own = static_cast<uint8_t *>(slab_dmalloc(ctx->recv_bufsize, __FILE__, __LINE__));
        if (!own) {
            errmsg("%s: no memory for a nested read", sock->name);
            return;
        }
    }
    uint8_t *&buf = own ? own : shared;
    EngineLock lock(ctx);
    ++sock->read_depth;
    size_t &bufsize = own ? own_size : ctx->recv_bufsize;
    while (--budget != 0) {
        const nl::Received r = nl::recv_datagram(sock->handle, sock->name, nl::RecvBuffer{buf, bufsize, __FILE__}, *sock);
        if (r.status == nl::RecvStatus::kEof) {
            csock_close(sock->handle, 0);
            break;
        }
        if (r.status == nl::RecvStatus::kSkipped) continue;
        if (r.status == nl::RecvStatus::kEmpty) {
            // The answers queued after an overrun are read: the rest is lost.
            if (sock->answers_lost) {
                sock->answers_lost = 0;
                netlink_sentreqs_lost(ctx, sock);
            }
            break;
        }
        if (r.status == nl::RecvStatus::kFailed) {
            // Whatever the error (an overrun, or a datagram the system could not hand over, as
            // qemu-user does with messages it cannot translate), what was not read is lost.
            if (r.error != ENOBUFS) ++sock->recv_errors;
            monitor_lost(ctx, sock);
            // A request socket reads on after an overrun, to tell the answers that came from the
            // ones that were dropped.
            if (r.error == ENOBUFS && sock != &ctx->monitor) {
                sock->answers_lost = 1;
                sock->lost_upto = sock->seq;
                continue;
            }
            break;
        }
        if (r.truncated) monitor_lost(ctx, sock);
        netlink_dispatch_datagram(ctx, sock, r.datagram);
        if (ctx->exiting || !sock->handle) break;
    }
    --sock->read_depth;
    slab_cbcontext_free(own, __FILE__, __LINE__);
}

}  // namespace

void netlink_receive(netlink_ctx *ctx, netlink_sock *sock, int mode) {
    receive(ctx, sock, mode == kModeLoop ? 512 : 0x40000000);
}

void netlink_receive_datagrams(netlink_ctx *ctx, netlink_sock *sock, int count) { receive(ctx, sock, count + 1); }

void netlink_sock_drain(netlink_ctx *ctx, netlink_sock *sock) {
    EngineLock lock(ctx);
    netlink_receive(ctx, sock, kModeDrain);
}

int netlink_dump_request(netlink_ctx *ctx, netlink_sock *sock, uint8_t family, uint16_t type) {
    if (!sock->handle) return -1;
    uint8_t buf[32];
    uint8_t body[16] = {family};
    nl::MsgBuilder b(buf, type, NLM_F_REQUEST | NLM_F_ACK | NLM_F_ROOT | NLM_F_MATCH, ++sock->seq, sock->portid);
    // 16 zero bytes but for the family, where the kernel does not check the family header;
    // exactly that header where it does.
    const RecordKind *k = record_kind_by_dump(type);
    b.put_body(body, k && k->exact_header ? k->header_size : sizeof body);
    char text[32];
    // Described by its kind; any other type by its number.
    if (k)
        std::snprintf(text, sizeof text, "%s", k->text);
    else
        std::snprintf(text, sizeof text, "type%d", type);
    if (netlink_request_send(ctx, sock, b, text) != 0) return -1;
    netlink_sock_drain(ctx, sock);
    return 0;
}


}  // namespace ruz

using namespace ruz;

extern "C" RUZ_EXPORT void netlink____netlink_read(csock *, void *user) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (ctx && user) netlink_receive(ctx, static_cast<netlink_sock *>(user), 0);
}

// The look-ups call it before every answer, so the common case, nothing queued, is one poll()
// that does not wait (cheaper than the empty read that ends a drain). Anything it reports, a
// datagram or an error (an overrun: lost notifications), is read as the drain reads it; so is a
// poll() that fails.
extern "C" RUZ_EXPORT void netlink_poll(void) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx || !ctx->monitor.handle) return;
    pollfd p{csock_fileno(ctx->monitor.handle), POLLIN, 0};
    if (poll(&p, 1, 0) != 0) netlink_sock_drain(ctx, &ctx->monitor);
}
