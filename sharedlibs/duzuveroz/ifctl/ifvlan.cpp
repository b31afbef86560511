// 802.1Q VLAN interfaces and their priority maps through SIOCSIFVLAN.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <net/if.h>
#include <linux/if_vlan.h>
#include <linux/sockios.h>

#include "export.h"
#include "ifctl/ifsock.h"
#include "ifctl/requests.h"
#include <ruzovivirevo/brvlan.h>

namespace ruz {

// Creates and deletes VLAN interfaces and sets their priority maps, one ioctl per call. Each
// exported function has vlan_request fill a zeroed request, then hands it to vlan_ioctl, which
// opens a socket for that call alone. Nothing is kept between calls, and a failure comes back as
// -1 with errno set.
vlan_ioctl_args vlan_request(int cmd, const char *device, uint32_t arg, uint16_t qos) {
    vlan_ioctl_args req;
    memset(&req, 0, sizeof req);
    req.cmd = cmd;
    snprintf(req.device1, sizeof req.device1, "%s", device);
    // VID and skb_priority share a union, so the command decides which of them arg becomes; for
    // DEL_VLAN_CMD arg is ignored.
    if (cmd == ADD_VLAN_CMD)
        req.u.VID = static_cast<int>(arg);
    else if (cmd == SET_VLAN_INGRESS_PRIORITY_CMD || cmd == SET_VLAN_EGRESS_PRIORITY_CMD)
        req.u.skb_priority = arg;
    req.vlan_qos = static_cast<short>(qos);
    return req;
}

void vlan_name(char *buf, size_t size, const char *parent, unsigned vid) { snprintf(buf, size, "%s.%u", parent, vid); }

namespace {

// The ioctl's result, with its errno surviving the close of the socket.
int vlan_ioctl(vlan_ioctl_args &req) {
    UniqueFd s = ioctl_socket();
    if (!s) return -1;
    return ioctl(s.get(), SIOCSIFVLAN, &req);
}

}  // namespace
}  // namespace ruz

using namespace ruz;

extern "C" {

RUZ_EXPORT int ifvlan_create(const char *ifname, unsigned int vid) {
    vlan_ioctl_args req = vlan_request(ADD_VLAN_CMD, ifname, vid, 0);
    return vlan_ioctl(req);
}

RUZ_EXPORT int ifvlan_destroy(const char *ifname, unsigned int vid) {
    // The kernel deletes by the VLAN interface's own name, not by parent and id, so that name is
    // rebuilt first: eth0 with vid 5 gives eth0.5.
    char name[sizeof(vlan_ioctl_args::device1)];
    vlan_name(name, sizeof name, ifname, vid);
    vlan_ioctl_args req = vlan_request(DEL_VLAN_CMD, name, 0, 0);
    return vlan_ioctl(req);
}

// Here ifname is the VLAN interface, not its parent: frames arriving with vlan_prio get
// skb_priority.
RUZ_EXPORT int ifvlan_set_ingress_priority(const char *ifname, uint32_t skb_priority, uint16_t vlan_prio) {
    vlan_ioctl_args req = vlan_request(SET_VLAN_INGRESS_PRIORITY_CMD, ifname, skb_priority, vlan_prio);
    return vlan_ioctl(req);
}

// The opposite direction: packets sent with skb_priority leave tagged with vlan_prio.
RUZ_EXPORT int ifvlan_set_egress_priority(const char *ifname, uint32_t skb_priority, uint16_t vlan_prio) {
    vlan_ioctl_args req = vlan_request(SET_VLAN_EGRESS_PRIORITY_CMD, ifname, skb_priority, vlan_prio);
    return vlan_ioctl(req);
}

}  // extern "C"
