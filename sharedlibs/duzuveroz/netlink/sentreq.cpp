// Outstanding requests: a request whose answer is wanted is recorded before it is sent and
// matched to the kernel's acknowledgement or error by sequence number and port id. Every request
// of the engine (dumps and change requests) goes out through netlink_request_send.
#include <cerrno>
#include <cstring>

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "netlink/attrs.h"
#include "netlink/ctx.h"
#include "netlink/link.h"
#include "nl/nlmsg.h"
#include <ruzovivirevo/netlink.h>

namespace ruz {

// Pairs what was sent with what comes back. A request is recorded from its own header, sent, and
// taken off the list by whichever comes first: a failed send, an acknowledgement, an error or the
// end of a dump. Route queries sit on a second list, because their answer goes to a callback
// instead of the log. The receive path tries the request list first and turns to the queries when
// rtm_sentreq_forget returns -1, so that result steers the dispatch and is not a failure in
// itself.
static_assert(sizeof(rtmsg) == 12, "the route message's family header");

int rtm_sentreq_remember(netlink_ctx *ctx, const nlmsghdr &header, const char *text) {
    return request_remember(ctx->sentreqs, kRtmSentreq, "netlink", header, text);
}

int netlink_sock_send(netlink_sock *sock, std::span<const uint8_t> message, const char *text) {
    if (nl::send_message(sock->handle, message) < 0) {
        int err = errno;
        syserror("netlink(%s): sendto: failed (%s)", sock->name, text);
        errno = err;
        return -1;
    }
    return 0;
}

int netlink_request_send(netlink_ctx *ctx, netlink_sock *sock, const nl::MsgBuilder &b, const char *text) {
    const std::span<const uint8_t> message = b.bytes();
    if (message.empty()) {
        bugmsg("netlink(%s): request does not fit (%s)", sock->name, text);
        return -1;
    }
    nlmsghdr h;
    // Sequence number and port id are copied from the finished bytes, so the record holds exactly
    // what the kernel will echo.
    std::memcpy(&h, message.data(), sizeof h);
    if (rtm_sentreq_remember(ctx, h, text) != 0) return -1;
    if (netlink_sock_send(sock, message, text) != 0) {
        // Nothing was sent, so no answer will ever remove the record; it has to go here.
        rtm_sentreq_forget(ctx, h.nlmsg_seq, h.nlmsg_pid, errno);
        return -1;
    }
    return 0;
}

int rtm_sentreq_forget(netlink_ctx *ctx, uint32_t seq, uint32_t portid, int error) {
    for (rtm_sentreq *r = ctx->sentreqs; r; r = list_next(r)) {
        record_validate(kRtmSentreq, r);
        if (r->request.nlmsg_pid != portid || r->request.nlmsg_seq != seq) continue;
        list_unlink(ctx->sentreqs, r);
        if (error != 0 && error != EEXIST) {
            // A kernel without policy routing or nexthop objects (or a translation layer that
            // cannot pass their messages) refuses their dumps: the kind is not read again.
            if (r->request.nlmsg_type == RTM_GETRULE && error == EOPNOTSUPP) {
                ctx->no_advanced_routing = 1;
            } else if (r->request.nlmsg_type == RTM_GETNEXTHOP && error == EOPNOTSUPP) {
                ctx->no_nexthops = 1;
            } else {
                errno = error;
                syserror("netlink: %s", r->text);
            }
        }
        request_free(r, kRtmSentreq);
        return 0;
    }
    return -1;
}

namespace {

// Fills the result of a route query from an RTM_NEWROUTE answer.
void route_answer(netlink_ctx *ctx, const rtm_sentget &q, const nl::Msg &msg, netlink_route_get_result &res) {
    res.family = q.query.family;
    rtmsg rt;
    nl::Bytes attrs;
    if (!nl::split_family(msg.body, rt, attrs)) return;
    RouteAttrs a(attrs);
    uint32_t oif = 0;
    bool has_oif = a.get_exact(RTA_OIF, oif);
    if (q.query.family == AF_INET) {
        a.get_exact(RTA_DST, res.addr.v4.dst);
        a.get_exact(RTA_GATEWAY, res.addr.v4.gateway);
        a.get_exact(RTA_PREFSRC, res.addr.v4.prefsrc);
    } else if (q.query.family == AF_INET6) {
        a.get_exact(RTA_DST, res.addr.v6.dst);
        a.get_exact(RTA_GATEWAY, res.addr.v6.gateway);
        a.get_exact(RTA_PREFSRC, res.addr.v6.prefsrc);
        // A gateway equal to the destination adds no next hop, so it is reported as all zeros,
        // like a directly reached address.
        if (std::memcmp(res.addr.v6.gateway, res.addr.v6.dst, 16) == 0)
            std::memset(res.addr.v6.gateway, 0, 16);
    } else {
        res.family = 0;
    }
    res.oif = oif;
    if (has_oif) {
        char name[16];
        // Copying one byte less than the field keeps the final zero that res already holds.
        std::strncpy(res.ifname, netlink_ifindex2name(ctx, static_cast<int>(oif), name), sizeof res.ifname - 1);
    } else {
        std::strcpy(res.ifname, "?");
    }
}

}  // namespace

int rtm_sentget_complete(netlink_ctx *ctx, const nl::Msg &msg, int error) {
    rtm_sentget *q = nullptr;
    for (rtm_sentget *r = ctx->sentgets; r; r = list_next(r)) {
        record_validate(kRtmSentget, r);
        if (r->request.nlmsg_seq == msg.header.nlmsg_seq && r->request.nlmsg_pid == msg.header.nlmsg_pid) {
            list_unlink(ctx->sentgets, r);
            q = r;
            break;
        }
    }
    if (!q) return -1;
    netlink_route_get_result res{};
    if (error < 0) route_answer(ctx, *q, msg, res);
    if (q->callback && cbcontext_set(&q->cbctx)) {
        bool gone = false;
        for (void *u : q->user) gone = gone || (u && !cbdata_valid(u));
        if (!gone) {
            if (error >= 0) errno = error;
            q->callback(error < 0 ? &res : nullptr, q->user[0], q->user[1], q->user[2]);
        }
        cbcontext_restore(&q->cbctx);
    }
    rtm_sentget_free(q);
    return 0;
}

void rtm_sentget_free(rtm_sentget *q) {
    if (q->callback) {
        for (void *u : q->user)
            if (u) cbdata_unlock(u);
        cbcontext_unsetup(&q->cbctx);
    }
    record_free(kRtmSentget, q);
}

}  // namespace ruz
