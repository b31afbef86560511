// Raw IPv4 ICMP sockets: whole datagrams (IP header included) to the receiver, with their
// kernel receive time when asked for.
#include "export.h"
#include "loop.h"

#include <ulkcsock/log.h>
#include <ulkcsock/slab.h>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ulk {
namespace {

// Datagrams taken per readable event: everything queued, so that a burst of answers is out of the
// receive buffer before more arrive, but no more than this, so that a flood of other ICMP traffic
// cannot hold the loop.
constexpr int reads_per_event = 4096;

} // namespace

void icmp_on_readable(Stream *s) {
    for (int i = 0; i < reads_per_event && stream_open(s); ++i) {
        sockaddr_in from{};
        iovec iov{s->rxbuf, s->rxsize};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(timespec)) + 64];
        msghdr mh{};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(s->pub.fd, &mh, MSG_DONTWAIT);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                syserror("csock_icmp: %s: recvmsg", s->name);
            return;
        }
        ++s->pub.rx_packets;
        s->pub.rx_bytes += static_cast<unsigned long>(n);
        s->has_rcvts = false;
        for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS &&
                c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
                memcpy(s->rcvts, CMSG_DATA(c), sizeof s->rcvts);
                s->has_rcvts = true;
            }
        }
        // A datagram longer than the buffer arrives cut (MSG_TRUNC); the receiver sees what fits.
        const size_t len = static_cast<size_t>(n) < s->rxsize ? static_cast<size_t>(n) : s->rxsize;
        if (s->icmp_recv) {
            const int entered = stream_enter(s);
            if (entered < 0) return;
            s->icmp_recv(&s->pub, s->pub.user, s->rxbuf, len, &from);
            stream_leave(s, entered);
        }
        s->has_rcvts = false;
    }
}

} // namespace ulk

using namespace ulk;

// Takes the receive buffer first, then the socket, then the stream record; each failure gives back
// what was taken before it. A datagram, IP header included, is cut to bufsize: with 1500, one of
// 1600 bytes reaches recv as 1500.
ULK_EXPORT csock *csock_icmp(size_t bufsize, csock_icmp_recv_fn recv, void (*release)(void *buf), csock_cb close_cb,
                             void *user) {
    if (bufsize == 0) {
        bugmsg("csock_icmp: no receive size");
        return nullptr;
    }
    auto *rx = static_cast<uint8_t *>(slab_dmalloc(bufsize, __FILE__, __LINE__));
    if (!rx) {
        errmsg("csock_icmp: no memory");
        return nullptr;
    }
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        syserror("csock_icmp: socket");
        slab_cbcontext_free(rx, __FILE__, __LINE__);
        return nullptr;
    }
    Stream *s = stream_add(fd, "icmp", StreamKind::icmp, user);
    if (!s) {
        close(fd);
        slab_cbcontext_free(rx, __FILE__, __LINE__);
        return nullptr;
    }
    // The record is filled in before stream_register, since epoll may report the socket from then
    // on.
    s->rxbuf = rx;
    s->rxsize = bufsize;
    s->icmp_recv = recv;
    s->icmp_release = release;
    s->close = close_cb;
    csock *r = stream_register(s);
    // A failed registration has already undone the stream, so s must not be touched here; the
    // descriptor was left open.
    if (!r) close(fd);
    return r;
}

namespace {

int send_icmp(csock *s, const sockaddr_in *dst, void *buf, size_t len, bool log_failure) {
    Stream *r = s ? stream_of(s) : nullptr;
    int result = -1;
    if (!r || r->kind != StreamKind::icmp || !dst || !buf) {
        bugmsg("csock_sendicmp: bad argument");
    } else if (!stream_open(r)) {
        errno = EBADF;
    } else {
        const ssize_t n = sendto(r->pub.fd, buf, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(dst), sizeof *dst);
        if (n < 0) {
            if (log_failure) syserror("csock_sendicmp: %s: sendto", r->name);
        } else {
            ++r->pub.tx_packets;
            r->pub.tx_bytes += static_cast<unsigned long>(n);
            result = 0;
        }
    }
    const int err = errno;
    if (buf && r && r->icmp_release) r->icmp_release(buf);
    errno = err;
    return result;
}

} // namespace

ULK_EXPORT int csock_sendicmp(csock *s, const struct sockaddr_in *dst, void *buf, size_t len) {
    return send_icmp(s, dst, buf, len, true);
}

ULK_EXPORT int csock_sendicmp_quiet(csock *s, const struct sockaddr_in *dst, void *buf, size_t len) {
    return send_icmp(s, dst, buf, len, false);
}
