// Route cache loading at the scale of a full routing table: netlink_init (with want_all_routes)
// against a raw reader of the same four dumps with the same receive buffer size, with 100,000 and
// then 1,000,000 IPv4 routes in table 100 plus 100,000 IPv6 routes, in a private network
// namespace. Cold: the first load in a fresh process (the one a starting daemon pays), each in a
// process of its own started from this one; warm: repeated loads in this process. Prints the
// ratios, the 1M/100k time ratio (10 for linear growth, about 12 for n log n), the resident growth
// per cached route, and the resident memory once every route is deleted from the cache again.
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
#include "nl/nlmsg.h"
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
    double engine_ms = 0, raw_ms = 0;
    size_t routes = 0, routes6 = 0, messages = 0;
};

size_t count_routes(netlink_ctx *ctx, size_t *routes6) {
    size_t n = 0;
    for (rtm_route *p = ctx->routes; p; p = list_next(p)) ++n;
    *routes6 = 0;
    for (rtm_route6 *p = ctx->routes6; p; p = list_next(p)) ++*routes6;
    return n;
}

void exit_engine() {
    netlink_exit();
    ruztest::pump_until([] { return netlink_is_exit_complete() == 1; });
}

// Repeated loads in this process (one unmeasured load first): medians.
Result warm(netlink_ctx *ctx, int reps) {
    std::vector<double> engine, raw;
    Result r;
    if (netlink_init() != 0) std::printf("netlink_init failed\n");
    exit_engine();
    for (int i = 0; i < reps; ++i) {
        raw.push_back(nlbench::raw_dump_read(ctx->recv_bufsize, ctx->so_rcvbuf, r.messages));
        auto t0 = Clock::now();
        if (netlink_init() != 0) std::printf("netlink_init failed\n");
        engine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        r.routes = count_routes(ctx, &r.routes6);
        exit_engine();
    }
    std::sort(engine.begin(), engine.end());
    std::sort(raw.begin(), raw.end());
    r.engine_ms = engine[engine.size() / 2];
    r.raw_ms = raw[raw.size() / 2];
    return r;
}

// One cold load, in this process just started: the raw read, then the first netlink_init. With
// flush, the kernel then flushes table 100 and the cache follows it. Prints one line for the
// parent.
int cold_child(bool flush) {
    netlink_want_all_routes();
    netlink_ctx *ctx = netlink_ctx_get();
    ruztest::LogCapture log;
    size_t messages = 0;
    double raw = nlbench::raw_dump_read(ctx->recv_bufsize, ctx->so_rcvbuf, messages);
    const long rss0 = nlbench::rss_kib(), anon0 = nlbench::rss_anon_kib();
    auto t0 = Clock::now();
    if (netlink_init() != 0) return 1;
    const double engine = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const long rss1 = nlbench::rss_kib();
    size_t routes6 = 0, routes = count_routes(ctx, &routes6);
    long rss2 = 0, anon2 = 0;
    if (flush) {
        // Every cached route goes the way a deletion notification takes it (unlinked, reported,
        // freed), as when the kernel flushes the table.
        {
            EngineLock lock(ctx);
            routes_schedule_all(ctx);
        }
        size_t left6 = 0;
        if (count_routes(ctx, &left6) || left6) {
            std::printf("flush: the cache still holds %zu IPv4 and %zu IPv6 routes\n", count_routes(ctx, &left6), left6);
            return 1;
        }
        rss2 = nlbench::rss_kib();
        anon2 = nlbench::rss_anon_kib();
    }
    exit_engine();
    std::printf("cold %.3f %.3f %zu %zu %zu %ld %ld %ld %ld %ld %ld %ld\n", raw, engine, messages, routes, routes6, rss0,
                rss1, rss2, anon0, anon2, nlbench::rss_kib(), nlbench::rss_anon_kib());
    return 0;
}

struct Cold {
    Result r;
    long rss_before_kib = 0, rss_growth_kib = 0, rss_flushed_kib = 0, anon_before_kib = 0, anon_flushed_kib = 0;
    long rss_exited_kib = 0, anon_exited_kib = 0;
};

// Cold loads in fresh processes: medians of the times, the resident growth of the first.
Cold cold(int reps, bool flush_last) {
    std::vector<double> engine, raw;
    Cold c;
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return c;
    for (int i = 0; i < reps; ++i) {
        const bool flush = flush_last && i == reps - 1;
        const std::string cmd = std::string("'") + self + "' --cold" + (flush ? " flush" : "");
        FILE *f = popen(cmd.c_str(), "r");
        char line[256] = {};
        if (!f || !fgets(line, sizeof line, f) || std::strncmp(line, "cold ", 5) != 0) {
            std::printf("cold load failed%s%s", line[0] ? ": " : "\n", line);
            if (f) pclose(f);
            continue;
        }
        pclose(f);
        double e = 0, r = 0;
        long rss0 = 0, rss1 = 0, rss2 = 0, anon0 = 0, anon2 = 0, rss3 = 0, anon3 = 0;
        if (std::sscanf(line, "cold %lf %lf %zu %zu %zu %ld %ld %ld %ld %ld %ld %ld", &r, &e, &c.r.messages,
                        &c.r.routes, &c.r.routes6, &rss0, &rss1, &rss2, &anon0, &anon2, &rss3, &anon3) != 12)
            continue;
        raw.push_back(r);
        engine.push_back(e);
        if (i == 0) c.rss_growth_kib = rss1 - rss0;
        if (flush) {
            c.rss_before_kib = rss0;
            c.rss_flushed_kib = rss2;
            c.anon_before_kib = anon0;
            c.anon_flushed_kib = anon2;
            c.rss_exited_kib = rss3;
            c.anon_exited_kib = anon3;
        }
    }
    if (engine.empty()) return c;
    std::sort(engine.begin(), engine.end());
    std::sort(raw.begin(), raw.end());
    c.r.engine_ms = engine[engine.size() / 2];
    c.r.raw_ms = raw[raw.size() / 2];
    return c;
}

void print(const char *name, const char *how, const Result &r) {
    std::printf("%s %s: %zu IPv4 + %zu IPv6 routes cached (%zu messages)\n", name, how, r.routes, r.routes6,
                r.messages);
    std::printf("  raw read %.1f ms, netlink_init %.1f ms, ratio %.2f\n", r.raw_ms, r.engine_ms,
                r.engine_ms / r.raw_ms);
}

void print_memory(const Cold &c) {
    const double growth = 1024.0 * static_cast<double>(c.rss_growth_kib);
    const size_t slot6 = slab_pool_slot_size(sizeof(rtm_route6));
    std::printf("  resident growth %.1f bytes per cached route; per IPv4 route %.1f (the IPv6 records' %zu-byte "
                "slots taken out)\n",
                growth / static_cast<double>(c.r.routes + c.r.routes6),
                (growth - static_cast<double>(c.r.routes6 * slot6)) / static_cast<double>(c.r.routes), slot6);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "--cold") == 0) return cold_child(argc > 2 && !std::strcmp(argv[2], "flush"));
    if (int rc = nlbench::enter_namespace("route_load")) return rc;
    netlink_want_all_routes();
    netlink_ctx *ctx = netlink_ctx_get();
    ruztest::LogCapture log;
    std::printf("receive buffer %zu bytes (the raw reader uses the same)\n", ctx->recv_bufsize);
    std::printf("adding 100,000 IPv4 and 100,000 IPv6 routes...\n");
    if (!add_v4(0, 100000) || !add_v6(100000)) return 1;
    Cold small_cold = cold(3, false);
    print("100k", "cold", small_cold.r);
    print_memory(small_cold);
    Result small = warm(ctx, 5);
    print("100k", "warm", small);
    std::printf("adding 900,000 more IPv4 routes...\n");
    if (!add_v4(100000, 1000000)) return 1;
    Result large = warm(ctx, 3);
    print("1M", "warm", large);
    Cold large_cold = cold(3, true);
    print("1M", "cold", large_cold.r);
    print_memory(large_cold);
    std::printf("sizeof(rtm_route) %zu (slot %zu), sizeof(rtm_route6) %zu (slot %zu) bytes\n", sizeof(rtm_route),
                slab_pool_slot_size(sizeof(rtm_route)), sizeof(rtm_route6), slab_pool_slot_size(sizeof(rtm_route6)));
    std::printf("time ratio 1M / 100k: netlink_init cold %.2f, warm %.2f; raw read %.2f (routes x%.2f)\n",
                large_cold.r.engine_ms / small_cold.r.engine_ms, large.engine_ms / small.engine_ms,
                large.raw_ms / small.raw_ms,
                static_cast<double>(large.routes + large.routes6) / static_cast<double>(small.routes + small.routes6));
    if (large_cold.rss_before_kib) {
        auto change = [](long now, long before) {
            return 100.0 * static_cast<double>(now - before) / static_cast<double>(before);
        };
        std::printf("resident before the load %ld KiB (anonymous %ld); with every route deleted from the cache %ld KiB "
                    "(%+.1f%%; anonymous %ld, %+ld KiB); after netlink_exit %ld KiB (%+.1f%%; anonymous %ld, %+ld KiB)\n",
                    large_cold.rss_before_kib, large_cold.anon_before_kib, large_cold.rss_flushed_kib,
                    change(large_cold.rss_flushed_kib, large_cold.rss_before_kib), large_cold.anon_flushed_kib,
                    large_cold.anon_flushed_kib - large_cold.anon_before_kib, large_cold.rss_exited_kib,
                    change(large_cold.rss_exited_kib, large_cold.rss_before_kib), large_cold.anon_exited_kib,
                    large_cold.anon_exited_kib - large_cold.anon_before_kib);
    }
    return 0;
}
