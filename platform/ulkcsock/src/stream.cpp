// Byte streams: an input buffer the loop fills, an output buffer the loop drains, and streams
// reading the output of a child process.
#include "export.h"
#include "loop.h"

#include <ulkcsock/log.h>
#include <ulkcsock/slab.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// Moves bytes between a descriptor and two per-stream buffers. bytes_on_readable fills ibuf and
// calls the data callback, which takes bytes out with csock_ibuf_consume or csock_copy_from_ibuf;
// what it leaves stays in front of the next read. Writers queue into wbuf, created on first use,
// and bytes_on_writable drains it, then handles shutdown, closing and the resume callback in that
// order. Code that changes a buffer's room or the resume mark calls stream_update_events
// afterwards. Child processes are joined on as the read end of a pipe.
extern char **environ;

namespace ulk {
namespace {

constexpr size_t default_ibuf = 4096;
constexpr size_t default_wchunk = 4096;

Stream *bytes_checked(csock *s, const char *what) {
    if (!s) {
        bugmsg("%s: no stream", what);
        return nullptr;
    }
    Stream *r = stream_of(s);
    if (r->kind != StreamKind::bytes) {
        bugmsg("%s: %s: not a byte stream", what, r->name);
        return nullptr;
    }
    return r;
}

cbuf *writebuf(Stream *s) {
    if (!s->wbuf) {
        s->wbuf = cbuf_alloc(0, -1, -1, default_wchunk, 0);
        if (!s->wbuf) return nullptr;
        cbuf_adopt(s->wbuf, s);
    }
    return s->wbuf;
}

struct PipeSetup {
    int out; // write end of the pipe: the child's stdout and stderr
};

// Runs in the child. The dup2 copies do not carry close-on-exec, so they survive the exec while
// the pipe's own descriptors do not.
void popen_child_setup(void *ctx) {
    const int out = static_cast<PipeSetup *>(ctx)->out;
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) {
        dup2(null, 0);
        // If open itself returned 0, closing it would take away the stdin just set up.
        if (null != 0) close(null);
    }
    dup2(out, 1);
    dup2(out, 2);
    if (out > 2) close(out);
}

csock *popen_common(const char *file, char *const argv[], bool use_path, const char *name, csock_cb dataready,
                    csock_cb close_cb, void *user) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        syserror("csock_popen: %s: pipe", name);
        return nullptr;
    }
    PipeSetup setup{p[1]};
    cprocess *child = process_spawn(file, argv, environ, use_path, nullptr, nullptr, popen_child_setup, &setup);
    // The parent must drop its write end, or the read end would never report end of file after the
    // child exits.
    close(p[1]);
    if (!child) {
        close(p[0]);
        return nullptr;
    }
    csock *s = csock_add_streamfd(p[0], name, dataready, close_cb, user);
    if (!s) close(p[0]); // the child ends on a broken pipe and is still reaped by the loop
    return s;
}

} // namespace

// Needs free room in ibuf: with ibuf_len equal to ibuf_size, read is asked for 0 bytes, returns 0,
// and that would be taken for end of file.
void bytes_on_readable(Stream *s) {
    const ssize_t n = read(s->pub.fd, s->ibuf + s->ibuf_len, s->ibuf_size - s->ibuf_len);
    if (n > 0) {
        ++s->pub.rx_packets;
        s->pub.rx_bytes += static_cast<unsigned long>(n);
        s->ibuf_len += static_cast<size_t>(n);
        // The callback may close the stream, so events are updated only if it is still open.
        if (!stream_call(s, s->readable) || !stream_open(s)) return;
        stream_update_events(s);
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // End of file: send what is waiting, then close. A read error (a pseudo-terminal master reads
    // EIO once the slave side is gone) drops the output.
    stream_request_close(s, n < 0);
}

void bytes_on_writable(Stream *s) {
    if (s->wbuf && cbuf_len(s->wbuf) > 0) {
        const long n = cbuf_write_out(s->wbuf, s->pub.fd, &s->pub.tx_packets);
        if (n < 0) {
            stream_request_close(s, true);
            return;
        }
        s->pub.tx_bytes += static_cast<unsigned long>(n);
        if (s->state != StreamState::open && s->state != StreamState::flushing) return;
    }
    const size_t left = s->wbuf ? cbuf_len(s->wbuf) : 0;
    // Shutdown waits until the queue is empty so that queued bytes still go out.
    // bytes_wants_output counts this flag, so a stream with nothing queued also asks for the
    // writable event that leads here.
    if (left == 0 && s->shut_after_flush) {
        s->shut_after_flush = false;
        shutdown(s->pub.fd, SHUT_WR);
    }
    if (s->state == StreamState::flushing) {
        if (left == 0) stream_begin_closing(s, false);
        return;
    }
    // Strictly below the mark: with a mark of 1024, 1024 bytes left do not trigger the call, 1023
    // do.
    if (s->resume_fn && left < s->resume_mark) {
        auto fn = s->resume_fn;
        // One call per registration. Clearing before the call lets fn register again through
        // csock_setoutputresume; clearing afterwards would wipe out the new registration.
        s->resume_fn = nullptr;
        fn(&s->pub, s->resume_ctx);
        if (!stream_open(s)) return;
    }
    stream_update_events(s);
}

bool bytes_wants_output(const Stream *s) {
    // A resume mark of 0 can never be passed below: it asks for no writable events.
    return (s->wbuf && cbuf_len(s->wbuf) > 0) || (s->resume_fn && s->resume_mark > 0) || s->shut_after_flush;
}

// Offers bytes already in ibuf to the callback without a new read. The request is dropped even
// when the stream is suspended, closed or empty.
void bytes_kick_dataready(Stream *s) {
    s->dataready_kick = false;
    if (stream_open(s) && !s->suspended && s->ibuf_len > 0) stream_call(s, s->readable);
}

void bytes_free(Stream *s) {
    slab_cbcontext_free(s->ibuf, __FILE__, __LINE__);
    s->ibuf = nullptr;
    if (s->wbuf) cbuf_release_owner(s->wbuf);
    s->wbuf = nullptr;
}

} // namespace ulk

using namespace ulk;

ULK_EXPORT csock *csock_add_streamfd(int fd, const char *name, csock_cb dataready, csock_cb close_cb, void *user) {
    // Allocated before the stream exists, so a failure here has no stream to undo. In this and the
    // stream_add failure path fd is not closed here.
    auto *ibuf = static_cast<uint8_t *>(slab_dmalloc(default_ibuf, __FILE__, __LINE__));
    if (!ibuf) {
        errmsg("csock_add_streamfd: %s: no memory", name ? name : "");
        return nullptr;
    }
    Stream *s = stream_add(fd, name, StreamKind::bytes, user);
    if (!s) {
        slab_cbcontext_free(ibuf, __FILE__, __LINE__);
        return nullptr;
    }
    s->ibuf = ibuf;
    s->ibuf_size = default_ibuf;
    // The buffer and callbacks must be in place before stream_register hands the stream over.
    s->readable = dataready;
    s->close = close_cb;
    return stream_register(s);
}

ULK_EXPORT csock *csock_popen(const char *cmdline, const char *name, csock_cb dataready, csock_cb close_cb,
                              void *user) {
    if (!cmdline) {
        bugmsg("csock_popen: no command");
        return nullptr;
    }
    char sh[] = "sh";
    char dashc[] = "-c";
    char *argv[] = {sh, dashc, const_cast<char *>(cmdline), nullptr};
    return popen_common("/bin/sh", argv, false, name ? name : cmdline, dataready, close_cb, user);
}

ULK_EXPORT csock *csock_popen_execvp(const char *file, char *const argv[], const char *name, csock_cb dataready,
                                     csock_cb close_cb, void *user) {
    if (!file || !argv) {
        bugmsg("csock_popen_execvp: no program");
        return nullptr;
    }
    return popen_common(file, argv, true, name ? name : file, dataready, close_cb, user);
}

// Returns -1 for a stream that is not open, so nothing more can be queued once closing has begun.
ULK_EXPORT int csock_printf(void *stream, const char *fmt, ...) {
    Stream *s = bytes_checked(static_cast<csock *>(stream), "csock_printf");
    if (!s || !stream_open(s) || !fmt) return -1;
    cbuf *b = writebuf(s);
    if (!b) return -1;
    va_list ap;
    va_start(ap, fmt);
    const int r = cbuf_vprint(b, fmt, ap);
    va_end(ap);
    return r;
}

ULK_EXPORT int csock_write(csock *s, const void *data, size_t len) {
    Stream *r = bytes_checked(s, "csock_write");
    if (!r || !stream_open(r)) return -1;
    cbuf *b = writebuf(r);
    if (!b) return -1;
    return cbuf_bwrite(b, data, len, 1);
}

ULK_EXPORT size_t csock_output_bytes_left(const csock *s) {
    if (!s) return 0;
    const Stream *r = stream_of(s);
    return r->wbuf ? cbuf_len(r->wbuf) : 0;
}

// Replaces any earlier registration; a null fn cancels it. fn is not called from here, even if the
// output is already below lowmark, but from bytes_on_writable.
ULK_EXPORT void csock_setoutputresume(csock *s, size_t lowmark, void (*fn)(csock *s, void *ctx), void *ctx) {
    Stream *r = bytes_checked(s, "csock_setoutputresume");
    if (!r || !stream_open(r)) return;
    r->resume_mark = lowmark;
    r->resume_fn = fn;
    r->resume_ctx = ctx;
    stream_update_events(r);
}

// Unlike csock_write, this refuses only a closed stream, so a flushing one still gives out its
// buffer. May create the buffer, and returns null if that fails.
ULK_EXPORT cbuf *csock_get_writecbuf(csock *s) {
    Stream *r = bytes_checked(s, "csock_get_writecbuf");
    if (!r || r->state == StreamState::closed) return nullptr;
    return writebuf(r);
}

ULK_EXPORT int csock_set_writecbuf(csock *s, cbuf *buf) {
    Stream *r = bytes_checked(s, "csock_set_writecbuf");
    if (!r || !buf || r->state == StreamState::closed) return -1;
    // Must come before the owner check, which would refuse the stream's own buffer.
    if (buf == r->wbuf) return 0;
    if (cbuf_has_owner(buf)) {
        bugmsg("csock_set_writecbuf: %s: buffer belongs to another stream", r->name);
        return -1;
    }
    // Output already queued (a reply line, say) goes out before the new buffer's bytes.
    if (r->wbuf) {
        // With "OK" queued and "data" in buf, the result is "OKdata". The old buffer is released
        // only after its bytes have been moved.
        cbuf_prepend_from(buf, r->wbuf);
        cbuf_release_owner(r->wbuf);
    }
    r->wbuf = buf;
    cbuf_attach(buf, r);
    stream_update_events(r);
    return 0;
}

// Can grow or shrink, but never below what is waiting: with 100 bytes in ibuf, 64 is refused and
// 100 is accepted, leaving no room to read until some are consumed. The block may move, so
// pointers from csock_ibuf_data must be fetched again.
ULK_EXPORT int csock_setibuf(csock *s, size_t size) {
    Stream *r = bytes_checked(s, "csock_setibuf");
    if (!r || size == 0 || size < r->ibuf_len || r->state == StreamState::closed) return -1;
    auto *b = static_cast<uint8_t *>(slab_drealloc(r->ibuf, size, __FILE__, __LINE__));
    if (!b) {
        errmsg("csock_setibuf: %s: no memory", r->name);
        return -1;
    }
    r->ibuf = b;
    r->ibuf_size = size;
    stream_update_events(r);
    return 0;
}

ULK_EXPORT size_t csock_ibuf_len(const csock *s) { return s ? stream_of(s)->ibuf_len : 0; }

ULK_EXPORT const void *csock_ibuf_data(const csock *s) { return s ? stream_of(s)->ibuf : nullptr; }

ULK_EXPORT void csock_ibuf_consume(csock *s, size_t n) {
    Stream *r = bytes_checked(s, "csock_ibuf_consume");
    if (!r) return;
    if (n > r->ibuf_len) n = r->ibuf_len;
    // The ranges can overlap, hence memmove. Consuming 4 of 10 bytes moves bytes 4 to 9 to the
    // front and leaves a length of 6; a larger n than is buffered just empties it.
    memmove(r->ibuf, r->ibuf + n, r->ibuf_len - n);
    r->ibuf_len -= n;
    stream_update_events(r);
}

ULK_EXPORT long csock_copy_from_ibuf(csock *s, cbuf *buf) {
    Stream *r = bytes_checked(s, "csock_copy_from_ibuf");
    if (!r || !buf) return -1;
    const size_t n = r->ibuf_len;
    // All or nothing: ibuf is emptied only after buf has accepted every byte, so a failed write
    // loses no input.
    if (cbuf_bwrite(buf, r->ibuf, n, 1) != 0) return -1;
    r->ibuf_len = 0;
    stream_update_events(r);
    return static_cast<long>(n);
}
