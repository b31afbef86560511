// Shared set-up and baselines of the route netlink benchmarks.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nl/nlmsg.h"
#include "ruztest.h"

namespace nlbench {

using Clock = std::chrono::steady_clock;

// Moves the benchmark into a private network namespace with lo up. 0, or the exit status to return
// (77 when not root: skipped).
inline int enter_namespace(const char *name) {
    if (geteuid() != 0) {
        std::printf("%s needs root (a private network namespace)\n", name);
        return 77;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        std::printf("unshare(CLONE_NEWNET): %s\n", std::strerror(errno));
        return 1;
    }
    ruztest::sh("ip link set lo up");
    return 0;
}

// The baseline of cache loading: the engine's four dump requests (the same families) on one socket
// with the same buffers, each datagram read into one buffer of the engine's receive size and its
// messages walked, nothing kept. Milliseconds; messages counts what was walked.
inline double raw_dump_read(size_t bufsize, int so_rcvbuf, size_t &messages) {
    auto t0 = Clock::now();
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    int half = so_rcvbuf / 2;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &half, sizeof half);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    std::vector<uint8_t> buf(bufsize);
    messages = 0;
    uint32_t seq = 0;
    for (uint16_t type : {RTM_GETLINK, RTM_GETROUTE, RTM_GETADDR, RTM_GETRULE}) {
        uint8_t req[32];
        uint8_t body[16] = {static_cast<uint8_t>(type == RTM_GETRULE ? AF_UNSPEC : AF_PACKET)};
        ruz::nl::MsgBuilder b(req, type, NLM_F_REQUEST | NLM_F_ACK | NLM_F_ROOT | NLM_F_MATCH, ++seq, 0);
        b.put_body(body, sizeof body);
        send(fd, req, b.size(), 0);
        for (bool done = false; !done;) {
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            for (ruz::nl::MsgCursor c(ruz::nl::Bytes(buf.data(), static_cast<size_t>(n))); c.ok(); c.next()) {
                ++messages;
                uint16_t t = c.get().header.nlmsg_type;
                if (t == NLMSG_DONE || t == NLMSG_ERROR) done = true;
            }
        }
    }
    close(fd);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Resident memory of the process in KiB.
inline long rss_kib() {
    std::ifstream f("/proc/self/statm");
    long size = 0, resident = 0;
    f >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Anonymous resident memory of the process in KiB (heap and mappings, no code or file pages).
inline long rss_anon_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
    return 0;
}

}  // namespace nlbench
