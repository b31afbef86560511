// Asynchronous IPv4 ping: one raw ICMP socket per process, outstanding requests in 21 buckets by
// destination, each matched to its answer by destination and the sequence value carried in the
// identifier field, and recognised as ours by the cookie. Round trips come from the monotonic
// clock; the socket's receive buffer grows with the requests outstanding, so that a burst of
// answers is not dropped while the loop is still sending.
//
// Echo request (ICMP header and payload; the kernel adds the IP header):
//   0 type 8 | 1 code 0 | 2-3 checksum | 4-5 sequence (identifier field) | 6-7 0
//   8-15 cookie | 16-75 'a' x 60
#include <arpa/inet.h>
#include <errno.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <ulkcsock.h>

#include "diag/csockping.h"
#include "export.h"
#include "nl/record.h"
#include <ruzovivirevo/csockping.h>

namespace ruz {
namespace {

struct PingRecord;

struct PingState {
    csock *sock;
    PingRecord *buckets[kPingBuckets];
    uint16_t sequence;
    uint8_t cookie[kPingCookieLen];
    int outstanding;
    int debug;
    int debug_trace;
    int rcvbuf;                  // receive buffer asked for, 0 before the first request
    unsigned long send_failures;
};

// A request: the caller's handle. Its first word is the magic of the library's records, checked
// on every walk of the buckets.
struct PingRecord {
    uint32_t magic;
    PingState *owner;
    PingRecord *next;
    uint32_t dst;
    uint32_t sequence;
    csockping_result res;
    int64_t sent_mono;  // nanoseconds on the monotonic clock, just before sending
    ctimer *timer;
    csockping_cb cb;
    void *ctx;
};

inline constexpr RecordType kPingRecord{"csockping_validate", "csockping: request magic overwritten 0x%lx: %s",
                                        __LINE__, kPingSource};

constinit PingState ping{.debug = -1, .debug_trace = -1};

constexpr uint8_t kIcmpEchoReply = 0;
constexpr uint8_t kIcmpUnreachable = 3;
constexpr uint8_t kIcmpEcho = 8;
constexpr uint8_t kIpProtoIcmp = 1;
constexpr size_t kIcmpHeaderLen = 8;
constexpr size_t kIpMinHeaderLen = 20;
// An answer is compared up to the end of the cookie.
constexpr size_t kIcmpCookieEnd = 8 + kPingCookieLen;
constexpr unsigned kReceiveSize = 1024;
// Receive buffer per outstanding request: an answer's datagram with the kernel's bookkeeping
// takes up to about 2 KiB of the doubled value the kernel keeps.
constexpr int kBufferPerRequest = 1024;
constexpr int kBufferMax = 32 * 1024 * 1024;

int64_t now_ns(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Grows the socket's receive buffer to hold an answer to every outstanding request (root may go
// past the system's limit).
void size_receive_buffer() {
    if (ping.outstanding <= 0 || ping.outstanding > kBufferMax / kBufferPerRequest) return;
    const int need = ping.outstanding * kBufferPerRequest;
    if (need <= ping.rcvbuf) return;
    int want = ping.rcvbuf ? ping.rcvbuf : need;
    while (want < need) want *= 2;
    if (want > kBufferMax) want = kBufferMax;
    const int fd = csock_fileno(ping.sock);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    ping.rcvbuf = want;
}

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Length of the IP header at p (len bytes there), or 0 when it is malformed or does not fit.
size_t ip_header_len(const uint8_t *p, size_t len) {
    if (len < kIpMinHeaderLen) return 0;
    const size_t hl = static_cast<size_t>(p[0] & 0x0f) * 4;
    return hl >= kIpMinHeaderLen && hl <= len ? hl : 0;
}

PingRecord **bucket_of(uint32_t dst) { return &ping.buckets[ping_bucket(dst)]; }

// Takes rec out of its bucket if it is there.
void unlink(PingRecord *rec) {
    for (PingRecord **pp = bucket_of(rec->dst); *pp; pp = &(*pp)->next) {
        record_validate(kPingRecord, *pp);
        if (*pp == rec) {
            *pp = rec->next;
            rec->next = nullptr;
            --ping.outstanding;
            return;
        }
    }
}

PingRecord *find(uint32_t dst, uint16_t sequence) {
    for (PingRecord *r = *bucket_of(dst); r; r = r->next) {
        record_validate(kPingRecord, r);
        if (r->dst == dst && r->sequence == sequence) return r;
    }
    return nullptr;
}

// The outstanding request whose handle is handle, or null: the handle is compared, never read,
// until it is found among the requests.
PingRecord *outstanding(const void *handle) {
    for (PingRecord *head : ping.buckets) {
        for (PingRecord *r = head; r; r = r->next) {
            record_validate(kPingRecord, r);
            if (r == handle) return r;
        }
    }
    return nullptr;
}

void release(PingRecord *rec) {
    ctimer_unsetup_internal(&rec->timer, 2);
    slab_cbcontext_free(rec, kPingSource, __LINE__);
}

// Ends rec silently (abort, exit, a failed send): code 1, no callback.
void end_silently(PingRecord *rec) {
    rec->res.result = CSOCKPING_ABORT;
    rec->res.handle = rec;
    release(rec);
}

// Ends rec with code, calling its callback, and releases it.
void finish(PingRecord *rec, int code) {
    unlink(rec);
    rec->res.result = code;
    rec->res.handle = rec;
    ctimer_unsetup_internal(&rec->timer, 2);
    if (rec->cb) rec->cb(rec->dst, &rec->res, rec->ctx);
    slab_cbcontext_free(rec, kPingSource, __LINE__);
}

void release_request_buffer(void *buf) { slab_cbcontext_free(buf, kPingSource, __LINE__); }

void on_close(csock *, void *) {}

void fail_send(PingRecord *rec) {
    unlink(rec);
    end_silently(rec);
}

void on_echo_reply(const uint8_t *ip, const uint8_t *icmp, size_t len, const timespec &rcv) {
    if (len < kIcmpCookieEnd || memcmp(icmp + 8, ping.cookie, kPingCookieLen) != 0) return;
    uint32_t src;
    memcpy(&src, ip + 12, sizeof src);
    PingRecord *rec = find(src, get16(icmp + 4));
    if (!rec) return;
    const int64_t rcv_real = static_cast<int64_t>(rcv.tv_sec) * 1000000000 + rcv.tv_nsec;
    const int64_t now_mono = now_ns(CLOCK_MONOTONIC);
    const int64_t rtt = ping_roundtrip_ns(rec->sent_mono, now_mono, now_ns(CLOCK_REALTIME), rcv_real);
    ping_set_roundtrip(&rec->res, static_cast<int64_t>(rcv.tv_sec), rcv.tv_nsec, rtt);
    finish(rec, CSOCKPING_REPLY);
}

// A destination-unreachable quotes the IP header of our request and the ICMP message behind it.
void on_unreachable(const uint8_t *icmp, size_t len) {
    const uint8_t *quoted = icmp + kIcmpHeaderLen;
    const size_t qlen = len - kIcmpHeaderLen;
    const size_t qhl = ip_header_len(quoted, qlen);
    if (qhl == 0 || quoted[9] != kIpProtoIcmp) return;
    const uint8_t *qicmp = quoted + qhl;
    if (qlen - qhl < kIcmpCookieEnd || qicmp[0] != kIcmpEcho ||
        memcmp(qicmp + 8, ping.cookie, kPingCookieLen) != 0)
        return;
    uint32_t dst;
    memcpy(&dst, quoted + 16, sizeof dst);
    if (PingRecord *rec = find(dst, get16(qicmp + 4))) finish(rec, CSOCKPING_UNREACHABLE);
}

}  // namespace

const uint8_t *ping_cookie() { return ping.cookie; }

int ping_outstanding() { return ping.outstanding; }

uint16_t ping_sequence() { return ping.sequence; }

unsigned ping_bucket(uint32_t addr) {
    uint8_t b[4];
    memcpy(b, &addr, sizeof b);
    return static_cast<unsigned>(b[0] ^ b[2]) % kPingBuckets;
}

uint16_t inet_checksum(const uint8_t *data, size_t len) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < len; i += 2) sum += get16(data + i);
    if (i < len) sum += static_cast<uint32_t>(data[i]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

unsigned long ping_send_failures() { return ping.send_failures; }

unsigned long ping_drops() {
    uint32_t mem[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof mem;
    if (!ping.sock || getsockopt(csock_fileno(ping.sock), SOL_SOCKET, SO_MEMINFO, mem, &len) != 0 ||
        len <= SK_MEMINFO_DROPS * sizeof mem[0])
        return 0;
    return mem[SK_MEMINFO_DROPS];
}

int ping_receive_buffer() { return ping.rcvbuf; }

int64_t ping_roundtrip_ns(int64_t sent_mono, int64_t now_mono, int64_t now_real, int64_t rcv_real) {
    const int64_t elapsed = now_mono > sent_mono ? now_mono - sent_mono : 0;
    int64_t waited = now_real - rcv_real;
    if (waited < 0) waited = 0;
    if (waited > elapsed) waited = elapsed;
    return elapsed - waited;
}

void ping_set_roundtrip(csockping_result *res, int64_t sec, long nsec, int64_t rtt_ns) {
    csockping_result &r = *res;
    r.received.sec = sec;
    r.received.nsec = nsec;
    r.roundtrip.sec = rtt_ns / 1000000000;
    r.roundtrip.nsec = static_cast<long>(rtt_ns % 1000000000);
    r.roundtrip_us = static_cast<uint32_t>(rtt_ns / 1000);
}

void ping_build_request(uint8_t *out, uint16_t sequence, const uint8_t *cookie) {
    memset(out, 0, kPingRequestLen);
    out[0] = kIcmpEcho;
    out[4] = static_cast<uint8_t>(sequence >> 8);
    out[5] = static_cast<uint8_t>(sequence);
    memcpy(out + 8, cookie, kPingCookieLen);
    memset(out + kIcmpCookieEnd, 'a', kPingRequestLen - kIcmpCookieEnd);
    const uint16_t sum = inet_checksum(out, kPingRequestLen);
    out[2] = static_cast<uint8_t>(sum >> 8);
    out[3] = static_cast<uint8_t>(sum);
}

}  // namespace ruz

using namespace ruz;

RUZ_EXPORT int csockping_init(void) {
    if (ping.debug < 0) ping.debug = debug_gethandle("csockping");
    if (ping.debug_trace < 0) ping.debug_trace = debug_gethandle("csockpingtrace");
    if (ping.sock) return 0;
    csock *s = csock_icmp(kReceiveSize, csockping____icmp_dgramrcv, release_request_buffer, on_close, &ping);
    if (!s) return -1;
    if (csock_datagram_want_rcvts(s, 1) != 0) {
        csock_fastclose(s);
        return -1;
    }
    csock_describe(s, "icmp4");
    ping.sock = s;
    ping.rcvbuf = 0;
    ping.sequence = 0;
    get_random_bytes(ping.cookie, sizeof ping.cookie);
    return 0;
}

RUZ_EXPORT void *csockping_send_ping(uint32_t dst, unsigned timeout_ms, csockping_cb cb, void *ctx) {
    const uint16_t sequence = ++ping.sequence;
    if (!ping.sock) return nullptr;
    auto *rec = static_cast<PingRecord *>(slab_dcalloc(1, sizeof(PingRecord), kPingSource, __LINE__));
    if (!rec) return nullptr;
    rec->magic = kMagic;
    rec->owner = &ping;
    rec->dst = dst;
    rec->sequence = sequence;
    rec->cb = cb;
    rec->ctx = ctx;
    PingRecord **head = bucket_of(dst);
    rec->next = *head;
    *head = rec;
    ++ping.outstanding;
    size_receive_buffer();
    if (ctimer_setup_internal(nullptr, &rec->timer, 2, CTIMER_ONESHOT, timeout_ms, 1000,
                              csockping____csockping_timeout, rec, 0, 0) != 0) {
        fail_send(rec);
        return nullptr;
    }
    auto *buf = static_cast<uint8_t *>(slab_dmalloc(kPingRequestLen, kPingSource, __LINE__));
    if (!buf) {
        fail_send(rec);
        return nullptr;
    }
    ping_build_request(buf, sequence, ping.cookie);
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    rec->res.sent.sec = static_cast<int64_t>(now.tv_sec);
    rec->res.sent.nsec = now.tv_nsec;
    rec->sent_mono = now_ns(CLOCK_MONOTONIC);
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = dst;
    // The socket takes the buffer over whatever the result. A failed send (no route, say) is
    // counted, not logged: a daemon pinging an unreachable host would fill its log.
    if (csock_sendicmp_quiet(ping.sock, &to, buf, kPingRequestLen) != 0) {
        ++ping.send_failures;
        fail_send(rec);
        return nullptr;
    }
    return rec;
}

RUZ_EXPORT void csockping_abort(void *handle) {
    if (!handle) return;
    // A handle that is not an outstanding request (ended already, or never ours) is refused:
    // unlinking and freeing it would damage memory that belongs to someone else.
    PingRecord *rec = outstanding(handle);
    if (!rec) {
        bugmsg("%s: cbctx not found", "csockping_abort");
        return;
    }
    unlink(rec);
    end_silently(rec);
}

RUZ_EXPORT int csockping_exit(void) {
    if (!ping.sock) return -1;
    csock *s = ping.sock;
    ping.sock = nullptr;
    csock_fastclose(s);
    for (PingRecord *&head : ping.buckets) {
        while (PingRecord *rec = head) {
            record_validate(kPingRecord, rec);
            head = rec->next;
            --ping.outstanding;
            end_silently(rec);
        }
    }
    return 0;
}

RUZ_EXPORT const char *csockpingresult2str(int result) {
    switch (result) {
    case CSOCKPING_TIMEOUT: return "timeout";
    case CSOCKPING_ABORT: return "abort";
    case CSOCKPING_INTERNAL_ERROR: return "internal error";
    case CSOCKPING_REPLY: return "got reply";
    case CSOCKPING_UNREACHABLE: return "got unreachable";
    default: return "unknown csockpingresult";
    }
}

RUZ_EXPORT void csockping____csockping_timeout(void *request) {
    auto *rec = static_cast<PingRecord *>(request);
    record_validate(kPingRecord, rec);
    finish(rec, CSOCKPING_TIMEOUT);
}

RUZ_EXPORT void csockping____icmp_dgramrcv(csock *s, void *, const void *data, size_t len, const sockaddr_in *) {
    timespec rcv;
    // The loop gives the kernel's time stamp of every datagram it read; the clock is the fallback
    // for a datagram handed over without one.
    if (csock_datagram_get_rcv_ts(s, &rcv) != 0) clock_gettime(CLOCK_REALTIME, &rcv);
    const auto *ip = static_cast<const uint8_t *>(data);
    const size_t hl = ip ? ip_header_len(ip, len) : 0;
    if (hl == 0 || len - hl < kIcmpHeaderLen) return;
    const uint8_t *icmp = ip + hl;
    const size_t ilen = len - hl;
    if (icmp[0] == kIcmpEchoReply)
        on_echo_reply(ip, icmp, ilen, rcv);
    else if (icmp[0] == kIcmpUnreachable)
        on_unreachable(icmp, ilen);
}
