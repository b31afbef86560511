// The filter printer: one line per classic BPF instruction, from a table of the opcodes the
// packet socket programs use, with the values each line format takes.
#include <linux/filter.h>
#include <stdint.h>

#include "export.h"
#include <ruzovivirevo/ethertrace.h>

namespace ruz {
namespace {

// What follows the index in a line's arguments.
enum class Args : uint8_t {
    none,       // index
    k,          // index, k, k (%ld as a signed 32-bit value)
    khex,       // index, k, k (%lx)
    // The target counts from the instruction after the jump: k = 3 at index 2 prints 6.
    jump,       // index, i + 1 + k, i + 1 + k
    // k comes twice because the format shows it once as the instruction's operand and once in the
    // explanation.
    cond_k,     // index, jt, jf, k, k, i + 1 + jt, i + 1 + jf
    cond_x,     // index, jt, jf, i + 1 + jt, i + 1 + jf
};

// Ties one opcode to its text. The conversions in format must agree in number, order and type with
// what args makes sock_fprog_show pass; a mismatch is undefined behaviour in a printf-style call,
// and the warning for non-literal formats is switched off around that call.
struct OpLine {
    uint16_t code;
    Args args;
    const char *format;
};

// Each code is the complete opcode, class, operation and mode bits together: 0x15 is BPF_JMP
// (0x05) | BPF_JEQ (0x10) | BPF_K (0x00). Codes are unique and the order of rows does not affect
// the search.
constexpr OpLine kOpLines[] = {
    {0x00, Args::k, "%02d: { BPF_LD|BPF_IMM, 0, 0, %ld },\t/* A = %ld */\n"},
    {0x01, Args::k, "%02d: { BPF_LDX|BPF_IMM, 0, 0, %ld },\t/* X = %ld */\n"},
    {0x02, Args::k, "%02d: { BPF_ST, 0, 0, %ld },\t/* MEM[%ld] = A */\n"},
    {0x03, Args::k, "%02d: { BPF_STX, 0, 0, %ld },\t/* MEM[%ld] = X */\n"},
    {0x04, Args::khex, "%02d: { BPF_ALU|BPF_ADD|BPF_K, 0, 0, 0x%lx },\t/* A += 0x%lx */\n"},
    {0x05, Args::jump, "%02d: { BPF_JMP|BPF_JA, 0, 0, %ld },\t/* PC = %ld */\n"},
    {0x06, Args::k, "%02d: { BPF_RET|BPF_K, 0, 0, %ld },\t/* RET(%ld) */\n"},
    {0x07, Args::none, "%02d: { BPF_MISC|BPF_TAX },\t/* X = A */\n"},
    {0x0c, Args::none, "%02d: { BPF_ALU|BPF_ADD|BPF_X },\t/* A += X */\n"},
    {0x14, Args::khex, "%02d: { BPF_ALU|BPF_SUB|BPF_K, 0, 0, 0x%lx },\t/* A -= 0x%lx */\n"},
    {0x15, Args::cond_k, "%02d: { BPF_JMP|BPF_JEQ|BPF_K, %u, %u, 0x%lx },\t/* PC = (A == 0x%lx) ? %d : %d */\n"},
    {0x16, Args::none, "%02d: { BPF_RET|BPF_A },\t/* RET(A) */\n"},
    {0x1c, Args::none, "%02d: { BPF_ALU|BPF_SUB|BPF_X },\t/* A -= X */\n"},
    {0x1d, Args::cond_x, "%02d: { BPF_JMP|BPF_JEQ|BPF_K, %u, %u },\t/* PC = (A == X) ? %d : %d */\n"},
    {0x20, Args::k, "%02d: { BPF_LD|BPF_W|BPF_ABS, 0, 0, %ld },\t/* A = ntohl(*((u32 *)data[%ld])) */\n"},
    {0x24, Args::khex, "%02d: { BPF_ALU|BPF_MUL|BPF_K, 0, 0, 0x%lx },\t/* A *= 0x%lx */\n"},
    {0x25, Args::cond_k, "%02d: { BPF_JMP|BPF_JGT|BPF_K, %u, %u, 0x%lx },\t/* PC = (A > 0x%lx) ? %d : %d */\n"},
    {0x28, Args::k, "%02d: { BPF_LD|BPF_H|BPF_ABS, 0, 0, %ld },\t/* A = ntohs(*((u16 *)data[%ld])) */\n"},
    {0x2c, Args::none, "%02d: { BPF_ALU|BPF_MUL|BPF_X },\t/* A *= X */\n"},
    {0x2d, Args::cond_x, "%02d: { BPF_JMP|BPF_JGT|BPF_K, %u, %u },\t/* PC = (A > X) ? %d : %d */\n"},
    {0x30, Args::k, "%02d: { BPF_LD|BPF_B|BPF_ABS, 0, 0, %ld },\t/* A = data[%ld] */\n"},
    {0x34, Args::khex, "%02d: { BPF_ALU|BPF_DIV|BPF_K, 0, 0, 0x%lx },\t/* A /= 0x%lx */\n"},
    {0x35, Args::cond_k, "%02d: { BPF_JMP|BPF_JGE|BPF_K, %u, %u, 0x%lx },\t/* PC = (A >= 0x%lx) ? %d : %d */\n"},
    {0x3c, Args::none, "%02d: { BPF_ALU|BPF_DIV|BPF_X },\t/* A /= X */\n"},
    {0x3d, Args::cond_x, "%02d: { BPF_JMP|BPF_JGE|BPF_K, %u, %u },\t/* PC = (A >= X) ? %d : %d */\n"},
    {0x40, Args::k, "%02d: { BPF_LD|BPF_W|BPF_IND, 0, 0, %ld },\t/* A = ntohs(*((u32 *)data[X+%ld])) */\n"},
    {0x44, Args::khex, "%02d: { BPF_ALU|BPF_OR|BPF_K, 0, 0, 0x%lx },\t/* A |= 0x%lx */\n"},
    {0x45, Args::cond_k, "%02d: { BPF_JMP|BPF_JSET|BPF_K, %u, %u, 0x%lx },\t/* PC = (A & 0x%lx) ? %d : %d */\n"},
    {0x48, Args::k, "%02d: { BPF_LD|BPF_H|BPF_IND, 0, 0, %ld },\t/* A = ntohs(*((u16 *)data[X+%ld])) */\n"},
    {0x4c, Args::none, "%02d: { BPF_ALU|BPF_OR|BPF_X },\t/* A |= X */\n"},
    {0x4d, Args::cond_x, "%02d: { BPF_JMP|BPF_JSET|BPF_K, %u, %u },\t/* PC = (A & X) ? %d : %d */\n"},
    {0x50, Args::k, "%02d: { BPF_LD|BPF_B|BPF_IND, 0, 0, %ld },\t/* A = data[X+%ld] */\n"},
    {0x54, Args::khex, "%02d: { BPF_ALU|BPF_AND|BPF_K, 0, 0, 0x%lx },\t/* A &= 0x%lx */\n"},
    {0x5c, Args::none, "%02d: { BPF_ALU|BPF_AND|BPF_X },\t/* A &= X */\n"},
    {0x60, Args::k, "%02d: { BPF_LD|BPF_MEM, 0, 0, %ld },\t/* A = MEM[%ld] */\n"},
    {0x61, Args::k, "%02d: { BPF_LDX|BPF_MEM, 0, 0, %ld },\t/* X = MEM[%ld] */\n"},
    {0x64, Args::khex, "%02d: { BPF_ALU|BPF_LSH|BPF_K, 0, 0, 0x%lx },\t/* A <<= 0x%lx */\n"},
    {0x6c, Args::none, "%02d: { BPF_ALU|BPF_LSH|BPF_X },\t/* A <<= X */\n"},
    {0x74, Args::khex, "%02d: { BPF_ALU|BPF_RSH|BPF_K, 0, 0, 0x%lx },\t/* A >>= 0x%lx */\n"},
    {0x7c, Args::none, "%02d: { BPF_ALU|BPF_RSH|BPF_X },\t/* A >>= X */\n"},
    {0x80, Args::none, "%02d: { BPF_LD|BPF_W|BPF_LEN },\t/* A = LEN */\n"},
    {0x81, Args::none, "%02d: { BPF_LDX|BPF_W|BPF_LEN },\t/* X = LEN */\n"},
    {0x84, Args::none, "%02d: { BPF_ALU|BPF_NEG },\t/* A  = -A */\n"},
    {0x87, Args::none, "%02d: { BPF_MISC|BPF_TXA },\t/* A = X */\n"},
    {0xb1, Args::k, "%02d: { BPF_LDX|BPF_B|BPF_MSH, 0, 0, %ld },\t/* X = (data[%ld] & 0xf) << 2 */\n"},
};

// Compares the whole 16-bit code, so an opcode with one extra bit set finds nothing. The result
// points into the static table and stays valid; null means the opcode has no row.
const OpLine *find_line(uint16_t code) {
    for (const OpLine &l : kOpLines)
        if (l.code == code) return &l;
    return nullptr;
}

}  // namespace
}  // namespace ruz

using namespace ruz;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Decodes the fields of each instruction once, then lets the table row choose which of them are
// printed. A null prog or print gives no output, and so does a length of zero; otherwise
// prog->filter must hold at least len entries, as nothing here can check that.
RUZ_EXPORT void sock_fprog_show(const struct sock_fprog *prog, ulk_printf_fn print, void *ctx) {
    if (!prog || !print) return;
    const unsigned count = static_cast<uint16_t>(prog->len);
    for (unsigned n = 0; n < count; ++n) {
        const sock_filter &f = prog->filter[n];
        const int i = static_cast<int>(n);
        // The 32-bit operand is read as signed for the decimal formats: 0xffffffff prints as -1.
        const long k = static_cast<int32_t>(f.k);
        // The hexadecimal formats take the operand unsigned, so 0xffffffff prints as ffffffff and
        // is not sign-extended where long has 64 bits.
        const unsigned long kx = f.k;
        // Both branch offsets are relative to the next instruction: at index 3, jt = 2 and jf = 0
        // give the targets 6 and 4.
        const int t = i + 1 + f.jt;
        const int e = i + 1 + f.jf;
        const OpLine *l = find_line(f.code);
        if (!l) {
            // An opcode without a row is shown with its raw fields, and the loop goes on, so the
            // instructions after it still appear under their own indexes.
            print(ctx, "%02d: { 0x%x, %d, %d, %ld },\t/* ILLEGAL */\n", i, static_cast<unsigned>(f.code),
                  static_cast<int>(f.jt), static_cast<int>(f.jf), k);
            continue;
        }
        // There is no default case: a new Args value needs its own case here, or its instructions
        // would print nothing.
        switch (l->args) {
        case Args::none: print(ctx, l->format, i); break;
        case Args::k: print(ctx, l->format, i, k, k); break;
        case Args::khex: print(ctx, l->format, i, kx, kx); break;
        // k is a long, which makes the sum a long too, as the %ld conversions of this row require.
        case Args::jump: print(ctx, l->format, i, i + 1 + k, i + 1 + k); break;
        case Args::cond_k:
            // The arguments differ in type on purpose: jt and jf are unsigned for %u, kx is
            // unsigned long for %lx, and the targets are int for %d.
            print(ctx, l->format, i, static_cast<unsigned>(f.jt), static_cast<unsigned>(f.jf), kx, kx, t, e);
            break;
        case Args::cond_x:
            print(ctx, l->format, i, static_cast<unsigned>(f.jt), static_cast<unsigned>(f.jf), t, e);
            break;
        }
    }
}
#pragma GCC diagnostic pop
