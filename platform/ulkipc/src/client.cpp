// Client side: one blocking request per connection, bounded by a deadline on the monotonic clock.
// It does not touch the event loop, so tools and tests on any thread can use it.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "endpoint.h"
#include "export.h"
#include "frame.h"
#include <ulkipc.h>

namespace {

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds left before the deadline for poll: -1 without a deadline, 0 when it passed.
int left_ms(int64_t deadline) {
    if (deadline < 0) return -1;
    int64_t l = deadline - now_ms();
    if (l <= 0) return 0;
    return l > 0x7fffffff ? 0x7fffffff : static_cast<int>(l);
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// What to do with the reply: remember the first line, and pass everything on when out is set,
// but only once the first line has shown a reply code: text that is no reply is never handed on.
struct Reply {
    char first[128];
    size_t first_len;
    bool first_done;
    char held[256];    // the start of the reply while its first line is being checked
    size_t held_len;
    bool passing;      // the first line is a reply line: bytes go on to out
    bool rejected;     // it is not: nothing goes on
    ulkipc_output_fn out;
    void *ctx;
};

// Decides on the held start of the reply: passes it on when its first line carries a code.
void check_first(Reply *r) {
    if (r->passing || r->rejected) return;
    if (ipc::parse_reply_code(r->first) < 0) {
        r->rejected = true;
        return;
    }
    r->passing = true;
    if (r->out != nullptr && r->held_len > 0) r->out(r->ctx, r->held, r->held_len);
    r->held_len = 0;
}

void take(Reply *r, const char *data, size_t n) {
    for (size_t i = 0; i < n && !r->first_done; i++) {
        if (data[i] == '\n') r->first_done = true;
        else if (r->first_len < sizeof r->first - 1) r->first[r->first_len++] = data[i];
    }
    r->first[r->first_len] = '\0';
    if (r->out == nullptr || r->rejected) return;
    if (r->passing) {
        r->out(r->ctx, data, n);
        return;
    }
    // Hold what fits; a first line longer than that is judged by its beginning.
    size_t keep = n < sizeof r->held - r->held_len ? n : sizeof r->held - r->held_len;
    memcpy(r->held + r->held_len, data, keep);
    r->held_len += keep;
    if (r->first_done || r->held_len == sizeof r->held) {
        check_first(r);
        if (r->passing && keep < n) r->out(r->ctx, data + keep, n - keep);
    }
}

std::atomic<long> trusted_uid{-1};
thread_local bool untrusted_seen;
thread_local ucred untrusted_peer;

// The credentials of the process behind a connected socket: those of the endpoint's listener.
bool peer_of(int fd, ucred *cred) {
    socklen_t len = sizeof *cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) == 0 && len == sizeof *cred;
}

bool trusted(uid_t uid) {
    long extra = trusted_uid.load(std::memory_order_relaxed);
    return uid == 0 || uid == geteuid() || (extra >= 0 && static_cast<unsigned long>(extra) == uid);
}

int connect_to(const char *name, int64_t deadline, int *fd_out) {
    if (name == nullptr || !ipc::valid_name(name)) return ULKIPC_ERR_NOENT;
    sockaddr_un sa;
    socklen_t salen = ipc::endpoint_address(name, &sa);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return ULKIPC_ERR_FAILED;
    // A non-blocking connect to a Unix socket fails with EAGAIN while the listener's backlog is
    // full; retry until the deadline.
    for (;;) {
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), salen) == 0) break;
        int e = errno;
        if (e == ECONNREFUSED || e == ENOENT) {
            close(fd);
            return ULKIPC_ERR_NOENT;
        }
        if (e != EAGAIN && e != EINTR) {
            close(fd);
            errno = e;
            return ULKIPC_ERR_FAILED;
        }
        int l = left_ms(deadline);
        if (l == 0) {
            close(fd);
            return ULKIPC_ERR_TIMEOUT;
        }
        timespec pause{0, 10 * 1000 * 1000};
        if (l >= 0 && l < 10) pause.tv_nsec = l * 1000 * 1000L;
        nanosleep(&pause, nullptr);
    }
    *fd_out = fd;
    return 0;
}

// Connects and checks who holds the endpoint before anything is sent.
int connect_trusted(const char *name, int64_t deadline, int *fd_out) {
    int fd = -1;
    int rc = connect_to(name, deadline, &fd);
    if (rc != 0) return rc;
    ucred cred{};
    if (!peer_of(fd, &cred)) {
        int e = errno;
        close(fd);
        errno = e;
        return ULKIPC_ERR_FAILED;
    }
    if (!trusted(cred.uid)) {
        close(fd);
        untrusted_seen = true;
        untrusted_peer = cred;
        return ULKIPC_ERR_UNTRUSTED;
    }
    *fd_out = fd;
    return 0;
}

// Sends one request and collects the reply up to the end of the connection. 0 when a complete
// reply with a first line arrived, else a ulkipc_client_error.
int exchange(const char *name, uint8_t kind, const void *payload, size_t len, int timeout_ms, Reply *r) {
    untrusted_seen = false;
    if (len > ULKIPC_MSG_MAX) return ULKIPC_ERR_TOOBIG;
    if (len > 0 && payload == nullptr) return ULKIPC_ERR_FAILED;
    int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    int raw = -1;
    int rc = connect_trusted(name, deadline, &raw);
    if (rc != 0) return rc;
    Fd fd(raw);

    uint8_t head[ipc::kHeaderSize];
    ipc::put_header(head, kind, static_cast<uint32_t>(len));
    const uint8_t *parts[2] = {head, static_cast<const uint8_t *>(payload)};
    size_t sizes[2] = {sizeof head, len};
    int part = 0;
    size_t off = 0;
    bool sending = true;
    for (;;) {
        while (sending && part < 2 && off == sizes[part]) {
            part++;
            off = 0;
        }
        if (part == 2) sending = false;
        pollfd p{fd.get(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        int l = left_ms(deadline);
        int pr = poll(&p, 1, l);
        if (pr < 0 && errno == EINTR) continue;
        if (pr < 0) return ULKIPC_ERR_FAILED;
        if (pr == 0) return ULKIPC_ERR_TIMEOUT;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
            if (n > 0) {
                take(r, buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // End of the connection (a reset after the reply counts as its end).
            if (n < 0 && errno != ECONNRESET && errno != EPIPE) return ULKIPC_ERR_FAILED;
            if (!r->first_done && r->first_len == 0) return ULKIPC_ERR_PROTO;
            check_first(r);
            return r->rejected ? ULKIPC_ERR_PROTO : 0;
        }
        if (sending && (p.revents & POLLOUT)) {
            ssize_t n = send(fd.get(), parts[part] + off, sizes[part] - off, MSG_NOSIGNAL);
            if (n > 0) off += static_cast<size_t>(n);
            // The endpoint may answer and close before taking the whole request (a refused peer, a
            // request above the limit): stop sending and read what it said.
            else if (n < 0 && errno != EAGAIN && errno != EINTR) sending = false;
        }
    }
}

// The client errors that a reply's code stands for.
int code_error(int code) {
    switch (code) {
    case 403: return ULKIPC_ERR_REFUSED;
    case 413: return ULKIPC_ERR_TOOBIG;
    case 429: return ULKIPC_ERR_BUSY;
    default: return 0;
    }
}

int text_request(const char *name, uint8_t kind, const char *text, int timeout_ms, ulkipc_output_fn out, void *ctx) {
    Reply r{};
    r.out = out;
    r.ctx = ctx;
    int rc = exchange(name, kind, text, text ? strlen(text) : 0, timeout_ms, &r);
    if (rc != 0) return rc;
    int code = ipc::parse_reply_code(r.first);
    if (code < 0) return ULKIPC_ERR_PROTO;
    int e = code_error(code);
    return e != 0 ? e : code;
}

}  // namespace

extern "C" ULK_EXPORT const char *ulkipc_strerror(int err) {
    switch (err) {
    case 0: return "success";
    case ULKIPC_ERR_FAILED: return "failed";
    case ULKIPC_ERR_NOENT: return "no such endpoint";
    case ULKIPC_ERR_TIMEOUT: return "timed out";
    case ULKIPC_ERR_REFUSED: return "refused";
    case ULKIPC_ERR_TOOBIG: return "message too large";
    case ULKIPC_ERR_PROTO: return "bad or missing reply";
    case ULKIPC_ERR_NOHANDLER: return "no message handler";
    case ULKIPC_ERR_UNTRUSTED: return "endpoint held by an untrusted uid";
    case ULKIPC_ERR_BUSY: return "too many connections";
    default: return "unknown error";
    }
}

namespace {

int send_message(const char *name, const void *msg, size_t size, int timeout_ms, int64_t *result, ulkipc_output_fn out,
                 void *ctx) {
    Reply r{};
    r.out = out;
    r.ctx = ctx;
    int rc = exchange(name, ipc::kKindMessage, msg, size, timeout_ms, &r);
    if (rc != 0) return rc;
    int code = ipc::parse_reply_code(r.first);
    if (code == 503) return ULKIPC_ERR_NOHANDLER;
    int e = code_error(code);
    if (e != 0) return e;
    int64_t v;
    if (!ipc::parse_result_line(r.first, &v)) return ULKIPC_ERR_PROTO;
    if (result != nullptr) *result = v;
    return 0;
}

}  // namespace

extern "C" ULK_EXPORT int ulkipc_send(const char *name, const void *msg, size_t size, int timeout_ms, int64_t *result) {
    return send_message(name, msg, size, timeout_ms, result, nullptr, nullptr);
}

extern "C" ULK_EXPORT int ulkipc_send_reply(const char *name, const void *msg, size_t size, int timeout_ms,
                                            int64_t *result, ulkipc_output_fn out, void *ctx) {
    return send_message(name, msg, size, timeout_ms, result, out, ctx);
}

extern "C" ULK_EXPORT int aicmd_client_run(const char *name, const char *cmdline, int timeout_ms, ulkipc_output_fn out,
                                           void *ctx) {
    if (cmdline == nullptr) return ULKIPC_ERR_FAILED;
    return text_request(name, ipc::kKindCommand, cmdline, timeout_ms, out, ctx);
}

extern "C" ULK_EXPORT int aicmd_client_list(const char *name, int timeout_ms, ulkipc_output_fn out, void *ctx) {
    return text_request(name, ipc::kKindList, nullptr, timeout_ms, out, ctx);
}

extern "C" ULK_EXPORT int ulkipc_client_trust_uid(long uid) {
    if (uid < -1 || (uid >= 0 && static_cast<unsigned long>(uid) >= UINT_MAX)) return -1;
    trusted_uid.store(uid, std::memory_order_relaxed);
    return 0;
}

extern "C" ULK_EXPORT int ulkipc_client_untrusted_peer(unsigned *uid, int *pid) {
    if (!untrusted_seen) return -1;
    if (uid != nullptr) *uid = static_cast<unsigned>(untrusted_peer.uid);
    if (pid != nullptr) *pid = static_cast<int>(untrusted_peer.pid);
    return 0;
}

bool ipc::endpoint_holder(const char *name, pid_t *pid, uid_t *uid) {
    int fd = -1;
    if (connect_to(name, now_ms() + 200, &fd) != 0) return false;
    ucred cred{};
    bool ok = peer_of(fd, &cred);
    close(fd);
    if (ok) {
        *pid = cred.pid;
        *uid = cred.uid;
    }
    return ok;
}
