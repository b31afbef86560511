/* ruzdiag: capture and ping from a shell, on ruzovivirevo.so.2's public headers only.
 *
 *   ruzdiag capture IFACE FILE [COUNT]   every frame of IFACE into the pcap file FILE ("-": standard
 *                                        output) until COUNT frames, SIGINT or SIGTERM
 *   ruzdiag ping ADDRESS [COUNT [MS]]    COUNT echo requests (default 4), one a second, each
 *                                        answered within MS milliseconds (default 1000)
 *
 * Exit status: 0 done (ping: at least one reply), 1 no reply or the capture stopped on a write
 * error, 2 bad arguments or a set-up that failed. */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ulkcsock.h>

#include <ruzovivirevo/csockping.h>
#include <ruzovivirevo/ethertrace.h>

static volatile sig_atomic_t stop_signal;

static void on_signal(int sig) { stop_signal = sig; }

static void catch_signals(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal; /* no SA_RESTART: the loop's wait returns */
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
}

static int usage(void) {
    fprintf(stderr, "usage: ruzdiag capture IFACE FILE [COUNT]\n"
                    "       ruzdiag ping ADDRESS [COUNT [MS]]\n");
    return 2;
}

/* capture */

struct capture {
    FILE *out;
    long want; /* 0: no limit */
    long frames;
    int closed;
    int write_failed;
    csock *stream;
};

static int capture_write(void *ctx, const void *data, int len, int kind) {
    struct capture *c = ctx;
    size_t n = fwrite(data, 1, (size_t)len, c->out);
    if (n != (size_t)len) {
        c->write_failed = 1;
        return (int)n;
    }
    if (kind == ETHERTRACE_PACKET_DATA) {
        c->frames++;
        /* A record is whole once its data is out: stop after the last one asked for. */
        if (c->want && c->frames == c->want) csock_close(c->stream, 0);
    }
    return len;
}

static void capture_closed(csock *s, void *ctx) {
    (void)s;
    ((struct capture *)ctx)->closed = 1;
}

static int cmd_capture(int argc, char **argv) {
    struct capture c;
    memset(&c, 0, sizeof c);
    if (argc < 2 || argc > 3) return usage();
    if (argc == 3 && (c.want = strtol(argv[2], NULL, 10)) <= 0) return usage();
    c.out = strcmp(argv[1], "-") == 0 ? stdout : fopen(argv[1], "wb");
    if (!c.out) {
        fprintf(stderr, "ruzdiag: %s: %s\n", argv[1], strerror(errno));
        return 2;
    }
    c.stream = ethertrace_csock(argv[0], NULL, capture_write, capture_closed, &c);
    if (!c.stream) {
        fprintf(stderr, "ruzdiag: cannot capture on %s\n", argv[0]);
        if (c.out != stdout) fclose(c.out);
        return 2;
    }
    catch_signals();
    while (!c.closed) {
        if (stop_signal) {
            csock_close(c.stream, 0);
            stop_signal = 0;
        }
        if (csock_select() < 0) break;
    }
    if (fflush(c.out) != 0) c.write_failed = 1;
    if (c.out != stdout) fclose(c.out);
    fprintf(stderr, "ruzdiag: %ld frames captured on %s%s\n", c.frames, argv[0],
            c.write_failed ? " (stopped: write error)" : "");
    return c.write_failed ? 1 : 0;
}

/* ping */

struct pinger {
    uint32_t dst;
    long count, sent, replies;
    unsigned timeout_ms;
    int waiting;    /* a request is outstanding */
    ctimer *next;   /* the one-second pause before the next request */
};

static void ping_send(void *ctx);

static void ping_done(uint32_t dst, csockping_result *res, void *ctx) {
    struct pinger *p = ctx;
    p->waiting = 0;
    if (res->result == CSOCKPING_REPLY) {
        p->replies++;
        printf("%s: seq %ld: %s, %u.%03u ms\n", csock_addr2str(dst), p->sent, csockpingresult2str(res->result),
               res->roundtrip_us / 1000, res->roundtrip_us % 1000);
    } else {
        printf("%s: seq %ld: %s\n", csock_addr2str(dst), p->sent, csockpingresult2str(res->result));
    }
    fflush(stdout);
    if (p->sent < p->count) ctimer_setup_internal(NULL, &p->next, 2, CTIMER_ONESHOT, 1, 1, ping_send, p, 0, 0);
}

static void ping_send(void *ctx) {
    struct pinger *p = ctx;
    p->sent++;
    if (csockping_send_ping(p->dst, p->timeout_ms, ping_done, p)) {
        p->waiting = 1;
        return;
    }
    printf("%s: seq %ld: not sent\n", csock_addr2str(p->dst), p->sent);
    if (p->sent < p->count) ctimer_setup_internal(NULL, &p->next, 2, CTIMER_ONESHOT, 1, 1, ping_send, p, 0, 0);
}

static int cmd_ping(int argc, char **argv) {
    struct pinger p;
    struct in_addr a;
    memset(&p, 0, sizeof p);
    p.count = 4;
    p.timeout_ms = 1000;
    if (argc < 1 || argc > 3 || inet_pton(AF_INET, argv[0], &a) != 1) return usage();
    if (argc >= 2 && (p.count = strtol(argv[1], NULL, 10)) <= 0) return usage();
    if (argc == 3) {
        long ms = strtol(argv[2], NULL, 10);
        if (ms <= 0 || ms > 3600000) return usage();
        p.timeout_ms = (unsigned)ms;
    }
    p.dst = a.s_addr;
    if (csockping_init() != 0) {
        fprintf(stderr, "ruzdiag: no ICMP socket (needs root or CAP_NET_RAW)\n");
        return 2;
    }
    catch_signals();
    ping_send(&p);
    while (!stop_signal && (p.waiting || p.next)) {
        if (csock_select() < 0) break;
    }
    ctimer_unsetup_internal(&p.next, 2);
    csockping_exit();
    printf("%s: %ld sent, %ld replies\n", csock_addr2str(p.dst), p.sent, p.replies);
    return p.replies > 0 ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    if (strcmp(argv[1], "capture") == 0) return cmd_capture(argc - 2, argv + 2);
    if (strcmp(argv[1], "ping") == 0) return cmd_ping(argc - 2, argv + 2);
    return usage();
}
