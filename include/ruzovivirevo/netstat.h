/* Connection table: the kernel's socket tables /proc/net/tcp, tcp6, udp and udp6 read into one
 * list of small records (protocol, family, local address and port, state), for instance to learn
 * which local ports are in use. Lines that do not parse are skipped; nothing is logged. A list
 * belongs to its caller, who frees it with netstat_free_connections. */
#ifndef RUZOVIVIREVO_NETSTAT_H
#define RUZOVIVIREVO_NETSTAT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct netstat_connection {
    struct netstat_connection *next;
    uint32_t protocol;    /* 6 (TCP) or 17 (UDP) */
    uint32_t file_family; /* AF_INET for tcp/udp, AF_INET6 for tcp6/udp6 */
    uint32_t family;      /* family of the local address */
    uint8_t address[16];  /* local address, network byte order; IPv4 in the first 4 bytes */
    uint16_t port;        /* local port */
    int32_t state;        /* the kernel's socket state (0x0A: a listening TCP socket) */
} netstat_connection;

/* Every socket of the four tables: the tcp records first, then tcp6, udp, udp6, each table's in
 * the reverse order of its lines. Null when nothing was read (a missing table is left out). */
netstat_connection *netstat_get_all_connections(void);
/* Frees the records of *list for which keep returns 0; the kept ones form the new *list, in
 * reverse order. Nothing happens for a null list address or a null keep. */
void netstat_filter_connections(netstat_connection **list, int (*keep)(const netstat_connection *c));
/* Frees every record of *list and sets *list to null (null list address: nothing). */
void netstat_free_connections(netstat_connection **list);

#ifdef __cplusplus
}
#endif

#endif
