// Send benchmark: 1,000,000 64-byte frames written on one end of a veth pair in a private
// namespace, through packetsock_send (a packet per frame, as a daemon sends) against a plain
// send loop on a raw packet socket of the same protocol, in the same run.
#include <sys/epoll.h>

#include <ruzovivirevo/packetsock.h>
#include <ulkcsock.h>

#include "packetbench.h"

using namespace packetbench;

namespace {

constexpr long kFrames = 1000000;
constexpr uint16_t kType = 0x88B5;  // local experimental: nothing in the kernel handles it

void on_recv(csock *, Packet *p) { PacketFree(p); }

struct Result {
    double wall = 0;
    double cpu = 0;
    long sent = 0;
    double fps() const { return static_cast<double>(sent) / wall; }
    double ns() const { return cpu * 1e9 / static_cast<double>(sent); }
};

// in_epoll: the descriptor is registered for input with an epoll set, as every stream of the
// event loop is; the kernel then wakes the set's wait queue whenever a sent frame is freed.
Result plain_send(const std::vector<uint8_t> &f, bool in_epoll) {
    int fd = raw_socket("bx0", kType);
    const int ep = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    if (in_epoll && epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl");
    Result r;
    const double t0 = now(), c0 = cpu_now();
    for (long i = 0; i < kFrames; ++i)
        if (send(fd, f.data(), f.size(), 0) == static_cast<ssize_t>(f.size())) ++r.sent;
    r.wall = now() - t0;
    r.cpu = cpu_now() - c0;
    close(fd);
    close(ep);
    return r;
}

Result library(const std::vector<uint8_t> &f) {
    csock *s = packetsock_open_ethertype("bx0", htons(kType), on_recv, nullptr);
    if (!s) die("packetsock_open_ethertype");
    Result r;
    const double t0 = now(), c0 = cpu_now();
    for (long i = 0; i < kFrames; ++i) {
        Packet *p = PacketMalloc(static_cast<int>(f.size()));
        if (!p) die("PacketMalloc");
        std::memcpy(p->data, f.data(), f.size());
        if (packetsock_send(s, p) == 0) ++r.sent;
    }
    r.wall = now() - t0;
    r.cpu = cpu_now() - c0;
    csock_fastclose(s);
    csock_select_timeout(0);
    return r;
}

void best(Result &kept, const Result &r) {
    if (kept.sent == 0 || r.fps() > kept.fps()) kept = r;
}

void print(const char *name, const Result &r, const Result &base) {
    std::printf("  %-28s %9.0f frames/s  %7.0f ns CPU/frame  unsent %ld  ratio %.2f\n", name, r.fps(), r.ns(),
                kFrames - r.sent, r.fps() / base.fps());
}

}  // namespace

int main() {
    private_veth("bx0", "bx1");
    ctrlerrmsg(ULKLOG_TO_STDERR);
    const std::vector<uint8_t> f = frame64(kType);
    const int packets = PacketsAllocated();

    // The machine may be shared: three alternating rounds, the best of each kept.
    library(f);  // warm-up
    Result base, lib, epolled;
    for (int round = 0; round < 3; ++round) {
        best(base, plain_send(f, false));
        best(lib, library(f));
        best(epolled, plain_send(f, true));
    }

    std::printf("packet_tx: %ld 64-byte frames over veth, best of 3 alternating rounds\n", kFrames);
    print("plain send loop (baseline)", base, base);
    print("packetsock_send", lib, base);
    print("plain send, fd in epoll", epolled, base);
    std::printf("  ratio library/baseline: %.2f\n", lib.fps() / base.fps());
    if (PacketsAllocated() != packets) std::printf("  packets left allocated: %d\n", PacketsAllocated() - packets);
    return 0;
}
