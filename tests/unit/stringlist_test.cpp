// String lists: splitting, membership, pattern membership, removal, argument vectors, and their
// behaviour when the allocator fails.
#include <gtest/gtest.h>
#include <ulkcsock.h>

#include <string>
#include <vector>

namespace {

// Walks the forward links from first and copies the text, so the result can be compared after the
// list has changed. The list pointer itself must not be null.
std::vector<std::string> words(const stringlist *l) {
    std::vector<std::string> out;
    for (const stringlist_item *i = l->first; i; i = i->next) out.emplace_back(i->str);
    return out;
}

// Checks the list's links agree with its count and its last pointer.
void expect_consistent(const stringlist *l) {
    unsigned n = 0;
    // Stays null for an empty list, which therefore needs a count of 0 and a null last pointer to
    // pass.
    const stringlist_item *last = nullptr;
    for (const stringlist_item *i = l->first; i; i = i->next) {
        ++n;
        last = i;
    }
    EXPECT_EQ(n, l->count);
    EXPECT_EQ(last, l->last);
}

// Wraps each test in a leak check: the number of blocks over all tags has to be the same after the
// test as before it.
class StringList : public ::testing::Test {
protected:
    void SetUp() override { blocks_ = slab_blocks_in_use(nullptr); }
    void TearDown() override {
        // Disarms the hook even when a test stopped early at an ASSERT, so that a pending failure
        // cannot hit the next test.
        slab_fail_nth(0);
        EXPECT_EQ(slab_blocks_in_use(nullptr), blocks_) << "blocks leaked";
    }
    long blocks_ = 0;
};

// Runs of separators count as one, and leading or trailing ones add no empty words. With empty or
// null separators the text stays one word. Null text gives an empty list, not a null one, so null
// is left to mean failure.
TEST_F(StringList, SplitTable) {
    struct Case {
        const char *text;
        const char *seps;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"show netlink routes 4", " \t", {"show", "netlink", "routes", "4"}},
        {"  \tlead and  trail \t ", " \t", {"lead", "and", "trail"}},
        {"", " ", {}},
        {" \t \t", " \t", {}},
        {"one", " ", {"one"}},
        {"a,b;;c", ",;", {"a", "b", "c"}},
        {"no separators here", "", {"no separators here"}},
        {"null separators", nullptr, {"null separators"}},
        {nullptr, " ", {}},
    };
    for (const Case &c : cases) {
        // Null is replaced before a std::string is built from it, as constructing one from a null
        // pointer is undefined.
        SCOPED_TRACE(std::string(c.text ? c.text : "(null)") + " / " + (c.seps ? c.seps : "(null)"));
        stringlist *l = stringlist_split(c.text, c.seps);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(words(l), c.want);
        expect_consistent(l);
        stringlist_free(l);
    }
}

TEST_F(StringList, AppendInRemoveKeepsLinks) {
    stringlist *l = stringlist_new();
    ASSERT_NE(l, nullptr);
    for (const char *w : {"a", "b", "c", "b"}) ASSERT_EQ(stringlist_append(l, w), 0);
    EXPECT_EQ(stringlist_in(l, "b"), 1);
    EXPECT_EQ(stringlist_in(l, "B"), 0);
    EXPECT_EQ(stringlist_in(l, ""), 0);
    EXPECT_EQ(stringlist_in(nullptr, "a"), 0);

    // The steps run in order on one list, so each row starts from what the row before left; moving
    // a row changes the expected results after it.
    struct Step {
        const char *remove;
        int result;
        std::vector<std::string> left;
    };
    const Step steps[] = {
        {"b", 0, {"a", "c", "b"}},  // the first equal entry only
        {"b", 0, {"a", "c"}},       // the last entry: last pointer moves back
        {"x", -1, {"a", "c"}},
        {"a", 0, {"c"}},            // the first entry
        {"c", 0, {}},               // the only entry
        {"c", -1, {}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string("remove ") + s.remove);
        EXPECT_EQ(stringlist_remove_string(l, s.remove), s.result);
        EXPECT_EQ(words(l), s.left);
        expect_consistent(l);
    }
    // The emptied list is usable again.
    ASSERT_EQ(stringlist_append(l, "d"), 0);
    // If removing the only entry had left the last pointer behind, this append would have linked
    // "d" to a freed item and the walk from first would not find it.
    EXPECT_EQ(words(l), std::vector<std::string>{"d"});
    expect_consistent(l);
    EXPECT_EQ(stringlist_append(l, nullptr), -1);
    EXPECT_EQ(stringlist_append(nullptr, "x"), -1);
    EXPECT_EQ(stringlist_remove_string(nullptr, "x"), -1);
    stringlist_free(l);
    stringlist_free(nullptr);
}

// Changes the caller's buffer after the append: the list must still say "eth0", so callers may
// reuse or free their text.
TEST_F(StringList, AppendCopiesText) {
    stringlist *l = stringlist_new();
    ASSERT_NE(l, nullptr);
    char text[] = "eth0";
    ASSERT_EQ(stringlist_append(l, text), 0);
    text[3] = '1';
    EXPECT_EQ(stringlist_in(l, "eth0"), 1);
    EXPECT_EQ(stringlist_in(l, "eth1"), 0);
    stringlist_free(l);
}

// Patterns have to cover the whole name. "eth*" takes "eth" because the star may match nothing,
// while "wl?" needs exactly one more character and refuses both "wl" and "wl01".
TEST_F(StringList, ShinMatchesAnyPattern) {
    stringlist *l = stringlist_split("eth* wl? lan[0-3]", " ");
    ASSERT_NE(l, nullptr);
    struct Case {
        const char *name;
        int want;
    };
    const Case cases[] = {{"eth0", 1}, {"eth", 1}, {"wl0", 1}, {"wl", 0}, {"wl01", 0},
                          {"lan3", 1}, {"lan4", 0}, {"br0", 0}, {"", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stringlist_shin(l, c.name), c.want);
    }
    EXPECT_EQ(stringlist_shin(nullptr, "eth0"), 0);
    stringlist *empty = stringlist_new();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(stringlist_shin(empty, "eth0"), 0);
    stringlist_free(empty);
    stringlist_free(l);
}

// The limit counts words and leaves out the closing null pointer: 32 words pass a limit of 32 and
// 33 do not, and an empty list passes even a limit of 0. Too many words give null, not a shortened
// vector.
TEST_F(StringList, ArgvLimit) {
    struct Case {
        unsigned words;
        unsigned limit;
        bool ok;
    };
    const Case cases[] = {{0, 32, true}, {1, 32, true}, {31, 32, true}, {32, 32, true},
                          {33, 32, false}, {100, 32, false}, {1, 0, false}, {0, 0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.words) + " words, limit " + std::to_string(c.limit));
        std::string text;
        // Each word is followed by a blank, also the last; the split ignores it, which the count
        // check below confirms.
        for (unsigned i = 0; i < c.words; ++i) text += "w" + std::to_string(i) + " ";
        stringlist *l = stringlist_split(text.c_str(), " \t");
        ASSERT_NE(l, nullptr);
        ASSERT_EQ(l->count, c.words);
        char **argv = stringlist_to_argv(l, c.limit);
        // The vector owns its words: it outlives the list.
        stringlist_free(l);
        if (!c.ok) {
            EXPECT_EQ(argv, nullptr);
            continue;
        }
        ASSERT_NE(argv, nullptr);
        for (unsigned i = 0; i < c.words; ++i) EXPECT_STREQ(argv[i], ("w" + std::to_string(i)).c_str());
        EXPECT_EQ(argv[c.words], nullptr);
        stringlist_free_argv(argv);
    }
    // A null list is treated as an empty one and gives a vector holding just the closing null
    // pointer.
    char **argv = stringlist_to_argv(nullptr, 32);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argv[0], nullptr);
    stringlist_free_argv(argv);
    stringlist_free_argv(nullptr);
}

// Whichever allocation fails, the call reports it and leaves nothing behind.
TEST_F(StringList, AllocationFailures) {
    // Splitting three words makes at least four allocations, so each of these failures lands
    // inside the call. Whatever was built before the failure must be freed again, which TearDown
    // checks.
    for (long nth = 1; nth <= 4; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " fails");
        slab_fail_nth(nth);
        stringlist *l = stringlist_split("a b c", " ");
        slab_fail_nth(0);
        EXPECT_EQ(l, nullptr);
    }
    stringlist *l = stringlist_split("a b", " ");
    ASSERT_NE(l, nullptr);
    slab_fail_nth(1);
    EXPECT_EQ(stringlist_append(l, "c"), -1);
    // Armed again, because the failed append has used up the first setting. Neither failure may
    // change the list, as the checks below confirm.
    slab_fail_nth(1);
    EXPECT_EQ(stringlist_to_argv(l, 32), nullptr);
    slab_fail_nth(0);
    EXPECT_EQ(words(l), (std::vector<std::string>{"a", "b"}));
    expect_consistent(l);
    stringlist_free(l);
}

}  // namespace
