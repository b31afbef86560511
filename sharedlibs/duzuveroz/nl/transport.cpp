// The netlink transport: socket set-up, the receive of one datagram with its buffer policy, the
// decoding of the kernel's answers and the send of a request.
#include "nl/transport.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <sys/socket.h>

namespace ruz::nl {

namespace {

bool set_rcvbuf(int fd, const OpenRequest &req) {
    int value = req.rcvbuf;
    if (!req.force) {
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, sizeof value) == 0) return true;
        syserror("%s: set setsockopt(SO_RCVBUF,%d) failed", req.who, value);
        return false;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &value, sizeof value) == 0) return true;
    // Without CAP_NET_ADMIN the forced size is refused: the system's limit is what there is.
    if (errno == EPERM && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, sizeof value) == 0) return true;
    syserror("%s: setsockopt(%s,SO_RCVBUFFORCE,%d) failed", req.who, req.what, value);
    return true;
}

}  // namespace

OpenedSocket open_socket(const OpenRequest &req) {
    OpenedSocket s{UniqueFd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, req.protocol)), 0, 0};
    if (!s.fd) {
        syserror("%s: socket(%s) failed", req.who, req.what);
        return s;
    }
    if (req.rcvbuf && !set_rcvbuf(s.fd.get(), req)) {
        s.fd.reset();
        return s;
    }
    if (req.force) {
        socklen_t optlen = sizeof s.rcvbuf;
        if (getsockopt(s.fd.get(), SOL_SOCKET, SO_RCVBUF, &s.rcvbuf, &optlen) != 0)
            syserror("%s: getsockopt(%s,SO_RCVBUF) failed", req.who, req.what);
    }
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = req.groups;
    if (bind(s.fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        syserror("%s: bind(%s) failed", req.who, req.what);
        s.fd.reset();
        return s;
    }
    socklen_t salen = sizeof sa;
    if (getsockname(s.fd.get(), reinterpret_cast<sockaddr *>(&sa), &salen) == 0) s.portid = sa.nl_pid;
    return s;
}

csock *attach(UniqueFd fd, const OpenRequest &req, const char *name, csock_cb readable, csock_cb gone, void *user) {
    auto ignore = [](csock *, void *) {};
    csock *stream = csock_add_fd(fd.get(), name, readable, ignore, ignore, ignore, gone, user);
    if (!stream) {
        errmsg("%s: csock_add_fd(%s) failed", req.who, req.what);
        return nullptr;
    }
    // The stream owns the descriptor from here.
    static_cast<void>(fd.release());
    return stream;
}

namespace {

// Grows buf to hold a datagram of want bytes, keeping its first keep bytes; buf is left as it is
// when no bigger block can be had.
void grow(RecvBuffer &buf, size_t want, size_t keep) {
    want = (want + 4095u) & ~size_t{4095};
    if (want < kRecvBufMin) want = kRecvBufMin;
    auto *bigger = static_cast<uint8_t *>(slab_dmalloc(want, buf.source, __LINE__));
    if (!bigger) return;
    if (keep) std::memcpy(bigger, buf.data, keep);
    slab_cbcontext_free(buf.data, buf.source, __LINE__);
    buf.data = bigger;
    buf.size = want;
}

}  // namespace

Received recv_datagram(csock *stream, const char *name, RecvBuffer buf, LossCounters &loss) {
    const int fd = csock_fileno(stream);
    if (!buf.data) {
        // The first read: the buffer is made at its least size.
        buf.data = static_cast<uint8_t *>(slab_dmalloc(kRecvBufMin, buf.source, __LINE__));
        buf.size = buf.data ? kRecvBufMin : 0;
    }
    sockaddr_nl from{};
    iovec iov{buf.data, buf.size};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n;
    size_t room = buf.size;  // what the read could take
    if (buf.peek_first) {
        // A first look tells the datagram's whole length (MSG_TRUNC), so that the buffer can grow
        // to hold it: a message of the kernel has no upper bound (a family with a large reply),
        // and what does not fit would be lost. The look reads into the whole buffer: the kernel
        // sizes the datagrams of a dump by the reads it sees.
        do {
            n = recvmsg(fd, &mh, MSG_PEEK | MSG_TRUNC);
        } while (n < 0 && errno == EINTR);
        if (n > 0 && static_cast<size_t>(n) > buf.size) {
            grow(buf, static_cast<size_t>(n), 0);
            room = buf.size;
            iov = iovec{buf.data, buf.size};
            mh.msg_namelen = sizeof from;
            mh.msg_flags = 0;
            // Read again, whole now, or cut when the buffer could not grow.
            do {
                n = recvmsg(fd, &mh, 0);
            } while (n < 0 && errno == EINTR);
        } else if (n > 0) {
            // It is in the buffer already: taken off the queue without a second copy.
            ssize_t taken;
            do {
                taken = recv(fd, nullptr, 0, MSG_DONTWAIT);
            } while (taken < 0 && errno == EINTR);
        }
    } else {
        // One read: MSG_TRUNC makes it return the datagram's whole length, so a datagram longer
        // than the buffer is known as cut, and the buffer grows to hold the next one like it.
        do {
            n = recvmsg(fd, &mh, MSG_TRUNC);
        } while (n < 0 && errno == EINTR);
        if (n > 0 && static_cast<size_t>(n) > buf.size) grow(buf, static_cast<size_t>(n), buf.size);
    }
    if (n == 0) {
        errmsg("%s: recvmsg EOF", name);
        return {RecvStatus::kEof, {}, 0, false};
    }
    if (n < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return {RecvStatus::kEmpty, {}, err, false};
        syserror("%s: recvmsg", name);
        if (err == ENOBUFS) ++loss.enobufs;
        return {RecvStatus::kFailed, {}, err, false};
    }
    ++stream->rx_packets;
    stream->rx_bytes += static_cast<unsigned long>(n);
    if (mh.msg_namelen != sizeof from) {
        errmsg("%s: sender address length error: length %d", name, static_cast<int>(mh.msg_namelen));
        return {RecvStatus::kSkipped, {}, 0, false};
    }
    // Only the kernel talks on our sockets; another socket can send to their port ids.
    if (from.nl_pid != 0) return {RecvStatus::kSkipped, {}, 0, false};
    size_t len = static_cast<size_t>(n);
    const bool truncated = mh.msg_flags & MSG_TRUNC;
    if (truncated) {
        errmsg("%s: error: message truncated", name);
        ++loss.msg_trunc;
        if (len > room) len = room;
    }
    return {RecvStatus::kData, Bytes(buf.data, len), 0, truncated};
}

bool decode_error(const Msg &msg, ErrorMsg &out) {
    nlmsgerr e;
    if (!read_struct(msg.body, e)) return false;
    // The kernel sends minus an errno; INT_MIN has no negation and can only come from a broken message.
    out.error = e.error == INT_MIN ? INT_MAX : -e.error;
    out.request = e.msg;
    out.ext_text = nullptr;
    if (!(msg.header.nlmsg_flags & NLM_F_ACK_TLVS)) return true;
    size_t at = sizeof e;
    if (!(msg.header.nlmsg_flags & NLM_F_CAPPED)) {
        if (e.msg.nlmsg_len < kMsgHdrLen) return true;
        at += align4(e.msg.nlmsg_len) - kMsgHdrLen;
    }
    if (at > msg.body.size()) return true;
    for (AttrCursor c(msg.body.subspan(at)); c.ok(); c.next()) {
        const Attr a = c.get();
        // The text counts only with its NUL inside the attribute.
        if (a.type == NLMSGERR_ATTR_MSG && !a.payload.empty() && std::memchr(a.payload.data(), 0, a.payload.size()))
            out.ext_text = reinterpret_cast<const char *>(a.payload.data());
    }
    return true;
}

int done_error(const Msg &msg) {
    // | nlmsghdr | int error (minus an errno) |
    int error = 0;
    read_struct(msg.body, error);
    return error == INT_MIN ? INT_MAX : -error;
}

ssize_t send_message(csock *stream, std::span<const uint8_t> message) {
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    ssize_t n;
    do {
        n = sendto(csock_fileno(stream), message.data(), message.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr *>(&to), sizeof to);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        ++stream->tx_packets;
        stream->tx_bytes += static_cast<unsigned long>(n);
    }
    return n;
}

}  // namespace ruz::nl
