// The interface ioctl family on veth, bridge and tap devices, checked against "ip -j".
#include <gtest/gtest.h>
#include <ulkcsock.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ruztest.h"
#include <ruzovivirevo/ifctl.h>

namespace {

using ruztest::ip_json;
using ruztest::sh_ok;

// ip answers with an array of links, of which the first is the one asked for. An empty answer
// becomes an empty object, so callers can index the result by key in both cases.
nlohmann::json link_of(const std::string &name) {
    nlohmann::json j = ip_json("link show dev " + name);
    return j.empty() ? nlohmann::json::object() : j[0];
}

bool has_flag(const std::string &name, const std::string &flag) {
    const nlohmann::json link = link_of(name);
    for (const auto &f : link["flags"])
        if (f == flag) return true;
    return false;
}

// Writes lower-case hex with colons, the form in which ip prints addresses, so the two can be
// compared as strings. The buffer holds 12 digits, 5 colons and the closing null: 18 bytes.
std::string mac_text(const uint8_t *m) {
    char buf[18];
    snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

// The IPv4 address entries of name as ip reports them.
std::vector<nlohmann::json> inet_addrs(const std::string &name, const std::string &family = "inet") {
    std::vector<nlohmann::json> out;
    nlohmann::json j = ip_json("addr show dev " + name);
    if (j.empty()) return out;
    // addr_info mixes the families. Filtering here lets the tests count IPv4 addresses without the
    // link-local IPv6 address that the kernel may add when a device comes up.
    for (const auto &a : j[0]["addr_info"])
        if (a["family"] == family) out.push_back(a);
    return out;
}

// Gives the address in network byte order, the form that the if_ functions take and return.
uint32_t ip(const char *text) { return inet_addr(text); }

// Each TEST_P runs once for each device name given at the instantiation below. The three devices
// live for the whole suite, so an MTU, hardware address or queue length set by one test is still
// there for the next.
class IfIoctl : public ::testing::TestWithParam<const char *> {
protected:
    static void SetUpTestSuite() {
        sh_ok("ip link add vt0 type veth peer name vt1");
        sh_ok("ip link add bt0 type bridge");
        sh_ok("ip tuntap add dev tt0 mode tap");
    }
    static void TearDownTestSuite() {
        ruztest::sh("ip link del vt0; ip link del bt0; ip tuntap del dev tt0 mode tap");
    }
    // Puts the device down before each test, since several tests leave it up and others check that
    // a call is what brings it up. Nothing else is reset.
    void SetUp() override { sh_ok("ip link set dev " + name() + " down"); }
    std::string name() const { return GetParam(); }
};

TEST_P(IfIoctl, IndexAndName) {
    const int index = link_of(name())["ifindex"];
    EXPECT_EQ(if_index(name().c_str()), index);
    char back[16];
    // Filled with X so that the comparison below holds only if the call writes the closing null
    // itself.
    memset(back, 'X', sizeof back);
    ASSERT_EQ(if_ifindex2name(index, back), 0);
    EXPECT_EQ(std::string(back), name());
}

TEST_P(IfIoctl, Mtu) {
    int mtu = 0;
    ASSERT_EQ(if_get_mtu(name().c_str(), &mtu), 0);
    EXPECT_EQ(mtu, link_of(name())["mtu"]);
    // The output is optional, and the call still reports whether the MTU could be read.
    EXPECT_EQ(if_get_mtu(name().c_str(), nullptr), 0);
    // 1280 is the smallest MTU with which IPv6 works on a link. The value stays on the device, so
    // a smaller one would break the IPv6 test on the same device.
    ASSERT_EQ(if_set_mtu(name().c_str(), 1280), 0);
    EXPECT_EQ(link_of(name())["mtu"], 1280);
    ASSERT_EQ(if_get_mtu(name().c_str(), &mtu), 0);
    EXPECT_EQ(mtu, 1280);
}

TEST_P(IfIoctl, HardwareAddress) {
    uint8_t mac[6];
    ASSERT_EQ(if_get_hwaddr(name().c_str(), mac), 0);
    EXPECT_EQ(mac_text(mac), link_of(name())["address"]);
    EXPECT_EQ(if_get_hwtype(name().c_str()), 1);  // ARPHRD_ETHER
    // The last byte is the first letter of the device name: 'v' gives 02:5e:00:11:22:76 for vt0,
    // and bt0 and tt0 end in 62 and 74, so the three never share an address. The lowest bit of the
    // first byte is clear, as a unicast address requires.
    const uint8_t want[6] = {0x02, 0x5e, 0x00, 0x11, 0x22, static_cast<uint8_t>(name()[0])};
    ASSERT_EQ(if_set_hwaddr(name().c_str(), want), 0);
    EXPECT_EQ(link_of(name())["address"], mac_text(want));
    ASSERT_EQ(if_get_hwaddr(name().c_str(), mac), 0);
    EXPECT_EQ(0, memcmp(mac, want, 6));
}

TEST_P(IfIoctl, SetupAddressNetmaskBroadcastAndUp) {
    ASSERT_EQ(if_setup(name().c_str(), ip("192.168.1.1"), ip("255.255.255.0"), 0), 0);
    auto addrs = inet_addrs(name());
    ASSERT_EQ(addrs.size(), 1u);
    EXPECT_EQ(addrs[0]["local"], "192.168.1.1");
    EXPECT_EQ(addrs[0]["prefixlen"], 24);
    EXPECT_EQ(addrs[0]["broadcast"], "192.168.1.255");
    EXPECT_TRUE(has_flag(name(), "UP"));
    EXPECT_TRUE(has_flag(name(), "BROADCAST"));
    EXPECT_EQ(if_isup(name().c_str()), 1);

    uint32_t addr = 0, mask = 0;
    ASSERT_EQ(if_get_ipaddr(name().c_str(), &addr), 0);
    ASSERT_EQ(if_get_netmask(name().c_str(), &mask), 0);
    EXPECT_EQ(addr, ip("192.168.1.1"));
    EXPECT_EQ(mask, ip("255.255.255.0"));

    // Also needed as cleanup: SetupWithNothingOnlyBringsUp expects the same device to have no IPv4
    // address.
    ASSERT_EQ(if_clearipaddr(name().c_str()), 0);
    EXPECT_TRUE(inet_addrs(name()).empty());
    // An interface that exists but has no address gives an error, not a success with address 0.
    EXPECT_EQ(if_get_ipaddr(name().c_str(), &addr), -1);
}

TEST_P(IfIoctl, SetupWithNothingOnlyBringsUp) {
    ruztest::LogCapture log;
    ASSERT_EQ(if_setup(name().c_str(), 0, 0, 0), 0);
    EXPECT_TRUE(has_flag(name(), "UP"));
    EXPECT_TRUE(inet_addrs(name()).empty());
    // The second call finds the device already up and must succeed again without logging anything.
    ASSERT_EQ(if_setup(name().c_str(), 0, 0, 0), 0);
    EXPECT_TRUE(has_flag(name(), "UP"));
    EXPECT_TRUE(log.lines().empty()) << log.joined();
}

TEST_P(IfIoctl, FlagSwitches) {
    struct Case {
        const char *flag;
        int (*set)(const char *, int);
    };
    const Case cases[] = {{"PROMISC", if_promisc}, {"ALLMULTI", if_allmulti}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flag);
        // Repeats both states to show that setting what is already set is no error, then uses 7 to
        // show that any non-zero value means on.
        for (int on : {1, 1, 0, 0, 7}) {
            ASSERT_EQ(c.set(name().c_str(), on), 0);
            EXPECT_EQ(has_flag(name(), c.flag), on != 0);
        }
        // The list ends with the switch on, so it has to be turned off again before the next
        // switch or test.
        ASSERT_EQ(c.set(name().c_str(), 0), 0);
    }
    int flags = 0;
    ASSERT_EQ(if_promisc(name().c_str(), 1), 0);
    ASSERT_EQ(if_getflags(name().c_str(), &flags), 0);
    // 0x100 is the promiscuous flag that was just set. 0x1 is the up flag, which must stay clear
    // because SetUp put the device down and if_promisc must not change that.
    EXPECT_TRUE(flags & 0x100);
    EXPECT_FALSE(flags & 0x1);
    EXPECT_EQ(if_getflags(name().c_str(), nullptr), 0);
    ASSERT_EQ(if_promisc(name().c_str(), 0), 0);
}

TEST_P(IfIoctl, UpDownPredicates) {
    EXPECT_EQ(if_exists(name().c_str()), 1);
    EXPECT_EQ(if_isup(name().c_str()), 0);
    // Down stays down.
    ASSERT_EQ(if_downup(name().c_str()), 0);
    EXPECT_FALSE(has_flag(name(), "UP"));
    sh_ok("ip link set dev " + name() + " up");
    EXPECT_EQ(if_isup(name().c_str()), 1);
    // On a device that is up, the call takes it down and brings it back, so it ends as it began.
    ASSERT_EQ(if_downup(name().c_str()), 0);
    EXPECT_TRUE(has_flag(name(), "UP"));
    int flags = 0;
    ASSERT_EQ(if_getflags(name().c_str(), &flags), 0);
    // Whether a device that is up also runs depends on its carrier, which differs between these
    // devices. The result is therefore compared with the 0x40 flag from the kernel and not with a
    // fixed value.
    EXPECT_EQ(if_running(name().c_str()), (flags & 0x40) ? 1 : 0);
    ASSERT_EQ(if_unsetup(name().c_str()), 0);
    EXPECT_FALSE(has_flag(name(), "UP"));
    // Taking down a device that is already down counts as success.
    EXPECT_EQ(if_unsetup(name().c_str()), 0);
    EXPECT_EQ(if_running(name().c_str()), 0);
}

TEST_P(IfIoctl, TxQueueLength) {
    // The length is the return value itself, with -1 kept for errors, unlike the MTU, which comes
    // back through a pointer.
    EXPECT_EQ(if_get_txqueuelen(name().c_str()), link_of(name())["txqlen"]);
    ASSERT_EQ(if_set_txqueuelen(name().c_str(), 321), 0);
    EXPECT_EQ(link_of(name())["txqlen"], 321);
    EXPECT_EQ(if_get_txqueuelen(name().c_str()), 321);
}

TEST_P(IfIoctl, Ipv6AddressAndUp) {
    uint8_t addr[16];
    ASSERT_EQ(inet_pton(AF_INET6, "fd00:6::", addr), 1);
    uint8_t mac[6];
    ASSERT_EQ(if_get_hwaddr(name().c_str(), mac), 0);
    // Completes the prefix in addr with an interface part made from the hardware address. It
    // changes addr in place, so it must run before the text form is made and before the address is
    // set.
    ip6addr_add_ifaceid(addr, mac);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, addr, text, sizeof text);
    ASSERT_EQ(if6_setup(name().c_str(), addr, 64), 0);
    EXPECT_TRUE(has_flag(name(), "UP"));
    bool found = false;
    // Searches the list instead of checking its size, because the kernel can add a link-local
    // address of its own once the device is up.
    for (const auto &a : inet_addrs(name(), "inet6"))
        if (a["local"] == text && a["prefixlen"] == 64) found = true;
    EXPECT_TRUE(found) << text;
    // Adding it again is fine (EEXIST).
    EXPECT_EQ(if6_setup(name().c_str(), addr, 64), 0);
    // All zero: no address, only up.
    sh_ok("ip link set dev " + name() + " down");
    // An address of zeros skips the address step, as 0 does for if_setup. The device was put down
    // just before, so the UP check below shows that this call raised it.
    const uint8_t none[16] = {};
    ASSERT_EQ(if6_setup(name().c_str(), none, 0), 0);
    EXPECT_TRUE(has_flag(name(), "UP"));
}

// The device name becomes the last part of the test name, as in Devices/IfIoctl.Mtu/vt0. Such
// names must be unique and may hold only letters, digits and underscores, which limits the device
// names that can be added here.
INSTANTIATE_TEST_SUITE_P(Devices, IfIoctl, ::testing::Values("vt0", "bt0", "tt0"),
                         [](const auto &p) { return std::string(p.param); });

TEST(IfIoctlNames, LongNamesAreCutTo15Characters) {
    sh_ok("ip link add abcdefghijklmno type veth peer name cut1");
    const int index = link_of("abcdefghijklmno")["ifindex"];
    // The 18 characters here and the 16 in the next call both shrink to the same 15, so both find
    // the one device.
    EXPECT_EQ(if_index("abcdefghijklmnoXYZ"), index);
    EXPECT_EQ(if_index("abcdefghijklmnop"), index);
    EXPECT_EQ(if_exists("abcdefghijklmnoQ"), 1);
    ruztest::sh("ip link del abcdefghijklmno");
}

// The broadcast step also adds MULTICAST to the flags, so an interface with multicast switched
// off shows whether the step ran (the kernel derives a broadcast address of its own).
TEST(IfIoctlSetup, BroadcastOnlyWithoutDestinationOnEthernet) {
    // One row per kind of interface. multicast says whether the MULTICAST flag is expected after
    // the setup, which is the sign that the broadcast step ran.
    struct Case {
        const char *what;
        const char *create;  // interface "sb0" or lo
        const char *name;
        const char *dst;
        bool multicast;
        const char *broadcast;  // null: not checked; "": none
    };
    const Case cases[] = {
        {"ethernet", "ip link add sb0 type veth peer name sb1", "sb0", "0.0.0.0", true, "10.9.0.255"},
        {"ethernet with destination", "ip link add sb0 type veth peer name sb1", "sb0", "10.9.0.2", false, nullptr},
        {"point-to-point", "ip tuntap add dev sb0 mode tun", "sb0", "0.0.0.0", false, ""},
        {"loopback", "true", "lo", "0.0.0.0", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sh_ok(c.create);
        // Must come before if_setup: a new veth has the flag on, and the check below could then
        // not tell whether the setup added it.
        sh_ok(std::string("ip link set dev ") + c.name + " multicast off");
        const bool loop = std::string(c.name) == "lo";
        ASSERT_EQ(if_setup(c.name, ip(loop ? "127.0.0.1" : "10.9.0.1"), ip(loop ? "255.0.0.0" : "255.255.255.0"), ip(c.dst)), 0);
        EXPECT_EQ(has_flag(c.name, "MULTICAST"), c.multicast);
        EXPECT_TRUE(has_flag(c.name, "UP"));
        auto addrs = inet_addrs(c.name);
        ASSERT_EQ(addrs.size(), 1u);
        EXPECT_EQ(addrs[0]["local"], loop ? "127.0.0.1" : "10.9.0.1");
        // With a destination, ip reports the own address as "local" and the other end as
        // "address".
        if (std::string(c.dst) != "0.0.0.0") {
            EXPECT_EQ(addrs[0]["address"], c.dst);
        }
        // Three cases: text is compared, an empty string demands that ip reports no broadcast
        // address, and null leaves it open.
        if (c.broadcast && *c.broadcast) {
            EXPECT_EQ(addrs[0]["broadcast"], c.broadcast);
        } else if (c.broadcast) {
            EXPECT_FALSE(addrs[0].contains("broadcast")) << addrs[0];
        }
        // The next row creates sb0 again as another kind of device, so the name has to be free by
        // then.
        ruztest::sh(loop ? "true" : "ip link del sb0");
    }
}

// The kernel adds addresses with SIOCSIFADDR on an IPv6 socket and refuses "::", so clearing
// this way fails and is reported.
TEST(IfIoctlSetup, Ipv6ClearIsRefusedByTheKernel) {
    sh_ok("ip link add cl0 type veth peer name cl1");
    ruztest::LogCapture log;
    EXPECT_EQ(if6_clearipaddr("cl0"), -1);
    // Only the start of the message is compared; the kernel's error text after it is left open.
    EXPECT_EQ(log.count_containing("if6_clearipaddr: cl0: SIOCSIFADDR failed: "), 1) << log.joined();
    ruztest::sh("ip link del cl0");
}

// Runs the calls through one table against a name that does not exist. Captureless lambdas turn
// into plain function pointers, which gives functions with different parameters one common
// signature; the second argument carries an address for the few that need one.
TEST(IfIoctlErrors, MissingInterface) {
    const char *const nx = "nosuch0";
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    const uint8_t addr6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    struct Case {
        const char *what;
        int (*call)(const char *, const void *);
        int result;
        const char *message;  // null: silent
    };
    // The rows fall into three groups: calls that fail with -1 and log one line, calls that fail
    // with -1 silently, and the yes/no questions, for which a missing interface is simply 0 and no
    // error.
    const Case cases[] = {
        {"if_index", [](const char *n, const void *) { return if_index(n); }, -1,
         "if_index: nosuch0: ioctl(SIOCGIFINDEX) failed: No such device"},
        {"if_get_mtu", [](const char *n, const void *) { int m = 5; return if_get_mtu(n, &m); }, -1,
         "if_get_mtu: nosuch0: SIOCGIFMTU failed: No such device"},
        {"if_set_mtu", [](const char *n, const void *) { return if_set_mtu(n, 1400); }, -1,
         "if_set_mtu: nosuch0: SIOCSIFMTU failed: No such device"},
        {"if_setup", [](const char *n, const void *) { return if_setup(n, ip("10.0.0.1"), 0, 0); }, -1,
         "if_setup: nosuch0: SIOCSIFADDR failed: No such device"},
        {"if_setup up only", [](const char *n, const void *) { return if_setup(n, 0, 0, 0); }, -1,
         "if_setup: nosuch0: SIOCGIFFLAGS failed: No such device"},
        {"if_clearipaddr", [](const char *n, const void *) { return if_clearipaddr(n); }, -1,
         "if_clearipaddr: nosuch0: SIOCSIFADDR failed: No such device"},
        {"if_promisc", [](const char *n, const void *) { return if_promisc(n, 1); }, -1,
         "if_promisc: nosuch0: SIOCGIFFLAGS failed: No such device"},
        {"if_allmulti", [](const char *n, const void *) { return if_allmulti(n, 0); }, -1,
         "if_allmulti: nosuch0: SIOCGIFFLAGS failed: No such device"},
        {"if_unsetup", [](const char *n, const void *) { return if_unsetup(n); }, -1,
         "if_unsetup: nosuch0: SIOCGIFFLAGS failed: No such device"},
        {"if_downup", [](const char *n, const void *) { return if_downup(n); }, -1,
         "if_downup: nosuch0: SIOCGIFFLAGS failed: No such device"},
        {"if_get_txqueuelen", [](const char *n, const void *) { return if_get_txqueuelen(n); }, -1,
         "if_get_txqueuelen: nosuch0: ioctl(SIOCGIFTXQLEN) failed: No such device"},
        {"if_set_txqueuelen", [](const char *n, const void *) { return if_set_txqueuelen(n, 10); }, -1,
         "if_set_txqueuelen: nosuch0: ioctl(SIOCSIFTXQLEN) failed: No such device"},
        {"if6_setup", [](const char *n, const void *a) { return if6_setup(n, static_cast<const uint8_t *>(a), 64); }, -1,
         "if6_setup: nosuch0: ioctl(SIOCGIFINDEX) failed: No such device"},
        {"if6_clearipaddr", [](const char *n, const void *) { return if6_clearipaddr(n); }, -1,
         "if6_clearipaddr: nosuch0: ioctl(SIOCGIFINDEX) failed: No such device"},
        {"if_get_ipaddr", [](const char *n, const void *) { uint32_t a = 0; return if_get_ipaddr(n, &a); }, -1, nullptr},
        {"if_get_netmask", [](const char *n, const void *) { uint32_t a = 0; return if_get_netmask(n, &a); }, -1, nullptr},
        {"if_get_hwaddr", [](const char *n, const void *) { uint8_t m[6]; return if_get_hwaddr(n, m); }, -1, nullptr},
        {"if_get_hwtype", [](const char *n, const void *) { return if_get_hwtype(n); }, -1, nullptr},
        {"if_set_hwaddr", [](const char *n, const void *m) { return if_set_hwaddr(n, static_cast<const uint8_t *>(m)); }, -1,
         nullptr},
        {"if_getflags", [](const char *n, const void *) { int f = 0; return if_getflags(n, &f); }, -1, nullptr},
        {"if_exists", [](const char *n, const void *) { return if_exists(n); }, 0, nullptr},
        {"if_running", [](const char *n, const void *) { return if_running(n); }, 0, nullptr},
        {"if_isup", [](const char *n, const void *) { return if_isup(n); }, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ruztest::LogCapture log;
        // The label decides which buffer is passed. Rows starting with "if6_" get the 16-byte
        // address, the others the 6-byte hardware address, so a new row that reads 16 bytes must
        // keep that prefix.
        const void *arg = std::string(c.what).rfind("if6_", 0) == 0 ? static_cast<const void *>(addr6) : mac;
        EXPECT_EQ(c.call(nx, arg), c.result);
        if (c.message) {
            // Comparing the whole list also makes sure that a failing call logs its error once and
            // then stops, without messages from later steps.
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.message});
        } else {
            EXPECT_TRUE(log.lines().empty()) << log.joined();
        }
    }
    ruztest::LogCapture log;
    // Holds text beforehand to show that a failed lookup leaves the caller's buffer alone.
    char name[16] = "untouched";
    EXPECT_EQ(if_ifindex2name(999999, name), -1);
    EXPECT_STREQ(name, "untouched");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"if_ifindex2name(999999) failed: No such device"});
}

TEST(IfIoctlErrors, MtuOutOfRangeIsReported) {
    // Uses a fresh veth, because the default MTU of 1500 is checked below and the shared devices
    // may already have been changed to 1280.
    sh_ok("ip link add mt0 type veth peer name mt1");
    ruztest::LogCapture log;
    // 10 is below the smallest MTU an Ethernet device accepts, so the kernel refuses it. The call
    // passes that on as an error and does not adjust the value.
    EXPECT_EQ(if_set_mtu("mt0", 10), -1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"if_set_mtu: mt0: SIOCSIFMTU failed: Invalid argument"});
    EXPECT_EQ(link_of("mt0")["mtu"], 1500);
    ruztest::sh("ip link del mt0");
}

}  // namespace
