// The bytes of the rule, proxy, bridge entry and traffic-control requests as they are sent, with
// their descriptions and error texts. The test binary takes sendto: what goes to the engine's
// command socket is recorded, never sent, so nothing reaches the host's kernel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <string>
#include <vector>

#include <linux/fib_rules.h>
#include <linux/if_bridge.h>
#include <linux/if_ether.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <ruzovivirevo/netlink.h>
#include <ulkcsock.h>

#include "enginefixture.h"
#include "netlink/ctx.h"
#include "nlcraft.h"
#include "ruztest.h"

using namespace ruz;
namespace nc = nlcraft;

namespace {

// The descriptor whose sends are recorded, or -1 for none. SetUp sets it once the command socket
// is open and TearDown clears it.
int capture_fd = -1;
// One entry per captured send, in order. Tests clear it before a step so that an index or a count
// refers to that step alone.
std::vector<std::vector<uint8_t>> sent;

}  // namespace

// Sends on the captured descriptor are recorded and reported as sent; all others go out.
extern "C" ssize_t sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to, socklen_t tolen) {
    // Without the test for a negative descriptor, a send on an invalid -1 would match the idle
    // capture_fd and be reported as a success.
    if (fd >= 0 && fd == capture_fd) {
        auto *p = static_cast<const uint8_t *>(buf);
        // The bytes are copied because the caller's buffer need not outlive the call.
        sent.emplace_back(p, p + len);
        return static_cast<ssize_t>(len);
    }
    using Fn = ssize_t (*)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
    // This definition hides the C library's sendto, so the real one is looked up as the next
    // definition in search order. Calling sendto by name here would recurse. The lookup is done
    // once and kept.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "sendto"));
    return real(fd, buf, len, flags, to, tolen);
}

namespace {

// Interface indexes made up for the link messages fed in SetUp; the host needs no such interfaces.
constexpr int kLan = 1002, kBr = 1003;
constexpr uint32_t kUp = IFF_UP | IFF_RUNNING;

// One sent request, taken apart: header, family header and attributes (last of each type).
struct Request {
    nlmsghdr h{};
    std::vector<uint8_t> body;
    std::map<uint16_t, std::vector<uint8_t>> attrs;
    std::vector<uint16_t> order;  // attribute types as sent
    std::vector<uint16_t> lens;   // their nla_len

    // Parses by hand and not with the engine's own reader, so an error shared by builder and
    // reader cannot hide. The message must hold at least 16 + body_len bytes. The checks are
    // EXPECT because gtest's ASSERT macros cannot be used in a constructor.
    Request(const std::vector<uint8_t> &m, size_t body_len) {
        std::memcpy(&h, m.data(), sizeof h);
        EXPECT_EQ(h.nlmsg_len, m.size());
        body.assign(m.begin() + 16, m.begin() + 16 + static_cast<long>(body_len));
        // Attributes start after the family header rounded up to 4: a 12-byte header puts the
        // first at 16 + 12 = 28. The loop ends when fewer than 4 bytes are left.
        for (size_t at = 16 + ((body_len + 3) & ~size_t{3}); at + 4 <= m.size();) {
            uint16_t len, type;
            std::memcpy(&len, &m[at], 2);
            std::memcpy(&type, &m[at + 2], 2);
            EXPECT_GE(len, 4);
            EXPECT_LE(at + len, m.size());
            // The EXPECTs above record a failure but do not stop. This break keeps a bad length
            // from reading past the message, or a length of 0 from looping forever.
            if (len < 4 || at + len > m.size()) break;
            // A repeated type overwrites its earlier payload here, while order and lens keep an
            // entry for each occurrence.
            attrs[type].assign(m.begin() + static_cast<long>(at) + 4, m.begin() + static_cast<long>(at) + len);
            order.push_back(type);
            lens.push_back(len);
            // Steps over the padding: an attribute of length 10 moves the offset by 12.
            at += (len + 3u) & ~3u;
        }
    }
    // Copies the family header out of the byte vector, so T's alignment does not matter. If the
    // body is too short the test fails, and the copy is limited to what is there, with the rest
    // left zero.
    template <class T>
    T family() const {
        T t{};
        EXPECT_GE(body.size(), sizeof t);
        std::memcpy(&t, body.data(), std::min(sizeof t, body.size()));
        return t;
    }
    // Reads a 4-byte attribute in host byte order. A missing attribute or another width fails the
    // test and gives 0, so the caller can go on.
    uint32_t u32(uint16_t type) const {
        uint32_t v = 0;
        auto it = attrs.find(type);
        EXPECT_TRUE(it != attrs.end() && it->second.size() == 4) << "attribute " << type;
        if (it != attrs.end() && it->second.size() == 4) std::memcpy(&v, it->second.data(), 4);
        return v;
    }
};

// Runs each test against an engine with its three netlink sockets really open and two links known,
// lan and br0. Requests therefore take their normal path up to sendto, where those on the command
// socket are recorded.
class Requests : public ruztest::EngineTest {
protected:
    void SetUp() override {
        sent.clear();
        // A fatal failure inside the base SetUp returns from that function alone. The wrapper
        // makes this one stop too, before it uses ctx.
        ASSERT_NO_FATAL_FAILURE(EngineTest::SetUp());
        for (netlink_sock *s : {&ctx->monitor, &ctx->sync, &ctx->command}) *s = netlink_sock{};
        ASSERT_EQ(netlink_sock_open(&ctx->monitor, "netlink", 0, 0), 0);
        ASSERT_EQ(netlink_sock_open(&ctx->sync, "netlink_sync", 0, 0), 0);
        ASSERT_EQ(netlink_sock_open(&ctx->command, "netlink_command", 0, 0), 0);
        // The descriptor exists only after the open above, so capture cannot begin earlier.
        capture_fd = csock_fileno(ctx->command.handle);
        // From here on the names lan and br0 resolve to 1002 and 1003 in the requests under test.
        feed(nc::link(RTM_NEWLINK, kLan, "lan", kUp));
        feed(nc::link(RTM_NEWLINK, kBr, "br0", kUp));
    }
    void TearDown() override {
        // Capture ends before the base class tears down. Once the socket is closed its number can
        // be given to another descriptor, whose sends must not be recorded.
        capture_fd = -1;
        // Undoes what the policy routing test sets, so that it cannot carry over.
        ctx->no_advanced_routing = 0;
        EngineTest::TearDown();
    }
    // The description of the request remembered last.
    std::string last_text() const {
        // New requests are at the tail of the list, so the walk goes to its end. With nothing
        // remembered the result is an empty string.
        const rtm_sentreq *last = nullptr;
        for (rtm_sentreq *r = ctx->sentreqs; r; r = list_next(r)) last = r;
        return last ? last->text : "";
    }
};

// Gives an address in network byte order: 16 bytes if the text has a colon, otherwise 4. The text
// must be a valid address, as the result of inet_pton is not checked.
std::vector<uint8_t> bytes(const char *family_addr) {
    uint8_t a[16];
    int fam = std::strchr(family_addr, ':') ? AF_INET6 : AF_INET;
    inet_pton(fam, family_addr, a);
    return std::vector<uint8_t>(a, a + (fam == AF_INET ? 4 : 16));
}

TEST_F(Requests, RuleRequests) {
    const uint32_t src4 = inet_addr("192.168.1.0"), dst4 = inet_addr("10.2.0.0");
    uint8_t src6[16], dst6[16];
    inet_pton(AF_INET6, "2001:db8::", src6);
    inet_pton(AF_INET6, "fd00::", dst6);
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas below cannot capture. The test's addresses are
        // passed in instead, and each lambda picks the ones it needs.
        int (*send)(const void *s4, const void *d4, const void *s6, const void *d6);
        uint16_t type, flags;
        fib_rule_hdr h;  // family, dst_len, src_len, tos, table, res1, res2, action, flags
        // The attribute types in the exact order they must be sent.
        std::vector<uint16_t> attrs;
        // Payloads to compare. An attribute listed in attrs but not here is checked for presence
        // and order; a few 4-byte values are read after the loop.
        std::map<uint16_t, std::vector<uint8_t>> values;
        const char *text;
    } cases[] = {
        {"from a /24 to table 100",
         [](const void *s, const void *, const void *, const void *) {
             // The prefix length 24 travels in the header's src_len. The remembered text shows the
             // address without it, and says ip6rule for IPv4 as well.
             return netlink_rule_add_ipv4(10, 0, s, 24, nullptr, 0, 0, 0, 0, nullptr, nullptr, 1, 100);
         },
         RTM_NEWRULE, 0x50d, {AF_INET, 0, 24, 0, 100, 0, 0, FR_ACT_TO_TBL, 0}, {FRA_PRIORITY, FRA_SRC},
         {{FRA_SRC, bytes("192.168.1.0")}}, "ip6rule add pref 10 from 192.168.1.0 table 100"},
        {"table 1000 goes in FRA_TABLE",
         [](const void *s, const void *, const void *, const void *) {
             // The header's table field is 8 bits wide, so 1000 does not fit. The field is then 0
             // and the number goes in FRA_TABLE, whereas table 100 above needs no attribute.
             return netlink_rule_add_ipv4(10, 0, s, 24, nullptr, 0, 0, 0, 0, nullptr, nullptr, 1, 1000);
         },
         RTM_NEWRULE, 0x50d, {AF_INET, 0, 24, 0, 0, 0, 0, FR_ACT_TO_TBL, 0}, {FRA_PRIORITY, FRA_SRC, FRA_TABLE},
         {}, "ip6rule add pref 10 from 192.168.1.0 table 1000"},
        {"source and destination, inverted, tos, mark, names",
         [](const void *s, const void *d, const void *, const void *) {
             // The second argument, 1, becomes FIB_RULE_INVERT and the word "not". Tos 0x10 and
             // mask 0xff are printed in decimal, as 16 and 255. Interface names are sent with
             // their terminating zero, so "lan" takes 4 bytes. No link named wan was fed, yet the
             // name is sent: a rule can name an interface that is not known.
             return netlink_rule_add_ipv4(20, 1, s, 24, d, 16, 0x10, 3, 0xff, "lan", "wan", 1, 254);
         },
         RTM_NEWRULE, 0x50d, {AF_INET, 16, 24, 0x10, 254, 0, 0, FR_ACT_TO_TBL, FIB_RULE_INVERT},
         {FRA_PRIORITY, FRA_SRC, FRA_DST, FRA_FWMARK, FRA_FWMASK, FRA_IIFNAME, FRA_OIFNAME},
         {{FRA_SRC, bytes("192.168.1.0")}, {FRA_DST, bytes("10.2.0.0")}, {FRA_IIFNAME, {'l', 'a', 'n', 0}},
          {FRA_OIFNAME, {'w', 'a', 'n', 0}}},
         "ip6rule add pref 20 not from 192.168.1.0 to 10.2.0.0 tos 16 fwmark 3/255 iif lan oif wan table 254"},
        {"a mark without a mask",
         [](const void *, const void *, const void *, const void *) {
             // Null addresses cancel their prefix lengths: 24 and 8 are passed, and both header
             // fields are 0. A mask of 0 leaves FRA_FWMASK out. Action 0 gives FR_ACT_NOP, with
             // 254 in the table field.
             return netlink_rule_add_ipv4(21, 0, nullptr, 24, nullptr, 8, 0, 7, 0, nullptr, nullptr, 0, 0);
         },
         RTM_NEWRULE, 0x50d, {AF_INET, 0, 0, 0, 254, 0, 0, FR_ACT_NOP, 0}, {FRA_PRIORITY, FRA_FWMARK}, {},
         "ip6rule add pref 21 fwmark 7"},
        {"goto",
         [](const void *, const void *, const void *, const void *) {
             // For action 2 the last argument is the preference to jump to, not a table. It goes
             // in FRA_GOTO and the header's table is 0.
             return netlink_rule_add_ipv4(30, 0, nullptr, 0, nullptr, 0, 0, 0, 0, nullptr, nullptr, 2, 32766);
         },
         RTM_NEWRULE, 0x50d, {AF_INET, 0, 0, 0, 0, 0, 0, FR_ACT_GOTO, 0}, {FRA_PRIORITY, FRA_GOTO}, {},
         "ip6rule add pref 30 goto 32766"},
        {"blackhole",
         [](const void *, const void *, const void *, const void *) {
             // Actions 3, 4 and 5 need no table. The 0 passed last is not copied to the header,
             // which holds 254.
             return netlink_rule_add_ipv4(31, 0, nullptr, 0, nullptr, 0, 0, 0, 0, nullptr, nullptr, 3, 0);
         },
         RTM_NEWRULE, 0x50d, {AF_INET, 0, 0, 0, 254, 0, 0, FR_ACT_BLACKHOLE, 0}, {FRA_PRIORITY}, {},
         "ip6rule add pref 31 blackhole"},
        {"unreachable",
         [](const void *, const void *, const void *, const void *) {
             return netlink_rule_add_ipv4(32, 0, nullptr, 0, nullptr, 0, 0, 0, 0, nullptr, nullptr, 4, 0);
         },
         RTM_NEWRULE, 0x50d, {AF_INET, 0, 0, 0, 254, 0, 0, FR_ACT_UNREACHABLE, 0}, {FRA_PRIORITY}, {},
         "ip6rule add pref 32 unreachable"},
        {"prohibit",
         [](const void *, const void *, const void *, const void *) {
             return netlink_rule_add_ipv4(33, 0, nullptr, 0, nullptr, 0, 0, 0, 0, nullptr, nullptr, 5, 0);
         },
         RTM_NEWRULE, 0x50d, {AF_INET, 0, 0, 0, 254, 0, 0, FR_ACT_PROHIBIT, 0}, {FRA_PRIORITY}, {},
         "ip6rule add pref 33 prohibit"},
        {"an unknown action code",
         [](const void *, const void *, const void *, const void *) {
             // Code 9 matches none of the known actions. The request is still sent and reported as
             // a success, with FR_ACT_UNSPEC. The 100 is dropped, so the table is 254 and the text
             // stops after the preference.
             return netlink_rule_add_ipv4(34, 0, nullptr, 0, nullptr, 0, 0, 0, 0, nullptr, nullptr, 9, 100);
         },
         RTM_NEWRULE, 0x50d, {AF_INET, 0, 0, 0, 254, 0, 0, FR_ACT_UNSPEC, 0}, {FRA_PRIORITY}, {},
         "ip6rule add pref 34"},
        {"IPv6",
         [](const void *, const void *, const void *s, const void *d) {
             // In the header dst_len comes before src_len, so the expected value lists 8 and then
             // 32 although the call passes the source first.
             return netlink_rule_add_ipv6(40, 0, s, 32, d, 8, 0, 0, 0, nullptr, nullptr, 1, 100);
         },
         RTM_NEWRULE, 0x50d, {AF_INET6, 8, 32, 0, 100, 0, 0, FR_ACT_TO_TBL, 0}, {FRA_PRIORITY, FRA_SRC, FRA_DST},
         {{FRA_SRC, bytes("2001:db8::")}, {FRA_DST, bytes("fd00::")}},
         "ip6rule add pref 40 from 2001:db8:: to fd00:: table 100"},
        {"delete IPv4", [](const void *, const void *, const void *, const void *) { return netlink_rule_del_ipv4(1000); },
         RTM_DELRULE, 0x00d, {AF_INET, 0, 0, 0, 0, 0, 0, FR_ACT_UNSPEC, 0}, {FRA_PRIORITY}, {},
         "ip6rule del pref 1000"},
        {"delete IPv6", [](const void *, const void *, const void *, const void *) { return netlink_rule_del_ipv6(7); },
         RTM_DELRULE, 0x00d, {AF_INET6, 0, 0, 0, 0, 0, 0, FR_ACT_UNSPEC, 0}, {FRA_PRIORITY}, {},
         "ip6rule del pref 7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        // Read before the call, because sending advances the counter: the request must carry the
        // next number.
        uint32_t seq = ctx->command.seq;
        ASSERT_EQ(c.send(&src4, &dst4, src6, dst6), 0);
        ASSERT_EQ(sent.size(), 1u);
        Request r(sent[0], sizeof(fib_rule_hdr));
        EXPECT_EQ(r.h.nlmsg_type, c.type);
        EXPECT_EQ(r.h.nlmsg_flags, c.flags);
        EXPECT_EQ(r.h.nlmsg_seq, seq + 1);
        EXPECT_EQ(r.h.nlmsg_pid, ctx->command.portid);
        // The header is compared byte for byte, so stray values in the reserved fields fail too.
        // This works because fib_rule_hdr, eight single bytes and a 32-bit flags word, has no
        // padding.
        EXPECT_EQ(r.body, std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(&c.h),
                                               reinterpret_cast<const uint8_t *>(&c.h) + sizeof c.h));
        EXPECT_EQ(r.order, c.attrs);
        // Indexing the map with a type that was not sent creates an empty value, so a missing
        // attribute shows as a mismatch.
        for (const auto &[type, value] : c.values) EXPECT_EQ(r.attrs[type], value) << "attribute " << type;
        EXPECT_EQ(r.attrs[FRA_PRIORITY].size(), 4u);
        EXPECT_EQ(last_text(), c.text);
    }
    // The values of the 4-byte attributes.
    sent.clear();
    // Null addresses leave just the attributes of interest. If nothing was sent, at(0) throws,
    // where plain indexing would be undefined.
    ASSERT_EQ(netlink_rule_add_ipv4(10, 0, nullptr, 0, nullptr, 0, 0, 0, 0, nullptr, nullptr, 1, 1000), 0);
    EXPECT_EQ(Request(sent.at(0), sizeof(fib_rule_hdr)).u32(FRA_TABLE), 1000u);
    sent.clear();
    ASSERT_EQ(netlink_rule_add_ipv4(30, 0, nullptr, 0, nullptr, 0, 0, 0, 0, nullptr, nullptr, 2, 32766), 0);
    EXPECT_EQ(Request(sent.at(0), sizeof(fib_rule_hdr)).u32(FRA_GOTO), 32766u);
}

TEST_F(Requests, RuleRequestsWithoutPolicyRoutingAreNotSent) {
    // The engine's flag for a kernel without policy routing. With it set, the four rule calls must
    // fail before anything is sent.
    ctx->no_advanced_routing = 1;
    ruztest::LogCapture log;
    const uint32_t src = inet_addr("192.168.1.0");
    EXPECT_EQ(netlink_rule_add_ipv4(10, 0, &src, 24, nullptr, 0, 0, 0, 0, nullptr, nullptr, 1, 100), -1);
    EXPECT_EQ(netlink_rule_add_ipv6(11, 0, nullptr, 0, nullptr, 0, 0, 0, 0, nullptr, nullptr, 1, 100), -1);
    EXPECT_EQ(netlink_rule_del_ipv4(10), -1);
    EXPECT_EQ(netlink_rule_del_ipv6(11), -1);
    EXPECT_TRUE(sent.empty());
    // A refused request is not put on the list of remembered requests; its description appears in
    // the log only.
    EXPECT_EQ(ctx->sentreqs, nullptr);
    // Built with strerror so that the expected text follows the C library in use.
    const std::string unsupported = std::string(": ") + std::strerror(EOPNOTSUPP);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"ip6rule add pref 10 from 192.168.1.0 table 100" + unsupported,
                                                     "ip6rule add pref 11 table 100" + unsupported,
                                                     "ip6rule del pref 10" + unsupported,
                                                     "ip6rule del pref 11" + unsupported}));
}

TEST_F(Requests, ProxyRequests) {
    uint8_t a6[16];
    inet_pton(AF_INET6, "2001:db8::5", a6);
    struct Case {
        const char *name;
        // The IPv6 address is handed in because these lambdas cannot capture. The two arp cases
        // ignore it.
        int (*send)(const uint8_t *a6);
        uint16_t type, flags;
        uint8_t family;
        // An unknown name gives -1, and the request is sent all the same. Its text keeps the name
        // as the caller wrote it.
        int ifindex;
        std::vector<uint8_t> dst;
        // The 4-byte attribute header plus the address: 8 for IPv4, 20 for IPv6.
        uint16_t dst_len;  // the attribute's nla_len
        const char *text;
    } cases[] = {
        {"arp add", [](const uint8_t *) { return netlink_arp_addproxy(inet_addr("10.0.0.5"), "lan"); }, RTM_NEWNEIGH,
         0x505, AF_INET, kLan, bytes("10.0.0.5"), 8, "ipneigh add proxy 10.0.0.5 nud permanent dev lan"},
        {"arp del", [](const uint8_t *) { return netlink_arp_delproxy(inet_addr("10.0.0.5"), "lan"); }, RTM_DELNEIGH,
         0x005, AF_INET, kLan, bytes("10.0.0.5"), 8, "ipneigh del proxy 10.0.0.5 nud permanent dev lan"},
        {"ndisc add", [](const uint8_t *a) { return netlink_ndisc_addproxy(a, "lan"); }, RTM_NEWNEIGH, 0x505,
         AF_INET6, kLan, bytes("2001:db8::5"), 20, "ipneigh add proxy 2001:db8::5 nud permanent dev lan"},
        {"ndisc del on an unknown interface", [](const uint8_t *a) { return netlink_ndisc_delproxy(a, "nosuch"); },
         RTM_DELNEIGH, 0x005, AF_INET6, -1, bytes("2001:db8::5"), 20,
         "ipneigh del proxy 2001:db8::5 nud permanent dev nosuch"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        ASSERT_EQ(c.send(a6), 0);
        ASSERT_EQ(sent.size(), 1u);
        Request r(sent[0], sizeof(ndmsg));
        EXPECT_EQ(r.h.nlmsg_type, c.type);
        EXPECT_EQ(r.h.nlmsg_flags, c.flags);
        EXPECT_EQ(r.h.nlmsg_pid, ctx->command.portid);
        auto nd = r.family<ndmsg>();
        EXPECT_EQ(nd.ndm_family, c.family);
        EXPECT_EQ(nd.ndm_ifindex, c.ifindex);
        EXPECT_EQ(nd.ndm_flags, NTF_PROXY);
        // Deletes carry the same flag and state as adds; the message type and the header flags
        // tell them apart.
        EXPECT_EQ(nd.ndm_state, NUD_PERMANENT);
        EXPECT_EQ(nd.ndm_type, 0);
        EXPECT_EQ(r.order, std::vector<uint16_t>{NDA_DST});
        EXPECT_EQ(r.lens, std::vector<uint16_t>{c.dst_len});
        EXPECT_EQ(r.attrs[NDA_DST], c.dst);
        EXPECT_EQ(last_text(), c.text);
    }
}

TEST_F(Requests, ForwardingEntryRequests) {
    // The port's index is the kernel's: lo is there on every host.
    const int lo = static_cast<int>(if_nametoindex("lo"));
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    struct Case {
        const char *name;
        // The calls run while the array is being initialised. Braced initialisers are evaluated
        // left to right, so the four requests land in sent in the order of the cases.
        int rc;
        uint16_t type, flags;
        uint8_t ndm_flags;
        // On an add the last argument picks the state: 1 gives 0xC0 and 0 gives 0x42. Deletes
        // carry 0xC0 whether it is 0 or 7.
        uint16_t state;
    } cases[] = {
        {"add of the port, permanent", netlink_fdb_add_entry(0, "lo", mac, 1), RTM_NEWNEIGH, 0x605, NTF_SELF, 0xC0},
        {"add of the bridge, reachable", netlink_fdb_add_entry(1, "lo", mac, 0), RTM_NEWNEIGH, 0x605, NTF_MASTER, 0x42},
        {"delete of the bridge", netlink_fdb_del_entry(1, "lo", mac, 0), RTM_DELNEIGH, 0x005, NTF_MASTER, 0xC0},
        {"delete of the port", netlink_fdb_del_entry(0, "lo", mac, 7), RTM_DELNEIGH, 0x005, NTF_SELF, 0xC0},
    };
    // Has to hold before the loop, which indexes sent by case number.
    ASSERT_EQ(sent.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.rc, 0);
        Request r(sent[i], sizeof(ndmsg));
        EXPECT_EQ(r.h.nlmsg_type, c.type);
        EXPECT_EQ(r.h.nlmsg_flags, c.flags);
        auto nd = r.family<ndmsg>();
        EXPECT_EQ(nd.ndm_family, AF_BRIDGE);
        EXPECT_EQ(nd.ndm_ifindex, lo);
        EXPECT_EQ(nd.ndm_flags, c.ndm_flags);
        EXPECT_EQ(nd.ndm_state, c.state);
        EXPECT_EQ(r.order, std::vector<uint16_t>{NDA_LLADDR});
        // The braces make a list of one element with the value 10, not ten elements. The length is
        // 4 + 6, and the 2 bytes of padding are not counted in it.
        EXPECT_EQ(r.lens, std::vector<uint16_t>{10});
        EXPECT_EQ(r.attrs[NDA_LLADDR], std::vector<uint8_t>(mac, mac + 6));
    }
    // These requests are remembered under one fixed text, so it is the same here although the last
    // call was a delete.
    EXPECT_EQ(last_text(), "RTM_NEWNEIGH");

    sent.clear();
    ruztest::LogCapture log;
    // A missing port, an unknown port and a missing MAC address each return -1 with a message of
    // their own, before anything is sent. Add and delete log under the same fdb_modify prefix.
    EXPECT_EQ(netlink_fdb_add_entry(0, nullptr, mac, 1), -1);
    EXPECT_EQ(netlink_fdb_add_entry(0, "nosuch0", mac, 1), -1);
    EXPECT_EQ(netlink_fdb_del_entry(0, "lo", nullptr, 0), -1);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"fdb_modify: port is required",
                                                     "Cannot find device for port nosuch0",
                                                     "fdb_modify: MAC address is required"}));
    EXPECT_TRUE(sent.empty());
}

TEST_F(Requests, MulticastGroupRequests) {
    // All three start zeroed. The one named none keeps family 0, which is neither IPv4 nor IPv6,
    // for the refusal below.
    inaddr g4{}, g6{}, none{};
    g4.family = AF_INET;
    inet_pton(AF_INET, "239.1.1.1", g4.addr);
    g6.family = AF_INET6;
    inet_pton(AF_INET6, "ff0e::5", g6.addr);
    struct Case {
        const char *name;
        // As with the forwarding entries, the requests are sent while the array is built, so
        // sent[i] belongs to cases[i].
        int rc;
        uint16_t type, flags;
        uint8_t state;
        uint16_t proto;
        std::vector<uint8_t> group;
        const char *text;
    } cases[] = {
        {"IPv4, permanent", netlink_mdb_add_group("br0", "lan", &g4, 1), RTM_NEWMDB, 0x605, MDB_PERMANENT, ETH_P_IP,
         bytes("239.1.1.1"), "bridge_mdb_add"},
        {"IPv6, temporary", netlink_mdb_add_group("br0", "lan", &g6, 0), RTM_NEWMDB, 0x605, MDB_TEMPORARY, ETH_P_IPV6,
         bytes("ff0e::5"), "bridge_mdb_add"},
        {"delete", netlink_mdb_del_group("br0", "lan", &g4), RTM_DELMDB, 0x005, MDB_TEMPORARY, ETH_P_IP,
         bytes("239.1.1.1"), "bridge_mdb_del"},
    };
    ASSERT_EQ(sent.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.rc, 0);
        Request r(sent[i], sizeof(br_port_msg));
        EXPECT_EQ(r.h.nlmsg_type, c.type);
        EXPECT_EQ(r.h.nlmsg_flags, c.flags);
        auto bpm = r.family<br_port_msg>();
        EXPECT_EQ(bpm.family, AF_BRIDGE);
        // Two indexes are sent: the family header names the bridge, and the entry inside the
        // attribute names the port.
        EXPECT_EQ(bpm.ifindex, static_cast<uint32_t>(kBr));
        EXPECT_EQ(r.order, std::vector<uint16_t>{MDBA_SET_ENTRY});
        // 4 bytes of attribute header and the 28 bytes of br_mdb_entry.
        EXPECT_EQ(r.lens, std::vector<uint16_t>{32});
        br_mdb_entry e{};
        ASSERT_EQ(r.attrs[MDBA_SET_ENTRY].size(), sizeof e);
        std::memcpy(&e, r.attrs[MDBA_SET_ENTRY].data(), sizeof e);
        EXPECT_EQ(e.ifindex, static_cast<uint32_t>(kLan));
        EXPECT_EQ(e.state, c.state);
        EXPECT_EQ(e.flags, 0);
        EXPECT_EQ(e.vid, 0);
        // The protocol is in network byte order inside the entry, unlike the indexes, which are in
        // host order.
        EXPECT_EQ(ntohs(e.addr.proto), c.proto);
        // The address union has room for 16 bytes. An IPv4 group fills the first 4, so the
        // comparison covers the group's own length.
        EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(&e.addr.u),
                                       reinterpret_cast<uint8_t *>(&e.addr.u) + c.group.size()),
                  c.group);
        // By now all three requests have been sent, and last_text sees just the newest one. Only
        // the final case's text can be checked here.
        if (i + 1 == std::size(cases)) {
            EXPECT_EQ(last_text(), c.text);
        }
    }

    sent.clear();
    ruztest::LogCapture log;
    // Cleared so that an error left by an earlier call cannot take part in what follows.
    errno = 0;
    EXPECT_EQ(netlink_mdb_add_group("br0", "lan", &none, 1), -1);
    EXPECT_EQ(netlink_mdb_add_group("nosuch", "lan", &g4, 1), -1);
    EXPECT_EQ(netlink_mdb_add_group("br0", "nosuch", &g4, 1), -1);
    EXPECT_TRUE(sent.empty());
    // Stops the test if a line is missing, since the checks below index the first three.
    ASSERT_EQ(log.lines().size(), 3u);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // line begins with the prefix. What follows the colon is left open.
    EXPECT_EQ(log.lines()[0].rfind("wrong inaddr: ", 0), 0u) << log.lines()[0];
    EXPECT_EQ(log.lines()[1].rfind("Cannot find bridge device nosuch: ", 0), 0u) << log.lines()[1];
    EXPECT_EQ(log.lines()[2].rfind("Cannot find device nosuch: ", 0), 0u) << log.lines()[2];
}

// Two empty callbacks with different names, so that the class and qdisc slots can be told apart by
// address.
void tc_cb_a(const char *, uint32_t, uint32_t, const void *) {}
void tc_cb_b(const char *, uint32_t, uint32_t, const void *) {}

TEST_F(Requests, TrafficControlQueries) {
    struct Case {
        const char *name;
        int (*send)();
        uint16_t type;
        // An empty name and a null one both give -1, meaning no particular interface.
        int ifindex;
    } cases[] = {
        {"qdiscs of no interface", [] { return netlink_get_tc_qdisc_info(""); }, RTM_GETQDISC, -1},
        {"qdiscs of lan", [] { return netlink_get_tc_qdisc_info("lan"); }, RTM_GETQDISC, kLan},
        {"classes of lan", [] { return netlink_get_tc_class_info("lan"); }, RTM_GETTCLASS, kLan},
        {"classes of none", [] { return netlink_get_tc_class_info(nullptr); }, RTM_GETTCLASS, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        uint32_t seq = ctx->command.seq;
        ASSERT_EQ(c.send(), 0);
        ASSERT_EQ(sent.size(), 1u);
        Request r(sent[0], sizeof(tcmsg));
        // 16 bytes of header and 20 of tcmsg, which leaves no room for attributes.
        EXPECT_EQ(r.h.nlmsg_len, 36u);
        EXPECT_EQ(r.h.nlmsg_type, c.type);
        EXPECT_EQ(r.h.nlmsg_flags, 0x305);
        EXPECT_EQ(r.h.nlmsg_seq, seq + 1);
        // The port id is 0 here, where the rule and proxy requests carry the command socket's own.
        EXPECT_EQ(r.h.nlmsg_pid, 0u);
        tcmsg t = r.family<tcmsg>();
        EXPECT_EQ(t.tcm_family, 0);
        EXPECT_EQ(t.tcm_ifindex, c.ifindex);
        EXPECT_EQ(t.tcm_handle, 0u);
        EXPECT_EQ(t.tcm_parent, 0u);
        EXPECT_EQ(t.tcm_info, 0u);
        // Unlike the other requests, these leave no entry on the list, so there is no description
        // to compare.
        EXPECT_EQ(ctx->sentreqs, nullptr) << "not remembered";
    }
    EXPECT_EQ(netlink_register_tc_class_info_cb(tc_cb_a), 0);
    // A null callback is refused and the one registered before stays in place, as the next line
    // shows.
    EXPECT_EQ(netlink_register_tc_class_info_cb(nullptr), -1);
    EXPECT_EQ(ctx->tc_class_info_cb, tc_cb_a);
    EXPECT_EQ(netlink_register_tc_qdisc_info_cb(tc_cb_b), 0);
    EXPECT_EQ(netlink_register_tc_qdisc_info_cb(nullptr), -1);
    EXPECT_EQ(ctx->tc_qdisc_info_cb, tc_cb_b);
    // The callbacks live in the engine's context, so they are taken out before it is torn down.
    ctx->tc_class_info_cb = ctx->tc_qdisc_info_cb = nullptr;
}

TEST_F(Requests, RequestsNeedTheEngine) {
    // Capture stops before the close, because the descriptor's number is free for reuse
    // afterwards.
    capture_fd = -1;
    csock_fastclose(ctx->command.handle);
    // The closed handle must not stay in the context, where it would dangle. The monitor and sync
    // sockets remain open, so the missing command socket alone makes the requests fail.
    ctx->command.handle = nullptr;
    ruztest::LogCapture log;
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    uint8_t a6[16] = {};
    EXPECT_EQ(netlink_rule_add_ipv4(1, 0, nullptr, 0, nullptr, 0, 0, 0, 0, nullptr, nullptr, 1, 100), -1);
    EXPECT_EQ(netlink_rule_del_ipv6(1), -1);
    EXPECT_EQ(netlink_arp_addproxy(inet_addr("10.0.0.5"), "lan"), -1);
    EXPECT_EQ(netlink_ndisc_delproxy(a6, "lan"), -1);
    EXPECT_EQ(netlink_fdb_add_entry(0, "lo", mac, 1), -1);
    EXPECT_EQ(netlink_fdb_del_entry(0, "lo", mac, 1), -1);
    // Each line begins with the name of the function that was called, so the log shows which
    // request came too late.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"netlink_rule_add_ipv4 : netlink not initialized (anymore)",
                                                     "netlink_rule_del_ipv6 : netlink not initialized (anymore)",
                                                     "netlink_arp_addproxy : netlink not initialized (anymore)",
                                                     "netlink_ndisc_delproxy : netlink not initialized (anymore)",
                                                     "netlink_fdb_add_entry : netlink not initialized (anymore)",
                                                     "netlink_fdb_del_entry : netlink not initialized (anymore)"}));
    // The traffic-control queries fail silently; the multicast ones find the names and stop.
    log.clear();
    // The address is left zero; setting the family is enough for the group to be accepted.
    inaddr g{};
    g.family = AF_INET;
    EXPECT_EQ(netlink_get_tc_qdisc_info("lan"), -1);
    // The names br0 and lan still resolve, from the links fed in SetUp. Had either lookup failed,
    // or the group been refused, a line would have been logged and the check below would fail.
    EXPECT_EQ(netlink_mdb_add_group("br0", "lan", &g, 1), -1);
    EXPECT_TRUE(log.lines().empty()) << log.joined();
}

}  // namespace
