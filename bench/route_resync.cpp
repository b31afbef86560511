// Resynchronisation at the scale of a full routing table: with 1,000,000 IPv4 routes cached (table
// 100, want_all_routes), a re-read of every kind when nothing changed and when 10% of the routes
// changed behind the engine's back (50,000 deleted, 50,000 new ones), against netlink_init of the
// same state in the same run. Prints both ratios (the aim: at most 1.0 and 1.2). Then flaps (down,
// then up) of a link carrying 10 routes and of one carrying 100,000 beside them, in CPU time of this
// process against the CPU time of netlink_init of the same table (the aim: at most 1% and 15%).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ruzovivirevo/netlink.h>
#include <ulkcsock.h>

#include "netlink/ctx.h"
#include "netlink/link.h"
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

// CPU time of this process (user and system), milliseconds.
double cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Pumps until no re-read is pending or running.
void settle(netlink_ctx *ctx) {
    ruztest::pump_until([&] { return !ctx->resync_want && !ctx->resync_timer; }, 60000);
}

// netlink_init of the state as it is now, from a closed engine; CPU milliseconds.
double init_cpu_ms() {
    netlink_exit();
    ruztest::pump_until([] { return netlink_is_exit_complete() == 1; });
    double t0 = cpu_ms();
    if (netlink_init() != 0) std::printf("netlink_init failed\n");
    return cpu_ms() - t0;
}

// One flap of link: down, the re-read it asks for, up, the re-read it asks for; CPU milliseconds
// of this process (the ip commands run in children).
double flap_cpu_ms(netlink_ctx *ctx, const char *link) {
    double cpu = 0;
    for (const char *state : {"down", "up"}) {
        ruztest::sh(std::string("ip link set ") + link + " " + state);
        const bool up = std::string(state) == "up";
        double t0 = cpu_ms();
        // The link's message read (it asks for the re-read), then the re-read done.
        ruztest::pump_until([&] {
            for (rtm_link *l = ctx->links; l; l = list_next(l))
                if (std::strcmp(l->name, link) == 0) return ((l->flags & IFF_UP) != 0) == up;
            return false;
        });
        settle(ctx);
        cpu += cpu_ms() - t0;
    }
    return cpu;
}

// Links f0 (10 routes) and f1 (100,000 routes) beside the table, each the end of a veth pair.
bool flap_links() {
    if (ruztest::sh("ip link add f0 type veth peer name f0p && ip link add f1 type veth peer name f1p && "
                    "for d in f0 f0p f1 f1p; do ip link set $d up; done && ip addr add 10.251.0.1/24 dev f0 && "
                    "ip addr add 10.252.0.1/24 dev f1").status != 0)
        return false;
    const std::string file = "/tmp/route_resync_flap." + std::to_string(getpid());
    {
        std::ofstream f(file);
        for (uint32_t i = 0; i < 10; ++i) f << "route add 12.0.0." << i << "/32 via 10.251.0.2 table 100\n";
        for (uint32_t i = 0; i < 100000; ++i)
            f << "route add 13." << (i >> 16) << "." << ((i >> 8) & 255) << "." << (i & 255) << "/32 via 10.252.0.2 table 100\n";
    }
    bool ok = ruztest::sh("ip -batch " + file).status == 0;
    unlink(file.c_str());
    return ok;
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

    // The flaps restore what they take (the kernel brings a link's routes back with it only when
    // they are its own): their routes are added again after each.
    if (!flap_links()) {
        std::printf("making the flap links failed\n");
        return 1;
    }
    std::vector<double> init_cpu, flap10, flap100k;
    for (int i = 0; i < 3; ++i) {
        init_cpu.push_back(init_cpu_ms());
        settle(ctx);
        flap10.push_back(flap_cpu_ms(ctx, "f0"));
        flap100k.push_back(flap_cpu_ms(ctx, "f1"));
        ruztest::sh("ip link del f0; ip link del f1");
        settle(ctx);
        if (!flap_links()) return 1;
        settle(ctx);
    }
    const double cpu_base = median(init_cpu);
    std::printf("%zu IPv4 routes cached; netlink_init %.1f ms of CPU (median of 3)\n", cached(ctx), cpu_base);
    std::printf("  flap of a 10-route link:      %.1f ms of CPU, ratio %.3f (aim <= 0.01)\n", median(flap10),
                median(flap10) / cpu_base);
    std::printf("  flap of a 100,000-route link: %.1f ms of CPU, ratio %.3f (aim <= 0.15)\n", median(flap100k),
                median(flap100k) / cpu_base);
    ruztest::sh("ip link del f0; ip link del f1");
    netlink_exit();
    ruztest::pump_until([] { return netlink_is_exit_complete() == 1; });
    return 0;
}
