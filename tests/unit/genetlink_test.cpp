// The generic netlink client's receive walk, family table, requests and texts, driven by crafted
// datagrams fed to the walk (no generic netlink socket: the suite also runs under qemu-mips, which
// does not translate generic netlink). The receive function and the send path run on a Unix
// datagram socket pair standing in for the socket.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <linux/genetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ruzovivirevo/genetlink.h>
#include <ulkcsock.h>

#include "genetlink/ctx.h"
#include "nlcraft.h"
#include "nlevents.h"
#include "ruztest.h"

using namespace ruz;
namespace nc = nlcraft;

namespace {

using Lines = std::vector<std::string>;

// What the handlers saw: "<handler> <type> <seq>".
Lines calls;
int handler_a(const nlmsghdr *m) {
    calls.push_back("a " + std::to_string(m->nlmsg_type) + " " + std::to_string(m->nlmsg_seq));
    return 0;
}
int handler_b(const nlmsghdr *m) {
    calls.push_back("b " + std::to_string(m->nlmsg_type) + " " + std::to_string(m->nlmsg_seq));
    return 0;
}
// Closes the client from inside the walk, as a real handler may. The sequence number is logged
// first, and the walk must then leave the rest of the datagram alone.
int handler_exit(const nlmsghdr *m) {
    calls.push_back("exit " + std::to_string(m->nlmsg_seq));
    genetlink_exit();
    return 0;
}

class Client : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        ctx = genetlink_ctx_get();
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(ctx->stream, nullptr);
        // No netlink socket assigns a port id here, so a fixed one is set; crafted answers must
        // carry 777 to match a recorded request.
        ctx->portid = 777;
    }
    void TearDown() override {
        genetlink_exit();
        // With a socket, the exit completes only once the event loop has run the stream's close
        // callback, so the loop is pumped before the context is checked and reset. Without the
        // wait, the reset would drop a stream whose close is still pending.
        EXPECT_TRUE(ruztest::pump_until([] { return genetlink_is_exit_complete() == 1; }));
        EXPECT_EQ(ctx->families, nullptr);
        EXPECT_EQ(ctx->requests, nullptr);
        EXPECT_EQ(slab_blocks_in_use(kGenlSource), 0) << "client records left";
        *ctx = genetlink_ctx{};
    }
    void feed(const nc::Bytes &d) { genetlink_dispatch_datagram(ctx, "genetlink", nl::Bytes(d.data(), d.size())); }
    // Records a request as the send path does, with sequence number seq.
    void request(uint32_t seq, const char *text) {
        nlmsghdr h{};
        h.nlmsg_seq = seq;
        h.nlmsg_pid = ctx->portid;
        ASSERT_EQ(ge_sentreq_remember(ctx, h, text), 0);
    }
    std::vector<uint32_t> outstanding() const {
        std::vector<uint32_t> seqs;
        for (ge_sentreq *r = ctx->requests; r; r = r->next) seqs.push_back(r->request.nlmsg_seq);
        return seqs;
    }
    std::string dump() const {
        std::string s;
        genetlink_dump_families(nlevents::print_to_string, &s);
        return s;
    }
    // A Unix datagram socket pair as the client's socket: [0] is the client's, [1] the peer.
    void fake_socket() {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
        // Hooks the client's own receive function to pair[0], with gone as the close callback that
        // lets an exit complete.
        ctx->stream = csock_add_fd(pair[0], "genetlink", genetlink_read, nullptr, nullptr, nullptr, gone, nullptr);
        ASSERT_NE(ctx->stream, nullptr);
    }
    // Runs when the stream is closed and clears what an exit is waiting for. The comparison keeps
    // the callback of an older stream from wiping a newer one.
    static void gone(csock *s, void *) {
        genetlink_ctx *c = genetlink_ctx_get();
        if (c->stream == s) {
            c->stream = nullptr;
            c->closing = 0;
        }
    }
    genetlink_ctx *ctx = nullptr;
    int pair[2] = {-1, -1};
};

TEST_F(Client, WalkTexts) {
    struct Case {
        const char *what;
        nc::Bytes datagram;
        Lines log;
    } cases[] = {
        {"10-byte datagram", nc::Bytes(10), {"genetlink: error: data remain size 10"}},
        {"length past the datagram",
         [] {
             nc::Bytes d = nc::genl_msg(40, 1);
             const uint32_t len = 200;  // nlmsg_len
             std::memcpy(d.data(), &len, sizeof len);
             return d;
         }(),
         {"genetlink: error: data remain size 20"}},
        {"short tail after a message", nc::cat({nc::genl_msg(40, 1), nc::Bytes(8)}),
         {"genetlink: error: data remain size 8"}},
        // The error texts are the C library's own.
        {"acknowledgement without request", nc::error(99, 777, 0),
         {"genetlink: request not found for NLMSG_ERROR: 0 (" + std::string(strerror(0)) + ")",
          "genetlink: no request found for ack"}},
        {"error without request", nc::error(99, 777, -EIO),
         {"genetlink: request not found for NLMSG_ERROR: " + std::to_string(EIO) + " (" + strerror(EIO) + ")",
          "genetlink: no request found for error: " + std::string(strerror(EIO))}},
        {"error shorter than 36 bytes",
         nc::cat({[] {
                      int32_t err = -1;
                      nc::Msg m(NLMSG_ERROR);
                      m.body(err);
                      return m.bytes();
                  }(),
                  nc::error(99, 777, 0)}),
         {"genetlink: error: message truncated"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ruztest::LogCapture log;
        feed(c.datagram);
        EXPECT_EQ(log.lines(), c.log);
    }
}

TEST_F(Client, AnswersCompleteTheirRequests) {
    struct Case {
        int error;
        Lines log;
    } cases[] = {
        {0, {}},
        {-17, {}},  // EEXIST and ENODEV: silently done
        {-19, {}},
        {-1, {"genetlink: set thing: Operation not permitted"}},
        {-22, {"genetlink: set thing: Invalid argument"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        request(5, "set thing");
        request(6, "other");
        ruztest::LogCapture log;
        feed(nc::error(5, 777, c.error));
        EXPECT_EQ(log.lines(), c.log);
        EXPECT_EQ(outstanding(), std::vector<uint32_t>{6});
        feed(nc::error(6, 777, 0));
        EXPECT_EQ(outstanding(), std::vector<uint32_t>{});
    }
    // The port id takes part in the match.
    request(7, "x");
    ruztest::LogCapture log;
    feed(nc::error(7, 778, 0));
    EXPECT_EQ(outstanding(), std::vector<uint32_t>{7});
    feed(nc::error(7, 777, 0));
    EXPECT_EQ(outstanding(), std::vector<uint32_t>{});
}

TEST_F(Client, WhatEndsADatagram) {
    struct Case {
        const char *what;
        nc::Bytes datagram;
        // The second message of each datagram acknowledges request 2, so a 2 left over means that
        // the walk stopped at the first message. An acknowledgement lets it go on only with
        // NLM_F_MULTI set; an error ends it even with that flag.
        std::vector<uint32_t> left;  // of requests 1 and 2
    } cases[] = {
        {"acknowledgement in a multipart answer: on", nc::cat({nc::error(1, 777, 0, NLM_F_MULTI), nc::error(2, 777, 0)}),
         {}},
        {"plain acknowledgement: the rest is ignored", nc::cat({nc::error(1, 777, 0), nc::error(2, 777, 0)}), {2}},
        {"error: the rest is ignored", nc::cat({nc::error(1, 777, -17, NLM_F_MULTI), nc::error(2, 777, 0)}), {2}},
        {"end of a dump: its request is done, the rest ignored", nc::cat({nc::done(1, 777), nc::error(2, 777, 0)}),
         {2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        request(1, "one");
        request(2, "two");
        ruztest::LogCapture log;
        feed(c.datagram);
        EXPECT_EQ(outstanding(), c.left);
        EXPECT_EQ(log.joined(), "");
        // Drops a request 2 that was left over; otherwise the next case would find it twice.
        // Without a socket the client can be used again at once.
        genetlink_exit();
    }
}

TEST_F(Client, AnnouncementsFillTheTable) {
    // A group without an id is passed over, and just one group is kept: of nameonly, first and
    // second the record takes first with id 7.
    feed(nc::genl_family(CTRL_CMD_NEWFAMILY, 30, "fam_a", {{"nameonly", 0}, {"first", 7}, {"second", 8}}));
    genetlink_family_info info{};
    ASSERT_EQ(genetlink_get_family_info(&info, "fam_a"), 0);
    EXPECT_EQ(info.id, 30u);
    EXPECT_EQ(info.version, 1u);
    EXPECT_EQ(info.hdrsize, 0u);
    EXPECT_EQ(info.maxattr, 7u);
    EXPECT_EQ(ctx->families->mcast_id, 7u) << "the first group that carries an id";
    EXPECT_STREQ(ctx->families->mcast_name, "first");

    // Announced again (new version, no group): one record, the handler stays, the group name too.
    EXPECT_EQ(genetlink_register_nlmsg_handler("fam_a", handler_a), 0);
    feed(nc::genl_family(CTRL_CMD_NEWFAMILY, 30, "fam_a", {}, 0, 3));
    ASSERT_NE(ctx->families, nullptr);
    EXPECT_EQ(ctx->families->next, nullptr);
    EXPECT_EQ(ctx->families->version, 3u);
    EXPECT_EQ(ctx->families->mcast_id, 0u);
    EXPECT_STREQ(ctx->families->mcast_name, "first");
    feed(nc::cat({nc::genl_msg(30, 1, 11), nc::genl_msg(31, 1, 12), nc::genl_msg(30, 2, 13)}));
    EXPECT_EQ(calls, (Lines{"a 30 11", "a 30 13"}));

    // A controller message without all five attributes is no announcement: it goes to the
    // controller family's handler like any other of its messages.
    feed(nc::genl_family(CTRL_CMD_NEWFAMILY, 16, "nlctrl"));
    ASSERT_EQ(genetlink_register_nlmsg_handler("nlctrl", handler_b), 0);
    calls.clear();
    // Each round leaves out one required attribute. The message must not create a record for
    // fam_c, and since its type is 16 it reaches handler_b, once per round: five calls.
    for (uint16_t omit : {CTRL_ATTR_FAMILY_ID, CTRL_ATTR_FAMILY_NAME, CTRL_ATTR_VERSION, CTRL_ATTR_HDRSIZE,
                          CTRL_ATTR_MAXATTR}) {
        SCOPED_TRACE(omit);
        feed(nc::genl_family(CTRL_CMD_NEWFAMILY, 32, "fam_c", {}, omit));
        EXPECT_EQ(genetlink_get_family_info(&info, "fam_c"), -1);
    }
    EXPECT_EQ(calls, Lines(5, "b 16 0"));
    EXPECT_EQ(genetlink_register_nlmsg_handler("fam_c", handler_a), -1) << "only learnt families";
}

TEST_F(Client, NamesAreComparedOverSixteenCharacters) {
    feed(nc::genl_family(CTRL_CMD_NEWFAMILY, 30, "abcdefghijklmnopqrst"));
    genetlink_family_info info{};
    // Only the first 16 characters count, on both sides. The 20-letter name is stored as a to p,
    // so asking with XYZ after the p matches, while the 15-letter name ends where the record has a
    // p.
    EXPECT_EQ(genetlink_get_family_info(&info, "abcdefghijklmnop"), 0);
    EXPECT_EQ(genetlink_get_family_info(&info, "abcdefghijklmnopXYZ"), 0);
    EXPECT_EQ(genetlink_get_family_info(&info, "abcdefghijklmno"), -1);
    EXPECT_STREQ(ctx->families->name, "abcdefghijklmnop");
}

// A family the kernel withdraws matches nothing any more; its record and handler wait for it.
TEST_F(Client, WithdrawnFamilyMatchesNothing) {
    feed(nc::genl_family(CTRL_CMD_NEWFAMILY, 30, "fam_a", {{"ev", 9}}));
    ASSERT_EQ(genetlink_register_nlmsg_handler("fam_a", handler_a), 0);
    feed(nc::genl_family(CTRL_CMD_DELFAMILY, 30, "fam_a", {{"ev", 9}}));
    genetlink_family_info info{};
    EXPECT_EQ(genetlink_get_family_info(&info, "fam_a"), -1);
    // The withdrawn record still exists, since its handler is to survive, but lookup, dump and
    // membership all have to skip it.
    EXPECT_EQ(dump(), "");
    {
        ruztest::LogCapture log;
        EXPECT_EQ(genetlink_add_membership("fam_a", "ev"), -1);
        EXPECT_EQ(log.lines(), Lines{"genetlink_add_membership: family fam_a not found"});
    }
    // Another family gets the id: its messages are its own.
    feed(nc::genl_family(CTRL_CMD_NEWFAMILY, 30, "fam_b"));
    ASSERT_EQ(genetlink_register_nlmsg_handler("fam_b", handler_b), 0);
    // Id 30 now means fam_b. If the withdrawn record still matched its old id, handler_a could be
    // called with another family's message.
    feed(nc::genl_msg(30, 1, 1));
    // The old family comes back under a new id and finds its handler.
    feed(nc::genl_family(CTRL_CMD_NEWFAMILY, 31, "fam_a", {{"ev", 9}}));
    feed(nc::cat({nc::genl_msg(30, 1, 2), nc::genl_msg(31, 1, 3)}));
    EXPECT_EQ(calls, (Lines{"b 30 1", "b 30 2", "a 31 3"}));
    ASSERT_EQ(genetlink_get_family_info(&info, "fam_a"), 0);
    EXPECT_EQ(info.id, 31u);

    // A withdrawal naming another id than the family's current one changes nothing.
    feed(nc::genl_family(CTRL_CMD_DELFAMILY, 30, "fam_a"));
    EXPECT_EQ(genetlink_get_family_info(&info, "fam_a"), 0);
    // A withdrawal that was missed: the announcement of a new family with the same id is enough.
    feed(nc::genl_family(CTRL_CMD_NEWFAMILY, 31, "fam_c"));
    calls.clear();
    // fam_c has taken id 31 and has no handler, so no call may happen: one to handler_a would show
    // fam_a still holding the id.
    feed(nc::genl_msg(31, 1, 4));
    EXPECT_EQ(calls, Lines{});
    EXPECT_EQ(genetlink_get_family_info(&info, "fam_a"), -1);
}

TEST_F(Client, DumpFormat) {
    feed(nc::cat({nc::genl_family(CTRL_CMD_NEWFAMILY, 16, "nlctrl", {{"notify", 16}}, 0, 2, 10),
                  nc::genl_family(CTRL_CMD_NEWFAMILY, 30, "fam_a", {}, 0, 1, 123)}));
    // The name is padded to 16 characters and maxattr to two, which leaves a blank after a
    // one-digit value such as 7 and none after 123. The group part appears only for a family with
    // a group.
    EXPECT_EQ(dump(), "16: nlctrl           ver 2 hdrsiz 0 maxattr 10 mcast 16 (notify)\n"
                      "30: fam_a            ver 1 hdrsiz 0 maxattr 123\n");
    feed(nc::genl_family(CTRL_CMD_NEWFAMILY, 31, "fam_b", {}, 0, 1, 7));
    EXPECT_EQ(dump().substr(dump().rfind("31:")), "31: fam_b            ver 1 hdrsiz 0 maxattr 7 \n");
}

TEST_F(Client, MembershipTexts) {
    feed(nc::genl_family(CTRL_CMD_NEWFAMILY, 30, "fam_a", {{"first", 7}, {"second", 8}}));
    ruztest::LogCapture log;
    // The record keeps one group, here first, so second is not found although it was announced.
    // The third call gets past the lookup and fails at the socket, which does not exist.
    EXPECT_EQ(genetlink_add_membership("fam_a", "second"), -1);
    EXPECT_EQ(genetlink_add_membership("nope", "first"), -1);
    EXPECT_EQ(genetlink_add_membership("fam_a", "first"), -1) << "no socket";
    EXPECT_EQ(log.lines(), (Lines{"genetlink_add_membership: fam_a: group second: not found",
                                  "genetlink_add_membership: family nope not found",
                                  "genetlink_add_membership: fam_a: group first: add failed: Bad file descriptor"}));
}

TEST_F(Client, HandlerMayCloseTheClient) {
    fake_socket();
    feed(nc::genl_family(CTRL_CMD_NEWFAMILY, 30, "fam_a"));
    ASSERT_EQ(genetlink_register_nlmsg_handler("fam_a", handler_exit), 0);
    feed(nc::cat({nc::genl_msg(30, 1, 1), nc::genl_msg(30, 1, 2)}));
    // The first handler's exit drops the family records, so the walk has to notice it and stop;
    // going on to the second message could touch freed memory.
    EXPECT_EQ(calls, Lines{"exit 1"});
    EXPECT_EQ(ctx->families, nullptr);
}

TEST_F(Client, SendPath) {
    fake_socket();
    alignas(4) uint8_t buf[64];
    nl::MsgBuilder b(buf, 30, NLM_F_REQUEST, 0, 0);
    genlmsghdr g{};
    b.put_body(&g, sizeof g);
    auto *msg = static_cast<nlmsghdr *>(static_cast<void *>(buf));

    // A Unix socket takes no netlink address: the send fails, and the request goes with it.
    ruztest::LogCapture log;
    EXPECT_EQ(genetlink_send_request(msg, "req"), -1);
    EXPECT_EQ(msg->nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(msg->nlmsg_pid, 777u);
    // The send functions write flags, port id and sequence number into the caller's message.
    // Numbers start at 1 on a fresh context, and a failed send uses one up, so the next call gets
    // 2.
    EXPECT_EQ(msg->nlmsg_seq, 1u);
    EXPECT_EQ(genetlink_send_request_noack(msg, "x"), -1);
    EXPECT_EQ(msg->nlmsg_seq, 2u);
    EXPECT_EQ(log.lines(), Lines(2, "genetlink: sendto: failed: Invalid argument"));
    EXPECT_EQ(ctx->requests, nullptr);

    // The request cannot be remembered: nothing is sent.
    for (long nth : {1L, 2L}) {
        SCOPED_TRACE(nth);
        log.clear();
        // Remembering a request takes two allocations, and the nth one is made to fail. When the
        // second fails, the first must be released again, which the block count in TearDown
        // checks; the number in the text tells which step failed.
        slab_fail_nth(nth);
        EXPECT_EQ(genetlink_send_request(msg, "req"), -1);
        slab_fail_nth(0);
        EXPECT_EQ(log.lines(), Lines{"genetlink: can't remember: req (" + std::to_string(nth) + ")"});
        EXPECT_EQ(ctx->requests, nullptr);
    }

    // No socket, or closing: nothing is tried.
    genetlink_exit();
    log.clear();
    EXPECT_EQ(genetlink_send_request(msg, "req"), -1);
    EXPECT_TRUE(ruztest::pump_until([] { return genetlink_is_exit_complete() == 1; }));
    EXPECT_EQ(genetlink_send_request(msg, "req"), -1);
    EXPECT_EQ(log.joined(), "");
}

TEST_F(Client, ReceiveFunction) {
    fake_socket();
    // Datagrams from a Unix peer have no 12-byte netlink address: each is logged and skipped.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(send(pair[1], "abcd", 4, 0), 4);
    ruztest::LogCapture log;
    genetlink_read(ctx->stream, nullptr);
    EXPECT_EQ(log.lines(), Lines(4, "genetlink: sender address length error: length 0"))
        << "at most 4 datagrams per event-loop call";
    log.clear();
    genetlink_poll();
    EXPECT_EQ(log.lines(), Lines(2, "genetlink: sender address length error: length 0")) << "poll drains";

    // An empty datagram reads as end of file: the stream closes.
    log.clear();
    // recvmsg returns 0 for an empty datagram, the same as at end of file. The client closes by
    // itself here, as no genetlink_exit is called before the wait below.
    ASSERT_EQ(send(pair[1], "", 0, 0), 0);
    genetlink_poll();
    EXPECT_EQ(log.lines(), Lines{"genetlink: recvmsg EOF"});
    EXPECT_TRUE(ruztest::pump_until([] { return genetlink_is_exit_complete() == 1; }));
    close(pair[1]);
}

TEST_F(Client, ReadsNothingAfterExit) {
    fake_socket();
    ASSERT_EQ(send(pair[1], "abcd", 4, 0), 4);
    genetlink_exit();
    ruztest::LogCapture log;
    genetlink_poll();
    EXPECT_EQ(log.joined(), "");
    EXPECT_EQ(genetlink_is_exit_complete(), 0);
    EXPECT_TRUE(ruztest::pump_until([] { return genetlink_is_exit_complete() == 1; }));
    close(pair[1]);
}

using ClientDeathTest = Client;

TEST_F(ClientDeathTest, CorruptedMagicIsACrashReport) {
    feed(nc::genl_family(CTRL_CMD_NEWFAMILY, 30, "fam_a"));
    // The block runs in a child process, so the damaged magic never reaches this process and
    // TearDown can free the record normally. The pattern requires the validating function's name,
    // the value found and the block in the report.
    EXPECT_DEATH(
        {
            ctx->families->magic = 0x12345678;
            genetlink_dump_families(nlevents::print_to_string, nullptr);
        },
        "ge_family_validate.*genetlink: ge_family magic overwritten 0x12345678: block");
    // A request is validated when an answer searches the list, so the damage has to be in place
    // before the acknowledgement is fed.
    request(1, "x");
    EXPECT_DEATH(
        {
            ctx->requests->magic = 0x1234;
            feed(nc::error(1, 777, 0));
        },
        "ge_sentreq_validate.*genetlink: ge_sentreq magic overwritten 0x1234: block");
}

}  // namespace
