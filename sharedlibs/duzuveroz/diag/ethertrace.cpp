// Ethernet trace: a packet socket bound to one interface with a memory-mapped receive ring, every
// frame written out as a pcap record through the caller's write function. The ring is a TPACKET
// version 3 block ring (the kernel wakes the reader once per block, not once per frame); where
// the kernel refuses version 3 it is the version 1 ring of one frame per slot.
//
// Ring frame, version 1:          tpacket_hdr | pad to 16 | sockaddr_ll | ... | frame at tp_mac
// Block, version 3:               tpacket_block_desc (status, packet count, first offset) | ...
//                                 packets: tpacket3_hdr | pad to 16 | sockaddr_ll | ... | frame
//                                 at tp_mac, the next packet tp_next_offset further on
// Raw record header, 24 bytes:    sec | usec | caplen | len | ifindex (native order, 4 each)
//                                 | protocol (2, network order) | packet type (1) | 0
// Cooked record, 16 + 16 bytes:   sec | usec | caplen + 16 | len + 16 (native)
//                                 | SLL: packet type | hardware type | address length (2 each)
//                                 | address (8) | protocol (2), all network order
#include <arpa/inet.h>
#include <stddef.h>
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
constexpr size_t kAddrOffset3 = TPACKET_ALIGN(sizeof(tpacket3_hdr));
constexpr size_t kBlockStatusOffset = offsetof(tpacket_block_desc, hdr.bh1.block_status);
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
    {0xfffe, 101, false}, // no link header (tun): bare IP packets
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
// The struct is written out as raw memory, so padding would shift every later field of the file.
static_assert(sizeof(PcapFileHeader) == 24);
PcapFileHeader file_header = {kPcapMagicExtended, 2, 4, 0, 0, 0x800, 1};

// Makes one call and does not retry a partial write. An empty packet still calls write with length
// 0, which must then return 0.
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

// The status is the first word of the frame header, and 0 means the kernel still owns the frame.
// The acquire load keeps the later reads of header and packet from running ahead of it.
unsigned long frame_status(const uint8_t *frame) {
    return __atomic_load_n(reinterpret_cast<const unsigned long *>(static_cast<const void *>(frame)), __ATOMIC_ACQUIRE);
}

// The release store makes all reads of the frame finish first; afterwards the kernel may overwrite
// it at any time.
void give_back(uint8_t *frame) {
    __atomic_store_n(reinterpret_cast<unsigned long *>(static_cast<void *>(frame)), 0UL, __ATOMIC_RELEASE);
}

uint32_t block_status(const uint8_t *block) {
    return __atomic_load_n(reinterpret_cast<const uint32_t *>(static_cast<const void *>(block + kBlockStatusOffset)),
                           __ATOMIC_ACQUIRE);
}

void give_back_block(uint8_t *block) {
    __atomic_store_n(reinterpret_cast<uint32_t *>(static_cast<void *>(block + kBlockStatusOffset)),
                     static_cast<uint32_t>(TP_STATUS_KERNEL), __ATOMIC_RELEASE);
}

// Hands errno back as the result, because ring_request_with_fallback must tell ENOMEM from other
// errors.
int setsockopt_ring(void *ctx, const tpacket_req &req) {
    const int fd = *static_cast<int *>(ctx);
    return setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) == 0 ? 0 : errno;
}

int setsockopt_ring3(void *ctx, const tpacket_req3 &req) {
    const int fd = *static_cast<int *>(ctx);
    return setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) == 0 ? 0 : errno;
}

// What a record is written from, whichever ring the frame came from.
struct FrameView {
    uint32_t sec, usec, snaplen, len;
    const uint8_t *data;  // the frame's first byte (its link header)
    size_t room;          // bytes the ring holds from data on
    sockaddr_ll sll;
};

// Also takes a half-built trace: a sock of -1 and a null ring are skipped.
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
    // The answers share one union inside ifreq, so each query starts from a fresh structure.
    ifr = make_ifreq(ifname);
    if (ioctl(fd, SIOCGIFMTU, &ifr) != 0) return -1;
    *snaplen = ifr.ifr_mtu < kMinSnaplen ? kMinSnaplen : ifr.ifr_mtu;
    ifr = make_ifreq(ifname);
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) != 0) return -1;
    *kind = link_kind(ifr.ifr_hwaddr.sa_family);
    return 0;
}

// A wake-up that brought no frame is the socket's error: the interface went down or away (the
// kernel unhooks the socket), and the error would wake the loop again and again.
bool socket_failed(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0;
}

void on_readable(csock *s, void *user) {
    auto *t = static_cast<ethertrace *>(user);
    const unsigned long before = t->records;
    if (ethertrace_recv(t) < 0 || (t->records == before && socket_failed(t->sock))) csock_close(s, 0);
}

void on_close(csock *s, void *user) {
    auto *t = static_cast<ethertrace *>(user);
    if (!t) return;
    // The stream has closed the descriptor already.
    t->sock = -1;
    // Copied out first, since ethertrace_close frees the record that holds them.
    ethertrace_closed_fn closed = t->closed;
    void *ctx = t->ctx;
    ethertrace_close(t);
    if (closed) closed(s, ctx);
}

}  // namespace

// Both sizes only double, so with a power-of-two page size the division is exact and blocks stay
// whole pages. For snaplen 2048, need is 2064 + 64 = 2128: frames become 4096 bytes, one to a
// 4096-byte page or 16 to a 65536-byte one.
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
        // The kernel wants the frame count to equal blocks times frames per block; halving powers
        // of two keeps that exact.
        tpacket_req req{g.block_size, frames / g.frames_per_block, g.frame_size, frames};
        const int err = request(ctx, req);
        if (err == 0) {
            *out = req;
            return 0;
        }
        // With one frame per block the tries are 32, 16, 8, 4 and 2; with 16 per block, 32 is the
        // only one.
        if (err != ENOMEM || frames / 2 <= g.frames_per_block) return -1;
        frames /= 2;
    }
}

namespace {

int write_record(ethertrace *t, const FrameView &v) {
    // Bytes the record may carry: what the ring holds behind the frame's start, cut to the snap
    // length (less the cooked header that a cooked record counts in) and to the length on the wire.
    size_t cap = v.room;
    size_t limit = static_cast<size_t>(t->snaplen) - (t->cooked ? kCookedHeaderLen : 0);
    if (cap > limit) cap = limit;
    if (cap > v.snaplen) cap = v.snaplen;
    if (cap > v.len) cap = v.len;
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
    put32(rec, v.sec);
    put32(rec + 4, v.usec);
    size_t reclen;
    if (t->cooked) {
        put32(rec + 8, caplen + kCookedHeaderLen);
        put32(rec + 12, v.len + static_cast<uint32_t>(kCookedHeaderLen));
        uint8_t *sllh = rec + 16;
        put16be(sllh, v.sll.sll_pkttype);
        put16be(sllh + 2, v.sll.sll_hatype);
        put16be(sllh + 4, v.sll.sll_halen);
        memcpy(sllh + 6, v.sll.sll_addr, 8);
        memcpy(sllh + 14, &v.sll.sll_protocol, 2);
        reclen = kCookedRecordLen;
    } else {
        put32(rec + 8, caplen);
        put32(rec + 12, v.len);
        put32(rec + 16, static_cast<uint32_t>(v.sll.sll_ifindex));
        memcpy(rec + 20, &v.sll.sll_protocol, 2);
        rec[22] = v.sll.sll_pkttype;
        reclen = kRawRecordLen;
    }
    if (!write_all(t, rec, reclen, ETHERTRACE_RECORD_HEADER)) return -1;
    if (!write_all(t, v.data, caplen, ETHERTRACE_PACKET_DATA)) return -1;
    ++t->records;
    return 0;
}

// The packet of the current block at t->packet, as far as it lies inside the block (false: the
// rest of the block is not to be trusted).
bool packet_view(const ethertrace *t, FrameView *v) {
    const size_t off = static_cast<size_t>(t->packet - t->current);
    if (off < sizeof(tpacket_block_desc) || off > t->block_size || t->block_size - off < kAddrOffset3 + sizeof(sockaddr_ll))
        return false;
    tpacket3_hdr h;
    memcpy(&h, t->packet, sizeof h);
    memcpy(&v->sll, t->packet + kAddrOffset3, sizeof v->sll);
    const size_t left = t->block_size - off;
    v->sec = h.tp_sec;
    v->usec = h.tp_nsec / 1000;
    v->snaplen = h.tp_snaplen;
    v->len = h.tp_len;
    v->data = t->packet + (h.tp_mac < left ? h.tp_mac : left);
    v->room = h.tp_mac < left ? left - h.tp_mac : 0;
    return true;
}

// Steps to the next packet of the block; false when the offset leads nowhere inside it.
bool next_packet(ethertrace *t) {
    uint32_t next;
    memcpy(&next, t->packet + offsetof(tpacket3_hdr, tp_next_offset), sizeof next);
    const size_t off = static_cast<size_t>(t->packet - t->current);
    if (next == 0 || next > t->block_size - off) return false;
    t->packet += next;
    return true;
}

int recv_blocks(ethertrace *t) {
    while (block_status(t->current) & TP_STATUS_USER) {
        if (!t->packet) {
            tpacket_hdr_v1 bh;
            memcpy(&bh, t->current + offsetof(tpacket_block_desc, hdr.bh1), sizeof bh);
            t->packets_left = bh.num_pkts;
            t->packet = t->current + (bh.offset_to_first_pkt < t->block_size ? bh.offset_to_first_pkt : t->block_size);
        }
        while (t->packets_left > 0) {
            FrameView v;
            if (!packet_view(t, &v)) break;
            if (write_record(t, v) != 0) return -1;
            if (--t->packets_left > 0 && !next_packet(t)) break;
        }
        uint8_t *done = t->current;
        t->current += t->block_size;
        if (t->current >= t->ring + t->ring_len) t->current = t->ring;
        t->packet = nullptr;
        t->packets_left = 0;
        give_back_block(done);
    }
    return 0;
}

int recv_frames(ethertrace *t) {
    while (frame_status(t->current) != 0) {
        if (ethertrace_write_frame(t, t->current) != 0) return -1;
        uint8_t *done = t->current;
        t->current += t->frame_size;
        if (t->current >= t->ring + t->ring_len) t->current = t->ring;
        give_back(done);
    }
    return 0;
}

// Maps the ring of len bytes; on failure the ring is removed again (a request of all zeros).
bool map_ring(ethertrace *t, size_t len) {
    void *ring = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, t->sock, 0);
    if (ring == MAP_FAILED) return false;
    t->ring = static_cast<uint8_t *>(ring);
    t->ring_len = static_cast<unsigned>(len);
    t->current = t->ring;
    return true;
}

void remove_ring(int sock, int version) {
    tpacket_req3 none;
    memset(&none, 0, sizeof none);
    setsockopt(sock, SOL_PACKET, PACKET_RX_RING, &none, version == 3 ? sizeof none : sizeof(tpacket_req));
}

// The block ring: 0, 1 when the kernel refuses version 3 or its ring (the socket is left at
// version 1 with no ring, for the frame ring to be tried), -1 on another failure.
int open_block_ring(ethertrace *t, const RingGeometry &g) {
    int version = TPACKET_V3;
    if (setsockopt(t->sock, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) return 1;
    tpacket_req3 req;
    if (block_request_with_fallback(g, setsockopt_ring3, &t->sock, &req) != 0) {
        version = TPACKET_V1;
        return setsockopt(t->sock, SOL_PACKET, PACKET_VERSION, &version, sizeof version) == 0 ? 1 : -1;
    }
    if (!map_ring(t, static_cast<size_t>(req.tp_block_nr) * req.tp_block_size)) {
        remove_ring(t->sock, 3);
        return -1;
    }
    t->version = 3;
    t->block_size = req.tp_block_size;
    t->frame_size = g.frame_size;
    return 0;
}

int open_frame_ring(ethertrace *t, const RingGeometry &g) {
    tpacket_req req;
    if (ring_request_with_fallback(g, setsockopt_ring, &t->sock, &req) != 0) return -1;
    if (!map_ring(t, static_cast<size_t>(req.tp_block_nr) * req.tp_block_size)) {
        remove_ring(t->sock, 1);
        return -1;
    }
    t->version = 1;
    t->frame_size = g.frame_size;
    memset(t->current, 0, t->frame_size);
    return 0;
}

}  // namespace

unsigned block_size(const RingGeometry &g) {
    unsigned b = g.block_size;
    while (b < kBlockMin) b *= 2;
    return b;
}

int block_request_with_fallback(const RingGeometry &g, BlockRequestFn request, void *ctx, tpacket_req3 *out) {
    const unsigned bsize = block_size(g);
    const unsigned per_block = bsize / g.frame_size;
    for (unsigned blocks = kBlocksFirst;; blocks /= 2) {
        tpacket_req3 req{};
        req.tp_block_size = bsize;
        req.tp_block_nr = blocks;
        req.tp_frame_size = g.frame_size;
        req.tp_frame_nr = blocks * per_block;
        req.tp_retire_blk_tov = kBlockRetireMs;
        const int err = request(ctx, req);
        if (err == 0) {
            *out = req;
            return 0;
        }
        if (err != ENOMEM || blocks / 2 < 2) return -1;
    }
}

int ethertrace_write_frame(ethertrace *t, const uint8_t *frame) {
    tpacket_hdr h;
    memcpy(&h, frame, sizeof h);
    FrameView v;
    memcpy(&v.sll, frame + kAddrOffset, sizeof v.sll);
    v.sec = static_cast<uint32_t>(h.tp_sec);
    v.usec = static_cast<uint32_t>(h.tp_usec);
    v.snaplen = h.tp_snaplen;
    v.len = h.tp_len;
    v.data = frame + (h.tp_mac < t->frame_size ? h.tp_mac : t->frame_size);
    v.room = h.tp_mac < t->frame_size ? t->frame_size - h.tp_mac : 0;
    return write_record(t, v);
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
    const int block = open_block_ring(t, g);
    if (block < 0 || (block > 0 && open_frame_ring(t, g) != 0)) {
        free_trace(t);
        return nullptr;
    }
    return t;
}

RUZ_EXPORT int ethertrace_recv(ethertrace *t) {
    if (t->failed) return -1;
    return t->version == 3 ? recv_blocks(t) : recv_frames(t);
}

// For polling only; the trace keeps ownership of the descriptor.
RUZ_EXPORT int ethertrace_fileno(ethertrace *t) { return t->sock; }

// Does not call the closed callback; on_close does that itself.
RUZ_EXPORT void ethertrace_close(ethertrace *t) {
    if (t) free_trace(t);
}

// If no stream can be made, the trace is closed here and null returned.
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
