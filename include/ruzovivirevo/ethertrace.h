/* Ethernet trace: every frame of one interface, read from a packet socket's memory-mapped receive
 * ring and written out as a packet-capture (pcap 2.4) stream through the caller's write function.
 * A raw capture uses the extended record format (file magic 0xa1b2cd34, 24-byte record headers
 * with interface index, protocol and packet type); a netlink monitor interface is captured cooked
 * (magic 0xa1b2c3d4, link type 253, each record with a 16-byte Linux cooked header). The file
 * header goes out just before the first record.
 *
 * The filter printer turns a classic BPF program into one line of text per instruction. */
#ifndef RUZOVIVIREVO_ETHERTRACE_H
#define RUZOVIVIREVO_ETHERTRACE_H

#include <ulkcsock/base.h>

#ifdef __cplusplus
extern "C" {
#endif

struct csock; /* the event library's stream (ulkcsock/csock.h) */
struct sock_fprog;

typedef struct ethertrace ethertrace;

/* Kinds of the pieces handed to the write function. */
#define ETHERTRACE_FILE_HEADER 0
#define ETHERTRACE_RECORD_HEADER 1
#define ETHERTRACE_PACKET_DATA 2

/* Receives the stream, one piece at a time; returns the bytes written. A piece counts as written
 * only when the whole length is returned. */
typedef int (*ethertrace_write_fn)(void *ctx, const void *data, int len, int kind);
/* Told, once, that a stream trace has closed. */
typedef void (*ethertrace_closed_fn)(struct csock *s, void *ctx);

/* Opens a trace on ifname, with an optional kernel filter (copied by the kernel). Null on any
 * failure, silently (also when write is null). The trace is the caller's; end it with
 * ethertrace_close. */
ethertrace *ethertrace_open(const char *ifname, const struct sock_fprog *prog, ethertrace_write_fn write,
                            void *ctx);
/* Writes out every captured frame waiting in the ring: 0 once none is waiting, -1 when a write
 * came up short. A record is written whole or the trace stops: after -1 the trace writes nothing
 * more (every later call returns -1 at once) and should be closed. */
int ethertrace_recv(ethertrace *t);
/* The trace's socket descriptor (for the caller's poll). */
int ethertrace_fileno(ethertrace *t);
/* Closes the socket, unmaps the ring and frees the trace (null: nothing). */
void ethertrace_close(ethertrace *t);
/* The trace as a stream of the calling thread's event loop, named after the interface: it writes
 * out frames as they arrive and closes itself when a write comes up short or when the interface
 * goes down or away (the socket's error); closed(stream, ctx) is called once when the stream has
 * closed (by itself or by csock_close). Null on failure. */
struct csock *ethertrace_csock(const char *ifname, const struct sock_fprog *prog, ethertrace_write_fn write,
                               ethertrace_closed_fn closed, void *ctx);

/* Prints each instruction of prog through print(ctx, format, ...), one line per instruction: its
 * index, the instruction in the kernel's initialiser form and a comment saying what it does, jump
 * targets as absolute instruction indexes. An opcode it does not know prints as ILLEGAL. */
void sock_fprog_show(const struct sock_fprog *prog, ulk_printf_fn print, void *ctx);

#ifdef __cplusplus
}
#endif

#endif
