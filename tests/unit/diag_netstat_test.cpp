// Connection table lines as the kernel writes them and as outside text can break them: the local
// address in the host's word order, the state column, short, long, cut and non-hexadecimal lines;
// the order of a table's records; filtering and freeing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>

#include <ulkcsock.h>

#include "diag/netstat.h"

namespace {

using namespace ruz;

// The local address column of an IPv4 address as this host's kernel prints it.
std::string v4col(const char *addr, uint16_t port) {
    uint32_t a = inet_addr(addr);
    char b[16];
    std::snprintf(b, sizeof b, "%08X:%04X", a, port);
    return b;
}

// Builds the IPv6 column from four 32-bit words, each printed in host order by itself, so only the
// bytes within a word are swapped. On a little-endian host ::1 ends in 01000000. The result is 32
// digits, a colon and 4 port digits: 37 characters.
std::string v6col(const char *addr, uint16_t port) {
    uint8_t a[16];
    inet_pton(AF_INET6, addr, a);
    std::string s;
    for (int w = 0; w < 4; ++w) {
        uint32_t v;
        memcpy(&v, a + 4 * w, 4);
        char b[9];
        std::snprintf(b, sizeof b, "%08X", v);
        s += b;
    }
    char p[6];
    std::snprintf(p, sizeof p, ":%04X", port);
    return s + p;
}

// The remote address keeps its IPv4 width even when local is an IPv6 column, so the IPv6 cases
// also rely on the parser accepting that. The state is the fourth field, after the slot number and
// both addresses.
std::string line(const std::string &local, const std::string &state) {
    return "   0: " + local + " 00000000:0000 " + state +
           " 00000000:00000000 00:00000000 00000000     0        0 12345 1 0000000000000000 100 0 0 10 0\n";
}

// Takes the pointer by value, so the caller's own copy still points at the freed record and must
// not be used afterwards.
void free_all(netstat_connection *c) { netstat_free_connections(&c); }

TEST(NetstatLine, AddressesPortsAndStates) {
    {
        netstat_connection *c = netstat_parse_line(line(v4col("127.0.0.1", 53), "0A").c_str(), IPPROTO_TCP, AF_INET);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->protocol, 6u);
        EXPECT_EQ(c->file_family, static_cast<uint32_t>(AF_INET));
        EXPECT_EQ(c->family, static_cast<uint32_t>(AF_INET));
        // An IPv4 address fills the first four of the 16 bytes; the other twelve must be zero.
        EXPECT_EQ((std::vector<uint8_t>(c->address, c->address + 16)),
                  (std::vector<uint8_t>{127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(c->port, 53);
        EXPECT_EQ(c->state, 10);
        EXPECT_EQ(c->next, nullptr);
        free_all(c);
    }
    {
        netstat_connection *c =
            netstat_parse_line(line(v6col("2001:db8::1:2", 0xfffe), "07").c_str(), IPPROTO_UDP, AF_INET6);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->family, static_cast<uint32_t>(AF_INET6));
        uint8_t want[16];
        inet_pton(AF_INET6, "2001:db8::1:2", want);
        EXPECT_EQ(memcmp(c->address, want, 16), 0);
        // 65534 does not fit a signed 16-bit number, so a port narrowed to one would show up here
        // as -2.
        EXPECT_EQ(c->port, 0xfffe);
        EXPECT_EQ(c->state, 7);
        free_all(c);
    }
    // The kernel's own text on the little-endian host, and the same socket on the big-endian one.
    if (htonl(1) != 1) {
        // Literal text instead of v4col, so a word-order mistake shared by the helper and the
        // parser cannot cancel out.
        netstat_connection *c = netstat_parse_line(line("0100007F:0035", "0A").c_str(), IPPROTO_TCP, AF_INET);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->address[0], 127);
        EXPECT_EQ(c->address[3], 1);
        free_all(c);
    } else {
        netstat_connection *c = netstat_parse_line(line("7F000001:0035", "0A").c_str(), IPPROTO_TCP, AF_INET);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->address[0], 127);
        EXPECT_EQ(c->address[3], 1);
        free_all(c);
    }
}

TEST(NetstatLine, LinesThatDoNotParseAreSkipped) {
    // 13 characters with the colon at index 8. The cases below drop or add one character, or move
    // the colon while keeping the length.
    const std::string v4 = v4col("10.1.2.3", 80);
    // The colon sits at index 32. The misplaced-colon case swaps it with the last address digit,
    // which leaves the length at 37.
    const std::string v6 = v6col("::1", 80);
    // Every character is a valid hexadecimal digit, so the field has to be refused for its length
    // or missing colon.
    const std::string long_field(5000, 'A');
    const struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"header line", "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n"},
        {"empty", ""},
        {"only spaces", "      \n"},
        {"three fields", "0: " + v4 + " 00000000:0000\n"},
        {"state of one character", line(v4, "A")},
        {"state of three characters", line(v4, "0A0")},
        {"state not hexadecimal", line(v4, "0G")},
        {"state with a sign", line(v4, "-1")},
        {"address of 12 characters", line(v4.substr(1), "0A")},
        {"address of 14 characters", line("0" + v4, "0A")},
        {"colon misplaced", line("0100007F0:035", "0A")},
        {"no colon", line("0100007F00035", "0A")},
        {"port not hexadecimal", line("0100007F:00x5", "0A")},
        {"port with a sign", line("0100007F:-035", "0A")},
        {"address not hexadecimal", line("0100007Z:0035", "0A")},
        {"address with 0x", line("0x00007F:0035", "0A")},
        {"address with spaces inside", line("0100 07F:0035", "0A")},
        {"IPv6 colon misplaced", line(v6.substr(0, 31) + ":" + v6.substr(31, 1) + v6.substr(33), "0A")},
        {"IPv6 not hexadecimal", line("G" + v6.substr(1), "0A")},
        {"IPv6 of 36 characters", line(v6.substr(1), "0A")},
        {"very long address field", line(long_field, "0A")},
        {"cut after the address", "   0: " + v4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(netstat_parse_line(c.text.c_str(), IPPROTO_TCP, AF_INET), nullptr);
    }
    // Checked once after all cases: a block left behind by any rejected line keeps the count above
    // zero.
    EXPECT_EQ(slab_blocks_in_use(kNetstatSource), 0);
}

// The stream ends at the text's last byte, so a final line without a newline reaches the reader as
// it is. The caller owns the returned list and frees it.
netstat_connection *read_text(const std::string &text) {
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    netstat_connection *list = netstat_read_stream(f, IPPROTO_TCP, AF_INET);
    fclose(f);
    return list;
}

std::vector<uint16_t> ports(const netstat_connection *c) {
    std::vector<uint16_t> v;
    for (; c; c = c->next) v.push_back(c->port);
    return v;
}

TEST(NetstatTable, RecordsInReverseOrderOfTheLinesAndBadLinesSkipped) {
    const std::string header = "  sl  local_address rem_address   st tx_queue\n";
    // The 100000-character line must be skipped as a whole, with port 3 still read after it. The
    // last line ends inside its state column, leaving the single character 0, so port 4 gives no
    // record.
    const std::string text = header + line(v4col("0.0.0.0", 1), "0A") + line(v4col("0.0.0.0", 2), "01") +
                             std::string(100000, 'x') + "\n" + line(v4col("1.2.3.4", 3), "0A") +
                             "   9: " + v4col("1.2.3.4", 4) + " 00000000:0000 0";  // cut last line
    netstat_connection *list = read_text(text);
    EXPECT_EQ(ports(list), (std::vector<uint16_t>{3, 2, 1}));
    // Keep the listening ones: reversed again.
    netstat_filter_connections(&list, [](const netstat_connection *c) { return c->state == 0x0A ? 1 : 0; });
    // Port 2 has state 01 and is dropped; the kept records go from 3, 1 to 1, 3.
    EXPECT_EQ(ports(list), (std::vector<uint16_t>{1, 3}));
    // Each pass reverses the list, so two passes that keep everything restore the order.
    const auto all = [](const netstat_connection *) { return 1; };
    netstat_filter_connections(&list, all);
    netstat_filter_connections(&list, all);
    EXPECT_EQ(ports(list), (std::vector<uint16_t>{1, 3}));
    // Without a predicate nothing is dropped and the order stays as it was; a null list pointer is
    // accepted too.
    netstat_filter_connections(&list, nullptr);
    netstat_filter_connections(nullptr, all);
    EXPECT_EQ(ports(list), (std::vector<uint16_t>{1, 3}));
    // Freeing also clears the caller's pointer, which makes the second call below a call on an
    // empty list.
    netstat_free_connections(&list);
    EXPECT_EQ(list, nullptr);
    netstat_free_connections(&list);
    netstat_free_connections(nullptr);
    // Also covers the record that the filter dropped, which the list no longer reached when it was
    // freed.
    EXPECT_EQ(slab_blocks_in_use(kNetstatSource), 0);
    EXPECT_EQ(read_text(header), nullptr);
}

TEST(NetstatTable, AllocationFailureSkipsTheLine) {
    const std::string text = line(v4col("0.0.0.0", 1), "0A") + line(v4col("0.0.0.0", 2), "0A");
    // The first line's split list, its strings, then its record: fail each in turn.
    for (long n = 1; n <= 12; ++n) {
        // Armed afresh in each round, and disarmed right after the read so that a count not yet
        // reached cannot hit a later allocation.
        slab_fail_nth(n);
        netstat_connection *list = read_text(text);
        slab_fail_nth(0);
        // Only the line whose allocation failed is missing.
        EXPECT_GE(ports(list).size(), 1u) << n;
        // One failure can cost at most one of the two lines; both remain when n lies beyond the
        // allocations the read makes.
        EXPECT_LE(ports(list).size(), 2u) << n;
        netstat_free_connections(&list);
        // A line that fails halfway must give back the pieces it had already allocated, not just
        // go missing from the list.
        EXPECT_EQ(slab_blocks_in_use(kNetstatSource), 0) << n;
    }
}

}  // namespace
