// Packet buffers. Header and buffer are one allocation; the fixed headroom and the minimum
// tailroom let the packet socket put on or take off an encapsulation header (at most 10 bytes)
// and put back a 4-byte VLAN tag without copying.
//
//   +--------------+----------------+------------------+-------------------+
//   | Packet       | headroom       | len data bytes   | tailroom          |
//   +--------------+----------------+------------------+-------------------+
//                  ^buf             ^data                                  ^buf + size
#include <ruzovivirevo/packet.h>

#include <climits>
#include <cstddef>
#include <cstring>

#include <ulkcsock/log.h>
#include <ulkcsock/slab.h>

#include "export.h"

#if UINTPTR_MAX == 0xFFFFFFFFu
// The layout the daemons of the 32-bit target are built against.
static_assert(offsetof(Packet, next) == 0);
static_assert(offsetof(Packet, len) == 4);
static_assert(offsetof(Packet, size) == 8);
static_assert(offsetof(Packet, data) == 12);
static_assert(offsetof(Packet, buf) == 16);
static_assert(offsetof(Packet, info) == 20 && sizeof(PacketInfo) == 36);
static_assert(offsetof(PacketInfo, toaddr) == 0 && offsetof(PacketInfo, toaddrlen) == 4);
static_assert(offsetof(Packet, user) == 56);
static_assert(offsetof(Packet, reserved) == 60 && sizeof(Packet::reserved) == 8);
static_assert(offsetof(Packet, tag1) == 68 && offsetof(Packet, tag2) == 69 && offsetof(Packet, tag3) == 70);
static_assert(sizeof(Packet) == 72);
#endif
// The buffer starts right behind the header: keep it aligned for the headers written into it.
static_assert(sizeof(Packet) % 8 == 0);

namespace {

constexpr uint32_t headroom_new = 64;
constexpr uint32_t min_len = 128;
constexpr uint32_t extra = 96;  // headroom plus the minimum tailroom of 32

int packets_allocated;

uint32_t headroom(const Packet *p) { return static_cast<uint32_t>(p->data - p->buf); }
uint32_t tailroom(const Packet *p) { return p->size - headroom(p) - p->len; }

// Moves what travels with the data into the packet that replaces p.
void carry_tags(const Packet *p, Packet *q) {
    q->tag1 = p->tag1;
    q->tag2 = p->tag2;
    q->tag3 = p->tag3;
}

}  // namespace

extern "C" {

RUZ_EXPORT Packet *PacketMalloc(int len) {
    if (len < 0) {
        bugmsg("PacketMalloc: negative length %d", len);
        return nullptr;
    }
    const uint32_t n = static_cast<uint32_t>(len);
    const uint32_t size = (n > min_len ? n : min_len) + extra;
    auto *p = static_cast<Packet *>(slab_dmalloc(sizeof(Packet) + size, __FILE__, __LINE__));
    if (!p) return nullptr;
    packets_allocated++;
    memset(p, 0, sizeof *p);
    p->len = n;
    p->size = size;
    p->buf = reinterpret_cast<uint8_t *>(p + 1);
    p->data = p->buf + headroom_new;
    p->tag1 = -1;
    p->tag2 = -1;
    p->tag3 = 0xFFFF;
    return p;
}

RUZ_EXPORT void PacketFree(Packet *p) {
    if (!p) return;
    packets_allocated--;
    slab_cbcontext_free(p, __FILE__, __LINE__);
}

// Removing more than the packet holds would put data outside the buffer: such a call is refused
// (logged, the packet freed) instead of corrupting memory later.
RUZ_EXPORT Packet *PacketReSize(Packet *p, int head, int tail) {
    if (!p) return nullptr;
    uint32_t front_need = 0, end_need = 0;
    if (head < 0) {
        const uint32_t cut = 0u - static_cast<uint32_t>(head);
        if (cut > p->len) {
            bugmsg("PacketReSize: cannot take %u bytes off the front of %u", cut, p->len);
            PacketFree(p);
            return nullptr;
        }
        p->data += cut;
        p->len -= cut;
    } else if (head > 0) {
        const auto add = static_cast<uint32_t>(head);
        if (add <= headroom(p)) {
            p->data -= add;
            p->len += add;
        } else {
            front_need = add;
        }
    }
    if (tail < 0) {
        const uint32_t cut = 0u - static_cast<uint32_t>(tail);
        if (cut > p->len) {
            bugmsg("PacketReSize: cannot take %u bytes off the end of %u", cut, p->len);
            PacketFree(p);
            return nullptr;
        }
        p->len -= cut;
    } else if (tail > 0) {
        const auto add = static_cast<uint32_t>(tail);
        if (add <= tailroom(p))
            p->len += add;
        else
            end_need = add;
    }
    if (front_need == 0 && end_need == 0) return p;

    const uint64_t want = uint64_t{p->len} + front_need + end_need;
    Packet *q = want <= INT_MAX ? PacketMalloc(static_cast<int>(want)) : nullptr;
    if (!q) {
        PacketFree(p);
        return nullptr;
    }
    q->info = p->info;
    q->user = p->user;
    carry_tags(p, q);
    memcpy(q->data + front_need, p->data, p->len);
    PacketFree(p);
    return q;
}

RUZ_EXPORT Packet *PacketReAlloc(Packet *p, unsigned len) {
    if (!p) return nullptr;
    if (len <= p->size - headroom(p)) {
        p->len = len;
        return p;
    }
    if (p->size < len) {
        Packet *q = len <= INT_MAX ? PacketMalloc(static_cast<int>(len)) : nullptr;
        if (!q) {
            PacketFree(p);
            return nullptr;
        }
        carry_tags(p, q);
        memcpy(q->data, p->data, p->len);
        PacketFree(p);
        return q;
    }
    // The buffer is large enough, the data just sits too far back in it.
    memmove(p->buf, p->data, len < p->len ? len : p->len);
    p->data = p->buf;
    p->len = len;
    return p;
}

RUZ_EXPORT int PacketsAllocated(void) { return packets_allocated; }

}  // extern "C"
