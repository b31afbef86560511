// Shell-style patterns. Every row is checked against the C library's fnmatch as well, except the
// rows that mark where the two knowingly part.
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <ulkcsock.h>

#include <string>

namespace {

struct Case {
    const char *text;
    const char *pattern;
    int want;
    bool like_fnmatch = true;
};

const Case cases[] = {
    // literals
    {"eth0", "eth0", 1},
    {"eth0", "eth1", 0},
    {"eth0", "eth", 0},
    {"eth", "eth0", 0},
    {"", "", 1},
    {"a", "", 0},
    {"", "a", 0},
    // stars
    {"", "*", 1},
    {"eth0", "*", 1},
    {"eth0", "eth*", 1},
    {"eth", "eth*", 1},
    {"eth0.100", "eth*.*", 1},
    {"eth0", "*0", 1},
    {"eth0", "*1", 0},
    {"eth0", "e**0", 1},
    {"abcabd", "*abd", 1},  // the star has to give back what it took
    {"abcab", "*abd", 0},
    {"mississippi", "m*iss*ppi", 1},
    {"mississippi", "m*iss*ppj", 0},
    // question marks
    {"wl0", "wl?", 1},
    {"wl", "wl?", 0},
    {"wl01", "wl?", 0},
    {"wl01", "wl??", 1},
    {"", "?", 0},
    // sets and ranges
    {"lan2", "lan[0-3]", 1},
    {"lan4", "lan[0-3]", 0},
    {"lanb", "lan[abc]", 1},
    {"lanx", "lan[!abc]", 1},
    {"lana", "lan[!abc]", 0},
    {"lana", "lan[^abc]", 0},
    {"lanx", "lan[^abc]", 1},
    {"B", "[a-z]", 0},
    {"q", "[a-cx-z]", 0},
    {"y", "[a-cx-z]", 1},
    {"]", "[]a]", 1},      // ']' first in the set is a member
    {"a", "[]a]", 1},
    {"b", "[]a]", 0},
    {"]", "[!]a]", 0},
    {"b", "[!]a]", 1},
    {"-", "[a-]", 1},      // '-' last is a member
    {"-", "[-a]", 1},      // '-' first is a member
    {"b", "[a-]", 0},
    {"c", "[z-a]", 0},     // a reversed range holds nothing
    // escaped inside a set; C libraries differ here (one reads the set as "[\\]" followed by
    // "]"), so the row is the matcher's own rule and not cross-checked
    {"]", "[\\]]", 1, false},
    {"\\]", "[\\]]", 0, false},
    {"\\", "[\\\\]", 1},
    {"[", "[", 1},         // an unclosed '[' is an ordinary character
    {"[ab", "[ab", 1},
    {"a", "[ab", 0},
    {"[]", "[]", 1},
    {"[!", "[!", 1},
    {"\xe9", "[\xe0-\xef]", 1},  // bytes compare unsigned
    {"a", "[\xe0-\xef]", 0},
    // escapes
    {"*", "\\*", 1},
    {"a", "\\*", 0},
    {"?", "\\?", 1},
    {"[0]", "\\[0]", 1},
    {"a", "\\a", 1},
    {"eth*", "eth\\*", 1},
    {"eth0", "eth\\*", 0},
    {"a\\", "a\\", 1, false},  // a trailing '\' stands for itself
    // '/' and '.' are ordinary
    {"a/b", "a*b", 1},
    {".hidden", "*hidden", 1},
    {"a/b", "a?b", 1},
};

TEST(ShMatch, Table) {
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" against \"" + c.pattern + "\"");
        EXPECT_EQ(shmatch(c.text, c.pattern), c.want);
        if (c.like_fnmatch) {
            EXPECT_EQ(fnmatch(c.pattern, c.text, 0) == 0 ? 1 : 0, c.want) << "fnmatch differs";
        }
    }
}

TEST(ShMatch, NullIsNoMatch) {
    EXPECT_EQ(shmatch(nullptr, "*"), 0);
    EXPECT_EQ(shmatch("a", nullptr), 0);
}

// Many stars against a long text that almost matches: no exponential backtracking.
TEST(ShMatch, ManyStarsStayLinear) {
    const std::string text(20000, 'a');
    EXPECT_EQ(shmatch(text.c_str(), "a*a*a*a*a*a*a*a*a*a*b"), 0);
    EXPECT_EQ(shmatch((text + "b").c_str(), "a*a*a*a*a*a*a*a*a*a*b"), 1);
}

}  // namespace
