// The openers' kernel programs. Each accepts a frame by returning the bytes the kernel keeps of it
// (1556) and rejects it with 0. Offsets are those of an Ethernet frame: type at 12, and behind a
// 0x8100 tag the tag control information at 14 and the inner type at 16. Loads at SKF_AD_OFF +
// SKF_AD_VLAN_TAG_PRESENT / SKF_AD_VLAN_TAG read the tag the kernel took off the frame.
#include <linux/filter.h>

#include "packet/packetsock.h"

namespace ruz {
namespace {

constexpr uint32_t kAdVlanPresent = static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_VLAN_TAG_PRESENT);
constexpr uint32_t kAdVlanTag = static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_VLAN_TAG);
static_assert(kAdVlanPresent == 0xFFFFF030 && kAdVlanTag == 0xFFFFF02C);

constexpr sock_filter insn(uint16_t code, uint8_t jt, uint8_t jf, uint32_t k) { return sock_filter{code, jt, jf, k}; }

// 0: IPv4 UDP to one destination port (template: 4711, instruction 8), not a later fragment.
sock_filter prog_udp[] = {
    insn(BPF_LD | BPF_H | BPF_ABS, 0, 0, 12),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 8, 0x0800),
    insn(BPF_LD | BPF_B | BPF_ABS, 0, 0, 23),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 6, 17),
    insn(BPF_LD | BPF_H | BPF_ABS, 0, 0, 20),
    insn(BPF_JMP | BPF_JSET | BPF_K, 4, 0, 0x1FFF),
    insn(BPF_LDX | BPF_B | BPF_MSH, 0, 0, 14),
    insn(BPF_LD | BPF_H | BPF_IND, 0, 0, 16),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 4711),
    insn(BPF_RET | BPF_K, 0, 0, kFilterKeep),
    insn(BPF_RET | BPF_K, 0, 0, 0),
};

// 1: Ethernet OAM (slow protocols 0x8809, subtype 3), untagged or behind one 0x8100 tag.
sock_filter prog_efm[] = {
    insn(BPF_LD | BPF_H | BPF_ABS, 0, 0, 12),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 2, 0x8809),
    insn(BPF_LD | BPF_B | BPF_ABS, 0, 0, 14),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 5, 6, 3),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 5, 0x8100),
    insn(BPF_LD | BPF_H | BPF_ABS, 0, 0, 16),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 3, 0x8809),
    insn(BPF_LD | BPF_B | BPF_ABS, 0, 0, 18),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 3),
    insn(BPF_RET | BPF_K, 0, 0, kFilterKeep),
    insn(BPF_RET | BPF_K, 0, 0, 0),
};

// 2: CFM (0x8902), untagged or behind one 0x8100 tag.
sock_filter prog_cfm[] = {
    insn(BPF_LD | BPF_H | BPF_ABS, 0, 0, 12),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 3, 0, 0x8902),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 3, 0x8100),
    insn(BPF_LD | BPF_H | BPF_ABS, 0, 0, 16),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0x8902),
    insn(BPF_RET | BPF_K, 0, 0, kFilterKeep),
    insn(BPF_RET | BPF_K, 0, 0, 0),
};

// 3: untagged only: no tag in the metadata and type not 0x8100. Without a tag in the metadata
// the program goes on to the type test (jf 0): jumping straight to the accept would pass frames
// that carry their tag in the frame, such as this host's own tagged output.
sock_filter prog_untagged[] = {
    insn(BPF_LD | BPF_B | BPF_ABS, 0, 0, kAdVlanPresent),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 3, 0, 1),
    insn(BPF_LD | BPF_H | BPF_ABS, 0, 0, 12),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 0x8100),
    insn(BPF_RET | BPF_K, 0, 0, kFilterKeep),
    insn(BPF_RET | BPF_K, 0, 0, 0),
};

// 4: tagged only: a tag in the metadata, or type 0x8100.
sock_filter prog_tagged[] = {
    insn(BPF_LD | BPF_B | BPF_ABS, 0, 0, kAdVlanPresent),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 2, 0, 1),
    insn(BPF_LD | BPF_H | BPF_ABS, 0, 0, 12),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0x8100),
    insn(BPF_RET | BPF_K, 0, 0, kFilterKeep),
    insn(BPF_RET | BPF_K, 0, 0, 0),
};

// 5: one VLAN (template: 7, instructions 4 and 9): the id from the metadata when the kernel took
// the tag off, else from a 0x8100 tag in the frame.
sock_filter prog_vlan_id[] = {
    insn(BPF_LD | BPF_B | BPF_ABS, 0, 0, kAdVlanPresent),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 3, 1),
    insn(BPF_LD | BPF_H | BPF_ABS, 0, 0, kAdVlanTag),
    insn(BPF_ALU | BPF_AND | BPF_K, 0, 0, 0x0FFF),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 5, 6, 7),
    insn(BPF_LD | BPF_H | BPF_ABS, 0, 0, 12),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 4, 0x8100),
    insn(BPF_LD | BPF_H | BPF_ABS, 0, 0, 14),
    insn(BPF_ALU | BPF_AND | BPF_K, 0, 0, 0x0FFF),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 7),
    insn(BPF_RET | BPF_K, 0, 0, kFilterKeep),
    insn(BPF_RET | BPF_K, 0, 0, 0),
};

// 6: IPv4, PPPoE session, ARP, PPPoE discovery, tested in that order.
sock_filter prog_ether[] = {
    insn(BPF_LD | BPF_H | BPF_ABS, 0, 0, 12),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 3, 0, 0x0800),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 2, 0, 0x8864),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 0x0806),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0x8863),
    insn(BPF_RET | BPF_K, 0, 0, kFilterKeep),
    insn(BPF_RET | BPF_K, 0, 0, 0),
};

// 7: IPv4 or ARP.
sock_filter prog_etherip[] = {
    insn(BPF_LD | BPF_H | BPF_ABS, 0, 0, 12),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 0x0800),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0x0806),
    insn(BPF_RET | BPF_K, 0, 0, kFilterKeep),
    insn(BPF_RET | BPF_K, 0, 0, 0),
};

// 8: PPPoE session or discovery.
sock_filter prog_pppoe[] = {
    insn(BPF_LD | BPF_H | BPF_ABS, 0, 0, 12),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 0x8864),
    insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0x8863),
    insn(BPF_RET | BPF_K, 0, 0, kFilterKeep),
    insn(BPF_RET | BPF_K, 0, 0, 0),
};

template <size_t N>
constexpr sock_fprog fprog(sock_filter (&prog)[N]) {
    return sock_fprog{static_cast<unsigned short>(N), prog};
}

}  // namespace

sock_fprog packetsock_fprogs[9] = {
    fprog(prog_udp),      fprog(prog_efm),    fprog(prog_cfm),     fprog(prog_untagged), fprog(prog_tagged),
    fprog(prog_vlan_id),  fprog(prog_ether),  fprog(prog_etherip), fprog(prog_pppoe),
};

}  // namespace ruz
