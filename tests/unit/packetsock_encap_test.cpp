// ATM encapsulation steps run by a packet socket over a datagram socket pair: the header comes off
// received packets (checked, logged when it differs) and goes on packets to send.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <ruzovivirevo/packetsock.h>
#include <ulkcsock.h>

#include "packet/packetsock.h"
#include "ruztest.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Filled by the receive callback below and emptied in SetUp, so a test sees only the frames
// delivered in its own run.
std::vector<Bytes> g_frames;

// The callback owns the packet it is given: it copies the bytes out and frees it. Without the
// free, the packet count compared in TearDown would no longer balance.
void on_recv(csock *, Packet *p) {
    g_frames.emplace_back(p->data, p->data + p->len);
    PacketFree(p);
}

struct Encap {
    int code;
    const char *name;  // null: no header
    Bytes header;
};

// The names are compared letter for letter with the log text. The HeaderCodes suite picks rows by
// index, so a row added or moved here has to be followed there.
const Encap kEncaps[] = {
    {1, "RFC2684LLCBRDIGE", {0xAA, 0xAA, 0x03, 0x00, 0x80, 0xC2, 0x00, 0x07, 0x00, 0x00}},
    {2, "RFC2364", {0xFE, 0xFE, 0x03, 0xCF}},
    {3, nullptr, {}},
    {4, "RFC2684IPNLPID", {0xFE, 0xFE, 0x03, 0xCC}},
    {5, "RFC2684IPSNAP", {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00}},
    {6, nullptr, {}},
};

TEST(AtmEncap, HeaderLengthPerCode) {
    for (const Encap &e : kEncaps) {
        SCOPED_TRACE(e.code);
        EXPECT_EQ(atmencap_len(e.code), static_cast<int>(e.header.size()));
    }
    // Codes outside the table, negative ones included, have length 0, just like the table's codes
    // without a header.
    for (int code : {0, 7, -1, 255}) EXPECT_EQ(atmencap_len(code), 0) << code;
}

class EncapStep : public ::testing::TestWithParam<Encap> {
protected:
    void SetUp() override {
        // Taken before the socket exists, so that the comparison in TearDown also covers packets
        // held by the socket itself.
        packets_ = PacketsAllocated();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
        peer_ = sv[1];
        g_frames.clear();
        s_ = packetsock_creat(sv[0], "atm", 1556, ruz::packetsock_encap_trim(GetParam().code), on_recv, nullptr, 0);
        ASSERT_NE(s_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp failed, and s_ may then still be null.
        if (s_) csock_fastclose(s_);
        ruztest::pump_for(0);
        close(peer_);
        EXPECT_EQ(PacketsAllocated(), packets_);
    }
    // Sends bytes from the peer and waits until the packet socket has read them.
    void deliver(const Bytes &b) {
        // A datagram socket keeps message borders, so one send is one packet and a single call
        // below reads it whole.
        ASSERT_EQ(send(peer_, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
        // A packet at least as long as the header returns 1, a shorter one 0. Codes without a
        // header have size 0 here, so every length passes for them.
        EXPECT_EQ(packetsock_handle_one_packet(s_), b.size() >= GetParam().header.size() ? 1 : 0);
    }

    ruztest::LogCapture log_;
    csock *s_ = nullptr;
    int peer_ = -1;
    int packets_ = 0;
};

TEST_P(EncapStep, MatchingHeaderComesOffSilently) {
    const Encap &e = GetParam();
    const Bytes payload = {0x45, 0x00, 0x00, 0x1C, 0xDE, 0xAD};
    Bytes frame = e.header;
    frame.insert(frame.end(), payload.begin(), payload.end());
    deliver(frame);
    ASSERT_EQ(g_frames.size(), 1u);
    EXPECT_EQ(g_frames[0], payload);
    EXPECT_EQ(log_.lines().size(), 0u) << log_.joined();
}

// The codes with a header.
class EncapHeader : public EncapStep {};

TEST_P(EncapHeader, ShortPacketIsDropped) {
    const Encap &e = GetParam();
    // One byte less than the header, the longest packet that is still too short: 9 bytes for code
    // 1, 3 for code 2.
    deliver(Bytes(e.header.begin(), e.header.end() - 1));
    EXPECT_TRUE(g_frames.empty());
    EXPECT_EQ(log_.count(std::string("packet_trim_") + e.name + ": received packet to small"), 1) << log_.joined();
    EXPECT_EQ(log_.count("atm: packetsock_handle_one_packet: packet trim failed"), 1) << log_.joined();
}

TEST_P(EncapHeader, MismatchingHeaderIsLoggedAndStillDelivered) {
    const Encap &e = GetParam();
    Bytes frame = e.header;
    // The third byte is 0x03 in each header, so it becomes 0xFC. The header still comes off by
    // length, leaving just the 0x77 pushed next.
    frame[2] ^= 0xFF;
    frame.push_back(0x77);
    deliver(frame);
    ASSERT_EQ(g_frames.size(), 1u);
    EXPECT_EQ(g_frames[0], Bytes{0x77});
    ASSERT_EQ(log_.lines().size(), 1u) << log_.joined();
    const std::string want = std::string("packet_trim_") + e.name + ": LLC mismatch ";
    // rfind with position 0 tests for a prefix; the rest of the line is the dump checked below.
    EXPECT_EQ(log_.lines()[0].rfind(want, 0), 0u) << log_.lines()[0];
    char hex[8];
    snprintf(hex, sizeof hex, "%02x", frame[2]);
    // The dump shows the received bytes, not the expected ones: for code 1 the text sought is
    // "0000: aa aa fc".
    EXPECT_NE(log_.lines()[0].find(std::string("0000: ") + (e.header[0] == 0xAA ? "aa aa " : "fe fe ") + hex),
              std::string::npos)
        << log_.lines()[0];
}

TEST_P(EncapStep, HeaderGoesOnWhenSending) {
    const Encap &e = GetParam();
    const Bytes payload = {1, 2, 3, 4, 5};
    Packet *p = PacketMalloc(static_cast<int>(payload.size()));
    ASSERT_NE(p, nullptr);
    memcpy(p->data, payload.data(), payload.size());
    // The send takes over the packet: the test doesn't free it, and TearDown still expects the
    // count to balance.
    EXPECT_EQ(packetsock_send(s_, p), 0);
    Bytes got(64);
    // The datagram must already be waiting when the send returns; with MSG_DONTWAIT a missing one
    // fails the test instead of blocking it.
    ssize_t n = recv(peer_, got.data(), got.size(), MSG_DONTWAIT);
    ASSERT_GE(n, 0);
    got.resize(static_cast<size_t>(n));
    Bytes want = e.header;
    want.insert(want.end(), payload.begin(), payload.end());
    EXPECT_EQ(got, want);
    // The counter includes the header: 10 + 5 = 15 bytes for code 1, 5 for code 3.
    EXPECT_EQ(s_->tx_bytes, want.size());
}

std::string code_name(const ::testing::TestParamInfo<Encap> &i) { return "code" + std::to_string(i.param.code); }

INSTANTIATE_TEST_SUITE_P(EveryCode, EncapStep, ::testing::ValuesIn(kEncaps), code_name);
// Rows without a header must stay out: their name is null, and the short packet test steps back
// one from the end of the header.
INSTANTIATE_TEST_SUITE_P(HeaderCodes, EncapHeader,
                         ::testing::Values(kEncaps[0], kEncaps[1], kEncaps[3], kEncaps[4]), code_name);

}  // namespace

// The ATM opener's step and capture type per code: the header codes take their step, 3 and 6 none.
TEST(AtmOpener, StepAndCaptureTypePerCode) {
    struct Case {
        int code;
        bool step;
        uint32_t capturetype;
    };
    const Case cases[] = {{1, true, 0}, {2, true, 0}, {3, false, 2}, {4, true, 0}, {5, true, 0}, {6, false, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        // A fresh, zeroed choice for each code, so a value left from the previous row can't
        // satisfy the checks.
        ruz::AtmEncapChoice choice{};
        ASSERT_TRUE(ruz::atmpvc_encap(c.code, &choice));
        EXPECT_EQ(choice.trim, ruz::packetsock_encap_trim(c.code));
        EXPECT_EQ(choice.trim != nullptr, c.step);
        EXPECT_EQ(choice.capturetype, c.capturetype);
    }
    ruz::AtmEncapChoice choice{};
    for (int code : {0, 7, -1}) EXPECT_FALSE(ruz::atmpvc_encap(code, &choice)) << code;
}

// Both directions alike; only CBR and VBR take the cell rate, as maximum, normal and minimum PCR.
TEST(AtmOpener, QualityOfServicePerTrafficClass) {
    struct Case {
        uint8_t cls;
        int pcr, want_pcr;
    };
    // The last two rows give a rate with classes that don't use it; 99 must come out as 0, as 5000
    // does for UBR.
    const Case cases[] = {{ATM_UBR, 5000, 0}, {ATM_CBR, 5000, 5000}, {ATM_VBR, 1234, 1234}, {0, 99, 0}, {4, 99, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.cls));
        const atm_qos q = ruz::atmpvc_qos(c.cls, c.pcr);
        EXPECT_EQ(q.aal, ATM_AAL5);
        for (const atm_trafprm &tp : {q.txtp, q.rxtp}) {
            EXPECT_EQ(tp.traffic_class, c.cls);
            EXPECT_EQ(tp.max_sdu, 1528);
            EXPECT_EQ(tp.max_pcr, c.want_pcr);
            EXPECT_EQ(tp.pcr, c.want_pcr);
            EXPECT_EQ(tp.min_pcr, c.want_pcr);
            EXPECT_EQ(tp.max_cdv, 0);
            EXPECT_EQ(tp.icr, 0u);
        }
    }
}
