// Traffic-control queries and their answers: the kernel's classes and queueing disciplines, with
// their statistics, handed to the callbacks that the daemon registers.
#include <cerrno>
#include <cstring>

#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>

#include <sys/socket.h>

#include "export.h"
#include "netlink/attrs.h"
#include "netlink/change.h"
#include "netlink/ctx.h"
#include "nl/nlmsg.h"
#include <ruzovivirevo/netlink.h>

namespace ruz {

static_assert(sizeof(tc_stats) == 40, "tc_stats is 40 bytes on every target");
static_assert(sizeof(tcmsg) == 20, "the traffic-control message's family header");

namespace {

// (major, minor) of a handle: the root gives (0, 0), "none" (0xFFFFFFFF, 0xFFFFFFFF).
void split_handle(uint32_t handle, uint32_t &major, uint32_t &minor) {
    if (handle == TC_H_ROOT) {
        major = minor = 0;
    } else if (handle == 0) {
        major = minor = 0xFFFFFFFFu;
    } else if ((handle >> 16) == 0) {
        major = 0;
        minor = handle;
    } else {
        major = handle >> 16;
        minor = handle & 0xFFFFu;
    }
}

}  // namespace

void netlink_tc_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg) {
    ++sock->tcinfo_msgs;
    tcmsg tc;
    nl::Bytes attrs;
    if (!nl::split_family(msg.body, tc, attrs)) return;
    TcAttrs a(attrs);
    if (!a.has(TCA_STATS)) return;
    tc_stats stats{};
    nl::Bytes p = a[TCA_STATS];
    std::memcpy(&stats, p.data(), p.size() < sizeof stats ? p.size() : sizeof stats);
    uint32_t major, minor;
    split_handle(tc.tcm_handle, major, minor);
    tc_info_fn cb = msg.header.nlmsg_type == RTM_NEWTCLASS ? ctx->tc_class_info_cb : ctx->tc_qdisc_info_cb;
    if (!cb) return;
    char name[16];
    cb(netlink_ifindex2name(ctx, tc.tcm_ifindex, name), major, minor, &stats);
}

namespace {

// Asks the kernel for every class or queueing discipline that tc names, on the command socket,
// and processes the reports before returning. The request is not remembered: its end is a dump's
// end, and an error for it is logged as one without a request.
int tc_request(netlink_ctx *ctx, uint16_t type, const tcmsg &tc) {
    netlink_sock *sock = &ctx->command;
    if (!sock->handle) return -1;
    uint8_t buf[36] = {};
    nl::MsgBuilder b(buf, type, NLM_F_REQUEST | NLM_F_ACK | NLM_F_ROOT | NLM_F_MATCH, ++sock->seq, 0);
    b.put_body(&tc, sizeof tc);
    if (netlink_sock_send(sock, b.bytes(), "tc_request") != 0) return -1;
    netlink_sock_drain(ctx, sock);
    return 0;
}

int tc_query(uint16_t type, const char *ifname) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx) return -1;
    tcmsg tc{};
    tc.tcm_ifindex = ifname && *ifname ? find_ifindex(ctx, ifname) : -1;
    return tc_request(ctx, type, tc);
}

int tc_register(tc_info_fn netlink_ctx::*slot, netlink_tc_info_fn cb) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx || !cb) return -1;
    ctx->*slot = cb;
    return 0;
}

}  // namespace

}  // namespace ruz

using namespace ruz;

extern "C" RUZ_EXPORT int netlink_register_tc_class_info_cb(netlink_tc_info_fn cb) {
    return tc_register(&netlink_ctx::tc_class_info_cb, cb);
}

extern "C" RUZ_EXPORT int netlink_register_tc_qdisc_info_cb(netlink_tc_info_fn cb) {
    return tc_register(&netlink_ctx::tc_qdisc_info_cb, cb);
}

extern "C" RUZ_EXPORT int netlink_get_tc_class_info(const char *ifname) { return tc_query(RTM_GETTCLASS, ifname); }

extern "C" RUZ_EXPORT int netlink_get_tc_qdisc_info(const char *ifname) { return tc_query(RTM_GETQDISC, ifname); }
