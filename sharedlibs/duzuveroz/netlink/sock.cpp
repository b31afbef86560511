// The engine's sockets: opening, the receive loop, the message walk and its dispatch, dump
// requests (sent through netlink_request_send).
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "export.h"
#include "netlink/ctx.h"
#include "nl/nlmsg.h"
#include <ruzovivirevo/netlink.h>

namespace ruz {

namespace {

void ignore_event(csock *, void *) {}

// The stream is gone (closed by us or after an end of file): the socket is closed.
void stream_gone(csock *stream, void *user) {
    auto *sock = static_cast<netlink_sock *>(user);
    if (sock && sock->handle == stream) sock->handle = nullptr;
}

constexpr int kModeLoop = 0;
constexpr int kModeDrain = 1;

}  // namespace

int netlink_sock_open(netlink_sock *sock, const char *name, uint32_t groups, int rcvbuf) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        syserror("netlink_init: socket(%s) failed", name);
        return -1;
    }
    if (rcvbuf) {
        int half = rcvbuf / 2;  // the kernel doubles it
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &half, sizeof half) != 0)
            syserror("netlink_init: setsockopt(%s,SO_RCVBUFFORCE,%d) failed", name, half);
    }
    socklen_t optlen = sizeof sock->rcvbuf;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sock->rcvbuf, &optlen) != 0)
        syserror("netlink_init: getsockopt(%s,SO_RCVBUF) failed", name);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = groups;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        syserror("netlink_init: bind(%s) failed", name);
        close(fd);
        return -1;
    }
    socklen_t salen = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &salen) == 0) sock->portid = sa.nl_pid;
    std::snprintf(sock->name, sizeof sock->name, "%s[%lu]", name, static_cast<unsigned long>(sock->portid));
    sock->handle = csock_add_fd(fd, sock->name, netlink____netlink_read, ignore_event, ignore_event, ignore_event,
                                stream_gone, sock);
    if (!sock->handle) {
        errmsg("netlink_init: csock_add_fd(%s) failed", name);
        close(fd);
        return -1;
    }
    return 0;
}

namespace {

// Handles NLMSG_ERROR; true when the walk goes on with the next message of the datagram.
bool error_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg) {
    // | nlmsghdr | int error | the request's nlmsghdr (and maybe more) |
    nlmsgerr e;
    if (!nl::read_struct(msg.body, e)) {
        errmsg("%s: error: message truncated", sock->name);
        return false;
    }
    // The kernel sends minus an errno; INT_MIN has no negation and can only come from a broken message.
    const int error = e.error == INT_MIN ? INT_MAX : -e.error;
    if (rtm_sentreq_forget(ctx, e.msg.nlmsg_seq, e.msg.nlmsg_pid, error) != 0 &&
        rtm_sentget_complete(ctx, msg, error) != 0) {
        if (error == 0) {
            errmsg("netlink(%s): no request found for ack", sock->name);
        } else {
            errno = error;
            syserror("netlink(%s): no request found for error", sock->name);
        }
    }
    if (error != 0 && sock == &ctx->sync && ctx->resync_running) ctx->resync_troubled = kDumpRefused;
    return e.error == 0 && (msg.header.nlmsg_flags & NLM_F_MULTI);
}

using MsgHandler = void (*)(netlink_ctx *, netlink_sock *, const nl::Msg &);

struct DispatchRow {
    uint16_t first, last;
    MsgHandler handler;
};

// Message types and their cache handlers; every other type counts as unknown.
constexpr DispatchRow kDispatch[] = {
    {RTM_NEWLINK, RTM_DELLINK, netlink_link_msg},
    {RTM_NEWADDR, RTM_DELADDR, netlink_addr_msg},
    {RTM_NEWROUTE, RTM_DELROUTE, netlink_route_msg},
    {RTM_NEWRULE, RTM_DELRULE, netlink_rule_msg},
    {RTM_NEWNEIGH, RTM_GETNEIGH, netlink_fdb_msg},
    {RTM_NEWMDB, RTM_GETMDB, netlink_mdb_msg},
    {RTM_NEWNEXTHOP, RTM_DELNEXTHOP, netlink_nexthop_msg},
    {RTM_NEWQDISC, RTM_NEWQDISC, netlink_tc_msg},
    {RTM_NEWTCLASS, RTM_NEWTCLASS, netlink_tc_msg},
};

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
        const DispatchRow *row = nullptr;
        for (const DispatchRow &r : kDispatch)
            if (type >= r.first && type <= r.last) row = &r;
        if (row)
            row->handler(ctx, sock, msg);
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
    uint8_t *buf = ctx->recv_buf;
    uint8_t *own = nullptr;
    if (ctx->monitor.read_depth || ctx->sync.read_depth || ctx->command.read_depth) {
        own = static_cast<uint8_t *>(slab_dmalloc(ctx->recv_bufsize, __FILE__, __LINE__));
        if (!own) {
            errmsg("%s: no memory for a nested read", sock->name);
            return;
        }
        buf = own;
    }
    EngineLock lock(ctx);
    ++sock->read_depth;
    int fd = csock_fileno(sock->handle);
    while (--budget != 0) {
        sockaddr_nl from{};
        iovec iov{buf, ctx->recv_bufsize};
        msghdr mh{};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        ssize_t n = recvmsg(fd, &mh, 0);
        if (n == 0) {
            errmsg("%s: recvmsg EOF", sock->name);
            csock_close(sock->handle, 0);
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                ++budget;
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // The answers queued after an overrun are read: the rest is lost.
                if (sock->answers_lost) {
                    sock->answers_lost = 0;
                    netlink_sentreqs_lost(ctx, sock);
                }
                break;
            }
            int err = errno;
            syserror("%s: recvmsg", sock->name);
            // Whatever the error (an overrun, or a datagram the system could not hand over, as
            // qemu-user does with messages it cannot translate), what was not read is lost.
            ++(err == ENOBUFS ? sock->enobufs : sock->recv_errors);
            monitor_lost(ctx, sock);
            // A request socket reads on after an overrun, to tell the answers that came from the
            // ones that were dropped.
            if (err == ENOBUFS && sock != &ctx->monitor) {
                sock->answers_lost = 1;
                sock->lost_upto = sock->seq;
                continue;
            }
            break;
        }
        ++sock->handle->rx_packets;
        sock->handle->rx_bytes += static_cast<unsigned long>(n);
        if (mh.msg_namelen != sizeof from) {
            errmsg("%s: sender address length error: length %d", sock->name, static_cast<int>(mh.msg_namelen));
            continue;
        }
        if (from.nl_pid != 0) continue;  // not the kernel
        size_t len = static_cast<size_t>(n);
        if (mh.msg_flags & MSG_TRUNC) {
            errmsg("%s: error: message truncated", sock->name);
            ++sock->msg_trunc;
            monitor_lost(ctx, sock);
            if (len > ctx->recv_bufsize) len = ctx->recv_bufsize;
        }
        netlink_dispatch_datagram(ctx, sock, nl::Bytes(buf, len));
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

namespace {

// The one-line descriptions of the dump requests and the family header each is sent with (16
// zero bytes but for the family, where the kernel does not check it); any other type is described
// by its number.
struct DumpText {
    uint16_t type;
    const char *text;
    uint8_t body = 16;
};
constexpr DumpText kDumpTexts[] = {
    {RTM_GETLINK, "getlink"},   {RTM_GETADDR, "getaddr"}, {RTM_GETROUTE, "getroute"},
    {RTM_GETRULE, "getrule"},   {RTM_GETNEIGH, "getfdb"}, {RTM_GETMDB, "getmdb"},
    {RTM_GETNEXTHOP, "getnexthop", sizeof(nhmsg)},  // the kernel refuses bytes past its header
};

}  // namespace

int netlink_dump_request(netlink_ctx *ctx, netlink_sock *sock, uint8_t family, uint16_t type) {
    if (!sock->handle) return -1;
    uint8_t buf[32];
    uint8_t body[16] = {family};
    const DumpText *row = nullptr;
    for (const DumpText &d : kDumpTexts)
        if (d.type == type) row = &d;
    nl::MsgBuilder b(buf, type, NLM_F_REQUEST | NLM_F_ACK | NLM_F_ROOT | NLM_F_MATCH, ++sock->seq, sock->portid);
    b.put_body(body, row ? row->body : sizeof body);
    char text[32];
    if (row)
        std::snprintf(text, sizeof text, "%s", row->text);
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

extern "C" RUZ_EXPORT void netlink_poll(void) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (ctx && ctx->monitor.handle) netlink_sock_drain(ctx, &ctx->monitor);
}
