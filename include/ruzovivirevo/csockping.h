/* Asynchronous IPv4 ping on the calling thread's event loop: one raw ICMP socket per process, any
 * number of outstanding echo requests, each with its own time-out and completion callback. Every
 * request carries a random 8-byte cookie drawn at initialisation; answers without it, answers that
 * name no outstanding request and malformed answers are ignored. Nothing is logged (a request
 * whose send failed is counted). Round trips are measured on the monotonic clock, so a step of
 * the wall clock does not change them. All calls and callbacks belong to the event-loop thread. */
#ifndef RUZOVIVIREVO_CSOCKPING_H
#define RUZOVIVIREVO_CSOCKPING_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct csock;               /* the event library's stream (ulkcsock/csock.h) */
struct sockaddr_in;

/* Result codes; csockpingresult2str gives their texts. */
#define CSOCKPING_TIMEOUT 0
#define CSOCKPING_ABORT 1
#define CSOCKPING_INTERNAL_ERROR 2 /* never produced here; exists for callers */
#define CSOCKPING_REPLY 3
#define CSOCKPING_UNREACHABLE 4

/* Seconds and nanoseconds on the wall clock (CLOCK_REALTIME). The seconds are 64-bit on every
 * target, so that the times go on past January 2038. */
typedef struct csockping_time {
    int64_t sec;
    long nsec;
} csockping_time;

/* Handed to the completion callback; valid only during the call. The received and round-trip
 * fields are filled for CSOCKPING_REPLY only and stay 0 otherwise. */
typedef struct csockping_result {
    int result;               /* CSOCKPING_* */
    void *handle;             /* what csockping_send_ping returned */
    csockping_time sent;      /* taken just before sending */
    csockping_time received;  /* the kernel's receive time stamp of the reply */
    csockping_time roundtrip; /* time from the send to the kernel's receipt of the reply on the
                                 monotonic clock (received - sent while the wall clock did not
                                 step), nsec in 0..999999999 */
    uint32_t roundtrip_us;    /* sec * 1000000 + nsec / 1000 */
} csockping_result;

/* Called once per request for CSOCKPING_TIMEOUT, _REPLY and _UNREACHABLE (never for an abort).
 * dst is the destination in network byte order. The request is released when it returns. */
typedef void (*csockping_cb)(uint32_t dst, csockping_result *res, void *ctx);

/* Opens the process's ICMP socket; 0 (also when already open), or -1 when the socket cannot be
 * made or receive time stamps cannot be switched on. */
int csockping_init(void);
/* Sends one 76-byte echo request to dst (IPv4, network byte order), answered within timeout_ms
 * or ended by the time-out. Returns the request's handle (valid until its callback returns or it
 * is aborted), or null: then nothing is outstanding and cb is never called. */
void *csockping_send_ping(uint32_t dst, unsigned timeout_ms, csockping_cb cb, void *ctx);
/* Ends an outstanding request without calling its callback. A handle that is not an outstanding
 * request (already ended, or never one) is logged "csockping_abort: cbctx not found" and left
 * alone. */
void csockping_abort(void *handle);
/* Closes the socket and ends every outstanding request without callbacks; 0, or -1 when not
 * initialised. The cookie and the sequence counter stay. */
int csockping_exit(void);
/* Text of a result code: "timeout", "abort", "internal error", "got reply", "got unreachable", or
 * "unknown csockpingresult". */
const char *csockpingresult2str(int result);

/* The event-loop callbacks of the ping state (the time-out of one request, and the socket's
 * receive callback); exported for the event library, not to be called otherwise. */
void csockping____csockping_timeout(void *request);
void csockping____icmp_dgramrcv(struct csock *s, void *user, const void *data, size_t len,
                                const struct sockaddr_in *from);

#ifdef __cplusplus
}
#endif

#endif
