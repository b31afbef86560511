/* Interface control through the classic socket ioctls: index and name, MTU, IPv4 and IPv6
 * addresses, hardware address, flags and transmit queue length of one interface named by its
 * kernel name (cut to 15 characters). Every call opens its own socket and keeps no state, so any
 * thread may call them. IPv4 addresses are 32-bit values in network byte order; 0 means "not
 * given". Failures are logged as "<call>: <name>: <ioctl> failed" with the system error, except
 * where a call is marked silent. */
#ifndef RUZOVIVIREVO_IFCTL_H
#define RUZOVIVIREVO_IFCTL_H

#include <stddef.h>
#include <stdint.h>

#include <ulkcsock/base.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Index of the interface, or -1. */
int if_index(const char *ifname);
/* Name of interface ifindex into name (16 bytes, NUL-terminated); 0 or -1. */
int if_ifindex2name(int ifindex, char *name);

/* MTU into *mtu (mtu may be null); 0 or -1. */
int if_get_mtu(const char *ifname, int *mtu);
/* Sets the MTU; 0 or -1. */
int if_set_mtu(const char *ifname, int mtu);

/* Sets address, point-to-point destination and netmask (each only when not 0), the broadcast
 * address of an Ethernet-like interface given address and netmask without destination, and brings
 * the interface up. Stops at the first failure, leaving the steps made; 0 or -1. */
int if_setup(const char *ifname, uint32_t addr, uint32_t netmask, uint32_t dstaddr);
/* Sets the IPv4 address 0.0.0.0 (removes the addresses); 0 or -1. */
int if_clearipaddr(const char *ifname);
/* Silent getters: 0 with the value stored, or -1. */
int if_get_ipaddr(const char *ifname, uint32_t *addr);
int if_get_netmask(const char *ifname, uint32_t *netmask);
/* First 6 bytes of the hardware address into hwaddr; 0 or -1 (silent). */
int if_get_hwaddr(const char *ifname, uint8_t *hwaddr);
/* Hardware type (ARPHRD_ value), or -1 (silent). */
int if_get_hwtype(const char *ifname);
/* Sets the Ethernet hardware address (6 bytes); 0 or -1 (silent). */
int if_set_hwaddr(const char *ifname, const uint8_t *hwaddr);

/* Switch promiscuous / all-multicast mode on (on != 0) or off; nothing is written when the flag
 * already has that state. 0 or -1. */
int if_promisc(const char *ifname, int on);
int if_allmulti(const char *ifname, int on);
/* Takes the interface down when it is up; 0 or -1. */
int if_unsetup(const char *ifname);
/* Takes an up interface down and up again; a down interface stays down. 0 or -1. */
int if_downup(const char *ifname);
/* 1 if the interface exists / is running / is up, else 0 (also on any failure). */
int if_exists(const char *ifname);
int if_running(const char *ifname);
int if_isup(const char *ifname);
/* The kernel's 16-bit flag word, sign-extended, into *flags (flags may be null); 0 or -1. */
int if_getflags(const char *ifname, int *flags);
/* Transmit queue length, or -1. */
int if_get_txqueuelen(const char *ifname);
/* Sets the transmit queue length; 0 or -1. */
int if_set_txqueuelen(const char *ifname, int len);

/* Adds the IPv6 address addr6 (16 bytes; all zero: none) with its prefix length and brings the
 * interface up; 0 or -1. */
int if6_setup(const char *ifname, const uint8_t *addr6, int prefixlen);
/* Sets the IPv6 address :: with prefix length 0, the old way of clearing the addresses. The Linux
 * kernel refuses that address, so there it fails (logged). 0 or -1. */
int if6_clearipaddr(const char *ifname);
/* Writes the modified EUI-64 identifier of the 6-byte hardware address into bytes 8-15 of
 * addr6; bytes 0-7 stay. */
void ip6addr_add_ifaceid(uint8_t *addr6, const uint8_t *hwaddr);

/* Prints the names of the set flags separated by "," through print(ctx, ...), bits without a
 * name as one hexadecimal number at the end; zero flags print nothing. */
void netlink_show_ifflags(uint32_t flags, ulk_printf_fn print, void *ctx);
/* The same text into buf (cut to size, NUL-terminated when size > 0). Returns buf. */
char *ifflags2str(uint32_t flags, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
