// Ethernet openers: a raw packet socket bound to one interface, with the kernel program of the
// frames it wants, wrapped as a packet socket; and the two calls that change one afterwards.
#include <arpa/inet.h>
#include <cstdio>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <ulkcsock.h>

#include "export.h"
#include "packet/packetsock.h"
#include "uniquefd.h"

namespace ruz {
namespace {

// What the openers give every Ethernet packet socket: the bytes the filters keep, and 2 bytes of
// reserve so that the IP header behind the 14-byte Ethernet header is 4-byte aligned.
constexpr uint32_t kEtherRxSize = kFilterKeep;
constexpr uint32_t kEtherReserve = 2;
constexpr uint32_t kEtherCaptureType = 1;

// Index of each program in packetsock_fprogs.
enum Prog {
    kProgUdp,
    kProgEfm,
    kProgCfm,
    kProgUntagged,
    kProgTagged,
    kProgVlanId,
    kProgEther,
    kProgEtherIp,
    kProgPppoe,
};

// A constant written into a template program just before it is attached.
struct TemplateWrite {
    sock_filter *insn;
    uint32_t k;
};

// Opens the socket for protocol (network byte order) on ifname; messages name the opener (what)
// and the stream (name). prog null: no filter.
csock *open_ether(const char *what, const char *ifname, const char *name, uint16_t protocol, const sock_fprog *prog,
                  packetsock_recv_fn recv, packetsock_close_fn on_close, TemplateWrite tw = {}) {
    packetsock_debug_handles();
    UniqueFd fd(socket(AF_PACKET, SOCK_RAW, protocol));
    if (!fd) {
        syserror("%s: %s: socket(2) failed", what, name);
        return nullptr;
    }
    const int on = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        syserror("%s: %s: setsockopt(SO_BROADCAST) failed", what, name);
        return nullptr;
    }
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    if (ioctl(fd.get(), SIOCGIFINDEX, &ifr) != 0) {
        syserror("%s: %s: ioctl(SIOCGIFINDEX) failed", what, name);
        return nullptr;
    }
    sockaddr_ll sll{};
    static_assert(sizeof sll == 20);
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = protocol;
    sll.sll_ifindex = ifr.ifr_ifindex;
    if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&sll), sizeof sll) != 0) {
        syserror("%s: %s: bind() failed", what, name);
        return nullptr;
    }
    if (tw.insn) tw.insn->k = tw.k;
    if (prog && setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, prog, sizeof *prog) != 0) {
        syserror("%s: %s: setsockopt(SO_ATTACH_FILTER) failed", what, name);
        return nullptr;
    }
    // packetsock_creat_ex owns the descriptor, failing or not.
    return packetsock_creat_ex(fd.release(), name, kEtherRxSize, kEtherReserve, nullptr, nullptr, recv, on_close,
                               kEtherCaptureType);
}

csock *open_all(const char *what, const char *ifname, Prog prog, packetsock_recv_fn recv,
                packetsock_close_fn on_close) {
    return open_ether(what, ifname, ifname, htons(ETH_P_ALL), &packetsock_fprogs[prog], recv, on_close);
}

}  // namespace
}  // namespace ruz

using ruz::open_all;
using ruz::open_ether;

extern "C" RUZ_EXPORT csock *packetsock_open_ether_filter(const char *ifname, uint16_t protocol,
                                                          const struct sock_fprog *prog, packetsock_recv_fn recv,
                                                          packetsock_close_fn on_close) {
    return open_ether("packetsock_open_ether_filter", ifname, ifname, protocol, prog, recv, on_close);
}

extern "C" RUZ_EXPORT csock *packetsock_open_ethertype(const char *ifname, uint16_t protocol, packetsock_recv_fn recv,
                                                       packetsock_close_fn on_close) {
    return open_ether("packetsock_open_ethertype", ifname, ifname, protocol, nullptr, recv, on_close);
}

extern "C" RUZ_EXPORT csock *packetsock_open_ether_raw(const char *ifname, packetsock_recv_fn recv,
                                                       packetsock_close_fn on_close) {
    return open_ether("packetsock_open_ether_raw", ifname, ifname, htons(ETH_P_ALL), nullptr, recv, on_close);
}

extern "C" RUZ_EXPORT csock *packetsock_open_ether(const char *ifname, packetsock_recv_fn recv,
                                                   packetsock_close_fn on_close) {
    return open_all("packetsock_open_ether", ifname, ruz::kProgEther, recv, on_close);
}

extern "C" RUZ_EXPORT csock *packetsock_open_etherip(const char *ifname, packetsock_recv_fn recv,
                                                     packetsock_close_fn on_close) {
    return open_all("packetsock_open_etherip", ifname, ruz::kProgEtherIp, recv, on_close);
}

extern "C" RUZ_EXPORT csock *packetsock_open_pppoe(const char *ifname, packetsock_recv_fn recv,
                                                   packetsock_close_fn on_close) {
    return open_all("packetsock_open_pppoe", ifname, ruz::kProgPppoe, recv, on_close);
}

extern "C" RUZ_EXPORT csock *packetsock_open_ethervlan(const char *ifname, packetsock_recv_fn recv,
                                                       packetsock_close_fn on_close) {
    return open_all("packetsock_open_ethervlan", ifname, ruz::kProgTagged, recv, on_close);
}

extern "C" RUZ_EXPORT csock *packetsock_open_etheruntagged(const char *ifname, packetsock_recv_fn recv,
                                                           packetsock_close_fn on_close) {
    return open_all("packetsock_open_etheruntagged", ifname, ruz::kProgUntagged, recv, on_close);
}

extern "C" RUZ_EXPORT csock *packetsock_open_ethervlancfm(const char *ifname, packetsock_recv_fn recv,
                                                          packetsock_close_fn on_close) {
    return open_all("packetsock_open_ethervlancfm", ifname, ruz::kProgCfm, recv, on_close);
}

extern "C" RUZ_EXPORT csock *packetsock_open_ethervlanefm(const char *ifname, packetsock_recv_fn recv,
                                                          packetsock_close_fn on_close) {
    return open_all("packetsock_open_ethervlanefm", ifname, ruz::kProgEfm, recv, on_close);
}

// The kernel copies the program when it is attached: writing the template affects only the
// sockets opened afterwards.
extern "C" RUZ_EXPORT csock *packetsock_open_ethervlan_id(const char *ifname, int vid, packetsock_recv_fn recv,
                                                          packetsock_close_fn on_close) {
    sock_filter *insns = ruz::packetsock_fprogs[ruz::kProgVlanId].filter;
    for (int i : ruz::kVlanIdInsn) insns[i].k = static_cast<uint32_t>(vid) & 0xFFF;
    return open_all("packetsock_open_ethervlan", ifname, ruz::kProgVlanId, recv, on_close);
}

extern "C" RUZ_EXPORT csock *packetsock_open_udp(const char *ifname, uint16_t port, packetsock_recv_fn recv,
                                                 packetsock_close_fn on_close) {
    char name[128];
    snprintf(name, sizeof name, "%s:udp:%d", ifname, port);
    sock_fprog *prog = &ruz::packetsock_fprogs[ruz::kProgUdp];
    return open_ether("packetsock_open_udp", ifname, name, htons(ETH_P_IP), prog, recv, on_close,
                      {&prog->filter[ruz::kUdpPortInsn], port});
}

extern "C" RUZ_EXPORT int packetsock_ether_set_filter(csock *s, const struct sock_fprog *prog) {
    if (!s) {
        errmsg("packetsock_ether_set_filter called with NULL socket");
        return -1;
    }
    if (prog) {
        if (setsockopt(s->fd, SOL_SOCKET, SO_ATTACH_FILTER, prog, sizeof *prog) != 0) {
            syserror("%s: %s: setsockopt(SO_ATTACH_FILTER) failed", "packetsock_ether_set_filter", csock_desc(s));
            return -1;
        }
        return 0;
    }
    // The kernel refuses every socket option shorter than an int, this one too although it reads
    // no value: an empty option would never remove the filter.
    const int unused = 0;
    if (setsockopt(s->fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) != 0) {
        syserror("%s: %s: setsockopt(SO_DETACH_FILTER) failed", "packetsock_ether_set_filter", csock_desc(s));
        return -1;
    }
    return 0;
}

// The 4 extra bytes of reserve keep the IP header 4-byte aligned once a 4-byte tag is put back.
extern "C" RUZ_EXPORT int packet_ether_enable_vlan_header(csock *s, uint8_t on) {
    ruz::packetsock *ps = ruz::packetsock_of(s);
    if (!ps) {
        bugmsg("%s: cbctx not found", "packet_ether_enable_vlan_header");
        return -1;
    }
    const int value = on;
    if (setsockopt(s->fd, SOL_PACKET, PACKET_AUXDATA, &value, sizeof value) != 0) {
        syserror("%s: setsockopt(PACKET_AUXDATA,%d) failed", csock_desc(s), value);
        return -1;
    }
    ps->auxdata = on;
    ps->rxreserve = on ? ruz::kEtherReserve + 4 : ruz::kEtherReserve;
    return 0;
}
