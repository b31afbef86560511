// IPv4 routes through the route ioctls, checked with "ip -j route".
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>

#include "ruztest.h"
#include <ruzovivirevo/brvlan.h>

namespace {

using ruztest::ip_json;
using ruztest::sh_ok;

uint32_t ip(const char *text) { return inet_addr(text); }

nlohmann::json routes_to(const std::string &prefix) { return ip_json("route show " + prefix); }

class Route : public ::testing::Test {
protected:
    void SetUp() override {
        sh_ok("ip link add rt0 type veth peer name rt1");
        sh_ok("ip addr add 10.1.0.1/24 dev rt0");
        sh_ok("ip link set dev rt0 up");
        sh_ok("ip link set dev rt1 up");
    }
    void TearDown() override { ruztest::sh("ip link del rt0"); }
};

TEST_F(Route, AddAndDeleteAsIpSeesThem) {
    struct Case {
        const char *what;
        const char *dst, *mask, *gw;
        int metric;
        const char *dev;
        const char *prefix;
        const char *want_gateway;  // "": none
        int want_metric;           // 0: ip shows none
    };
    const Case cases[] = {
        {"via a gateway", "10.2.0.0", "255.255.0.0", "10.1.0.2", 0, "rt0", "10.2.0.0/16", "10.1.0.2", 0},
        {"with a metric", "10.3.0.0", "255.255.255.0", "10.1.0.2", 5, nullptr, "10.3.0.0/24", "10.1.0.2", 5},
        {"on the link", "10.4.4.0", "255.255.255.128", "0.0.0.0", 0, "rt0", "10.4.4.0/25", "", 0},
        {"host route", "10.5.5.5", "255.255.255.255", "0.0.0.0", 20, "rt0", "10.5.5.5", "", 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(route_add(ip(c.dst), ip(c.mask), ip(c.gw), c.metric, c.dev), 0);
        auto r = routes_to(c.prefix);
        ASSERT_EQ(r.size(), 1u) << r;
        EXPECT_EQ(r[0]["dst"], c.prefix);
        EXPECT_EQ(r[0]["dev"], "rt0");
        if (*c.want_gateway) {
            EXPECT_EQ(r[0]["gateway"], c.want_gateway);
        } else {
            EXPECT_FALSE(r[0].contains("gateway"));
            EXPECT_EQ(r[0]["scope"], "link");
        }
        EXPECT_EQ(r[0].value("metric", 0), c.want_metric);
        // Again: it exists, which counts as done.
        EXPECT_EQ(route_add(ip(c.dst), ip(c.mask), ip(c.gw), c.metric, c.dev), 0);
        EXPECT_EQ(routes_to(c.prefix).size(), 1u);

        ASSERT_EQ(route_del(ip(c.dst), ip(c.mask), ip(c.gw), c.metric, c.dev), 0);
        EXPECT_TRUE(routes_to(c.prefix).empty());
        // Gone already: fine.
        EXPECT_EQ(route_del(ip(c.dst), ip(c.mask), ip(c.gw), c.metric, c.dev), 0);
    }
}

TEST_F(Route, Failures) {
    // No route to the gateway.
    EXPECT_EQ(route_add(ip("10.6.0.0"), ip("255.255.0.0"), ip("192.0.2.1"), 0, nullptr), -1);
    // A destination with host bits outside the mask.
    EXPECT_EQ(route_add(ip("10.6.0.1"), ip("255.255.0.0"), 0, 0, "rt0"), -1);
    // A device that does not exist: nothing was added, so this is no success.
    EXPECT_EQ(route_add(ip("10.7.0.0"), ip("255.255.0.0"), 0, 0, "nosuch0"), -1);
    EXPECT_TRUE(routes_to("10.7.0.0/16").empty());
    // Deleting a route over a device that is gone is: its routes went with it.
    EXPECT_EQ(route_del(ip("10.7.0.0"), ip("255.255.0.0"), 0, 0, "nosuch0"), 0);
}

}  // namespace
