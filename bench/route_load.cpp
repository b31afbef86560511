// Route cache loading at the scale of a full routing table: netlink_init (with want_all_routes)
// against a raw reader of the same four dumps with the same receive buffer size, with 100,000 and
// then 1,000,000 IPv4 routes in table 100 plus 100,000 IPv6 routes, in a private network
// namespace. Prints both ratios, the 1M/100k time ratio (10 for linear growth, about 12 for
// n log n) and the memory per cached IPv4 route.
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
#include "netlink/nlmsg.h"
#include "netlink/route.h"
#include "nlbench.h"
#include "ruztest.h"

using namespace ruz;
using nlbench::Clock;

namespace {

// Adds IPv4 blackhole routes [from, to) to table 100 (a /32 each, 11.0.0.0 upwards).
bool add_v4(int from, int to) {
    const std::string file = "/tmp/route_load." + std::to_string(getpid());
    {
        std::ofstream f(file);
        for (int i = from; i < to; ++i) {
            uint32_t a = (11u << 24) + static_cast<uint32_t>(i);
            f << "route add blackhole " << (a >> 24) << '.' << ((a >> 16) & 255) << '.' << ((a >> 8) & 255) << '.'
              << (a & 255) << "/32 table 100\n";
        }
    }
    bool ok = ruztest::sh("ip -batch " + file).status == 0;
    unlink(file.c_str());
    return ok;
}

bool add_v6(int n) {
    const std::string file = "/tmp/route_load6." + std::to_string(getpid());
    {
        std::ofstream f(file);
        char b[96];
        for (int i = 0; i < n; ++i) {
            std::snprintf(b, sizeof b, "route add blackhole 2001:db8:%x:%x::/64 table 100\n", i >> 16, i & 0xffff);
            f << b;
        }
    }
    bool ok = ruztest::sh("ip -6 -batch " + file).status == 0;
    unlink(file.c_str());
    return ok;
}

struct Result {
    double engine_ms, raw_ms;
    size_t routes, routes6, messages, bytes;
    long rss_kib;
};

Result measure(netlink_ctx *ctx, int reps) {
    std::vector<double> engine, raw;
    Result r{};
    for (int i = 0; i < reps; ++i) {
        raw.push_back(nlbench::raw_dump_read(ctx->recv_bufsize, ctx->so_rcvbuf, r.messages));
        long rss0 = nlbench::rss_kib();
        auto t0 = Clock::now();
        if (netlink_init() != 0) std::printf("netlink_init failed\n");
        engine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (i == 0) r.rss_kib = nlbench::rss_kib() - rss0;
        r.routes = r.routes6 = 0;
        for (rtm_route *p = ctx->routes; p; p = list_next(p)) ++r.routes;
        for (rtm_route6 *p = ctx->routes6; p; p = list_next(p)) ++r.routes6;
        r.bytes = static_cast<size_t>(slab_bytes_in_use(kRecordSource));
        netlink_exit();
        ruztest::pump_until([] { return netlink_is_exit_complete() == 1; });
    }
    std::sort(engine.begin(), engine.end());
    std::sort(raw.begin(), raw.end());
    r.engine_ms = engine[engine.size() / 2];
    r.raw_ms = raw[raw.size() / 2];
    return r;
}

void print(const char *name, const Result &r) {
    std::printf("%s: %zu IPv4 + %zu IPv6 routes cached (%zu messages)\n", name, r.routes, r.routes6, r.messages);
    std::printf("  raw read %.1f ms, netlink_init %.1f ms, ratio %.2f\n", r.raw_ms, r.engine_ms, r.engine_ms / r.raw_ms);
    std::printf("  allocated %.1f bytes per cached route (records with their index hooks); resident growth %.1f "
                "bytes per route (allocator overhead included)\n",
                static_cast<double>(r.bytes) / static_cast<double>(r.routes + r.routes6),
                1024.0 * static_cast<double>(r.rss_kib) / static_cast<double>(r.routes + r.routes6));
}

}  // namespace

int main() {
    if (int rc = nlbench::enter_namespace("route_load")) return rc;
    netlink_want_all_routes();
    netlink_ctx *ctx = netlink_ctx_get();
    ruztest::LogCapture log;
    std::printf("adding 100,000 IPv4 and 100,000 IPv6 routes...\n");
    if (!add_v4(0, 100000) || !add_v6(100000)) return 1;
    Result small = measure(ctx, 5);
    print("100k", small);
    std::printf("adding 900,000 more IPv4 routes...\n");
    if (!add_v4(100000, 1000000)) return 1;
    Result large = measure(ctx, 3);
    print("1M", large);
    std::printf("sizeof(rtm_route) %zu, sizeof(rtm_route6) %zu bytes\n", sizeof(rtm_route), sizeof(rtm_route6));
    std::printf("time ratio 1M / 100k: netlink_init %.2f, raw read %.2f (routes x%.2f)\n",
                large.engine_ms / small.engine_ms, large.raw_ms / small.raw_ms,
                static_cast<double>(large.routes + large.routes6) / static_cast<double>(small.routes + small.routes6));
    return 0;
}
