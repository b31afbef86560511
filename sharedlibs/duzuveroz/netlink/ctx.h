// The per-thread route netlink context and its three sockets.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <ulkcsock.h>

namespace ruz {

struct rtm_call;
struct rtm_sentreq;
struct rtm_sentget;
struct rtm_link;
struct rtm_route;
struct rtm_route6;
struct rtm_rule;
struct rtm_mdb;
struct rtm_fdb;
struct netlink_ifcbctx;
struct netlink_ifaddrcbctx;
struct netlink_routecbctx;
struct netlink_rulecbctx;
struct netlink_br_fdb_ctx;
struct netlink_br_mdb_ctx;

// One route netlink socket.
struct netlink_sock {
    csock *handle;  // null while closed
    uint32_t portid;
    char name[48];  // "%s[%lu]": name and port id
    uint32_t seq;   // last sequence number used; incremented before each request
    int read_depth;
    int rcvbuf;     // SO_RCVBUF read back after opening
    unsigned long iface_msgs, addr_msgs, route_msgs, tcinfo_msgs, mdb_msgs, fdb_msgs, unknown_msgs,
        enobufs, msg_trunc;
};

struct netlink_ctx {
    size_t recv_bufsize;  // the page size, capped at 8192
    uint8_t *recv_buf;    // shared by the three sockets
    int so_rcvbuf;        // asked for the monitor socket: recv_bufsize * 256
    netlink_sock monitor;
    netlink_sock sync;
    netlink_sock command;
    rtm_sentreq *sentreqs;
    rtm_sentget *sentgets;
    rtm_link *links;
    int want_all_routes;
    rtm_route *routes;
    rtm_route6 *routes6;
    uint8_t no_advanced_routing;
    rtm_rule *rules4, *rules6;
    rtm_mdb *mdbs;
    rtm_fdb *fdbs;
    netlink_ifcbctx *ifwatchers;
    netlink_ifaddrcbctx *ifaddrwatchers;
    netlink_routecbctx *routewatchers;
    netlink_rulecbctx *rulewatchers4, *rulewatchers6;
    netlink_br_fdb_ctx *fdbwatchers;
    netlink_br_mdb_ctx *mdbwatchers;
    void (*tc_class_info_cb)(const char *ifname, uint32_t major, uint32_t minor, const void *stats);
    void (*tc_qdisc_info_cb)(const char *ifname, uint32_t major, uint32_t minor, const void *stats);
    unsigned lock_count;
    rtm_call *deferred_calls[2];  // 0: addresses, routes, rules, fdb, mdb; 1: interfaces
};

// Constructor and destructor of the per-thread key (setup.cpp).
void *netlink_ctx_create(size_t size);
void netlink_ctx_destroy(void *block);

}  // namespace ruz
