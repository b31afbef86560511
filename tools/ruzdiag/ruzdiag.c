/* ruzdiag: capture and ping from a shell, on ruzovivirevo.so.2's public headers only.
 *
 *   ruzdiag capture [-s SNAPLEN] [-c COUNT] [--extended] IFACE FILE [COUNT]
 *   ruzdiag ping [-c COUNT] [-W TIMEOUT] [-i INTERVAL] HOST [COUNT [MS]]
 *
 * The usage text below (--help) and doc/man/ruzdiag.1 say what each does. Exit status: 0 done
 * (ping: at least one reply), 1 no reply, or the capture ended by a write error or by its
 * interface going away, 2 bad arguments or a set-up that failed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <math.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <ulkcsock.h>

#include <ruzovivirevo/csockping.h>
#include <ruzovivirevo/ethertrace.h>
#include <ruzovivirevo/version.h>

static const char usage_text[] =
    "usage: ruzdiag capture [-s SNAPLEN] [-c COUNT] [--extended] IFACE FILE [COUNT]\n"
    "       ruzdiag ping [-c COUNT] [-W TIMEOUT] [-i INTERVAL] HOST [COUNT [MS]]\n"
    "       ruzdiag --help | --version\n"
    "\n"
    "capture: every frame of IFACE into the pcap file FILE until COUNT frames, SIGINT or SIGTERM,\n"
    "  or until IFACE goes down or away (exit status 1). The interface is opened first: a FILE is\n"
    "  only touched once the capture runs. FILE \"-\" is standard output. Otherwise FILE is created\n"
    "  with mode 0600; an existing FILE is emptied only if it is no symbolic link and belongs to\n"
    "  the user running ruzdiag (else it is refused and left as it is).\n"
    "  -s SNAPLEN   keep at most SNAPLEN bytes of each frame (default: the interface's MTU when\n"
    "               the capture starts, at least 2048; frames that a larger MTU set during the\n"
    "               capture brings are cut to that length)\n"
    "  -c COUNT     stop after exactly COUNT frames (also the positional COUNT)\n"
    "  --extended   write the extended records (magic 0xa1b2cd34: interface index, protocol and\n"
    "               packet type per frame) instead of standard pcap (magic 0xa1b2c3d4)\n"
    "  On exit it prints how many frames were captured and how many the kernel dropped.\n"
    "\n"
    "ping: echo requests to HOST (an IPv4 address or a host name), one per INTERVAL, and a summary\n"
    "  at the end or on SIGINT. Exit status 0 when a reply came, 1 when none did, 2 on an error.\n"
    "  -c COUNT     requests to send (default 4; also the positional COUNT)\n"
    "  -W TIMEOUT   seconds to wait for each reply (default 1; the positional MS in milliseconds)\n"
    "  -i INTERVAL  seconds between requests (default 1)\n";

static int usage(void) {
    fputs(usage_text, stderr);
    return 2;
}

/* Signals: the handler only writes a byte to a pipe that the event loop watches, so a signal
 * that comes just before the loop waits is not lost. */

static int signal_pipe[2] = {-1, -1};
static volatile sig_atomic_t stop_signal;

static void on_signal(int sig) {
    const int saved = errno;
    stop_signal = sig;
    if (write(signal_pipe[1], "s", 1) < 0) {
        /* full: a byte is waiting already */
    }
    errno = saved;
}

static void on_signal_readable(csock *s, void *user) {
    char buf[16];
    (void)user;
    while (read(csock_fileno(s), buf, sizeof buf) > 0) {
    }
}

/* Watches SIGINT and SIGTERM; the loop's pass returns once one came. 0 or -1. */
static int catch_signals(csock **watch) {
    struct sigaction sa;
    if (pipe2(signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
    *watch = csock_add_fd(signal_pipe[0], "signals", on_signal_readable, NULL, NULL, NULL, NULL, NULL);
    if (!*watch) return -1;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    return 0;
}

static void end_signals(csock *watch) {
    if (watch) csock_fastclose(watch);
    if (signal_pipe[1] >= 0) close(signal_pipe[1]);
}

/* A positive whole number of at most max; 0 when text is none. */
static long parse_count(const char *text, long max) {
    char *end;
    long v;
    errno = 0;
    v = strtol(text, &end, 10);
    return errno || end == text || *end || v <= 0 || v > max ? 0 : v;
}

/* Seconds (fractions allowed, above 0, at most an hour) as milliseconds; 0 when text is none. */
static long parse_seconds_ms(const char *text) {
    char *end;
    double v = strtod(text, &end);
    if (end == text || *end || !(v > 0) || v > 3600) return 0;
    v *= 1000.0;
    return v < 1 ? 1 : (long)v;
}

/* capture */

#define PCAP_MAGIC_STANDARD 0xa1b2c3d4u
#define PCAP_MAGIC_EXTENDED 0xa1b2cd34u
#define COOKED_HEADER_LEN 16

struct capture {
    const char *ifname;
    FILE *out;
    ethertrace *trace;
    long want;     /* 0: no limit */
    long frames;
    uint32_t snaplen; /* 0: the trace's own */
    int extended;
    size_t data_keep; /* bytes of the current record's data that go out */
    int write_failed;
    int write_errno;
    int done;
    const char *gone; /* why the interface ended the capture */
};

static int put(struct capture *c, const void *data, size_t len) {
    if (fwrite(data, 1, len, c->out) == len) return 1;
    c->write_failed = 1;
    c->write_errno = errno;
    return 0;
}

/* The trace's pcap stream, rewritten as the user asked: the standard record format unless
 * --extended, records cut to SNAPLEN, and nothing after the COUNTth record (the trace stops at
 * the refused record and leaves that frame unread). */
static int capture_write(void *ctx, const void *data, int len, int kind) {
    struct capture *c = ctx;
    uint8_t buf[32];
    uint32_t v;
    size_t n = (size_t)len;
    if (kind == ETHERTRACE_PACKET_DATA) {
        if (!put(c, data, n < c->data_keep ? n : c->data_keep)) return 0;
        ++c->frames;
        return len;
    }
    if (n > sizeof buf) return 0;
    memcpy(buf, data, n);
    if (kind == ETHERTRACE_FILE_HEADER) {
        memcpy(&v, buf, 4);
        if (!c->extended && v == PCAP_MAGIC_EXTENDED) v = PCAP_MAGIC_STANDARD;
        memcpy(buf, &v, 4);
        memcpy(&v, buf + 16, 4);
        if (c->snaplen && c->snaplen < v) memcpy(buf + 16, &c->snaplen, 4);
        return put(c, buf, n) ? len : 0;
    }
    if (c->want && c->frames >= c->want) return 0;
    {
        /* A cooked record (32 bytes) counts its 16-byte header in both lengths; a raw one is the
         * extended 24-byte record, standard once its last 8 bytes are left off. */
        const int cooked = n == 32;
        uint32_t caplen;
        memcpy(&caplen, buf + 8, 4);
        if (c->snaplen && caplen > c->snaplen) caplen = c->snaplen;
        memcpy(buf + 8, &caplen, 4);
        c->data_keep = cooked ? caplen - COOKED_HEADER_LEN : caplen;
        if (!cooked && !c->extended) n = 16;
        return put(c, buf, n) ? len : 0;
    }
}

/* The frames waiting in the ring go out; a wake-up that brought none is the socket's error (the
 * interface went down or away). */
static void capture_readable(csock *s, void *user) {
    struct capture *c = user;
    const long before = c->frames;
    int err = 0;
    socklen_t len = sizeof err;
    (void)s;
    if (c->done) return;
    if (ethertrace_recv(c->trace) != 0 || (c->want && c->frames >= c->want)) {
        c->done = 1;
    } else if (c->frames == before &&
               getsockopt(ethertrace_fileno(c->trace), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err) {
        c->gone = if_nametoindex(c->ifname) ? "went down" : "went away";
        c->done = 1;
    }
    if (c->frames != before && fflush(c->out) != 0) {
        c->write_failed = 1;
        c->write_errno = errno;
        c->done = 1;
    }
}

/* Opens FILE for the capture without following a symbolic link at its name; an existing file is
 * emptied only when it belongs to the user. NULL with the reason in errno (ELOOP: a symbolic
 * link, EPERM: another user's file). */
static FILE *open_output(const char *path) {
    struct stat st;
    FILE *f;
    int fd;
    if (strcmp(path, "-") == 0) return stdout;
    fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return NULL;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)) {
        const int err = errno;
        close(fd);
        errno = st.st_uid != geteuid() ? EPERM : err;
        return NULL;
    }
    f = fdopen(fd, "wb");
    if (!f) close(fd);
    return f;
}

static int cmd_capture(int argc, char **argv) {
    static char outbuf[65536];
    struct capture c;
    struct tpacket_stats_v3 st;
    socklen_t stlen = sizeof st;
    const char *pos[3];
    int npos = 0, status;
    csock *stream, *signals = NULL;
    memset(&c, 0, sizeof c);
    memset(&st, 0, sizeof st);
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--extended") == 0) {
            c.extended = 1;
        } else if ((strcmp(argv[i], "-s") == 0 || strcmp(argv[i], "-c") == 0) && i + 1 < argc) {
            const long v = parse_count(argv[i + 1], 0x7fffffffL);
            if (!v) return usage();
            if (argv[i][1] == 's')
                c.snaplen = (uint32_t)v;
            else
                c.want = v;
            ++i;
        } else if (argv[i][0] == '-' && argv[i][1]) {
            return usage();
        } else if (npos < 3) {
            pos[npos++] = argv[i];
        } else {
            return usage();
        }
    }
    if (npos < 2 || (npos == 3 && !(c.want = parse_count(pos[2], 0x7fffffffL)))) return usage();
    if (c.snaplen && c.snaplen <= COOKED_HEADER_LEN) return usage();
    c.ifname = pos[0];
    /* The interface first: a missing one leaves FILE as it was. */
    c.trace = ethertrace_open(c.ifname, NULL, capture_write, &c);
    if (!c.trace) {
        if (!if_nametoindex(c.ifname))
            fprintf(stderr, "ruzdiag: capture: %s: no such interface\n", c.ifname);
        else
            fprintf(stderr, "ruzdiag: capture: %s: cannot capture (needs root or CAP_NET_RAW)\n", c.ifname);
        return 2;
    }
    c.out = open_output(pos[1]);
    if (!c.out) {
        fprintf(stderr, "ruzdiag: capture: %s: %s\n", pos[1],
                errno == ELOOP   ? "is a symbolic link: refused"
                : errno == EPERM ? "belongs to another user: refused"
                                 : strerror(errno));
        ethertrace_close(c.trace);
        return 2;
    }
    setvbuf(c.out, outbuf, _IOFBF, sizeof outbuf);
    /* The loop watches a copy of the trace's descriptor: closing the stream leaves the trace's. */
    stream = csock_add_fd(fcntl(ethertrace_fileno(c.trace), F_DUPFD_CLOEXEC, 0), c.ifname, capture_readable, NULL, NULL,
                          NULL, NULL, &c);
    if (!stream || catch_signals(&signals) != 0) {
        fprintf(stderr, "ruzdiag: capture: %s: %s\n", c.ifname, strerror(errno));
        return 2;
    }
    fprintf(stderr, "ruzdiag: capture: listening on %s\n", c.ifname);
    while (!c.done && !stop_signal) {
        if (csock_select() < 0) break;
    }
    /* What the ring holds when a signal came still goes out (up to COUNT). */
    if (!c.done) capture_readable(stream, &c);
    if (getsockopt(ethertrace_fileno(c.trace), SOL_PACKET, PACKET_STATISTICS, &st, &stlen) != 0) stlen = 0;
    csock_fastclose(stream);
    end_signals(signals);
    ethertrace_close(c.trace);
    if (fflush(c.out) != 0 && !c.write_failed) {
        c.write_failed = 1;
        c.write_errno = errno;
    }
    if (c.out != stdout && fclose(c.out) != 0 && !c.write_failed) {
        c.write_failed = 1;
        c.write_errno = errno;
    }
    if (c.write_failed)
        fprintf(stderr, "ruzdiag: capture: %s: write error: %s\n", pos[1], strerror(c.write_errno));
    if (c.gone) fprintf(stderr, "ruzdiag: capture: %s: the interface %s\n", c.ifname, c.gone);
    if (stlen)
        fprintf(stderr, "%ld frames captured, %u dropped by the kernel\n", c.frames, st.tp_drops);
    else
        fprintf(stderr, "%ld frames captured\n", c.frames);
    status = c.write_failed || c.gone ? 1 : 0;
    return status;
}

/* ping */

/* ICMP message and IP datagram sizes of the library's echo request. */
#define PING_ICMP_LEN 76
#define PING_DATA_LEN (PING_ICMP_LEN - 8)
#define PING_IP_LEN (PING_ICMP_LEN + 20)

struct pinger {
    uint32_t dst;
    char addr[INET_ADDRSTRLEN];
    const char *host;
    long count, sent, received, errors, not_sent, outstanding;
    unsigned timeout_ms, interval_ms;
    double rtt_min, rtt_max, rtt_sum, rtt_sum2; /* milliseconds */
    struct timespec start;
    ctimer *next;
};

static struct pinger P;

static void ping_send(void *ctx);

/* Each request's context is its sequence number. */
static void ping_done(uint32_t dst, csockping_result *res, void *ctx) {
    const long seq = (long)(uintptr_t)ctx;
    (void)dst;
    --P.outstanding;
    if (res->result == CSOCKPING_REPLY) {
        const double ms = (double)res->roundtrip_us / 1000.0;
        if (!P.received || ms < P.rtt_min) P.rtt_min = ms;
        if (ms > P.rtt_max) P.rtt_max = ms;
        P.rtt_sum += ms;
        P.rtt_sum2 += ms * ms;
        ++P.received;
        printf("%d bytes from %s: icmp_seq=%ld time=%.3f ms\n", PING_ICMP_LEN, P.addr, seq, ms);
    } else if (res->result == CSOCKPING_UNREACHABLE) {
        ++P.errors;
        printf("From %s icmp_seq=%ld Destination unreachable\n", P.addr, seq);
    }
    fflush(stdout);
}

static void ping_send(void *ctx) {
    (void)ctx;
    ++P.sent;
    if (csockping_send_ping(P.dst, P.timeout_ms, ping_done, (void *)(uintptr_t)P.sent)) {
        ++P.outstanding;
    } else {
        ++P.not_sent;
        fprintf(stderr, "ruzdiag: ping: %s: icmp_seq=%ld could not be sent\n", P.addr, P.sent);
    }
    if (P.sent < P.count)
        ctimer_setup_internal(NULL, &P.next, 2, CTIMER_ONESHOT, P.interval_ms, 1000, ping_send, NULL, 0, 0);
}

/* Resolves host to IPv4 into P; 0, or -1 after saying why. */
static int ping_resolve(const char *host) {
    struct addrinfo hints, *ai = NULL;
    int rc;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_RAW;
    rc = getaddrinfo(host, NULL, &hints, &ai);
    if (rc != 0 || !ai) {
        fprintf(stderr, "ruzdiag: ping: %s: %s\n", host, rc ? gai_strerror(rc) : "no IPv4 address");
        return -1;
    }
    memcpy(&P.dst, &((const struct sockaddr_in *)(const void *)ai->ai_addr)->sin_addr, 4);
    freeaddrinfo(ai);
    inet_ntop(AF_INET, &P.dst, P.addr, sizeof P.addr);
    return 0;
}

/* Whether the kernel has a route to the destination (a connected datagram socket asks it, as
 * nothing is sent); 0, or -1 after saying why. */
static int ping_route(void) {
    struct sockaddr_in sa;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), rc;
    if (fd < 0) return 0;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(1025);
    sa.sin_addr.s_addr = P.dst;
    rc = connect(fd, (const struct sockaddr *)&sa, sizeof sa);
    if (rc != 0 && (errno == ENETUNREACH || errno == EHOSTUNREACH))
        fprintf(stderr, "ruzdiag: ping: %s: %s\n", P.addr, strerror(errno));
    else
        rc = 0;
    close(fd);
    return rc;
}

static long ms_since(const struct timespec *t0) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)(now.tv_sec - t0->tv_sec) * 1000 + (now.tv_nsec - t0->tv_nsec) / 1000000;
}

static void ping_summary(void) {
    printf("\n--- %s ping statistics ---\n", P.host);
    printf("%ld packets transmitted, %ld received, ", P.sent, P.received);
    if (P.errors) printf("+%ld errors, ", P.errors);
    printf("%ld%% packet loss, time %ldms\n", P.sent ? (P.sent - P.received) * 100 / P.sent : 0, ms_since(&P.start));
    if (P.received) {
        const double avg = P.rtt_sum / (double)P.received;
        const double var = P.rtt_sum2 / (double)P.received - avg * avg;
        printf("rtt min/avg/max/mdev = %.3f/%.3f/%.3f/%.3f ms\n", P.rtt_min, avg, P.rtt_max, var > 0 ? sqrt(var) : 0.0);
    }
    fflush(stdout);
}

static int cmd_ping(int argc, char **argv) {
    const char *pos[3];
    int npos = 0;
    csock *signals = NULL;
    memset(&P, 0, sizeof P);
    P.count = 4;
    P.timeout_ms = 1000;
    P.interval_ms = 1000;
    for (int i = 0; i < argc; ++i) {
        if ((strcmp(argv[i], "-c") == 0 || strcmp(argv[i], "-W") == 0 || strcmp(argv[i], "-i") == 0) && i + 1 < argc) {
            const char opt = argv[i][1];
            const long v = opt == 'c' ? parse_count(argv[i + 1], 0x7fffffffL) : parse_seconds_ms(argv[i + 1]);
            if (!v) return usage();
            if (opt == 'c')
                P.count = v;
            else if (opt == 'W')
                P.timeout_ms = (unsigned)v;
            else
                P.interval_ms = (unsigned)v;
            ++i;
        } else if (argv[i][0] == '-' && argv[i][1]) {
            return usage();
        } else if (npos < 3) {
            pos[npos++] = argv[i];
        } else {
            return usage();
        }
    }
    if (npos < 1 || (npos >= 2 && !(P.count = parse_count(pos[1], 0x7fffffffL)))) return usage();
    if (npos == 3) {
        const long ms = parse_count(pos[2], 3600000);
        if (!ms) return usage();
        P.timeout_ms = (unsigned)ms;
    }
    P.host = pos[0];
    if (ping_resolve(P.host) != 0 || ping_route() != 0) return 2;
    if (csockping_init() != 0) {
        fprintf(stderr, "ruzdiag: ping: no ICMP socket (needs root or CAP_NET_RAW)\n");
        return 2;
    }
    if (catch_signals(&signals) != 0) {
        fprintf(stderr, "ruzdiag: ping: %s\n", strerror(errno));
        return 2;
    }
    printf("PING %s (%s) %d(%d) bytes of data.\n", P.host, P.addr, PING_DATA_LEN, PING_IP_LEN);
    fflush(stdout);
    clock_gettime(CLOCK_MONOTONIC, &P.start);
    ping_send(NULL);
    while (!stop_signal && (P.outstanding > 0 || P.next)) {
        if (csock_select() < 0) break;
    }
    ctimer_unsetup_internal(&P.next, 2);
    csockping_exit();
    end_signals(signals);
    ping_summary();
    if (P.received) return 0;
    return P.not_sent == P.sent ? 2 : 1;
}

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        fputs(usage_text, stdout);
        return 0;
    }
    if (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0) {
        printf("ruzdiag %s\n", RUZOVIVIREVO_VERSION_STRING);
        return 0;
    }
    if (strcmp(argv[1], "capture") == 0) return cmd_capture(argc - 2, argv + 2);
    if (strcmp(argv[1], "ping") == 0) return cmd_ping(argc - 2, argv + 2);
    return usage();
}
