/* netwatchd: a first daemon on ruzovivirevo. It logs every address and route change the kernel
 * reports, answers "duzctl netwatchd msg help" like any daemon of the framework, and ends cleanly
 * on SIGTERM (or Ctrl-C in the foreground).
 *
 *   netwatchd [-f]        -f: stay in the foreground and log to stderr
 *
 * Built outside the library's tree against an installed copy: see CMakeLists.txt (CMake package)
 * and Makefile (pkg-config) beside this file. */
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <ulkcsock.h>

#include <ruzovivirevo/daemonmng.h>
#include <ruzovivirevo/netlink.h>
#include <ruzovivirevo/version.h>

static netlink_ifaddrcbctx *addrwatch;
static netlink_routecbctx *routewatch;

/* Watcher callbacks: the engine calls them from the event loop, once per change. */
static void ip_added(const char *ifname, int ifindex, const rtm_ipaddr_info *a) {
    (void)ifindex;
    infomsg("address %s/%u added on %s", csock_addr2str(a->local), a->prefixlen, ifname);
}
static void ip_deleted(const char *ifname, int ifindex, const rtm_ipaddr_info *a) {
    (void)ifindex;
    infomsg("address %s/%u deleted on %s", csock_addr2str(a->local), a->prefixlen, ifname);
}
static void ip6_added(const char *ifname, int ifindex, const rtm_ip6addr_info *a) {
    (void)ifindex;
    infomsg("address %s/%u added on %s", csock_addr2str6(a->local), a->prefixlen, ifname);
}
static void ip6_changed(const char *ifname, int ifindex, const rtm_ip6addr_info *a) {
    (void)ifindex;
    infomsg("address %s/%u changed on %s", csock_addr2str6(a->local), a->prefixlen, ifname);
}
static void ip6_deleted(const char *ifname, int ifindex, const rtm_ip6addr_info *a) {
    (void)ifindex;
    infomsg("address %s/%u deleted on %s", csock_addr2str6(a->local), a->prefixlen, ifname);
}

static int prefix_len(uint32_t mask) {
    int n = 0;
    for (mask = ntohl(mask); mask & 0x80000000u; mask <<= 1) n++;
    return n;
}

/* "route 10.1.0.0/16 via 192.168.1.1 dev wan table 254 metric 10 added"; no "via" without gateway. */
static void route(const char *what, const char *ifname, const rtm_route_info *r) {
    infomsg("route %s/%d%s%s dev %s table %u metric %u %s", csock_addr2str(r->dst), prefix_len(r->mask),
            r->gateway ? " via " : "", r->gateway ? csock_addr2str(r->gateway) : "", ifname ? ifname : "-",
            r->table, r->metric, what);
}
static void route_added(const char *ifname, const rtm_route_info *r) { route("added", ifname, r); }
static void route_changed(const char *ifname, const rtm_route_info *r) { route("changed", ifname, r); }
static void route_deleted(const char *ifname, const rtm_route_info *r) { route("deleted", ifname, r); }

static void route6(const char *what, const char *ifname, const rtm_route6_info *r) {
    static const uint8_t none[16];
    const int via = memcmp(r->gateway, none, sizeof none) != 0;
    infomsg("route %s/%u%s%s dev %s table %u metric %u %s", csock_addr2str6(r->dst), r->dst_len,
            via ? " via " : "", via ? csock_addr2str6(r->gateway) : "", ifname ? ifname : "-", r->table,
            r->metric, what);
}
static void route6_added(const char *ifname, const rtm_route6_info *r) { route6("added", ifname, r); }
static void route6_changed(const char *ifname, const rtm_route6_info *r) { route6("changed", ifname, r); }
static void route6_deleted(const char *ifname, const rtm_route6_info *r) { route6("deleted", ifname, r); }

/* The daemon's one module: opens the thread's route netlink engine (it loads the cache) and starts
 * the watchers; their first query reports what is there already. The framework stops modules in
 * reverse order, so the engine closes after the watchers. */
static int watch_start(void) {
    if (netlink_init() < 0) return -1;
    addrwatch = ifaddrwatch_init(ip_added, ip_deleted, ip6_added, ip6_changed, ip6_deleted);
    routewatch = routewatch_init(route_added, route_changed, route_deleted, route6_added, route6_changed,
                                 route6_deleted);
    if (!addrwatch || !routewatch || ifaddrwatch_query(addrwatch) < 0 || routewatch_query(routewatch) < 0) {
        errmsg("netwatchd: cannot start the watchers");
        return -1;
    }
    infomsg("netwatchd %s: watching addresses and routes", RUZOVIVIREVO_VERSION_STRING);
    return 0;
}

static void watch_stop(void) {
    if (routewatch) routewatch_exit(routewatch);
    if (addrwatch) ifaddrwatch_exit(addrwatch);
    routewatch = NULL;
    addrwatch = NULL;
    netlink_exit();
}

static const struct cinitexit_entry modules[] = {
    {"watch", watch_start, watch_stop},
};

int main(int argc, char **argv) {
    int foreground = 0, opt, rc;
    while ((opt = getopt(argc, argv, "fh")) != -1) {
        if (opt != 'f') {
            fprintf(stderr, "usage: netwatchd [-f]\n");
            return opt == 'h' ? 0 : 64;
        }
        foreground = 1;
    }
    daemonmng_config_name("netwatchd");
    daemonmng_config(foreground, 1, NULL, NULL);
    daemonmng_set_cinitexit(modules, 1);
    rc = daemonmng_init();
    if (rc >= 0) daemonmng_mainloop();
    daemonmng_exit();
    return rc < 0 ? 1 : 0;
}
