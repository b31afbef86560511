// Kernel request records of the bridge, VLAN, ATM and route ioctls, and the /proc/sys/net path
// of a per-interface setting. Pure code, so the encodings can be checked without the kernel
// pieces these machines lack.
#pragma once

#include <net/if.h>
#include <net/route.h>
#include <stddef.h>
#include <stdint.h>
#include <netinet/in.h>
#include <linux/atmbr2684.h>
#include <linux/if_bridge.h>
#include <linux/if_vlan.h>

#include <ruzovivirevo/brvlan.h>

namespace ruz {

// The VLAN request: cmd on device (cut to 23 characters); arg goes into the union (VLAN id or
// skb priority), qos into vlan_qos.
vlan_ioctl_args vlan_request(int cmd, const char *device, uint32_t arg, uint16_t qos);
// The name of VLAN vid on parent: "<parent>.<vid>", cut to 23 characters.
void vlan_name(char *buf, size_t size, const char *parent, unsigned vid);

// The route ioctl request; dev (may be null) is referenced, not copied.
rtentry route_request(uint32_t dst, uint32_t netmask, uint32_t gateway, int metric, const char *dev);

// The two ATM requests that make ifname a bridged-Ethernet interface.
atm_newif_br2684 br2684_newif(const char *ifname);
atm_backend_br2684 br2684_backend(const char *ifname);

// The caller's view of one kernel forwarding entry (the name is left empty).
br_forward_entry fdb_entry_from_kernel(const __fdb_entry &k);

// Writes "/proc/sys/net/<family>/conf/<ifname>/<setting>" into buf. Refuses (false) names that
// would leave the interface's directory: empty, ".", "..", containing "/", an interface name
// longer than 15 characters, or a path that does not fit.
bool conf_path(char *buf, size_t size, const char *family, const char *ifname, const char *setting);

}  // namespace ruz
