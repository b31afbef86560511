// Shared set-up of the packet benchmarks: a private network namespace with a veth pair, raw
// packet sockets on its ends, and a monotonic clock.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace packetbench {

inline double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double cpu_now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] inline void die(const char *what) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

inline void run(const std::string &cmd) {
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::exit(1);
    }
}

// Moves the process into a namespace of its own and makes veth pair a <-> b there, both up, with
// IPv6 off so that the kernel sends nothing of its own.
inline void private_veth(const char *a, const char *b) {
    if (unshare(CLONE_NEWNET) != 0) die("unshare(CLONE_NEWNET) (run as root)");
    run("echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6; echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6");
    run(std::string("ip link add ") + a + " type veth peer name " + b);
    run(std::string("ip link set ") + a + " up && ip link set " + b + " up");
}

// A raw packet socket on ifname for protocol (host order); 0: it only sends.
inline int raw_socket(const char *ifname, uint16_t protocol) {
    int fd = socket(AF_PACKET, SOCK_RAW, htons(protocol));
    if (fd < 0) die("socket(AF_PACKET)");
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(protocol);
    sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
    if (bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof sll) != 0) die("bind");
    return fd;
}

// A 64-byte frame of the given type to nobody's address.
inline std::vector<uint8_t> frame64(uint16_t type) {
    std::vector<uint8_t> f(64, 0x5A);
    const uint8_t head[14] = {0x02, 0, 0, 0, 1, 1, 0x02, 0, 0, 0, 0, 2,
                              static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
    std::memcpy(f.data(), head, sizeof head);
    return f;
}

}  // namespace packetbench
