// Logging, the test sink, stderr output, crash reports and debug flags.
#include <gtest/gtest.h>
#include <ulkcsock.h>

#include "ruztest.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Everything written to stderr while alive.
class StderrCapture {
public:
    // Descriptor 2 is pointed at a pipe, so output is caught even from code that bypasses stdio.
    // Nothing drains the pipe before text() is called, so a test may write only as much as the
    // pipe holds or the writer blocks.
    StderrCapture() {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        // A non-blocking read end lets text() return once the pipe is empty, even if another
        // process still holds the write end.
        fcntl(p[0], F_SETFL, O_NONBLOCK);
        dup2(p[1], STDERR_FILENO);
        // The copy on descriptor 2 is now the only write end here, so restoring stderr closes the
        // pipe for writing and the reader sees its end.
        close(p[1]);
        read_ = p[0];
    }
    ~StderrCapture() {
        restore();
        close(read_);
    }
    // Reading ends the capture: stderr is put back first, later output goes to the real one, and a
    // second call returns an empty string.
    std::string text() {
        restore();
        std::string s;
        char buf[512];
        ssize_t n;
        while ((n = read(read_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
        return s;
    }

private:
    void restore() {
        // The -1 makes a second call harmless, which the destructor needs when text() has already
        // restored stderr.
        if (saved_ < 0) return;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    int read_ = -1;
};

class Log : public ::testing::Test {
protected:
    // Program name, log destinations and debug flags are global to the process, so each test has
    // to hand them back in the default state.
    void TearDown() override {
        setpgmname("");
        ctrlerrmsg(ULKLOG_TO_STDERR);
        debug_set("noinfomsg", 0);
    }
};

TEST_F(Log, SinkGetsEachLineWithItsLevel) {
    ruztest::LogCapture lines;
    errmsg("%s: %s: SIOCGIFMTU failed", "if_get_mtu", "lan");
    bugmsg("%s: cbctx not found", "ifwatch_delete");
    infomsg("DEBUG %s=%d", "netlink", 1);
    debugmsg("x%03d", 7);
    const std::vector<std::string> want_lines = {
        "if_get_mtu: lan: SIOCGIFMTU failed",
        "ifwatch_delete: cbctx not found",
        "DEBUG netlink=1",
        "x007",
    };
    const std::vector<int> want_levels = {ULKLOG_ERR, ULKLOG_BUG, ULKLOG_INFO, ULKLOG_DEBUG};
    EXPECT_EQ(lines.lines(), want_lines);
    EXPECT_EQ(lines.levels(), want_levels);
}

TEST_F(Log, SyserrorAppendsTheErrnoTextAndKeepsErrno) {
    const int errors[] = {ENOENT, EAGAIN, ENOBUFS, 0};
    for (int e : errors) {
        SCOPED_TRACE(e);
        ruztest::LogCapture lines;
        // This is set after the sink is in place and read back right after syserror, so that no
        // other call in between can change it. The value 0 is included: its text is appended like
        // that of a real error.
        errno = e;
        syserror("netlink_init: bind(%s) failed", "monitor");
        EXPECT_EQ(errno, e);
        ASSERT_EQ(lines.lines().size(), 1u);
        EXPECT_EQ(lines.lines()[0], std::string("netlink_init: bind(monitor) failed: ") + strerror(e));
    }
    errno = EPERM;
    ruztest::LogCapture lines;
    errmsg("plain");
    infomsg("info");
    EXPECT_EQ(errno, EPERM);
}

TEST_F(Log, InfomsgIsDroppedWhileNoinfomsgIsSet) {
    ruztest::LogCapture lines;
    debug_set("noinfomsg", 1);
    infomsg("hidden");
    // The flag holds back infomsg alone, and does so before the sink, which would otherwise have
    // recorded "hidden".
    errmsg("errors still show");
    debug_set("noinfomsg", 0);
    infomsg("shown");
    ASSERT_EQ(lines.lines().size(), 2u);
    EXPECT_EQ(lines.lines()[0], "errors still show");
    EXPECT_EQ(lines.lines()[1], "shown");
}

TEST_F(Log, LongLinesAreCut) {
    ruztest::LogCapture lines;
    std::string big(5000, 'a');
    errmsg("%s", big.c_str());
    ASSERT_EQ(lines.lines().size(), 1u);
    // The bounds leave the exact line limit open: 5000 characters must arrive as one shortened
    // line, not as several.
    EXPECT_GT(lines.lines()[0].size(), 500u);
    EXPECT_LT(lines.lines()[0].size(), big.size());
}

TEST_F(Log, StderrLinesCarryTheProgramName) {
    setpgmname("tester");
    EXPECT_STREQ(getpgmname(), "tester");
    {
        StderrCapture cap;
        errmsg("one %d", 1);
        EXPECT_EQ(cap.text(), "tester: one 1\n");
    }
    {
        StderrCapture cap;
        ruztest::LogCapture seen(false);  // not muted: the sink and stderr
        errmsg("both");
        EXPECT_EQ(cap.text(), "tester: both\n");
        EXPECT_EQ(seen.lines().size(), 1u);
    }
    {
        StderrCapture cap;
        ruztest::LogCapture muted;
        errmsg("sink only");
        EXPECT_EQ(cap.text(), "");
    }
    {
        StderrCapture cap;
        // Without a destination the line is dropped. The setting outlasts this block, so the next
        // one has to set its own destinations.
        ctrlerrmsg(0);
        errmsg("nowhere");
        EXPECT_EQ(cap.text(), "");
    }
    {
        StderrCapture cap;
        ctrlerrmsg(ULKLOG_TO_STDERR | ULKLOG_WITH_TIME);
        errmsg("stamped");
        std::string got = cap.text();
        // The day is padded with a blank, which gives stamps such as "Jan  5 09:03:07.042".
        EXPECT_TRUE(std::regex_match(got, std::regex("[A-Z][a-z]{2} [0-9 ][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} tester: stamped\n")))
            << got;
    }
}

using LogDeathTest = Log;

// EXPECT_DEATH runs the call in a child process, so the abort does not end the test run.
// Googletest runs suites whose names end in DeathTest before the others, and so before the test
// below that starts threads.
TEST_F(LogDeathTest, CrashReportNamesSourceLineAndCheck) {
    const std::string want = "FATAL: sharedlibs/duzuveroz/netlink:120: rtm_link_validate: "
                             "netlink: rtm_link magic overwritten 0x41414141: 0x10: not a slab block";
    EXPECT_DEATH(crashdump_fatalmsg("sharedlibs/duzuveroz/netlink", 120, "rtm_link_validate",
                                    "netlink: rtm_link magic overwritten 0x%lx: %s", 0x41414141ul,
                                    "0x10: not a slab block"),
                 "^" + ruztest::regex_quote(want) + "\n");
}

TEST_F(LogDeathTest, CrashReportReachesStderrEvenWhenMuted) {
    ruztest::LogCapture muted;
    // Neither the muting sink nor a destination without stderr may hold back a crash report, since
    // it is the last thing the process says.
    ctrlerrmsg(ULKLOG_TO_SYSLOG);
    setpgmname("crasher");
    EXPECT_DEATH(crashdump_fatalmsg("a.c", 1, "check", "boom %d", 3), "crasher: FATAL: a\\.c:1: check: boom 3\n");
}

TEST_F(LogDeathTest, CrashReportTellsTheWatchdogState) {
    crashdump_init("routerd");
    // The state set here in the parent also holds in the child that dies. The report gives the
    // time since this call in seconds, and crashdump_watchdog_is_off later replaces that text with
    // "off".
    crashdump_watchdog_triggered();
    EXPECT_DEATH(crashdump_fatalmsg("a.c", 2, "check", "x"),
                 "FATAL: a\\.c:2: check: x\nFATAL: routerd pid [0-9]+, hardware watchdog last triggered [0-9]+ s ago\n");
    crashdump_watchdog_is_off();
    EXPECT_DEATH(crashdump_fatalmsg("a.c", 3, "check", "y"),
                 "FATAL: routerd pid [0-9]+, hardware watchdog off\n");
}

// The printf-like callback for debug_show, with ctx pointing to the string that collects the
// output. A piece longer than 255 characters is cut, while the return value is still the full
// length vsnprintf computed.
int show_into(void *ctx, const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    *static_cast<std::string *>(ctx) += buf;
    return n;
}

// The tag the debug table allocates under: its source file, beside this one in the tree.
std::string debug_source() {
    std::string f = __FILE__;
    // Keeping what stands before "tests/unit/" makes this work for relative and absolute build
    // paths: "src/tests/unit/log_test.cpp" becomes "src/platform/ulkcsock/src/debug.cpp".
    return f.substr(0, f.rfind("tests/unit/")) + "platform/ulkcsock/src/debug.cpp";
}

TEST(Debug, HandlesAreMadeOnFirstUseAndForgottenTogether) {
    debug_free_handles();
    int h = debug_gethandle("netlink");
    ASSERT_GE(h, 0);
    EXPECT_EQ(debug_gethandle("netlink"), h);
    int other = debug_gethandle("genetlink");
    ASSERT_GE(other, 0);
    EXPECT_NE(other, h);
    EXPECT_EQ(debug_handle_value(h), 0);
    EXPECT_EQ(debug_set("netlink", 5), 0);
    EXPECT_EQ(debug_handle_value(h), 5);
    EXPECT_EQ(debug_value("netlink"), 5);
    EXPECT_EQ(debug_handle_value(other), 0);
    // A failed debug_gethandle returns -1, and reading that handle gives 0, so a caller can use
    // the result without checking it.
    EXPECT_EQ(debug_handle_value(-1), 0);
    EXPECT_EQ(debug_value("never-made"), 0);

    debug_free_handles();
    EXPECT_EQ(debug_handle_value(h), 0);  // stale handle
    EXPECT_EQ(debug_value("netlink"), 0);
    int again = debug_gethandle("genetlink");  // takes the index "netlink" had
    ASSERT_GE(again, 0);
    EXPECT_EQ(debug_set("genetlink", 1), 0);
    // The old handle must not read the flag that now occupies its index, so a handle has to
    // identify more than a position in the table.
    EXPECT_EQ(debug_handle_value(h), 0);
    EXPECT_EQ(debug_handle_value(again), 1);
    debug_free_handles();
    EXPECT_EQ(slab_blocks_in_use(debug_source().c_str()), 0);
}

TEST(Debug, ShowPrintsEveryFlagAndInitMakesNoinfomsg) {
    debug_free_handles();
    debug_init_handles();
    debug_set("netlinkio", 2);
    std::string out;
    debug_show(show_into, &out);
    // Flags appear in the order they were made: noinfomsg comes first although netlinkio sorts
    // before it. debug_set made the second flag without a handle having been requested.
    EXPECT_EQ(out, "noinfomsg=0\nnetlinkio=2\n");
    debug_free_handles();
    out.clear();
    debug_show(show_into, &out);
    EXPECT_EQ(out, "");
    debug_init_handles();
}

TEST(Debug, FailedAllocationGivesNoHandle) {
    debug_free_handles();
    slab_fail_nth(1);
    EXPECT_EQ(debug_gethandle("x"), -1);
    // The first allocation succeeds and the second fails, which interrupts the making of a flag
    // halfway. The value of 0 below shows that no half-made entry is left with the value 1.
    slab_fail_nth(2);
    EXPECT_EQ(debug_set("y", 1), -1);
    EXPECT_EQ(debug_value("y"), 0);
    slab_fail_nth(0);
    EXPECT_GE(debug_gethandle("x"), 0);
    debug_free_handles();
    debug_init_handles();
}

TEST(Init, StartRunsOncePerProcess) {
    // The start already ran when the library was loaded: a later call makes nothing again.
    debug_free_handles();
    std::vector<std::thread> threads;
    int results[4] = {-1, -1, -1, -1};
    // Each thread writes its own array element through the reference, so no lock is needed, and
    // the joins below come before the results are read. The start value -1 exposes a call that
    // stored nothing.
    for (int &r : results) threads.emplace_back([&r] { r = libulkcsock_init(); });
    for (auto &t : threads) t.join();
    for (int r : results) EXPECT_EQ(r, 0);
    std::string out;
    debug_show(show_into, &out);
    // The table was emptied before the threads ran, so a repeated start would show up here as a
    // noinfomsg line.
    EXPECT_EQ(out, "");
    debug_init_handles();
}

}  // namespace
