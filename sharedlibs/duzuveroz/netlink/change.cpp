// Address and route change requests: built in fixed buffers, described in one line, remembered
// as outstanding requests and sent on the command socket without waiting for the answer.
//
// Answers are never lost. The kernel answers a route netlink request while the request is being
// sent, so a burst of requests queues a burst of acknowledgements on the command socket; a queue
// that overflows drops them silently (ENOBUFS), and their requests would wait for ever. The send
// steps therefore read what is queued before the queue can fill (every `window` requests), the
// request sockets carry only the echoed header in an acknowledgement (NETLINK_CAP_ACK) and have a
// receive buffer sized for bursts, and after an ENOBUFS on a request socket anyway the requests
// whose answers may be gone are completed with one log line (netlink_sentreqs_lost).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "export.h"
#include "netlink/change.h"
#include "netlink/link.h"
#include "nl/nlmsg.h"

namespace ruz {

namespace {

// Builds IPv4 and IPv6 address and route requests and keeps the command socket's answers in step
// with what was sent. An exported call gets the context from open_ctx and hands its arguments to
// one of four update functions, which write the message and its log text side by side. Each of
// these calls command_builder first and command_send last: the first makes room for answers and
// takes the next sequence number, the second sends and counts one more answer due. The counters
// live in the socket record, and netlink_request_sock_setup has to reset them for a new socket.
constexpr size_t kAddrRequestSize = 280;
constexpr size_t kRouteRequestSize = 1052;
// What the kernel charges the receive buffer for the answers of one request, at most: the
// acknowledgement and the notification that NLM_F_ECHO sends back (small socket buffers' true
// sizes, rounded up).
constexpr int kAckCharge = 4096;

}  // namespace

// Gives -1 for a name without a link, so callers can tell failure by the sign; bridge_mdb_update
// tests it before storing the index in an unsigned field.
int find_ifindex(netlink_ctx *ctx, const char *name) {
    rtm_link *l = link_polled([&] { return link_by_name(ctx, name, false); });
    return l ? l->ifindex : -1;
}

// All three sockets must be open, not just the command socket the request will use. A missing
// context and a closed socket give the same log line, with the name of the exported function in
// it, and null.
netlink_ctx *open_ctx(const char *fn) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (ctx && ctx->monitor.handle && ctx->sync.handle && ctx->command.handle) return ctx;
    errmsg("%s : netlink not initialized (anymore)", fn);
    return nullptr;
}

namespace {

// Ones followed by zeros, read with the first byte most significant.
bool contiguous(uint32_t m) { return (~m & (0u - m)) == 0; }
// Takes the mask in host byte order and counts its trailing zeros: 0xffffff00 has 8, which gives
// 24. The result is right for contiguous masks alone, so callers check that as well. Zero is
// handled apart because __builtin_ctz(0) is undefined.
int prefix_of(uint32_t m) { return m ? 32 - __builtin_ctz(m) : 0; }

}  // namespace

// The acknowledgements are read before the queue can overflow: see the top.
nl::MsgBuilder command_builder(netlink_ctx *ctx, std::span<uint8_t> buf, uint16_t type, uint16_t flags) {
    netlink_sock *sock = &ctx->command;
    // Requests allowed between two reads, never below 16: a buffer of 262144 bytes gives 262144 /
    // 4096 = 64, one of 32768 would give 8 and is raised to 16.
    int window = sock->rcvbuf / kAckCharge > 16 ? sock->rcvbuf / kAckCharge : 16;
    // With read_depth above 0 the drain is skipped and the count is kept, so the next request
    // built at depth 0 catches up.
    if (sock->answers_due >= static_cast<unsigned>(window) && !sock->read_depth) {
        netlink_sock_drain(ctx, sock);
        sock->answers_due = 0;
    }
    // The number is taken when the message is built, so one that is never sent leaves a gap in the
    // sequence. NLM_F_ACK is added here for all callers, since the accounting of answers rests on
    // the kernel answering successes too. The port id and sequence number are what
    // netlink_sentreqs_lost later matches.
    return nl::MsgBuilder(buf, type, static_cast<uint16_t>(flags | NLM_F_ACK), ++sock->seq, sock->portid);
}

// Returns 0 once the request is handed over, which says nothing yet about whether the kernel
// accepts it. A failed send leaves answers_due alone, because no answer will come for it. The text
// describes the request in the records and logs.
int command_send(netlink_ctx *ctx, const nl::MsgBuilder &b, const char *text) {
    netlink_sock *sock = &ctx->command;
    if (!sock->handle || netlink_request_send(ctx, sock, b, text) != 0) return -1;
    ++sock->answers_due;
    return 0;
}

// To be called with the handle already open, since the option is set on its descriptor. A failure
// to set it is logged and the socket stays in use; a refused request then comes back whole in its
// error answer and takes more of the receive buffer.
void netlink_request_sock_setup(netlink_sock *sock) {
    // A new socket: nothing is due on it, and an overrun of the one before is history.
    sock->answers_due = 0;
    sock->answers_lost = 0;
    int one = 1;
    if (setsockopt(csock_fileno(sock->handle), SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one) != 0)
        syserror("netlink_init: setsockopt(%s,NETLINK_CAP_ACK) failed", sock->name);
}

void netlink_sentreqs_lost(netlink_ctx *ctx, netlink_sock *sock) {
    unsigned lost = 0;
    for (rtm_sentreq **p = &ctx->sentreqs; *p;) {
        rtm_sentreq *r = *p;
        record_validate(kRtmSentreq, r);
        // Sent before the overrun was seen (sequence numbers compared across their wrap).
        if (r->request.nlmsg_pid == sock->portid && static_cast<int32_t>(r->request.nlmsg_seq - sock->lost_upto) <= 0) {
            *p = list_next(r);
            request_free(r, kRtmSentreq);
            ++lost;
        } else {
            p = reinterpret_cast<rtm_sentreq **>(&r->next);
        }
    }
    if (lost) errmsg("netlink(%s): %u requests lost their answer (receive buffer overrun)", sock->name, lost);
}

namespace {

// An addition creates the address or replaces the one that is there, so repeating it is no error.
// NLM_F_ECHO has the kernel send the resulting notification back to the requesting socket as well.
uint16_t addr_flags(uint16_t type) {
    return static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ECHO | (type == RTM_NEWADDR ? NLM_F_REPLACE | NLM_F_CREATE : 0));
}

// Address, mask and peer come in network byte order and go into the message that way; the mask is
// converted for the bit arithmetic alone. A mask with holes is refused before anything is built.
int ipaddr_update(netlink_ctx *ctx, uint16_t type, uint32_t addr, uint32_t mask, uint32_t peer, const char *ifname) {
    uint32_t m = ntohl(mask);
    if (m && !contiguous(m)) {
        // Each result is copied before the next call, so the line is right even if csock_addr2str
        // reuses its buffer.
        char a[16], b[16];
        std::snprintf(a, sizeof a, "%s", csock_addr2str(addr));
        std::snprintf(b, sizeof b, "%s", csock_addr2str(mask));
        errmsg("netlink: ipaddr_update: bad mask (%s/%s)", a, b);
        return -1;
    }
    int plen = m ? prefix_of(m) : 32;
    bool add = type == RTM_NEWADDR;
    const int ifindex = find_ifindex(ctx, ifname ? ifname : "");
    uint8_t buf[kAddrRequestSize];
    nl::MsgBuilder b = command_builder(ctx, buf, type, addr_flags(type));
    Description d;
    d.add(add ? "ipaddr add" : "ipaddr del");
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = static_cast<uint8_t>(plen);
    ifa.ifa_scope = (ntohl(addr) >> 24) == 127 ? RT_SCOPE_HOST : RT_SCOPE_UNIVERSE;
    ifa.ifa_index = static_cast<uint32_t>(ifindex);
    b.put_body(&ifa, sizeof ifa);
    b.put(IFA_LOCAL, addr);
    d.add(" %s", csock_addr2str(addr));
    if (peer) d.add(" dst %s", csock_addr2str(peer));
    d.add("/%d", plen);
    // IFA_LOCAL is the interface's own address and IFA_ADDRESS the far end of a point-to-point
    // link; without a peer both must carry the same address.
    b.put(IFA_ADDRESS, peer ? peer : addr);
    d.add(" dev %s (%d)", ifname ? ifname : "", ifindex);
    return command_send(ctx, b, d.c_str());
}

// The IPv6 counterpart of ipaddr_update, with a prefix length in place of a mask and no peer, so
// both address attributes carry the same 16 bytes. A null address is sent as all zeros.
int ip6addr_update(netlink_ctx *ctx, uint16_t type, const void *addr, int prefixlen, uint32_t valid,
                   uint32_t preferred, const char *ifname) {
    bool add = type == RTM_NEWADDR;
    const int ifindex = find_ifindex(ctx, ifname ? ifname : "");
    uint8_t buf[kAddrRequestSize];
    nl::MsgBuilder b = command_builder(ctx, buf, type, addr_flags(type));
    Description d;
    d.add(add ? "ip6addr add" : "ip6addr del");
    uint8_t a[16] = {};
    if (addr) std::memcpy(a, addr, sizeof a);
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET6;
    ifa.ifa_prefixlen = static_cast<uint8_t>(prefixlen);
    ifa.ifa_scope = RT_SCOPE_UNIVERSE;
    ifa.ifa_index = static_cast<uint32_t>(ifindex);
    b.put_body(&ifa, sizeof ifa);
    b.put_attr(IFA_LOCAL, a, sizeof a);
    d.add(" %s/%d", csock_addr2str6(a), prefixlen);
    b.put_attr(IFA_ADDRESS, a, sizeof a);
    // With both lifetimes 0 the attribute is left out and the kernel takes the address as
    // unlimited. One non-zero value is enough to send both, the other then going out as a literal
    // 0.
    if (add && (valid || preferred)) {
        ifa_cacheinfo ci{};
        ci.ifa_prefered = preferred;
        ci.ifa_valid = valid;
        b.put(IFA_CACHEINFO, ci);
    }
    d.add(" dev %s (%d)", ifname ? ifname : "", ifindex);
    return command_send(ctx, b, d.c_str());
}

// What IPv4 and IPv6 routes have in common. The exports fill it by position, and the last three
// fields share a type, so swapping two of them compiles without complaint. A metric of 0 or a null
// ifname leaves the matching attribute out; ifname is borrowed for the length of the call.
struct RouteArgs {
    uint32_t metric;
    const char *ifname;
    uint8_t protocol, table, unreachable;
};

// rtmsg of a route request: an addition is universal, unicast or unreachable; a deletion is
// scoped nowhere and of no type, whatever the unreachable flag says.
rtmsg route_header(uint8_t family, uint16_t type, int dst_len, const RouteArgs &r) {
    rtmsg rt{};
    rt.rtm_family = family;
    rt.rtm_dst_len = static_cast<uint8_t>(dst_len);
    rt.rtm_table = r.table;
    // On a deletion the protocol is a filter too: the kernel passes over routes of another
    // protocol unless this is 0.
    rt.rtm_protocol = r.protocol;
    if (type == RTM_NEWROUTE) {
        rt.rtm_scope = RT_SCOPE_UNIVERSE;
        rt.rtm_type = r.unreachable ? RTN_UNREACHABLE : RTN_UNICAST;
    } else {
        // To the kernel these two values match any scope and type, so one deletion fits unicast
        // and unreachable routes alike.
        rt.rtm_scope = RT_SCOPE_NOWHERE;
        rt.rtm_type = RTN_UNSPEC;
    }
    return rt;
}

// As in addr_flags: an addition creates or replaces, a deletion carries neither flag.
uint16_t route_flags(uint16_t type) {
    return static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ECHO | (type == RTM_NEWROUTE ? NLM_F_REPLACE | NLM_F_CREATE : 0));
}

int route_update(netlink_ctx *ctx, uint16_t type, uint32_t dst, uint32_t mask, uint32_t gateway, const RouteArgs &r) {
    uint32_t m = ntohl(mask), dn = ntohl(dst);
    if ((((0u - m) | dn) & ~m) != 0) {
        char a[16], b2[16];
        std::snprintf(a, sizeof a, "%s", csock_addr2str(dst));
        std::snprintf(b2, sizeof b2, "%s", csock_addr2str(mask));
        errmsg("netlink: route_update: bad mask (%s/%s)", a, b2);
        return -1;
    }
    int plen = prefix_of(m);
    // 0 means no interface was named, and RTA_OIF is then left out below.
    const int oif = r.ifname ? find_ifindex(ctx, r.ifname) : 0;
    uint8_t buf[kRouteRequestSize];
    nl::MsgBuilder b = command_builder(ctx, buf, type, route_flags(type));
    Description d;
    d.add(type == RTM_NEWROUTE ? "iproute add" : "iproute del");
    rtmsg rt = route_header(AF_INET, type, plen, r);
    b.put_body(&rt, sizeof rt);
    b.put(RTA_DST, dst);
    d.add(" %s/%d", csock_addr2str(dst), plen);
    // A gateway of 0 means a route without a next hop.
    if (gateway) {
        b.put(RTA_GATEWAY, gateway);
        d.add(" via %s", csock_addr2str(gateway));
    }
    if (r.metric) {
        b.put(RTA_PRIORITY, r.metric);
        // The exported IPv4 calls take a 16-bit metric, so the cast cannot turn it negative.
        d.add(" metric %d", static_cast<int>(r.metric));
    }
    d.add(" protocol %d", r.protocol);
    if (r.ifname) {
        b.put(RTA_OIF, oif);
        d.add(" dev %s (%d)", r.ifname, oif);
    }
    return command_send(ctx, b, d.c_str());
}

// Follows route_update, but takes the prefix length as given and does not check the destination
// for host bits. The gateway may be null or all zeros for none, and an MTU can be attached to the
// route.
int ip6route_update(netlink_ctx *ctx, uint16_t type, const void *dst, int prefixlen, const void *gateway, uint32_t mtu,
                    const RouteArgs &r) {
    static const uint8_t kZero[16] = {};
    const int oif = r.ifname ? find_ifindex(ctx, r.ifname) : 0;
    uint8_t buf[kRouteRequestSize];
    nl::MsgBuilder b = command_builder(ctx, buf, type, route_flags(type));
    Description d;
    d.add(type == RTM_NEWROUTE ? "ip6route add" : "ip6route del");
    rtmsg rt = route_header(AF_INET6, type, prefixlen, r);
    b.put_body(&rt, sizeof rt);
    uint8_t to[16] = {};
    // With prefix length 0 the destination is ignored and sent as ::, so a default route needs no
    // valid dst.
    if (dst && prefixlen != 0) std::memcpy(to, dst, sizeof to);
    b.put_attr(RTA_DST, to, sizeof to);
    d.add(" %s/%d", csock_addr2str6(to), prefixlen);
    if (gateway && std::memcmp(gateway, kZero, sizeof kZero) != 0) {
        b.put_attr(RTA_GATEWAY, gateway, 16);
        d.add(" via %s", csock_addr2str6(gateway));
    }
    if (r.metric) {
        b.put(RTA_PRIORITY, r.metric);
        d.add(" metric %u", r.metric);
    }
    if (mtu) {
        // | RTA_METRICS | RTAX_MTU: mtu | RTAX_ADVMSS: mtu - 60 |
        size_t nest = b.begin_nest(RTA_METRICS);
        // RTAX_ numbers overlap the RTA_ ones, so both values must stay between begin_nest and
        // end_nest, or the kernel would read them as other route attributes. An MTU of 1500 gives
        // an advertised segment size of 1440.
        b.put(RTAX_MTU, mtu);
        b.put(RTAX_ADVMSS, mtu - 60);
        b.end_nest(nest);
        d.add(" mtu %u", mtu);
        d.add(" advmms %u", mtu - 60);
    }
    d.add(" protocol %d", r.protocol);
    if (r.ifname) {
        b.put(RTA_OIF, oif);
        d.add(" dev %s (%d)", r.ifname, oif);
    }
    return command_send(ctx, b, d.c_str());
}

}  // namespace

}  // namespace ruz

using namespace ruz;

// addr, mask and peer are in network byte order, and a peer of 0 means none. As with the calls
// below, 0 is returned once the request is sent.
extern "C" RUZ_EXPORT int netlink_ipaddr_add(uint32_t addr, uint32_t mask, uint32_t peer, const char *ifname) {
    netlink_ctx *ctx = open_ctx(__func__);
    return ctx ? ipaddr_update(ctx, RTM_NEWADDR, addr, mask, peer, ifname) : -1;
}

extern "C" RUZ_EXPORT int netlink_ipaddr_del(uint32_t addr, uint32_t mask, uint32_t peer, const char *ifname) {
    netlink_ctx *ctx = open_ctx(__func__);
    return ctx ? ipaddr_update(ctx, RTM_DELADDR, addr, mask, peer, ifname) : -1;
}

// Lifetimes are in seconds, 0xffffffff being unlimited; see ip6addr_update for two zeros.
extern "C" RUZ_EXPORT int netlink_ip6addr_add(const void *addr, int prefixlen, uint32_t valid, uint32_t preferred,
                                              const char *ifname) {
    netlink_ctx *ctx = open_ctx(__func__);
    return ctx ? ip6addr_update(ctx, RTM_NEWADDR, addr, prefixlen, valid, preferred, ifname) : -1;
}

extern "C" RUZ_EXPORT int netlink_ip6addr_del(const void *addr, int prefixlen, const char *ifname) {
    netlink_ctx *ctx = open_ctx(__func__);
    return ctx ? ip6addr_update(ctx, RTM_DELADDR, addr, prefixlen, 0, 0, ifname) : -1;
}

extern "C" RUZ_EXPORT int netlink_ip6addr_del_with_routes(const void *addr, int prefixlen, const char *ifname) {
    netlink_ctx *ctx = open_ctx(__func__);
    if (!ctx) return -1;
    // Replacing the address with unlimited lifetimes makes it permanent to the kernel, which
    // tidies up the prefix route when a permanent address is deleted. The order matters, and an
    // address that was not there is created first. The result is ignored, so the deletion is tried
    // in any case and alone decides the return value.
    ip6addr_update(ctx, RTM_NEWADDR, addr, prefixlen, 0xffffffffu, 0xffffffffu, ifname);
    return ip6addr_update(ctx, RTM_DELADDR, addr, prefixlen, 0, 0, ifname);
}

// Works on the main table; the _ex calls below let the caller choose another.
extern "C" RUZ_EXPORT int netlink_route_add(uint32_t dst, uint32_t mask, uint32_t gateway, uint16_t metric,
                                            const char *ifname, uint8_t protocol) {
    netlink_ctx *ctx = open_ctx(__func__);
    return ctx ? route_update(ctx, RTM_NEWROUTE, dst, mask, gateway, {metric, ifname, protocol, RT_TABLE_MAIN, 0}) : -1;
}

// The type becomes RTN_UNREACHABLE, while a gateway and interface are still sent if given.
extern "C" RUZ_EXPORT int netlink_route_add_unreachable(uint32_t dst, uint32_t mask, uint32_t gateway,
                                                        uint16_t metric, const char *ifname, uint8_t protocol) {
    netlink_ctx *ctx = open_ctx(__func__);
    return ctx ? route_update(ctx, RTM_NEWROUTE, dst, mask, gateway, {metric, ifname, protocol, RT_TABLE_MAIN, 1}) : -1;
}

extern "C" RUZ_EXPORT int netlink_route_del(uint32_t dst, uint32_t mask, uint32_t gateway, uint16_t metric,
                                            const char *ifname, uint8_t protocol) {
    netlink_ctx *ctx = open_ctx(__func__);
    return ctx ? route_update(ctx, RTM_DELROUTE, dst, mask, gateway, {metric, ifname, protocol, RT_TABLE_MAIN, 0}) : -1;
}

extern "C" RUZ_EXPORT int netlink_route_add_ex(uint32_t dst, uint32_t mask, uint32_t gateway, uint16_t metric,
                                               const char *ifname, uint8_t protocol, uint8_t table,
                                               uint8_t unreachable) {
    netlink_ctx *ctx = open_ctx(__func__);
    return ctx ? route_update(ctx, RTM_NEWROUTE, dst, mask, gateway, {metric, ifname, protocol, table, unreachable})
               : -1;
}

// The table has to be the one the route was added to, as the kernel searches no other.
extern "C" RUZ_EXPORT int netlink_route_del_ex(uint32_t dst, uint32_t mask, uint32_t gateway, uint16_t metric,
                                               const char *ifname, uint8_t protocol, uint8_t table,
                                               uint8_t unreachable) {
    netlink_ctx *ctx = open_ctx(__func__);
    return ctx ? route_update(ctx, RTM_DELROUTE, dst, mask, gateway, {metric, ifname, protocol, table, unreachable})
               : -1;
}

// The metric has 32 bits here, against 16 in the IPv4 calls.
extern "C" RUZ_EXPORT int netlink_route6_add(const void *dst, int prefixlen, const void *gateway, uint32_t metric,
                                             uint32_t mtu, const char *ifname, uint8_t protocol) {
    netlink_ctx *ctx = open_ctx(__func__);
    return ctx ? ip6route_update(ctx, RTM_NEWROUTE, dst, prefixlen, gateway, mtu,
                                 {metric, ifname, protocol, RT_TABLE_MAIN, 0})
               : -1;
}

extern "C" RUZ_EXPORT int netlink_route6_add_unreachable(const void *dst, int prefixlen, const void *gateway,
                                                         uint32_t metric, uint32_t mtu, const char *ifname,
                                                         uint8_t protocol) {
    netlink_ctx *ctx = open_ctx(__func__);
    return ctx ? ip6route_update(ctx, RTM_NEWROUTE, dst, prefixlen, gateway, mtu,
                                 {metric, ifname, protocol, RT_TABLE_MAIN, 1})
               : -1;
}

// Passes an MTU of 0, so no metrics are sent with the deletion.
extern "C" RUZ_EXPORT int netlink_route6_del(const void *dst, int prefixlen, const void *gateway, uint32_t metric,
                                             const char *ifname, uint8_t protocol) {
    netlink_ctx *ctx = open_ctx(__func__);
    return ctx ? ip6route_update(ctx, RTM_DELROUTE, dst, prefixlen, gateway, 0,
                                 {metric, ifname, protocol, RT_TABLE_MAIN, 0})
               : -1;
}

extern "C" RUZ_EXPORT int netlink_route6_update(const void *dst, int prefixlen, const void *gateway, uint32_t metric,
                                                uint32_t mtu, const char *ifname, uint8_t protocol) {
    netlink_ctx *ctx = open_ctx(__func__);
    if (!ctx) return -1;
    RouteArgs r{metric, ifname, protocol, RT_TABLE_MAIN, 0};
    // Deletes and adds again with the same arguments, without waiting in between, so there is a
    // moment with no route. The deletion names gateway and metric, so a route that differs in them
    // is not the one replaced. Its result is ignored and the addition follows regardless, which
    // also covers a route that did not exist.
    ip6route_update(ctx, RTM_DELROUTE, dst, prefixlen, gateway, 0, r);
    return ip6route_update(ctx, RTM_NEWROUTE, dst, prefixlen, gateway, mtu, r);
}

extern "C" RUZ_EXPORT int netlink_route6_add_ex(const void *dst, int prefixlen, const void *gateway, uint32_t metric,
                                                uint32_t mtu, const char *ifname, uint8_t protocol, uint8_t table,
                                                uint8_t unreachable) {
    netlink_ctx *ctx = open_ctx(__func__);
    return ctx ? ip6route_update(ctx, RTM_NEWROUTE, dst, prefixlen, gateway, mtu,
                                 {metric, ifname, protocol, table, unreachable})
               : -1;
}

extern "C" RUZ_EXPORT int netlink_route6_del_ex(const void *dst, int prefixlen, const void *gateway, uint32_t metric,
                                                const char *ifname, uint8_t protocol, uint8_t table,
                                                uint8_t unreachable) {
    netlink_ctx *ctx = open_ctx(__func__);
    return ctx ? ip6route_update(ctx, RTM_DELROUTE, dst, prefixlen, gateway, 0,
                                 {metric, ifname, protocol, table, unreachable})
               : -1;
}

// The same two steps as netlink_route6_update in a chosen table; unreachable affects the addition
// alone, so this can also turn a unicast route into an unreachable one.
extern "C" RUZ_EXPORT int netlink_route6_update_ex(const void *dst, int prefixlen, const void *gateway,
                                                   uint32_t metric, uint32_t mtu, const char *ifname,
                                                   uint8_t protocol, uint8_t table, uint8_t unreachable) {
    netlink_ctx *ctx = open_ctx(__func__);
    if (!ctx) return -1;
    RouteArgs r{metric, ifname, protocol, table, unreachable};
    ip6route_update(ctx, RTM_DELROUTE, dst, prefixlen, gateway, 0, r);
    return ip6route_update(ctx, RTM_NEWROUTE, dst, prefixlen, gateway, mtu, r);
}
