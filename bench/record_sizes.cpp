// The memory of the cache's bulk records on this build's target: each type's size, the pool slot
// it takes, and what a record costs with its share of the chunks, found by allocating 100,000 of
// them and counting the chunks mapped. Needs no privileges; scripts/bench also runs it for the
// MIPS target under qemu.
#include <cstdio>
#include <vector>

#include <ulkcsock.h>

#include "netlink/ctx.h"
#include "netlink/bridgedb.h"
#include "netlink/link.h"
#include "netlink/route.h"

using namespace ruz;

namespace {

const char kTag[] = "bench/record_sizes";

// Bytes of chunk per record when n records of size bytes are pooled.
double pooled_bytes(size_t size, int line) {
    const int n = 100000;
    slab_reap();
    const long before = slab_pool_chunks();
    std::vector<void *> got;
    for (int i = 0; i < n; ++i) got.push_back(slab_pool_dcalloc(size, kTag, line));
    const double per = 65536.0 * static_cast<double>(slab_pool_chunks() - before) / n;
    for (void *p : got) slab_cbcontext_free(p, kTag, line);
    slab_reap();
    return per;
}

void show(const char *name, size_t size, int line) {
    std::printf("  %-12s sizeof %4zu, slot %4zu, %6.1f bytes a record with its chunk share\n", name, size,
                slab_pool_slot_size(size), pooled_bytes(size, line));
}

}  // namespace

int main() {
    std::printf("record sizes (%zu-bit pointers):\n", 8 * sizeof(void *));
    show("rtm_route", sizeof(rtm_route), 1);
    show("rtm_route6", sizeof(rtm_route6), 2);
    show("rtm_rule", sizeof(rtm_rule), 3);
    show("rtm_link", sizeof(rtm_link), 4);
    show("rtm_ipaddr", sizeof(rtm_ipaddr), 5);
    show("rtm_ip6addr", sizeof(rtm_ip6addr), 6);
    show("rtm_fdb", sizeof(rtm_fdb), 7);
    show("rtm_mdb", sizeof(rtm_mdb), 8);
    return 0;
}
