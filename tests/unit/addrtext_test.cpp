// Address texts in both directions, tagged-address compare, IPv6 classes and MAC texts. Parsing is
// checked against the C library's inet_pton for every row.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ulkcsock.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <thread>

namespace {

using Bytes16 = std::array<uint8_t, 16>;

// The expected bytes come from the C library, independent of the parser under test. EXPECT is used
// because ASSERT cannot leave a function that returns a value.
Bytes16 v6(const char *text) {
    Bytes16 b{};
    EXPECT_EQ(inet_pton(AF_INET6, text, b.data()), 1) << text;
    return b;
}

TEST(AddrText, Ipv4RoundTrip) {
    const char *texts[] = {"0.0.0.0", "255.255.255.255", "192.168.1.1", "10.0.0.254", "1.2.3.4", "100.64.9.0"};
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        inaddr a;
        // The fill pattern makes a byte the parser leaves unwritten visible; with zeroed memory
        // the check of bytes 4 to 15 would pass without proving anything.
        memset(&a, 0xAA, sizeof a);
        ASSERT_EQ(csock_str2inaddr(t, &a), 0);
        EXPECT_EQ(a.family, static_cast<uint32_t>(AF_INET));
        uint32_t want;
        ASSERT_EQ(inet_pton(AF_INET, t, &want), 1);
        EXPECT_EQ(memcmp(a.addr, &want, 4), 0);
        // The rest of the tagged address is cleared.
        for (int i = 4; i < 16; ++i) EXPECT_EQ(a.addr[i], 0) << "byte " << i;
        // want is in network byte order, as inet_pton stores it, which is the order csock_addr2str
        // takes.
        EXPECT_STREQ(csock_addr2str(want), t);
        EXPECT_STREQ(csock_inaddr2str(&a), t);
    }
    // Network byte order whatever the host's.
    const uint32_t addr = htonl(0xC0A80001);
    // 0xC0A80001 is the bytes 192, 168, 0, 1; htonl puts them in that order in memory on either
    // kind of host.
    EXPECT_STREQ(csock_addr2str(addr), "192.168.0.1");
}

TEST(AddrText, Ipv6TextAndCanonicalForm) {
    struct Case {
        const char *text;
        const char *canonical;
    };
    // Each row gives an input and the one text the formatter must produce for its address.
    // "2001:db8:0:1:0:0:0:1" has zero runs of one and three groups, so the "::" replaces the
    // three. "1:0:0:2:0:0:3:4" has two runs of two, and the first is shortened.
    const Case cases[] = {
        {"::", "::"},
        {"0:0:0:0:0:0:0:0", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:db8::1", "2001:db8::1"},
        {"2001:DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},  // the longest run of zeros
        {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},          // the first one on a tie
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},       // one zero group is not compressed
        {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
        {"1:0:3:4:5:6:7:8", "1:0:3:4:5:6:7:8"},
        {"fe80::1:2", "fe80::1:2"},
        {"ff02::1:ff00:1", "ff02::1:ff00:1"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"::ffff:c000:201", "::ffff:192.0.2.1"},      // IPv4-mapped keeps its quad
        {"::192.0.2.1", "::c000:201"},
        {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"abcd:ef01:2345:6789:abcd:ef01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The same 16 bytes are the reference for the plain parser, for the parser into a tagged
        // address and for reading the canonical text back.
        const Bytes16 want = v6(c.text);
        Bytes16 got{};
        ASSERT_EQ(csock_str2addr6(c.text, got.data()), 0);
        EXPECT_EQ(got, want);
        EXPECT_STREQ(csock_addr2str6(got.data()), c.canonical);
        // The canonical text reads back as the same address.
        Bytes16 again{};
        // Reading the canonical text back proves that shortening lost nothing: the position of
        // "::" and the number of groups it covers must be recoverable.
        ASSERT_EQ(csock_str2addr6(c.canonical, again.data()), 0);
        EXPECT_EQ(again, want);
        inaddr a;
        ASSERT_EQ(csock_str2inaddr(c.text, &a), 0);
        EXPECT_EQ(a.family, static_cast<uint32_t>(AF_INET6));
        EXPECT_EQ(memcmp(a.addr, want.data(), 16), 0);
        EXPECT_STREQ(csock_inaddr2str(&a), c.canonical);
    }
}

// Each row must be refused by both csock parsers and by both families of inet_pton, so a text that
// is valid in either family does not belong here.
TEST(AddrText, BadTextRejected) {
    const char *bad[] = {
        "", " ", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.256", "01.2.3.4", "1.2.3.04", "1.2.3.4 ", " 1.2.3.4",
        "1..2.3", "1.2.3.", ".1.2.3", "1.2.3.-4", "0x1.2.3.4", "1.2.3.4/24", "1234.1.1.1", "a.b.c.d",
        ":", ":::", "::g", "g::", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "1::2::3", "12345::", "::12345",
        ":1::", "1::2:", "1:", ":1", "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8", "fe80::1%eth0", "::1.2.3",
        "::1.2.3.4.5", "1:2:3:4:5:6:7:1.2.3.4", "::ffff:01.2.3.4", "::1.2.3.4:5", "1.2.3.4::", "::-1",
        "[::1]", "::1 ", "1:2:3:4:5:6:7:8 ", "0x1::",
    };
    for (const char *t : bad) {
        SCOPED_TRACE(std::string("\"") + t + "\"");
        inaddr a;
        memset(&a, 0x5A, sizeof a);
        const inaddr before = a;
        EXPECT_EQ(csock_str2inaddr(t, &a), -1);
        EXPECT_EQ(memcmp(&a, &before, sizeof a), 0) << "changed on failure";
        Bytes16 b{};
        EXPECT_EQ(csock_str2addr6(t, b.data()), -1);
        Bytes16 lib{};
        uint32_t lib4;
        // The library's verdict guards the table itself: a row that is valid after all fails here
        // instead of looking like a fault of the parser.
        EXPECT_NE(inet_pton(AF_INET6, t, lib.data()), 1) << "inet_pton takes it";
        EXPECT_NE(inet_pton(AF_INET, t, &lib4), 1) << "inet_pton takes it";
    }
    inaddr a;
    // A null text or a null destination is reported as -1, like bad text.
    EXPECT_EQ(csock_str2inaddr(nullptr, &a), -1);
    EXPECT_EQ(csock_str2inaddr("1.2.3.4", nullptr), -1);
    EXPECT_EQ(csock_str2addr6("1.2.3.4", a.addr), -1);  // IPv4 text is no IPv6 text
}

// A text stays valid across the next seven calls of the thread (a log line may hold several).
TEST(AddrText, TextsStayValidAcrossSevenCalls) {
    const char *texts[8];
    std::string want[8];
    for (uint32_t i = 0; i < 8; ++i) {
        texts[i] = csock_addr2str(htonl(0x0A000000 + i));
        want[i] = "10.0.0." + std::to_string(i);
    }
    for (int i = 0; i < 8; ++i) EXPECT_EQ(texts[i], want[i]) << i;
    // The set holds pointers, not strings, so its size of 8 shows that each call returned a buffer
    // of its own.
    std::set<const char *> distinct(texts, texts + 8);
    EXPECT_EQ(distinct.size(), 8u);
}

TEST(AddrText, TextsArePerThread) {
    // The pointer is kept, not the text, so that a write from the other thread would show in the
    // comparison at the end.
    const char *mine = csock_addr2str(htonl(0x01020304));
    std::thread([] {
        // Sixteen calls are twice the eight texts held at once in the test before. The join makes
        // sure they have all run before the main thread's text is read.
        for (uint32_t i = 0; i < 16; ++i) csock_addr2str(htonl(0x0B000000 + i));
    }).join();
    EXPECT_STREQ(mine, "1.2.3.4");
}

TEST(AddrText, InaddrTextOfOddInput) {
    inaddr a{};
    // A family that is neither IPv4 nor IPv6 is named by its number, and a null pointer gives a
    // fixed text, so both can go straight into a log line.
    a.family = 7;
    EXPECT_STREQ(csock_inaddr2str(&a), "(af 7)");
    EXPECT_STREQ(csock_inaddr2str(nullptr), "(null)");
    EXPECT_STREQ(csock_addr2str6(nullptr), "(null)");
}

TEST(AddrText, InaddrEqual) {
    // The address starts zeroed, so the 12 bytes behind an IPv4 address are 0 until a case changes
    // them.
    auto make = [](uint32_t family, const char *text) {
        inaddr a{};
        a.family = family;
        EXPECT_EQ(inet_pton(static_cast<int>(family), text, a.addr), 1);
        return a;
    };
    const inaddr v4 = make(AF_INET, "192.0.2.1");
    inaddr v4_junk = v4;
    v4_junk.addr[8] = 0x77;  // bytes behind an IPv4 address do not count
    inaddr v4_other = make(AF_INET, "192.0.2.2");
    const inaddr v6a = make(AF_INET6, "2001:db8::1");
    inaddr v6b = v6a;
    // Flipping the lowest bit of the last byte gives an address that differs at the very end,
    // which a comparison of fewer than 16 bytes would miss.
    v6b.addr[15] ^= 1;
    // The bytes are identical and only the family differs, so the family check alone can tell
    // these two apart.
    inaddr same_bytes_other_family = v4;
    same_bytes_other_family.family = AF_INET6;
    // Family 0 is unknown to the comparison, which therefore answers 0 even for an object compared
    // with itself.
    inaddr unspec{};
    struct Case {
        const char *name;
        const inaddr *a;
        const inaddr *b;
        int want;
    };
    const Case cases[] = {
        {"v4 itself", &v4, &v4, 1},
        {"v4 junk behind", &v4, &v4_junk, 1},
        {"v4 other", &v4, &v4_other, 0},
        {"v6 itself", &v6a, &v6a, 1},
        {"v6 last byte", &v6a, &v6b, 0},
        {"family differs", &v4, &same_bytes_other_family, 0},
        {"unknown family", &unspec, &unspec, 0},
        {"null", &v4, nullptr, 0},
    };
    // Every pair is compared in both orders, so the null case covers a null on either side.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(csock_inaddr_eq(c.a, c.b), c.want);
        EXPECT_EQ(csock_inaddr_eq(c.b, c.a), c.want);
    }
}

TEST(AddrText, Ip6AddrType) {
    struct Case {
        const char *text;
        int want;
    };
    // Several rows sit at the edges of a range. febf is the last first group of fe80::/10, while
    // fec0 and feff are the first and last of the site-local one. fe00 lies below both and counts
    // as global, as do the fc00 and fd00 addresses. "::2" shows that only the exact "::1" is
    // loopback.
    const Case cases[] = {
        {"::", CSOCK_IP6_UNSPEC},          {"::1", CSOCK_IP6_LOOPBACK},
        {"ff02::1", CSOCK_IP6_MULTICAST},  {"ff05::2", CSOCK_IP6_MULTICAST},
        {"fe80::1", CSOCK_IP6_LINKLOCAL},  {"febf:ffff::1", CSOCK_IP6_LINKLOCAL},
        {"fec0::1", CSOCK_IP6_SITELOCAL},  {"feff::1", CSOCK_IP6_SITELOCAL},
        {"2001:db8::1", CSOCK_IP6_GLOBAL}, {"2a00:1450::200e", CSOCK_IP6_GLOBAL},
        {"fd00::1", CSOCK_IP6_GLOBAL},     {"fc00::1", CSOCK_IP6_GLOBAL},
        {"::2", CSOCK_IP6_GLOBAL},         {"::1:0", CSOCK_IP6_GLOBAL},
        {"::ffff:1.2.3.4", CSOCK_IP6_V4MAPPED},
        {"fe00::1", CSOCK_IP6_GLOBAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const Bytes16 b = v6(c.text);
        EXPECT_EQ(csock_get_ip6addrtype(b.data()), c.want);
    }
    // Unaligned input is fine.
    alignas(4) uint8_t raw[17] = {};
    const Bytes16 g = v6("2001:db8::1");
    // The array is aligned to 4, so raw + 1 is certainly not; without the alignas the copy might
    // happen to land on an aligned address.
    memcpy(raw + 1, g.data(), 16);
    EXPECT_EQ(csock_get_ip6addrtype(raw + 1), CSOCK_IP6_GLOBAL);
}

TEST(AddrText, MacAddressText) {
    struct Case {
        const char *text;
        int want;
        std::array<unsigned char, 6> mac;
    };
    // A text needs six groups of one or two hex digits, in either case, separated by ':' or '-'
    // but not by both. "0:1:2:3:4:5" therefore passes, while "00:11:22-33:44:55" and
    // "001:11:22:33:44:55" fail. A blank in front or a separator at the end is refused too.
    const Case cases[] = {
        {"00:11:22:33:44:55", 1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"AA-bb-CC-dd-EE-ff", 1, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
        {"0:1:2:3:4:5", 1, {0, 1, 2, 3, 4, 5}},
        {"a:b:c:d:e:f", 1, {0xa, 0xb, 0xc, 0xd, 0xe, 0xf}},
        {"00:11:22-33:44:55", 0, {}},
        {"00:11:22:33:44", 0, {}},
        {"00:11:22:33:44:55:66", 0, {}},
        {"00:11:22:33:44:55:", 0, {}},
        {"001:11:22:33:44:55", 0, {}},
        {"00:11:22:33:44:5g", 0, {}},
        {"00.11.22.33.44.55", 0, {}},
        {"001122334455", 0, {}},
        {"00:11:22:33::55", 0, {}},
        {" 00:11:22:33:44:55", 0, {}},
        {"", 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::array<unsigned char, 6> mac;
        // The pattern stays in place when the text is refused, which is how the test sees that
        // nothing was written, not even the groups before the bad one.
        mac.fill(0xEE);
        EXPECT_EQ(cstr_macaddr2struc(c.text, mac.data()), c.want);
        const std::array<unsigned char, 6> untouched{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(mac, c.want ? c.mac : untouched);
        // With a null destination the function only checks the text, and must give the same
        // verdict as when it stores the bytes.
        EXPECT_EQ(cstr_macaddr2struc(c.text, nullptr), c.want);
    }
    EXPECT_EQ(cstr_macaddr2struc(nullptr, nullptr), 0);
}

}  // namespace
