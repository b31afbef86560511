/* The event loop and its streams: one loop per thread (epoll, level-triggered). Every descriptor is
 * made non-blocking when added. Callbacks run from csock_select on the thread that added the
 * stream; a callback may close its own stream or others.
 *
 * Closing: csock_close (flush the output, then close), csock_abort (discard the output, close now)
 * and csock_fastclose (close now) each end in exactly one call of the stream's close callback:
 * csock_fastclose calls it before it returns, the other two from the loop (csock_select). Once
 * closing has started no other callback of the stream runs. The stream record stays readable
 * (fd -1, user emptied) until the end of the csock_select pass after its close callback ran, so a
 * late call on it is recognised instead of touching freed memory. */
#ifndef ULKCSOCK_CSOCK_H
#define ULKCSOCK_CSOCK_H

#include "base.h"
#include <sys/types.h>
#include <time.h>

struct sockaddr_in;
struct timespec;

/* The library's times are 64-bit on every target (struct timespec here, time_t everywhere): on a
 * 32-bit glibc build with a 32-bit time_t the timespec calls below would write past the caller's. */
#if defined(__GLIBC__) && defined(__TIMESIZE) && __TIMESIZE == 32 && !defined(__USE_TIME_BITS64)
#error "a 32-bit glibc build of a user of this library needs -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64"
#endif

ULK_BEGIN_DECLS

typedef struct cbuf cbuf;
typedef struct csock csock;

/* The public part of a stream. Fields the caller may read and update directly. */
struct csock {
    int fd;                   /* the descriptor; -1 once closed */
    void *user;               /* user-context slot: the user given when added; a guard slot
                                 (emptied when that block is freed with slab_cbcontext_free) */
    unsigned long rx_packets; /* traffic counters: the loop's own reads and writes count, callers */
    unsigned long tx_packets; /*   that read or write the descriptor themselves add theirs */
    unsigned long rx_bytes;
    unsigned long tx_bytes;
    int pktinfo;              /* packet-information flag: receive with recvmsg, fill the pi_ fields */
    int pi_ifindex;           /* packet information of the last datagram: arrival interface, */
    uint32_t pi_family;       /*   family, port, destination, scope */
    uint16_t pi_port;
    inaddr pi_dst;
    uint32_t pi_scope;
    uint16_t port;            /* port of the stream's own address, host order (0 if none) */
};

typedef void (*csock_cb)(csock *s, void *user);

/* Adds a descriptor (made non-blocking). readable: called while data is waiting (level-triggered).
 * writable: called once after each csock_fd_blocking. exception: EPOLLERR/EPOLLPRI. discard_output:
 * called just before close when csock_abort or csock_fastclose drops the output. close: once, see
 * above. Any callback may be null. A descriptor epoll cannot watch (a regular file, a device
 * without poll such as /dev/zero) never blocks: the loop serves it on every pass while it wants
 * events, as poll(2) would report it. A user that is an allocator block is held around each callback;
 * when it is freed while the stream is open, the stream is closed without further callbacks.
 * Returns the stream, which owns fd from then on (it is closed with the stream), or null (fd stays
 * open and the caller's). */
csock *csock_add_fd(int fd, const char *name, csock_cb readable, csock_cb writable, csock_cb exception,
                    csock_cb discard_output, csock_cb close, void *user);
/* Adds a byte stream: the loop reads into the stream's input buffer and calls dataready while it
 * holds data; output written with csock_printf or the write buffer is sent by the loop; end of
 * file or an error closes the stream (close callback once). The stream (owning fd as above) or null
 * (fd stays the caller's). */
csock *csock_add_streamfd(int fd, const char *name, csock_cb dataready, csock_cb close, void *user);
/* A byte stream reading the standard output of "/bin/sh -c cmdline" (stdin /dev/null, stderr
 * joined to stdout). The child is reaped by the loop. null on failure. */
csock *csock_popen(const char *cmdline, const char *name, csock_cb dataready, csock_cb close, void *user);
/* Likewise for execvp(file, argv). */
csock *csock_popen_execvp(const char *file, char *const argv[], const char *name, csock_cb dataready,
                          csock_cb close, void *user);

/* Waits for and dispatches one batch of events (descriptors, timers, pending closes). A pass that
 * ran a timer or a close callback before its wait (a close asked for between passes, say) does
 * not wait. Returns the number of events dispatched, 0 when interrupted by a signal, -1 on
 * failure. */
int csock_select(void);
/* Like csock_select but waits at most timeout_ms (0: do not wait, -1: no limit). */
int csock_select_timeout(int timeout_ms);
/* Number of open streams of this thread's loop. */
int csock_count(void);

/* The stream's descriptor; -1 once closed or for null. */
int csock_fileno(const csock *s);
/* The stream's name, for messages; never null. */
const char *csock_desc(const csock *s);
/* Renames the stream (the text is copied, cut to 63 characters). */
void csock_describe(csock *s, const char *name);
/* The stream's name (as given when added). */
const char *csock_getsockname(const csock *s);

/* Closing; see above. how is 0 (other values are reserved). csock_shutdown(s, how) shuts the socket
 * down for writing once the output is sent (how 0) or at once, dropping the output still waiting
 * (how 1); reading goes on and the stream stays open. */
void csock_close(csock *s, int how);
void csock_abort(csock *s, int how);
void csock_fastclose(csock *s);
void csock_shutdown(csock *s, int how);

/* Asks for one writable callback (the descriptor would block; tell me when it will not). */
void csock_fd_blocking(csock *s);
/* setsockopt on the stream's descriptor; the result of setsockopt. */
int csock_setsockopt(csock *s, int level, int name, const void *value, unsigned len);
/* Stops / resumes the readable (or dataready) callbacks of the stream. */
void csock_suspend(csock *s);
void csock_resume(csock *s);

/* Output of byte streams. */
/* Appends formatted text to the stream's write buffer; bytes appended or -1. stream is a csock *. */
int csock_printf(void *stream, const char *fmt, ...) ULK_PRINTF(2, 3);
/* Appends bytes to the write buffer; 0 or -1. */
int csock_write(csock *s, const void *data, size_t len);
/* Bytes in the write buffer not yet sent. */
size_t csock_output_bytes_left(const csock *s);
/* Calls fn(s, ctx) once, when the bytes left fall below lowmark. */
void csock_setoutputresume(csock *s, size_t lowmark, void (*fn)(csock *s, void *ctx), void *ctx);
/* The stream's write buffer (the stream's own; made on first use; null when memory is short), and
 * replacing it (the
 * stream then sends buf and frees it with itself once cbuf_close was called; bytes waiting in the
 * old buffer go out first). 0, or -1 when buf is another stream's. */
cbuf *csock_get_writecbuf(csock *s);
int csock_set_writecbuf(csock *s, cbuf *buf);

/* Input of byte streams. */
/* Sets the input buffer's size (default 4096); 0 or -1. */
int csock_setibuf(csock *s, size_t size);
/* Bytes waiting in the input buffer, and a view of them. */
size_t csock_ibuf_len(const csock *s);
const void *csock_ibuf_data(const csock *s);
/* Drops n bytes from the front of the input buffer. */
void csock_ibuf_consume(csock *s, size_t n);
/* Moves everything in the input buffer into buf; bytes moved, -1 on failure. */
long csock_copy_from_ibuf(csock *s, cbuf *buf);

/* Typed user data: values attached to a stream under a type name. The stream calls release(value)
 * when it is freed or the value is replaced; ref(value) is called when attached. 0 or -1. */
int csock_userdata_set(csock *s, const char *type, void *value, void (*ref)(void *), void (*release)(void *));
void *csock_userdata_get(const csock *s, const char *type);

/* Datagram receive time stamps (SO_TIMESTAMPNS). want: 0 or -1. get: the time stamp of the datagram
 * being delivered (CLOCK_REALTIME); 0, or -1 when there is none. */
int csock_datagram_want_rcvts(csock *s, int on);
int csock_datagram_get_rcv_ts(const csock *s, struct timespec *ts);
/* Records the receive time of a datagram the caller read itself (from its control messages). */
void csock_datagram_set_rcv_ts(csock *s, const struct timespec *ts);

/* Raw IPv4 ICMP socket. recv gets each whole IP datagram (header included) with its sender;
 * release(buf) is called once for every buffer handed to csock_sendicmp, after it was sent (or
 * dropped); close as for csock_add_fd. bufsize is the receive size. null on failure. */
typedef void (*csock_icmp_recv_fn)(csock *s, void *user, const void *data, size_t len, const struct sockaddr_in *from);
csock *csock_icmp(size_t bufsize, csock_icmp_recv_fn recv, void (*release)(void *buf), csock_cb close, void *user);
/* Sends len bytes of buf (an ICMP message) to dst and takes buf over. 0 or -1 (logged). */
int csock_sendicmp(csock *s, const struct sockaddr_in *dst, void *buf, size_t len);
/* The same, but a failed send is only told by -1 and errno, not logged: for callers that count
 * their failures (a ping to an unreachable host once a second must not fill the log). */
int csock_sendicmp_quiet(csock *s, const struct sockaddr_in *dst, void *buf, size_t len);

/* Module start and stop of this thread's loop: csock_exit closes every stream (close callbacks
 * run), forgets running child processes (their exit functions are not called) and frees the loop.
 * csock_select starts the loop on first use. */
int csock_init(void);
void csock_exit(void);

/* Output buffers: a queue of bytes that goes to a descriptor (fd >= 0) or to a stream (after
 * csock_set_writecbuf). flags: 0. maxchunks: -1 for no limit. chunksize: allocation unit.
 * highwater: when more bytes are waiting, the registered writer is suspended; it is resumed when
 * the buffer drains below half of it. null when memory is short; the caller ends it with cbuf_close. */
cbuf *cbuf_alloc(int flags, int fd, int maxchunks, size_t chunksize, size_t highwater);
void cbuf_describe(cbuf *buf, const char *name);
/* Appends bytes; kind is a hint for filters (0 header, 1 data, 2 end of a record) and is not
 * interpreted otherwise. 0, or -1 when memory is short or the buffer is closed. */
int cbuf_bwrite(cbuf *buf, const void *data, size_t len, int kind);
/* Appends formatted text, whole or not at all; bytes appended, or -1. */
int cbuf_printf(cbuf *buf, const char *fmt, ...) ULK_PRINTF(2, 3);
/* Writes out what the descriptor takes now (a stream's buffer is written by the loop: flush asks
 * for it). 0, or -1 after a write error (status then holds errno). */
int cbuf_flush(cbuf *buf);
/* Bytes waiting. */
size_t cbuf_len(const cbuf *buf);
/* Copies up to len waiting bytes into out without removing them; bytes copied. */
size_t cbuf_peek(const cbuf *buf, void *out, size_t len);
/* Drops up to len waiting bytes from the front. */
void cbuf_consume(cbuf *buf, size_t len);
/* Status value: 0, or the errno of the last failed write. */
int cbuf_status(const cbuf *buf);
/* Registers the source that fills the buffer: suspend(ctx) when above highwater, resume(ctx) below
 * half of it. 0 or -1. */
int cbuf_register_output_writer(cbuf *buf, void (*suspend)(void *ctx), void (*resume)(void *ctx), void *ctx);
/* Releases the buffer (waiting bytes are dropped), except that a stream's write buffer keeps its
 * waiting bytes for the stream to send; no writes are taken afterwards. A buffer whose stream went
 * away first refuses writes (status EPIPE) until cbuf_close. */
void cbuf_close(cbuf *buf);

ULK_END_DECLS

#endif
