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
// Fills the received time and the round trip (received - sent, borrowing a second when the
// nanoseconds go negative) of res.
void ping_set_roundtrip(csockping_result *res, int64_t sec, long nsec);
// The 76-byte echo request carrying sequence in its identifier field.
void ping_build_request(uint8_t *out, uint16_t sequence, const uint8_t *cookie);

}  // namespace ruz
