// The library's diagnostic command tree, served over a real endpoint and asked by a client in a
// child process; the interface and route commands are compared with a fixture in the test's
// namespace as iproute2 reports it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <net/if.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ruzovivirevo/csockshell.h>
#include <ruzovivirevo/genetlink.h>
#include <ruzovivirevo/netlink.h>
#include <ruzovivirevo/setup.h>
#include <ulkcsock.h>
#include <ulkipc.h>

#include "diag/cmdtree.h"
#include "iporacle.h"
#include "nlevents.h"
#include "ruztest.h"

namespace {

using ruztest::kUnderQemu;

// Output callback for the client calls: ctx must point to a std::string that outlives the call,
// and each piece is added at its end.
void append(void *ctx, const char *data, size_t len) { static_cast<std::string *>(ctx)->append(data, len); }

// Runs the client in a child while this thread's loop serves the endpoint; returns what the child
// received, prefixed with the reply code it saw (cmdline null: the list of commands).
std::string ask(const char *endpoint, const char *cmdline) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    // This thread's loop answers the client, so a client waiting here for its reply would keep
    // that reply from being made. The child does the waiting while the parent goes on pumping.
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        int code = cmdline ? aicmd_client_run(endpoint, cmdline, 3000, append, &out)
                           : aicmd_client_list(endpoint, 3000, append, &out);
        out = std::to_string(code) + "|" + out;
        // The parent reads only after the child has ended, so the code and reply together have to
        // fit in the pipe's buffer.
        ssize_t n = write(fds[1], out.data(), out.size());
        // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
        // so gtest output is not printed twice and no parent state is torn down here.
        _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    // The parent has to drop its own write end: while it is open, the read loop below would never
    // see end of file.
    close(fds[1]);
    int status = 0;
    // WNOHANG keeps the condition from blocking: a plain waitpid would stop the loop the child
    // needs for its answer.
    ruztest::pump_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return got;
}

TEST(CommandTree, RegisteredOnceHowEverOftenTheSetUpRuns) {
    EXPECT_EQ(ruzovivirevo_init(), 0);
    EXPECT_EQ(ruzovivirevo_init(), 0);
    EXPECT_EQ(aicmd_register_library(&ruz::command_tree), 1) << "already registered by the load-time set-up";
}

// An endpoint serving the diagnostic commands from this thread's loop.
class Served : public ::testing::Test {
protected:
    // The endpoint name has to be the one the tests pass to ask(). No engine is started here, so
    // tests on this fixture alone set up whatever netlink state they need.
    void SetUp() override {
        ep = ulkipc_create("nlcmdtree");
        ASSERT_NE(ep, nullptr);
        ASSERT_EQ(aicmd_listen_start(ep, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    }
    // Reverse order of SetUp: listening ends while the endpoint still exists.
    void TearDown() override {
        aicmd_listen_stop(ep);
        ulkipc_destroy(ep);
    }
    ulkipc *ep = nullptr;
};

// The order of the expected lines is part of the check: groups and the commands in them are
// compared as one text, not as a set.
TEST_F(Served, TreeListsItsGroupsAndCommandsInOrder) {
    std::string list = ask("nlcmdtree", nullptr);
    std::string tree;
    // Walks the list line by line and keeps those that begin with the tree's name and a tab, 10
    // characters in all. The head line and commands of other trees fall away, so registering
    // another tree does not break the test.
    for (size_t at = 0, end; (end = list.find('\n', at)) != std::string::npos; at = end + 1)
        if (list.compare(at, 10, "duzuveroz\t") == 0) tree += list.substr(at, end + 1 - at);
    // rfind with position 0 is a prefix test. The first 225 is the code the client call returned,
    // put there by ask(); the second is part of the reply text itself.
    EXPECT_EQ(list.rfind("225|225 ", 0), 0u) << list;
    EXPECT_EQ(tree, "duzuveroz\tshow\tcsockshell\tshow shells running\n"
                    "duzuveroz\tshow\tgenetlink\tshow generic netlink families\n"
                    "duzuveroz\tnetlink\tshow\tshow internal information\n"
                    "duzuveroz\tnetlink\tgetroute [address]\tget route for inet address\n"
                    "duzuveroz\tnetlink\tinterfaces\tshow interfaces\n"
                    "duzuveroz\tnetlink\troutes [ 4 | 6 ]\tshow routes\n");
}

// The stream's two callbacks hand its events on to the shell code, which does the reading and
// notices the close.
void shell_input(csock *s, void *) { csockshell_dataready(s); }
void shell_client_gone(csock *s, void *) { csockshell_stream_closed(s); }

TEST_F(Served, ShowCsockshellListsTheRunningShells) {
    EXPECT_EQ(ask("nlcmdtree", "duzuveroz show csockshell"), "225|225 csockshell info follows.\n");
    if (kUnderQemu) GTEST_SKIP() << "shells are served natively only (their suite does not run under qemu-mips)";
    int fds[2];
    // fds[0] becomes the shell's client stream; fds[1] is its far end and stays open until the
    // shell is stopped, since closing it earlier would end the client's connection.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    csock *client = csock_add_streamfd(fds[0], "client", shell_input, shell_client_gone, nullptr);
    ASSERT_NE(client, nullptr);
    // cat without arguments runs until its input ends, so the shell is still there when it is
    // listed.
    ASSERT_EQ(csockshell_start(client, 1, 0, nullptr, nullptr, nullptr, "/bin/cat", "cat", nullptr), 0);
    std::string shown;
    // The expected text comes from the same print function called directly in this process; only
    // its start is spelled out.
    csockshell_show(nlevents::print_to_string, &shown);
    EXPECT_EQ(shown.rfind("client -> /bin/cat(", 0), 0u) << shown;
    EXPECT_EQ(ask("nlcmdtree", "duzuveroz show csockshell"), "225|225 csockshell info follows.\n" + shown);
    EXPECT_EQ(csockshell_stream_stop(client), 0);
    csock_close(client, 0);
    close(fds[1]);
    std::string left = "?";
    // The shell may stay listed for a while after the stop, so the loop runs until nothing is
    // printed. The string is cleared on each pass because the print callback appends.
    EXPECT_TRUE(ruztest::pump_until([&] {
        left.clear();
        csockshell_show(nlevents::print_to_string, &left);
        return left.empty();
    }));
}

TEST_F(Served, ShowGenetlinkPrintsTheFamilyTable) {
    if (ruztest::kUnderQemu) GTEST_SKIP() << "user-mode qemu does not translate generic netlink";
    // The command answers from the state of the serving thread, so before genetlink_init only the
    // head line comes back.
    EXPECT_EQ(ask("nlcmdtree", "duzuveroz show genetlink"), "225|225 genetlink families info follows.\n")
        << "no client open on this thread: no families";
    ASSERT_EQ(genetlink_init(), 0);
    std::string expected = "225|225 genetlink families info follows.\n";
    genetlink_dump_families(nlevents::print_to_string, &expected);
    // 16 is the fixed id of nlctrl, the kernel's generic netlink controller, so this line can be
    // expected on any kernel with generic netlink.
    EXPECT_NE(expected.find("\n16: nlctrl "), std::string::npos) << expected;
    EXPECT_EQ(ask("nlcmdtree", "duzuveroz show genetlink"), expected);
    genetlink_exit();
    // The exit finishes in the loop; waiting for it keeps a half-closed client out of the next
    // test.
    EXPECT_TRUE(ruztest::pump_until([] { return genetlink_is_exit_complete() == 1; }));
}

using Lines = std::vector<std::string>;

// The reply split into lines (each with its "\n"), the first one prefixed with the client's code.
Lines lines_of(const std::string &reply) {
    Lines out;
    for (size_t at = 0, end; at < reply.size(); at = end + 1) {
        end = reply.find('\n', at);
        // A last piece without newline is taken up to the end of the text: "a\nb" gives "a\n" and
        // then, with end set to 2, "b". An empty reply gives no lines.
        if (end == std::string::npos) end = reply.size() - 1;
        out.push_back(reply.substr(at, end + 1 - at));
    }
    return out;
}
// Takes a copy, so the caller's list keeps its order.
Lines sorted(Lines v) {
    std::sort(v.begin(), v.end());
    return v;
}

std::string dotted_mask(int len) {
    // len is 0 to 32. Length 0 is handled apart because shifting a 32-bit value by 32 is
    // undefined. For 20 the shift is 12, which gives 0xfffff000, printed as 255.255.240.0.
    uint32_t m = len ? ~uint32_t{0} << (32 - len) : 0;
    return std::to_string(m >> 24) + "." + std::to_string((m >> 16) & 255) + "." + std::to_string((m >> 8) & 255) +
           "." + std::to_string(m & 255);
}

// "name1,name2,..." of flags in bit order, as the library names them.
std::string flag_names(uint32_t flags) {
    std::vector<std::pair<uint32_t, std::string>> names = {{IFF_RUNNING, "RUNNING"}};
    for (const auto &[n, bit] : iporacle::kFlagNames) names.emplace_back(bit, n);
    // Pairs sort by their first member, the bit value, so RUNNING (0x40) takes its place among the
    // table's names. Set bits without a name are left out.
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto &[bit, n] : names)
        if (flags & bit) out += (out.empty() ? "" : ",") + n;
    return out;
}

// The lines of "netlink interfaces" for what "ip -j addr show" reports.
Lines interface_lines() {
    Lines out;
    for (const auto &l : ruztest::ip_json("addr show")) {
        out.push_back(std::to_string(l["ifindex"].get<int>()) + ": " + l["ifname"].get<std::string>() + ": <" +
                      flag_names(iporacle::flags_of(l)) + ">\n");
        // IPv6 lines are held back and added after the interface's IPv4 lines, because the tree
        // prints IPv4 first and the result is compared in order.
        Lines v6;
        for (const auto &a : l["addr_info"]) {
            const std::string local = a["local"], fam = a["family"];
            std::string s = "    " + fam + " " + local + "/" + std::to_string(a["prefixlen"].get<int>());
            // IFA_ADDRESS: the peer, else the address itself; the kernel always sends it.
            s += " remote " + a.value("address", local);
            if (fam == "inet" && a.contains("broadcast")) s += " brd " + a["broadcast"].get<std::string>();
            if (fam == "inet6")
                s += " valid_lft " + std::to_string(a["valid_life_time"].get<uint64_t>()) + " preferred_lft " +
                     std::to_string(a["preferred_life_time"].get<uint64_t>());
            char flags[16];
            std::snprintf(flags, sizeof flags, "0x%x", iporacle::addr_flags_of(a));
            // The label is empty for an address without one, as with IPv6, which leaves a blank
            // before the newline; the tree's line has it too.
            s += " scope " + std::to_string(iporacle::scope_of(a["scope"])) + " flags " + flags + " " +
                 a.value("label", std::string()) + "\n";
            (fam == "inet" ? out : v6).push_back(s);
        }
        out.insert(out.end(), v6.begin(), v6.end());
    }
    return out;
}

// The route line the tree prints for one entry of "ip -j route show".
std::string route_line(const nlohmann::json &r, bool v6) {
    const std::string dst = r["dst"];
    std::string s;
    if (dst == "default") {
        s = "default";
    } else {
        const size_t slash = dst.find('/');
        const int len = slash == std::string::npos ? (v6 ? 128 : 32) : std::stoi(dst.substr(slash + 1));
        s = dst.substr(0, slash) + "/" + (v6 ? std::to_string(len) : dotted_mask(len));
    }
    if (r.contains("gateway")) s += " via " + r["gateway"].get<std::string>();
    // A route without a device, such as the fixture's IPv4 prohibit route, is printed with
    // if_index -1 and dev "unknown".
    const std::string dev = r.value("dev", std::string());
    s += " metric " + std::to_string(r.value("metric", 0)) + " if_index " +
         std::to_string(dev.empty() ? -1 : static_cast<int>(if_nametoindex(dev.c_str())));
    if (v6) {
        // Both stay 0 for a route without metrics. The value printed after "advmtu" is the route's
        // advmss: the fixture's route gives "mtu 1400 advmtu 1300".
        unsigned long mtu = 0, advmss = 0;
        // qemu-user does not translate the nested RTA_METRICS: the cache has no MTU there.
        if (r.contains("metrics") && !kUnderQemu) {
            mtu = r["metrics"][0].value("mtu", 0ul);
            advmss = r["metrics"][0].value("advmss", 0ul);
        }
        s += " mtu " + std::to_string(mtu) + " advmtu " + std::to_string(advmss);
    }
    // iproute2 leaves out the protocol boot, the type unicast and the table main; the tree spells
    // type 8 its own way.
    std::string type = r.value("type", std::string("unicast"));
    if (type == "prohibit") type = "prohobit";
    s += " proto " + r.value("protocol", std::string("boot")) + " type " + type +
         " table " + r.value("table", std::string("main")) + " dev " + (dev.empty() ? "unknown" : dev) + "\n";
    return s;
}

Lines route_lines(bool v6) {
    Lines out;
    for (const auto &r : ruztest::ip_json(std::string(v6 ? "-6" : "-4") + " route show table all"))
        out.push_back(route_line(r, v6));
    return out;
}

// The line of the route with destination dst (as iproute2 writes it) in table.
std::string route_line_of(const std::string &dst, const std::string &table, bool v6) {
    for (const auto &r : ruztest::ip_json(std::string(v6 ? "-6" : "-4") + " route show table all"))
        if (r["dst"] == dst && r.value("table", std::string("main")) == table) return route_line(r, v6);
    // This text matches no reply line, so a missing route fails the comparison and says which one
    // was looked for.
    return "no route " + dst + " in table " + table;
}

// A veth pair with addresses (a peer address among them) and routes of several types and tables.
class NetlinkCommands : public Served {
protected:
    void SetUp() override {
        Served::SetUp();
        // qemu-user byte-swaps IFA_BROADCAST, so under qemu the address has no broadcast.
        ruztest::sh_ok(std::string("ip link add vA type veth peer name vB && ip link set vA up && ip link set vB up"
                                   " && ip addr add 10.10.1.1/24 ") +
                       (kUnderQemu ? "" : "brd + ") +
                       "dev vA label vA:one"
                       " && ip addr add 10.10.2.1 peer 10.10.2.2/32 dev vA"
                       " && ip addr add 2001:db8::1/64 dev vA nodad"
                       " && ip route add 10.20.0.0/16 via 10.10.1.2 metric 5"
                       " && ip route add prohibit 10.31.0.0/16"
                       " && ip route add 10.40.0.0/16 dev vA table 100"
                       " && ip -6 route add 2001:db8:5::/48 via 2001:db8::2 metric 7 mtu 1400 advmss 1300");
        // The tests expect routes of the local table and of table 100 as well as main, so this is
        // called ahead of netlink_init.
        netlink_want_all_routes();
        ASSERT_EQ(netlink_init(), 0);
        ruztest::wait_kernel_settled();
        // Reads the notifications that came in while the kernel settled, so that the cache and
        // iproute2 describe the same state.
        netlink_poll();
    }
    void TearDown() override {
        netlink_exit();
        EXPECT_TRUE(ruztest::pump_until([] { return netlink_is_exit_complete() == 1; }));
        // Deleting vA takes vB, the addresses and the routes through it along. The prohibit route
        // hangs on no device and has to be removed by name, or the next SetUp could not add it
        // again.
        ruztest::sh_ok("ip link del vA && ip route del prohibit 10.31.0.0/16");
        Served::TearDown();
    }
    Lines ask_lines(const std::string &cmd) { return lines_of(ask("nlcmdtree", ("duzuveroz netlink " + cmd).c_str())); }
};

TEST_F(NetlinkCommands, InterfacesAsTheKernelHasThem) {
    const Lines got = ask_lines("interfaces");
    Lines expected = interface_lines();
    expected.insert(expected.begin(), "225|225 interfaces follows.\n");
    EXPECT_EQ(got, expected);
    // The fixture's own lines, spelled out once.
    const std::string brd = kUnderQemu ? "" : " brd 10.10.1.255";
    EXPECT_NE(std::find(got.begin(), got.end(),
                        "    inet 10.10.1.1/24 remote 10.10.1.1" + brd + " scope 0 flags 0x80 vA:one\n"),
              got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "    inet 10.10.2.1/32 remote 10.10.2.2 scope 0 flags 0x80 vA\n"),
              got.end());
    // 4294967295 is the 32-bit value for a lifetime without end. Flags 0x82 are permanent (0x80)
    // plus the no-detection bit (0x02) set by "nodad".
    EXPECT_NE(std::find(got.begin(), got.end(),
                        "    inet6 2001:db8::1/64 remote 2001:db8::1 valid_lft 4294967295 preferred_lft 4294967295 "
                        "scope 0 flags 0x82 \n"),
              got.end());
}

TEST_F(NetlinkCommands, RoutesOfBothFamilies) {
    const Lines v4 = route_lines(false), v6 = route_lines(true);
    ASSERT_FALSE(v4.empty());
    ASSERT_FALSE(v6.empty());
    // The cases show that the first character of the argument decides: "46" lists IPv4 and "6x"
    // IPv6, while an empty or other argument lists both.
    struct Case {
        const char *args;
        const char *head;
        bool with4, with6;
    } cases[] = {
        {"4", "ipv4 routes follows.", true, false},   {"6", "ipv6 routes follows.", false, true},
        {"6x", "ipv6 routes follows.", false, true},  {"", "all routes follows.", true, true},
        {"x", "all routes follows.", true, true},     {"46", "ipv4 routes follows.", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("routes ") + c.args);
        Lines got = ask_lines(std::string("routes ") + c.args);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], std::string("225|225 ") + c.head + "\n");
        got.erase(got.begin());
        // IPv4 first: the first lines are exactly the IPv4 routes.
        const size_t n4 = c.with4 ? v4.size() : 0;
        // Has to stop the test here: with fewer lines the iterators below would run past the end.
        ASSERT_GE(got.size(), n4);
        // Order within a family is not checked, hence the sorting, but an IPv6 line among the
        // first n4 would fail.
        EXPECT_EQ(sorted(Lines(got.begin(), got.begin() + static_cast<long>(n4))), c.with4 ? sorted(v4) : Lines{});
        EXPECT_EQ(sorted(Lines(got.begin() + static_cast<long>(n4), got.end())), c.with6 ? sorted(v6) : Lines{});
    }
    // Types and tables by name, as the fixture made them.
    const Lines all4 = ask_lines("routes 4");
    const int vA = static_cast<int>(if_nametoindex("vA"));
    for (const std::string &line :
         Lines{"10.31.0.0/255.255.0.0 metric 0 if_index -1 proto boot type prohobit table main dev unknown\n",
          "10.40.0.0/255.255.0.0 metric 0 if_index " + std::to_string(vA) +
              " proto boot type unicast table 100 dev vA\n",
          "10.20.0.0/255.255.0.0 via 10.10.1.2 metric 5 if_index " + std::to_string(vA) +
              " proto boot type unicast table main dev vA\n",
          "10.10.2.2/255.255.255.255 metric 0 if_index " + std::to_string(vA) +
              " proto kernel type unicast table main dev vA\n"})
        EXPECT_NE(std::find(all4.begin(), all4.end(), line), all4.end()) << line;
}

TEST_F(NetlinkCommands, GetRoute) {
    struct Case {
        std::string args;
        Lines reply;
    } cases[] = {
        {"10.20.3.4", {"225|225 route follows.\n", route_line_of("10.20.0.0/16", "main", false)}},
        {"10.10.1.1", {"225|225 route follows.\n", route_line_of("10.10.1.1", "local", false)}},
        {"2001:db8:5::9", {"225|225 route follows.\n", route_line_of("2001:db8:5::/48", "main", true)}},
        {"router.example", {"500|500 \"router.example\" is no inet address\n"}},
        {"", {"500|500 \"\" is no inet address\n"}},
        {"10.10.1.300", {"500|500 \"10.10.1.300\" is no inet address\n"}},
        {"192.0.2.1", {"425|425 netlink_find_route() failed\n"}},
        {"2001:db9::1", {"425|425 netlink_find_route6() failed\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("getroute " + c.args);
        EXPECT_EQ(ask_lines("getroute " + c.args), c.reply);
    }
    // The kernel agrees on the way out.
    const auto got = ruztest::ip_json("route get 10.20.3.4");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["gateway"], "10.10.1.2");
    EXPECT_EQ(got[0]["dev"], "vA");

    // With a default route every IPv4 address has one.
    ruztest::sh_ok("ip route add default via 10.10.1.254");
    // The new default route has to be read into the cache before the question is asked, since the
    // answer comes from there.
    netlink_poll();
    EXPECT_EQ(ask_lines("getroute 192.0.2.1"),
              (Lines{"225|225 route follows.\n", "default via 10.10.1.254 metric 0 if_index " +
                                                   std::to_string(if_nametoindex("vA")) +
                                                   " proto boot type unicast table main dev vA\n"}));
    EXPECT_EQ(ask_lines("getroute 192.0.2.1")[1], route_line_of("default", "main", false));
}

TEST(CommandTree, NetlinkShowAnswersWithTheEngineCounters) {
    ASSERT_EQ(netlink_init(), 0);
    ulkipc *ep = ulkipc_create("nlcmdtree");
    ASSERT_NE(ep, nullptr);
    ASSERT_EQ(aicmd_listen_start(ep, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    std::string expected = "225|225 netlink information follows.\n";
    // Taken before the question is asked, so the counters must not move in between; the test
    // changes nothing in the namespace for that reason.
    netlink_show_information(nlevents::print_to_string, &expected);
    EXPECT_EQ(ask("nlcmdtree", "duzuveroz netlink show"), expected);
    aicmd_listen_stop(ep);
    ulkipc_destroy(ep);
    netlink_exit();
    EXPECT_TRUE(ruztest::pump_until([] { return netlink_is_exit_complete() == 1; }));
}

}  // namespace
