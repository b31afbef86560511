// The openers' nine kernel programs as data: every instruction as listed (code, jt, jf, k), and the
// two templates keep the last value their openers wrote, also when the opener then fails.
#include <gtest/gtest.h>

#include <linux/filter.h>
#include <vector>

#include <ruzovivirevo/packetsock.h>
#include <ulkcsock.h>

#include "packet/packetsock.h"
#include "ruztest.h"

namespace {

struct Insn {
    uint16_t code;
    uint8_t jt, jf;
    uint32_t k;
};

using Program = std::vector<Insn>;

// The listing, program by program.
const Program kListing[9] = {
    {// 0: IPv4 UDP to port 4711, not a later fragment
     {0x28, 0, 0, 0x0C}, {0x15, 0, 8, 0x800}, {0x30, 0, 0, 0x17}, {0x15, 0, 6, 0x11}, {0x28, 0, 0, 0x14},
     {0x45, 4, 0, 0x1FFF}, {0xB1, 0, 0, 0x0E}, {0x48, 0, 0, 0x10}, {0x15, 0, 1, 0x1267}, {0x06, 0, 0, 0x614},
     {0x06, 0, 0, 0}},
    {// 1: Ethernet OAM
     {0x28, 0, 0, 0x0C}, {0x15, 0, 2, 0x8809}, {0x30, 0, 0, 0x0E}, {0x15, 5, 6, 0x03}, {0x15, 0, 5, 0x8100},
     {0x28, 0, 0, 0x10}, {0x15, 0, 3, 0x8809}, {0x30, 0, 0, 0x12}, {0x15, 0, 1, 0x03}, {0x06, 0, 0, 0x614},
     {0x06, 0, 0, 0}},
    {// 2: CFM
     {0x28, 0, 0, 0x0C}, {0x15, 3, 0, 0x8902}, {0x15, 0, 3, 0x8100}, {0x28, 0, 0, 0x10}, {0x15, 0, 1, 0x8902},
     {0x06, 0, 0, 0x614}, {0x06, 0, 0, 0}},
    {// 3: untagged; instruction 1 falls through to the type test, so that a tag in the frame
     // also keeps a frame out
     {0x30, 0, 0, 0xFFFFF030}, {0x15, 3, 0, 0x01}, {0x28, 0, 0, 0x0C}, {0x15, 1, 0, 0x8100}, {0x06, 0, 0, 0x614},
     {0x06, 0, 0, 0}},
    {// 4: tagged
     {0x30, 0, 0, 0xFFFFF030}, {0x15, 2, 0, 0x01}, {0x28, 0, 0, 0x0C}, {0x15, 0, 1, 0x8100}, {0x06, 0, 0, 0x614},
     {0x06, 0, 0, 0}},
    {// 5: VLAN 7
     {0x30, 0, 0, 0xFFFFF030}, {0x15, 0, 3, 0x01}, {0x28, 0, 0, 0xFFFFF02C}, {0x54, 0, 0, 0xFFF}, {0x15, 5, 6, 0x07},
     {0x28, 0, 0, 0x0C}, {0x15, 0, 4, 0x8100}, {0x28, 0, 0, 0x0E}, {0x54, 0, 0, 0xFFF}, {0x15, 0, 1, 0x07},
     {0x06, 0, 0, 0x614}, {0x06, 0, 0, 0}},
    {// 6: IPv4, PPPoE session, ARP, PPPoE discovery
     {0x28, 0, 0, 0x0C}, {0x15, 3, 0, 0x800}, {0x15, 2, 0, 0x8864}, {0x15, 1, 0, 0x806}, {0x15, 0, 1, 0x8863},
     {0x06, 0, 0, 0x614}, {0x06, 0, 0, 0}},
    {// 7: IPv4, ARP
     {0x28, 0, 0, 0x0C}, {0x15, 1, 0, 0x800}, {0x15, 0, 1, 0x806}, {0x06, 0, 0, 0x614}, {0x06, 0, 0, 0}},
    {// 8: PPPoE
     {0x28, 0, 0, 0x0C}, {0x15, 1, 0, 0x8864}, {0x15, 0, 1, 0x8863}, {0x06, 0, 0, 0x614}, {0x06, 0, 0, 0}},
};

Program program(int n) {
    Program p;
    const sock_fprog &f = ruz::packetsock_fprogs[n];
    for (unsigned i = 0; i < f.len; ++i) p.push_back({f.filter[i].code, f.filter[i].jt, f.filter[i].jf, f.filter[i].k});
    return p;
}

bool operator==(const Insn &a, const Insn &b) { return a.code == b.code && a.jt == b.jt && a.jf == b.jf && a.k == b.k; }

void PrintTo(const Insn &i, std::ostream *os) {
    *os << "{0x" << std::hex << i.code << ", " << std::dec << int(i.jt) << ", " << int(i.jf) << ", 0x" << std::hex
        << i.k << "}";
}

// Runs first: the templates are process-wide and the template test below rewrites them.
TEST(PacketsockPrograms, EveryInstructionAsListed) {
    for (int n = 0; n < 9; ++n) {
        SCOPED_TRACE("program " + std::to_string(n));
        EXPECT_EQ(program(n), kListing[n]);
    }
}

TEST(PacketsockPrograms, TemplatesKeepTheLastValueWritten) {
    ruztest::LogCapture log;
    const int packets = PacketsAllocated();
    // No such interface: the openers fail after the point where they write their template (the
    // VLAN opener before it starts, the UDP opener only once bound, i.e. not at all here).
    EXPECT_EQ(packetsock_open_ethervlan_id("ruz-none0", 0x1007, nullptr, nullptr), nullptr);
    EXPECT_EQ(packetsock_open_udp("ruz-none0", 67, nullptr, nullptr), nullptr);
    Program vlan = kListing[5];
    EXPECT_EQ(program(5), vlan);  // 0x1007 & 0xFFF is the template's own 7
    EXPECT_EQ(packetsock_open_ethervlan_id("ruz-none0", 12, nullptr, nullptr), nullptr);
    vlan[4].k = vlan[9].k = 12;
    EXPECT_EQ(program(5), vlan);
    EXPECT_EQ(packetsock_open_ethervlan_id("ruz-none0", 0xFFFF, nullptr, nullptr), nullptr);
    vlan[4].k = vlan[9].k = 0xFFF;
    EXPECT_EQ(program(5), vlan);
    EXPECT_EQ(program(0), kListing[0]);
    // Each failure is logged once, under the opener's message name and the stream's name.
    EXPECT_EQ(log.count_containing("packetsock_open_ethervlan: ruz-none0: "), 3) << log.joined();
    EXPECT_EQ(log.count_containing("packetsock_open_udp: ruz-none0:udp:67: "), 1) << log.joined();
    EXPECT_EQ(PacketsAllocated(), packets);
}

}  // namespace
