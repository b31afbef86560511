// The prefix test of the LAN membership check: whole bytes, then the top bits of the next.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "diag/lan.h"

namespace {

TEST(LanPrefix, WholeBytesThenTheTopBitsOfTheNext) {
    const struct {
        const char *addr;
        const char *prefix;
        unsigned len;
        bool match;
    } cases[] = {
        {"2001:db8:61:7::5", "2001:db8:61::1", 61, true},   // 7 bytes and the top 5 bits of the eighth
        {"2001:db8:61:8::5", "2001:db8:61::1", 61, false},  // the 61st bit differs
        {"2001:db8:61:7::5", "2001:db8:61::1", 64, false},
        {"2001:db8:62::5", "2001:db8:61::1", 61, false},    // a whole byte differs
        {"2001:db8:61::5", "2001:db8:61::1", 64, true},
        {"2001:db8:61::5", "2001:db8:61::4", 127, true},
        {"2001:db8:61::5", "2001:db8:61::1", 127, false},
        {"2001:db8:61::5", "2001:db8:61::1", 128, false},
        {"2001:db8:61::1", "2001:db8:61::1", 128, true},
        {"ffff::", "::", 0, true},
        {"8000::", "::", 1, false},
        {"7fff::", "::", 1, true},
        {"2001:db8:61::1", "2001:db8:61::1", 129, false},   // no such prefix length
        {"2001:db8:61::1", "2001:db8:61::1", 255, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.addr) + " in " + c.prefix + "/" + std::to_string(c.len));
        uint8_t a[16], p[16];
        ASSERT_EQ(inet_pton(AF_INET6, c.addr, a), 1);
        ASSERT_EQ(inet_pton(AF_INET6, c.prefix, p), 1);
        EXPECT_EQ(ruz::ip6_prefix_match(a, p, c.len), c.match);
    }
}

}  // namespace
