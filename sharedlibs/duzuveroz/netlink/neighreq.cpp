// Proxy ARP and proxy neighbour discovery requests: permanent proxy entries of an address on an
// interface.
#include <cstring>

#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "export.h"
#include "netlink/change.h"
#include "nl/nlmsg.h"

namespace ruz {

namespace {

// Turns the exported calls into kernel neighbour requests. Each passes its message type and family
// to proxy(), which gets the context and turns away a null address; neigh_update() then builds the
// message and its description and returns what command_send() gives. An IPv6 request takes 16 + 12
// + 4 + 16 = 48 bytes and an IPv4 one 36, so both fit the buffer.
constexpr size_t kNeighRequestSize = 284;
static_assert(sizeof(ndmsg) == 12, "the neighbour message's family header");

// ipneigh_update and ip6neigh_update: addr holds 4 or 16 bytes by family.
int neigh_update(netlink_ctx *ctx, uint16_t type, uint8_t family, const void *addr, const char *ifname) {
    const bool add = type == RTM_NEWNEIGH;
    // A null name becomes an empty string, since it is both looked up and printed with %s below.
    const char *name = ifname ? ifname : "";
    uint8_t buf[kNeighRequestSize] = {};
    nl::MsgBuilder b =
        command_builder(ctx, buf, type, static_cast<uint16_t>(NLM_F_REQUEST | (add ? NLM_F_REPLACE | NLM_F_CREATE : 0)));
    ndmsg nd{};
    nd.ndm_family = family;
    nd.ndm_flags = NTF_PROXY;
    nd.ndm_state = NUD_PERMANENT;
    // Looked up first: the index goes into the family header.
    nd.ndm_ifindex = find_ifindex(ctx, name);
    // The family header must directly follow the netlink header, so it goes in before the
    // attribute.
    b.put_body(&nd, sizeof nd);
    Description d;
    d.add(add ? "ipneigh add" : "ipneigh del");
    inaddr a{};
    a.family = family;
    std::memcpy(a.addr, addr, family == AF_INET ? 4 : 16);
    b.put_attr(NDA_DST, a.addr, family == AF_INET ? 4 : 16);
    d.add(" proxy %s", csock_inaddr2str(&a));
    d.add(" nud permanent");
    d.add(" dev %s", name);
    return command_send(ctx, b, d.c_str());
}

int proxy(const char *fn, uint16_t type, uint8_t family, const void *addr, const char *ifname) {
    netlink_ctx *ctx = open_ctx(fn);
    if (!ctx) return -1;
    // Only the IPv6 calls can bring null here; the IPv4 ones pass the address of their own
    // parameter.
    if (!addr) {
        errmsg("%s: no address", fn);
        return -1;
    }
    return neigh_update(ctx, type, family, addr, ifname);
}

}  // namespace

}  // namespace ruz

using namespace ruz;

extern "C" RUZ_EXPORT int netlink_arp_addproxy(uint32_t addr, const char *ifname) {
    return proxy(__func__, RTM_NEWNEIGH, AF_INET, &addr, ifname);
}

extern "C" RUZ_EXPORT int netlink_arp_delproxy(uint32_t addr, const char *ifname) {
    return proxy(__func__, RTM_DELNEIGH, AF_INET, &addr, ifname);
}

// addr must point to 16 readable bytes, copied unchanged into the request.
extern "C" RUZ_EXPORT int netlink_ndisc_addproxy(const void *addr, const char *ifname) {
    return proxy(__func__, RTM_NEWNEIGH, AF_INET6, addr, ifname);
}

extern "C" RUZ_EXPORT int netlink_ndisc_delproxy(const void *addr, const char *ifname) {
    return proxy(__func__, RTM_DELNEIGH, AF_INET6, addr, ifname);
}
