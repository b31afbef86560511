// The tools' JSON writer: every string comes out as a JSON literal that a strict parser reads back
// to the same text where the text is UTF-8, and to valid UTF-8 where it is not.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "../../tools/common/json.h"

namespace {

TEST(ToolJson, EscapesWhatJsonRequiresAndKeepsUtf8) {
    const struct {
        std::string in;
        const char *out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        // Not UTF-8: each stray byte becomes the code point of its value.
        {"\xff", "\"\xc3\xbf\""},
        {"\xc3", "\"\xc3\x83\""},                           // a sequence cut short
        {"\xc0\x80", "\"\xc3\x80\xc2\x80\""},               // overlong NUL
        {"\xed\xa0\x80", "\"\xc3\xad\xc2\xa0\xc2\x80\""},   // a surrogate
        {"\xf4\x90\x80\x80", "\"\xc3\xb4\xc2\x90\xc2\x80\xc2\x80\""},  // past U+10FFFF
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(ruztool::json_quoted(c.in), c.out);
    }
}

TEST(ToolJson, EveryByteStringParsesBack) {
    // All single bytes and all byte pairs: the literal parses, and UTF-8 comes back unchanged.
    for (int a = 0; a < 256; a++) {
        for (int b = -1; b < 256; b++) {
            std::string s(1, static_cast<char>(a));
            if (b >= 0) s += static_cast<char>(b);
            const nlohmann::json j = nlohmann::json::parse(ruztool::json_quoted(s), nullptr, false);
            ASSERT_TRUE(j.is_string()) << a << " " << b;
            const bool utf8 = (a < 0x80 && b < 0x80) || (a >= 0xc2 && a <= 0xdf && b >= 0x80 && b <= 0xbf);
            if (utf8) {
                ASSERT_EQ(j.get<std::string>(), s) << a << " " << b;
            }
        }
    }
}

TEST(ToolJson, ObjectsAndArraysJoinTheirMembers) {
    ruztool::JsonArray lines;
    lines.str("one").str("two \"2\"");
    ruztool::JsonObject o;
    o.num("code", 225).str("text", "follows").raw("lines", lines.text()).num("result", -2147483651LL);
    EXPECT_EQ(o.text(), "{\"code\":225,\"text\":\"follows\",\"lines\":[\"one\",\"two \\\"2\\\"\"],\"result\":-2147483651}");
    EXPECT_EQ(ruztool::JsonObject().text(), "{}");
    EXPECT_EQ(ruztool::JsonArray().text(), "[]");
}

}  // namespace
