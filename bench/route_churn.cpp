// Route churn on a full table: 10,000 route additions and their 10,000 deletions, as the kernel
// notifies them, processed by the engine while its cache holds 1,000,000 routes, against a raw
// reader of the same notifications on a socket of its own (the message walk and the attribute
// parse, nothing kept). Both sockets have room for the whole burst: the notifications queue in
// both while ip makes the changes, then each side reads its queue, timed, the two taking turns at
// reading first.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ruzovivirevo/netlink.h>
#include <ulkcsock.h>

#include "netlink/ctx.h"
#include "netlink/route.h"
#include "nlbench.h"
#include "ruztest.h"

using namespace ruz;
using nlbench::Clock;

namespace {

constexpr int kTable = 1000000;
constexpr int kChurn = 10000;

std::string v4(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
           "." + std::to_string(a & 255);
}

bool batch(const std::string &lines) {
    const std::string file = "/tmp/route_churn." + std::to_string(getpid());
    std::ofstream(file) << lines;
    bool ok = ruztest::sh("ip -batch " + file).status == 0;
    unlink(file.c_str());
    return ok;
}

int raw_socket() {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    int big = 64 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_ROUTE;
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    return fd;
}

// Reads the socket's queue with a buffer of bufsize and parses each route message; the number of
// route messages.
size_t raw_read(int fd, size_t bufsize) {
    std::vector<uint8_t> buf(bufsize);
    size_t messages = 0;
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        for (nl::MsgCursor c(nl::Bytes(buf.data(), static_cast<size_t>(n))); c.ok(); c.next()) {
            nl::Msg m = c.get();
            rtmsg rt;
            nl::Bytes attrs;
            if (!nl::split_family(m.body, rt, attrs)) continue;
            nl::AttrTable<18> a(attrs);
            uint32_t dst = 0;
            a.get_exact(RTA_DST, dst);
            messages += dst != 0 || rt.rtm_dst_len == 0;
        }
    }
    return messages;
}

}  // namespace

int main() {
    if (int rc = nlbench::enter_namespace("route_churn")) return rc;
    std::printf("adding %d routes to table 100...\n", kTable);
    std::string lines;
    for (int i = 0; i < kTable; ++i) lines += "route add blackhole " + v4((11u << 24) + static_cast<uint32_t>(i)) + "/32 table 100\n";
    if (!batch(lines)) return 1;
    lines.clear();
    ruztest::LogCapture log;
    netlink_want_all_routes();
    netlink_ctx *ctx = netlink_ctx_get();
    ctx->so_rcvbuf = 64 << 20;  // room for the whole burst, like the raw side
    if (netlink_init() != 0) return 1;
    size_t cached = 0;
    for (rtm_route *r = ctx->routes; r; r = list_next(r)) ++cached;
    int fd = raw_socket();
    std::string churn;
    for (int i = 0; i < kChurn; ++i)
        churn += "route add blackhole " + v4((12u << 24) + (static_cast<uint32_t>(i) << 8)) + "/24 table 100\n";
    for (int i = 0; i < kChurn; ++i)
        churn += "route del blackhole " + v4((12u << 24) + (static_cast<uint32_t>(i) << 8)) + "/24 table 100\n";
    std::printf("cache: %zu IPv4 routes; %d additions and their deletions a round, receive buffer %zu bytes\n", cached,
                kChurn, ctx->recv_bufsize);

    const int reps = 6;
    std::vector<double> engine, raw;
    size_t msgs = 0;
    unsigned long counted = 0, lost = 0;
    for (int r = 0; r < reps; ++r) {
        const unsigned long before = ctx->monitor.route_msgs, enobufs = ctx->monitor.enobufs;
        if (!batch(churn)) return 1;
        // The reader that comes second frees the notifications' shared data in the kernel: the
        // two take turns at going first.
        for (int side = 0; side < 2; ++side) {
            auto t0 = Clock::now();
            if ((side + r) % 2 == 0) {
                msgs = raw_read(fd, ctx->recv_bufsize);
                raw.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
            } else {
                netlink_poll();
                engine.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
            }
        }
        counted = ctx->monitor.route_msgs - before;
        lost += ctx->monitor.enobufs - enobufs;
    }
    close(fd);
    cached = 0;
    for (rtm_route *r = ctx->routes; r; r = list_next(r)) ++cached;
    std::sort(engine.begin(), engine.end());
    std::sort(raw.begin(), raw.end());
    // Medians (of an even count: the mean of the middle two).
    auto median = [](const std::vector<double> &v) { return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2; };
    double e = median(engine) / static_cast<double>(msgs), b = median(raw) / static_cast<double>(msgs);
    std::printf("notifications a round: raw %zu, engine %lu (overruns %lu); cache after the rounds: %zu routes\n", msgs,
                counted, lost, cached);
    std::printf("raw read and parse: %.0f ns per notification\n", b);
    std::printf("engine (cache of 1M): %.0f ns per notification\n", e);
    std::printf("ratio engine / raw: %.2f\n", e / b);
    netlink_exit();
    ruztest::pump_until([] { return netlink_is_exit_complete() == 1; });
    return 0;
}
