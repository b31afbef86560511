// LAN policy checks over the calling thread's route netlink cache and the kernel's route query.
// The LAN is the interface named "lan".
#include <net/if.h>
#include <string.h>
#include <sys/socket.h>

#include <ulkcsock.h>

#include "diag/lan.h"
#include "export.h"
#include <ruzovivirevo/ifctl.h>
#include <ruzovivirevo/lan.h>
#include <ruzovivirevo/netlink.h>

namespace ruz {
namespace {

// Decides whether an address lies on the local network or may be used for a LAN route or a port
// forwarding. The two IPv4 checks look up a cached route and reject on its name, destination and
// flags. The membership check asks the kernel for the route and, for global IPv6 addresses, also
// walks the interface prefixes through in_some_prefix. The tests run in a fixed order, and the
// first that applies picks the result code.
constexpr char kLan[] = "lan";
constexpr size_t kIfNameBuf = 17;
constexpr int kLoopbackOrPtp = IFF_LOOPBACK | IFF_POINTOPOINT;
static_assert(kLoopbackOrPtp == 0x18);

// The walk context of the prefix test: the queried address and the interface index (0: any).
struct PrefixWalk {
    const uint8_t *addr;
    int ifindex;
};

int prefix_hit(void *user, const char *, int ifindex, const rtm_ip6addr_info *a) {
    const auto *w = static_cast<const PrefixWalk *>(user);
    if (w->ifindex != 0 && ifindex != w->ifindex) return 0;
    return ip6_prefix_match(w->addr, a->local, a->prefixlen) ? 1 : 0;
}

bool in_some_prefix(const uint8_t *addr, int ifindex) {
    PrefixWalk w{addr, ifindex};
    return netlink_iface_and_addr_walk(&w, nullptr, nullptr, prefix_hit) != 0;
}

bool has_gateway(const netlink_route_get_result &r) {
    if (r.family == AF_INET) return r.addr.v4.gateway != 0;
    static constexpr uint8_t kZero[16] = {};
    return memcmp(r.addr.v6.gateway, kZero, sizeof kZero) != 0;
}

// Tests fe80::/10: the mask keeps the top two bits, so fe80 to febf match and fec0 does not.
bool is_link_local6(const inaddr *a) { return a->family == AF_INET6 && a->addr[0] == 0xfe && (a->addr[1] & 0xc0) == 0x80; }

}  // namespace

bool ip6_prefix_match(const uint8_t *addr, const uint8_t *prefix, unsigned prefixlen) {
    if (prefixlen > 128) return false;
    const unsigned whole = prefixlen / 8, rest = prefixlen % 8;
    if (memcmp(addr, prefix, whole) != 0) return false;
    // Needed before the last comparison: at length 128 it would read byte 16, past the address.
    if (rest == 0) return true;
    // For a length of 10, whole is 1 and rest 2: 0xff00 >> 2 is 0x3fc0, giving mask 0xc0.
    const auto mask = static_cast<uint8_t>((0xff00 >> rest) & 0xff);
    return (addr[whole] & mask) == (prefix[whole] & mask);
}

}  // namespace ruz

using namespace ruz;

RUZ_EXPORT int is_ip_allowed_for_ipv4_lanroute(uint32_t addr) {
    rtm_route_info route;
    char name[kIfNameBuf] = "";
    int flags;
    if (netlink_find_route(addr, &route, name, sizeof name) != 0) return 0;
    // A zero destination is the default route, which does not make an address part of the LAN.
    if (strcmp(name, kLan) != 0 || route.dst == 0) return 0;
    // Only the success of the query counts; the flags themselves are not looked at.
    return if_getflags(kLan, &flags) == 0 ? 1 : 0;
}

RUZ_EXPORT int is_ip_allowed_for_ipv4_portforwarding(uint32_t addr) {
    uint8_t octets[4];
    memcpy(octets, &addr, sizeof octets);
    if (netlink_ipaddr_is_local(addr)) return LAN_PORTFWD_LOCAL;
    // Compares the first byte in memory, so addr must be in network order.
    if (octets[0] == 127) return LAN_PORTFWD_LOOPBACK;
    rtm_route_info route;
    char name[kIfNameBuf] = "";
    if (netlink_find_route(addr, &route, name, sizeof name) != 0) return LAN_PORTFWD_NO_ROUTE;
    if (route.dst == 0) return LAN_PORTFWD_DEFAULT;
    int flags;
    // Comes before the name test, so an interface with unreadable flags gives this code even if it
    // is not the LAN.
    if (if_getflags(name, &flags) != 0) return LAN_PORTFWD_NO_FLAGS;
    if (name[0] != '\0' && strcmp(name, kLan) != 0) return LAN_PORTFWD_NOT_LAN;
    if (flags & kLoopbackOrPtp) return LAN_PORTFWD_PTP;
    if (netlink_ipaddr_is_invalid_host(addr)) return LAN_PORTFWD_NET_BCAST;
    return LAN_PORTFWD_ALLOWED;
}

RUZ_EXPORT int duzuveroz_util_is_inaddr_in_lan(const char *ifname, const inaddr *addr) {
    netlink_route_get_result r;
    if (!addr || netlink_route_get_sync_inaddr(addr, &r) != 0) return LAN_QUERY_FAILED;
    if (has_gateway(r)) return LAN_VIA_GATEWAY;
    int flags;
    if (if_getflags(r.ifname, &flags) != 0) return LAN_NO_FLAGS;
    // The prefix walk is for IPv6 global addresses only: an IPv4 address's bytes classify as
    // global too, and no IPv6 prefix would ever hold them.
    if (addr->family == AF_INET6 && csock_get_ip6addrtype(addr->addr) == CSOCK_IP6_GLOBAL) {
        if (!ifname) return in_some_prefix(addr->addr, 0) ? LAN_IN_LAN : LAN_NO_PREFIX;
        const int ifindex = static_cast<int>(if_nametoindex(ifname));
        // An unknown name yields index 0, which in_some_prefix would take as any interface; the
        // test is skipped and the name comparison below decides.
        if (ifindex != 0 && !in_some_prefix(addr->addr, ifindex)) return LAN_NO_PREFIX;
    }
    if (!ifname) return LAN_IN_LAN;
    if (strcmp(r.ifname, ifname) == 0) return LAN_IN_LAN;
    // The kernel routes the host's own addresses over loopback, and link-local ones exist on every
    // interface, so a differing name proves nothing here.
    if (netlink_inaddr_is_local(addr) || is_link_local6(addr)) return LAN_IN_LAN;
    return LAN_OTHER_IFACE;
}
