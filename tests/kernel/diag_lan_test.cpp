// LAN policy checks over a namespace whose LAN is a veth end named "lan": each verdict of the
// LAN route, port-forwarding and LAN membership checks as a table, with the routes and addresses
// that give it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>

#include <ruzovivirevo/lan.h>
#include <ruzovivirevo/netlink.h>
#include <ulkcsock.h>

#include "netlink/ctx.h"
#include "netlink/route.h"
#include "ruztest.h"

namespace {

using namespace ruz;
using ruztest::ip_json;
using ruztest::sh_ok;

uint32_t ip(const char *a) { return inet_addr(a); }

inaddr in(const char *text) {
    inaddr a{};
    EXPECT_EQ(csock_str2inaddr(text, &a), 0) << text;
    return a;
}

class Lan : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_ = netlink_ctx_get();
        ASSERT_NE(ctx_, nullptr);
        sh_ok("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0");
        sh_ok("ip link add lan type veth peer name lanpeer && ip link add wan0 type veth peer name wanpeer && "
              "for d in lan lanpeer wan0 wanpeer; do ip link set $d up; done && "
              "ip addr add 192.168.50.1/24 dev lan && ip addr add 10.60.0.1/24 dev wan0 && "
              "ip -6 addr add 2001:db8:50::1/64 dev lan nodad && ip -6 addr add 2001:db8:60::1/64 dev wan0 nodad && "
              "ip -6 addr add 2001:db8:61::1/61 dev wan0 nodad && ip -6 route add 2001:db8:61::/48 dev wan0 && "
              "ip route add 172.20.0.0/16 via 192.168.50.254 && ip route add blackhole 10.70.0.0/16 && "
              "ip -6 route add 2001:db8:99::/48 via 2001:db8:50::fe");
        ruztest::wait_kernel_settled();
    }
    void TearDown() override {
        netlink_exit();
        EXPECT_TRUE(ruztest::pump_until([] { return netlink_is_exit_complete() == 1; }));
        EXPECT_EQ(slab_blocks_in_use(kRecordSource), 0) << "engine records left";
        ruztest::sh("ip link del lan 2>/dev/null; ip link del wan0 2>/dev/null; ip route del blackhole 10.70.0.0/16; "
                    "ip route del default 2>/dev/null");
    }
    // Starts the engine once the kernel's routes are what the test set, and waits until the
    // cache holds them all.
    void start() {
        ASSERT_EQ(netlink_init(), 0);
        const size_t want4 = ip_json("-4 route show table all").size(), want6 = ip_json("-6 route show table all").size();
        EXPECT_TRUE(ruztest::pump_until([&] {
            size_t n4 = 0, n6 = 0;
            for (rtm_route *r = ctx_->routes; r; r = list_next(r)) ++n4;
            for (rtm_route6 *r = ctx_->routes6; r; r = list_next(r)) ++n6;
            return n4 == want4 && n6 == want6;
        }));
    }
    netlink_ctx *ctx_ = nullptr;
};

struct V4Case {
    const char *addr;
    int lanroute;
    int portfwd;
};

void check_v4(const V4Case *cases, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].addr);
        EXPECT_EQ(is_ip_allowed_for_ipv4_lanroute(ip(cases[i].addr)), cases[i].lanroute);
        EXPECT_EQ(is_ip_allowed_for_ipv4_portforwarding(ip(cases[i].addr)), cases[i].portfwd);
    }
}

TEST_F(Lan, RouteAndPortForwardingVerdicts) {
    sh_ok("ip route add default via 192.168.50.254 dev lan");
    start();
    ruztest::LogCapture log;  // if_getflags reports the interface it cannot read
    const V4Case cases[] = {
        {"192.168.50.20", 1, LAN_PORTFWD_ALLOWED},
        {"172.20.1.1", 1, LAN_PORTFWD_ALLOWED},  // through a gateway on the LAN
        {"192.168.50.1", 1, LAN_PORTFWD_LOCAL},
        {"10.60.0.1", 0, LAN_PORTFWD_LOCAL},
        {"127.0.0.1", 0, LAN_PORTFWD_LOCAL},     // lo's own address
        {"127.0.0.5", 0, LAN_PORTFWD_LOOPBACK},
        {"8.8.8.8", 0, LAN_PORTFWD_DEFAULT},     // the default route through "lan"
        {"10.60.0.5", 0, LAN_PORTFWD_NOT_LAN},
        {"10.70.1.1", 0, LAN_PORTFWD_NO_FLAGS},  // a blackhole route leaves through no interface
        {"192.168.50.255", 1, LAN_PORTFWD_NET_BCAST},
        {"192.168.50.0", 1, LAN_PORTFWD_NET_BCAST},
    };
    check_v4(cases, std::size(cases));
}

TEST_F(Lan, NoCoveringRouteAndAPointToPointLan) {
    // The LAN as a tun device (point-to-point), the veth renamed out of the way.
    sh_ok("ip link set lan down && ip link set lan name vlan0 && ip tuntap add dev lan mode tun && "
          "ip addr add 192.168.80.1/24 dev lan && ip link set lan up");
    start();
    ruztest::LogCapture log;
    const V4Case cases[] = {
        {"8.8.8.8", 0, LAN_PORTFWD_NO_ROUTE},
        {"192.168.80.7", 1, LAN_PORTFWD_PTP},
    };
    check_v4(cases, std::size(cases));
    ruztest::sh("ip link del lan; ip link del vlan0");
}

TEST_F(Lan, MembershipVerdicts) {
    start();
    ruztest::LogCapture log;
    const struct {
        const char *ifname;
        const char *addr;
        int verdict;
    } cases[] = {
        {nullptr, "192.168.50.20", LAN_IN_LAN},
        {"lan", "192.168.50.20", LAN_IN_LAN},
        {"wan0", "192.168.50.20", LAN_OTHER_IFACE},
        {"lan", "10.60.0.5", LAN_OTHER_IFACE},
        {"lan", "10.60.0.1", LAN_IN_LAN},          // one of the router's own, through lo
        {nullptr, "172.20.1.1", LAN_VIA_GATEWAY},
        {nullptr, "8.8.8.8", LAN_QUERY_FAILED},    // no route at all
        {nullptr, "2001:db8:50::20", LAN_IN_LAN},
        {"lan", "2001:db8:50::20", LAN_IN_LAN},
        {"lan", "2001:db8:60::5", LAN_NO_PREFIX},  // on wan0, not in a prefix of lan
        {nullptr, "2001:db8:60::5", LAN_IN_LAN},
        {"wan0", "2001:db8:61:7::5", LAN_IN_LAN},    // inside the /61 of wan0 (7 bytes and 5 bits)
        {"wan0", "2001:db8:61:8::5", LAN_NO_PREFIX}, // just past it, on-link by the /48
        {"nosuch0", "2001:db8:50::20", LAN_OTHER_IFACE},
        {nullptr, "2001:db8:99::1", LAN_VIA_GATEWAY},
        {"wan0", "fe80::1234", LAN_IN_LAN},        // link-local, whichever interface answers
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.ifname ? c.ifname : "(any)") + " " + c.addr);
        const inaddr a = in(c.addr);
        EXPECT_EQ(duzuveroz_util_is_inaddr_in_lan(c.ifname, &a), c.verdict);
    }
    EXPECT_EQ(duzuveroz_util_is_inaddr_in_lan("lan", nullptr), LAN_QUERY_FAILED);
}

}  // namespace
