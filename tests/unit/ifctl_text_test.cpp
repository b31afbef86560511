// Text helpers of interface control: flag names, route protocol names, the IPv6 interface
// identifier, and the dumps of link settings, EEE and driver counters.
#include <gtest/gtest.h>
#include <ulkcsock.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ifctl/if_ethtool_gstat.h"
#include "ruztest.h"
#include <ruzovivirevo/brvlan.h>
#include <ruzovivirevo/ethtool.h>
#include <ruzovivirevo/ifctl.h>

namespace {

// Records every print call: its format and the text it made.
struct Printer {
    std::vector<std::string> formats;
    std::string text;

    // Static, so that it can be passed as a plain function pointer; the Printer comes back through
    // ctx. One call adds at most 511 characters to the text, while the return value is the full
    // length as vsnprintf counts it.
    static int print(void *ctx, const char *fmt, ...) {
        auto *p = static_cast<Printer *>(ctx);
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        p->formats.emplace_back(fmt);
        p->text += buf;
        return n;
    }
};

TEST(IfFlags, TextOfFlagWords) {
    struct Case {
        uint32_t flags;
        const char *text;
    };
    // Bits 0 to 18 have names and are listed from the lowest up; what remains is added as one hex
    // number. 0x1043 is 0x1, 0x2, 0x40 and 0x1000, which gives four names. 0xFFF80000 has no named
    // bit, so the number stands alone without a comma before it.
    const Case cases[] = {
        {0x0, ""},
        {0x1043, "UP,BROADCAST,RUNNING,MULTICAST"},
        {0x80001, "UP,0x80000"},
        {0x80000, "0x80000"},
        {0x7FFFF,
         "UP,BROADCAST,DEBUG,LOOPBACK,POINTOPOINT,NOTRAILERS,RUNNING,NOARP,PROMISC,ALLMULTI,MASTER,SLAVE,"
         "MULTICAST,PORTSEL,AUTOMEDIA,DYNAMIC,LOWER_UP,DORMANT,ECHO"},
        {0x80010110, "POINTOPOINT,PROMISC,LOWER_UP,0x80000000"},
        {0xFFF80000, "0xfff80000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char buf[256];
        // The filling makes a missing terminator visible, above all for flags 0, where the call
        // has to write nothing but the NUL.
        memset(buf, 'X', sizeof buf);
        EXPECT_EQ(ifflags2str(c.flags, buf, sizeof buf), buf);
        EXPECT_STREQ(buf, c.text);

        Printer p;
        netlink_show_ifflags(c.flags, Printer::print, &p);
        EXPECT_EQ(p.text, c.text);
    }
}

TEST(IfFlags, OneCallPerNameThenOneForTheRest) {
    Printer p;
    netlink_show_ifflags(0x80041, Printer::print, &p);
    // The separator is an argument of its own, placed before the name or number, so the text never
    // needs a trailing comma taken off. The remaining bits share one call.
    EXPECT_EQ(p.formats, (std::vector<std::string>{"%s%s", "%s%s", "%s0x%x"}));
    EXPECT_EQ(p.text, "UP,RUNNING,0x80000");
}

TEST(IfFlags, TextIsCutToTheBuffer) {
    char buf[4];
    // Four bytes hold three characters and the NUL, so the cut can fall right after a comma. With
    // one byte only the NUL fits.
    EXPECT_STREQ(ifflags2str(0x1043, buf, sizeof buf), "UP,");
    char one[1] = {'X'};
    EXPECT_STREQ(ifflags2str(0x1, one, sizeof one), "");
    // No room at all: the buffer is left alone.
    char none[1] = {'X'};
    EXPECT_EQ(ifflags2str(0x1, none, 0), none);
    EXPECT_EQ(none[0], 'X');
}

TEST(RouteProto, Names) {
    struct Case {
        int proto;
        const char *name;
    };
    const Case cases[] = {
        {0, "local"},       {2, "kernel"},          {3, "boot"},      {4, "static"},
        {50, "static-user"}, {100, "iface-static"},  {101, "rip"},     {102, "dhcp"},
        {103, "iface"},     {104, "delegated-prefix"}, {105, "dns"},   {1, "1"},
        {5, "5"},           {106, "106"},           {-7, "-7"},       {2147483647, "2147483647"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.proto);
        EXPECT_STREQ(rproto2str(c.proto), c.name);
    }
}

TEST(RouteProto, NumbersShareOneBuffer) {
    // A number without a name is printed into a static buffer, so the second call overwrites the
    // text of the first. A caller that needs two such results must copy the first one. Named
    // protocols do not use that buffer.
    const char *first = rproto2str(1);
    const char *second = rproto2str(77);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "77");
    EXPECT_NE(rproto2str(105), first);
}

TEST(Ip6InterfaceId, ModifiedEui64) {
    struct Case {
        uint8_t mac[6];
        uint8_t id[8];
    };
    // The MAC is split in the middle, FF FE goes in between, and bit 0x02 of the first byte is
    // flipped, not set: 0x00 becomes 0x02, 0x02 becomes 0x00 and 0xFF becomes 0xFD.
    const Case cases[] = {
        {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55}},
        {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x00, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55}},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFD, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mac[0]);
        uint8_t addr[16];
        // Distinct bytes show that the first half, the prefix, is left alone while the second half
        // is replaced completely.
        for (int i = 0; i < 16; i++) addr[i] = static_cast<uint8_t>(0xA0 + i);
        ip6addr_add_ifaceid(addr, c.mac);
        for (int i = 0; i < 8; i++) EXPECT_EQ(addr[i], 0xA0 + i) << "prefix byte " << i;
        EXPECT_EQ(0, memcmp(addr + 8, c.id, 8));
    }
}

if_link_mode_settings sample_settings() {
    if_link_mode_settings s;
    memset(&s, 0, sizeof s);
    s.speed = 1000;
    s.duplex = 1;
    s.autoneg = 1;
    s.autoneg_supported = 1;
    s.ifindex = 1;  // lo exists wherever the test runs
    const uint32_t speeds[IF_LINK_SPEEDS] = {10, 100, 1000, 2500, 5000, 10000};
    // All rows get their speed but keep both flags 0, so a dump may list only the rows that are
    // switched on below. eee.active also stays 0.
    for (int i = 0; i < IF_LINK_SPEEDS; i++) {
        s.supported.entry[i].speed = s.advertised.entry[i].speed = speeds[i];
        s.eee.supported_speeds.entry[i].speed = s.eee.advertised_speeds.entry[i].speed = speeds[i];
    }
    s.supported.entry[0] = {10, 1, 1};
    s.supported.entry[2] = {1000, 1, 0};
    s.supported.entry[1] = {100, 0, 1};  // half duplex only: not listed
    s.advertised.entry[2] = {1000, 1, 0};
    s.eee.supported = 1;
    s.eee.enabled = 1;
    s.eee.supported_speeds.entry[1] = {100, 1, 0};
    return s;
}

TEST(LinkPrint, SettingsDump) {
    if_link_mode_settings s = sample_settings();
    Printer p;
    if_print_link_mode_settings(&s, Printer::print, &p);
    // A row is listed when its full flag is set, and half only decides the yes or no behind it.
    // That is why 100 is missing from the supported speeds. An empty table still prints its
    // heading, as the last line shows.
    EXPECT_EQ(p.text,
              "Link settings for lo\n"
              "\t speed                   1000\n"
              "\t duplex                  DUPLEX_FULL\n"
              "\t autoneg                 on\n"
              "\t supports autoneg        yes\n"
              "\t supported link speeds:  \n"
              "\t\t speed 10mbit, supports half-duplex = yes\n"
              "\t\t speed 1000mbit, supports half-duplex = no\n"
              "\t advertised link speeds: \n"
              "\t\t speed 1000mbit, supports half-duplex = no\n"
              "\t eee supported         : yes \n"
              "\t eee enabled           : yes \n"
              "\t eee active            : no \n"
              "\t eee supported speeds  :  \n"
              "\t\t speed 100mbit, supports half-duplex = no\n"
              "\t eee advertised speeds :  \n");
}

TEST(LinkPrint, DuplexNamesAndUnknownInterface) {
    struct Case {
        uint8_t duplex;
        const char *line;
    };
    const Case cases[] = {{0, "DUPLEX_HALF"}, {1, "DUPLEX_FULL"}, {255, "DUPLEX_UNKNOWN"}, {2, "DUPLEX_INVALID"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        if_link_mode_settings s = sample_settings();
        s.duplex = c.duplex;
        s.ifindex = 0x7FFFFFF0;
        Printer p;
        if_print_link_mode_settings(&s, Printer::print, &p);
        EXPECT_EQ(p.text.rfind("Link settings for ???\n", 0), 0u) << p.text;
        EXPECT_NE(p.text.find(std::string("\t duplex                  ") + c.line + "\n"), std::string::npos);
    }
}

TEST(LinkPrint, BadArgumentsAreLogged) {
    ruztest::LogCapture log;
    Printer p;
    if_print_link_mode_settings(nullptr, Printer::print, &p);
    EXPECT_TRUE(p.formats.empty());
    ASSERT_EQ(log.lines().size(), 1u);
    // The check stops at the colon, so the line number that follows in the log may change freely.
    EXPECT_EQ(log.lines()[0].rfind("[if_ioctl_link.cpp:", 0), 0u) << log.lines()[0];
    EXPECT_NE(log.lines()[0].find("] if_print_link_mode_settings(): args not ok (settings = "), std::string::npos);
    if_link_mode_settings s = sample_settings();
    if_print_link_mode_settings(&s, nullptr, &p);
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST(LinkPrint, EeeDump) {
    if_link_mode_settings s = sample_settings();
    Printer on;
    if_print_eee_settings(&s.eee, Printer::print, &on);
    EXPECT_EQ(on.text,
              "EEE status: \n"
              "\t Supported:             yes\n"
              "\t Enabled:               enabled\n"
              "\t Active:                inactive\n"
              "\t Supported EEE speeds:  \n"
              "\t\t speed 100mbit, supports half-duplex = no\n"
              "\t Advertised EEE speeds: \n");
    // The enabled flag is still 1 here, but without support the dump ends after the first line.
    s.eee.supported = 0;
    Printer off;
    if_print_eee_settings(&s.eee, Printer::print, &off);
    EXPECT_EQ(off.text, "EEE status: \n\t Supported:             no\n");
}

TEST(GstatPrint, Views) {
    const char *names[] = {"rx_packets", "a_name_that_is_longer_than_32_characters", "tx_errors", nullptr};
    const uint64_t values[] = {12, 0, 18446744073709551615ull};
    // The name takes 32 columns and is cut there; the value is right-aligned in 20, just enough
    // for the largest 64-bit number. The filter drops zero values only from the list: its heading
    // still counts all 3.
    const if_ethtool_stats view = {"eth9", 3, names, values};
    Printer all;
    if_print_ethtool_gstats(&view, 0, Printer::print, &all);
    EXPECT_EQ(all.text,
              "eth9:\n"
              "   rx_packets                                         12\n"
              "   a_name_that_is_longer_than_32_ch                    0\n"
              "   tx_errors                        18446744073709551615\n");
    Printer nonzero;
    if_print_ethtool_gstats(&view, 1, Printer::print, &nonzero);
    EXPECT_EQ(nonzero.text,
              "eth9: 3 counters available\n"
              "   rx_packets                                         12\n"
              "   tx_errors                        18446744073709551615\n");
    // With a count of 0 the name list is just its closing null and values is null, so neither may
    // be read for a counter.
    const if_ethtool_stats empty = {"tap1", 0, names + 3, nullptr};
    for (uint8_t flag : {uint8_t{0}, uint8_t{1}}) {
        Printer p;
        if_print_ethtool_gstats(&empty, flag, Printer::print, &p);
        EXPECT_EQ(p.text, "tap1:\n   no stats available\n");
    }
}

TEST(GstatNames, TrailingSpacesAndTheLastByte) {
    struct Case {
        std::string raw;  // padded with NUL to 32 bytes
        const char *name;
    };
    // Byte 31 becomes NUL first, then spaces are cleared from byte 30 downwards until another
    // character or byte 0 stops it. For "rx_packets" with 22 spaces this clears bytes 30 to 10. In
    // "tx bytes  ok   " byte 30 is already NUL, so nothing is cut.
    const Case cases[] = {
        {"rx_packets" + std::string(22, ' '), "rx_packets"},
        {"rx_packets", "rx_packets"},
        // Only spaces that reach byte 30 are cut: the kernel pads names with NUL, not spaces.
        {"tx bytes  ok   ", "tx bytes  ok   "},
        {"tx_ok" + std::string(26, ' '), "tx_ok"},
        {std::string(32, 'a'), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},  // byte 31 always ends it
        {std::string(32, ' '), " "},                                // byte 0 is never cleared
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char raw[ruz::kGstringLen] = {};
        // A raw name of 32 characters fills the array with no room for a NUL. It is a valid string
        // only after the trim, so the comparison has to come last.
        memcpy(raw, c.raw.data(), c.raw.size());
        ruz::gstat_name_trim(raw);
        EXPECT_STREQ(raw, c.name);
    }
}

}  // namespace
