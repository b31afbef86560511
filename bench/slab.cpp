// Allocator cost against the system allocator, measured in the same run: time per allocate+free
// pair with a working set of live blocks, and memory per live block.
#include <ulkcsock.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kLive = 4096;
constexpr int kRounds = 200;
constexpr int kMany = 1000000;  // the size of a full route cache

template <typename Alloc, typename Free>
double ns_per_pair(Alloc alloc, Free release) {
    std::vector<void *> live(kLive);
    for (auto &p : live) p = alloc(48);
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < kLive; ++i) {
            release(live[static_cast<size_t>(i)]);
            live[static_cast<size_t>(i)] = alloc(static_cast<size_t>(16 + (i * 7) % 200));
        }
    }
    auto t1 = std::chrono::steady_clock::now();
    for (void *p : live) release(p);
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / (double(kRounds) * kLive);
}

// Large tables are mapped on their own, outside the heap's figure.
size_t in_use() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Bytes taken from the system per live block, the allocator's own tables included when they grow
// while the blocks are made (count well above any earlier population).
template <typename Alloc, typename Free>
double bytes_per_block(Alloc alloc, Free release, int count) {
    std::vector<void *> live(static_cast<size_t>(count));
    size_t before = in_use();
    for (auto &p : live) p = alloc(48);
    size_t after = in_use();
    for (void *p : live) release(p);
    return double(after - before) / count;
}

}  // namespace

int main() {
    auto sys_alloc = [](size_t n) { return malloc(n); };
    auto sys_free = [](void *p) { free(p); };
    auto slab_alloc = [](size_t n) { return slab_dmalloc(n, __FILE__, __LINE__); };
    auto slab_free = [](void *p) { slab_cbcontext_free(p, __FILE__, __LINE__); };

    // The machine may be shared: five alternating rounds, the fastest of each kept.
    double sys_ns = 1e30, slab_ns = 1e30;
    for (int round = 0; round < 5; ++round) {
        sys_ns = std::min(sys_ns, ns_per_pair(sys_alloc, sys_free));
        slab_ns = std::min(slab_ns, ns_per_pair(slab_alloc, slab_free));
    }
    printf("allocate+free, %d live blocks, best of 5: malloc %.1f ns, slab %.1f ns, ratio %.2f\n", kLive, sys_ns,
           slab_ns, slab_ns / sys_ns);
    double sys_b = bytes_per_block(sys_alloc, sys_free, kLive);
    double slab_b = bytes_per_block(slab_alloc, slab_free, kLive);
    printf("memory per 48-byte block: malloc %.1f bytes, slab %.1f bytes, ratio %.2f\n", sys_b, slab_b, slab_b / sys_b);
    sys_b = bytes_per_block(sys_alloc, sys_free, kMany);
    slab_b = bytes_per_block(slab_alloc, slab_free, kMany);
    printf("memory per 48-byte block, %d live (tables included): malloc %.1f bytes, slab %.1f bytes, ratio %.2f\n",
           kMany, sys_b, slab_b, slab_b / sys_b);
    return 0;
}
