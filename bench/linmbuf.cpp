// Packet buffers against the obvious alternative, in the same run: putting an encapsulation header
// in front of a received 1500-byte frame and taking it off again. The baseline copies the frame
// into a larger plain buffer (malloc + memcpy); the packet buffer uses its headroom.
#include <ruzovivirevo/packet.h>
#include <ulkcsock.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kRounds = 200000;
constexpr size_t kFrame = 1500;
constexpr int kHeader = 10;

template <typename F>
double ns_per_round(F f) {
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) f(r);
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / kRounds;
}

volatile unsigned sink;

}  // namespace

int main() {
    const double copy_ns = ns_per_round([](int r) {
        auto *frame = static_cast<unsigned char *>(malloc(kFrame));
        memset(frame, r, kFrame);
        auto *framed = static_cast<unsigned char *>(malloc(kFrame + kHeader));
        memset(framed, 0xAA, kHeader);
        memcpy(framed + kHeader, frame, kFrame);
        free(frame);
        auto *plain = static_cast<unsigned char *>(malloc(kFrame));
        memcpy(plain, framed + kHeader, kFrame);
        free(framed);
        sink = sink + plain[0];
        free(plain);
    });
    const double packet_ns = ns_per_round([](int r) {
        Packet *p = PacketMalloc(static_cast<int>(kFrame));
        memset(p->data, r, kFrame);
        p = PacketReSize(p, kHeader, 0);
        memset(p->data, 0xAA, kHeader);
        p = PacketReSize(p, -kHeader, 0);
        sink = sink + p->data[0];
        PacketFree(p);
    });
    printf("header on and off a %zu-byte frame: copying %.1f ns, packet buffer %.1f ns, ratio %.2f\n", kFrame,
           copy_ns, packet_ns, packet_ns / copy_ns);
    printf("memory per %zu-byte packet: %zu bytes (header %zu, buffer %zu)\n", kFrame,
           sizeof(Packet) + kFrame + 96, sizeof(Packet), kFrame + 96);
    return PacketsAllocated() == 0 ? 0 : 1;
}
