// Received frames from arbitrary bytes: the first byte picks the encapsulation code (0 to 6) and
// the receive room (rxsize and reserve), the rest is one datagram read by a packet socket over a
// socket pair. Whatever arrives, the receiver gets exactly the bytes that were sent (cut to the
// room, less a matching or mismatching header), a too short packet is dropped, and no packet is
// left over.
#include <ruzovivirevo/packetsock.h>
#include <sys/socket.h>
#include <ulkcsock.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "packet/packetsock.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

const uint8_t *g_want;
size_t g_want_len;
int g_delivered;

void on_recv(csock *, Packet *p) {
    check(p->len == g_want_len && memcmp(p->data, g_want, g_want_len) == 0);
    check(p->buf <= p->data && p->data + p->len <= p->buf + p->size);
    ++g_delivered;
    PacketFree(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool muted = (ulklog_set_sink([](int, const char *, void *) {}, nullptr, 1), true);
    (void)muted;
    if (size < 1) return 0;
    const int code = data[0] % 7;
    const uint32_t rxsize = 64u * ((data[0] >> 3) % 8);  // 0 to 448 bytes
    const uint32_t reserve = (data[0] & 0x80) ? 6 : 0;
    const uint8_t *frame = data + 1;
    const size_t len = size - 1;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) return 0;
    const int tx = sv[1];
    const int packets = PacketsAllocated();
    csock *s = packetsock_creat_ex(sv[0], "fuzz", rxsize, reserve, ruz::packetsock_encap_trim(code), nullptr, on_recv,
                                   nullptr, 0);
    check(s != nullptr);
    if (send(tx, frame, len, 0) == static_cast<ssize_t>(len)) {
        const size_t room = (rxsize < 128 ? 128 : rxsize) + 96 - 64 - reserve;
        const size_t got = len < room ? len : room;
        const size_t h = static_cast<size_t>(atmencap_len(code));
        const bool has_step = ruz::packetsock_encap_trim(code) != nullptr;
        const bool fits = reserve <= rxsize;
        g_want = frame + (has_step ? h : 0);
        g_want_len = got - (has_step && got >= h ? h : 0);
        g_delivered = 0;
        const int r = packetsock_handle_one_packet(s);
        // Empty datagrams read as end of file; a reserve beyond rxsize and a packet shorter than
        // the header are not delivered.
        const bool expect = got > 0 && fits && (!has_step || got >= h);
        check(r == (expect ? 1 : 0) && g_delivered == r);
    }
    csock_fastclose(s);
    csock_select_timeout(0);
    close(tx);
    check(PacketsAllocated() == packets);
    return 0;
}
