// Server side of an endpoint: the listening socket, the credential check on every accepted
// connection, reading one framed request and queueing its reply.
//
// Lifetimes: a connection record is owned by its stream and freed in the stream's close callback
// only; everything else that ends a connection (reply sent, error, idle timer, endpoint destroyed)
// starts closing the stream. The close callback disarms the idle timer; the timer also names the
// record as its owner, so it can never run for a freed record.
#include "endpoint.h"

#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "export.h"

namespace {

constexpr int kBacklog = 16;
constexpr int kAcceptPerPass = 16;
constexpr unsigned kAcceptPauseSeconds = 1;

int64_t now_ms() { return static_cast<int64_t>(ctimer_elapsed_not_cached(1000)); }

// ULKIPC_CONN_MAX, or a quarter of the soft descriptor limit when that is less: one endpoint must
// not be able to take every descriptor of its process.
unsigned conn_limit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return ULKIPC_CONN_MAX;
    rlim_t quarter = rl.rlim_cur / 4;
    if (quarter < 1) quarter = 1;
    return quarter < ULKIPC_CONN_MAX ? static_cast<unsigned>(quarter) : ULKIPC_CONN_MAX;
}

void resume_accepting(ulkipc *ep) {
    if (!ep->accept_paused) return;
    ep->accept_paused = false;
    ctimer_unsetup_internal(&ep->accept_timer, 2);
    if (ep->listener != nullptr) csock_resume(ep->listener);
}

void accept_pause_over(void *context) {
    ulkipc *ep = static_cast<ulkipc *>(context);
    ep->accept_timer = nullptr;
    resume_accepting(ep);
}

// accept failed for lack of descriptors or memory: the listener stays readable, so retrying at
// once would spin. Suspend it for a moment (a closing connection resumes it earlier); the
// episode is logged when it starts and, with its count, when accepting works again.
void pause_accepting(ulkipc *ep, int err) {
    if (ep->accept_failures == 0) {
        errno = err;
        syserror("ulkipc(%s): accept: pausing for %u s", ep->name, kAcceptPauseSeconds);
        ep->paused_since_ms = now_ms();
    }
    ep->accept_failures++;
    if (ep->listener == nullptr) return;
    csock_suspend(ep->listener);
    ep->accept_paused = true;
    if (ctimer_setup_internal(ep, &ep->accept_timer, 2, CTIMER_ONESHOT, kAcceptPauseSeconds, 1, accept_pause_over,
                              ep, 0, 0) < 0)
        resume_accepting(ep);  // no timer: better retry than never accept again
}

void accept_episode_over(ulkipc *ep) {
    if (ep->accept_failures == 0) return;
    infomsg("ulkipc(%s): accepting again after %lld ms (accept failed %u times)", ep->name,
            static_cast<long long>(now_ms() - ep->paused_since_ms), ep->accept_failures);
    ep->accept_failures = 0;
}

void unlink_conn(Conn *c) {
    ulkipc *ep = c->ep;
    if (ep == nullptr) return;
    for (Conn **p = &ep->conns; *p != nullptr; p = &(*p)->next) {
        if (*p == c) {
            *p = c->next;
            ep->conn_count--;
            break;
        }
    }
    c->ep = nullptr;
    c->next = nullptr;
    // A descriptor came back.
    resume_accepting(ep);
    if (ep->refused_busy > 0 && ep->conn_count < ep->conn_max) {
        infomsg("ulkipc(%s): below the limit of %u connections again (%u refused)", ep->name, ep->conn_max,
                ep->refused_busy);
        ep->refused_busy = 0;
    }
}

void free_endpoint(ulkipc *ep) {
    ctimer_unsetup_internal(&ep->accept_timer, 2);
    ctimer_unsetup_internal(&ep->refusal_timer, 2);
    slab_cbcontext_free(ep, __FILE__, __LINE__);
}

void conn_closed(csock *, void *user) {
    Conn *c = static_cast<Conn *>(user);
    if (c == nullptr) return;
    unlink_conn(c);
    ctimer_unsetup_internal(&c->idle, 2);
    slab_cbcontext_free(c->payload, __FILE__, __LINE__);
    slab_cbcontext_free(c, __FILE__, __LINE__);
}

void conn_idle(void *context) {
    Conn *c = static_cast<Conn *>(context);
    errmsg("ulkipc(%s): %s: no complete request or reply within %u s, dropped", c->ep ? c->ep->name : "-",
           c->sender, ipc::idle_seconds);
    csock_abort(c->s, 0);
}

}  // namespace

namespace ipc {

unsigned idle_seconds = ULKIPC_IDLE_SECONDS;

void conn_finish(Conn *c, const char *fmt, ...) {
    if (fmt != nullptr) {
        char line[160];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        // The connection then ends without a reply, which the client reports; the log says why.
        if (csock_printf(c->s, "%s\n", line) < 0)
            errmsg("ulkipc(%s): %s: no memory for the reply \"%s\"", c->ep ? c->ep->name : "-", c->sender, line);
    }
    c->answered = true;
    csock_close(c->s, 0);
}

}  // namespace ipc

namespace {

using ipc::conn_finish;

// The lines a message handler logs while it runs, for its reply (ulklog_capture_thread). Plain
// malloc: a line may be logged under the allocator's lock. At most ULKIPC_MSG_MAX bytes are kept.
struct Captured {
    char *text = nullptr;
    size_t len = 0;
    bool cut = false;
};

void capture_line(int, const char *line, void *ctx) {
    Captured *k = static_cast<Captured *>(ctx);
    size_t n = strlen(line);
    while (n > 0 && line[n - 1] == '\n') n--;
    if (k->cut || k->len + n + 1 > ULKIPC_MSG_MAX) {
        k->cut = true;
        return;
    }
    char *t = static_cast<char *>(realloc(k->text, k->len + n + 1));
    if (t == nullptr) {
        k->cut = true;
        return;
    }
    memcpy(t + k->len, line, n);
    t[k->len + n] = '\n';
    k->text = t;
    k->len += n + 1;
}

// A message's reply: "200 <result>", then the lines its handler logged.
void answer_message(Conn *c, ulkipc *ep) {
    Captured k;
    ulklog_capture_thread(capture_line, &k);
    const int64_t r = ep->handler(ep->handler_ctx, c->sender, c->payload, c->h.length);
    ulklog_capture_thread(nullptr, nullptr);
    if (csock_printf(c->s, "200 %" PRId64 "\n", r) < 0 || (k.len > 0 && csock_write(c->s, k.text, k.len) < 0) ||
        (k.cut && csock_printf(c->s, "(more lines were logged)\n") < 0))
        errmsg("ulkipc(%s): %s: no memory for the reply \"200 %" PRId64 "\"", ep->name, c->sender, r);
    free(k.text);
    conn_finish(c, nullptr);
}

void handle_request(Conn *c) {
    ulkipc *ep = c->ep;
    c->payload[c->h.length] = '\0';
    ep->current = c;
    switch (c->h.kind) {
    case ipc::kKindMessage:
        if (ep->handler == nullptr) {
            conn_finish(c, "503 no message handler");
            break;
        }
        answer_message(c, ep);
        break;
    case ipc::kKindCommand:
        if (memchr(c->payload, '\0', c->h.length) != nullptr) conn_finish(c, "400 bad request");
        else ipc::serve_command(c, std::string_view(c->payload, c->h.length));
        break;
    default:
        ipc::serve_list(c);
        break;
    }
    ep->current = nullptr;
    if (ep->destroyed) free_endpoint(ep);
}

// Moves as much of the input buffer into the request as it takes; answers once it is complete.
void conn_data(csock *s, void *user) {
    Conn *c = static_cast<Conn *>(user);
    if (c == nullptr || c->answered || c->ep == nullptr) {
        csock_ibuf_consume(s, csock_ibuf_len(s));
        return;
    }
    while (!c->answered) {
        size_t avail = csock_ibuf_len(s);
        if (avail == 0) return;
        const uint8_t *in = static_cast<const uint8_t *>(csock_ibuf_data(s));
        if (c->payload == nullptr) {
            size_t n = avail < ipc::kHeaderSize - c->head_got ? avail : ipc::kHeaderSize - c->head_got;
            memcpy(c->head + c->head_got, in, n);
            c->head_got += n;
            csock_ibuf_consume(s, n);
            if (c->head_got < ipc::kHeaderSize) return;
            switch (ipc::parse_header(c->head, &c->h)) {
            case ipc::HeaderStatus::Bad:
                conn_finish(c, "400 bad request");
                return;
            case ipc::HeaderStatus::TooBig:
                errmsg("ulkipc(%s): %s: request of %" PRIu32 " bytes refused (limit %d)", c->ep->name, c->sender,
                       c->h.length, ULKIPC_MSG_MAX);
                conn_finish(c, "413 message too large (%" PRIu32 " bytes, limit %d)", c->h.length, ULKIPC_MSG_MAX);
                return;
            case ipc::HeaderStatus::Ok:
                break;
            }
            c->payload = static_cast<char *>(slab_dmalloc(c->h.length + 1u, __FILE__, __LINE__));
            if (c->payload == nullptr) {
                errmsg("ulkipc(%s): %s: no memory for a request of %" PRIu32 " bytes", c->ep->name, c->sender,
                       c->h.length);
                csock_abort(s, 0);
                c->answered = true;
                return;
            }
        } else {
            size_t want = c->h.length - c->payload_got;
            size_t n = avail < want ? avail : want;
            memcpy(c->payload + c->payload_got, in, n);
            c->payload_got += n;
            csock_ibuf_consume(s, n);
        }
        if (c->payload_got == c->h.length) handle_request(c);
    }
}

constexpr int64_t kRefusalLogMs = 1000;

void log_quiet_refusals(ulkipc *ep) {
    errmsg("ulkipc(%s): refused %u more peers (the last pid %d uid %u)", ep->name, ep->refused_quiet,
           static_cast<int>(ep->last_refused.pid), static_cast<unsigned>(ep->last_refused.uid));
    ep->refused_quiet = 0;
}

void arm_refusal_timer(ulkipc *ep);

// A second after a refusal was logged: the ones counted since are logged, and the next second
// counts again; a quiet second closes the window.
void refusal_window_over(void *context) {
    ulkipc *ep = static_cast<ulkipc *>(context);
    ep->refusal_timer = nullptr;
    if (ep->refused_quiet == 0) return;
    log_quiet_refusals(ep);
    ep->quiet_until_ms = now_ms() + kRefusalLogMs;
    arm_refusal_timer(ep);
}

void arm_refusal_timer(ulkipc *ep) {
    if (ep->refusal_timer != nullptr) return;
    // Without a timer the count is logged with the next refusal after the second.
    ctimer_setup_internal(ep, &ep->refusal_timer, 2, CTIMER_ONESHOT, kRefusalLogMs, 1000, refusal_window_over, ep,
                          0, 0);
}

// Any local user can connect as often as it likes: a refusal costs a log line at most once a
// second. The first of an episode is logged; while the timer runs (or, without a timer, within the
// second after a line) the others are counted, and the timer logs the count.
void refuse_peer(ulkipc *ep, int fd, const ucred &cred) {
    static const char refused[] = "403 permission denied\n";
    (void)!send(fd, refused, sizeof refused - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    close(fd);
    const int64_t now = now_ms();
    const bool counting = ep->refusal_timer != nullptr || now < ep->quiet_until_ms || ep->refused_quiet > 0;
    if (counting) {
        ep->refused_quiet++;
        ep->last_refused = cred;
        if (ep->refusal_timer == nullptr && now >= ep->quiet_until_ms) {  // no timer to log the count
            log_quiet_refusals(ep);
            ep->quiet_until_ms = now + kRefusalLogMs;
        }
        arm_refusal_timer(ep);
        return;
    }
    errmsg("ulkipc(%s): refused peer pid %d uid %u", ep->name, static_cast<int>(cred.pid),
           static_cast<unsigned>(cred.uid));
    ep->quiet_until_ms = now + kRefusalLogMs;
    arm_refusal_timer(ep);
}

// A peer is served when the kernel says it runs as root or as the endpoint's owner.
void accept_one(ulkipc *ep, int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        syserror("ulkipc(%s): SO_PEERCRED", ep->name);
        close(fd);
        return;
    }
    if (cred.uid != 0 && cred.uid != ep->owner) {
        refuse_peer(ep, fd, cred);
        return;
    }
    if (ep->conn_count >= ep->conn_max) {
        // Logged once per episode; the count follows when the endpoint is below its limit again.
        if (ep->refused_busy++ == 0)
            errmsg("ulkipc(%s): %u connections open, the limit: refusing more", ep->name, ep->conn_count);
        char busy[64];
        int n = snprintf(busy, sizeof busy, "429 too many connections (limit %u)\n", ep->conn_max);
        (void)!send(fd, busy, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
        close(fd);
        return;
    }
    Conn *c = static_cast<Conn *>(slab_dcalloc(1, sizeof(Conn), __FILE__, __LINE__));
    if (c == nullptr) {
        errmsg("ulkipc(%s): no memory for a connection", ep->name);
        close(fd);
        return;
    }
    snprintf(c->sender, sizeof c->sender, "pid%d", static_cast<int>(cred.pid));
    char desc[ULKIPC_NAME_MAX + 40];
    snprintf(desc, sizeof desc, "ulkipc(%s) %s", ep->name, c->sender);
    c->s = csock_add_streamfd(fd, desc, conn_data, conn_closed, c);
    if (c->s == nullptr) {
        errmsg("ulkipc(%s): cannot add a connection to the event loop", ep->name);
        slab_cbcontext_free(c, __FILE__, __LINE__);
        close(fd);
        return;
    }
    c->ep = ep;
    c->next = ep->conns;
    ep->conns = c;
    ep->conn_count++;
    if (ctimer_setup_internal(c, &c->idle, 2, CTIMER_ONESHOT, ipc::idle_seconds, 1, conn_idle, c, 0, 0) < 0) {
        errmsg("ulkipc(%s): no idle timer for %s, dropped", ep->name, c->sender);
        csock_abort(c->s, 0);
    }
}

// The loop may end before the endpoint does (csock_exit closes every stream).
void listener_closed(csock *, void *user) {
    if (ulkipc *ep = static_cast<ulkipc *>(user)) ep->listener = nullptr;
}

void listener_readable(csock *s, void *user) {
    ulkipc *ep = static_cast<ulkipc *>(user);
    if (ep == nullptr) return;
    for (int i = 0; i < kAcceptPerPass; i++) {
        int fd = accept4(csock_fileno(s), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                pause_accepting(ep, errno);
            else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                syserror("ulkipc(%s): accept", ep->name);
            return;
        }
        accept_episode_over(ep);
        accept_one(ep, fd);
    }
}

}  // namespace

extern "C" ULK_EXPORT ulkipc *ulkipc_create(const char *name) {
    if (name == nullptr || !ipc::valid_name(name)) {
        bugmsg("ulkipc_create: invalid name \"%s\"", name ? name : "(null)");
        return nullptr;
    }
    sockaddr_un sa;
    socklen_t salen = ipc::endpoint_address(name, &sa);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        syserror("ulkipc_create(%s): socket", name);
        return nullptr;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), salen) != 0) {
        int e = errno;
        syserror("ulkipc_create(%s): bind", name);
        close(fd);
        pid_t pid = 0;
        uid_t uid = 0;
        // Any local user can take a name first: say who holds it.
        if (e == EADDRINUSE && ipc::endpoint_holder(name, &pid, &uid))
            errmsg("ulkipc_create(%s): the name is held by pid %d uid %u", name, static_cast<int>(pid),
                   static_cast<unsigned>(uid));
        return nullptr;
    }
    if (listen(fd, kBacklog) != 0) {
        syserror("ulkipc_create(%s): listen", name);
        close(fd);
        return nullptr;
    }
    ulkipc *ep = static_cast<ulkipc *>(slab_dcalloc(1, sizeof(ulkipc), __FILE__, __LINE__));
    if (ep == nullptr) {
        errmsg("ulkipc_create(%s): no memory", name);
        close(fd);
        return nullptr;
    }
    memcpy(ep->name, name, strlen(name) + 1);
    ep->owner = geteuid();
    ep->conn_max = conn_limit();
    char desc[ULKIPC_NAME_MAX + 16];
    snprintf(desc, sizeof desc, "ulkipc(%s)", name);
    ep->listener = csock_add_fd(fd, desc, listener_readable, nullptr, nullptr, nullptr, listener_closed, ep);
    if (ep->listener == nullptr) {
        errmsg("ulkipc_create(%s): cannot add the socket to the event loop", name);
        close(fd);
        free_endpoint(ep);
        return nullptr;
    }
    return ep;
}

extern "C" ULK_EXPORT void ulkipc_destroy(ulkipc *ep) {
    if (ep == nullptr || ep->destroyed) return;
    if (ep->listener != nullptr) csock_fastclose(ep->listener);
    ep->listener = nullptr;
    // Connections go with the endpoint; the one being answered finishes its reply first.
    while (ep->conns != nullptr) {
        Conn *c = ep->conns;
        ep->conns = c->next;
        c->next = nullptr;
        c->ep = nullptr;
        if (c != ep->current && !c->answered) {
            c->answered = true;
            csock_abort(c->s, 0);
        }
    }
    if (ep->current != nullptr) ep->destroyed = true;
    else free_endpoint(ep);
}

extern "C" ULK_EXPORT const char *ulkipc_name(const ulkipc *ep) { return ep ? ep->name : ""; }

extern "C" ULK_EXPORT int ulkipc_msg_ret_register(ulkipc *ep, ulkipc_msg_handler handler, void *context) {
    if (ep == nullptr || handler == nullptr) {
        bugmsg("ulkipc_msg_ret_register: %s is null", ep ? "handler" : "endpoint");
        return -1;
    }
    ep->handler = handler;
    ep->handler_ctx = context;
    return 0;
}

extern "C" ULK_EXPORT int ulkipc_msg_unregister(ulkipc *ep) {
    if (ep == nullptr) {
        bugmsg("ulkipc_msg_unregister: endpoint is null");
        return -1;
    }
    ep->handler = nullptr;
    ep->handler_ctx = nullptr;
    return 0;
}
