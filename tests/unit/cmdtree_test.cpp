// The command tree's line formats over a cache filled with crafted messages (values the kernel
// never sends: route type 12, anycast addresses, an all-zero IPv6 broadcast). The handlers are run
// as the command service runs them, with the group opened, on a Unix stream pair as the reply.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/rtnetlink.h>

#include <ruzovivirevo/netlink.h>
#include <ulkcsock.h>
#include <ulkipc.h>

#include "diag/cmdtree.h"
#include "enginefixture.h"
#include "nlcraft.h"
#include "ruztest.h"

using namespace ruz;
namespace nc = nlcraft;

namespace {

// Keeps the monitor socket open during each test; run() relies on it being the one socket left
// after its reply socket is closed.
class Tree : public ruztest::EngineTest {
protected:
    // The base set-up comes first because the monitor and the route setting work on the engine it
    // prepares. RouteLines also expects routes of tables other than main, such as 100 and local.
    void SetUp() override {
        EngineTest::SetUp();
        open_monitor();
        netlink_want_all_routes();
    }
    void TearDown() override {
        EngineTest::TearDown();
        // Switched off again so that the setting does not carry over into a later test.
        ctx->want_all_routes = 0;
    }
    // Runs "group command args" as the service does and returns the reply text.
    std::string run(const char *group, const char *command, const char *args) {
        // Looks the command up in command_tree itself, so a renamed group or command fails the
        // test that asks for it.
        const aicmd_command *cmd = nullptr;
        const aicmd_group *grp = nullptr;
        for (int g = 0; g < command_tree.group_count; ++g) {
            const aicmd_group *gr = command_tree.groups[g].group;
            if (std::strcmp(gr->name, group) != 0) continue;
            grp = gr;
            for (int c = 0; c < gr->command_count; ++c) {
                const char *name = gr->commands[c].name;
                // A command's name may go on after a space, so only the part before it is
                // compared. The test of the next character keeps "route" from matching "routes",
                // where an 's' follows.
                if (std::strncmp(name, command, std::strlen(command)) == 0 &&
                    (name[std::strlen(command)] == '\0' || name[std::strlen(command)] == ' '))
                    cmd = &gr->commands[c];
            }
        }
        // Failures are returned as text because the fatal ASSERT macros cannot be used in a
        // function that returns a value. The text then fails the caller's comparison.
        if (!grp || !cmd) return "no such command";
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return "socketpair failed";
        // The handler writes its reply to fds[0] through the loop, and the test reads it at
        // fds[1].
        csock *reply = csock_add_streamfd(fds[0], "reply", nullptr, nullptr, nullptr);
        void *group_ctx = nullptr;
        // The group's open creates the context that the handler needs, and close must set the
        // pointer back to null.
        EXPECT_EQ(grp->open(&group_ctx, nullptr), 0);
        EXPECT_NE(group_ctx, nullptr);
        EXPECT_EQ(cmd->handler(group_ctx, reply, args), 0);
        grp->close(&group_ctx);
        EXPECT_EQ(group_ctx, nullptr);
        // The handler only queues its output, so the loop has to run until all of it is written;
        // closing earlier could cut the reply. Nothing reads fds[1] meanwhile, so a reply must fit
        // the socket pair's buffer.
        EXPECT_TRUE(ruztest::pump_until([&] { return csock_output_bytes_left(reply) == 0; }));
        csock_close(reply, 0);
        // The closed reply socket leaves the count only as the loop runs. Waiting for it keeps one
        // run() from disturbing the next.
        EXPECT_TRUE(ruztest::pump_until([&] { return csock_count() == 1; }));  // the monitor socket
        std::string out;
        char buf[4096];
        ssize_t n;
        // Lets the read loop end when the data runs out instead of blocking.
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        while ((n = read(fds[1], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        close(fds[1]);
        return out;
    }
};

// inet_addr gives network byte order, the form in which address attributes are carried.
uint32_t v4(const char *a) { return inet_addr(a); }
// Returns the 16 raw address bytes. The result of inet_pton is not looked at, so pass only valid
// literals; another string would leave zeros.
nc::Bytes v6(const char *a) {
    nc::Bytes b(16);
    inet_pton(AF_INET6, a, b.data());
    return b;
}

// An IPv4 route of eth0 (index 2).
nc::Bytes route4(uint8_t rtn, uint8_t table, const char *dst, int len, const char *gw, uint32_t metric,
                 uint8_t protocol = RTPROT_STATIC) {
    return nc::route4(RTM_NEWROUTE, dst, len, table, 2, metric, gw, rtn, protocol);
}

TEST_F(Tree, RouteLines) {
    // Announces index 2 as eth0 first, since the routes carry only the index while the expected
    // lines end in "dev eth0".
    feed(nc::link(RTM_NEWLINK, 2, "eth0", IFF_UP | IFF_RUNNING));
    feed(route4(RTN_UNICAST, RT_TABLE_MAIN, nullptr, 0, "10.0.0.1", 10));
    feed(route4(RTN_UNICAST, RT_TABLE_MAIN, "192.168.1.1", 32, nullptr, 0, RTPROT_KERNEL));
    feed(route4(RTN_PROHIBIT, RT_TABLE_MAIN, "10.31.0.0", 16, nullptr, 0));
    // Type 12 and table 100 have no name to print: the type comes out as "unknown" and the table
    // as its number.
    feed(route4(12, 100, "10.40.0.0", 16, nullptr, 0));
    feed(route4(RTN_XRESOLVE, RT_TABLE_DEFAULT, "10.50.0.0", 16, nullptr, 0));
    feed(route4(RTN_BLACKHOLE, RT_TABLE_LOCAL, "10.60.0.0", 16, nullptr, 0));
    {
        rtmsg rt{};
        rt.rtm_family = AF_INET6;
        rt.rtm_dst_len = 48;
        rt.rtm_table = RT_TABLE_MAIN;
        rt.rtm_protocol = RTPROT_BOOT;
        rt.rtm_type = RTN_UNREACHABLE;
        nc::Msg m(RTM_NEWROUTE);
        m.body(rt).attr(RTA_DST, v6("2001:db8:5::").data(), 16).attr(RTA_GATEWAY, v6("fe80::1").data(), 16);
        m.put(RTA_PRIORITY, uint32_t{7}).put(RTA_OIF, 2);
        // Attributes put between begin and end are nested inside RTA_METRICS. They come out as mtu
        // 1400 and advmtu 1300.
        size_t metrics = m.begin(RTA_METRICS);
        m.put(RTAX_MTU, uint32_t{1400}).put(RTAX_ADVMSS, uint32_t{1300});
        m.end(metrics);
        feed(m.bytes());
        // The same header is reused with length 0 and without destination, gateway, priority or
        // metrics. It prints as "default", with 0 for the metric and both sizes.
        rt.rtm_dst_len = 0;
        rt.rtm_type = RTN_UNICAST;
        nc::Msg d(RTM_NEWROUTE);
        d.body(rt).put(RTA_OIF, 2);
        feed(d.bytes());
    }
    // The expected order is not the order of feeding: table numbers go down (local 255, main 254,
    // default 253, then 100), and within main the longer prefix comes first: 32, 16, 0.
    const std::string v4lines =
        "10.60.0.0/255.255.0.0 metric 0 if_index 2 proto static type blackhole table local dev eth0\n"
        "192.168.1.1/255.255.255.255 metric 0 if_index 2 proto kernel type unicast table main dev eth0\n"
        "10.31.0.0/255.255.0.0 metric 0 if_index 2 proto static type prohobit table main dev eth0\n"
        "default via 10.0.0.1 metric 10 if_index 2 proto static type unicast table main dev eth0\n"
        "10.50.0.0/255.255.0.0 metric 0 if_index 2 proto static type xresolve table default dev eth0\n"
        "10.40.0.0/255.255.0.0 metric 0 if_index 2 proto static type unknown table 100 dev eth0\n";
    const std::string v6lines =
        "2001:db8:5::/48 via fe80::1 metric 7 if_index 2 mtu 1400 advmtu 1300 proto boot type unreachable table main "
        "dev eth0\n"
        "default metric 0 if_index 2 mtu 0 advmtu 0 proto boot type unicast table main dev eth0\n";
    EXPECT_EQ(run("netlink", "routes", "4"), "225 ipv4 routes follows.\n" + v4lines);
    // Only the first character selects the family, so "6x" means IPv6. Neither "x" nor an empty
    // argument selects one, and both list IPv4 followed by IPv6.
    EXPECT_EQ(run("netlink", "routes", "6x"), "225 ipv6 routes follows.\n" + v6lines);
    EXPECT_EQ(run("netlink", "routes", "x"), "225 all routes follows.\n" + v4lines + v6lines);
    EXPECT_EQ(run("netlink", "routes", ""), "225 all routes follows.\n" + v4lines + v6lines);
    // The default route covers this address too, but the /32 route is more specific and wins.
    EXPECT_EQ(run("netlink", "getroute", "192.168.1.1"),
              "225 route follows.\n"
              "192.168.1.1/255.255.255.255 metric 0 if_index 2 proto kernel type unicast table main dev eth0\n");
    // The address lies inside 2001:db8:5::/48, so the expected text is the first IPv6 line up to
    // and including its newline.
    EXPECT_EQ(run("netlink", "getroute", "2001:db8:5::1"), "225 route follows.\n" + v6lines.substr(0, v6lines.find('\n') + 1));
}

TEST_F(Tree, InterfaceLines) {
    feed(nc::link(RTM_NEWLINK, 2, "eth0", IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST));
    // An interface without flags or addresses still gets its own line, with empty brackets.
    feed(nc::link(RTM_NEWLINK, 3, "eth1", 0));
    // This header is reused and altered for three messages, so a field that is not set again keeps
    // its former value; the first and second are both AF_INET with index 2.
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = 32;
    ifa.ifa_scope = RT_SCOPE_UNIVERSE;
    ifa.ifa_flags = IFA_F_PERMANENT;
    ifa.ifa_index = 2;
    {
        nc::Msg m(RTM_NEWADDR);  // a peer address with a broadcast and an anycast address
        // IFA_LOCAL is the interface's own address and IFA_ADDRESS the peer's, which is printed
        // after "remote".
        m.body(ifa).put(IFA_LOCAL, v4("10.0.0.1")).put(IFA_ADDRESS, v4("10.0.0.2"));
        m.put(IFA_BROADCAST, v4("10.0.0.255")).put(IFA_ANYCAST, v4("10.0.0.7")).str(IFA_LABEL, "eth0:p");
        feed(m.bytes());
    }
    {
        nc::Msg m(RTM_NEWADDR);  // only the address itself
        ifa.ifa_prefixlen = 24;
        ifa.ifa_scope = RT_SCOPE_HOST;
        ifa.ifa_flags = IFA_F_SECONDARY;
        // Without the other attributes the remote, brd and any parts are left out. The label is
        // missing too, so the line ends in the space after the flags.
        m.body(ifa).put(IFA_LOCAL, v4("10.1.0.1"));
        feed(m.bytes());
    }
    {
        nc::Msg m(RTM_NEWADDR);  // IPv6 with an all-zero broadcast and an anycast address
        ifa.ifa_family = AF_INET6;
        ifa.ifa_prefixlen = 64;
        ifa.ifa_scope = RT_SCOPE_LINK;
        // Flags print as one hexadecimal number: 0x80 for permanent and 0x02 for no duplicate
        // detection give 0x82. The scope is printed as a number too, 253 for link.
        ifa.ifa_flags = IFA_F_PERMANENT | IFA_F_NODAD;
        ifa_cacheinfo ci{};
        ci.ifa_prefered = 100;
        ci.ifa_valid = 200;
        // An all-zero broadcast counts as absent, so no "brd" is printed. IFA_ADDRESS alone
        // supplies both the address and the remote part.
        m.body(ifa).attr(IFA_ADDRESS, v6("fe80::1").data(), 16).attr(IFA_BROADCAST, nc::Bytes(16).data(), 16);
        m.attr(IFA_ANYCAST, v6("fe80::aa").data(), 16).put(IFA_CACHEINFO, ci);
        feed(m.bytes());
    }
    EXPECT_EQ(run("netlink", "interfaces", ""),
              "225 interfaces follows.\n"
              "2: eth0: <UP,BROADCAST,RUNNING,MULTICAST>\n"
              "    inet 10.0.0.1/32 remote 10.0.0.2 brd 10.0.0.255 any 10.0.0.7 scope 0 flags 0x80 eth0:p\n"
              "    inet 10.1.0.1/24 scope 254 flags 0x1 \n"
              "    inet6 fe80::1/64 remote fe80::1 any fe80::aa valid_lft 200 preferred_lft 100 scope 253 flags 0x82 \n"
              "3: eth1: <>\n");
}

TEST_F(Tree, EmptyCacheAnswersTheReplyLineAlone) {
    EXPECT_EQ(run("netlink", "interfaces", ""), "225 interfaces follows.\n");
    EXPECT_EQ(run("netlink", "routes", ""), "225 all routes follows.\n");
    // The form of the argument picks the lookup: dotted text goes to the IPv4 search and "::1" to
    // the IPv6 one. A host name is refused with 500 and is not resolved.
    EXPECT_EQ(run("netlink", "getroute", "10.0.0.1"), "425 netlink_find_route() failed\n");
    EXPECT_EQ(run("netlink", "getroute", "::1"), "425 netlink_find_route6() failed\n");
    EXPECT_EQ(run("netlink", "getroute", "host.example"), "500 \"host.example\" is no inet address\n");
    EXPECT_EQ(run("show", "csockshell", ""), "225 csockshell info follows.\n") << "no shell running";
    EXPECT_EQ(run("show", "genetlink", ""), "225 genetlink families info follows.\n");
}

}  // namespace
