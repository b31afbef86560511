// Module runner: start order, reverse stop on a failed start and at exit, each stop once.
#include <gtest/gtest.h>
#include <ulkcsock.h>

#include <string>
#include <vector>

namespace {

// The entry functions take no arguments, so they share their record and the failure settings
// through these globals.
std::vector<std::string> calls;
int fail_at = -1;     // index whose start fails, -1: none
int fail_value = -1;  // what it returns

template <int N>
int start() {
    // Recorded before the result is chosen, so a start that fails still appears in calls.
    calls.push_back("start" + std::to_string(N));
    return N == fail_at ? fail_value : 0;
}
template <int N>
void stop() {
    calls.push_back("stop" + std::to_string(N));
}

// Some entries lack a start or a stop. "two" has no start yet counts as started once it is
// reached, so its stop runs; "one" is passed over when stopping.
const cinitexit_entry table[] = {
    {"zero", start<0>, stop<0>},
    {"one", start<1>, nullptr},
    {"two", nullptr, stop<2>},
    {"three", start<3>, stop<3>},
    {"last", nullptr, nullptr},
};

struct Lines {
    std::vector<std::string> v;
    Lines() { ulklog_set_sink(&Lines::sink, this, 1); }
    ~Lines() { ulklog_set_sink(nullptr, nullptr, 0); }
    static void sink(int, const char *line, void *ctx) { static_cast<Lines *>(ctx)->v.emplace_back(line); }
};

// SetUp resets only the globals above. The runner remembers what it started from one call to the
// next, so a test that starts a table must also exit it.
class CinitExit : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        fail_at = -1;
        fail_value = -1;
    }
};

TEST_F(CinitExit, StartsInOrderAndFailureStopsTheStartedInReverse) {
    struct Case {
        const char *name;
        int fail_at, fail_value, want;
        std::vector<std::string> calls;
        std::vector<std::string> logged;  // the failed entry is named even without tracing
    };
    const Case cases[] = {
        {"all start", -1, 0, 0, {"start0", "start1", "start3"}, {}},
        {"first fails", 0, -2, -2, {"start0"}, {"cinitexit: start of zero failed (-2)"}},
        {"second fails", 1, -1, -1, {"start0", "start1", "stop0"}, {"cinitexit: start of one failed (-1)"}},
        {"fourth fails", 3, -7, -7, {"start0", "start1", "start3", "stop2", "stop0"},
         {"cinitexit: start of three failed (-7)"}},
        {"positive is success", 3, 5, 0, {"start0", "start1", "start3"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        fail_at = c.fail_at;
        fail_value = c.fail_value;
        Lines lines;
        EXPECT_EQ(cinitexit_init(table, 5, 0), c.want);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(lines.v, c.logged);
        calls.clear();
        cinitexit_exit(table, 5);
        if (c.want == 0)
            EXPECT_EQ(calls, (std::vector<std::string>{"stop3", "stop2", "stop0"}));
        else
            EXPECT_TRUE(calls.empty());  // nothing was left started
    }
}

TEST_F(CinitExit, ExitStopsEachStartedEntryOnce) {
    ASSERT_EQ(cinitexit_init(table, 5, 0), 0);
    // Succeeds without calling any start, so calls still shows a single round.
    ASSERT_EQ(cinitexit_init(table, 5, 0), 0);  // already started: nothing starts twice
    EXPECT_EQ(calls, (std::vector<std::string>{"start0", "start1", "start3"}));
    calls.clear();
    cinitexit_exit(table, 5);
    cinitexit_exit(table, 5);
    EXPECT_EQ(calls, (std::vector<std::string>{"stop3", "stop2", "stop0"}));

    calls.clear();
    // An entry that was never started must not be stopped, even though it has a stop function.
    const cinitexit_entry never[] = {{"never", start<0>, stop<0>}};
    cinitexit_exit(never, 1);
    EXPECT_TRUE(calls.empty());
}

const cinitexit_entry sub[] = {
    {"a", start<10>, stop<10>},
    {"b", start<11>, stop<11>},
};
// Hands the sub-table's result on as this entry's own, so a failure inside reaches the outer
// table. The name "early" becomes the prefix in trace lines such as "early/a".
int start_sub() { return cinitexit_subinit("early", sub, 2, 1); }
void stop_sub() { cinitexit_exit(sub, 2); }
const cinitexit_entry outer[] = {
    {"ulkcsock", start<0>, stop<0>},
    {"early", start_sub, stop_sub},
    {"daemon", start<3>, stop<3>},
};

TEST_F(CinitExit, SubTablesRunInsideTheirEntryAndTrace) {
    Lines lines;
    ASSERT_EQ(cinitexit_init(outer, 3, 1), 0);
    // The sub-table unwinds inside its entry's stop: daemon first, then b and a of early, then
    // ulkcsock.
    cinitexit_exit(outer, 3);
    EXPECT_EQ(calls, (std::vector<std::string>{"start0", "start10", "start11", "start3", "stop3", "stop11", "stop10",
                                               "stop0"}));
    const std::vector<std::string> want = {
        "cinitexit: start ulkcsock", "cinitexit: start early",      "cinitexit: start early/a",
        "cinitexit: start early/b",  "cinitexit: start daemon",     "cinitexit: stop daemon",
        "cinitexit: stop early",     "cinitexit: stop early/b",     "cinitexit: stop early/a",
        "cinitexit: stop ulkcsock",
    };
    EXPECT_EQ(lines.v, want);
}

// The failed entry is named, whether tracing or not: the one in the sub-table, then the outer
// entry that ran it.
TEST_F(CinitExit, SubTableFailureFailsTheOuterStartAndNamesTheEntry) {
    Lines lines;
    fail_at = 11;
    fail_value = -3;
    EXPECT_EQ(cinitexit_init(outer, 3, 0), -3);
    EXPECT_EQ(calls, (std::vector<std::string>{"start0", "start10", "start11", "stop10", "stop0"}));
    EXPECT_EQ(lines.v, (std::vector<std::string>{"cinitexit: start early/a", "cinitexit: start early/b",
                                                 "cinitexit: start of early/b failed (-3)", "cinitexit: stop early/a",
                                                 "cinitexit: start of early failed (-3)"}));
    calls.clear();
    cinitexit_exit(outer, 3);
    cinitexit_exit(sub, 2);
    EXPECT_TRUE(calls.empty());
}

TEST_F(CinitExit, NoMemoryFailsTheStartBeforeAnyEntry) {
    Lines lines;
    // The runner allocates before it calls the first start, so a shortage leaves nothing to undo.
    slab_fail_nth(1);
    EXPECT_EQ(cinitexit_init(table, 5, 0), -1);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(lines.v, (std::vector<std::string>{"cinitexit: no memory for 5 entries"}));
    // A table of no entries succeeds even when its pointer is null.
    EXPECT_EQ(cinitexit_init(nullptr, 0, 0), 0);
}

}  // namespace
