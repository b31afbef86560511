// Receive benchmark: 1,000,000 64-byte IPv4 frames over a veth pair in a private namespace,
// received on one end through the IPv4/ARP opener (kernel filter, one frame per readiness report
// of the event loop, receive callback), against a plain blocking recv loop on a raw packet socket
// with the same filter. The frames are sent in chunks that the receive queue holds; only the
// draining of each chunk is timed, so the sender's cost is in neither figure.
#include <linux/filter.h>
#include <poll.h>
#include <sys/epoll.h>

#include <ruzovivirevo/packetsock.h>
#include <ulkcsock.h>

#include "packet/packetsock.h"
#include "packetbench.h"

using namespace packetbench;

namespace {

constexpr long kFrames = 1000000;
constexpr int kChunk = 500;  // well below the kernel's input backlog of 1000
constexpr int kRcvbuf = 8 << 20;
constexpr int kIpv4Arp = 7;  // the program of packetsock_open_etherip

long g_received;

void on_recv(csock *, Packet *p) {
    ++g_received;
    PacketFree(p);
}

struct Result {
    double wall = 0;
    double cpu = 0;
    long got = 0;
    double fps() const { return static_cast<double>(got) / wall; }
    double ns() const { return cpu * 1e9 / static_cast<double>(got); }
};

void send_chunk(int tx, const std::vector<uint8_t> &f) {
    for (int i = 0; i < kChunk; ++i)
        if (send(tx, f.data(), f.size(), 0) != static_cast<ssize_t>(f.size())) die("send");
}

void force_rcvbuf(int fd) {
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kRcvbuf, sizeof kRcvbuf) != 0) die("SO_RCVBUFFORCE");
}

// A frame that has not arrived within 200 ms is counted as lost.
bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 200) == 1;
}

Result plain_recv(int tx, const std::vector<uint8_t> &f) {
    int fd = raw_socket("bx1", ETH_P_ALL);
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &ruz::packetsock_fprogs[kIpv4Arp], sizeof(sock_fprog)) != 0)
        die("SO_ATTACH_FILTER");
    force_rcvbuf(fd);
    uint8_t buf[1556];
    Result r;
    for (long sent = 0; sent < kFrames; sent += kChunk) {
        send_chunk(tx, f);
        const double t0 = now(), c0 = cpu_now();
        for (int i = 0; i < kChunk; ++i) {
            if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
                ++r.got;
            } else if (!wait_readable(fd)) {
                break;
            }
        }
        r.wall += now() - t0;
        r.cpu += cpu_now() - c0;
    }
    close(fd);
    return r;
}

// The floor of any loop that reads one frame per readiness report: epoll_wait, then one recv.
Result epoll_recv(int tx, const std::vector<uint8_t> &f) {
    int fd = raw_socket("bx1", ETH_P_ALL);
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &ruz::packetsock_fprogs[kIpv4Arp], sizeof(sock_fprog)) != 0)
        die("SO_ATTACH_FILTER");
    force_rcvbuf(fd);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll");
    uint8_t buf[1556];
    Result r;
    for (long sent = 0; sent < kFrames; sent += kChunk) {
        send_chunk(tx, f);
        const double t0 = now(), c0 = cpu_now();
        for (int i = 0; i < kChunk; ++i) {
            epoll_event got[64];
            if (epoll_wait(ep, got, 64, 200) <= 0) break;
            if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) ++r.got;
        }
        r.wall += now() - t0;
        r.cpu += cpu_now() - c0;
    }
    close(ep);
    close(fd);
    return r;
}

// through_loop: every frame comes through csock_select (epoll, dispatch, the read-ready callback);
// otherwise packetsock_handle_one_packet is called directly, which shows what the loop costs.
Result library(int tx, const std::vector<uint8_t> &f, bool through_loop) {
    csock *s = packetsock_open_etherip("bx1", on_recv, nullptr);
    if (!s) die("packetsock_open_etherip");
    force_rcvbuf(s->fd);
    Result r;
    g_received = 0;
    for (long sent = 0; sent < kFrames; sent += kChunk) {
        send_chunk(tx, f);
        const long target = g_received + kChunk;
        const double t0 = now(), c0 = cpu_now();
        while (g_received < target) {
            if (through_loop) {
                if (csock_select_timeout(200) <= 0) break;
            } else if (!packetsock_handle_one_packet(s) && !wait_readable(s->fd)) {
                break;
            }
        }
        r.wall += now() - t0;
        r.cpu += cpu_now() - c0;
    }
    r.got = g_received;
    csock_fastclose(s);
    csock_select_timeout(0);
    return r;
}

void best(Result &kept, const Result &r) {
    if (kept.got == 0 || r.fps() > kept.fps()) kept = r;
}

void print(const char *name, const Result &r, const Result &base) {
    std::printf("  %-34s %9.0f frames/s  %7.0f ns CPU/frame  lost %ld  ratio %.2f (CPU ratio %.2f)\n", name, r.fps(),
                r.ns(), kFrames - r.got, r.fps() / base.fps(), base.ns() / r.ns());
}

}  // namespace

int main() {
    private_veth("bx0", "bx1");
    ctrlerrmsg(ULKLOG_TO_STDERR);
    const int tx = raw_socket("bx0", 0);
    const std::vector<uint8_t> f = frame64(ETH_P_IP);
    const int packets = PacketsAllocated();

    // The machine may be shared: three alternating rounds, the best of each kept.
    library(tx, f, true);  // warm-up: allocator, loop
    Result base, floor, loop, direct;
    for (int round = 0; round < 3; ++round) {
        best(base, plain_recv(tx, f));
        best(floor, epoll_recv(tx, f));
        best(loop, library(tx, f, true));
        best(direct, library(tx, f, false));
    }

    std::printf("packet_rx: %ld 64-byte IPv4 frames over veth, IPv4/ARP kernel filter, chunks of %d, best of 3\n",
                kFrames, kChunk);
    print("plain recv loop (baseline)", base, base);
    print("epoll_wait + recv per frame", floor, base);
    print("opener through the event loop", loop, base);
    print("opener, handle_one_packet direct", direct, base);
    std::printf("  ratio library/baseline: %.2f (against epoll_wait + recv: %.2f)\n", loop.fps() / base.fps(),
                loop.fps() / floor.fps());
    if (PacketsAllocated() != packets) std::printf("  packets left allocated: %d\n", PacketsAllocated() - packets);
    close(tx);
    return 0;
}
