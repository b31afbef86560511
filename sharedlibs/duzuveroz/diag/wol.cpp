// Wake-on-LAN sender. The frame, 116 bytes:
//   0 destination ff:ff:ff:ff:ff:ff | 6 source (the interface's address) | 12 EtherType 0x0842
//   14 0xff x 6 | 20 the target's address x 16
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "export.h"
#include "ifctl/ifsock.h"
#include <ruzovivirevo/ifctl.h>
#include <ruzovivirevo/lan.h>

namespace ruz {
namespace {

// Wakes a machine by broadcasting one hand-built Ethernet frame on a given interface.
// send_wake_on_lan binds a raw packet socket to the interface, fills the frame from front to back
// and sends it once.
constexpr uint16_t kEtherTypeWol = 0x0842;
constexpr size_t kMacLen = 6;
constexpr size_t kWolFrameLen = 116;
constexpr unsigned kMacRepeats = 16;
static_assert(14 + kMacLen + kMacRepeats * kMacLen == kWolFrameLen);

}  // namespace
}  // namespace ruz

using namespace ruz;

RUZ_EXPORT int send_wake_on_lan(const char *ifname, const uint8_t *mac) {
    static constexpr uint8_t kZero[kMacLen] = {};
    // An all-zero target address is refused like a missing one.
    if (!ifname || !mac || memcmp(mac, kZero, kMacLen) == 0) return -1;
    UniqueFd s(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kEtherTypeWol)));
    if (!s) return -1;
    const int on = 1;
    if (setsockopt(s.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return -1;
    ifreq ifr = make_ifreq(ifname);
    if (ioctl(s.get(), SIOCGIFINDEX, &ifr) != 0) return -1;
    sockaddr_ll sll;
    memset(&sll, 0, sizeof sll);
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(kEtherTypeWol);
    sll.sll_ifindex = ifr.ifr_ifindex;
    // The bind fixes the outgoing interface, so the plain send below needs no address; on a raw
    // socket the Ethernet header comes from the frame itself.
    if (bind(s.get(), reinterpret_cast<const sockaddr *>(&sll), sizeof sll) != 0) return -1;

    uint8_t frame[kWolFrameLen];
    memset(frame, 0xff, kMacLen);
    // Without a readable hardware address the source stays all zero.
    if (if_get_hwaddr(ifname, frame + kMacLen) != 0) memset(frame + kMacLen, 0, kMacLen);
    frame[12] = static_cast<uint8_t>(kEtherTypeWol >> 8);
    frame[13] = static_cast<uint8_t>(kEtherTypeWol & 0xff);
    memset(frame + 14, 0xff, kMacLen);
    // Copy i starts at 20 + 6 * i: the first at byte 20, the last at 110, ending exactly at 116.
    for (unsigned i = 0; i < kMacRepeats; ++i) memcpy(frame + 14 + kMacLen * (i + 1), mac, kMacLen);
    // A short count is a failure too; 0 means the frame was handed over, not that the target woke.
    return send(s.get(), frame, sizeof frame, 0) == static_cast<ssize_t>(sizeof frame) ? 0 : -1;
}
