// Resynchronisation at the scale of a full routing table: with 1,000,000 IPv4 routes cached (table
// 100, want_all_routes), a re-read of every kind when nothing changed and when 10% of the routes
// changed behind the engine's back (50,000 deleted, 50,000 new ones), against netlink_init of the
// same state in the same run. Prints both ratios (the aim: at most 1.0 and 1.2).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <linux/rtnetlink.h>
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

constexpr int kRoutes = 1000000;

std::string route(uint32_t i) {
    uint32_t a = (11u << 24) + i;
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
           "." + std::to_string(a & 255) + "/32 table 100";
}

bool batch(int from, int to, const char *verb) {
    const std::string file = "/tmp/route_resync." + std::to_string(getpid());
    {
        std::ofstream f(file);
        for (int i = from; i < to; ++i) f << "route " << verb << " blackhole " << route(static_cast<uint32_t>(i)) << "\n";
    }
    bool ok = ruztest::sh("ip -batch " + file).status == 0;
    unlink(file.c_str());
    return ok;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

size_t cached(netlink_ctx *ctx) {
    size_t n = 0;
    for (rtm_route *p = ctx->routes; p; p = list_next(p)) ++n;
    return n;
}

// netlink_init of the state as it is now, from a closed engine; milliseconds.
double init_ms(netlink_ctx *ctx) {
    netlink_exit();
    ruztest::pump_until([] { return netlink_is_exit_complete() == 1; });
    auto t0 = Clock::now();
    if (netlink_init() != 0) std::printf("netlink_init failed\n");
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    (void)ctx;
    return ms;
}

// One resynchronisation of every kind; milliseconds as the engine measured it.
double resync_ms(netlink_ctx *ctx) {
    unsigned long n = ctx->resyncs;
    netlink_resync_request(ctx, kResyncAll);
    ruztest::pump_until([&] { return ctx->resyncs > n; }, 60000);
    return static_cast<double>(ctx->resync_last_us) / 1000.0;
}

// Changes the kernel's routes while the monitor socket does not hear them.
void behind_the_back(netlink_ctx *ctx, int round) {
    int fd = csock_fileno(ctx->monitor.handle);
    int group = RTNLGRP_IPV4_ROUTE;
    setsockopt(fd, SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, &group, sizeof group);
    // Each round deletes 50,000 routes and adds 50,000 that were not there.
    int del_from = round * 50000, add_from = kRoutes + round * 50000;
    if (!batch(del_from, del_from + 50000, "del") || !batch(add_from, add_from + 50000, "add"))
        std::printf("changing the routes failed\n");
    setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group);
}

}  // namespace

int main() {
    if (int rc = nlbench::enter_namespace("route_resync")) return rc;
    netlink_want_all_routes();
    netlink_ctx *ctx = netlink_ctx_get();
    ruztest::LogCapture log;
    std::printf("adding %d IPv4 routes...\n", kRoutes);
    if (!batch(0, kRoutes, "add")) return 1;
    if (netlink_init() != 0) return 1;

    std::vector<double> init, same, changed;
    for (int i = 0; i < 3; ++i) {
        init.push_back(init_ms(ctx));
        same.push_back(resync_ms(ctx));
    }
    size_t n_same = cached(ctx);
    for (int round = 0; round < 3; ++round) {
        behind_the_back(ctx, round);
        changed.push_back(resync_ms(ctx));
        init.push_back(init_ms(ctx));
    }
    size_t n_changed = cached(ctx);
    double base = median(init);
    std::printf("%zu IPv4 routes cached; netlink_init %.1f ms (median of %zu)\n", n_same, base, init.size());
    std::printf("  resync, nothing changed: %.1f ms, ratio %.2f (aim <= 1.0)\n", median(same), median(same) / base);
    std::printf("  resync, 10%% changed:     %.1f ms, ratio %.2f (aim <= 1.2); %zu routes cached after\n",
                median(changed), median(changed) / base, n_changed);
    std::printf("  %lu resyncs\n", ctx->resyncs);
    netlink_exit();
    ruztest::pump_until([] { return netlink_is_exit_complete() == 1; });
    return 0;
}
