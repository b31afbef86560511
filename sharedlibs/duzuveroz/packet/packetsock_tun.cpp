// tun/tap openers: a tun or tap device the library creates, sizes, addresses and brings up, read
// and written as a packet socket. The packet-information header, where the device has one, stays
// on the packets both ways: receivers get it, senders put it in front.
#include <cerrno>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <ruzovivirevo/ifctl.h>
#include <ulkcsock.h>

#include "export.h"
#include "ifctl/ifsock.h"
#include "packet/packetsock.h"
#include "uniquefd.h"

namespace ruz {
namespace {

constexpr char kFn[] = "tun_alloc";
constexpr uint32_t kRxSize = kFilterKeep;
constexpr uint32_t kCaptureType = 3;
constexpr int kMinTxQueueLen = 10;
// The device node where a system keeps it, and where older ones did.
constexpr const char *kTunPaths[] = {"/dev/net/tun", "/dev/misc/net/tun"};

UniqueFd open_tun_device(const char *ifname) {
    const char *path = kTunPaths[0];
    UniqueFd fd;
    for (const char *p : kTunPaths) {
        path = p;
        fd = UniqueFd(open(p, O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (fd || errno != ENOENT) break;
    }
    if (!fd) syserror("%s: %s: open(%s) failed", kFn, ifname, path);
    return fd;
}

void set_txqueuelen(const char *ifname, ifreq *ifr, int qlen) {
    const UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) {
        syserror("%s: %s: socket(2) failed", kFn, ifname);
        return;
    }
    ifr->ifr_qlen = qlen < kMinTxQueueLen ? kMinTxQueueLen : qlen;
    if (ioctl(s.get(), SIOCSIFTXQLEN, ifr) != 0) syserror("%s: %s: ioctl(SIOCSIFTXQLEN) failed", kFn, ifname);
}

csock *tun_alloc(const char *ifname, short flags, uint32_t addr, uint32_t netmask, int qlen, packetsock_recv_fn recv,
                 packetsock_close_fn on_close) {
    packetsock_debug_handles();
    UniqueFd fd = open_tun_device(ifname);
    if (!fd) return nullptr;
    ifreq ifr = make_ifreq(ifname);
    ifr.ifr_flags = flags;
    if (ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
        syserror("%s: %s: ioctl(TUNSETIFF) failed", kFn, ifname);
        return nullptr;
    }
    // From here the request holds the name the kernel gave the device (a template like "tun%d"
    // is filled in), which is the name the interface calls need.
    set_txqueuelen(ifname, &ifr, qlen);
    const int nocsum = 1;
    if (ioctl(fd.get(), TUNSETNOCSUM, &nocsum) != 0)
        syserror("%s: %s: ioctl(TUNSETNOCSUM) failed, continue anyway.", kFn, ifname);
    if (if_setup(ifr.ifr_name, addr, netmask, 0) != 0) return nullptr;
    // packetsock_creat owns the descriptor, failing or not.
    return packetsock_creat(fd.release(), ifname, kRxSize, nullptr, recv, on_close, kCaptureType);
}

}  // namespace
}  // namespace ruz

extern "C" RUZ_EXPORT csock *packetsock_open_tap(const char *ifname, uint32_t addr, uint32_t netmask, int qlen,
                                                 packetsock_recv_fn recv, packetsock_close_fn on_close) {
    return ruz::tun_alloc(ifname, IFF_TAP | IFF_ONE_QUEUE, addr, netmask, qlen, recv, on_close);
}

extern "C" RUZ_EXPORT csock *packetsock_open_tun(const char *ifname, uint32_t addr, uint32_t netmask, int qlen,
                                                 packetsock_recv_fn recv, packetsock_close_fn on_close) {
    return ruz::tun_alloc(ifname, IFF_TUN | IFF_ONE_QUEUE, addr, netmask, qlen, recv, on_close);
}

extern "C" RUZ_EXPORT csock *packetsock_open_tun_nopi(const char *ifname, uint32_t addr, uint32_t netmask, int qlen,
                                                      packetsock_recv_fn recv, packetsock_close_fn on_close) {
    return ruz::tun_alloc(ifname, IFF_TUN | IFF_NO_PI | IFF_ONE_QUEUE, addr, netmask, qlen, recv, on_close);
}
