// The engine's route netlink sockets, the receive walk and its dispatch, and the requests sent
// on them (dump and change requests, route queries) with their outstanding-request records.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <span>

#include <linux/netlink.h>
#include <ulkcsock.h>

#include "nl/nlattr.h"
#include "nl/nlmsg.h"
#include "nl/transport.h"
#include "netlink/record.h"

struct netlink_route_get_result;

namespace ruz {

// One route netlink socket, with what it lost (enobufs, msg_trunc).
struct netlink_sock : nl::LossCounters {
    csock *handle;  // null while closed
    uint32_t portid;
    char name[48];  // "%s[%lu]": name and port id
    uint32_t seq;   // last sequence number used; incremented before each request
    int read_depth;
    int rcvbuf;     // SO_RCVBUF read back after opening
    unsigned long iface_msgs, addr_msgs, route_msgs, tcinfo_msgs, mdb_msgs, fdb_msgs, unknown_msgs;
    unsigned long recv_errors;  // recvmsg failures other than ENOBUFS, EAGAIN and EINTR
    unsigned long nexthop_msgs;
    // Request sockets (change.cpp): requests sent since their answers were last read, and an
    // overrun seen (answers_lost) with the last sequence number sent before it (lost_upto).
    unsigned answers_due;
    uint8_t answers_lost;
    uint32_t lost_upto;
};

// Sockets and the receive path (sock.cpp).
int netlink_sock_open(netlink_sock *sock, const char *name, uint32_t groups, int rcvbuf);
void netlink_receive(netlink_ctx *ctx, netlink_sock *sock, int mode);
// Reads and dispatches at most count datagrams waiting on sock.
void netlink_receive_datagrams(netlink_ctx *ctx, netlink_sock *sock, int count);
void netlink_sock_drain(netlink_ctx *ctx, netlink_sock *sock);
int netlink_dump_request(netlink_ctx *ctx, netlink_sock *sock, uint8_t family, uint16_t type);
// Walks and dispatches the messages of one datagram received on sock. The receive path calls it;
// the fuzz target feeds it directly.
void netlink_dispatch_datagram(netlink_ctx *ctx, netlink_sock *sock, nl::Bytes datagram);
// Joins the monitor socket to the IPv4 and IPv6 rule groups, which the legacy group mask of the
// bind cannot name, so that rule changes reach the rule cache (rule.cpp).
void netlink_rules_join(netlink_sock *monitor);

// Message handlers of the dispatch (link.cpp, addr.cpp, tc.cpp, route.cpp, rule.cpp, bridgedb.cpp,
// nexthop.cpp).
void netlink_link_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg);
void netlink_addr_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg);
void netlink_tc_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg);
void netlink_route_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg);
void netlink_rule_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg);
void netlink_fdb_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg);
void netlink_mdb_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg);
void netlink_nexthop_msg(netlink_ctx *ctx, netlink_sock *sock, const nl::Msg &msg);

// Request records (sentreq.cpp).
struct rtm_sentreq : rtm_call {
    nlmsghdr request;  // copy of the request's header
    char *text;        // owned one-line description
};
inline constexpr RecordType kRtmSentreq{"rtm_sentreq_validate", "netlink: rtm_sentreq magic overwritten 0x%lx: %s",
                                        __LINE__};
using rtm_sentget_fn = void (*)(const ::netlink_route_get_result *result, void *user1, void *user2, void *user3);
struct rtm_sentget : rtm_call {
    nlmsghdr request;
    inaddr query;
    cbcontext cbctx;
    rtm_sentget_fn callback;
    void *user[3];  // null or locked callback data
};
inline constexpr RecordType kRtmSentget{"rtm_sentget_validate", "netlink: rtm_sentget magic overwritten 0x%lx: %s",
                                        __LINE__};

[[nodiscard]] int rtm_sentreq_remember(netlink_ctx *ctx, const nlmsghdr &header, const char *text);
// Sends message on the open socket sock to the kernel with MSG_DONTWAIT (retried on EINTR) and
// counts it; a failure is logged as "netlink(%s): sendto: failed (text)", errno kept. 0 or -1.
int netlink_sock_send(netlink_sock *sock, std::span<const uint8_t> message, const char *text);
// Sends the finished request of b on the open socket sock: remembered under text first, exactly
// b.bytes() sent (retried on EINTR), forgotten again with the errno when the send fails, and
// counted. A builder that failed sends nothing. 0 or -1.
int netlink_request_send(netlink_ctx *ctx, netlink_sock *sock, const nl::MsgBuilder &b, const char *text);
int rtm_sentreq_forget(netlink_ctx *ctx, uint32_t seq, uint32_t portid, int error);
int rtm_sentget_complete(netlink_ctx *ctx, const nl::Msg &msg, int error);
// Frees a query that is unlinked and will not be answered: its user words unlocked, its callback
// context released, its callback not called.
void rtm_sentget_free(rtm_sentget *q);
// Builds, registers and sends one route query on sock, then drains sock once (routeget.cpp).
int route_get_ex(netlink_ctx *ctx, netlink_sock *sock, const inaddr &query, rtm_sentget_fn callback, void *user1,
                 void *user2, void *user3);

// Change requests (change.cpp): the set-up of a request socket, and the completion of the
// requests whose answers an overrun may have dropped.
void netlink_request_sock_setup(netlink_sock *sock);
void netlink_sentreqs_lost(netlink_ctx *ctx, netlink_sock *sock);

}  // namespace ruz
