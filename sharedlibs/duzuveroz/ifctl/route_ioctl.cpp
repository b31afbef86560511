// IPv4 routes through SIOCADDRT / SIOCDELRT, and the names of route protocol numbers.
#include <errno.h>
#include <net/route.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

#include "export.h"
#include "ifctl/ifsock.h"
#include "ifctl/requests.h"
#include <ruzovivirevo/brvlan.h>

namespace ruz {

namespace {

void put_inet(sockaddr *dst, uint32_t addr) {
    sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr;
    memcpy(dst, &sin, sizeof sin);
}

struct ProtoName {
    int proto;
    const char *name;
};

constexpr ProtoName kProtoNames[] = {
    {0, "local"},        {2, "kernel"}, {3, "boot"},    {4, "static"}, {50, "static-user"},
    {100, "iface-static"}, {101, "rip"},  {102, "dhcp"},  {103, "iface"}, {104, "delegated-prefix"},
    {105, "dns"},
};

// Text of numbers without a name: one buffer for the process, as the callers expect.
char proto_text[16];

int route_ioctl(unsigned long cmd, uint32_t dst, uint32_t netmask, uint32_t gateway, int metric, const char *dev) {
    UniqueFd s = ioctl_socket();
    if (!s) return -1;
    rtentry rt = route_request(dst, netmask, gateway, metric, dev);
    return ioctl(s.get(), cmd, &rt);
}

}  // namespace

rtentry route_request(uint32_t dst, uint32_t netmask, uint32_t gateway, int metric, const char *dev) {
    rtentry rt;
    memset(&rt, 0, sizeof rt);
    put_inet(&rt.rt_dst, dst);
    put_inet(&rt.rt_genmask, netmask);
    put_inet(&rt.rt_gateway, gateway);
    rt.rt_flags = RTF_UP;
    if (gateway) rt.rt_flags |= RTF_GATEWAY;
    // The kernel stores rt_metric - 1 as the route's priority.
    rt.rt_metric = static_cast<short>(metric + 1);
    rt.rt_dev = const_cast<char *>(dev);
    return rt;
}

}  // namespace ruz

using namespace ruz;

extern "C" {

// Adding a route that exists counts as done; a missing device or table does not.
RUZ_EXPORT int route_add(uint32_t dst, uint32_t netmask, uint32_t gateway, int metric, const char *dev) {
    if (route_ioctl(SIOCADDRT, dst, netmask, gateway, metric, dev) == 0 || errno == EEXIST) return 0;
    return -1;
}

// A route that is gone, or whose device is gone (taking its routes with it), counts as deleted.
RUZ_EXPORT int route_del(uint32_t dst, uint32_t netmask, uint32_t gateway, int metric, const char *dev) {
    if (route_ioctl(SIOCDELRT, dst, netmask, gateway, metric, dev) == 0 || errno == ESRCH || errno == ENODEV) return 0;
    return -1;
}

RUZ_EXPORT const char *rproto2str(int proto) {
    for (const ProtoName &p : kProtoNames)
        if (p.proto == proto) return p.name;
    snprintf(proto_text, sizeof proto_text, "%d", proto);
    return proto_text;
}

}  // extern "C"
