/* Bridges through the kernel's bridge ioctls, RFC 2684 bridged Ethernet over an ATM circuit,
 * 802.1Q VLAN interfaces, IPv4 routes through the route ioctls, route protocol names, and the
 * per-interface settings under /proc/sys/net. None of these calls logs anything; each opens what
 * it needs and closes it again. IPv4 values are in network byte order. */
#ifndef RUZOVIVIREVO_BRVLAN_H
#define RUZOVIVIREVO_BRVLAN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One forwarding entry of a bridge. */
typedef struct br_forward_entry {
    uint8_t mac[6];
    uint16_t port_no;  /* the bridge's port number */
    uint8_t is_local;  /* 1: an address of the bridge itself */
    char ifname[16];   /* the port's interface, empty when unknown */
} br_forward_entry;

/* Creates a bridge (an existing one is fine); 0 or -1. */
int br_create(const char *brname);
/* Takes a bridge down and deletes it (a missing one is fine); 0 or -1. */
int br_delete(const char *brname);
/* Sets the forward delay, in the kernel's clock ticks (USER_HZ); 0 or -1. */
int br_set_forward_delay(const char *brname, unsigned long delay);
/* Adds a port and brings it up; a port that cannot be brought up is taken out again. 0 or -1. */
int br_add_if(const char *brname, const char *ifname);
/* Adds a port without touching its flags; 0 or -1. */
int br_add_if_no_up(const char *brname, const char *ifname);
/* Removes a port; 0 or -1. */
int br_del_if(const char *brname, const char *ifname);
/* 1 if name is a bridge, 0 if not, -1 without a socket. */
int br_is_bridge(const char *name);
/* 1 if ifname is a port of bridge brname, else 0. */
int br_is_interface_in_bridge(const char *brname, const char *ifname);
/* Stores up to size port names of the bridge into names; the caller frees each text with
 * slab_cbcontext_free. Number stored, or negative on failure. */
int br_get_interfaces(const char *brname, char **names, int size);
/* Stores up to size bridge names (at most 32) the same way; number stored or -1. */
int br_get_list(char **names, int size);
/* Stores up to max forwarding entries of the bridge, skipping the first offset of the kernel's
 * table; number stored or negative on failure. */
int br_get_forward_entries(const char *brname, br_forward_entry *entries, unsigned long offset, int max);

/* Makes ifname an RFC 2684 bridged-Ethernet (LLC) interface on the connected ATM PVC socket
 * atm_fd (the caller keeps the descriptor); 0 or -1. */
int br2684_create(const char *ifname, int atm_fd);

/* 802.1Q: creates / destroys VLAN vid on parent ifname (the VLAN is named "<parent>.<vid>");
 * set the ingress / egress map of VLAN interface ifname from skb priority to VLAN priority.
 * Each returns the ioctl's result (0 or -1 with errno kept). */
int ifvlan_create(const char *ifname, unsigned int vid);
int ifvlan_destroy(const char *ifname, unsigned int vid);
int ifvlan_set_ingress_priority(const char *ifname, uint32_t skb_priority, uint16_t vlan_prio);
int ifvlan_set_egress_priority(const char *ifname, uint32_t skb_priority, uint16_t vlan_prio);

/* Adds an IPv4 route (gateway 0: none; dev may be null); a route that is already there counts
 * as added. 0 or -1. */
int route_add(uint32_t dst, uint32_t netmask, uint32_t gateway, int metric, const char *dev);
/* Deletes the route; a route or device already gone counts as deleted. 0 or -1. */
int route_del(uint32_t dst, uint32_t netmask, uint32_t gateway, int metric, const char *dev);
/* Name of a route protocol number; numbers without a name come as decimal text in one
 * process-wide buffer that the next such call overwrites. */
const char *rproto2str(int proto);

/* Writes 1 (on != 0) or 0 into /proc/sys/net/ipv4/conf/<ifname>/<name>. Names that are empty,
 * "." or "..", contain "/", or interface names longer than 15 characters are refused. 0 or -1. */
int ip4_set_value(const char *ifname, const char *name, int on);
/* IPv6 settings of ifname from the flag word (0x1 autoconf, 0x2 forwarding, 0x4
 * router_solicitations, 0x8 accept_ra = 2, 0x10 accept_ra_rtr_pref, 0x20 proxy_ndp, 0x40
 * accept_dad = 2, 0x100 accept_ra_pinfo, 0x200 accept_ra_defrtr), then IPv6 on. Settings the
 * kernel does not have are skipped. 0, or -1 (also when ifname does not exist). */
int if6_enable(const char *ifname, uint32_t flags);
/* Switches IPv6 off on ifname and clears the settings above but accept_ra_defrtr; 0, or -1 (also
 * when ifname does not exist). */
int if6_disable(const char *ifname);

#ifdef __cplusplus
}
#endif

#endif
