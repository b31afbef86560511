// Route requests: 10,000 netlink_route_add calls, until every one is answered, against "ip -batch"
// adding the same 10,000 routes, in a private network namespace. Prints the ratio.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include <ruzovivirevo/netlink.h>
#include <ulkcsock.h>

#include "netlink/ctx.h"
#include "nlbench.h"
#include "ruztest.h"

using nlbench::Clock;

namespace {

// Bounded by the address layout: the last index, 9999, shifts to 39996, which still fits in the
// low 16 bits. From 16384 on, the shifted index would run into the 100 of 10.100.
constexpr int kRoutes = 10000;

// Gives each index a /30 of its own by stepping four addresses, so no two routes collide. Index
// 300 gives 1200, that is 10.100.4.176. The result is in host order, and callers apply htonl.
uint32_t dst_of(int i) { return (10u << 24) | (100u << 16) | static_cast<uint32_t>(i) << 2; }

size_t routes_in_kernel() {
    return ruztest::ip_json("route show proto static").size();
}

}  // namespace

int main() {
    // Has to come first: the links, the routes and the flushes below all act on the current
    // network namespace.
    if (int rc = nlbench::enter_namespace("route_add")) return rc;
    ruztest::sh("ip link add v0 type veth peer name v1 && ip link set v0 up && "
                "ip link set v1 up");
    const std::string file = "/tmp/route_add." + std::to_string(getpid());
    {
        // The inner scope closes the stream, so the whole file is written out before ip reads it.
        std::ofstream f(file);
        for (int i = 0; i < kRoutes; ++i) {
            in_addr a{htonl(dst_of(i))};
            f << "route add " << inet_ntoa(a) << "/30 dev v0 proto static\n";
        }
    }
    ruztest::LogCapture log;
    if (netlink_init() != 0) return 1;
    ruz::netlink_ctx *ctx = ruz::netlink_ctx_get();
    const int reps = 5;
    std::vector<double> lib, ip;
    for (int r = 0; r < reps; ++r) {
        auto t0 = Clock::now();
        ruztest::sh("ip -batch " + file);
        ip.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (routes_in_kernel() != kRoutes) std::printf("ip -batch: %zu routes\n", routes_in_kernel());
        ruztest::sh("ip route flush proto static");
        // Takes in the notifications left by ip's additions and the flush, so that this backlog is
        // not charged to the library's time.
        netlink_poll();

        t0 = Clock::now();
        for (int i = 0; i < kRoutes; ++i) netlink_route_add(htonl(dst_of(i)), htonl(0xfffffffcu), 0, 0, "v0", 4);
        // An empty sentreqs list means that no request still waits for its answer. The wait is
        // bounded, so the check below looks at the list again.
        ruztest::pump_until([&] { return ctx->sentreqs == nullptr; }, 60000);
        lib.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (routes_in_kernel() != kRoutes || ctx->sentreqs)
            std::printf("library: %zu routes, answers pending: %s\n", routes_in_kernel(), ctx->sentreqs ? "yes" : "no");
        ruztest::sh("ip route flush proto static");
        netlink_poll();
    }
    unlink(file.c_str());
    std::sort(lib.begin(), lib.end());
    std::sort(ip.begin(), ip.end());
    // With five sorted times, index 2 is the median; reps has to stay odd for this to hold.
    double l = lib[reps / 2], b = ip[reps / 2];
    std::printf("ip -batch, %d route adds:          %.1f ms (median of %d)\n", kRoutes, b, reps);
    std::printf("netlink_route_add x %d, answered: %.1f ms (median of %d)\n", kRoutes, l, reps);
    std::printf("ratio library / ip -batch: %.2f\n", l / b);
    netlink_exit();
    ruztest::pump_until([] { return netlink_is_exit_complete() == 1; });
    return 0;
}
