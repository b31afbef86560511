// The interface ioctl family: one socket per call, one zeroed request on the stack, messages with
// the call's own name and the interface name.
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <ulkcsock.h>

#include "export.h"
#include "ifctl/ifsock.h"
#include <ruzovivirevo/ifctl.h>

namespace ruz {
namespace {

// The kernel's struct in6_ifreq (linux/ipv6.h clashes with the libc headers).
struct in6_ifreq_rec {
    // The 16 address bytes in network order; if6_setup copies them straight from the caller's
    // array.
    uint8_t addr[16];
    uint32_t prefixlen;
    // Names the interface by index, since this record has no name field; callers therefore resolve
    // the name with SIOCGIFINDEX before they fill it.
    int32_t ifindex;
};
static_assert(sizeof(in6_ifreq_rec) == 24, "struct in6_ifreq is 24 bytes on every target");

struct FlagName {
    // Exactly one bit, because flag_name compares for equality and netlink_show_ifflags looks up
    // one bit at a time.
    uint32_t bit;
    const char *name;
};

// Names of the interface flags, in bit order.
constexpr FlagName kFlagNames[] = {
    {0x1, "UP"},          {0x2, "BROADCAST"},   {0x4, "DEBUG"},      {0x8, "LOOPBACK"},
    {0x10, "POINTOPOINT"}, {0x20, "NOTRAILERS"}, {0x40, "RUNNING"},   {0x80, "NOARP"},
    {0x100, "PROMISC"},   {0x200, "ALLMULTI"},  {0x400, "MASTER"},   {0x800, "SLAVE"},
    {0x1000, "MULTICAST"}, {0x2000, "PORTSEL"},  {0x4000, "AUTOMEDIA"}, {0x8000, "DYNAMIC"},
    {0x10000, "LOWER_UP"}, {0x20000, "DORMANT"}, {0x40000, "ECHO"},
};

// Null tells netlink_show_ifflags that the bit has no name and must stay in the hexadecimal
// remainder.
const char *flag_name(uint32_t bit) {
    for (const FlagName &f : kFlagNames)
        if (f.bit == bit) return f.name;
    return nullptr;
}

// A socket for call fn on ifname; "socket(2) failed" is logged unless quiet.
UniqueFd open_socket(const char *fn, const char *ifname, bool quiet = false, int family = AF_INET) {
    // The family matters for SIOCSIFADDR: an AF_INET socket takes a sockaddr_in inside an ifreq,
    // an AF_INET6 socket takes the in6_ifreq record.
    UniqueFd s = ioctl_socket(family);
    if (!s && !quiet) syserror("%s: %s: socket(2) failed", fn, ifname);
    return s;
}

// Issues one ioctl; on failure logs "<fn>: <ifname>: <what> failed" (what null: silent) and returns
// -1. tolerate_eexist makes EEXIST a success.
int request(const UniqueFd &s, unsigned long cmd, void *arg, const char *fn, const char *ifname, const char *what,
            bool tolerate_eexist = false) {
    if (ioctl(s.get(), cmd, arg) == 0) return 0;
    // With tolerate_eexist, setting an address the interface already has counts as done, so a
    // repeated setup does not fail.
    if (tolerate_eexist && errno == EEXIST) return 0;
    if (what) syserror("%s: %s: %s failed", fn, ifname, what);
    return -1;
}

// Stores an IPv4 address, already in network byte order, in a generic sockaddr. The value is built
// in a local sockaddr_in and copied, which avoids accessing the sockaddr through another type;
// both structures are 16 bytes, so the copy fills dst exactly, padding included.
void put_inet(sockaddr *dst, uint32_t addr) {
    sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr;
    memcpy(dst, &sin, sizeof sin);
}

// The reverse of put_inet: the address comes back in network byte order. The family is not looked
// at, so src must hold an IPv4 address.
uint32_t get_inet(const sockaddr *src) {
    sockaddr_in sin;
    memcpy(&sin, src, sizeof sin);
    return sin.sin_addr.s_addr;
}

// ifr_flags is a short while the flag arithmetic is done in int, so this makes the narrowing
// explicit. Only the low 16 flag bits travel through these ioctls.
short to_flags(int flags) { return static_cast<short>(flags); }

// Sets (on) or clears one flag bit, writing only when it has to change.
int change_flag(const char *fn, const char *ifname, int bit, bool on) {
    UniqueFd s = open_socket(fn, ifname);
    if (!s) return -1;
    ifreq ifr = make_ifreq(ifname);
    if (request(s, SIOCGIFFLAGS, &ifr, fn, ifname, "SIOCGIFFLAGS") != 0) return -1;
    // The comparison turns the masked bit into a bool first, so any bit value can be compared with
    // on. When they agree nothing is written and the call succeeds.
    if (((ifr.ifr_flags & bit) != 0) == on) return 0;
    // The bit is known to differ from the wanted state here, so flipping it both sets and clears:
    // 0x1043 with bit 0x100 becomes 0x1143, and the same step turns 0x1143 back into 0x1043. The
    // other flags go back as they were read.
    ifr.ifr_flags = to_flags(ifr.ifr_flags ^ bit);
    return request(s, SIOCSIFFLAGS, &ifr, fn, ifname, "SIOCSIFFLAGS");
}

// Reads the flag word for the predicates; -1 on failure (only the socket failure is logged).
int read_flags(const char *fn, const char *ifname, int *flags) {
    UniqueFd s = open_socket(fn, ifname);
    if (!s) return -1;
    ifreq ifr = make_ifreq(ifname);
    // The null text keeps a missing interface out of the log, because if_exists asks exactly that
    // question and "no" is a normal answer.
    if (request(s, SIOCGIFFLAGS, &ifr, fn, ifname, nullptr) != 0) return -1;
    if (flags) *flags = ifr.ifr_flags;
    return 0;
}

// Sets IFF_UP unless it is already set. ifr must already carry the interface name; the flags read
// here overwrite whatever its union held, such as the index that if6_setup read, so that value has
// to be copied out first.
int brings_up(const UniqueFd &s, ifreq &ifr, const char *fn, const char *ifname) {
    if (request(s, SIOCGIFFLAGS, &ifr, fn, ifname, "SIOCGIFFLAGS") != 0) return -1;
    if (ifr.ifr_flags & IFF_UP) return 0;
    ifr.ifr_flags = to_flags(ifr.ifr_flags | IFF_UP);
    return request(s, SIOCSIFFLAGS, &ifr, fn, ifname, "SIOCSIFFLAGS");
}

}  // namespace
}  // namespace ruz

using namespace ruz;

extern "C" {

// Returns the interface index, or -1 when the socket or the lookup fails.
RUZ_EXPORT int if_index(const char *ifname) {
    UniqueFd s = open_socket(__func__, ifname);
    if (!s) return -1;
    ifreq ifr = make_ifreq(ifname);
    if (request(s, SIOCGIFINDEX, &ifr, __func__, ifname, "ioctl(SIOCGIFINDEX)") != 0) return -1;
    return ifr.ifr_ifindex;
}

// Looks a name up by index, so there is no interface name for open_socket or make_ifreq to use and
// the request is built by hand. name must have room for IFNAMSIZ bytes and is left untouched on
// failure.
RUZ_EXPORT int if_ifindex2name(int ifindex, char *name) {
    UniqueFd s = ioctl_socket();
    if (!s) {
        syserror("%s: socket(2) failed", __func__);
        return -1;
    }
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_ifindex = ifindex;
    if (ioctl(s.get(), SIOCGIFNAME, &ifr) != 0) {
        syserror("if_ifindex2name(%d) failed", ifindex);
        return -1;
    }
    copy_name(name, ifr.ifr_name, IFNAMSIZ);
    return 0;
}

RUZ_EXPORT int if_get_mtu(const char *ifname, int *mtu) {
    UniqueFd s = open_socket(__func__, ifname);
    if (!s) return -1;
    ifreq ifr = make_ifreq(ifname);
    if (request(s, SIOCGIFMTU, &ifr, __func__, ifname, "SIOCGIFMTU", true) != 0) return -1;
    // mtu may be null when only success or failure is of interest.
    if (mtu) *mtu = ifr.ifr_mtu;
    return 0;
}

RUZ_EXPORT int if_set_mtu(const char *ifname, int mtu) {
    UniqueFd s = open_socket(__func__, ifname);
    if (!s) return -1;
    ifreq ifr = make_ifreq(ifname);
    ifr.ifr_mtu = mtu;
    return request(s, SIOCSIFMTU, &ifr, __func__, ifname, "SIOCSIFMTU", true);
}

// The order address, destination, netmask, broadcast, flags is the kernel's: setting the address
// resets the netmask and broadcast to the class defaults, so they must follow it.
RUZ_EXPORT int if_setup(const char *ifname, uint32_t addr, uint32_t netmask, uint32_t dstaddr) {
    UniqueFd s = open_socket(__func__, ifname);
    if (!s) return -1;
    ifreq ifr = make_ifreq(ifname);
    // A zero addr, dstaddr or netmask means "leave this one alone"; with all three zero the call
    // only brings the interface up. One ifreq serves all steps, since each overwrites the union
    // and keeps the name. A failing step returns at once, and the steps before it stay in effect.
    if (addr) {
        put_inet(&ifr.ifr_addr, addr);
        if (request(s, SIOCSIFADDR, &ifr, __func__, ifname, "SIOCSIFADDR", true) != 0) return -1;
    }
    if (dstaddr) {
        put_inet(&ifr.ifr_dstaddr, dstaddr);
        if (request(s, SIOCSIFDSTADDR, &ifr, __func__, ifname, "SIOCSIFDSTADDR") != 0) return -1;
    }
    if (netmask) {
        put_inet(&ifr.ifr_netmask, netmask);
        if (request(s, SIOCSIFNETMASK, &ifr, __func__, ifname, "SIOCSIFNETMASK") != 0) return -1;
    }
    if (request(s, SIOCGIFFLAGS, &ifr, __func__, ifname, "SIOCGIFFLAGS") != 0) return -1;
    int flags = ifr.ifr_flags;
    if ((flags & (IFF_POINTOPOINT | IFF_LOOPBACK)) == 0 && addr && netmask && !dstaddr) {
        put_inet(&ifr.ifr_broadaddr, (addr & netmask) | ~netmask);
        if (request(s, SIOCSIFBRDADDR, &ifr, __func__, ifname, "SIOCSIFBRDADDR") != 0) return -1;
        flags |= IFF_BROADCAST | IFF_MULTICAST;
    }
    if (flags & IFF_UP) return 0;
    ifr.ifr_flags = to_flags(flags | IFF_UP);
    return request(s, SIOCSIFFLAGS, &ifr, __func__, ifname, "SIOCSIFFLAGS");
}

RUZ_EXPORT int if_clearipaddr(const char *ifname) {
    UniqueFd s = open_socket(__func__, ifname);
    if (!s) return -1;
    ifreq ifr = make_ifreq(ifname);
    put_inet(&ifr.ifr_addr, 0);
    return request(s, SIOCSIFADDR, &ifr, __func__, ifname, "SIOCSIFADDR", true);
}

// An interface without an address is an ordinary result, so neither the socket nor the ioctl
// failure is logged. addr receives network byte order and is written only on success.
RUZ_EXPORT int if_get_ipaddr(const char *ifname, uint32_t *addr) {
    UniqueFd s = open_socket(__func__, ifname, true);
    if (!s) return -1;
    ifreq ifr = make_ifreq(ifname);
    if (ioctl(s.get(), SIOCGIFADDR, &ifr) != 0) return -1;
    *addr = get_inet(&ifr.ifr_addr);
    return 0;
}

RUZ_EXPORT int if_get_netmask(const char *ifname, uint32_t *netmask) {
    UniqueFd s = open_socket(__func__, ifname, true);
    if (!s) return -1;
    ifreq ifr = make_ifreq(ifname);
    if (ioctl(s.get(), SIOCGIFNETMASK, &ifr) != 0) return -1;
    *netmask = get_inet(&ifr.ifr_netmask);
    return 0;
}

RUZ_EXPORT int if_get_hwaddr(const char *ifname, uint8_t *hwaddr) {
    UniqueFd s = open_socket(__func__, ifname, true);
    if (!s) return -1;
    ifreq ifr = make_ifreq(ifname);
    if (ioctl(s.get(), SIOCGIFHWADDR, &ifr) != 0) return -1;
    // Six bytes are copied whatever the hardware type is, so hwaddr must have room for six;
    // if_get_hwtype tells whether the interface is Ethernet at all.
    memcpy(hwaddr, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
}

RUZ_EXPORT int if_get_hwtype(const char *ifname) {
    UniqueFd s = open_socket(__func__, ifname, true);
    if (!s) return -1;
    ifreq ifr = make_ifreq(ifname);
    if (ioctl(s.get(), SIOCGIFHWADDR, &ifr) != 0) return -1;
    // For this ioctl the family field carries the ARPHRD_ hardware type, for example ARPHRD_ETHER,
    // and not an address family.
    return ifr.ifr_hwaddr.sa_family;
}

RUZ_EXPORT int if_set_hwaddr(const char *ifname, const uint8_t *hwaddr) {
    UniqueFd s = open_socket(__func__, ifname, true);
    if (!s) return -1;
    ifreq ifr = make_ifreq(ifname);
    // The kernel compares this type with the device's own and refuses a mismatch, so the call
    // serves Ethernet-type interfaces.
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    memcpy(ifr.ifr_hwaddr.sa_data, hwaddr, 6);
    return ioctl(s.get(), SIOCSIFHWADDR, &ifr) == 0 ? 0 : -1;
}

RUZ_EXPORT int if_promisc(const char *ifname, int on) { return change_flag(__func__, ifname, IFF_PROMISC, on != 0); }

RUZ_EXPORT int if_allmulti(const char *ifname, int on) { return change_flag(__func__, ifname, IFF_ALLMULTI, on != 0); }

// Clears only IFF_UP; addresses are not touched here.
RUZ_EXPORT int if_unsetup(const char *ifname) { return change_flag(__func__, ifname, IFF_UP, false); }

RUZ_EXPORT int if_downup(const char *ifname) {
    UniqueFd s = open_socket(__func__, ifname);
    if (!s) return -1;
    ifreq ifr = make_ifreq(ifname);
    if (request(s, SIOCGIFFLAGS, &ifr, __func__, ifname, "SIOCGIFFLAGS") != 0) return -1;
    // Saved before the union is changed, so that the second write restores the exact flags and not
    // just IFF_UP.
    const short flags = ifr.ifr_flags;
    // An interface that is down stays down, and the call reports success.
    if (!(flags & IFF_UP)) return 0;
    ifr.ifr_flags = to_flags(flags & ~IFF_UP);
    if (request(s, SIOCSIFFLAGS, &ifr, __func__, ifname, "SIOCSIFFLAGS") != 0) return -1;
    // If this second write fails the interface is left down and the caller gets -1.
    ifr.ifr_flags = flags;
    return request(s, SIOCSIFFLAGS, &ifr, __func__, ifname, "SIOCSIFFLAGS");
}

// Any failure reads as "does not exist", including a socket that could not be opened; only that
// last case leaves a log message.
RUZ_EXPORT int if_exists(const char *ifname) { return read_flags(__func__, ifname, nullptr) == 0 ? 1 : 0; }

RUZ_EXPORT int if_running(const char *ifname) {
    int flags = 0;
    // The conditional operator binds last, so the result is 1 only when the read succeeded and the
    // flag is set.
    return read_flags(__func__, ifname, &flags) == 0 && (flags & IFF_RUNNING) ? 1 : 0;
}

RUZ_EXPORT int if_isup(const char *ifname) {
    int flags = 0;
    return read_flags(__func__, ifname, &flags) == 0 && (flags & IFF_UP) ? 1 : 0;
}

RUZ_EXPORT int if_getflags(const char *ifname, int *flags) { return read_flags(__func__, ifname, flags); }

RUZ_EXPORT int if_get_txqueuelen(const char *ifname) {
    UniqueFd s = open_socket(__func__, ifname);
    if (!s) return -1;
    ifreq ifr = make_ifreq(ifname);
    if (request(s, SIOCGIFTXQLEN, &ifr, __func__, ifname, "ioctl(SIOCGIFTXQLEN)") != 0) return -1;
    return ifr.ifr_qlen;
}

RUZ_EXPORT int if_set_txqueuelen(const char *ifname, int len) {
    UniqueFd s = open_socket(__func__, ifname);
    if (!s) return -1;
    ifreq ifr = make_ifreq(ifname);
    ifr.ifr_qlen = len;
    return request(s, SIOCSIFTXQLEN, &ifr, __func__, ifname, "ioctl(SIOCSIFTXQLEN)");
}

RUZ_EXPORT int if6_setup(const char *ifname, const uint8_t *addr6, int prefixlen) {
    UniqueFd s = open_socket(__func__, ifname, false, AF_INET6);
    if (!s) return -1;
    ifreq ifr = make_ifreq(ifname);
    if (request(s, SIOCGIFINDEX, &ifr, __func__, ifname, "ioctl(SIOCGIFINDEX)") != 0) return -1;
    static constexpr uint8_t kAny[16] = {};
    // The all-zero address means "no address to set": the call then only brings the interface up.
    if (memcmp(addr6, kAny, sizeof kAny) != 0) {
        in6_ifreq_rec req;
        memset(&req, 0, sizeof req);
        memcpy(req.addr, addr6, sizeof req.addr);
        req.prefixlen = static_cast<uint32_t>(prefixlen);
        // Has to be taken before brings_up, which reuses ifr and overwrites the index with the
        // flags.
        req.ifindex = ifr.ifr_ifindex;
        if (request(s, SIOCSIFADDR, &req, __func__, ifname, "SIOCSIFADDR", true) != 0) return -1;
    }
    return brings_up(s, ifr, __func__, ifname);
}

RUZ_EXPORT int if6_clearipaddr(const char *ifname) {
    UniqueFd s = open_socket(__func__, ifname, false, AF_INET6);
    if (!s) return -1;
    ifreq ifr = make_ifreq(ifname);
    if (request(s, SIOCGIFINDEX, &ifr, __func__, ifname, "ioctl(SIOCGIFINDEX)") != 0) return -1;
    in6_ifreq_rec req;
    memset(&req, 0, sizeof req);
    req.ifindex = ifr.ifr_ifindex;
    return request(s, SIOCSIFADDR, &req, __func__, ifname, "SIOCSIFADDR", true);
}

// Fills the lower 64 bits of addr6 with the modified EUI-64 identifier and leaves the prefix in
// bytes 0 to 7 alone. The universal/local bit is flipped and FF FE goes between the two halves of
// the MAC address: 00:11:22:33:44:55 gives 0211:22ff:fe33:4455.
RUZ_EXPORT void ip6addr_add_ifaceid(uint8_t *addr6, const uint8_t *hwaddr) {
    addr6[8] = static_cast<uint8_t>(hwaddr[0] ^ 0x02);
    addr6[9] = hwaddr[1];
    addr6[10] = hwaddr[2];
    addr6[11] = 0xFF;
    addr6[12] = 0xFE;
    addr6[13] = hwaddr[3];
    addr6[14] = hwaddr[4];
    addr6[15] = hwaddr[5];
}

// Prints names in bit order, then what is left as one hexadecimal number: 0x1043 gives
// "UP,BROADCAST,RUNNING,MULTICAST" and 0x80001 gives "UP,0x80000". Zero prints nothing.
RUZ_EXPORT void netlink_show_ifflags(uint32_t flags, ulk_printf_fn print, void *ctx) {
    const char *sep = "";
    for (unsigned i = 0; i < 32; i++) {
        const uint32_t bit = 1u << i;
        if (!(flags & bit)) continue;
        const char *name = flag_name(bit);
        if (!name) continue;
        print(ctx, "%s%s", sep, name);
        // Removing each named bit leaves only the unnamed ones for the final print; it cannot
        // disturb the loop, which has already tested this bit.
        flags &= ~bit;
        sep = ",";
    }
    if (flags) print(ctx, "%s0x%x", sep, flags);
}

RUZ_EXPORT char *ifflags2str(uint32_t flags, char *buf, size_t size) {
    // With no room even for the terminator buf must not be written, so it is returned as it came.
    if (size == 0) return buf;
    outstream *os = outstream_mem(buf, size);
    // Makes the result an empty text when the stream cannot be opened.
    buf[0] = '\0';
    if (os) {
        netlink_show_ifflags(flags, outstream_printf, os);
        outstream_close(os);
    }
    return buf;
}

}  // extern "C"
