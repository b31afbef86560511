// Traffic-control statistics messages: handed to the callbacks that the traffic-control queries set.
#include <cstring>

#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>

#include "netlink/attrs.h"
#include "netlink/ctx.h"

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

}  // namespace ruz
