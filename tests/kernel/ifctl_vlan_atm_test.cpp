// VLAN and ATM calls: these machines have neither the VLAN module nor ATM, so only the error
// paths are checked here; the requests themselves are checked in the unit suite.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "ruztest.h"
#include <ruzovivirevo/brvlan.h>

namespace {

TEST(Vlan, WithoutTheModuleTheKernelErrorReachesTheCaller) {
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
