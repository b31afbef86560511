// The echo request's bytes and checksum, and the bucket of an address, on either byte order.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <vector>

#include "diag/csockping.h"

namespace {

using namespace ruz;

TEST(PingRequest, LayoutAndChecksum) {
    // RFC 1071's example: the sum of 0001 f203 f4f5 f6f7 is ddf2, its complement 220d.
    const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(inet_checksum(rfc, sizeof rfc), 0x220d);
    const uint8_t odd[] = {0x01, 0x02, 0x03};  // the last byte counts as its high half
    EXPECT_EQ(inet_checksum(odd, sizeof odd), static_cast<uint16_t>(~(0x0102 + 0x0300)));

    const uint8_t cookie[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (uint16_t seq : {uint16_t{1}, uint16_t{0x1234}, uint16_t{0}, uint16_t{0xffff}}) {
        SCOPED_TRACE(seq);
        std::vector<uint8_t> r(kPingRequestLen);
        ping_build_request(r.data(), seq, cookie);
        EXPECT_EQ(r[0], 8);
        EXPECT_EQ(r[1], 0);
        EXPECT_EQ(r[4], seq >> 8);
        EXPECT_EQ(r[5], seq & 0xff);
        EXPECT_EQ(r[6], 0);
        EXPECT_EQ(r[7], 0);
        EXPECT_EQ(std::vector<uint8_t>(r.begin() + 8, r.begin() + 16), std::vector<uint8_t>(cookie, cookie + 8));
        EXPECT_EQ(std::vector<uint8_t>(r.begin() + 16, r.end()), std::vector<uint8_t>(60, 'a'));
        // A message with its checksum in place sums to zero.
        EXPECT_EQ(inet_checksum(r.data(), r.size()), 0);
    }
}

TEST(PingRoundTrip, SplitIntoSecondsNanosecondsAndMicroseconds) {
    const struct {
        int64_t rtt_ns;
        long rt_sec, rt_nsec;
        uint32_t us;
        int64_t rcv_sec = 1700000000;
    } cases[] = {
        {1500000, 0, 1500000, 1500},  // 1.5 ms
        {2999999999LL, 2, 999999999, 2999999},
        {0, 0, 0, 0},
        {1000000000, 1, 0, 1000000},
        // received past 2038: at 2038-01-19 03:14:08 UTC, where 32-bit seconds run out, and in 2100
        {1500000, 0, 1500000, 1500, int64_t{INT32_MAX} + 1},
        {1500000, 0, 1500000, 1500, 4102444800},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rtt_ns);
        SCOPED_TRACE(c.rcv_sec);
        csockping_result r{};
        ping_set_roundtrip(&r, c.rcv_sec, 42, c.rtt_ns);
        EXPECT_EQ(r.received.sec, c.rcv_sec);
        EXPECT_EQ(r.received.nsec, 42);
        EXPECT_EQ(r.roundtrip.sec, c.rt_sec);
        EXPECT_EQ(r.roundtrip.nsec, c.rt_nsec);
        EXPECT_EQ(r.roundtrip_us, c.us);
    }
}

// The round trip is the monotonic time since the send less the reply's wait since its kernel
// stamp; a wall clock stepped either way between send and reply changes nothing.
TEST(PingRoundTrip, MonotonicWhateverTheWallClockDoes) {
    constexpr int64_t ms = 1000000, hour = 3600LL * 1000 * ms;
    const int64_t sent = 500 * ms;  // monotonic
    const struct {
        const char *what;
        int64_t now_mono, now_real, rcv_real, rtt;
    } cases[] = {
        {"steady clocks", sent + 3 * ms, 1000 * hour + 3 * ms, 1000 * hour + 2 * ms, 2 * ms},
        {"handled as it came", sent + 3 * ms, 1000 * hour, 1000 * hour, 3 * ms},
        {"wall clock stepped back an hour before the reply", sent + 3 * ms, 999 * hour, 999 * hour - ms, 2 * ms},
        {"wall clock stepped forward between stamp and handling", sent + 3 * ms, 1001 * hour, 1000 * hour, 0},
        {"stamp after the handling time", sent + 3 * ms, 1000 * hour, 1000 * hour + 5 * ms, 3 * ms},
        {"monotonic clock not advanced", sent, 1000 * hour, 1000 * hour, 0},
        // wall clock in 2100 (4102444800 s): past 32-bit seconds, well within 64-bit nanoseconds
        {"wall clock past 2038", sent + 3 * ms, 4102444800LL * 1000 * ms + 3 * ms, 4102444800LL * 1000 * ms + 2 * ms,
         2 * ms},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ping_roundtrip_ns(sent, c.now_mono, c.now_real, c.rcv_real), c.rtt);
    }
}

TEST(PingRequest, BucketIsFirstXorThirdOctetModulo21) {
    const struct {
        const char *addr;
        unsigned bucket;
    } cases[] = {{"10.1.2.3", 8}, {"10.9.2.77", 8}, {"0.0.0.0", 0}, {"255.0.0.0", 255 % 21},
                 {"192.168.1.1", (192 ^ 1) % 21}, {"1.255.1.255", 0}};
    for (const auto &c : cases) EXPECT_EQ(ping_bucket(inet_addr(c.addr)), c.bucket) << c.addr;
}

}  // namespace
