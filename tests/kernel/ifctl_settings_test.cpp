// Per-interface settings under /proc/sys/net, read back from the files; the files seen are
// those of the test's own network namespace.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ruztest.h"
#include <ruzovivirevo/brvlan.h>

namespace {

using ruztest::sh_ok;

// Writes interface settings through ip4_set_value, if6_enable and if6_disable, then reads the
// /proc files back, so a call that returns 0 without changing anything still fails its test. The
// fixture gives every test a fresh veth interface st0, while entries under "all" and "default"
// belong to the whole namespace and outlive it. A file that cannot be opened reads as an empty
// string, which matches none of the expected digits.
std::string read_setting(const std::string &path) {
    std::ifstream f(path);
    std::string v;
    std::getline(f, v);
    return v;
}

std::string ip4(const std::string &ifname, const std::string &name) {
    return read_setting("/proc/sys/net/ipv4/conf/" + ifname + "/" + name);
}

std::string ip6(const std::string &ifname, const std::string &name) {
    return read_setting("/proc/sys/net/ipv6/conf/" + ifname + "/" + name);
}

class Settings : public ::testing::Test {
protected:
    void SetUp() override { sh_ok("ip link add st0 type veth peer name st1"); }
    // Deleting one end of a veth pair removes the other, so st1 needs no command of its own.
    void TearDown() override { ruztest::sh("ip link del st0"); }
};

TEST_F(Settings, Ip4Values) {
    struct Case {
        const char *ifname, *name;
        int on;
        const char *want;
    };
    // Nonzero numbers such as 5 and -1 must read back as 1. The all/forwarding entry is put back
    // to 0 at the end because TearDown removes st0 alone.
    const Case cases[] = {
        {"st0", "forwarding", 1, "1"}, {"st0", "forwarding", 0, "0"}, {"st0", "proxy_arp", 5, "1"},
        {"st0", "proxy_arp", -1, "1"}, {"st0", "proxy_arp", 0, "0"},  {"all", "forwarding", 1, "1"},
        {"default", "rp_filter", 1, "1"}, {"all", "forwarding", 0, "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ifname) + "/" + c.name + "=" + std::to_string(c.on));
        ASSERT_EQ(ip4_set_value(c.ifname, c.name, c.on), 0);
        EXPECT_EQ(ip4(c.ifname, c.name), c.want);
    }
    EXPECT_EQ(ip4_set_value("nosuch0", "forwarding", 1), -1);
    EXPECT_EQ(ip4_set_value("st0", "no_such_setting", 1), -1);
}

// Names that would take the path out of the interface's directory are refused; the files they
// would reach stay as they were.
TEST_F(Settings, NamesThatLeaveTheDirectoryAreRefused) {
    const std::string ip_forward = "/proc/sys/net/ipv4/ip_forward";
    const std::string before = read_setting(ip_forward);
    // The value offered is the opposite of the present one, so a write that got through would
    // show: with ip_forward at 0 the calls pass 1, with 1 they pass 0.
    const std::string flipped = before == "1" ? "0" : "1";
    struct Case {
        const char *ifname, *name;
    };
    const Case cases[] = {
        {"..", "ip_forward"},           {"st0", "../../ip_forward"}, {"all/../..", "ip_forward"},
        {".", "../ip_forward"},         {"", "forwarding"},          {"st0", ""},
        {nullptr, "forwarding"},        {"st0", nullptr},            {"st0", ".."},
        {"st0xxxxxxxxxxxxx", "forwarding"},  // 16 characters
    };
    for (const Case &c : cases) {
        // A std::string must not be built from a null pointer, hence the substitutes.
        SCOPED_TRACE(std::string(c.ifname ? c.ifname : "(null)") + " " + (c.name ? c.name : "(null)"));
        ruztest::LogCapture log;
        EXPECT_EQ(ip4_set_value(c.ifname, c.name, flipped == "1"), -1);
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(read_setting(ip_forward), before);
    }
    EXPECT_EQ(if6_enable("..", 0x2), -1);
    EXPECT_EQ(if6_disable("a/b"), -1);
    EXPECT_EQ(if6_enable("", 0), -1);
}

TEST_F(Settings, Ip6EnableWritesEveryFlag) {
    const char *const all[] = {"autoconf",   "forwarding",      "router_solicitations", "accept_ra",
                               "accept_dad", "accept_ra_pinfo", "accept_ra_rtr_pref",   "proxy_ndp",
                               "accept_ra_defrtr"};
    // IPv6 starts switched off, so the 0 read from disable_ipv6 further down can only come from
    // if6_enable.
    sh_ok("sysctl -qw net.ipv6.conf.st0.disable_ipv6=1");
    // 0x48 is 0x40 + 0x8, accept_dad and accept_ra, which are switched on with 2 instead of 1. The
    // other seven must read 0: a flag that is not given is cleared, not skipped.
    ASSERT_EQ(if6_enable("st0", 0x48), 0);
    for (const char *name : all) {
        SCOPED_TRACE(name);
        const std::string n = name;
        EXPECT_EQ(ip6("st0", name), n == "accept_ra" || n == "accept_dad" ? "2" : "0");
    }
    EXPECT_EQ(ip6("st0", "disable_ipv6"), "0");

    struct Flag {
        uint32_t bit;
        const char *name;
        const char *value;
    };
    const Flag flags[] = {{0x1, "autoconf", "1"},           {0x2, "forwarding", "1"},
                          {0x4, "router_solicitations", "1"}, {0x8, "accept_ra", "2"},
                          {0x10, "accept_ra_rtr_pref", "1"}, {0x20, "proxy_ndp", "1"},
                          {0x40, "accept_dad", "2"},         {0x100, "accept_ra_pinfo", "1"},
                          {0x200, "accept_ra_defrtr", "1"}};
    // 0x37F is the sum of the nine bits in the table: 0x7F for the low seven, then 0x100 and
    // 0x200. Bit 0x80 has no entry.
    ASSERT_EQ(if6_enable("st0", 0x37F), 0);
    for (const Flag &f : flags) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(ip6("st0", f.name), f.value);
    }

    // Every flag is on at this point, so a 0 read below was written by if6_disable.
    ASSERT_EQ(if6_disable("st0"), 0);
    EXPECT_EQ(ip6("st0", "disable_ipv6"), "1");
    for (const Flag &f : flags) {
        SCOPED_TRACE(f.name);
        // accept_ra_defrtr is left as it was.
        EXPECT_EQ(ip6("st0", f.name), std::string(f.name) == "accept_ra_defrtr" ? "1" : "0");
    }
}

TEST_F(Settings, Ip6SettingsOfAMissingInterfaceFail) {
    EXPECT_EQ(if6_enable("nosuch0", 0x1), -1);
    EXPECT_EQ(if6_disable("nosuch0"), -1);
}

}  // namespace
