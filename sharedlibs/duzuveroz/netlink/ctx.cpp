#include "netlink/ctx.h"

#include <unistd.h>

namespace ruz {

void *netlink_ctx_create(size_t) {
    auto *ctx = static_cast<netlink_ctx *>(slab_dcalloc(1, sizeof(netlink_ctx), __FILE__, __LINE__));
    if (!ctx) return nullptr;
    long page = sysconf(_SC_PAGESIZE);
    ctx->recv_bufsize = page > 0 && page < 8192 ? static_cast<size_t>(page) : 8192;
    ctx->recv_buf = static_cast<uint8_t *>(slab_dmalloc(ctx->recv_bufsize, __FILE__, __LINE__));
    if (!ctx->recv_buf) {
        slab_cbcontext_free(ctx, __FILE__, __LINE__);
        return nullptr;
    }
    ctx->so_rcvbuf = static_cast<int>(ctx->recv_bufsize * 256);
    return ctx;
}

// The thread is expected to have closed the engine (netlink_exit) before it ends; this only
// releases what the context itself owns.
void netlink_ctx_destroy(void *block) {
    auto *ctx = static_cast<netlink_ctx *>(block);
    slab_cbcontext_free(ctx->recv_buf, __FILE__, __LINE__);
    slab_cbcontext_free(ctx, __FILE__, __LINE__);
}

}  // namespace ruz
