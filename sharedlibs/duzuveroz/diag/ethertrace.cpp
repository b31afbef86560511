// Ethernet trace: a packet socket bound to one interface with a TPACKET version 1 receive ring,
// every frame written out as a pcap record through the caller's write function.
//
// Ring frame (kernel's layout):   tpacket_hdr | pad to 16 | sockaddr_ll | ... | frame at tp_mac
// Raw record header, 24 bytes:    sec | usec | caplen | len | ifindex (native order, 4 each)
//                                 | protocol (2, network order) | packet type (1) | 0
// Cooked record, 16 + 16 bytes:   sec | usec | caplen + 16 | len + 16 (native)
//                                 | SLL: packet type | hardware type | address length (2 each)
//                                 | address (8) | protocol (2), all network order
#include <arpa/inet.h>
#include <errno.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ulkcsock.h>

#include "diag/ethertrace.h"
#include "export.h"
#include "ifctl/ifsock.h"

namespace ruz {
namespace {

constexpr int kMinSnaplen = 2048;
constexpr size_t kAddrOffset = TPACKET_ALIGN(sizeof(tpacket_hdr));
constexpr size_t kRawRecordLen = 24;
constexpr size_t kCookedHeaderLen = 16;
constexpr size_t kCookedRecordLen = 16 + kCookedHeaderLen;
constexpr int kArphrdNetlink = 824;
static_assert(kAddrOffset + sizeof(sockaddr_ll) <= 64, "the frame's 64 spare bytes hold both headers");

struct LinkKind {
    int hwtype;
    int linktype;
    bool cooked;
};
// pcap link type and socket kind by hardware type (ARPHRD_*); any other type is taken as Ethernet.
constexpr LinkKind kLinkKinds[] = {
    {1, 1, false},    // Ethernet
    {19, 100, false}, // ATM: RFC 1483
    {512, 9, false},  // PPP
    {519, 101, false}, // raw IP
    {kArphrdNetlink, 253, true}, // netlink monitor: captured cooked
};

LinkKind link_kind(int hwtype) {
    for (const LinkKind &k : kLinkKinds)
        if (k.hwtype == hwtype) return k;
    return LinkKind{hwtype, 1, false};
}

// The file header: one template shared by all traces, filled in right before each write.
struct PcapFileHeader {
    uint32_t magic;
    uint16_t major;
    uint16_t minor;
    int32_t thiszone;
    uint32_t sigfigs;
    uint32_t snaplen;
    uint32_t linktype;
};
static_assert(sizeof(PcapFileHeader) == 24);
PcapFileHeader file_header = {kPcapMagicExtended, 2, 4, 0, 0, 0x800, 1};

bool write_all(ethertrace *t, const void *data, size_t len, int kind) {
    if (t->write(t->ctx, data, static_cast<int>(len), kind) == static_cast<int>(len)) return true;
    t->failed = 1;
    return false;
}

void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, sizeof v); }
void put16be(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

unsigned long frame_status(const uint8_t *frame) {
    return __atomic_load_n(reinterpret_cast<const unsigned long *>(static_cast<const void *>(frame)), __ATOMIC_ACQUIRE);
}

void give_back(uint8_t *frame) {
    __atomic_store_n(reinterpret_cast<unsigned long *>(static_cast<void *>(frame)), 0UL, __ATOMIC_RELEASE);
}

int setsockopt_ring(void *ctx, const tpacket_req &req) {
    const int fd = *static_cast<int *>(ctx);
    return setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) == 0 ? 0 : errno;
}

void free_trace(ethertrace *t) {
    if (t->sock >= 0) close(t->sock);
    if (t->ring) munmap(t->ring, t->ring_len);
    slab_cbcontext_free(t->ifname, kTraceSource, __LINE__);
    slab_cbcontext_free(t, kTraceSource, __LINE__);
}

// Interface index, snap length and link kind of ifname, asked on socket fd. 0 or -1.
int query_interface(int fd, const char *ifname, int *ifindex, int *snaplen, LinkKind *kind) {
    ifreq ifr = make_ifreq(ifname);
    if (ioctl(fd, SIOCGIFINDEX, &ifr) != 0) return -1;
    *ifindex = ifr.ifr_ifindex;
    ifr = make_ifreq(ifname);
    if (ioctl(fd, SIOCGIFMTU, &ifr) != 0) return -1;
    *snaplen = ifr.ifr_mtu < kMinSnaplen ? kMinSnaplen : ifr.ifr_mtu;
    ifr = make_ifreq(ifname);
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) != 0) return -1;
    *kind = link_kind(ifr.ifr_hwaddr.sa_family);
    return 0;
}

void on_readable(csock *s, void *user) {
    if (ethertrace_recv(static_cast<ethertrace *>(user)) < 0) csock_close(s, 0);
}

void on_close(csock *s, void *user) {
    auto *t = static_cast<ethertrace *>(user);
    if (!t) return;
    // The stream has closed the descriptor already.
    t->sock = -1;
    ethertrace_closed_fn closed = t->closed;
    void *ctx = t->ctx;
    ethertrace_close(t);
    if (closed) closed(s, ctx);
}

}  // namespace

RingGeometry ring_geometry(unsigned snaplen, unsigned pagesize) {
    const unsigned need = ((snaplen + 31) & ~15u) + 64;
    RingGeometry g{pagesize, 16, 0};
    while (g.block_size < need) g.block_size *= 2;
    while (g.frame_size < need) g.frame_size *= 2;
    g.frames_per_block = g.block_size / g.frame_size;
    return g;
}

int ring_request_with_fallback(const RingGeometry &g, RingRequestFn request, void *ctx, tpacket_req *out) {
    unsigned frames = kRingFramesFirst;
    for (;;) {
        tpacket_req req{g.block_size, frames / g.frames_per_block, g.frame_size, frames};
        const int err = request(ctx, req);
        if (err == 0) {
            *out = req;
            return 0;
        }
        if (err != ENOMEM || frames / 2 <= g.frames_per_block) return -1;
        frames /= 2;
    }
}

int ethertrace_write_frame(ethertrace *t, const uint8_t *frame) {
    tpacket_hdr h;
    memcpy(&h, frame, sizeof h);
    sockaddr_ll sll;
    memcpy(&sll, frame + kAddrOffset, sizeof sll);

    // Bytes the record may carry: what the frame holds behind tp_mac, cut to the snap length (less
    // the cooked header that a cooked record counts in) and to the length on the wire.
    size_t cap = h.tp_mac < t->frame_size ? t->frame_size - h.tp_mac : 0;
    size_t limit = static_cast<size_t>(t->snaplen) - (t->cooked ? kCookedHeaderLen : 0);
    if (cap > limit) cap = limit;
    if (cap > h.tp_snaplen) cap = h.tp_snaplen;
    if (cap > h.tp_len) cap = h.tp_len;
    const auto caplen = static_cast<uint32_t>(cap);

    if (!t->header_written) {
        file_header.magic = t->cooked ? kPcapMagicStandard : kPcapMagicExtended;
        file_header.snaplen = static_cast<uint32_t>(t->snaplen);
        file_header.linktype = static_cast<uint32_t>(t->linktype);
        if (!write_all(t, &file_header, sizeof file_header, ETHERTRACE_FILE_HEADER)) return -1;
        t->header_written = 1;
    }

    uint8_t rec[kCookedRecordLen];
    memset(rec, 0, sizeof rec);
    // The ring's seconds and the record's are both 32-bit unsigned: good until 2106.
    put32(rec, h.tp_sec);
    put32(rec + 4, h.tp_usec);
    size_t reclen;
    if (t->cooked) {
        put32(rec + 8, caplen + kCookedHeaderLen);
        put32(rec + 12, h.tp_len + static_cast<uint32_t>(kCookedHeaderLen));
        uint8_t *sllh = rec + 16;
        put16be(sllh, sll.sll_pkttype);
        put16be(sllh + 2, sll.sll_hatype);
        put16be(sllh + 4, sll.sll_halen);
        memcpy(sllh + 6, sll.sll_addr, 8);
        memcpy(sllh + 14, &sll.sll_protocol, 2);
        reclen = kCookedRecordLen;
    } else {
        put32(rec + 8, caplen);
        put32(rec + 12, h.tp_len);
        put32(rec + 16, static_cast<uint32_t>(sll.sll_ifindex));
        memcpy(rec + 20, &sll.sll_protocol, 2);
        rec[22] = sll.sll_pkttype;
        reclen = kRawRecordLen;
    }
    if (!write_all(t, rec, reclen, ETHERTRACE_RECORD_HEADER)) return -1;
    if (!write_all(t, frame + h.tp_mac, caplen, ETHERTRACE_PACKET_DATA)) return -1;
    return 0;
}

}  // namespace ruz

using namespace ruz;

RUZ_EXPORT ethertrace *ethertrace_open(const char *ifname, const struct sock_fprog *prog, ethertrace_write_fn write,
                                       void *ctx) {
    if (!write || !ifname) return nullptr;
    auto *t = static_cast<ethertrace *>(slab_dcalloc(1, sizeof(ethertrace), kTraceSource, __LINE__));
    if (!t) return nullptr;
    t->sock = -1;
    t->write = write;
    t->ctx = ctx;
    t->ifname = slab_dstrdup(ifname, kTraceSource, __LINE__);
    if (!t->ifname) {
        free_trace(t);
        return nullptr;
    }
    t->sock = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    int ifindex = 0;
    LinkKind kind{};
    if (t->sock < 0 || query_interface(t->sock, ifname, &ifindex, &t->snaplen, &kind) != 0) {
        free_trace(t);
        return nullptr;
    }
    t->linktype = kind.linktype;
    if (kind.cooked) {
        close(t->sock);
        t->cooked = 1;
        t->sock = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (t->sock < 0) {
            free_trace(t);
            return nullptr;
        }
    }
    sockaddr_ll sll;
    memset(&sll, 0, sizeof sll);
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = ifindex;
    if (bind(t->sock, reinterpret_cast<const sockaddr *>(&sll), sizeof sll) != 0 ||
        (prog && setsockopt(t->sock, SOL_SOCKET, SO_ATTACH_FILTER, prog, sizeof *prog) != 0)) {
        free_trace(t);
        return nullptr;
    }
    const RingGeometry g = ring_geometry(static_cast<unsigned>(t->snaplen), static_cast<unsigned>(getpagesize()));
    tpacket_req req;
    if (ring_request_with_fallback(g, setsockopt_ring, &t->sock, &req) != 0) {
        free_trace(t);
        return nullptr;
    }
    const size_t len = static_cast<size_t>(req.tp_block_nr) * req.tp_block_size;
    void *ring = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, t->sock, 0);
    if (ring == MAP_FAILED) {
        tpacket_req none;
        memset(&none, 0, sizeof none);
        setsockopt(t->sock, SOL_PACKET, PACKET_RX_RING, &none, sizeof none);
        free_trace(t);
        return nullptr;
    }
    t->ring = static_cast<uint8_t *>(ring);
    t->ring_len = static_cast<unsigned>(len);
    t->frame_size = g.frame_size;
    t->current = t->ring;
    memset(t->current, 0, t->frame_size);
    return t;
}

RUZ_EXPORT int ethertrace_recv(ethertrace *t) {
    if (t->failed) return -1;
    while (frame_status(t->current) != 0) {
        if (ethertrace_write_frame(t, t->current) != 0) return -1;
        uint8_t *done = t->current;
        t->current += t->frame_size;
        if (t->current >= t->ring + t->ring_len) t->current = t->ring;
        give_back(done);
    }
    return 0;
}

RUZ_EXPORT int ethertrace_fileno(ethertrace *t) { return t->sock; }

RUZ_EXPORT void ethertrace_close(ethertrace *t) {
    if (t) free_trace(t);
}

RUZ_EXPORT csock *ethertrace_csock(const char *ifname, const struct sock_fprog *prog, ethertrace_write_fn write,
                                   ethertrace_closed_fn closed, void *ctx) {
    ethertrace *t = ethertrace_open(ifname, prog, write, ctx);
    if (!t) return nullptr;
    t->closed = closed;
    csock *s = csock_add_fd(t->sock, ifname, on_readable, nullptr, nullptr, nullptr, on_close, t);
    if (!s) {
        ethertrace_close(t);
        return nullptr;
    }
    return s;
}
