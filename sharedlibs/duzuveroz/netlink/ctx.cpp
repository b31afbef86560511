// The per-thread context: the key's constructor and destructor.
#include "netlink/ctx.h"

#include <unistd.h>

#include "netlink/link.h"
#include "netlink/bridgedb.h"
#include "netlink/route.h"
#include "setup.h"

namespace ruz {

void *netlink_ctx_create(size_t) {
    auto *ctx = static_cast<netlink_ctx *>(slab_dcalloc(1, sizeof(netlink_ctx), __FILE__, __LINE__));
    if (!ctx) return nullptr;
    // The receive buffer starts at the length the kernel fills a dump's datagrams to, so a large
    // dump takes fewer reads; a longer message makes it grow (nl/transport.h). The socket buffers
    // stay sized by the page.
    ctx->recv_bufsize = kRecvBufSize;
    ctx->recv_buf = static_cast<uint8_t *>(slab_dmalloc(ctx->recv_bufsize, __FILE__, __LINE__));
    if (!ctx->recv_buf) {
        slab_cbcontext_free(ctx, __FILE__, __LINE__);
        return nullptr;
    }
    long page = sysconf(_SC_PAGESIZE);
    ctx->so_rcvbuf = static_cast<int>((page > 0 && page < 8192 ? static_cast<size_t>(page) : 8192) * 256);
    return ctx;
}

// The thread is expected to have closed the engine (netlink_exit) before it ends; this releases
// what the context itself owns: the watchers and the receive buffer.
void netlink_ctx_destroy(void *block) {
    auto *ctx = static_cast<netlink_ctx *>(block);
    watchers_sweep(ctx, true);
    link_index_free(ctx);
    slab_cbcontext_free(ctx->recv_buf, __FILE__, __LINE__);
    slab_cbcontext_free(ctx, __FILE__, __LINE__);
}

netlink_ctx *netlink_ctx_get() { return static_cast<netlink_ctx *>(cthreadmem_get_specific(&netlink_key)); }

void watchers_sweep(netlink_ctx *ctx, bool all) {
    ctx->watchers_exited = 0;
    watchers_sweep_list(ctx->ifwatchers, all);
    watchers_sweep_list(ctx->ifaddrwatchers, all);
    watchers_sweep_list(ctx->routewatchers, all);
    watchers_sweep_list(ctx->rulewatchers4, all);
    watchers_sweep_list(ctx->rulewatchers6, all);
    watchers_sweep_list(ctx->fdbwatchers, all);
    watchers_sweep_list(ctx->mdbwatchers, all);
}

WatchScope::~WatchScope() {
    if (--ctx_->watch_depth == 0 && ctx_->watchers_exited) watchers_sweep(ctx_, false);
}

}  // namespace ruz
