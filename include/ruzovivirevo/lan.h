/* LAN policy checks and wake-on-LAN. The LAN is the interface named "lan". Every call is
 * blocking and reports through its result only. */
#ifndef RUZOVIVIREVO_LAN_H
#define RUZOVIVIREVO_LAN_H

#include <stdint.h>

#include <ulkcsock/base.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sends one wake-on-LAN magic frame (EtherType 0x0842, to the broadcast address: six 0xFF bytes,
 * then mac sixteen times) out of ifname, from the interface's own address. 0 when sent; -1 on any
 * failure, and for an all-zero mac before anything is opened. */
int send_wake_on_lan(const char *ifname, const uint8_t *mac);

/* The checks below use the calling thread's route netlink cache (netlink_init) and, for
 * duzuveroz_util_is_inaddr_in_lan, a synchronous route query. Addresses are in network order. */

/* 1 if addr may be the target of a LAN route: the cached route covering it leaves through "lan",
 * is not a default route, and the flags of "lan" can be read; else 0. */
int is_ip_allowed_for_ipv4_lanroute(uint32_t addr);

/* Verdicts of is_ip_allowed_for_ipv4_portforwarding, the first that applies. */
#define LAN_PORTFWD_ALLOWED 0
#define LAN_PORTFWD_LOCAL 1        /* one of the router's own IPv4 addresses */
#define LAN_PORTFWD_LOOPBACK 2     /* in 127.0.0.0/8 */
#define LAN_PORTFWD_NO_ROUTE 3     /* no cached route covers it */
#define LAN_PORTFWD_DEFAULT 4      /* the covering route is a default route */
#define LAN_PORTFWD_NO_FLAGS 6     /* the flags of the route's interface cannot be read */
#define LAN_PORTFWD_NOT_LAN 7      /* the route leaves through an interface other than "lan" */
#define LAN_PORTFWD_PTP 8          /* that interface is a loopback or point-to-point one */
#define LAN_PORTFWD_NET_BCAST 9    /* a network or broadcast address of a local subnet */
int is_ip_allowed_for_ipv4_portforwarding(uint32_t addr);

/* Verdicts of duzuveroz_util_is_inaddr_in_lan. */
#define LAN_IN_LAN 0           /* on-link on ifname (any interface when ifname is null) */
#define LAN_QUERY_FAILED 3     /* the kernel's route query failed */
#define LAN_VIA_GATEWAY 4      /* the route goes through a gateway */
#define LAN_NO_PREFIX 5        /* in no prefix of the (given) interface's IPv6 addresses */
#define LAN_NO_FLAGS 6         /* the flags of the route's interface cannot be read */
#define LAN_OTHER_IFACE 7      /* another interface, neither local nor IPv6 link-local */
/* Whether addr lies in the LAN: reachable on-link on ifname, or on any interface when ifname is
 * null. */
int duzuveroz_util_is_inaddr_in_lan(const char *ifname, const inaddr *addr);

#ifdef __cplusplus
}
#endif

#endif
