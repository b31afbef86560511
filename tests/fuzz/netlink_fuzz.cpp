// Arbitrary datagrams into the route netlink receive dispatch, with active interface and address
// watchers and a pending request, as on the monitor socket. The cache is emptied through the
// deferred deletion after each input, so every input starts from an empty cache.
//
// The same datagram then goes through the generic netlink receive walk, with the controller and
// one more family known (both with handlers) and a pending request; the client is closed after
// each input, so every input starts from the same table.
#include <cstddef>
#include <cstdint>

#include <ruzovivirevo/netlink.h>
#include <ulkcsock.h>

#include "genetlink/ctx.h"
#include "netlink/ctx.h"
#include "netlink/link.h"
#include "nlcraft.h"

using namespace ruz;

namespace {

netlink_ctx *ctx;
unsigned long calls;

void on_name(const char *n) { calls += n[0] != 0; }
void on_flags(const char *n, uint32_t f) { calls += (n[0] != 0) + (f & 1); }
void on_ip(const char *n, int i, const rtm_ipaddr_info *a) { calls += (n[0] != 0) + (i & 1) + a->prefixlen; }
void on_ip6(const char *n, int i, const rtm_ip6addr_info *a) { calls += (n[0] != 0) + (i & 1) + a->label[0]; }
int on_genl(const nlmsghdr *m) {
    calls += m->nlmsg_len + m->nlmsg_seq;
    return 0;
}

genetlink_ctx *gctx;
// The controller and one family with a group, as the dump announces them.
const nlcraft::Bytes families = nlcraft::cat({
    nlcraft::genl_family(CTRL_CMD_NEWFAMILY, GENL_ID_CTRL, "nlctrl", {{"notify", GENL_ID_CTRL}}, 0, 2, 10),
    nlcraft::genl_family(CTRL_CMD_NEWFAMILY, 30, "fuzzfam", {{"events", 5}}),
});

void genl_one(const uint8_t *data, size_t size) {
    genetlink_dispatch_datagram(gctx, "genetlink", nl::Bytes(families.data(), families.size()));
    if (genetlink_register_nlmsg_handler("nlctrl", on_genl) != 0 ||
        genetlink_register_nlmsg_handler("fuzzfam", on_genl) != 0)
        __builtin_trap();
    nlmsghdr req{};
    req.nlmsg_seq = 1;
    ge_sentreq_remember(gctx, req, "fuzz");
    genetlink_dispatch_datagram(gctx, "genetlink", nl::Bytes(data, size));
    genetlink_exit();
    if (gctx->families || gctx->requests || slab_blocks_in_use(kGenlSource) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ulklog_set_sink([](int, const char *, void *) {}, nullptr, 1);
    ctx = netlink_ctx_get();
    gctx = genetlink_ctx_get();
    if (!gctx) __builtin_trap();
    // A route netlink socket in no group and never asked for anything: the engine counts as open.
    if (!ctx || netlink_sock_open(&ctx->monitor, "netlink", 0, 0) != 0) __builtin_trap();
    netlink_ifcbctx *w = ifwatch_init(on_name, on_name, on_name, on_name, on_flags);
    netlink_ifaddrcbctx *a = ifaddrwatch_ninit(on_ip, on_ip, on_ip, on_ip6, on_ip6, on_ip6);
    if (!w || !a || ifwatch_set_carrier_cbs(w, on_flags, on_flags) != 0 || ifwatch_query(w) != 0 ||
        ifaddrwatch_query(a) != 0)
        __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    nlmsghdr req{};
    req.nlmsg_seq = 1;
    rtm_sentreq_remember(ctx, req, "fuzz");
    {
        EngineLock lock(ctx);
        netlink_dispatch_datagram(ctx, &ctx->monitor, nl::Bytes(data, size));
    }
    {
        EngineLock lock(ctx);
        netlink_links_schedule_all(ctx);
    }
    while (rtm_sentreq_forget(ctx, 1, 0, 0) == 0) {
    }
    if (ctx->links || ctx->sentreqs || ctx->lock_count) __builtin_trap();
    genl_one(data, size);
    return 0;
}
