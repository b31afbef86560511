// What the ping state shows of itself to the tests: the cookie every answer must carry back, the
// number of outstanding requests, the bucket of an address and the echo request's bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <ruzovivirevo/csockping.h>

namespace ruz {

// Allocator tag of the ping records and request buffers.
constexpr const char *kPingSource = "sharedlibs/duzuveroz/diag/csockping";

constexpr size_t kPingCookieLen = 8;
constexpr size_t kPingRequestLen = 76;
constexpr unsigned kPingBuckets = 21;

const uint8_t *ping_cookie();
int ping_outstanding();
// The sequence counter: the value the latest request carried.
uint16_t ping_sequence();
// Bucket of an IPv4 address a.b.c.d (network byte order): (a XOR c) modulo 21.
unsigned ping_bucket(uint32_t addr);
// Internet checksum (RFC 1071) of data, as the 16-bit value to store in network order.
uint16_t inet_checksum(const uint8_t *data, size_t len);
// Requests whose send failed (counted, not logged) and answers the kernel dropped because the
// socket's receive buffer was full (its drop counter).
unsigned long ping_send_failures();
unsigned long ping_drops();
// The socket's receive buffer as asked for (the kernel doubles it for its bookkeeping).
int ping_receive_buffer();
// Nanoseconds of the round trip of a reply stamped by the kernel at rcv_real (wall clock) and
// handled at now_real / now_mono, for a request sent at sent_mono (monotonic clock): the elapsed
// monotonic time less how long the reply waited since its stamp, that wait kept within 0 and the
// elapsed time, so that a step of the wall clock cannot make it negative or huge.
int64_t ping_roundtrip_ns(int64_t sent_mono, int64_t now_mono, int64_t now_real, int64_t rcv_real);
// Fills the received time and the round trip (rtt_ns split into seconds and nanoseconds in
// 0..999999999, and in microseconds) of res.
void ping_set_roundtrip(csockping_result *res, int64_t sec, long nsec, int64_t rtt_ns);
// The 76-byte echo request carrying sequence in its identifier field.
void ping_build_request(uint8_t *out, uint16_t sequence, const uint8_t *cookie);

}  // namespace ruz
