// Route queries: the kernel's own route look-up for one address (its policy rules, all its tables),
// asked on the monitor socket and answered through the event loop, or asked on the sync socket and
// waited for. Each query is remembered as an rtm_sentget until the receive path matches the
// kernel's answer or error to it (rtm_sentget_complete).
#include <cerrno>
#include <climits>
#include <cstring>

#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include "export.h"
#include "netlink/change.h"
#include "nl/nlmsg.h"
#include <ruzovivirevo/netlink.h>

namespace ruz {

namespace {

constexpr size_t kQuerySize = 1052;
// How long a synchronous query waits for its answer, in whole seconds of the elapsed-time clock.
constexpr uint64_t kSyncWaitSeconds = 5;

// Takes a query that never went out back out of sentgets: unlinked, its user words unlocked, its
// callback context released, the record freed. Its callback is not called: the caller learns of
// the failure from the query call's result.
void sentget_withdraw(netlink_ctx *ctx, rtm_sentget *q) {
    list_unlink(ctx->sentgets, q);
    rtm_sentget_free(q);
}

// A new query record for callback with the user words locked; null when something cannot be
// taken (only a record that cannot be allocated is logged).
rtm_sentget *sentget_new(const nlmsghdr &request, const inaddr &query, rtm_sentget_fn callback, void *const (&user)[3]) {
    auto *q = record_alloc<rtm_sentget>(kRtmSentget);
    if (!q) {
        errmsg("netlink: can't remember: iproute get %s", csock_inaddr2str(&query));
        return nullptr;
    }
    q->request = request;
    q->query = query;
    if (!callback) return q;
    q->callback = callback;
    if (cbcontext_setup(&q->cbctx, nullptr) != 0) {
        record_free(kRtmSentget, q);
        return nullptr;
    }
    for (size_t i = 0; i < 3; ++i) {
        if (!user[i] || cbdata_lock(user[i]) == 0) continue;
        while (i-- > 0)
            if (user[i]) cbdata_unlock(user[i]);
        cbcontext_unsetup(&q->cbctx);
        record_free(kRtmSentget, q);
        return nullptr;
    }
    std::memcpy(q->user, user, sizeof q->user);
    return q;
}

}  // namespace

// Builds, registers and sends one query on sock, then drains sock once so that an answer that is
// already there is processed at once. 0 or -1.
int route_get_ex(netlink_ctx *ctx, netlink_sock *sock, const inaddr &query, rtm_sentget_fn callback, void *user1,
                 void *user2, void *user3) {
    if (!sock->handle) {
        errno = ENOTCONN;
        return -1;
    }
    // | nlmsghdr: RTM_GETROUTE, NLM_F_REQUEST | rtmsg: family only | RTA_DST: 4 or 16 bytes |
    // No NLM_F_ACK: the kernel answers with the route (RTM_NEWROUTE) or an error.
    uint8_t buf[kQuerySize] = {};
    nl::MsgBuilder b(buf, RTM_GETROUTE, NLM_F_REQUEST, ++sock->seq, sock->portid);
    rtmsg rt{};
    rt.rtm_family = static_cast<uint8_t>(query.family);
    b.put_body(&rt, sizeof rt);
    b.put_attr(RTA_DST, query.addr, query.family == AF_INET ? 4 : 16);
    nlmsghdr h;
    std::memcpy(&h, buf, sizeof h);
    void *const user[3] = {user1, user2, user3};
    rtm_sentget *q = sentget_new(h, query, callback, user);
    if (!q) return -1;
    list_append(ctx->sentgets, q, kRtmSentget);
    if (netlink_sock_send(sock, b.bytes(), "route_get_ex") != 0) {
        int err = errno;
        sentget_withdraw(ctx, q);
        errno = err;
        return -1;
    }
    netlink_sock_drain(ctx, sock);
    return 0;
}

namespace {

// The answer of a synchronous query. It is an allocator block, locked by the query, so that an
// answer that comes after the wait gave up finds it gone and is dropped instead of being written
// into a caller that has returned.
struct SyncAnswer {
    int status;  // -1 until answered; then 0, or the kernel's error number
    netlink_route_get_result result;
};

void sync_done(const netlink_route_get_result *result, void *user1, void *, void *) {
    auto *a = static_cast<SyncAnswer *>(user1);
    if (result) {
        a->result = *result;
        a->status = 0;
    } else {
        a->status = errno;
    }
}

// Waits on the sync socket for the answer until the deadline (whole seconds of the elapsed-time
// clock, 5 after the start), reading the socket whenever it becomes readable and nothing else of
// the event loop. While the socket is being read further up (a query from inside a callback of
// that read) the answer cannot be seen here: the wait then only sleeps out its time.
void sync_wait(netlink_ctx *ctx, const SyncAnswer *a) {
    netlink_sock *sock = &ctx->sync;
    const uint64_t deadline = ctimer_elapsed_not_cached(1) + kSyncWaitSeconds;
    netlink_sock_drain(ctx, sock);
    while (a->status == -1 && sock->handle && ctimer_elapsed_not_cached(1) < deadline) {
        uint64_t now_ms = ctimer_elapsed_not_cached(1000);
        uint64_t left = deadline * 1000 > now_ms ? deadline * 1000 - now_ms : 0;
        int wait_ms = left < INT_MAX ? static_cast<int>(left) : INT_MAX;
        if (sock->read_depth) {
            poll(nullptr, 0, wait_ms);
        } else {
            pollfd p{csock_fileno(sock->handle), POLLIN, 0};
            poll(&p, 1, wait_ms);
        }
        netlink_sock_drain(ctx, sock);
    }
}

int route_get_sync(const char *fn, const inaddr &query, netlink_route_get_result *result) {
    netlink_ctx *ctx = netlink_ctx_get();
    // A closing engine reads nothing more: its socket may still be open, but no answer would come.
    if (!ctx || !ctx->sync.handle || ctx->exiting) {
        errno = ENOTCONN;
        return -1;
    }
    auto *a = static_cast<SyncAnswer *>(slab_dcalloc(1, sizeof(SyncAnswer), __FILE__, __LINE__));
    if (!a) {
        errmsg("netlink: can't remember: iproute get %s", csock_inaddr2str(&query));
        errno = ENOMEM;
        return -1;
    }
    a->status = -1;
    if (route_get_ex(ctx, &ctx->sync, query, sync_done, a, nullptr, nullptr) != 0) {
        int err = errno;
        slab_cbcontext_free(a, __FILE__, __LINE__);
        errno = err;
        return -1;
    }
    if (a->status == -1) sync_wait(ctx, a);
    const int status = a->status;
    if (status == 0 && result) *result = a->result;
    // An unanswered query keeps its lock: the block goes when the answer comes, if ever.
    slab_cbcontext_free(a, __FILE__, __LINE__);
    if (status == -1) {
        bugmsg("%s: no answer from kernel", fn);
        errno = EPROTO;
        return -1;
    }
    if (status > 0) {
        errno = status;
        return -1;
    }
    return 0;
}

inaddr query_of(uint32_t family, const void *addr) {
    inaddr q{};
    q.family = family;
    std::memcpy(q.addr, addr, family == AF_INET ? 4 : 16);
    return q;
}

}  // namespace

}  // namespace ruz

using namespace ruz;

extern "C" RUZ_EXPORT int netlink_route_get(uint32_t addr, netlink_route_get_fn cb, void *user1, void *user2,
                                            void *user3) {
    netlink_ctx *ctx = open_ctx(__func__);
    if (!ctx) return -1;
    return route_get_ex(ctx, &ctx->monitor, query_of(AF_INET, &addr), cb, user1, user2, user3);
}

extern "C" RUZ_EXPORT int netlink_route_get6(const void *addr, netlink_route_get_fn cb, void *user1, void *user2,
                                             void *user3) {
    netlink_ctx *ctx = open_ctx(__func__);
    if (!ctx) return -1;
    if (!addr) {
        errno = EINVAL;
        return -1;
    }
    return route_get_ex(ctx, &ctx->monitor, query_of(AF_INET6, addr), cb, user1, user2, user3);
}

extern "C" RUZ_EXPORT int netlink_route_get_sync(uint32_t addr, netlink_route_get_result *result) {
    return route_get_sync(__func__, query_of(AF_INET, &addr), result);
}

extern "C" RUZ_EXPORT int netlink_route_get_sync6(const void *addr, netlink_route_get_result *result) {
    if (!addr) {
        errno = EINVAL;
        return -1;
    }
    return route_get_sync(__func__, query_of(AF_INET6, addr), result);
}

extern "C" RUZ_EXPORT int netlink_route_get_sync_inaddr(const inaddr *addr, netlink_route_get_result *result) {
    if (!addr) {
        errno = EINVAL;
        return -1;
    }
    if (addr->family == AF_INET) {
        uint32_t a;
        std::memcpy(&a, addr->addr, sizeof a);
        return netlink_route_get_sync(a, result);
    }
    return netlink_route_get_sync6(addr->addr, result);
}
