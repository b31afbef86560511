// The netlink transport under both families: the decoding of the kernel's errors and dump ends
// from crafted bytes, and the receive of one datagram from the kernel (a link query for lo, which
// changes nothing) into a buffer that grows, or is cut when it cannot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <linux/capability.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ulkcsock.h>

#include "nl/transport.h"
#include "nlcraft.h"
#include "ruztest.h"

using namespace ruz;
namespace nc = nlcraft;

namespace {

// | nlmsghdr | nlmsgerr (error, the request's header) | what the request carried | TLVs |
nc::Bytes error_message(int error, uint16_t flags, const nc::Bytes &request_rest, const nc::Bytes &tlvs) {
    nlmsgerr e{};
    e.error = error;
    e.msg.nlmsg_len = static_cast<uint32_t>(nl::kMsgHdrLen + request_rest.size());
    e.msg.nlmsg_type = RTM_NEWLINK;
    e.msg.nlmsg_seq = 77;
    e.msg.nlmsg_pid = 4321;
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(nl::kMsgHdrLen + sizeof e + request_rest.size() + tlvs.size());
    h.nlmsg_type = NLMSG_ERROR;
    h.nlmsg_flags = flags;
    nc::Bytes m(h.nlmsg_len);
    std::memcpy(m.data(), &h, sizeof h);
    std::memcpy(m.data() + sizeof h, &e, sizeof e);
    std::copy(request_rest.begin(), request_rest.end(), m.begin() + sizeof h + sizeof e);
    std::copy(tlvs.begin(), tlvs.end(), m.begin() + static_cast<long>(sizeof h + sizeof e + request_rest.size()));
    return m;
}

nc::Bytes attr(uint16_t type, const void *data, size_t len) {
    nc::Bytes a(nl::align4(nl::kAttrHdrLen + len), 0);
    const uint16_t alen = static_cast<uint16_t>(nl::kAttrHdrLen + len);
    std::memcpy(a.data(), &alen, 2);
    std::memcpy(a.data() + 2, &type, 2);
    std::memcpy(a.data() + nl::kAttrHdrLen, data, len);
    return a;
}

nl::Msg first_msg(const nc::Bytes &bytes) {
    nl::MsgCursor c(nl::Bytes(bytes.data(), bytes.size()));
    EXPECT_TRUE(c.ok());
    return c.get();
}

TEST(Transport, ErrorDecoding) {
    const char text[] = "no such thing";
    const nc::Bytes msg_tlv = attr(NLMSGERR_ATTR_MSG, text, sizeof text);
    const nc::Bytes unterminated = attr(NLMSGERR_ATTR_MSG, text, 5);
    const nc::Bytes offs_then_msg = [&] {
        uint32_t off = 20;
        nc::Bytes b = attr(NLMSGERR_ATTR_OFFS, &off, sizeof off);
        b.insert(b.end(), msg_tlv.begin(), msg_tlv.end());
        return b;
    }();
    const nc::Bytes rest(8, 0xee);  // the request's family header, echoed when not capped
    struct Case {
        const char *what;
        int wire_error;
        uint16_t flags;
        nc::Bytes rest, tlvs;
        int error;
        const char *text;  // null: none
    } cases[] = {
        {"acknowledgement", 0, 0, {}, {}, 0, nullptr},
        {"refusal, no TLVs asked for", -ENODEV, 0, rest, {}, ENODEV, nullptr},
        {"bytes after the request without NLM_F_ACK_TLVS are not TLVs", -EINVAL, 0, {}, msg_tlv, EINVAL, nullptr},
        {"capped, with the text", -EINVAL, NLM_F_CAPPED | NLM_F_ACK_TLVS, {}, msg_tlv, EINVAL, text},
        {"request echoed whole, text after it", -EINVAL, NLM_F_ACK_TLVS, rest, msg_tlv, EINVAL, text},
        {"text behind another TLV", -EPERM, NLM_F_CAPPED | NLM_F_ACK_TLVS, {}, offs_then_msg, EPERM, text},
        {"text without its NUL", -EINVAL, NLM_F_CAPPED | NLM_F_ACK_TLVS, {}, unterminated, EINVAL, nullptr},
        {"INT_MIN has no negation", INT_MIN, 0, {}, {}, INT_MAX, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const nc::Bytes m = error_message(c.wire_error, c.flags, c.rest, c.tlvs);
        nl::ErrorMsg e{};
        ASSERT_TRUE(nl::decode_error(first_msg(m), e));
        EXPECT_EQ(e.error, c.error);
        EXPECT_EQ(e.request.nlmsg_seq, 77u);
        EXPECT_EQ(e.request.nlmsg_pid, 4321u);
        if (c.text)
            EXPECT_STREQ(e.ext_text, c.text);
        else
            EXPECT_EQ(e.ext_text, nullptr);
    }

    // An echoed request longer than the message: no TLVs are looked for past the end.
    nc::Bytes cut = error_message(-EINVAL, NLM_F_ACK_TLVS, {}, {});
    uint32_t claimed = 4096;
    std::memcpy(cut.data() + nl::kMsgHdrLen + 4, &claimed, sizeof claimed);
    nl::ErrorMsg e{};
    ASSERT_TRUE(nl::decode_error(first_msg(cut), e));
    EXPECT_EQ(e.ext_text, nullptr);

    // Shorter than an error number and a request header.
    const nc::Bytes short_msg = nc::Msg(NLMSG_ERROR, 0, 1, 0).body(uint64_t{0}).bytes();
    EXPECT_FALSE(nl::decode_error(first_msg(short_msg), e));
}

TEST(Transport, DoneError) {
    const int intr = -EINTR;
    EXPECT_EQ(nl::done_error(first_msg(nc::Msg(NLMSG_DONE, NLM_F_MULTI, 1, 0).body(intr).bytes())), EINTR);
    EXPECT_EQ(nl::done_error(first_msg(nc::Msg(NLMSG_DONE, NLM_F_MULTI, 1, 0).bytes())), 0) << "none carried";
}

// Raises or lowers CAP_NET_ADMIN in the calling thread's effective set; false when it cannot.
bool net_admin(bool on) {
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2]{};
    if (syscall(SYS_capget, &h, d) != 0) return false;
    const uint32_t bit = 1u << CAP_NET_ADMIN;
    if (!(d[0].permitted & bit)) return false;
    d[0].effective = on ? d[0].effective | bit : d[0].effective & ~bit;
    return syscall(SYS_capset, &h, d) == 0;
}

constexpr nl::OpenRequest kForced{NETLINK_ROUTE, 0, 1 << 20, true, "test_init", "test"};

TEST(Transport, ForcedReceiveBufferFallsBackSilentlyWithoutPrivilege) {
    if (!net_admin(false)) GTEST_SKIP() << "CAP_NET_ADMIN cannot be dropped here";
    ruztest::LogCapture log;
    nl::OpenedSocket s = nl::open_socket(kForced);
    ASSERT_TRUE(net_admin(true));
    ASSERT_TRUE(s.fd);
    EXPECT_EQ(log.joined(), "") << "the refusal of SO_RCVBUFFORCE is expected";
    EXPECT_GT(s.rcvbuf, 0);
    EXPECT_NE(s.portid, 0u);
    // With the privilege the size asked for is given, past the system's limit (doubled).
    nl::OpenedSocket f = nl::open_socket(kForced);
    ASSERT_TRUE(f.fd);
    EXPECT_EQ(f.rcvbuf, 2 << 20);
    EXPECT_EQ(log.joined(), "");
}

class TransportRecv : public ::testing::Test {
protected:
    void SetUp() override {
        nl::OpenedSocket s = nl::open_socket(nl::OpenRequest{NETLINK_ROUTE, 0, 0, false, "test_init", "test"});
        ASSERT_TRUE(s.fd);
        portid = s.portid;
        fd = s.fd.get();
        stream = nl::attach(std::move(s.fd), kForced, "test", nullptr, nullptr, nullptr);
        ASSERT_NE(stream, nullptr);
        buf = static_cast<uint8_t *>(slab_dmalloc(256, __FILE__, __LINE__));
        ASSERT_NE(buf, nullptr);
    }
    void TearDown() override {
        slab_cbcontext_free(buf, __FILE__, __LINE__);
        if (stream) csock_fastclose(stream);
    }
    // Asks the kernel for lo (index 1) and waits for the answer.
    void ask_lo() {
        ifinfomsg ifi{};
        ifi.ifi_index = 1;
        const nc::Bytes req = nc::Msg(RTM_GETLINK, NLM_F_REQUEST, 1, portid).body(ifi).bytes();
        ASSERT_EQ(nl::send_message(stream, req), static_cast<ssize_t>(req.size()));
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
    }
    // peek_first: looked at before it is read (generic netlink); else one read (the route engine).
    nl::Received recv(bool peek_first = true) {
        return nl::recv_datagram(stream, "test", nl::RecvBuffer{buf, size, __FILE__, peek_first}, loss);
    }

    int fd = -1;
    uint32_t portid = 0;
    csock *stream = nullptr;
    uint8_t *buf = nullptr;
    size_t size = 256;
    nl::LossCounters loss{};
};

TEST_F(TransportRecv, BufferGrowsToTheDatagram) {
    ask_lo();
    ruztest::LogCapture log;
    const nl::Received r = recv();
    ASSERT_EQ(r.status, nl::RecvStatus::kData);
    EXPECT_FALSE(r.truncated);
    ASSERT_GT(r.datagram.size(), 256u) << "lo's link message is longer than the buffer was";
    EXPECT_EQ(size, nl::kRecvBufMin);
    nl::MsgCursor c(r.datagram);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.get().header.nlmsg_type, RTM_NEWLINK);
    EXPECT_EQ(c.get().header.nlmsg_len, r.datagram.size()) << "one whole message";
    EXPECT_EQ(stream->rx_packets, 1u);
    EXPECT_EQ(stream->rx_bytes, r.datagram.size());
    EXPECT_EQ(recv().status, nl::RecvStatus::kEmpty);
    EXPECT_EQ(loss.msg_trunc, 0u);
    EXPECT_EQ(log.joined(), "");
}

// One read: the datagram longer than the buffer comes cut and counted, the bytes that arrived are
// kept, and the buffer has grown for the next one.
TEST_F(TransportRecv, OneReadCutsALongerDatagramAndGrowsForTheNext) {
    ask_lo();
    ruztest::LogCapture log;
    std::vector<uint8_t> head;
    {
        const nl::Received r = recv(false);
        ASSERT_EQ(r.status, nl::RecvStatus::kData);
        EXPECT_TRUE(r.truncated);
        ASSERT_EQ(r.datagram.size(), 256u);
        head.assign(r.datagram.begin(), r.datagram.end());
    }
    EXPECT_EQ(size, nl::kRecvBufMin);
    EXPECT_EQ(loss.msg_trunc, 1u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"test: error: message truncated"});
    EXPECT_EQ(recv(false).status, nl::RecvStatus::kEmpty) << "the datagram is gone";
    ask_lo();
    const nl::Received r = recv(false);
    ASSERT_EQ(r.status, nl::RecvStatus::kData);
    EXPECT_FALSE(r.truncated);
    ASSERT_GT(r.datagram.size(), 256u);
    nl::MsgCursor c(r.datagram);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.get().header.nlmsg_len, r.datagram.size()) << "one whole message";
    // The cut copy held the same first bytes past the header (the sequence number is the same).
    // qemu user mode converts only whole messages, so the cut one reaches the guest unconverted.
    if (!ruztest::kUnderQemu) {
        EXPECT_TRUE(std::equal(head.begin() + sizeof(nlmsghdr), head.end(), r.datagram.begin() + sizeof(nlmsghdr)));
    }
    EXPECT_EQ(loss.msg_trunc, 1u);
}

TEST_F(TransportRecv, CutWhenTheBufferCannotGrow) {
    ask_lo();
    ruztest::LogCapture log;
    slab_fail_nth(1);
    const nl::Received r = recv();
    slab_fail_nth(0);
    ASSERT_EQ(r.status, nl::RecvStatus::kData);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.datagram.size(), 256u);
    EXPECT_EQ(size, 256u);
    EXPECT_EQ(loss.msg_trunc, 1u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"test: error: message truncated"});
    EXPECT_EQ(recv().status, nl::RecvStatus::kEmpty) << "the datagram is gone";
}

TEST_F(TransportRecv, OnlyTheKernelIsHeard) {
    int other = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(other, 0);
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&self), sizeof self), 0);
    const nc::Bytes forged = nc::Msg(NLMSG_DONE, 0, 1, 0).bytes();
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = portid;
    ASSERT_EQ(sendto(other, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(forged.size()));
    close(other);
    ruztest::LogCapture log;
    EXPECT_EQ(recv().status, nl::RecvStatus::kSkipped);
    EXPECT_EQ(stream->rx_packets, 1u) << "counted as read";
    EXPECT_EQ(recv().status, nl::RecvStatus::kEmpty);
    EXPECT_EQ(log.joined(), "");
}

}  // namespace
