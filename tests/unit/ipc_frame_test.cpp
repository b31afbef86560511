// Request headers, names, command lines, /proc/net/unix lines and reply lines as peers send them.
#include <gtest/gtest.h>

#include <string>

#include "../../platform/ulkipc/src/frame.h"
#include <ulkipc.h>

namespace {

using ipc::CommandLine;
using ipc::Header;
using ipc::HeaderStatus;

// The eight bytes are the kind letter, three reserved bytes that must be zero, and the length in
// big-endian order. Kinds are case-sensitive: 'M' passes and 'm' is Bad.
TEST(IpcFrame, HeaderRoundTripAndLimits) {
    struct Case {
        uint8_t bytes[8];
        HeaderStatus status;
        uint8_t kind;
        uint32_t length;
    };
    // Example: the last four bytes 0, 1, 0, 0 make 1 * 65536 = 65536, which still passes, and 0,
    // 1, 0, 1 make 65537, which is TooBig.
    const Case cases[] = {
        {{'M', 0, 0, 0, 0, 0, 0, 5}, HeaderStatus::Ok, 'M', 5},
        {{'C', 0, 0, 0, 0, 1, 0, 0}, HeaderStatus::Ok, 'C', 65536},      // exactly the limit
        {{'L', 0, 0, 0, 0, 0, 0, 0}, HeaderStatus::Ok, 'L', 0},
        {{'M', 0, 0, 0, 0, 1, 0, 1}, HeaderStatus::TooBig, 'M', 65537},  // one above
        {{'M', 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, HeaderStatus::TooBig, 'M', 0xffffffffu},
        {{'X', 0, 0, 0, 0, 0, 0, 1}, HeaderStatus::Bad, 0, 0},           // unknown kind
        {{'M', 0, 1, 0, 0, 0, 0, 1}, HeaderStatus::Bad, 0, 0},           // reserved byte set
        {{'m', 0, 0, 0, 0, 0, 0, 1}, HeaderStatus::Bad, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << int(c.bytes[0]) << " length " << c.length);
        Header h{};
        ASSERT_EQ(ipc::parse_header(c.bytes, &h), c.status);
        // A Bad header ends here because its fields have no defined content. TooBig goes on, so
        // parse_header has to fill in kind and length for an oversized message too.
        if (c.status == HeaderStatus::Bad) continue;
        EXPECT_EQ(h.kind, c.kind);
        EXPECT_EQ(h.length, c.length);
        uint8_t again[8];
        // The array starts uninitialised, so put_header must write all eight bytes, the reserved
        // zeros included, for the comparison to hold. It also has to encode lengths above the
        // limit unchanged, since the TooBig rows pass through here.
        ipc::put_header(again, h.kind, h.length);
        EXPECT_EQ(0, memcmp(again, c.bytes, 8));
    }
}

TEST(IpcFrame, Names) {
    // A name has 1 to 64 bytes, and a slash, blank, line feed, NUL or non-ASCII byte makes it
    // invalid. The row with the embedded NUL gives its length of 3 explicitly; built from the
    // plain literal, the string would end at the NUL and become the valid name "a". Dots have no
    // special meaning, so ".." is accepted.
    const std::pair<std::string, bool> cases[] = {
        {"exampled", true},          {"a", true},      {"x-1_y.z", true},  {std::string(64, 'n'), true},
        {std::string(65, 'n'), false}, {"", false},     {"a/b", false},     {"a b", false},
        {std::string("a\0b", 3), false}, {"..", true}, {"\xc3\xa4", false}, {"name\n", false},
    };
    for (const auto &[name, ok] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ipc::valid_name(name), ok);
    }
}

TEST(IpcFrame, CommandLines) {
    struct Case {
        const char *line;
        bool ok;
        const char *library, *group, *command, *args;
    };
    // Runs of spaces and tabs separate the first three words, and what follows is args as one
    // piece. In the second row the two blanks inside "one  two" stay, while the blanks before it
    // and the trailing " \r\n" are dropped. Missing args are an empty string and no error, but
    // fewer than three words fail.
    const Case cases[] = {
        {"duzuveroz netlink routes 6", true, "duzuveroz", "netlink", "routes", "6"},
        {"  lib\tgrp  cmd   one  two \r\n", true, "lib", "grp", "cmd", "one  two"},
        {"lib grp cmd", true, "lib", "grp", "cmd", ""},
        {"lib grp cmd \t\n", true, "lib", "grp", "cmd", ""},
        {"lib grp", false, "", "", "", ""},
        {"", false, "", "", "", ""},
        {" \t ", false, "", "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        CommandLine cl;
        ASSERT_EQ(ipc::split_command(c.line, &cl), c.ok);
        // After a failed split the fields are not looked at; the empty strings in those rows only
        // fill the table.
        if (!c.ok) continue;
        EXPECT_EQ(cl.library, c.library);
        EXPECT_EQ(cl.group, c.group);
        EXPECT_EQ(cl.command, c.command);
        EXPECT_EQ(cl.args, c.args);
    }
}

// The registered name counts up to its first space or tab, and that part must equal the typed word
// in full. A prefix fails in either direction, as "sho" and "showx" do against "show". The whole
// text "getroute [address]" does not even match itself, because only "getroute" is compared, and
// an empty word matches nothing.
TEST(IpcFrame, CommandNameWithHintMatchesItsWordOnly) {
    const struct {
        const char *name, *word;
        bool match;
    } cases[] = {
        {"getroute [address]", "getroute", true}, {"routes [ 4 | 6 ]", "routes", true},
        {"show", "show", true},                   {"show", "showx", false},
        {"show", "sho", false},                   {"getroute [address]", "getroute [address]", false},
        {"a\tb", "a", true},                      {"getroute", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.word);
        EXPECT_EQ(ipc::command_matches(c.name, c.word), c.match);
    }
}

// The Type column is the kernel's SOCK_STREAM of its own architecture: 1 on x86 and ARM, 2 on MIPS
// (where 1 is SOCK_DGRAM). Each line is read as both kernels would print it.
TEST(IpcFrame, ProcNetUnixLines) {
    constexpr uint32_t kOther = 1, kMips = 2;
    const struct {
        uint32_t stream;  // SOCK_STREAM of the kernel that printed the line
        const char *line;
        const char *name;  // null: not an endpoint
    } cases[] = {
        {kOther, "0000000000000000: 00000002 00000000 00010000 0001 01 4711 @ulkipc/exampled", "exampled"},
        {kOther, "00000000: 00000002 00000000 00010000 0001 01 4711 @ulkipc/a", "a"},  // 32-bit kernel
        {kMips, "00000000: 00000002 00000000 00010000 0002 01 4711 @ulkipc/exampled", "exampled"},
        // a listening stream socket elsewhere is a datagram socket (of another endpoint) on MIPS
        {kMips, "00000000: 00000002 00000000 00010000 0001 01 4711 @ulkipc/exampled", nullptr},
        {kOther, "0000000000000000: 00000002 00000000 00010000 0002 01 4711 @ulkipc/dgram", nullptr},
        // the accepted connection of the same endpoint: no __SO_ACCEPTCON
        {kOther, "0000000000000000: 00000003 00000000 00000000 0001 03 4712 @ulkipc/exampled", nullptr},
        {kMips, "00000000: 00000003 00000000 00000000 0002 03 4712 @ulkipc/exampled", nullptr},
        {kOther, "0000000000000000: 00000002 00000000 00010000 0005 01 4711 @ulkipc/seq", nullptr},  // SOCK_SEQPACKET
        {kMips, "00000000: 00000002 00000000 00010000 0005 01 4711 @ulkipc/seq", nullptr},
        {kOther, "0000000000000000: 00000002 00000000 00010000 0001 01 4711 /run/ulkipc/x", nullptr},
        {kOther, "0000000000000000: 00000002 00000000 00010000 0001 01 4711 @ulkipc/", nullptr},
        {kOther, "0000000000000000: 00000002 00000000 00010000 0001 01 4711 @ulkipcX/x", nullptr},
        {kOther, "0000000000000000: 00000002 00000000 00010000 0001 01 4711 @ulkipc/bad@name", nullptr},
        {kOther, "0000000000000000: 00000002 00000000 00010000 0001 01 4711 @ulkipc/two words", nullptr},
        {kOther, "0000000000000000: 00000002 00000000 00010000 0001 01 4711", nullptr},
        {kOther, "Num       RefCount Protocol Flags    Type St Inode Path", nullptr},
        {kOther, "0000000000000000: 00000002 00000000 zz010000 0001 01 4711 @ulkipc/x", nullptr},
        {kOther, "", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.line) + (c.stream == kMips ? " (MIPS)" : ""));
        std::string_view name;
        ASSERT_EQ(ipc::parse_unix_line(c.line, c.stream, &name), c.name != nullptr);
        if (c.name) {
            EXPECT_EQ(name, c.name);
        }
    }
}

TEST(IpcFrame, ReplyLines) {
    // A code is exactly three digits, does not start with 0, and is followed by a blank or the end
    // of the line. Anything else gives -1, so "2250 x" is not read as 225.
    const struct {
        const char *line;
        int code;
    } codes[] = {{"225 route follows.", 225}, {"200 5", 200}, {"403", 403}, {"999 x", 999},
                 {"099 x", -1},               {"22 x", -1},   {"2250 x", -1}, {"abc", -1}, {"", -1}};
    for (const auto &c : codes) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ipc::parse_reply_code(c.line), c.code);
    }
    // Only code 200 carries a result, and the number must fill the rest of the line apart from the
    // line end. The full int64_t range is accepted; one step beyond either end fails and does not
    // wrap or clamp.
    const struct {
        const char *line;
        bool ok;
        int64_t value;
    } results[] = {
        {"200 0", true, 0},
        {"200 -2147483649", true, -2147483649LL},
        {"200 9223372036854775807", true, INT64_MAX},
        {"200 -9223372036854775808", true, INT64_MIN},
        {"200 9223372036854775808", false, 0},
        {"200 -9223372036854775809", false, 0},
        {"200 12x", false, 0},
        {"200 ", false, 0},
        {"200 -", false, 0},
        {"201 5", false, 0},
        {"200 42\r\n", true, 42},
    };
    for (const auto &r : results) {
        SCOPED_TRACE(r.line);
        // The start value appears in no row, so a call that returns true without storing a result
        // is noticed.
        int64_t v = 12345;
        ASSERT_EQ(ipc::parse_result_line(r.line, &v), r.ok);
        if (r.ok) {
            EXPECT_EQ(v, r.value);
        }
    }
}

// duzctl prints these texts after the daemon's name.
TEST(IpcFrame, ClientErrorTexts) {
    // Numbers without a text of their own, positive ones such as the reply code 200 included, give
    // "unknown error". A new error code with the value -10 would need a change to that row.
    const struct {
        int err;
        const char *text;
    } cases[] = {
        {0, "success"},
        {ULKIPC_ERR_FAILED, "failed"},
        {ULKIPC_ERR_NOENT, "no such endpoint"},
        {ULKIPC_ERR_TIMEOUT, "timed out"},
        {ULKIPC_ERR_REFUSED, "refused"},
        {ULKIPC_ERR_TOOBIG, "message too large"},
        {ULKIPC_ERR_PROTO, "bad or missing reply"},
        {ULKIPC_ERR_NOHANDLER, "no message handler"},
        {ULKIPC_ERR_UNTRUSTED, "endpoint held by an untrusted uid"},
        {ULKIPC_ERR_BUSY, "too many connections"},
        {-10, "unknown error"},
        {200, "unknown error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_STREQ(ulkipc_strerror(c.err), c.text);
    }
}

}  // namespace
