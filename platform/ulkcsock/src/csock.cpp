// The per-thread event loop: stream records, epoll interest, dispatch and the three close paths.
#include "export.h"
#include "loop.h"

#include <ulkcsock/cbcontext.h>
#include <ulkcsock/ctimer.h>
#include <ulkcsock/log.h>
#include <ulkcsock/slab.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ulk {
namespace {

// Runs one event loop per thread: each pass runs due timers, finishes requested closes, serves
// kicked streams, waits in epoll and dispatches what came. Streams move from open, perhaps through
// flushing, to closing and closed; stream_update_events derives their epoll interest from their
// current state. A callback may close streams or start a nested pass, so closed records stay on
// the dead list until the outermost pass ends. A stream must be added, given its callbacks and
// then registered, in that order.
struct Loop {
    int epfd;
    Stream *head;       // streams whose close callback has not run, newest first
    Stream *dead;       // closed records, freed at the end of the outermost pass
    int count;
    int depth;          // csock_select nesting
    int pending_closes; // streams in state closing
    bool kick;          // a stream has work that needs no descriptor event
    bool exiting;       // csock_exit ran inside a pass: the loop goes when the pass ends
};

thread_local Loop *t_loop = nullptr;

constexpr int batch_size = 64;
// Without process descriptors children are polled; the wait is cut to this while any run.
constexpr int process_poll_ms = 100;

Loop *loop_get() {
    if (t_loop) return t_loop;
    auto *l = static_cast<Loop *>(slab_dcalloc(1, sizeof(Loop), __FILE__, __LINE__));
    if (!l) {
        errmsg("csock: no memory for the event loop");
        return nullptr;
    }
    l->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (l->epfd < 0) {
        syserror("csock: epoll_create1");
        slab_cbcontext_free(l, __FILE__, __LINE__);
        return nullptr;
    }
    t_loop = l;
    return l;
}

// User data is released here and not at the close, so csock_userdata_get still works inside the
// close callback.
void stream_free(Stream *s) {
    while (UserData *u = s->udata) {
        s->udata = u->next;
        if (u->release) u->release(u->value);
        slab_cbcontext_free(u->type, __FILE__, __LINE__);
        slab_cbcontext_free(u, __FILE__, __LINE__);
    }
    bytes_free(s);
    slab_cbcontext_free(s->rxbuf, __FILE__, __LINE__);
    slab_cbcontext_free(s, __FILE__, __LINE__);
}

void free_dead(Loop *l) {
    // Each record is unlinked before it is freed, and the head is read again each time, so streams
    // closed by a release function are picked up too.
    while (Stream *s = l->dead) {
        l->dead = s->dead_next;
        stream_free(s);
    }
}

// Starts from the head each time because close callbacks may add or close other streams. A stream
// already closing keeps its choice about the output; the others discard theirs.
void close_all(Loop *l) {
    while (l->head) {
        if (l->head->state != StreamState::closing) l->head->discard = true;
        stream_finish_close(l->head);
    }
}

void loop_free(Loop *l) {
    free_dead(l);
    process_free_ended();
    close(l->epfd);
    // With t_loop cleared, the next call of loop_get on this thread makes a new loop.
    t_loop = nullptr;
    slab_cbcontext_free(l, __FILE__, __LINE__);
}

// Runs the close callbacks of the streams in state closing; the number run.
int run_pending_closes(Loop *l) {
    int ran = 0;
    while (l->pending_closes > 0) {
        Stream *s = l->head;
        while (s && s->state != StreamState::closing) s = s->next;
        if (!s) {
            l->pending_closes = 0;
            break;
        }
        stream_finish_close(s);
        ++ran;
    }
    return ran;
}

void dispatch(Stream *s, uint32_t ev);

// Byte streams with input waiting for a dataready call, and descriptors that are always ready.
void run_kicks(Loop *l) {
    if (!l->kick) return;
    // Cleared before the walk, so that a kick raised by a callback lasts until the wait time is
    // chosen or the next pass.
    l->kick = false;
    for (Stream *s = l->head; s;) {
        Stream *next = s->next;
        if (s->dataready_kick) bytes_kick_dataready(s);
        if (s->always_ready && s->events && (s->state == StreamState::open || s->state == StreamState::flushing)) {
            dispatch(s, s->events);
            // Still wanted, so run_pass waits 0 ms and the stream is served again on the next
            // pass.
            if (s->always_ready && s->events) l->kick = true;
        }
        s = next;
    }
}

// An event nobody listens to (a hang-up on a stream that only waits for exceptions, say) would
// come back at once on every pass: such a stream leaves epoll until its interest changes.
void park(Stream *s) {
    if (s->in_epoll) epoll_ctl(t_loop->epfd, EPOLL_CTL_DEL, s->pub.fd, nullptr);
    s->in_epoll = false;
    // With events at 0, the next stream_update_events sees a difference and adds the stream to
    // epoll again, even for the same interest as before.
    s->events = 0;
}

// Exception, readable and writable are tried in this order, and the rest is skipped once a
// callback has closed the stream. Hang-ups and errors also go to readable and to a requested
// writable, where the next read or write can show the cause.
void dispatch_fd(Stream *s, uint32_t ev) {
    bool handled = false;
    if ((ev & (EPOLLPRI | EPOLLERR)) && s->exception) {
        handled = true;
        if (!stream_call(s, s->exception) || !stream_open(s)) return;
    }
    if ((ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) && s->readable && !s->suspended) {
        handled = true;
        if (!stream_call(s, s->readable) || !stream_open(s)) return;
    }
    if ((ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && s->want_write) {
        handled = true;
        // One request gives one call. It is cleared before the callback so that a
        // csock_fd_blocking made inside the callback stays in force.
        s->want_write = false;
        stream_update_events(s);
        if (!stream_call(s, s->writable) || !stream_open(s)) return;
    }
    if (!handled) park(s);
}

// Output goes before input. An error without EPOLLOUT counts as writable only when output waits or
// the stream is flushing. With a full input buffer (ibuf_len equal to ibuf_size) nothing is read,
// so a hang-up alone parks the stream until its interest is computed again.
void dispatch_bytes(Stream *s, uint32_t ev) {
    const bool err = (ev & (EPOLLHUP | EPOLLERR)) != 0;
    bool handled = false;
    if ((ev & EPOLLOUT) || (err && (bytes_wants_output(s) || s->state == StreamState::flushing))) {
        handled = true;
        bytes_on_writable(s);
        if (!stream_open(s)) return;
    }
    if (s->want_write && ((ev & EPOLLOUT) || err)) {
        handled = true;
        s->want_write = false;
        stream_update_events(s);
        if (!stream_call(s, s->writable) || !stream_open(s)) return;
    }
    if (((ev & EPOLLIN) || err) && !s->suspended && s->ibuf_len < s->ibuf_size) {
        handled = true;
        bytes_on_readable(s);
    }
    if (!handled) park(s);
}

void dispatch(Stream *s, uint32_t ev) {
    // An earlier callback in the same batch may have closed this stream; its record still exists,
    // but its events no longer count.
    if (s->state != StreamState::open && s->state != StreamState::flushing) return;
    switch (s->kind) {
    case StreamKind::fd: dispatch_fd(s, ev); break;
    case StreamKind::bytes: dispatch_bytes(s, ev); break;
    case StreamKind::icmp:
        if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) icmp_on_readable(s);
        break;
    }
}

int run_pass(int timeout_ms) {
    Loop *l = loop_get();
    if (!l) return -1;
    ++l->depth;
    int done = ctimer_run_due();
    // A close asked for outside a pass (or by a timer) completes here: its close callback is
    // work done, so the pass does not go on to wait for an event that may never come.
    done += run_pending_closes(l);
    run_kicks(l);
    done += run_pending_closes(l);

    int wait = timeout_ms;
    long next = ctimer_next_due_ms();
    if (next >= 0 && (wait < 0 || next < wait)) wait = static_cast<int>(next > 0x7fffffff ? 0x7fffffff : next);
    if (process_poll_all() && (wait < 0 || wait > process_poll_ms)) wait = process_poll_ms;
    if (done > 0 || l->kick || l->pending_closes > 0) wait = 0;

    epoll_event evs[batch_size];
    int n = epoll_wait(l->epfd, evs, batch_size, wait);
    int result;
    if (n < 0) {
        result = errno == EINTR ? 0 : -1;
        if (result < 0) syserror("csock_select: epoll_wait");
    } else {
        for (int i = 0; i < n; ++i) {
            const auto tag = reinterpret_cast<uintptr_t>(evs[i].data.ptr);
            if (tag & process_tag)
                process_on_exit_event(reinterpret_cast<cprocess *>(tag & ~process_tag));
            else
                dispatch(static_cast<Stream *>(evs[i].data.ptr), evs[i].events);
        }
        result = done + n;
    }
    run_pending_closes(l);
    if (--l->depth == 0) {
        if (l->exiting) {
            ++l->depth;
            close_all(l); // streams added after csock_exit in this pass
            process_forget_all();
            loop_free(l);
        } else {
            free_dead(l);
            process_free_ended();
        }
    }
    return result;
}

Stream *checked(csock *s, const char *what) {
    if (!s) {
        bugmsg("%s: no stream", what);
        return nullptr;
    }
    return stream_of(s);
}

} // namespace

int loop_epoll_fd() {
    Loop *l = loop_get();
    return l ? l->epfd : -1;
}

void loop_kick() {
    if (t_loop) t_loop->kick = true;
}

// Returns a record that is linked but not yet in epoll: the caller sets the callbacks and then
// calls stream_register. On failure the descriptor stays open and belongs to the caller, though
// its flags may have changed.
Stream *stream_add(int fd, const char *name, StreamKind kind, void *user) {
    if (fd < 0) {
        bugmsg("csock_add_fd: %s: bad descriptor %d", name ? name : "", fd);
        return nullptr;
    }
    Loop *l = loop_get();
    if (!l) return nullptr;
    auto *s = static_cast<Stream *>(slab_dcalloc(1, sizeof(Stream), __FILE__, __LINE__));
    if (!s) {
        errmsg("csock_add_fd: %s: no memory", name ? name : "");
        return nullptr;
    }
    const int fl = fcntl(fd, F_GETFL);
    const int fdfl = fcntl(fd, F_GETFD);
    // Non-blocking, because one read or write that waits would stop every stream of the thread.
    if (fl < 0 || fdfl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0 || fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) < 0) {
        syserror("csock_add_fd: %s: fcntl", name ? name : "");
        slab_cbcontext_free(s, __FILE__, __LINE__);
        return nullptr;
    }
    s->pub.fd = fd;
    s->pub.user = user;
    s->kind = kind;
    s->state = StreamState::open;
    snprintf(s->name, sizeof s->name, "%s", name ? name : "");
    // csock_describe changes only name; csock_getsockname keeps returning this copy.
    memcpy(s->given_name, s->name, sizeof s->name);
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &sl) == 0) {
        if (ss.ss_family == AF_INET)
            s->pub.port = ntohs(reinterpret_cast<const sockaddr_in *>(&ss)->sin_port);
        else if (ss.ss_family == AF_INET6)
            s->pub.port = ntohs(reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_port);
    }
    // When user is a slab block, the address of the slot is registered, and stream_enter can then
    // tell that the block was freed. The registration must be removed before the record is freed.
    if (user && slab_is_block(user)) {
        if (slab_guard_add(&s->pub.user) != 0) {
            errmsg("csock_add_fd: %s: no memory", s->name);
            slab_cbcontext_free(s, __FILE__, __LINE__);
            return nullptr;
        }
        s->guarded = true;
    }
    s->next = l->head;
    if (l->head) l->head->prev = s;
    l->head = s;
    ++l->count;
    return s;
}

// Undoes stream_add without closing the descriptor or calling the close callback. The record is
// freed at once and not put on the dead list, so no fetched event may still name it.
void stream_unadd(Stream *s) {
    Loop *l = t_loop;
    if (s->in_epoll) epoll_ctl(l->epfd, EPOLL_CTL_DEL, s->pub.fd, nullptr);
    if (s->prev)
        s->prev->next = s->next;
    else
        l->head = s->next;
    if (s->next) s->next->prev = s->prev;
    --l->count;
    if (s->guarded) slab_guard_remove(&s->pub.user);
    s->pub.user = nullptr;
    stream_free(s);
}

csock *stream_register(Stream *s) {
    if (stream_update_events(s)) return &s->pub;
    stream_unadd(s);
    return nullptr;
}

// Computes the wanted events afresh and calls epoll_ctl only when they changed, so it can be
// called after any change of state. Returns false only when epoll refuses the descriptor; closing
// and closed streams are left alone.
bool stream_update_events(Stream *s) {
    if (s->state != StreamState::open && s->state != StreamState::flushing) return true;
    uint32_t want = 0;
    if (s->state == StreamState::flushing) {
        // A flushing stream reads no more input; it waits only to send what is left.
        want = EPOLLOUT;
    } else {
        switch (s->kind) {
        case StreamKind::fd:
            if (s->readable && !s->suspended) want |= EPOLLIN;
            if (s->exception) want |= EPOLLPRI;
            break;
        case StreamKind::bytes:
            if (!s->suspended && s->ibuf_len < s->ibuf_size) want |= EPOLLIN;
            if (bytes_wants_output(s)) want |= EPOLLOUT;
            break;
        case StreamKind::icmp: want |= EPOLLIN; break;
        }
        if (s->want_write) want |= EPOLLOUT;
    }
    if (s->always_ready) {
        s->events = want;
        if (want) loop_kick();
        return true;
    }
    // Equal events are not enough by themselves: a stream outside epoll that wants something must
    // still be added.
    if (want == s->events && (s->in_epoll || want == 0)) return true;
    const int epfd = t_loop->epfd;
    if (want == 0) {
        if (s->in_epoll) epoll_ctl(epfd, EPOLL_CTL_DEL, s->pub.fd, nullptr);
        s->in_epoll = false;
        s->events = 0;
        return true;
    }
    epoll_event ev{};
    ev.events = want;
    ev.data.ptr = s;
    if (epoll_ctl(epfd, s->in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s->pub.fd, &ev) != 0) {
        // A file or device without poll support (a regular file, /dev/zero) is always readable
        // and writable, as poll(2) reports it: served without epoll.
        if (errno == EPERM && !s->in_epoll) {
            s->always_ready = true;
            // Recurses once: with always_ready set, the call returns before it reaches epoll_ctl.
            return stream_update_events(s);
        }
        syserror("csock: %s: epoll_ctl", s->name);
        return false;
    }
    s->in_epoll = true;
    s->events = want;
    return true;
}

// Returns 1 when the user block was entered, 0 when there is no guard, and -1 when the block was
// gone and the stream has been closed. The result must be passed to stream_leave.
int stream_enter(Stream *s) {
    if (!s->guarded) return 0;
    if (cbcontext_set(&s->pub.user)) return 1;
    // The user block was freed while the stream was open: nobody is left to call.
    bugmsg("%s: cbctx not found", s->name);
    // Without callbacks, stream_finish_close does not call stream_enter again for a user block
    // that no longer exists.
    s->close = nullptr;
    s->discard_output = nullptr;
    stream_finish_close(s);
    return -1;
}

void stream_leave(Stream *s, int entered) {
    // The callback may have closed the stream and unregistered the slot: what was entered is
    // left all the same.
    if (entered > 0) cbcontext_restore(&s->pub.user);
}

// False means that the stream was closed because its user block was gone. True does not mean it is
// still open, since the callback may have closed it; callers check stream_open as well.
bool stream_call(Stream *s, csock_cb cb) {
    if (!cb) return true;
    const int entered = stream_enter(s);
    if (entered < 0) return false;
    cb(&s->pub, s->pub.user);
    stream_leave(s, entered);
    return true;
}

// Only marks the stream; run_pending_closes does the closing and calls the close callback. A byte
// stream with waiting output first goes to flushing, and a later request with discard cuts that
// short.
void stream_request_close(Stream *s, bool discard) {
    if (s->state == StreamState::closing || s->state == StreamState::closed) return;
    if (s->state == StreamState::flushing && !discard) return; // already on its way
    if (!discard && s->kind == StreamKind::bytes && s->state == StreamState::open && bytes_wants_output(s)) {
        s->state = StreamState::flushing;
        stream_update_events(s);
        return;
    }
    stream_begin_closing(s, discard);
}

void stream_begin_closing(Stream *s, bool discard) {
    if (s->in_epoll) epoll_ctl(t_loop->epfd, EPOLL_CTL_DEL, s->pub.fd, nullptr);
    s->in_epoll = false;
    s->discard = discard;
    s->state = StreamState::closing;
    ++t_loop->pending_closes;
}

// The descriptor is closed and the record moved to the dead list before the callbacks run, so they
// see fd -1, and a csock_fastclose from inside them returns at once.
void stream_finish_close(Stream *s) {
    Loop *l = t_loop;
    if (s->state == StreamState::closed) return;
    if (s->state == StreamState::closing) --l->pending_closes;
    // Removed explicitly because epoll keeps a registration while another descriptor, such as a
    // forked child's copy, refers to the same open file.
    if (s->in_epoll) epoll_ctl(l->epfd, EPOLL_CTL_DEL, s->pub.fd, nullptr);
    s->in_epoll = false;
    close(s->pub.fd);
    s->pub.fd = -1;
    s->state = StreamState::closed;
    if (s->prev)
        s->prev->next = s->next;
    else
        l->head = s->next;
    if (s->next) s->next->prev = s->prev;
    s->prev = s->next = nullptr;
    --l->count;
    s->dead_next = l->dead;
    l->dead = s;

    // Discard comes before close, and the guard stays until both are done. If the user block is
    // found gone here, stream_enter clears s->close and the next line calls nothing.
    if (s->discard && s->discard_output) stream_call(s, s->discard_output);
    if (s->close) stream_call(s, s->close);
    if (s->guarded) {
        slab_guard_remove(&s->pub.user);
        s->guarded = false;
    }
    s->pub.user = nullptr;
}

} // namespace ulk

using namespace ulk;

// The callbacks are set before stream_register because the first epoll interest is derived from
// them. writable is not called until csock_fd_blocking asks for it.
ULK_EXPORT csock *csock_add_fd(int fd, const char *name, csock_cb readable, csock_cb writable, csock_cb exception,
                               csock_cb discard_output, csock_cb close_cb, void *user) {
    Stream *s = stream_add(fd, name, StreamKind::fd, user);
    if (!s) return nullptr;
    s->readable = readable;
    s->writable = writable;
    s->exception = exception;
    s->discard_output = discard_output;
    s->close = close_cb;
    return stream_register(s);
}

ULK_EXPORT int csock_select(void) { return run_pass(-1); }

// A timeout of 0 looks for events without waiting; a negative one waits without limit.
ULK_EXPORT int csock_select_timeout(int timeout_ms) { return run_pass(timeout_ms < 0 ? -1 : timeout_ms); }

// Streams that are flushing or closing still count, until stream_finish_close has unlinked them.
ULK_EXPORT int csock_count(void) { return t_loop ? t_loop->count : 0; }

ULK_EXPORT int csock_fileno(const csock *s) { return s ? s->fd : -1; }

ULK_EXPORT const char *csock_desc(const csock *s) { return s ? stream_of(s)->name : "(null)"; }

ULK_EXPORT void csock_describe(csock *s, const char *name) {
    if (Stream *r = checked(s, "csock_describe")) snprintf(r->name, sizeof r->name, "%s", name ? name : "");
}

ULK_EXPORT const char *csock_getsockname(const csock *s) { return s ? stream_of(s)->given_name : "(null)"; }

ULK_EXPORT void csock_close(csock *s, int) {
    if (Stream *r = checked(s, "csock_close")) stream_request_close(r, false);
}

ULK_EXPORT void csock_abort(csock *s, int) {
    if (Stream *r = checked(s, "csock_abort")) stream_request_close(r, true);
}

// Unlike csock_close and csock_abort, this closes before it returns, so the callbacks run inside
// the call.
ULK_EXPORT void csock_fastclose(csock *s) {
    Stream *r = checked(s, "csock_fastclose");
    if (!r || r->state == StreamState::closed) return;
    // A close already under way keeps its choice about the output.
    if (r->state != StreamState::closing) r->discard = true;
    stream_finish_close(r);
}

// With how 0 and output waiting, only a flag is set and the stream stays open; otherwise waiting
// output is dropped and the write side is shut now. Reading goes on in both cases.
ULK_EXPORT void csock_shutdown(csock *s, int how) {
    Stream *r = checked(s, "csock_shutdown");
    if (!r || !stream_open(r)) return;
    if (how == 0 && bytes_wants_output(r)) {
        r->shut_after_flush = true;
        return;
    }
    // At once: output still waiting could only fail against the shut side, and that failure
    // would close the stream, which is still to be read.
    r->shut_after_flush = false;
    if (r->wbuf) {
        cbuf_drop_waiting(r->wbuf);
        // Dropping the output may resume a held-back writer, and that callback may close the
        // stream.
        if (!stream_open(r)) return;
    }
    shutdown(r->pub.fd, SHUT_WR);
    stream_update_events(r);
}

// Asks for one call of the writable callback once the descriptor can take output.
ULK_EXPORT void csock_fd_blocking(csock *s) {
    Stream *r = checked(s, "csock_fd_blocking");
    if (!r || !stream_open(r)) return;
    r->want_write = true;
    stream_update_events(r);
}

ULK_EXPORT int csock_setsockopt(csock *s, int level, int name, const void *value, unsigned len) {
    Stream *r = checked(s, "csock_setsockopt");
    if (!r || r->pub.fd < 0) {
        errno = EBADF;
        return -1;
    }
    return setsockopt(r->pub.fd, level, name, value, static_cast<socklen_t>(len));
}

// For descriptor and byte streams this stops input only; output and exception events still arrive.
ULK_EXPORT void csock_suspend(csock *s) {
    Stream *r = checked(s, "csock_suspend");
    if (!r || !stream_open(r)) return;
    r->suspended = true;
    stream_update_events(r);
}

ULK_EXPORT void csock_resume(csock *s) {
    Stream *r = checked(s, "csock_resume");
    if (!r || !stream_open(r) || !r->suspended) return;
    r->suspended = false;
    if (r->kind == StreamKind::bytes && r->ibuf_len > 0) {
        // Input already in the buffer raises no new epoll event, so a kick makes run_kicks deliver
        // it.
        r->dataready_kick = true;
        loop_kick();
    }
    stream_update_events(r);
}

// Keeps one value per type, compared by text, with its own copy of the type string. release runs
// when the value is replaced or the record is freed. A call that returns -1 has called neither ref
// nor release.
ULK_EXPORT int csock_userdata_set(csock *s, const char *type, void *value, void (*ref)(void *),
                                  void (*release)(void *)) {
    Stream *r = checked(s, "csock_userdata_set");
    if (!r || !type || r->state == StreamState::closed) return -1;
    UserData *u = r->udata;
    while (u && strcmp(u->type, type) != 0) u = u->next;
    if (!u) {
        u = static_cast<UserData *>(slab_dcalloc(1, sizeof(UserData), __FILE__, __LINE__));
        char *t = u ? slab_dstrdup(type, __FILE__, __LINE__) : nullptr;
        // t is null when either allocation failed, so one check covers both.
        if (!t) {
            slab_cbcontext_free(u, __FILE__, __LINE__);
            errmsg("csock_userdata_set: %s: no memory", r->name);
            return -1;
        }
        u->type = t;
        u->next = r->udata;
        r->udata = u;
    } else if (u->release) {
        u->release(u->value);
    }
    if (ref) ref(value);
    u->value = value;
    u->release = release;
    return 0;
}

ULK_EXPORT void *csock_userdata_get(const csock *s, const char *type) {
    if (!s || !type) return nullptr;
    for (const UserData *u = stream_of(s)->udata; u; u = u->next)
        if (strcmp(u->type, type) == 0) return u->value;
    return nullptr;
}

ULK_EXPORT int csock_datagram_want_rcvts(csock *s, int on) {
    Stream *r = checked(s, "csock_datagram_want_rcvts");
    if (!r || r->pub.fd < 0) return -1;
    const int v = on ? 1 : 0;
    if (setsockopt(r->pub.fd, SOL_SOCKET, SO_TIMESTAMPNS, &v, sizeof v) != 0) {
        syserror("csock_datagram_want_rcvts: %s", r->name);
        return -1;
    }
    return 0;
}

ULK_EXPORT int csock_datagram_get_rcv_ts(const csock *s, struct timespec *ts) {
    if (!s || !ts || !stream_of(s)->has_rcvts) return -1;
    memcpy(ts, stream_of(s)->rcvts, sizeof *ts);
    return 0;
}

ULK_EXPORT void csock_datagram_set_rcv_ts(csock *s, const struct timespec *ts) {
    Stream *r = checked(s, "csock_datagram_set_rcv_ts");
    if (!r) return;
    r->has_rcvts = ts != nullptr;
    if (ts) memcpy(r->rcvts, ts, sizeof *ts);
}

ULK_EXPORT int csock_init(void) { return loop_get() ? 0 : -1; }

// Inside a pass (a callback ends the loop) the records stay until the pass is over: the events
// already fetched still name them.
ULK_EXPORT void csock_exit(void) {
    Loop *l = t_loop;
    if (!l) return;
    // Raised so that a csock_exit or a pass started by a close callback does not free the loop
    // here. If depth is still above 0 afterwards, the outermost run_pass does the freeing.
    ++l->depth;
    close_all(l);
    process_forget_all();
    if (--l->depth > 0) {
        l->exiting = true;
        return;
    }
    loop_free(l);
}
