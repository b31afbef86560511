/* Route netlink engine: a per-thread cache of the kernel's interfaces and addresses, kept current
 * from route netlink notifications, and watchers that hear about every change.
 *
 * Everything acts on the calling thread's engine and runs on that thread's event loop: callbacks
 * are made from the loop (or from inside an engine call that drains a socket). Pointers handed to
 * callbacks are valid only during the call. */
#ifndef RUZOVIVIREVO_NETLINK_H
#define RUZOVIVIREVO_NETLINK_H

#include <stddef.h>
#include <stdint.h>

#include <ulkcsock/base.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The public part of a cached IPv4 address. Addresses are in network byte order. */
typedef struct rtm_ipaddr_info {
    uint8_t flags;     /* ifa_flags */
    uint8_t scope;     /* ifa_scope */
    uint8_t prefixlen; /* ifa_prefixlen */
    uint32_t local;    /* IFA_LOCAL, 0 when absent: the address's identity on its interface */
    uint32_t address;  /* IFA_ADDRESS (the peer of a point-to-point address), 0 when absent */
    uint32_t broadcast;
    uint32_t anycast;
    char label[17];    /* IFA_LABEL, empty when absent */
} rtm_ipaddr_info;

/* The public part of a cached IPv6 address. */
typedef struct rtm_ip6addr_info {
    uint8_t flags;
    uint8_t scope;
    uint8_t prefixlen;
    uint8_t local[16];     /* IFA_LOCAL, else IFA_ADDRESS, else zeros: the identity */
    uint8_t address[16];   /* IFA_ADDRESS, zeros when absent */
    uint8_t broadcast[16];
    uint8_t anycast[16];
    char label[17];
    uint32_t preferred;    /* seconds; 0xFFFFFFFF = infinite (also when not told) */
    uint32_t valid;
} rtm_ip6addr_info;

/* The answer to a route query. */
typedef struct netlink_route_get_result {
    uint32_t family; /* AF_INET or AF_INET6 */
    union {
        struct {
            uint32_t dst, gateway, prefsrc;
        } v4;
        struct {
            uint8_t dst[16], gateway[16], prefsrc[16];
        } v6;
    } addr;
    char ifname[16]; /* output interface, "?" when the answer names none */
    uint32_t oif;
} netlink_route_get_result;

/* Opaque watcher contexts, owned by the engine until their exit call. */
typedef struct netlink_ifcbctx netlink_ifcbctx;
typedef struct netlink_ifaddrcbctx netlink_ifaddrcbctx;

typedef void (*ifwatch_name_fn)(const char *ifname);
typedef void (*ifwatch_flags_fn)(const char *ifname, uint32_t flags);
typedef void (*ifaddrwatch_ip_fn)(const char *ifname, int ifindex, const rtm_ipaddr_info *addr);
typedef void (*ifaddrwatch_ip6_fn)(const char *ifname, int ifindex, const rtm_ip6addr_info *addr);
typedef int (*ifwatch_walk_ip_fn)(void *user, const char *ifname, int ifindex, const rtm_ipaddr_info *addr);
typedef int (*ifwatch_walk_ip6_fn)(void *user, const char *ifname, int ifindex, const rtm_ip6addr_info *addr);

/* Opens the thread's three route netlink sockets and loads the cache. 0 when open (or already
 * open); -1 when a socket could not be opened (none stays open). */
int netlink_init(void);
/* Closes the sockets and empties the cache; watchers hear every address and interface go and
 * stay registered. Route queries still waiting for their answer are dropped: their callbacks are
 * not called and their user words are unlocked. The sockets are gone once the loop has run
 * (netlink_is_exit_complete). */
void netlink_exit(void);
/* 1 when the three sockets are closed, else 0. */
int netlink_is_exit_complete(void);
/* Processes every notification waiting on the monitor socket now. */
void netlink_poll(void);
/* From the next route message on, routes of every table are cached. */
void netlink_want_all_routes(void);
/* Writes the engine's counters through print(out, format, value), with the count of
 * resynchronisations (re-reads of the kernel's state after lost or unannounced changes) and the
 * last one's duration once there was one. */
void netlink_show_information(ulk_printf_fn print, void *out);
/* The read callback of the engine's sockets (user is the engine's socket record). */
struct csock;
void netlink____netlink_read(struct csock *stream, void *user);

/* Interface watchers. The callbacks may be null; nothing is reported until the first query. The
 * context belongs to the engine until ifwatch_exit. null when the engine cannot be opened or
 * memory is short. */
netlink_ifcbctx *ifwatch_init(ifwatch_name_fn added, ifwatch_name_fn deleted, ifwatch_name_fn up,
                              ifwatch_name_fn down, ifwatch_flags_fn flags_changed);
/* Sets the carrier callbacks: on when IFF_UP and IFF_RUNNING are both set, off otherwise. 0 or -1. */
int ifwatch_set_carrier_cbs(netlink_ifcbctx *ctx, ifwatch_flags_fn carrier_on, ifwatch_flags_fn carrier_off);
/* Activates the watcher and reports every matching interface to it. 0 or -1. */
int ifwatch_query(netlink_ifcbctx *ctx);
/* Adds a shell-style interface name pattern and reports the interfaces it matches: 1 when the
 * pattern was already there, -1 on failure, else the query's result. */
int ifwatch_add_interface_match(netlink_ifcbctx *ctx, const char *pattern);
/* 1 if the pattern is in the watcher's list, else 0. */
int ifwatch_interface_match_exists(netlink_ifcbctx *ctx, const char *pattern);
/* Removes a pattern: 0, or -1 when absent. Removing the last pattern makes the watcher inactive. */
int ifwatch_del_interface_match(netlink_ifcbctx *ctx, const char *pattern);
/* Unlinks and frees the watcher with its patterns (it may be called from any watcher callback). */
void ifwatch_exit(netlink_ifcbctx *ctx);
/* Index of the cached interface of that name into *ifindex (may be null): 0, or -1 when unknown. */
int ifwatch_find_iface_index_by_name(const char *name, int *ifindex);
/* Calls ipaddr_cb, then ip6addr_cb, for each address of the interface ifname (either may be null);
 * the first nonzero result stops the walk and is returned; -1 for an unknown interface. */
int ifwatch_addr_walk(netlink_ifcbctx *ctx, const char *ifname, void *user, ifwatch_walk_ip_fn ipaddr_cb,
                      ifwatch_walk_ip6_fn ip6addr_cb);

/* Address watchers, as the interface watchers. ifaddrwatch_init has no IPv4 change callback. */
netlink_ifaddrcbctx *ifaddrwatch_ninit(ifaddrwatch_ip_fn ipaddr_added, ifaddrwatch_ip_fn ipaddr_changed,
                                       ifaddrwatch_ip_fn ipaddr_deleted, ifaddrwatch_ip6_fn ip6addr_added,
                                       ifaddrwatch_ip6_fn ip6addr_changed, ifaddrwatch_ip6_fn ip6addr_deleted);
netlink_ifaddrcbctx *ifaddrwatch_init(ifaddrwatch_ip_fn ipaddr_added, ifaddrwatch_ip_fn ipaddr_deleted,
                                      ifaddrwatch_ip6_fn ip6addr_added, ifaddrwatch_ip6_fn ip6addr_changed,
                                      ifaddrwatch_ip6_fn ip6addr_deleted);
/* Activates the watcher and reports every address of the matching interfaces to it. 0 or -1. */
int ifaddrwatch_query(netlink_ifaddrcbctx *ctx);
int ifaddrwatch_add_interface_match(netlink_ifaddrcbctx *ctx, const char *pattern);
int ifaddrwatch_interface_match_exists(netlink_ifaddrcbctx *ctx, const char *pattern);
int ifaddrwatch_del_interface_match(netlink_ifaddrcbctx *ctx, const char *pattern);
void ifaddrwatch_exit(netlink_ifaddrcbctx *ctx);

/* Routes and rules of the cache, and their watchers. Addresses are in network byte order. */

/* The public part of a cached IPv4 route. A multipath route is cached, walked and reported as
 * one route per nexthop, each with that nexthop's gateway and output interface. A single-path
 * route beside it with the same destination, gateway, interface, metric and table is a second
 * entry, as the kernel keeps the two. */
typedef struct rtm_route_info {
    uint32_t dst;      /* RTA_DST, 0 for a default route */
    uint32_t mask;     /* the top rtm_dst_len bits set */
    uint32_t gateway;  /* RTA_GATEWAY (of the nexthop), 0 when absent */
    uint32_t metric;   /* RTA_PRIORITY, 0 when absent */
    int32_t oif;       /* RTA_OIF (of the nexthop), -1 when absent */
    uint8_t protocol;  /* rtm_protocol */
    uint8_t type;      /* rtm_type */
    uint32_t table;    /* RTA_TABLE, else rtm_table (which says 252 for every table above 255) */
} rtm_route_info;

/* The public part of a cached IPv6 route (multipath: one per nexthop, as for IPv4). */
typedef struct rtm_route6_info {
    uint8_t dst[16];   /* RTA_DST, zeros when absent */
    uint32_t dst_len;
    uint8_t gateway[16];
    uint32_t metric;
    int32_t oif;       /* -1 when absent */
    uint32_t mtu;      /* RTAX_MTU of RTA_METRICS, 0 when absent */
    uint32_t advmss;   /* RTAX_ADVMSS of RTA_METRICS, 0 when absent */
    uint8_t protocol;
    uint8_t type;
    uint32_t table;
} rtm_route6_info;

/* rtm_rule_info.rule_flags */
#define RTM_RULE_INVERT 0x80
#define RTM_RULE_HAS_SRC 0x40
#define RTM_RULE_HAS_DST 0x20
#define RTM_RULE_HAS_IIF 0x10
#define RTM_RULE_HAS_OIF 0x08
/* rtm_rule_info.state_flags */
#define RTM_RULE_IIF_DETACHED 0x80
#define RTM_RULE_OIF_DETACHED 0x40
#define RTM_RULE_UNRESOLVED 0x20

/* The public part of a cached policy rule. action: 1 to a table, 2 goto, 0 nop, 3 blackhole,
 * 4 unreachable, 5 prohibit, 6 anything else. */
typedef struct rtm_rule_info {
    uint32_t family;
    uint32_t priority;   /* FRA_PRIORITY, 0 when absent */
    uint8_t rule_flags;
    inaddr src;          /* FRA_SRC tagged with the rule's family; zeros when absent */
    uint32_t src_len;
    inaddr dst;
    uint32_t dst_len;
    uint32_t tos;
    uint32_t fwmark;
    uint32_t fwmask;
    char iifname[17];
    char oifname[17];
    uint32_t action;
    uint32_t table;      /* action 1: FRA_TABLE, else the header's table; action 2: FRA_GOTO; else 0 */
    uint8_t state_flags;
} rtm_rule_info;

typedef struct netlink_routecbctx netlink_routecbctx;
typedef struct netlink_rulecbctx netlink_rulecbctx;
typedef void (*routewatch_fn)(const char *ifname, const rtm_route_info *route);
typedef void (*routewatch6_fn)(const char *ifname, const rtm_route6_info *route);
typedef void (*rulewatch_fn)(const rtm_rule_info *rule);

/* Route watchers: every active watcher hears of every cached route (ifname is the output
 * interface's name). Any callback may be null; nothing is reported before the first query. The
 * context belongs to the engine until routewatch_exit; null when the engine cannot be opened or
 * memory is short. */
netlink_routecbctx *routewatch_init(routewatch_fn route_added, routewatch_fn route_changed,
                                    routewatch_fn route_deleted, routewatch6_fn route6_added,
                                    routewatch6_fn route6_changed, routewatch6_fn route6_deleted);
/* Activates the watcher and reports every cached IPv4, then IPv6 route to it. 0 or -1. */
int routewatch_query(netlink_routecbctx *ctx);
/* Unlinks and frees the watcher (it may be called from any watcher callback). */
void routewatch_exit(netlink_routecbctx *ctx);
/* Rule watchers of one family (AF_INET, else IPv6). unused is stored and never called. */
netlink_rulecbctx *rulewatch_init(uint32_t family, rulewatch_fn rule_added, rulewatch_fn unused,
                                  rulewatch_fn rule_deleted);
/* Activates the watcher and reports every cached rule of its family to it. 0 or -1. */
int rulewatch_query(netlink_rulecbctx *ctx);
void rulewatch_exit(netlink_rulecbctx *ctx);

/* Address and route changes. Each call sends one request on the thread's command socket and
 * returns 0 once it is handed to the kernel (-1 when it was not sent); the kernel's refusal is
 * logged as "netlink: <description>", and the cache follows through the kernel's notifications.
 * A change the library asked for comes back twice (the group's notification and the request's
 * echo): the watchers hear an address or route added, then changed, and a deletion once.
 * An interface name that is not cached yet is looked for again after one poll of the monitor
 * socket, which can run watcher callbacks before the call returns.
 * IPv4 addresses and masks by value in network byte order (0 = none), IPv6 by pointer. */
int netlink_ipaddr_add(uint32_t addr, uint32_t mask, uint32_t peer, const char *ifname);
int netlink_ipaddr_del(uint32_t addr, uint32_t mask, uint32_t peer, const char *ifname);
/* Lifetimes in seconds, 0xffffffff infinite; both 0: none sent. */
int netlink_ip6addr_add(const void *addr, int prefixlen, uint32_t valid, uint32_t preferred, const char *ifname);
int netlink_ip6addr_del(const void *addr, int prefixlen, const char *ifname);
/* Makes the address permanent first, then deletes it; returns the delete's result. */
int netlink_ip6addr_del_with_routes(const void *addr, int prefixlen, const char *ifname);
/* Table 254; ifname may be null (no output interface). */
int netlink_route_add(uint32_t dst, uint32_t mask, uint32_t gateway, uint16_t metric, const char *ifname,
                      uint8_t protocol);
int netlink_route_add_unreachable(uint32_t dst, uint32_t mask, uint32_t gateway, uint16_t metric,
                                  const char *ifname, uint8_t protocol);
int netlink_route_del(uint32_t dst, uint32_t mask, uint32_t gateway, uint16_t metric, const char *ifname,
                      uint8_t protocol);
int netlink_route_add_ex(uint32_t dst, uint32_t mask, uint32_t gateway, uint16_t metric, const char *ifname,
                         uint8_t protocol, uint8_t table, uint8_t unreachable);
int netlink_route_del_ex(uint32_t dst, uint32_t mask, uint32_t gateway, uint16_t metric, const char *ifname,
                         uint8_t protocol, uint8_t table, uint8_t unreachable);
/* dst null = ::; gateway null or :: = none; metric and mtu 0 = none; table 254. */
int netlink_route6_add(const void *dst, int prefixlen, const void *gateway, uint32_t metric, uint32_t mtu,
                       const char *ifname, uint8_t protocol);
int netlink_route6_add_unreachable(const void *dst, int prefixlen, const void *gateway, uint32_t metric,
                                   uint32_t mtu, const char *ifname, uint8_t protocol);
int netlink_route6_del(const void *dst, int prefixlen, const void *gateway, uint32_t metric, const char *ifname,
                       uint8_t protocol);
/* Deletes the route, then adds it; returns the add's result. */
int netlink_route6_update(const void *dst, int prefixlen, const void *gateway, uint32_t metric, uint32_t mtu,
                          const char *ifname, uint8_t protocol);
int netlink_route6_add_ex(const void *dst, int prefixlen, const void *gateway, uint32_t metric, uint32_t mtu,
                          const char *ifname, uint8_t protocol, uint8_t table, uint8_t unreachable);
int netlink_route6_del_ex(const void *dst, int prefixlen, const void *gateway, uint32_t metric,
                          const char *ifname, uint8_t protocol, uint8_t table, uint8_t unreachable);
int netlink_route6_update_ex(const void *dst, int prefixlen, const void *gateway, uint32_t metric, uint32_t mtu,
                             const char *ifname, uint8_t protocol, uint8_t table, uint8_t unreachable);

/* Bridge forwarding and multicast databases, followed while a watcher of the kind exists. */

/* The public part of a cached forwarding entry. */
typedef struct rtm_fdb_info {
    uint8_t mac[6];        /* NDA_LLADDR */
    uint32_t master;       /* NDA_MASTER (the bridge), 0 when absent */
    char master_name[17];  /* empty when absent */
    uint32_t ifindex;      /* the bridge port */
    char ifname[17];
    uint8_t ndm_flags;
    uint8_t ndm_type;
} rtm_fdb_info;

/* The public part of a cached multicast membership. */
typedef struct rtm_mdb_info {
    uint32_t bridge;
    char bridge_name[17];
    uint32_t port;
    char port_name[17];
    inaddr group;          /* AF_INET (4 bytes) or AF_INET6 (16 bytes) */
    uint32_t permanent;    /* 1 for a permanent entry */
} rtm_mdb_info;

typedef struct netlink_br_fdb_ctx netlink_br_fdb_ctx;
typedef struct netlink_br_mdb_ctx netlink_br_mdb_ctx;
typedef void (*br_fdb_watch_fn)(const char *bridge, const char *port, const rtm_fdb_info *entry, void *user);
typedef void (*br_mdb_watch_fn)(const char *bridge, const char *port, const rtm_mdb_info *entry, void *user);

/* Forwarding database watcher of one bridge and port (null: any). The entries the kernel announces
 * from now on are cached and reported after the first query. null when a name is unknown, the
 * engine cannot be opened or memory is short. The context belongs to the engine until its exit. */
netlink_br_fdb_ctx *br_fdb_watch_init(const char *bridge, const char *port, br_fdb_watch_fn entry_added,
                                      br_fdb_watch_fn entry_deleted, void *user);
/* Activates the watcher and reports the cached entries that pass its filters. */
void br_fdb_watch_query(netlink_br_fdb_ctx *ctx);
/* Frees the watcher; the last one leaves the kernel's group and empties the cache. */
void br_fdb_watch_exit(netlink_br_fdb_ctx *ctx);
/* Multicast database watcher, as above; family AF_INET or AF_INET6 (0: any). The current
 * database is loaded when the first watcher is made. */
netlink_br_mdb_ctx *br_mdb_watch_init(uint32_t family, const char *bridge, const char *port,
                                      br_mdb_watch_fn entry_added, br_mdb_watch_fn entry_deleted, void *user);
void br_mdb_watch_query(netlink_br_mdb_ctx *ctx);
void br_mdb_watch_exit(netlink_br_mdb_ctx *ctx);

/* Walks and look-ups over the cache. A walk hands each record to its callback in the cache's
 * order and stops at the first non-zero result, which it returns (0 when every record was seen).
 * Records that the engine removes while a walk runs (a callback may call netlink_poll) stay valid
 * until the outermost walk ends. Callbacks must not keep the pointers they get. */

typedef int (*netlink_route_walk_fn)(const rtm_route_info *route, const char *ifname);
typedef int (*netlink_route_nwalk_fn)(void *user, const rtm_route_info *route, const char *ifname);
typedef int (*netlink_route6_walk_fn)(const rtm_route6_info *route, const char *ifname);
typedef int (*netlink_route6_nwalk_fn)(void *user, const rtm_route6_info *route, const char *ifname);
typedef int (*netlink_iface_walk_fn)(void *user, const char *ifname, int ifindex, uint32_t flags);
typedef int (*netlink_fdb_walk_fn)(const char *bridge, const char *port, const rtm_fdb_info *entry, void *user);
typedef int (*netlink_mdb_walk_fn)(const char *bridge, const char *port, const rtm_mdb_info *entry, void *user);

/* Every cached IPv4 (IPv6) route with the name of its output interface ("unknown" when none). */
int netlink_route_walk(netlink_route_walk_fn cb);
int netlink_route_nwalk(void *user, netlink_route_nwalk_fn cb);
int netlink_route6_walk(netlink_route6_walk_fn cb);
int netlink_route6_nwalk(void *user, netlink_route6_nwalk_fn cb);
/* Every cached interface (removed ones too), each followed by its IPv4, then its IPv6 addresses.
 * Any callback may be null. */
int netlink_iface_and_addr_walk(void *user, netlink_iface_walk_fn iface_cb, ifwatch_walk_ip_fn ipaddr_cb,
                                ifwatch_walk_ip6_fn ip6addr_cb);
/* The cached forwarding (multicast) entries of the bridge and port named (null: any), for the
 * multicast walk of group family family (0: any). -1 when a name is unknown to the kernel. A null
 * callback: the forwarding walk logs "no walk" per entry, both return 0. */
int netlink_fdb_walk(const char *bridge, const char *port, netlink_fdb_walk_fn cb, void *user);
int netlink_mdb_walk(const char *bridge, const char *port, uint32_t family, netlink_mdb_walk_fn cb, void *user);

/* 1 if addr (network byte order) is the local address of a cached IPv4 address, else 0. */
int netlink_ipaddr_is_local(uint32_t addr);
/* 1 if addr is the network or the broadcast address of the subnet of a cached IPv4 address. */
int netlink_ipaddr_is_invalid_host(uint32_t addr);
/* 1 if addr equals a cached IPv4 or IPv6 address, else 0. */
int netlink_inaddr_is_local(const inaddr *addr);
/* 1 if a cached route of the local table (255) covers addr, else 0. */
int netlink_inaddr_match_local_table(const inaddr *addr);
/* Name (into name, size bytes) and flags (if flags is not null) of the cached interface with that
 * index: 0, or -1 when none (nothing written). */
int netlink_get_ifaceinfo_by_ifindex(int ifindex, char *name, size_t size, uint32_t *flags);
/* Name and flags of the first cached interface that carries addr (name and flags may be null):
 * 0, or -1 when none carries it or addr is null. */
int netlink_get_ifaceinfo_by_inaddr(const inaddr *addr, char *name, size_t size, uint32_t *flags);
/* The cached route that covers addr, after the pending notifications are in: the first in the
 * cache's order (highest table, then longest prefix). Copies the route (if route is not null) and
 * its output interface's name (if name is not null and size is not 0). 0, or -1 when none covers
 * it (nothing written). netlink_find_route6 takes a pointer to 16 address bytes. */
int netlink_find_route(uint32_t addr, rtm_route_info *route, char *name, size_t size);
int netlink_find_route6(const void *addr, rtm_route6_info *route, char *name, size_t size);
/* 0 when the kernel refused the policy rule dump (no policy routing), else 1. */
int netlink_advanced_routing_supported(void);

/* Route queries: the kernel's own route look-up for one address (every table, the policy rules).
 * The asynchronous calls send the query on the monitor socket and return 0 once it is sent; the
 * callback runs at most once, from the engine's receive processing (perhaps before the call
 * returns), with the answer, or with null and errno set to the kernel's error. It is not called
 * when a non-null user word (each must be an allocator block, locked until the answer) was freed
 * meanwhile. The callback may be null: the answer is then dropped. -1 when not sent. */
typedef void (*netlink_route_get_fn)(const netlink_route_get_result *result, void *user1, void *user2,
                                     void *user3);
int netlink_route_get(uint32_t addr, netlink_route_get_fn cb, void *user1, void *user2, void *user3);
int netlink_route_get6(const void *addr, netlink_route_get_fn cb, void *user1, void *user2, void *user3);
/* The same query on the sync socket, waiting for the answer up to 5 seconds (nothing else of the
 * event loop runs meanwhile): 0 with *result filled, or -1 with errno set (the kernel's error;
 * EPROTO when no answer came). netlink_route_get_sync_inaddr queries an AF_INET address as IPv4
 * and any other family's 16 bytes as IPv6. */
int netlink_route_get_sync(uint32_t addr, netlink_route_get_result *result);
int netlink_route_get_sync6(const void *addr, netlink_route_get_result *result);
int netlink_route_get_sync_inaddr(const inaddr *addr, netlink_route_get_result *result);

/* Policy rules, neighbour proxies and bridge entries. Each change call sends one request on the
 * command socket and returns 0 once it is handed to the kernel (-1 when not sent); the kernel's
 * refusal is logged as "netlink: <description>". Addresses by pointer (4 or 16 bytes) or, for
 * IPv4 proxies, by value in network byte order. */

/* Rule action codes (as rtm_rule_info.action): 0 nop, 1 to table, 2 goto, 3 blackhole,
 * 4 unreachable, 5 prohibit. src and dst may be null (their lengths are then not sent); tos,
 * fwmark and fwmask 0 and null names are not sent; table is the table (action 1) or the goto
 * target (action 2). -1 without sending when the kernel has no policy routing. */
int netlink_rule_add_ipv4(uint32_t priority, uint8_t invert, const void *src, int src_len, const void *dst,
                          int dst_len, uint8_t tos, uint32_t fwmark, uint32_t fwmask, const char *iifname,
                          const char *oifname, uint32_t action, uint32_t table);
int netlink_rule_add_ipv6(uint32_t priority, uint8_t invert, const void *src, int src_len, const void *dst,
                          int dst_len, uint8_t tos, uint32_t fwmark, uint32_t fwmask, const char *iifname,
                          const char *oifname, uint32_t action, uint32_t table);
/* Deletes the rule of that priority. */
int netlink_rule_del_ipv4(uint32_t priority);
int netlink_rule_del_ipv6(uint32_t priority);
/* Walks the cached IPv4 rules (family AF_INET) or IPv6 rules (any other family), as the walks
 * above. */
typedef int (*netlink_rule_walk_fn)(void *user, const rtm_rule_info *rule);
int netlink_rule_walk(uint32_t family, void *user, netlink_rule_walk_fn cb);

/* Proxy ARP and proxy neighbour discovery entries on the interface ifname. */
int netlink_arp_addproxy(uint32_t addr, const char *ifname);
int netlink_arp_delproxy(uint32_t addr, const char *ifname);
int netlink_ndisc_addproxy(const void *addr, const char *ifname);
int netlink_ndisc_delproxy(const void *addr, const char *ifname);

/* Bridge forwarding entry of a 6-byte MAC on the bridge port port: of the bridge (master
 * non-zero) or of the port itself, permanent or reachable. The delete's last argument is unused. */
int netlink_fdb_add_entry(int master, const char *port, const uint8_t *mac, int permanent);
int netlink_fdb_del_entry(int master, const char *port, const uint8_t *mac, int unused);
/* Multicast group membership (AF_INET or AF_INET6 group) of port on bridge. */
int netlink_mdb_add_group(const char *bridge, const char *port, const inaddr *group, int permanent);
int netlink_mdb_del_group(const char *bridge, const char *port, const inaddr *group);

/* Traffic control: the callbacks hear every class or queueing discipline the kernel reports, as
 * (interface name, major, minor, 40-byte statistics block). Registering returns -1 for a null
 * callback (the earlier one stays), else 0. The queries ask the kernel for the classes or
 * queueing disciplines of ifname (null or empty: none named) and process its reports before they
 * return: 0, or -1 when not sent. */
typedef void (*netlink_tc_info_fn)(const char *ifname, uint32_t major, uint32_t minor, const void *stats);
int netlink_register_tc_class_info_cb(netlink_tc_info_fn cb);
int netlink_register_tc_qdisc_info_cb(netlink_tc_info_fn cb);
int netlink_get_tc_class_info(const char *ifname);
int netlink_get_tc_qdisc_info(const char *ifname);

#ifdef __cplusplus
}
#endif

#endif
