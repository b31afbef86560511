// Private state of the per-thread event loop: stream records, the loop itself, and the hooks the
// byte streams, buffers, processes and ICMP sockets use.
#pragma once

#include <ulkcsock/csock.h>
#include <ulkcsock/util.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <type_traits>

namespace ulk {

enum class StreamState : uint8_t {
    open,     // callbacks run
    flushing, // csock_close on a byte stream with output waiting: only the output is written
    closing,  // close requested; the loop runs the close callback at its next pass
    closed,   // close callback ran; the record is freed at the end of the pass
};

// Kinds of internal reading a stream can have: plain descriptors call the owner's readable
// callback, byte streams read into the input buffer, ICMP sockets receive datagrams.
enum class StreamKind : uint8_t { fd, bytes, icmp };

struct UserData {
    UserData *next;
    char *type;
    void *value;
    void (*release)(void *);
};

struct Stream {
    csock pub; // must stay first: a csock * is a Stream *
    Stream *prev;
    Stream *next;
    Stream *dead_next;
    csock_cb readable;
    csock_cb writable;
    csock_cb exception;
    csock_cb discard_output;
    csock_cb close;
    StreamState state;
    StreamKind kind;
    bool guarded;       // pub.user is registered as a guard slot
    bool suspended;
    bool want_write;    // csock_fd_blocking asked for one writable callback
    bool in_epoll;
    bool discard;       // the pending close drops the waiting output
    bool shut_after_flush;
    bool dataready_kick; // input waits for a dataready call (after resume)
    bool has_rcvts;
    bool always_ready;  // epoll cannot watch the descriptor (EPERM): it never blocks, the loop
                        // serves it on every pass while it wants events
    uint32_t events;    // epoll interest currently registered
    char name[64];
    char given_name[64];
    // byte streams
    uint8_t *ibuf;
    size_t ibuf_size;
    size_t ibuf_len;
    cbuf *wbuf;
    size_t resume_mark;
    void (*resume_fn)(csock *s, void *ctx);
    void *resume_ctx;
    // ICMP sockets
    csock_icmp_recv_fn icmp_recv;
    void (*icmp_release)(void *buf);
    uint8_t *rxbuf;
    size_t rxsize;
    UserData *udata;
    // The last receive time (a struct timespec), as bytes: a 64-bit time_t would make the
    // record 8-aligned while the csock handed out is only 4-aligned on 32-bit targets.
    unsigned char rcvts[sizeof(struct timespec)];
};

// Every csock the loop hands out is the pub member of a Stream: a standard-layout record whose
// first member it is, needing no more alignment than the csock itself, so the cast back is sound.
static_assert(std::is_standard_layout_v<Stream>);
static_assert(offsetof(Stream, pub) == 0);
static_assert(alignof(Stream) == alignof(csock));

inline Stream *stream_of(csock *s) { return reinterpret_cast<Stream *>(s); }
inline const Stream *stream_of(const csock *s) { return reinterpret_cast<const Stream *>(s); }

// Creates the stream record and registers fd; nullptr on failure (fd untouched).
Stream *stream_add(int fd, const char *name, StreamKind kind, void *user);
// Undoes stream_add after a later set-up step failed (the descriptor stays open).
void stream_unadd(Stream *s);
// Recomputes and applies the epoll interest of an open stream; false when epoll refused it.
bool stream_update_events(Stream *s);
// The last step of adding a stream: its first epoll registration. On failure the stream is
// undone and nullptr returned.
csock *stream_register(Stream *s);
// Enters the stream's user context for a callback: 1 entered, 0 nothing to enter (the user is
// no allocator block), -1 the user block is gone (the stream is then closed without callbacks).
// stream_leave(s, that result) ends what stream_enter began.
int stream_enter(Stream *s);
void stream_leave(Stream *s, int entered);
// Runs cb(s, user) inside the stream's user context. false when the user block is gone (the
// stream is then closed without callbacks).
bool stream_call(Stream *s, csock_cb cb);
// Starts closing: discard drops waiting output; the close callback runs from the loop.
void stream_request_close(Stream *s, bool discard);
// Closes from the loop's next step whatever output is left (discard: drop it, with the
// discard-output callback).
void stream_begin_closing(Stream *s, bool discard);
// Finishes closing now: descriptor closed, close callback run, record queued for freeing.
void stream_finish_close(Stream *s);
// True while callbacks of the stream may run.
inline bool stream_open(const Stream *s) { return s->state == StreamState::open; }

// Byte streams (stream.cpp).
void bytes_on_readable(Stream *s);
void bytes_on_writable(Stream *s);
// True when the stream has output the loop must write.
bool bytes_wants_output(const Stream *s);
void bytes_kick_dataready(Stream *s);
void bytes_free(Stream *s);

// ICMP sockets (icmp.cpp).
void icmp_on_readable(Stream *s);

// Output buffers (cbuf.cpp): the loop writes a stream's buffer.
void cbuf_attach(cbuf *buf, Stream *owner);
// Makes buf the stream's own buffer: nobody else holds it, it goes with the stream.
void cbuf_adopt(cbuf *buf, Stream *owner);
// Writes what the descriptor takes now. Returns bytes written, or -1 with errno (EAGAIN is not an
// error: 0 bytes).
long cbuf_write_out(cbuf *buf, int fd, unsigned long *writes);
// The owner stream goes away: the buffer is freed, or, while its producer still holds it (no
// cbuf_close yet), emptied and left refusing writes (EPIPE) until cbuf_close.
void cbuf_release_owner(cbuf *buf);
bool cbuf_has_owner(const cbuf *buf);
// Drops every waiting byte; a held-back producer is let go (it may run here).
void cbuf_drop_waiting(cbuf *buf);
// Moves every waiting byte of from in front of the bytes of to; from is left empty.
void cbuf_prepend_from(cbuf *to, cbuf *from);
// Appends the formatted text whole or not at all. Its length, or -1.
int cbuf_vprint(cbuf *buf, const char *fmt, va_list ap);

// Processes (cprocess.cpp).
// The loop's epoll descriptor (made on first use), -1 on failure.
int loop_epoll_fd();
// Marks a stream as having work outside epoll (a dataready kick): the next pass does not wait.
void loop_kick();
// Called by the loop when a process descriptor is readable.
void process_on_exit_event(cprocess *p);
// Frees the records of processes whose exit was reported (the end of the outermost pass: a batch
// of events may still name them until then).
void process_free_ended();
// Polls the processes without a process descriptor; true while any remain.
bool process_poll_all();
// Forgets every process of the thread (loop shut-down); the records go with the ended ones.
void process_forget_all();
// Spawns a child; use_path searches PATH (execvp). The internal form of cprocess_spawnprocess.
cprocess *process_spawn(const char *file, char *const argv[], char *const envp[], bool use_path,
                        void (*exitfn)(void *ctx, int status, int signal), void *exit_ctx,
                        void (*setup)(void *ctx), void *setup_ctx);

// epoll user data: streams are stored as is, processes with bit 0 set.
constexpr uintptr_t process_tag = 1;

} // namespace ulk
