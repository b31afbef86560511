// Resynchronisation: when notifications were lost (the monitor socket overran, or a datagram
// did not fit) or the kernel is known to change its tables without a word (a link going down,
// coming up or away; the last address of a family leaving a link), the affected kinds are read
// again on the sync socket and reconciled with the cache: a record the dump brings unchanged
// stays silently, a changed one is reported changed, a new one added, and whatever the dump did
// not bring is removed as if the kernel had announced it (ctx.h: marks and generations).
//
// It runs from the event loop, one at a time: triggers that come while one is pending or running
// are coalesced into the next, which waits for a minimum interval after the last. The monitor
// socket is read before every datagram of the dump, so notifications are applied in the order
// the kernel sent them relative to the dump, and none is lost in the seam.
#include <cerrno>
#include <cstring>

#include <linux/fib_rules.h>
#include <linux/if_bridge.h>
#include <linux/neighbour.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include "netlink/ctx.h"
#include "netlink/kinds.h"
#include "nl/nlmsg.h"
#include "nl/transport.h"

namespace ruz {

namespace {

constexpr uint64_t kMinIntervalMs = 200;
// A dump that does not end within this is abandoned (its kind is asked for again).
constexpr int kDumpTimeoutMs = 5000;

void resync_run(void *);

void arm(netlink_ctx *ctx) {
    if (ctx->resync_timer || !ctx->resync_want || !ctx->monitor.handle || ctx->exiting) return;
    uint64_t now = ctimer_elapsed_not_cached(1000);
    uint64_t due = ctx->resyncs ? ctx->resync_last_end_ms + kMinIntervalMs : now;
    unsigned long wait = due > now ? static_cast<unsigned long>(due - now) : 0;
    if (ctimer_setup_internal(ctx, &ctx->resync_timer, 2, CTIMER_ONESHOT, wait, 1000, resync_run, nullptr, 0, 0) != 0)
        errmsg("netlink: resync: no timer");
}

bool request_pending(netlink_ctx *ctx, uint32_t seq) {
    for (rtm_sentreq *r = ctx->sentreqs; r; r = list_next(r)) {
        record_validate(kRtmSentreq, r);
        if (r->request.nlmsg_seq == seq && r->request.nlmsg_pid == ctx->sync.portid) return true;
    }
    return false;
}

enum class DumpResult { kDone, kNotSent, kFailed };

// Sends one dump of kind k for family on the sync socket and reads it to its end, reading the
// monitor socket before each datagram. oif > 0 narrows a route dump to that interface (the kernel
// filters).
DumpResult dump(netlink_ctx *ctx, const RecordKind &d, uint8_t family, int oif) {
    uint8_t buf[64] = {};
    netlink_sock *sock = &ctx->sync;
    nl::MsgBuilder b(buf, d.dump_type, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP, ++sock->seq, sock->portid);
    uint8_t header[16] = {family};
    b.put_body(header, d.header_size);
    // A narrowed dump is filtered only under the strict check, which is on for its send alone:
    // the kernel parses the filter when the request arrives, and the socket's other requests
    // (route queries) are of the kind the check refuses.
    const bool narrowed = d.dump_type == RTM_GETROUTE && oif > 0;
    if (narrowed) b.put(RTA_OIF, static_cast<uint32_t>(oif));
    if (narrowed && netlink_strict_check(sock, true) != 0) return DumpResult::kNotSent;
    int sent = netlink_request_send(ctx, sock, b, d.text);
    if (narrowed) netlink_strict_check(sock, false);
    if (sent != 0) return DumpResult::kNotSent;
    const uint32_t seq = sock->seq;
    uint64_t deadline = ctimer_elapsed_not_cached(1000) + kDumpTimeoutMs;
    while (request_pending(ctx, seq)) {
        if (ctx->exiting || !ctx->sync.handle || !ctx->monitor.handle) return DumpResult::kFailed;
        netlink_receive(ctx, &ctx->monitor, 1);
        uint64_t now = ctimer_elapsed_not_cached(1000);
        if (now >= deadline) {
            errmsg("netlink(%s): resync: %s did not end", ctx->sync.name, d.text);
            rtm_sentreq_forget(ctx, seq, ctx->sync.portid, 0);
            return DumpResult::kFailed;
        }
        pollfd p{csock_fileno(ctx->sync.handle), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(deadline - now < 100 ? deadline - now : 100)) > 0)
            netlink_receive_datagrams(ctx, &ctx->sync, 1);
    }
    switch (ctx->resync_troubled) {
    case kDumpCut: return DumpResult::kFailed;
    case kDumpRefused:
        // A narrowed dump refused (the interface went meanwhile, or the kernel takes no filter)
        // is followed by a whole one.
        return narrowed ? DumpResult::kFailed : DumpResult::kNotSent;
    default: return DumpResult::kDone;
    }
}

void resync(netlink_ctx *ctx) {
    // What the monitor socket still holds was queued before the dumps are asked for: after an
    // overrun, the notifications from before the loss. They are applied first, as what they are,
    // older than the dumps: a record they add whose deletion was lost is not brought by the dump
    // and goes with the sweep. Only what comes after the requests wins over the dumps. (A loss
    // seen here joins the kinds taken below.)
    netlink_sock_drain(ctx, &ctx->monitor);
    if (ctx->exiting || !ctx->monitor.handle) return;
    uint32_t kinds = ctx->resync_want;
    int oif = ctx->resync_oif;
    ctx->resync_want = 0;
    ctx->resync_oif = 0;
    for (const RecordKind &k : record_kinds())
        if (k.wanted && !k.wanted(ctx)) kinds &= ~k.kind;
    // Narrowed to one interface only where the kernel filters (the narrowing is of the route
    // dumps and the route sweep alone: the other kinds are read whole).
    if (!ctx->strict_dumps) oif = -1;
    if (!kinds) return;
    const uint64_t start_us = ctimer_elapsed_not_cached(1000000);
    uint32_t done = 0, failed = 0;
    {
        EngineLock lock(ctx);
        ctx->resync_gen += 2;
        ctx->resync_running = kinds;
        for (const RecordKind &d : record_kinds()) {
            for (uint8_t i = 0; i < d.resync_dumps && !ctx->exiting; ++i) {
                if (!(kinds & d.kind) || (failed & d.kind)) continue;
                ctx->resync_troubled = 0;
                DumpResult r = dump(ctx, d, d.resync_families[i], oif);
                if (ctx->exiting) break;
                if (r == DumpResult::kDone) {
                    done |= d.kind;
                    continue;
                }
                done &= ~d.kind;
                // A dump the kernel cut short or changed under us is read again; one that could not
                // be sent is left (its send was logged).
                failed |= d.kind;
                if (r == DumpResult::kFailed) {
                    ctx->resync_want |= d.kind;
                    if (d.kind == kResyncRoutes) ctx->resync_oif = -1;
                }
            }
            if (ctx->exiting) break;
        }
        if (!ctx->exiting) {
            for (const RecordKind &d : record_kinds())
                if (done & d.kind) d.sweep(ctx, oif);
        }
        ctx->resync_running = 0;
    }
    ++ctx->resyncs;
    ctx->resync_last_us = static_cast<unsigned long>(ctimer_elapsed_not_cached(1000000) - start_us);
    ctx->resync_last_end_ms = ctimer_elapsed_not_cached(1000);
}

void resync_run(void *) {
    netlink_ctx *ctx = netlink_ctx_get();
    if (!ctx || !ctx->monitor.handle || ctx->exiting) return;
    resync(ctx);
    arm(ctx);
}

}  // namespace

void netlink_resync_request(netlink_ctx *ctx, uint32_t kinds, int oif) {
    if (!ctx->monitor.handle || ctx->exiting) return;
    // Interfaces asked for: one of them, or (two different ones, or all) every route.
    if (kinds & kResyncRoutes) {
        if (ctx->resync_oif == 0)
            ctx->resync_oif = oif;
        else if (ctx->resync_oif != oif)
            ctx->resync_oif = -1;
    }
    ctx->resync_want |= kinds;
    arm(ctx);
}

void netlink_resync_forget_oif(netlink_ctx *ctx, int oif) {
    if (oif <= 0 || ctx->resync_oif != oif) return;
    ctx->resync_want &= ~kResyncRoutes;
    ctx->resync_oif = 0;
}

void netlink_record_lost(netlink_ctx *ctx, uint32_t kinds) {
    ++ctx->records_lost;
    netlink_resync_request(ctx, kinds);
}

int netlink_strict_check(netlink_sock *sock, bool on) {
    int v = on ? 1 : 0;
    return sock->handle ? setsockopt(csock_fileno(sock->handle), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &v, sizeof v)
                        : -1;
}

void netlink_resync_cancel(netlink_ctx *ctx) {
    ctimer_unsetup_internal(&ctx->resync_timer, 2);
    ctx->resync_want = 0;
    ctx->resync_oif = 0;
}

void netlink_resync_dump_done(netlink_ctx *ctx, const nl::Msg &done) {
    // NLM_F_DUMP_INTR: the tables changed while they were dumped.
    if ((done.header.nlmsg_flags & NLM_F_DUMP_INTR) || nl::done_error(done) != 0) {
        if (ctx->resync_running)
            ctx->resync_troubled = kDumpCut;
        else
            netlink_resync_request(ctx, kResyncAll);
    }
}

}  // namespace ruz
