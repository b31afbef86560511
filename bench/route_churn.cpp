// Route churn on a full table: 10,000 route additions and their 10,000 deletions, as the kernel
// notified them, processed by the engine while its cache holds 1,000,000 routes, against a raw
// reader of the same notifications (the message walk and the attribute parse, nothing kept). The
// notifications are captured once from the kernel in a private network namespace and replayed
// from memory to both, so neither pays for the kernel.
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

// The kernel's notifications of kChurn additions and then their deletions, as datagrams.
std::vector<std::vector<uint8_t>> capture() {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    int big = 64 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_ROUTE;
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    std::string adds, dels;
    for (int i = 0; i < kChurn; ++i) {
        std::string p = v4((12u << 24) + (static_cast<uint32_t>(i) << 8)) + "/24";
        adds += "route add blackhole " + p + " table 100\n";
        dels += "route del blackhole " + p + " table 100\n";
    }
    batch(adds + dels);
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> buf(8192);
    for (int got = 0; got < 2 * kChurn;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        out.emplace_back(buf.begin(), buf.begin() + n);
        for (nl::MsgCursor c(nl::Bytes(buf.data(), static_cast<size_t>(n))); c.ok(); c.next()) ++got;
    }
    close(fd);
    return out;
}

size_t raw_walk(const std::vector<std::vector<uint8_t>> &datagrams) {
    size_t messages = 0;
    for (const auto &d : datagrams) {
        for (nl::MsgCursor c(nl::Bytes(d.data(), d.size())); c.ok(); c.next()) {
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
    std::vector<std::vector<uint8_t>> datagrams = capture();
    ruztest::LogCapture log;
    netlink_want_all_routes();
    if (netlink_init() != 0) return 1;
    netlink_ctx *ctx = netlink_ctx_get();
    size_t cached = 0;
    for (rtm_route *r = ctx->routes; r; r = list_next(r)) ++cached;
    std::printf("cache: %zu IPv4 routes; replaying %zu datagrams of notifications\n", cached, datagrams.size());

    const int reps = 7;
    std::vector<double> engine, raw;
    size_t msgs = 0, after = 0;
    for (int r = 0; r < reps; ++r) {
        auto t0 = Clock::now();
        msgs = raw_walk(datagrams);
        raw.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
        unsigned long before = ctx->monitor.route_msgs;
        t0 = Clock::now();
        {
            EngineLock lock(ctx);
            for (const auto &d : datagrams) netlink_dispatch_datagram(ctx, &ctx->monitor, nl::Bytes(d.data(), d.size()));
        }
        engine.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
        after = ctx->monitor.route_msgs - before;
    }
    cached = 0;
    for (rtm_route *r = ctx->routes; r; r = list_next(r)) ++cached;
    std::sort(engine.begin(), engine.end());
    std::sort(raw.begin(), raw.end());
    double e = engine[reps / 2] / static_cast<double>(msgs), b = raw[reps / 2] / static_cast<double>(msgs);
    std::printf("notifications: %zu (engine counted %zu per replay); cache after the replays: %zu routes\n", msgs,
                after, cached);
    std::printf("raw walk and parse: %.0f ns per notification\n", b);
    std::printf("engine (cache of 1M): %.0f ns per notification\n", e);
    std::printf("ratio engine / raw: %.2f\n", e / b);
    netlink_exit();
    ruztest::pump_until([] { return netlink_is_exit_complete() == 1; });
    return 0;
}
