// VLAN and ATM calls. A kernel with 802.1Q (the MIPS system's) runs the VLAN calls against
// "ip -d -j link"; one without it (most build hosts) shows that the kernel's error reaches the
// caller. The requests themselves are checked in the unit suite.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ruztest.h"
#include <ruzovivirevo/brvlan.h>

namespace {

// 802.1Q in this kernel: its table appears in /proc/net once the code is there.
bool kernel_has_vlan() {
    struct stat st;
    return stat("/proc/net/vlan/config", &st) == 0;
}

// The priority map "ip -d -j link" shows for a VLAN link ("ingress_qos" or "egress_qos"), as
// "from:to" pairs.
std::vector<std::string> qos_map(const std::string &dev, const char *key) {
    std::vector<std::string> out;
    const nlohmann::json j = ruztest::ip_json("-d link show dev " + dev);
    if (j.empty()) return out;
    for (const auto &m : j[0]["linkinfo"]["info_data"].value(key, nlohmann::json::array()))
        out.push_back(std::to_string(m["from"].get<int>()) + ":" + std::to_string(m["to"].get<int>()));
    return out;
}

TEST(Vlan, CreateMapsAndDestroy) {
    if (!kernel_has_vlan()) GTEST_SKIP() << "no 802.1Q in this kernel: the MIPS system's kernel runs this";
    ruztest::sh_ok("ip link add vl0 type veth peer name vl1");
    ruztest::LogCapture log;
    ASSERT_EQ(ifvlan_create("vl0", 7), 0);
    nlohmann::json j = ruztest::ip_json("-d link show dev vl0.7");
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["linkinfo"]["info_kind"], "vlan");
    EXPECT_EQ(j[0]["linkinfo"]["info_data"]["id"], 7);
    EXPECT_EQ(j[0].value("link", ""), "vl0");

    // Each map takes one skb priority to one VLAN priority (ingress the other way round).
    EXPECT_EQ(ifvlan_set_ingress_priority("vl0.7", 1, 3), 0);
    EXPECT_EQ(ifvlan_set_egress_priority("vl0.7", 5, 6), 0);
    EXPECT_EQ(qos_map("vl0.7", "ingress_qos"), (std::vector<std::string>{"3:1"}));
    EXPECT_EQ(qos_map("vl0.7", "egress_qos"), (std::vector<std::string>{"5:6"}));

    struct Case {
        const char *what;
        int (*call)();
        int err;
    };
    const Case errors[] = {
        {"existing VLAN", [] { return ifvlan_create("vl0", 7); }, EEXIST},
        {"VID out of range", [] { return ifvlan_create("vl0", 4095); }, ERANGE},
        {"no parent", [] { return ifvlan_create("nosuch0", 8); }, ENODEV},
        {"ingress map of a non-VLAN link", [] { return ifvlan_set_ingress_priority("vl0", 1, 3); }, EINVAL},
        {"egress map of a missing link", [] { return ifvlan_set_egress_priority("nosuch0.7", 1, 3); }, ENODEV},
        {"destroy a missing VLAN", [] { return ifvlan_destroy("vl0", 9); }, ENODEV},
    };
    for (const Case &c : errors) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, c.err);
    }

    EXPECT_EQ(ifvlan_destroy("vl0", 7), 0);
    EXPECT_NE(ruztest::sh("ip link show dev vl0.7 2>/dev/null").status, 0);
    EXPECT_TRUE(log.lines().empty()) << log.joined();
    ruztest::sh("ip link del vl0");
}

TEST(Vlan, WithoutTheModuleTheKernelErrorReachesTheCaller) {
    if (kernel_has_vlan()) GTEST_SKIP() << "this kernel has 802.1Q: Vlan.CreateMapsAndDestroy runs the calls";
    ruztest::sh_ok("ip link add vl0 type veth peer name vl1");
    struct Case {
        const char *what;
        int (*call)();
    };
    const Case cases[] = {
        {"create", [] { return ifvlan_create("vl0", 7); }},
        {"destroy", [] { return ifvlan_destroy("vl0", 7); }},
        {"ingress", [] { return ifvlan_set_ingress_priority("vl0.7", 1, 3); }},
        {"egress", [] { return ifvlan_set_egress_priority("vl0.7", 1, 3); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ruztest::LogCapture log;
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        // No VLAN support in the kernel: the ioctl is not even there.
        EXPECT_EQ(errno, ENOPKG);
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_NE(ruztest::sh("ip link show dev vl0.7 2>/dev/null").status, 0);
    ruztest::sh("ip link del vl0");
}

TEST(Br2684, NeedsAnAtmSocket) {
    ruztest::LogCapture log;
    errno = 0;
    EXPECT_EQ(br2684_create("nas0", -1), -1);
    EXPECT_EQ(errno, EBADF);
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(udp, 0);
    EXPECT_EQ(br2684_create("nas0", udp), -1);
    close(udp);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(ruztest::ip_json("link").dump().find("nas0") == std::string::npos);
}

}  // namespace
