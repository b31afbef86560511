// Cache loading: netlink_init (four dumps into the cache) against a raw reader of the same four
// dumps with the same receive buffer size, in a private network namespace with 2,000 interfaces
// (veth pairs and bridges) and 20,000 addresses. Prints the ratio and the cache's memory per record.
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
#include "netlink/link.h"
#include "nl/nlmsg.h"
#include "nlbench.h"
#include "ruztest.h"

using namespace ruz;
using nlbench::Clock;

namespace {

constexpr int kVethPairs = 900;   // 1,800 interfaces
constexpr int kBridges = 200;     // 2,000 with the bridges
// Half are IPv4 and half IPv6, so this has to stay even for the printed total to hold.
constexpr int kAddrsPerIf = 10;   // 20,000 addresses

// Writes one batch file for links and one for addresses, with the process id in the names so that
// parallel runs don't collide. Both files are removed whether or not ip succeeds; false means one
// of the batches failed.
bool build_namespace() {
    std::string batch;
    for (int i = 0; i < kVethPairs; ++i)
        batch += "link add va" + std::to_string(i) + " type veth peer name vb" + std::to_string(i) + "\n";
    for (int i = 0; i < kBridges; ++i) batch += "link add br" + std::to_string(i) + " type bridge\n";
    const std::string links_file = "/tmp/netlink_load_links." + std::to_string(getpid());
    const std::string addrs_file = "/tmp/netlink_load_addrs." + std::to_string(getpid());
    std::ofstream(links_file) << batch;
    batch.clear();
    // Maps a flat index to an interface name: 0 to 899 are va, 900 to 1799 vb, and the rest
    // bridges, so 1234 is vb334 and 1850 is br50.
    auto name = [](int i) {
        if (i < kVethPairs) return "va" + std::to_string(i);
        if (i < 2 * kVethPairs) return "vb" + std::to_string(i - kVethPairs);
        return "br" + std::to_string(i - 2 * kVethPairs);
    };
    for (int i = 0; i < 2 * kVethPairs + kBridges; ++i) {
        for (int k = 0; k < kAddrsPerIf / 2; ++k) {
            batch += "addr add 10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "." +
                     std::to_string(k + 1) + "/24 dev " + name(i) + "\n";
            // The decimal index is read as a hex group, which stays valid and unique up to four
            // digits. With nodad the address skips duplicate address detection and is usable at
            // once.
            batch += "addr add fd00:" + std::to_string(i) + "::" + std::to_string(k + 1) + "/64 dev " + name(i) +
                     " nodad\n";
        }
    }
    std::ofstream(addrs_file) << batch;
    // Links must exist before addresses can name them, hence the order and the &&.
    bool ok = ruztest::sh("ip -batch " + links_file + " && ip -batch " + addrs_file).status == 0;
    unlink(links_file.c_str());
    unlink(addrs_file.c_str());
    return ok;
}

}  // namespace

int main() {
    // A nonzero result is the exit status to pass on, 77 when not run as root.
    if (int rc = nlbench::enter_namespace("netlink_load")) return rc;
    std::printf("building the namespace (%d interfaces, %d addresses)...\n", 2 * kVethPairs + kBridges,
                (2 * kVethPairs + kBridges) * kAddrsPerIf);
    if (!build_namespace()) {
        std::printf("ip -batch failed\n");
        return 1;
    }
    netlink_ctx *ctx = netlink_ctx_get();
    ruztest::LogCapture log;
    const int reps = 7;
    std::vector<double> engine, raw;
    size_t messages = 0, links = 0, addrs4 = 0, addrs6 = 0, bytes = 0;
    long rss_delta = 0;
    for (int r = 0; r < reps; ++r) {
        // Raw read and netlink_init alternate, so a change in machine load touches both. The raw
        // reader borrows the context's buffer sizes to keep the comparison even.
        raw.push_back(nlbench::raw_dump_read(ctx->recv_bufsize, ctx->so_rcvbuf, messages));
        long rss0 = nlbench::rss_kib();
        auto t0 = Clock::now();
        if (netlink_init() != 0) {
            std::printf("netlink_init failed\n");
            return 1;
        }
        engine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (r == 0) rss_delta = nlbench::rss_kib() - rss0;  // later runs reuse the freed memory
        // Reset in each repetition, so the printed counts are those of the last run and not a sum
        // over seven.
        links = addrs4 = addrs6 = 0;
        for (rtm_link *l = ctx->links; l; l = list_next(l)) {
            ++links;
            for (rtm_ipaddr *a = l->ipaddrs; a; a = list_next(a)) ++addrs4;
            for (rtm_ip6addr *a = l->ip6addrs; a; a = list_next(a)) ++addrs6;
        }
        // Has to be read while the cache is still loaded, before netlink_exit.
        bytes = slab_bytes_in_use(kRecordSource);
        netlink_exit();
        // The exit finishes on the event loop, so it is pumped until complete before the next
        // repetition calls netlink_init again.
        ruztest::pump_until([] { return netlink_is_exit_complete() == 1; });
    }
    std::sort(engine.begin(), engine.end());
    std::sort(raw.begin(), raw.end());
    // With seven sorted values, index 3 is the true median; an even reps would pick the upper of
    // the middle two.
    double e = engine[reps / 2], b = raw[reps / 2];
    std::printf("raw read of the four dumps: %.1f ms (%zu messages, median of %d)\n", b, messages, reps);
    std::printf("netlink_init:               %.1f ms (median of %d)\n", e, reps);
    std::printf("ratio netlink_init / raw:   %.2f\n", e / b);
    std::printf("cached: %zu interfaces, %zu IPv4 and %zu IPv6 addresses; %zu bytes of records\n", links, addrs4,
                addrs6, bytes);
    std::printf("record sizes: rtm_link %zu, rtm_ipaddr %zu, rtm_ip6addr %zu bytes\n", sizeof(rtm_link),
                sizeof(rtm_ipaddr), sizeof(rtm_ip6addr));
    // The address figure averages both families: the bytes left after the link records, divided by
    // the IPv4 and IPv6 counts together.
    std::printf("allocated per interface %.1f bytes, per address %.1f bytes (records only)\n",
                static_cast<double>(links * sizeof(rtm_link)) / static_cast<double>(links),
                static_cast<double>(bytes - links * sizeof(rtm_link)) / static_cast<double>(addrs4 + addrs6));
    // The growth comes from the first repetition, the counts from the last. For example, 4,400 KiB
    // over 22,000 records would print 204.8 bytes.
    std::printf("resident memory of the loaded cache: %ld KiB, %.1f bytes per record (allocator overhead included)\n",
                rss_delta, 1024.0 * static_cast<double>(rss_delta) / static_cast<double>(links + addrs4 + addrs6));
    return 0;
}
