// Route look-up at the scale of a full routing table: 1,000,000 cached IPv4 routes over three tables
// and a spread of prefix lengths (and 100,000 IPv6 routes), in a private network namespace. Mean
// time of netlink_find_route over 100,000 random addresses against the plain list walk (the
// look-up's definition, on a sample: it reads up to the whole list per address) and against the
// kernel's own answer to an RTM_GETROUTE for the same addresses (a raw socket, one query at a
// time). The index look-up alone (without the check for pending notifications that
// netlink_find_route makes first) is printed too, against a plain hash per table and prefix
// length probed longest first (the IPv4 baseline of the probe); the ways of checking the monitor
// socket for something pending, with nothing pending, against netlink_find_route's whole call;
// and the engine's memory per route.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ruzovivirevo/netlink.h>
#include <ulkcsock.h>

#include "netlink/ctx.h"
#include "nl/nlmsg.h"
#include "netlink/route.h"
#include "netlink/runhash.h"
#include "nlbench.h"
#include "ruztest.h"

using namespace ruz;
using nlbench::Clock;

namespace {

// The list walk gets far fewer probes because each may read the whole list: 200 probes over
// 1,000,000 routes are already up to 200 million steps.
constexpr int kRoutes4 = 1000000, kRoutes6 = 100000, kProbes = 100000, kWalkProbes = 200;

// Prefix lengths of a full table, most of them /24 (length, weight).
constexpr std::pair<int, int> kLengths4[] = {{8, 1}, {12, 1}, {16, 4}, {18, 2}, {19, 3}, {20, 5}, {21, 5},
                                             {22, 10}, {23, 9}, {24, 56}, {28, 1}, {32, 3}};
// No length is below 29, so clearing host bits never touches the leading 2001 that add_routes6 and
// probes6 both set.
constexpr std::pair<int, int> kLengths6[] = {{29, 2}, {32, 15}, {36, 3}, {40, 5}, {44, 8}, {48, 60}, {56, 3}, {64, 4}};
// Tables and their share of the routes.
constexpr std::pair<int, int> kTables[] = {{254, 70}, {100, 20}, {200, 10}};

// Weighted draw: x starts in 0 to total - 1 and loses each weight in turn until it falls inside
// one. With kTables, x = 75 passes the 70 of table 254, leaving 5, which is below 20, so table 100
// is chosen.
template <size_t N>
int pick(std::mt19937 &rng, const std::pair<int, int> (&weights)[N]) {
    int total = 0;
    for (const auto &w : weights) total += w.second;
    int x = static_cast<int>(rng() % static_cast<unsigned>(total));
    for (const auto &w : weights) {
        if (x < w.second) return w.first;
        x -= w.second;
    }
    return weights[N - 1].first;
}

// The bits of dst past len are zero, which lets probes4 put a host part in with a plain OR.
struct Prefix4 {
    uint32_t dst;  // host order
    int len;
};
// The address bytes are in network order, as inet_ntop and the look-ups take them, with the bits
// past len cleared.
struct Prefix6 {
    std::array<uint8_t, 16> dst;
    int len;
};

// Copies the text out of inet_ntoa's static buffer, which the next call overwrites.
std::string text4(uint32_t host) {
    in_addr a{htonl(host)};
    return inet_ntoa(a);
}

bool batch(const std::string &lines, const char *name) {
    const std::string file = std::string("/tmp/route_lookup.") + name + "." + std::to_string(getpid());
    // The temporary stream is destroyed at the end of this statement, so the file is complete and
    // closed before ip opens it.
    std::ofstream(file) << lines;
    bool ok = ruztest::sh("ip -force -batch " + file + " >/dev/null 2>&1").status == 0;
    unlink(file.c_str());
    return ok;
}

// The routes, in the kernel (on v0) and returned for making the probes.
std::vector<Prefix4> add_routes4(std::mt19937 &rng) {
    std::vector<Prefix4> out;
    std::string lines;
    // The same prefix and table can be drawn twice. "route replace" then leaves one route instead
    // of failing, so the cache may hold fewer than kRoutes4 of these.
    for (int i = 0; i < kRoutes4; ++i) {
        int len = pick(rng, kLengths4), table = pick(rng, kTables);
        // A /20 gives 0xfffff000. The length must be at least 1, since a shift by 32 is undefined;
        // the shortest in kLengths4 is 8.
        uint32_t m = ~0u << (32 - len);
        // Public space: 1.0.0.0 to 223.255.255.255, not 10/8 (the test links) nor 127/8.
        uint32_t dst;
        // Draws again until the first octet is allowed. Every length is at least 8, so the mask
        // leaves that octet whole and the test on the masked value is enough.
        do dst = static_cast<uint32_t>(rng()) & m;
        while ((dst >> 24) == 0 || (dst >> 24) >= 224 || (dst >> 24) == 10 || (dst >> 24) == 127);
        out.push_back({dst, len});
        lines += "route replace " + text4(dst) + "/" + std::to_string(len) + " dev v0 table " + std::to_string(table) +
                 "\n";
        // Limits the text held in memory. A line takes at most 50 bytes, so a million routes come
        // to at most 50 MB and go in a single batch; a larger kRoutes4 would be split.
        if (lines.size() > (64 << 20)) {
            if (!batch(lines, "4")) return {};
            lines.clear();
        }
    }
    lines += "route replace default via 10.1.0.2\n";
    if (!batch(lines, "4")) return {};
    return out;
}

std::vector<Prefix6> add_routes6(std::mt19937 &rng) {
    std::vector<Prefix6> out;
    std::string lines;
    for (int i = 0; i < kRoutes6; ++i) {
        int len = pick(rng, kLengths6), table = pick(rng, kTables);
        Prefix6 p{{0x20, 0x01}, len};
        for (size_t b = 2; b < 16; ++b) p.dst[b] = static_cast<uint8_t>(rng());
        // Clears the host bits one at a time, counting from the top bit of byte 0. For a /36 the
        // first is bit 36: byte 4, mask 0x08, so the upper half of that byte stays.
        for (int bit = len; bit < 128; ++bit)
            p.dst[static_cast<size_t>(bit / 8)] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
        out.push_back(p);
        char b[64];
        inet_ntop(AF_INET6, p.dst.data(), b, sizeof b);
        lines += std::string("route replace ") + b + "/" + std::to_string(len) + " dev v0 table " +
                 std::to_string(table) + "\n";
    }
    lines += "route replace default via fd00:1::2\n";
    if (!batch(lines, "6")) return {};
    return out;
}

// Half the probes inside a random route's prefix, half anywhere.
std::vector<uint32_t> probes4(std::mt19937 &rng, const std::vector<Prefix4> &routes) {
    std::vector<uint32_t> out;
    for (int i = 0; i < kProbes; ++i) {
        if (i % 2) {
            out.push_back(htonl(static_cast<uint32_t>(rng())));
        } else {
            // Needs a non-empty list, as the remainder by zero is undefined; main stops before
            // this if adding the routes failed.
            const Prefix4 &p = routes[rng() % routes.size()];
            // A /24 keeps the low 8 random bits. A /32 is handled apart because shifting a 32-bit
            // value by 32 is undefined.
            uint32_t host = p.len == 32 ? 0 : static_cast<uint32_t>(rng()) & (~0u >> p.len);
            out.push_back(htonl(p.dst | host));
        }
    }
    return out;
}

// Even probes lie inside a random route's prefix. The odd ones stay random after the leading 2001,
// so they are spread over 2001::/16 and not over the whole IPv6 space.
std::vector<std::array<uint8_t, 16>> probes6(std::mt19937 &rng, const std::vector<Prefix6> &routes) {
    std::vector<std::array<uint8_t, 16>> out;
    for (int i = 0; i < kProbes; ++i) {
        std::array<uint8_t, 16> a{0x20, 0x01};
        for (size_t b = 2; b < 16; ++b) a[b] = static_cast<uint8_t>(rng());
        if (i % 2 == 0) {
            const Prefix6 &p = routes[rng() % routes.size()];
            for (int bit = 0; bit < p.len; ++bit) {
                uint8_t m = static_cast<uint8_t>(0x80u >> (bit % 8));
                size_t at = static_cast<size_t>(bit / 8);
                // Replaces one bit of the random address with the prefix's bit and leaves the
                // other seven alone; after p.len rounds the address lies inside the prefix.
                a[at] = static_cast<uint8_t>((a[at] & ~m) | (p.dst[at] & m));
            }
        }
        out.push_back(a);
    }
    return out;
}

// Mean nanoseconds of fn over the first n probes; found counts the covered ones.
template <class P, class Fn>
double mean_ns(const std::vector<P> &probes, size_t n, Fn fn, size_t &found) {
    found = 0;
    auto t0 = Clock::now();
    // Counting the hits uses each result, so the calls cannot be dropped as dead code. n must be
    // above zero and at most probes.size(); the loop's own small cost is part of the mean.
    for (size_t i = 0; i < n; ++i) found += fn(probes[i]) ? 1 : 0;
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(n);
}

// The kernel's own look-up: one RTM_GETROUTE and its answer per address, on a raw socket.
class KernelQuery {
public:
    // The socket joins no multicast group, so route notifications do not mix with the answers. It
    // is also blocking, so recv in ask waits for the kernel's reply.
    KernelQuery() {
        fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        sockaddr_nl sa{};
        sa.nl_family = AF_NETLINK;
        bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    }
    ~KernelQuery() { close(fd_); }
    // One request and one reply per call, so the time covers a full round trip through the socket.
    // An address the kernel has no route for brings an error message, whose type is not
    // RTM_NEWROUTE, and counts as not covered.
    bool ask(uint8_t family, const void *addr) {
        // The largest request, for IPv6, takes 48 bytes: 16 of netlink header, 12 of rtmsg, and 4
        // of attribute header before the 16 address bytes.
        uint8_t req[64] = {};
        nl::MsgBuilder b(req, RTM_GETROUTE, NLM_F_REQUEST, ++seq_, 0);
        rtmsg rt{};
        rt.rtm_family = family;
        b.put_body(&rt, sizeof rt);
        b.put_attr(RTA_DST, addr, family == AF_INET ? 4 : 16);
        if (send(fd_, req, b.size(), 0) < 0) return false;
        ssize_t n = recv(fd_, buf_, sizeof buf_, 0);
        nlmsghdr h;
        // The cast keeps the comparison signed; otherwise the -1 of a failed recv would turn into
        // a huge size and pass.
        if (n < static_cast<ssize_t>(sizeof h)) return false;
        std::memcpy(&h, buf_, sizeof h);
        return h.nlmsg_type == RTM_NEWROUTE;
    }

private:
    int fd_;
    uint32_t seq_ = 0;
    uint8_t buf_[8192];
};

// The baseline of the IPv4 probe: for each table (descending) and each prefix length with routes
// (longest first) an open-addressing hash of the masked destinations, slot = the first route of
// that destination in the list. A look-up probes them in that order until one has the address's
// masked form: the list walk's answer, with nothing kept current.
class PlainHash4 {
public:
    explicit PlainHash4(rtm_route *head) {
        std::vector<std::vector<const rtm_route *>> by_key;  // per (table, length), list order
        for (const rtm_route *r = head; r; r = list_next(r)) {
            const int len = __builtin_popcount(r->pub.mask);
            if (levels_.empty() || levels_.back().table != r->pub.table || levels_.back().len != len) {
                levels_.push_back({r->pub.table, len, r->pub.mask, 0, {}});
                by_key.emplace_back();
            }
            by_key.back().push_back(r);
        }
        for (size_t i = 0; i < levels_.size(); ++i) {
            Level &l = levels_[i];
            uint32_t cap = 16;
            while (cap < 2 * by_key[i].size()) cap *= 2;
            l.slots.assign(cap, Slot{0, nullptr});
            l.mask = cap - 1;
            for (const rtm_route *r : by_key[i]) {
                const uint32_t dst = r->pub.dst & l.netmask;
                uint32_t at = hash(dst) & l.mask;
                while (l.slots[at].route && l.slots[at].dst != dst) at = (at + 1) & l.mask;
                if (!l.slots[at].route) l.slots[at] = {dst, r};  // the first of the list stays
            }
        }
    }
    const rtm_route *find(uint32_t addr) const {
        for (const Level &l : levels_) {
            const uint32_t dst = addr & l.netmask;
            for (uint32_t at = hash(dst) & l.mask; l.slots[at].route; at = (at + 1) & l.mask)
                if (l.slots[at].dst == dst) return l.slots[at].route;
        }
        return nullptr;
    }

private:
    struct Slot {
        uint32_t dst;
        const rtm_route *route;
    };
    struct Level {
        uint32_t table;
        int len;
        uint32_t netmask;
        uint32_t mask;
        std::vector<Slot> slots;
    };
    static uint32_t hash(uint32_t dst) { return mix_hash(dst); }
    std::vector<Level> levels_;
};

// Mean nanoseconds of one check of the monitor socket for something pending, with nothing
// pending: an empty recvmsg (what a drain does), poll() with a zero timeout, FIONREAD. A way the
// socket does not answer is reported with its error.
void pending_checks(netlink_ctx *ctx, double find_ns) {
    const int fd = csock_fileno(ctx->monitor.handle);
    constexpr int kChecks = 200000;
    uint8_t buf[64];
    auto mean = [&](auto check) {
        auto t0 = Clock::now();
        for (int i = 0; i < kChecks; ++i) check();
        return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kChecks;
    };
    int got = 0;
    const double recv_ns = mean([&] { got += recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0; });
    const double poll_ns = mean([&] {
        pollfd p{fd, POLLIN, 0};
        got += poll(&p, 1, 0) > 0;
    });
    int avail = 0, fionread = ioctl(fd, FIONREAD, &avail), fionread_errno = errno;
    const double fionread_ns = mean([&] { got += ioctl(fd, FIONREAD, &avail) == 0 && avail > 0; });
    std::printf("pending check of the monitor socket, nothing pending (%d found something):\n", got);
    std::printf("  empty recvmsg %.1f ns, poll() with zero timeout %.1f ns, FIONREAD %.1f ns%s%s\n", recv_ns, poll_ns,
                fionread_ns, fionread == 0 ? "" : ": refused, ", fionread == 0 ? "" : std::strerror(fionread_errno));
    std::printf("  netlink_find_route - empty recvmsg: %+.1f ns (aim <= +300)\n", find_ns - recv_ns);
}

void report(const char *family, double find_ns, double index_ns, double walk_ns, double kernel_ns, size_t found,
            size_t probes, size_t routes) {
    std::printf("%s, %zu routes cached, %zu random addresses (%zu covered):\n", family, routes, probes, found);
    std::printf("  netlink_find_route  %10.1f ns per look-up (the index look-up alone %.1f ns)\n", find_ns, index_ns);
    std::printf("  list walk           %10.1f ns per look-up (sample of %d addresses)\n", walk_ns, kWalkProbes);
    std::printf("  kernel RTM_GETROUTE %10.1f ns per look-up\n", kernel_ns);
    std::printf("  ratio to the list walk %.6f (%.0fx faster), to the kernel's answer %.3f\n", find_ns / walk_ns,
                walk_ns / find_ns, find_ns / kernel_ns);
}

}  // namespace

int main() {
    if (int rc = nlbench::enter_namespace("route_lookup")) return rc;
    ruztest::sh("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0");
    if (ruztest::sh("ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up && "
                    "ip addr add 10.1.0.1/24 dev v0 && ip -6 addr add fd00:1::1/64 dev v0 nodad")
            .status != 0)
        return 1;
    std::mt19937 rng(2024);
    std::printf("adding %d IPv4 and %d IPv6 routes...\n", kRoutes4, kRoutes6);
    std::vector<Prefix4> routes4 = add_routes4(rng);
    std::vector<Prefix6> routes6 = add_routes6(rng);
    if (routes4.empty() || routes6.empty()) {
        std::printf("adding routes failed\n");
        return 1;
    }
    ruztest::LogCapture log;
    netlink_want_all_routes();
    if (netlink_init() != 0) return 1;
    netlink_ctx *ctx = netlink_ctx_get();
    size_t cached4 = 0, cached6 = 0;
    for (rtm_route *r = ctx->routes; r; r = list_next(r)) ++cached4;
    for (rtm_route6 *r = ctx->routes6; r; r = list_next(r)) ++cached6;

    auto per_route = [&] {
        return static_cast<double>(slab_bytes_in_use(kRecordSource)) / static_cast<double>(cached4 + cached6);
    };
    std::printf("engine memory %.1f bytes per cached route (records, index; sizeof(rtm_route) %zu)\n", per_route(),
                sizeof(rtm_route));
    std::vector<uint32_t> p4 = probes4(rng, routes4);
    std::vector<std::array<uint8_t, 16>> p6 = probes6(rng, routes6);
    // The first look-up of each family builds its hash of the groups in one pass over the index.
    auto t0 = Clock::now();
    netlink_find_route(p4[0], nullptr, nullptr, 0);
    auto t1 = Clock::now();
    netlink_find_route6(p6[0].data(), nullptr, nullptr, 0);
    auto t2 = Clock::now();
    std::printf("first look-up (builds the look-up hash): IPv4 %.1f ms, IPv6 %.1f ms; engine memory then %.1f bytes "
                "per cached route\n",
                std::chrono::duration<double, std::milli>(t1 - t0).count(),
                std::chrono::duration<double, std::milli>(t2 - t1).count(), per_route());
    size_t found = 0, f;
    double find4 = mean_ns(p4, p4.size(), [](uint32_t a) { return netlink_find_route(a, nullptr, nullptr, 0) == 0; }, found);
    double index4 = mean_ns(p4, p4.size(), [&](uint32_t a) { return route_lookup(ctx, a) != nullptr; }, f);
    double walk4 = mean_ns(p4, kWalkProbes, [&](uint32_t a) { return route_lookup_walk(ctx, a) != nullptr; }, f);
    KernelQuery kq;
    double kernel4 = mean_ns(p4, p4.size(), [&](uint32_t a) { return kq.ask(AF_INET, &a); }, f);
    report("IPv4", find4, index4, walk4, kernel4, found, p4.size(), cached4);
    {
        PlainHash4 plain(ctx->routes);
        size_t plain_found = 0;
        double plain4 = mean_ns(p4, p4.size(), [&](uint32_t a) { return plain.find(a) != nullptr; }, plain_found);
        size_t differ = 0;
        for (uint32_t a : p4) differ += plain.find(a) != route_lookup(ctx, a);
        std::printf("  plain hash per table and length %.1f ns per look-up (%zu covered); index look-up / plain hash %.2f "
                    "(aim <= 1.3); they differ on %zu probes\n",
                    plain4, plain_found, index4 / plain4, differ);
    }
    pending_checks(ctx, find4);

    using A6 = std::array<uint8_t, 16>;
    double find6 =
        mean_ns(p6, p6.size(), [](const A6 &a) { return netlink_find_route6(a.data(), nullptr, nullptr, 0) == 0; }, found);
    double index6 = mean_ns(p6, p6.size(), [&](const A6 &a) { return route6_lookup(ctx, a.data()) != nullptr; }, f);
    double walk6 = mean_ns(p6, kWalkProbes, [&](const A6 &a) { return route6_lookup_walk(ctx, a.data()) != nullptr; }, f);
    double kernel6 = mean_ns(p6, p6.size(), [&](const A6 &a) { return kq.ask(AF_INET6, a.data()); }, f);
    report("IPv6", find6, index6, walk6, kernel6, found, p6.size(), cached6);

    // The two look-ups agree on every probe of the walk's sample.
    size_t differ = 0;
    for (size_t i = 0; i < kWalkProbes; ++i) {
        differ += route_lookup(ctx, p4[i]) != route_lookup_walk(ctx, p4[i]);
        differ += route6_lookup(ctx, p6[i].data()) != route6_lookup_walk(ctx, p6[i].data());
    }
    std::printf("index and list walk differ on %zu of %d probes\n", differ, 2 * kWalkProbes);
    netlink_exit();
    ruztest::pump_until([] { return netlink_is_exit_complete() == 1; });
    return differ ? 1 : 0;
}
