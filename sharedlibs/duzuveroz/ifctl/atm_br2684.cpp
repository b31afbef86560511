// RFC 2684 bridged Ethernet on an ATM PVC socket the caller has connected.
#include <string.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <net/if.h>
#include <linux/atmbr2684.h>
#include <linux/atmdev.h>

#include "export.h"
#include "ifctl/ifsock.h"
#include "ifctl/requests.h"
#include <ruzovivirevo/brvlan.h>

namespace ruz {

atm_newif_br2684 br2684_newif(const char *ifname) {
    atm_newif_br2684 n;
    // Zeroed first, so that fields not set below reach the kernel as 0 and not as stack bytes.
    memset(&n, 0, sizeof n);
    n.backend_num = ATM_BACKEND_BR2684;
    n.media = BR2684_MEDIA_ETHERNET;
    copy_name(n.ifname, ifname, sizeof n.ifname);
    n.mtu = 1500;
    return n;
}

atm_backend_br2684 br2684_backend(const char *ifname) {
    atm_backend_br2684 b;
    memset(&b, 0, sizeof b);
    b.backend_num = ATM_BACKEND_BR2684;
    // The kernel finds the interface by the name in ifspec, so it must be the name br2684_newif
    // gave it.
    b.ifspec.method = BR2684_FIND_BYIFNAME;
    copy_name(b.ifspec.spec.ifname, ifname, sizeof b.ifspec.spec.ifname);
    b.fcs_in = BR2684_FCSIN_NO;
    b.fcs_out = BR2684_FCSOUT_NO;
    // Frames carry an LLC header and no Ethernet checksum in either direction; the far end of the
    // PVC must use the same format.
    b.encaps = BR2684_ENCAPS_LLC;
    return b;
}

}  // namespace ruz

extern "C" RUZ_EXPORT int br2684_create(const char *ifname, int atm_fd) {
    atm_newif_br2684 newif = ruz::br2684_newif(ifname);
    if (ioctl(atm_fd, ATM_NEWBACKENDIF, &newif) != 0) return -1;
    // Attaching comes second because the lookup by name needs the interface to exist already.
    atm_backend_br2684 backend = ruz::br2684_backend(ifname);
    return ioctl(atm_fd, ATM_SETBACKEND, &backend) != 0 ? -1 : 0;
}
