// Route messages: answers to pending route queries are taken out first; the others belong to the
// route cache.
#include <linux/rtnetlink.h>

#include "netlink/ctx.h"

namespace ruz {

void netlink_route_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg) {
    if (msg.header.nlmsg_type == RTM_NEWROUTE && rtm_sentget_complete(ctx, msg, -1) == 0) {
        ++sock->route_msgs;
        return;
    }
}

}  // namespace ruz
