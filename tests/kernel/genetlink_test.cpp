// The generic netlink client against the kernel: its family table compared with what
// `genl ctrl list` reports, requests to the controller family answered, membership, a send the
// kernel refuses, a forged sender. User-mode qemu does not translate generic netlink, so this
// binary does not run under qemu-mips (its name has no "nl_" prefix); the receive walk is tested
// with crafted datagrams in the unit suite, which does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <linux/ethtool_netlink.h>
#include <linux/genetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ruzovivirevo/genetlink.h>
#include <ulkcsock.h>

#include "genetlink/ctx.h"
#include "nl/nlmsg.h"
#include "nlevents.h"
#include "ruztest.h"

using namespace ruz;

namespace {

// One family as `genl ctrl list` prints it.
struct Family {
    std::string name;
    unsigned id = 0, version = 0, hdrsize = 0, maxattr = 0;
    unsigned group_id = 0;  // the first multicast group
    std::string group;
    std::vector<std::string> groups;  // all group names
};

std::vector<Family> genl_families() {
    std::vector<Family> out;
    std::istringstream in(ruztest::sh_ok("genl ctrl list"));
    std::string line;
    bool in_groups = false;
    while (std::getline(in, line)) {
        char word[64];
        unsigned a, b, c, d;
        if (std::sscanf(line.c_str(), "Name: %63s", word) == 1) {
            out.push_back(Family{word});
            in_groups = false;
        } else if (out.empty()) {
            continue;
        } else if (std::sscanf(line.c_str(), " ID: %x Version: %x header size: %u max attribs: %u", &a, &b, &c, &d) ==
                   4) {
            out.back().id = a;
            out.back().version = b;
            out.back().hdrsize = c;
            out.back().maxattr = d;
        } else if (line.find("multicast groups:") != std::string::npos) {
            in_groups = true;
        } else if (in_groups && std::sscanf(line.c_str(), " #%*u: ID-%x name: %63s", &a, word) == 2) {
            if (out.back().groups.empty()) {
                out.back().group_id = a;
                out.back().group = word;
            }
            out.back().groups.push_back(word);
        }
    }
    return out;
}

// The dump line the client must print for f.
std::string dump_line(const Family &f) {
    char b[160];
    int n = std::snprintf(b, sizeof b, "%2d: %-16s ver %lu hdrsiz %lu maxattr %-2lu", static_cast<int>(f.id),
                          f.name.c_str(), static_cast<unsigned long>(f.version),
                          static_cast<unsigned long>(f.hdrsize), static_cast<unsigned long>(f.maxattr));
    if (f.group_id)
        std::snprintf(b + n, sizeof b - static_cast<size_t>(n), " mcast %lu (%s)", static_cast<unsigned long>(f.group_id),
                      f.group.c_str());
    return std::string(b) + "\n";
}

// A controller request: | nlmsghdr | genlmsghdr cmd | CTRL_ATTR_FAMILY_NAME name |
struct CtrlRequest {
    alignas(4) uint8_t buf[128];
    nlmsghdr *msg() { return static_cast<nlmsghdr *>(static_cast<void *>(buf)); }
    CtrlRequest(uint8_t cmd, uint16_t flags, const char *name) {
        nl::MsgBuilder b(buf, GENL_ID_CTRL, flags, 0, 0);
        genlmsghdr g{};
        g.cmd = cmd;
        g.version = 1;
        b.put_body(&g, sizeof g);
        if (name) b.put_string(CTRL_ATTR_FAMILY_NAME, name);
        EXPECT_FALSE(b.failed());
    }
};

// Messages the controller family's handler saw: (cmd, sequence number).
std::vector<std::pair<int, uint32_t>> seen;
int on_ctrl(const nlmsghdr *msg) {
    genlmsghdr g;
    std::memcpy(&g, reinterpret_cast<const uint8_t *>(msg) + sizeof *msg, sizeof g);
    seen.emplace_back(g.cmd, msg->nlmsg_seq);
    return 0;
}

class Genetlink : public ::testing::Test {
protected:
    void SetUp() override {
        seen.clear();
        ASSERT_EQ(genetlink_init(), 0);
        ctx = genetlink_ctx_get();
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override {
        genetlink_exit();
        EXPECT_EQ(genetlink_is_exit_complete(), 0) << "the stream closes from the loop";
        EXPECT_TRUE(ruztest::pump_until([] { return genetlink_is_exit_complete() == 1; }));
        EXPECT_EQ(ctx->families, nullptr);
        EXPECT_EQ(ctx->requests, nullptr);
        EXPECT_EQ(slab_blocks_in_use(kGenlSource), 0) << "client records left";
    }
    size_t family_count() const {
        size_t n = 0;
        for (ge_family *f = ctx->families; f; f = f->next) ++n;
        return n;
    }
    genetlink_ctx *ctx = nullptr;
};

TEST_F(Genetlink, FamilyTableEqualsTheKernels) {
    const std::vector<Family> kernel = genl_families();
    ASSERT_FALSE(kernel.empty());
    std::string expected;
    for (const Family &f : kernel) {
        SCOPED_TRACE(f.name);
        expected += dump_line(f);
        genetlink_family_info info{};
        ASSERT_EQ(genetlink_get_family_info(&info, f.name.c_str()), 0);
        EXPECT_EQ(info.id, f.id);
        EXPECT_EQ(info.version, f.version);
        EXPECT_EQ(info.hdrsize, f.hdrsize);
        EXPECT_EQ(info.maxattr, f.maxattr);
    }
    std::string dumped;
    genetlink_dump_families(nlevents::print_to_string, &dumped);
    EXPECT_EQ(dumped, expected);

    genetlink_family_info info{};
    ASSERT_EQ(genetlink_get_family_info(&info, "nlctrl"), 0);
    EXPECT_EQ(info.id, 16u);
    EXPECT_EQ(genetlink_get_family_info(&info, "no-such-family"), -1);
    // The dump request is answered by its NLMSG_DONE: nothing stays outstanding.
    EXPECT_EQ(ctx->requests, nullptr);
}

TEST_F(Genetlink, SecondInitSendsNoSecondDump) {
    const uint32_t seq = ctx->seq;
    const size_t families = family_count();
    csock *stream = ctx->stream;
    EXPECT_EQ(genetlink_init(), 0);
    EXPECT_EQ(ctx->seq, seq);
    EXPECT_EQ(ctx->stream, stream);
    EXPECT_EQ(family_count(), families);
}

TEST_F(Genetlink, ReopenedAtOnceAfterExit) {
    csock *old = ctx->stream;
    genetlink_exit();
    ASSERT_EQ(genetlink_init(), 0);
    EXPECT_NE(ctx->stream, old);
    genetlink_family_info info{};
    EXPECT_EQ(genetlink_get_family_info(&info, "nlctrl"), 0);
    ruztest::pump_for(50);  // the old socket's close is reported; the new one stays
    EXPECT_EQ(genetlink_is_exit_complete(), 0);
    CtrlRequest get(CTRL_CMD_GETFAMILY, NLM_F_REQUEST, "nlctrl");
    ASSERT_EQ(genetlink_send_request(get.msg(), "getfamily nlctrl"), 0);
    EXPECT_TRUE(ruztest::pump_until([&] { return ctx->requests == nullptr; }));
}

TEST_F(Genetlink, RequestsToTheControllerAreAnswered) {
    ruztest::LogCapture log;
    ASSERT_EQ(genetlink_register_nlmsg_handler("nlctrl", on_ctrl), 0);
    const size_t families = family_count();

    // A single family: the answer is an announcement (the table keeps one record per family),
    // then the acknowledgement.
    CtrlRequest get(CTRL_CMD_GETFAMILY, NLM_F_REQUEST, "nlctrl");
    ASSERT_EQ(genetlink_send_request(get.msg(), "getfamily nlctrl"), 0);
    EXPECT_TRUE(get.msg()->nlmsg_flags & NLM_F_ACK);
    EXPECT_EQ(get.msg()->nlmsg_pid, ctx->portid);
    EXPECT_EQ(get.msg()->nlmsg_seq, ctx->seq);
    ASSERT_NE(ctx->requests, nullptr);
    EXPECT_TRUE(ruztest::pump_until([&] { return ctx->requests == nullptr; }));
    EXPECT_EQ(family_count(), families);
    EXPECT_TRUE(seen.empty()) << "announcements go to the table";

    // The controller's policy dump: its messages reach the handler, NLMSG_DONE ends the request.
    CtrlRequest policy(CTRL_CMD_GETPOLICY, NLM_F_REQUEST | NLM_F_DUMP, "nlctrl");
    ASSERT_EQ(genetlink_send_request(policy.msg(), "getpolicy nlctrl"), 0);
    const uint32_t seq = policy.msg()->nlmsg_seq;
    EXPECT_TRUE(ruztest::pump_until([&] { return ctx->requests == nullptr; }));
    ASSERT_FALSE(seen.empty());
    for (const auto &[cmd, s] : seen) {
        EXPECT_EQ(cmd, CTRL_CMD_GETPOLICY);
        EXPECT_EQ(s, seq);
    }

    // Without acknowledgement nothing is recorded; the answer still arrives.
    CtrlRequest noack(CTRL_CMD_GETFAMILY, NLM_F_REQUEST, "nlctrl");
    ASSERT_EQ(genetlink_send_request_noack(noack.msg(), nullptr), 0);
    EXPECT_FALSE(noack.msg()->nlmsg_flags & NLM_F_ACK);
    EXPECT_EQ(ctx->requests, nullptr);
    genetlink_poll();
    EXPECT_EQ(log.joined(), "") << "no error, no unmatched acknowledgement";
}

TEST_F(Genetlink, KernelErrorIsLoggedWithTheRequestsText) {
    ruztest::LogCapture log;
    CtrlRequest get(CTRL_CMD_GETFAMILY, NLM_F_REQUEST, "no-such-family");
    ASSERT_EQ(genetlink_send_request(get.msg(), "getfamily no-such-family"), 0);
    EXPECT_TRUE(ruztest::pump_until([&] { return ctx->requests == nullptr; }));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"genetlink: getfamily no-such-family: No such file or directory"});
}

TEST_F(Genetlink, MembershipOfAFamilysFirstGroupOnly) {
    const std::vector<Family> kernel = genl_families();
    const Family *two = nullptr;
    for (const Family &f : kernel)
        if (f.groups.size() >= 2) two = &f;
    ASSERT_NE(two, nullptr) << "no family with two multicast groups in this kernel";
    ruztest::LogCapture log;
    EXPECT_EQ(genetlink_add_membership(two->name.c_str(), two->groups[0].c_str()), 0);
    EXPECT_EQ(genetlink_add_membership(two->name.c_str(), two->groups[1].c_str()), -1);
    EXPECT_EQ(genetlink_add_membership("no-such-family", "x"), -1);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"genetlink_add_membership: " + two->name + ": group " +
                                                         two->groups[1] + ": not found",
                                                     "genetlink_add_membership: family no-such-family not found"}));
}

TEST_F(Genetlink, RefusedSendLeavesNoRequestBehind) {
    // Larger than the socket's send buffer: the kernel refuses it with EMSGSIZE.
    std::vector<uint32_t> big(64 * 1024);
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(big.size() * sizeof big[0]);
    h.nlmsg_type = GENL_ID_CTRL;
    h.nlmsg_flags = NLM_F_REQUEST;
    std::memcpy(big.data(), &h, sizeof h);
    auto *msg = static_cast<nlmsghdr *>(static_cast<void *>(big.data()));
    ruztest::LogCapture log;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(genetlink_send_request(msg, "too big"), -1);
    EXPECT_EQ(log.count("genetlink: sendto: failed: Message too long"), 3) << log.joined();
    EXPECT_EQ(ctx->requests, nullptr);
    // The family records and the receive buffer.
    EXPECT_EQ(slab_blocks_in_use(kGenlSource), static_cast<long>(family_count()) + (ctx->recv_buf ? 1 : 0));
}

TEST_F(Genetlink, DatagramsOfOtherSocketsAreDropped) {
    // An acknowledgement no request waits for, sent by another socket to the client's port id:
    // from the kernel it would be logged; from a peer it is not looked at.
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    ASSERT_GE(fd, 0);
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self), 0);
    alignas(4) uint8_t buf[64];
    nl::MsgBuilder b(buf, NLMSG_ERROR, 0, 4242, ctx->portid);
    nlmsgerr e{};
    e.msg.nlmsg_seq = 4242;
    e.msg.nlmsg_pid = ctx->portid;
    b.put_body(&e, sizeof e);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = ctx->portid;
    ruztest::LogCapture log;
    ASSERT_EQ(sendto(fd, buf, b.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(b.size()));
    const unsigned long before = ctx->stream->rx_packets;
    EXPECT_TRUE(ruztest::pump_until([&] { return ctx->stream->rx_packets > before; }));
    EXPECT_EQ(log.joined(), "");
    close(fd);
}

// ethtool's string sets of the whole system (no device named): one reply of about 10 KiB.
struct StrsetRequest {
    alignas(4) uint8_t buf[64];
    size_t len = 0;
    explicit StrsetRequest(uint32_t family) {
        nl::MsgBuilder b(buf, static_cast<uint16_t>(family), NLM_F_REQUEST, 0, 0);
        genlmsghdr g{};
        g.cmd = ETHTOOL_MSG_STRSET_GET;
        g.version = ETHTOOL_GENL_VERSION;
        b.put_body(&g, sizeof g);
        // An empty request header: the kernel refuses a request without one.
        b.end_nest(b.begin_nest(ETHTOOL_A_STRSET_HEADER));
        EXPECT_FALSE(b.failed());
        len = b.size();
    }
    nlmsghdr *msg() { return static_cast<nlmsghdr *>(static_cast<void *>(buf)); }
};

// The reply as a socket of the test reads it, into a buffer no reply outgrows.
std::vector<uint8_t> raw_strset_reply(uint32_t family) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    EXPECT_GE(fd, 0);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    StrsetRequest r(family);
    EXPECT_EQ(sendto(fd, r.buf, r.len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), static_cast<ssize_t>(r.len));
    std::vector<uint8_t> buf(1 << 18);
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    close(fd);
    EXPECT_GT(n, 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

std::vector<std::vector<uint8_t>> strsets;
int on_ethtool(const nlmsghdr *msg) {
    const auto *p = reinterpret_cast<const uint8_t *>(msg);
    strsets.emplace_back(p, p + msg->nlmsg_len);
    return 0;
}

class GenetlinkLong : public Genetlink {
protected:
    void SetUp() override {
        Genetlink::SetUp();
        strsets.clear();
        genetlink_family_info info{};
        if (genetlink_get_family_info(&info, ETHTOOL_GENL_NAME) != 0) GTEST_SKIP() << "no ethtool family here";
        family = info.id;
        ASSERT_EQ(genetlink_register_nlmsg_handler(ETHTOOL_GENL_NAME, on_ethtool), 0);
    }
    // Sends the request with an acknowledgement wanted and reads until it is answered.
    void ask() {
        StrsetRequest r(family);
        ASSERT_EQ(genetlink_send_request(r.msg(), "strset"), 0);
        EXPECT_TRUE(ruztest::pump_until([&] { return ctx->requests == nullptr; }));
    }
    uint32_t family = 0;
};

TEST_F(GenetlinkLong, ReplyLongerThanAPageReachesItsHandlerWhole) {
    const std::vector<uint8_t> oracle = raw_strset_reply(family);
    ASSERT_GT(oracle.size(), 4096u + nl::kMsgHdrLen) << "the reply should outgrow a page";
    ruztest::LogCapture log;
    ask();
    ASSERT_EQ(strsets.size(), 1u);
    // Equal past the header (sequence number and port id differ).
    ASSERT_EQ(strsets[0].size(), oracle.size());
    EXPECT_TRUE(std::equal(strsets[0].begin() + nl::kMsgHdrLen, strsets[0].end(), oracle.begin() + nl::kMsgHdrLen));
    EXPECT_EQ(ctx->msg_trunc, 0u);
    EXPECT_EQ(log.joined(), "");
}

// The same kinds of loss as the route engine's sockets, counted the same way: a datagram cut
// because its buffer could not grow, and datagrams the kernel dropped from a full queue.
TEST_F(GenetlinkLong, LossIsCountedAsOnTheRouteEngine) {
    ask();  // the buffer exists
    ASSERT_NE(ctx->recv_buf, nullptr);
    slab_cbcontext_free(ctx->recv_buf, __FILE__, __LINE__);
    ctx->recv_buf = static_cast<uint8_t *>(slab_dmalloc(256, kGenlSource, __LINE__));
    ASSERT_NE(ctx->recv_buf, nullptr);
    ctx->recv_bufsize = 256;
    strsets.clear();
    ruztest::LogCapture log;
    StrsetRequest r(family);
    ASSERT_EQ(genetlink_send_request(r.msg(), "strset"), 0);
    pollfd p{csock_fileno(ctx->stream), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    slab_fail_nth(1);  // the buffer's growth
    genetlink_poll();
    slab_fail_nth(0);
    EXPECT_EQ(ctx->msg_trunc, 1u);
    EXPECT_EQ(log.count("genetlink: error: message truncated"), 1) << log.joined();
    EXPECT_EQ(log.count("genetlink: error: data remain size 256"), 1) << log.joined();
    EXPECT_TRUE(strsets.empty()) << "a cut message reaches no handler";
    EXPECT_EQ(ctx->requests, nullptr) << "the acknowledgement behind it fits";
    ask();
    EXPECT_EQ(strsets.size(), 1u) << "whole once the buffer could grow";
    EXPECT_EQ(ctx->msg_trunc, 1u);

    // Requests whose replies are not read until they overrun the socket's queue.
    log.clear();
    for (int i = 0; i < 400; ++i) {
        StrsetRequest q(family);
        ASSERT_EQ(genetlink_send_request_noack(q.msg(), "strset"), 0);
    }
    EXPECT_TRUE(ruztest::pump_until([&] { return ctx->enobufs >= 1; }));
    // Read until the queue is empty: what the kernel sends while it is full is dropped.
    EXPECT_TRUE(ruztest::pump_until([&] {
        pollfd q{csock_fileno(ctx->stream), POLLIN, 0};
        return poll(&q, 1, 0) == 0;
    }));
    EXPECT_EQ(log.count(std::string("genetlink: recvmsg: ") + strerror(ENOBUFS)), static_cast<int>(ctx->enobufs));
    // The client reads on afterwards.
    strsets.clear();
    ask();
    EXPECT_FALSE(strsets.empty());
}

// Every allocation of genetlink_init failing in turn: either no socket stays open, or the client
// is open (the table may be short); closing it leaves nothing behind.
TEST(GenetlinkInit, AllocationFailures) {
    genetlink_ctx *ctx = genetlink_ctx_get();
    ASSERT_NE(ctx, nullptr);
    bool saw_no_stream = false, saw_no_record = false;
    for (long nth = 1; nth <= 40; ++nth) {
        SCOPED_TRACE(nth);
        ruztest::LogCapture log;
        slab_fail_nth(nth);
        const int rc = genetlink_init();
        slab_fail_nth(0);
        if (rc != 0) {
            EXPECT_EQ(ctx->stream, nullptr);
            EXPECT_EQ(ctx->families, nullptr);
            saw_no_stream = saw_no_stream || log.has("genetlink_init: csock_add_fd() failed");
        } else {
            saw_no_record = saw_no_record || log.has("genetlink: can't remember: genl_ctrl cmd 3 version 0 (1)") ||
                            log.has("genetlink: can't remember: genl_ctrl cmd 3 version 0 (2)");
        }
        genetlink_exit();
        EXPECT_TRUE(ruztest::pump_until([] { return genetlink_is_exit_complete() == 1; }));
        EXPECT_EQ(slab_blocks_in_use(kGenlSource), 0);
    }
    EXPECT_TRUE(saw_no_stream);
    EXPECT_TRUE(saw_no_record);
    // And whole again afterwards.
    ASSERT_EQ(genetlink_init(), 0);
    genetlink_family_info info{};
    EXPECT_EQ(genetlink_get_family_info(&info, "nlctrl"), 0);
    genetlink_exit();
    EXPECT_TRUE(ruztest::pump_until([] { return genetlink_is_exit_complete() == 1; }));
}

}  // namespace
