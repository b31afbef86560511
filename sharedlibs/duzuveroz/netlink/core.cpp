// The engine's life: opening with the initial dumps, tear-down and counters.
#include <cstdio>
#include <cstring>

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include "export.h"
#include "netlink/ctx.h"
#include "netlink/kinds.h"
#include "netlink/link.h"
#include "netlink/nexthop.h"
#include <ruzovivirevo/netlink.h>

namespace ruz {

// Opens, tears down and reports on the calling thread's netlink engine. Opening creates a monitor
// socket subscribed to kernel changes and two request sockets, then fills the caches by dumps read
// on the monitor socket. Tear-down closes the sockets and queues the cached records for deletion,
// which runs once the engine lock is fully released. A non-null monitor handle marks the engine as
// open. The debug handles start at -1, meaning not fetched yet.
int debug_netlink = -1, debug_netlinkio = -1, debug_netlinkifwatch = -1;

namespace {

// Only a handle that is still negative is asked for, so init and exit can both call this.
void fetch_debug_handles() {
    if (debug_netlink < 0) debug_netlink = debug_gethandle("netlink");
    if (debug_netlinkio < 0) debug_netlinkio = debug_gethandle("netlinkio");
    if (debug_netlinkifwatch < 0) debug_netlinkifwatch = debug_gethandle("netlinkifwatch");
}

// The handle is cleared because netlink_init takes a non-null monitor handle as an engine already
// open; a failed init can so be tried again.
void fastclose(netlink_sock &s) {
    if (s.handle) csock_fastclose(s.handle);
    s.handle = nullptr;
}

// RTMGRP_LINK | RTMGRP_NOTIFY | RTMGRP_TC | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE |
// RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE
constexpr uint32_t kMonitorGroups = 0x55b;
// The bits add up as 0x1 + 0x2 + 0x8 + 0x10 + 0x40 + 0x100 + 0x400 = 0x55b.
static_assert(kMonitorGroups == (RTMGRP_LINK | RTMGRP_NOTIFY | RTMGRP_TC | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE |
                                 RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE));

}  // namespace

}  // namespace ruz

using namespace ruz;

extern "C" RUZ_EXPORT int netlink_init(void) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx) return -1;
    if (ctx->monitor.handle) return 0;
    fetch_debug_handles();
    if (netlink_sock_open(&ctx->monitor, "netlink", kMonitorGroups, ctx->so_rcvbuf) != 0) return -1;
    netlink_rules_join(&ctx->monitor);
    netlink_nexthops_join(&ctx->monitor);
    // The request sockets get a receive buffer for bursts of answers too.
    if (netlink_sock_open(&ctx->sync, "netlink_sync", 0, ctx->so_rcvbuf) != 0) {
        fastclose(ctx->monitor);
        return -1;
    }
    if (netlink_sock_open(&ctx->command, "netlink_command", 0, ctx->so_rcvbuf) != 0) {
        fastclose(ctx->sync);
        fastclose(ctx->monitor);
        return -1;
    }
    ctx->exiting = 0;
    ctx->resync_running = 0;
    // Whether the kernel narrows route dumps to one interface (kernel 4.20 and later); without it a
    // resynchronisation reads whole kinds. The check stays off but for those dumps (resync.cpp).
    ctx->strict_dumps = netlink_strict_check(&ctx->sync, true) == 0 && netlink_strict_check(&ctx->sync, false) == 0;
    netlink_request_sock_setup(&ctx->sync);
    netlink_request_sock_setup(&ctx->command);
    const std::span<const RecordKind> kinds = record_kinds();
    for (int place = 0; place < static_cast<int>(kinds.size()); ++place) {
        for (const RecordKind &k : kinds) {
            if (k.initial != place) continue;
            // A dump that cannot be asked for is read again later, as a record that cannot be
            // cached, unless the kernel has no such kind.
            if (netlink_dump_request(ctx, &ctx->monitor, k.initial_family, k.dump_type) != 0 &&
                (!k.wanted || k.wanted(ctx)))
                netlink_record_lost(ctx, k.kind);
            netlink_sock_drain(ctx, &ctx->monitor);
        }
    }
    return 0;
}

extern "C" RUZ_EXPORT void netlink_exit(void) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx) return;
    fetch_debug_handles();
    EngineLock lock(ctx);
    ctx->exiting = 1;
    netlink_resync_cancel(ctx);
    for (netlink_sock *s : {&ctx->sync, &ctx->monitor, &ctx->command})
        if (s->handle) csock_close(s->handle, 0);
    while (rtm_sentreq *r = ctx->sentreqs) {
        record_validate(kRtmSentreq, r);
        ctx->sentreqs = list_next(r);
        request_free(r, kRtmSentreq);
    }
    // No answer can come on the closed sockets: the queries still waiting go without their
    // callback, and the callers' user words are unlocked.
    while (rtm_sentget *q = ctx->sentgets) {
        record_validate(kRtmSentget, q);
        ctx->sentgets = list_next(q);
        rtm_sentget_free(q);
    }
    for (const RecordKind &k : record_kinds())
        if (k.schedule_all) k.schedule_all(ctx);
}

// Closing may outlast netlink_exit, so callers ask here until all three handles are null.
extern "C" RUZ_EXPORT int netlink_is_exit_complete(void) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx) return 1;
    return !ctx->monitor.handle && !ctx->sync.handle && !ctx->command.handle;
}

// Stays set for the thread's context: neither netlink_init nor netlink_exit resets it.
extern "C" RUZ_EXPORT void netlink_want_all_routes(void) {
    if (netlink_ctx *ctx = netlink_ctx_get()) ctx->want_all_routes = 1;
}

extern "C" RUZ_EXPORT void netlink_show_information(ulk_printf_fn print, void *out) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx || !print) return;
    print(out, "recvmsg_bufsiz    %10zd\n", static_cast<ssize_t>(ctx->recv_bufsize));
    print(out, "netlink_so_rcvbuf %10d\n", ctx->so_rcvbuf);
    for (const netlink_sock *s : {&ctx->monitor, &ctx->sync, &ctx->command}) {
        print(out, "socket %s:\n", s->name);
        if (s->rcvbuf) print(out, "   rcvbuf         %10d bytes\n", s->rcvbuf);
        const struct {
            const char *format;
            unsigned long value;
        } counters[] = {
            {"   # iface msgs   %10lu\n", s->iface_msgs},   {"   # addr msgs    %10lu\n", s->addr_msgs},
            {"   # route msgs   %10lu\n", s->route_msgs},   {"   # tcinfo msgs  %10lu\n", s->tcinfo_msgs},
            {"   # mdb msgs     %10lu\n", s->mdb_msgs},     {"   # fdb msgs     %10lu\n", s->fdb_msgs},
            {"   # unknown msgs %10lu\n", s->unknown_msgs}, {"   # enobufs      %10lu\n", s->enobufs},
            {"   # msg_trunc    %10lu\n", s->msg_trunc},   {"   # recv errors  %10lu\n", s->recv_errors},
            {"   # nexthop msgs %10lu\n", s->nexthop_msgs},
        };
        for (const auto &c : counters)
            if (c.value) print(out, c.format, c.value);
    }
    if (ctx->resyncs) {
        print(out, "resyncs           %10lu\n", ctx->resyncs);
        print(out, "last resync       %10lu us\n", ctx->resync_last_us);
    }
    if (ctx->records_lost) print(out, "records lost      %10lu\n", ctx->records_lost);
}
