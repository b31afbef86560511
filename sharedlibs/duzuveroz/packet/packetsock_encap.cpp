// ATM encapsulation steps: the fixed header of each encapsulation, taken off received packets and
// put on packets to send.
#include <cstring>

#include <ulkcsock.h>

#include "export.h"
#include "packet/packetsock.h"

namespace ruz {
namespace {

struct Encap {
    const char *name;  // in messages; null for the codes without a header
    uint32_t len;
    uint8_t header[10];
};

// Indexed by code - 1.
constexpr Encap kEncaps[] = {
    {"RFC2684LLCBRDIGE", 10, {0xAA, 0xAA, 0x03, 0x00, 0x80, 0xC2, 0x00, 0x07, 0x00, 0x00}},  // bridged, no FCS
    {"RFC2364", 4, {0xFE, 0xFE, 0x03, 0xCF}},                                                  // PPP, LLC NLPID
    {nullptr, 0, {}},
    {"RFC2684IPNLPID", 4, {0xFE, 0xFE, 0x03, 0xCC}},                          // routed IPv4, NLPID
    {"RFC2684IPSNAP", 8, {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00}},  // routed IPv4, LLC/SNAP
    {nullptr, 0, {}},
};
constexpr int kEncapCount = static_cast<int>(sizeof kEncaps / sizeof kEncaps[0]);

__attribute__((noinline)) void log_mismatch(const Encap &e, const Packet *p) {
    char text[4096];
    uhexdump(p->data, p->len, text, sizeof text);
    errmsg("packet_trim_%s: LLC mismatch %s", e.name, text);
}

// A header that differs from the expected one is logged and still taken off: the frame is
// delivered.
Packet *header_step(const Encap &e, Packet *p, int rx) {
    const int h = static_cast<int>(e.len);
    if (rx) {
        if (p->len < e.len) {
            errmsg("packet_trim_%s: received packet to small", e.name);
            PacketFree(p);
            return nullptr;
        }
        if (memcmp(p->data, e.header, e.len) != 0) log_mismatch(e, p);
        return PacketReSize(p, -h, 0);
    }
    p = PacketReSize(p, h, 0);
    if (p) memcpy(p->data, e.header, e.len);
    return p;
}

template <int Code>
Packet *encap_trim(csock *, Packet *p, int rx) {
    return header_step(kEncaps[Code - 1], p, rx);
}

}  // namespace

packetsock_trim_fn packetsock_encap_trim(int code) {
    switch (code) {
    case 1:
        return encap_trim<1>;
    case 2:
        return encap_trim<2>;
    case 4:
        return encap_trim<4>;
    case 5:
        return encap_trim<5>;
    default:
        return nullptr;
    }
}

}  // namespace ruz

extern "C" RUZ_EXPORT int atmencap_len(int code) {
    if (code < 1 || code > ruz::kEncapCount) return 0;
    return static_cast<int>(ruz::kEncaps[code - 1].len);
}
