#include "frame.h"

#include <stddef.h>
#include <string.h>

#include <ulkipc.h>

namespace ipc {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Leaves rest at the separator after the word, so "  a b" yields "a" and leaves " b". Once the
// text runs out it yields empty words, so it can be called again without a check.
std::string_view next_word(std::string_view &rest) {
    size_t b = 0;
    while (b < rest.size() && is_blank(rest[b])) b++;
    size_t e = b;
    while (e < rest.size() && !is_blank(rest[e])) e++;
    std::string_view w = rest.substr(b, e - b);
    rest.remove_prefix(e);
    return w;
}

// Splits off the next blank-separated field of a /proc/net/unix line.
std::string_view next_field(std::string_view &rest) {
    size_t b = 0;
    while (b < rest.size() && rest[b] == ' ') b++;
    size_t e = b;
    while (e < rest.size() && rest[e] != ' ') e++;
    std::string_view w = rest.substr(b, e - b);
    rest.remove_prefix(e);
    return w;
}

bool parse_hex(std::string_view s, uint32_t *v) {
    // Eight digits fill 32 bits; a ninth would shift the first one out.
    if (s.empty() || s.size() > 8) return false;
    uint32_t r = 0;
    for (char c : s) {
        uint32_t d;
        if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
        else return false;
        r = (r << 4) | d;
    }
    *v = r;
    return true;
}

}  // namespace

HeaderStatus parse_header(const uint8_t (&b)[kHeaderSize], Header *h) {
    if (b[1] != 0 || b[2] != 0 || b[3] != 0) return HeaderStatus::Bad;
    if (b[0] != kKindMessage && b[0] != kKindCommand && b[0] != kKindList) return HeaderStatus::Bad;
    h->kind = b[0];
    // Widen before shifting: a byte of 0x80 or more shifted by 24 would overflow int. Bytes 0, 0,
    // 1, 2 give 258.
    h->length = (static_cast<uint32_t>(b[4]) << 24) | (static_cast<uint32_t>(b[5]) << 16) |
                (static_cast<uint32_t>(b[6]) << 8) | static_cast<uint32_t>(b[7]);
    // The header is already filled in for TooBig, since conn_data reports the refused length.
    return h->length > ULKIPC_MSG_MAX ? HeaderStatus::TooBig : HeaderStatus::Ok;
}

void put_header(uint8_t (&b)[kHeaderSize], uint8_t kind, uint32_t length) {
    b[0] = kind;
    b[1] = b[2] = b[3] = 0;
    b[4] = static_cast<uint8_t>(length >> 24);
    b[5] = static_cast<uint8_t>(length >> 16);
    b[6] = static_cast<uint8_t>(length >> 8);
    b[7] = static_cast<uint8_t>(length);
}

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > ULKIPC_NAME_MAX) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

static_assert(1 + kPrefix.size() + ULKIPC_NAME_MAX <= sizeof(sockaddr_un::sun_path), "endpoint names fit the address");

socklen_t endpoint_address(std::string_view name, sockaddr_un *sa) {
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    // Abstract name: a leading NUL, no terminator; the address length delimits it.
    memcpy(sa->sun_path + 1, kPrefix.data(), kPrefix.size());
    memcpy(sa->sun_path + 1 + kPrefix.size(), name.data(), name.size());
    // Every byte counted here is part of an abstract name, so the zeroed tail must stay out. For
    // "ab" the path part is 1 + 7 + 2 = 10 bytes.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + kPrefix.size() + name.size());
}

bool split_command(std::string_view line, CommandLine *out) {
    std::string_view rest = line;
    out->library = next_word(rest);
    out->group = next_word(rest);
    out->command = next_word(rest);
    // Words run out in order, so an empty third word covers a missing first or second too.
    if (out->command.empty()) return false;
    size_t b = 0;
    while (b < rest.size() && is_blank(rest[b])) b++;
    rest.remove_prefix(b);
    while (!rest.empty() && (is_blank(rest.back()) || rest.back() == '\r' || rest.back() == '\n'))
        rest.remove_suffix(1);
    out->args = rest;
    return true;
}

bool command_matches(const char *name, std::string_view word) {
    size_t n = strcspn(name, " \t");
    // Lengths are compared first, so memcmp can't read past word. A name "show <id>" has n = 4 and
    // matches "show" but not "sho".
    return n == word.size() && memcmp(name, word.data(), n) == 0;
}

bool parse_unix_line(std::string_view line, uint32_t stream_type, std::string_view *name) {
    // "Num: RefCount Protocol Flags Type St Inode Path"; listening sockets carry __SO_ACCEPTCON
    // (0x10000) in Flags. Accepted connections show the listener's path too, so the flag matters.
    // Type is the kernel's own socket type number, which differs by architecture.
    constexpr uint32_t kAcceptCon = 0x10000;
    std::string_view rest = line;
    std::string_view num = next_field(rest);
    if (num.empty() || num.back() != ':') return false;
    next_field(rest);  // RefCount
    next_field(rest);  // Protocol
    uint32_t flags, type;
    if (!parse_hex(next_field(rest), &flags) || !parse_hex(next_field(rest), &type)) return false;
    next_field(rest);  // St
    next_field(rest);  // Inode
    std::string_view path = next_field(rest);
    if (!rest.empty() && rest.find_first_not_of(" \n") != std::string_view::npos) return false;
    if (!(flags & kAcceptCon) || type != stream_type) return false;
    if (path.size() < 1 + kPrefix.size() || path[0] != '@' || path.substr(1, kPrefix.size()) != kPrefix)
        return false;
    std::string_view n = path.substr(1 + kPrefix.size());
    if (!valid_name(n)) return false;
    *name = n;
    return true;
}

int parse_reply_code(std::string_view line) {
    if (line.size() < 3) return -1;
    int code = 0;
    for (int i = 0; i < 3; i++) {
        if (line[static_cast<size_t>(i)] < '0' || line[static_cast<size_t>(i)] > '9') return -1;
        code = code * 10 + (line[static_cast<size_t>(i)] - '0');
    }
    // Keeps "2000" from being read as code 200.
    if (line.size() > 3 && line[3] != ' ' && line[3] != '\n' && line[3] != '\r') return -1;
    return code < 100 ? -1 : code;
}

bool parse_result_line(std::string_view line, int64_t *value) {
    if (line.substr(0, 4) != "200 ") return false;
    std::string_view d = line.substr(4);
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.remove_suffix(1);
    bool neg = false;
    if (!d.empty() && d[0] == '-') {
        neg = true;
        d.remove_prefix(1);
    }
    // INT64_MAX has 19 digits; leading zeros count towards this limit.
    if (d.empty() || d.size() > 19) return false;
    // Accumulate negatively so INT64_MIN parses without overflow.
    int64_t v = 0;
    for (char c : d) {
        if (c < '0' || c > '9') return false;
        int digit = c - '0';
        // Division truncates towards zero, giving the lowest v that still has room for this digit.
        // With v at -922337203685477580, digit 8 lands exactly on INT64_MIN and digit 9 is
        // refused.
        if (v < (INT64_MIN + digit) / 10) return false;
        v = v * 10 - digit;
    }
    if (!neg) {
        // INT64_MIN has no positive counterpart, so negating it would overflow.
        if (v == INT64_MIN) return false;
        v = -v;
    }
    *value = v;
    return true;
}

}  // namespace ipc
