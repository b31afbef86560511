// Output buffers: a chunked byte queue with a high-water mark that holds back its producer.
#include "export.h"
#include "loop.h"

#include <ulkcsock/log.h>
#include <ulkcsock/slab.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr size_t default_chunk = 4096;
constexpr int max_iov = 16;

struct Chunk {
    Chunk *next;
    size_t start; // first waiting byte
    size_t end;   // one past the last byte written
    size_t cap;
    uint8_t *data() { return reinterpret_cast<uint8_t *>(this + 1); }
};

} // namespace

struct cbuf {
    Chunk *head;
    Chunk *tail;
    size_t len;
    int nchunks;
    int maxchunks;
    size_t chunksize;
    size_t highwater;
    int fd;
    int status;
    ulk::Stream *owner;
    bool closed;   // cbuf_close was called: no more bytes are taken
    bool held;     // the producer has not called cbuf_close yet
    bool detached; // the owner stream went away while the producer held the buffer
    bool wsuspended;
    bool not_socket; // the descriptor took no sendmsg: written with writev
    void (*wsuspend)(void *);
    void (*wresume)(void *);
    void *wctx;
    char name[32];
};

namespace {

// True when the writer was called (it may have changed anything, the buffer's stream included).
bool maybe_resume_writer(cbuf *b) {
    if (!b->wsuspended || b->len * 2 >= b->highwater) return false;
    b->wsuspended = false;
    if (b->wresume) b->wresume(b->wctx);
    return true;
}

bool consume(cbuf *buf, size_t len) {
    len = std::min(len, buf->len);
    buf->len -= len;
    while (len > 0) {
        Chunk *c = buf->head;
        const size_t n = std::min(len, c->end - c->start);
        c->start += n;
        len -= n;
        if (c->start == c->end) {
            buf->head = c->next;
            if (!buf->head) buf->tail = nullptr;
            --buf->nchunks;
            slab_cbcontext_free(c, __FILE__, __LINE__);
        }
    }
    return maybe_resume_writer(buf);
}

void drop_all(cbuf *b) {
    while (Chunk *c = b->head) {
        b->head = c->next;
        slab_cbcontext_free(c, __FILE__, __LINE__);
    }
    b->tail = nullptr;
    b->len = 0;
    b->nchunks = 0;
}

void free_buf(cbuf *b) {
    drop_all(b);
    slab_cbcontext_free(b, __FILE__, __LINE__);
}

int append(cbuf *b, const void *data, size_t len) {
    if (b->closed) return -1;
    if (b->detached) {
        b->status = EPIPE;
        return -1;
    }
    if (len == 0) return 0;
    const size_t room = b->tail ? b->tail->cap - b->tail->end : 0;
    Chunk *extra = nullptr;
    if (len > room) {
        // All or nothing: a record is never cut because memory ran out half-way.
        if (b->maxchunks >= 0 && b->nchunks >= b->maxchunks) return -1;
        const size_t cap = std::max(b->chunksize, len - room);
        if (cap > SIZE_MAX - sizeof(Chunk)) return -1;
        extra = static_cast<Chunk *>(slab_dmalloc(sizeof(Chunk) + cap, __FILE__, __LINE__));
        if (!extra) return -1;
        extra->next = nullptr;
        extra->start = extra->end = 0;
        extra->cap = cap;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    size_t left = len;
    if (room > 0) {
        const size_t n = std::min(room, left);
        memcpy(b->tail->data() + b->tail->end, p, n);
        b->tail->end += n;
        p += n;
        left -= n;
    }
    if (extra) {
        memcpy(extra->data(), p, left);
        extra->end = left;
        if (b->tail)
            b->tail->next = extra;
        else
            b->head = extra;
        b->tail = extra;
        ++b->nchunks;
    }
    b->len += len;
    if (b->highwater && b->len > b->highwater && b->wsuspend && !b->wsuspended) {
        b->wsuspended = true;
        b->wsuspend(b->wctx);
    }
    if (b->owner) ulk::stream_update_events(b->owner);
    return 0;
}

} // namespace

namespace ulk {

int cbuf_vprint(cbuf *b, const char *fmt, va_list ap) {
    char small[256];
    va_list aq;
    va_copy(aq, ap);
    const int n = vsnprintf(small, sizeof small, fmt, aq);
    va_end(aq);
    if (n < 0) return -1;
    const auto len = static_cast<size_t>(n);
    if (len < sizeof small) return append(b, small, len) == 0 ? n : -1;
    auto *big = static_cast<char *>(slab_dmalloc(len + 1, __FILE__, __LINE__));
    if (!big) return -1;
    vsnprintf(big, len + 1, fmt, ap);
    const int r = append(b, big, len) == 0 ? n : -1;
    slab_cbcontext_free(big, __FILE__, __LINE__);
    return r;
}

void cbuf_attach(cbuf *buf, Stream *owner) {
    buf->owner = owner;
    buf->detached = false;
    if (buf->len > 0) stream_update_events(owner);
}

void cbuf_adopt(cbuf *buf, Stream *owner) {
    buf->held = false;
    cbuf_attach(buf, owner);
}

bool cbuf_has_owner(const cbuf *buf) { return buf->owner != nullptr; }

long cbuf_write_out(cbuf *buf, int fd, unsigned long *writes) {
    long total = 0;
    while (buf->len > 0) {
        iovec iov[max_iov];
        int n = 0;
        size_t offered = 0;
        for (Chunk *c = buf->head; c && n < max_iov; c = c->next) {
            iov[n].iov_base = c->data() + c->start;
            iov[n].iov_len = c->end - c->start;
            offered += iov[n].iov_len;
            ++n;
        }
        // A peer that went away must not end the process with SIGPIPE: sockets are written with
        // MSG_NOSIGNAL, other descriptors (pipes, terminals) with writev.
        ssize_t w;
        if (!buf->not_socket) {
            msghdr mh{};
            mh.msg_iov = iov;
            mh.msg_iovlen = static_cast<decltype(mh.msg_iovlen)>(n);
            w = sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0 && errno == ENOTSOCK) {
                buf->not_socket = true;
                continue;
            }
        } else {
            w = writev(fd, iov, n);
        }
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            buf->status = errno;
            return -1;
        }
        ++*writes;
        total += w;
        // A resumed writer may have closed the stream whose descriptor this is: stop here.
        if (consume(buf, static_cast<size_t>(w)) || static_cast<size_t>(w) < offered) break;
    }
    return total;
}

void cbuf_release_owner(cbuf *buf) {
    buf->owner = nullptr;
    if (!buf->held) {
        free_buf(buf);
        return;
    }
    // The producer finds out on its next write (EPIPE); a held-back producer is let go so it does.
    buf->detached = true;
    drop_all(buf);
    maybe_resume_writer(buf);
}

void cbuf_drop_waiting(cbuf *buf) {
    drop_all(buf);
    maybe_resume_writer(buf);
}

void cbuf_prepend_from(cbuf *to, cbuf *from) {
    if (!from->head) return;
    from->tail->next = to->head;
    to->head = from->head;
    if (!to->tail) to->tail = from->tail;
    to->len += from->len;
    to->nchunks += from->nchunks;
    from->head = from->tail = nullptr;
    from->len = 0;
    from->nchunks = 0;
    maybe_resume_writer(from);
}

} // namespace ulk

ULK_EXPORT cbuf *cbuf_alloc(int, int fd, int maxchunks, size_t chunksize, size_t highwater) {
    auto *b = static_cast<cbuf *>(slab_dcalloc(1, sizeof(cbuf), __FILE__, __LINE__));
    if (!b) {
        errmsg("cbuf_alloc: no memory");
        return nullptr;
    }
    b->fd = fd;
    b->maxchunks = maxchunks;
    b->chunksize = chunksize ? chunksize : default_chunk;
    b->highwater = highwater;
    b->held = true;
    return b;
}

ULK_EXPORT void cbuf_describe(cbuf *buf, const char *name) {
    if (buf) snprintf(buf->name, sizeof buf->name, "%s", name ? name : "");
}

ULK_EXPORT int cbuf_bwrite(cbuf *buf, const void *data, size_t len, int) {
    if (!buf || (!data && len)) return -1;
    return append(buf, data, len);
}

ULK_EXPORT int cbuf_printf(cbuf *buf, const char *fmt, ...) {
    if (!buf || !fmt) return -1;
    va_list ap;
    va_start(ap, fmt);
    const int r = ulk::cbuf_vprint(buf, fmt, ap);
    va_end(ap);
    return r;
}

ULK_EXPORT int cbuf_flush(cbuf *buf) {
    if (!buf) return -1;
    if (buf->owner) {
        ulk::stream_update_events(buf->owner);
        return buf->status ? -1 : 0;
    }
    if (buf->detached) {
        buf->status = EPIPE;
        return -1;
    }
    if (buf->fd < 0) return 0;
    unsigned long writes = 0;
    if (ulk::cbuf_write_out(buf, buf->fd, &writes) < 0) {
        errno = buf->status;
        syserror("cbuf_flush: %s: write", buf->name);
        return -1;
    }
    return 0;
}

ULK_EXPORT size_t cbuf_len(const cbuf *buf) { return buf ? buf->len : 0; }

ULK_EXPORT size_t cbuf_peek(const cbuf *buf, void *out, size_t len) {
    if (!buf || !out) return 0;
    auto *o = static_cast<uint8_t *>(out);
    size_t done = 0;
    for (Chunk *c = buf->head; c && done < len; c = c->next) {
        const size_t n = std::min(len - done, c->end - c->start);
        memcpy(o + done, c->data() + c->start, n);
        done += n;
    }
    return done;
}

ULK_EXPORT void cbuf_consume(cbuf *buf, size_t len) {
    if (buf) consume(buf, len);
}

ULK_EXPORT int cbuf_status(const cbuf *buf) { return buf ? buf->status : 0; }

ULK_EXPORT int cbuf_register_output_writer(cbuf *buf, void (*suspend)(void *ctx), void (*resume)(void *ctx), void *ctx) {
    if (!buf || buf->closed) return -1;
    buf->wsuspend = suspend;
    buf->wresume = resume;
    buf->wctx = ctx;
    buf->wsuspended = false;
    return 0;
}

// A buffer that a stream still sends keeps its waiting bytes: the stream sends them and frees the
// buffer with itself. Otherwise the bytes are dropped at once.
ULK_EXPORT void cbuf_close(cbuf *buf) {
    if (!buf) return;
    buf->closed = true;
    buf->held = false;
    buf->wsuspend = nullptr;
    buf->wresume = nullptr;
    buf->wctx = nullptr;
    if (!buf->owner) free_buf(buf);
}
