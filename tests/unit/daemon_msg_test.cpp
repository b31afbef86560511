// IPC text commands of a managed daemon: matching order, built-ins, the command list, the
// framework's own failures and the informational-output switch, through the message handler.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <ulkcsock.h>

#include <ruzovivirevo/daemonmng.h>

#include "ruztest.h"

namespace {

// What the daemon's command functions saw.
struct Seen {
    // Stays empty when no command function ran, which is how the tests recognise unknown commands
    // and built-ins.
    std::string fn;
    std::string arg;                // text command: its argument
    std::vector<std::string> argv;  // word commands and the wildcard handler
    const char *sender = nullptr;
    int noinfomsg = -1;             // the flag while the function ran
};
// A global because the command functions receive no context pointer. Tests put in a fresh Seen
// before a message so that an earlier call cannot pass for a new one.
Seen seen;

// Has to be called from within a command function: the sender is known just while a message is
// being handled, and the flag may be switched back afterwards.
void note(const char *fn) {
    seen.fn = fn;
    seen.sender = daemonmng_msg_get_sender();
    seen.noinfomsg = debug_value("noinfomsg");
}
// Returns a negative number to show that the handler passes a command's result on unchanged.
int show_fn(const char *arg) {
    note("show");
    seen.arg = arg;
    return -5;
}
int stat_fn(const char *arg) {
    note("stat");
    seen.arg = arg;
    return 0;
}
// Copies the words, so the tests can look at them after the call. As with main, the array must end
// in a null pointer. The result is the number of words, which lets a test check the splitting
// through the return value.
int words_fn(const char *fn, int argc, char **argv) {
    note(fn);
    seen.argv.assign(argv, argv + argc);
    EXPECT_EQ(argv[argc], nullptr);
    return argc;
}
int list_fn(int argc, char **argv) { return words_fn("list", argc, argv); }
int reload_fn(int argc, char **argv) { return words_fn("reload-cmd", argc, argv); }
// The extra 100 tells this result from that of a word command: two words give 102.
int wildcard_fn(int argc, char **argv) { return words_fn("wildcard", argc, argv) + 100; }
void wildcard_help() { infomsg(" wildcard help"); }

// The first word of the usage text is the command to match; the rest is shown in the command list.
// A missing description is allowed and listed as "no description".
const daemonmng_msg_string_handler kStrings[] = {
    {"show <what>", show_fn, "show something"},
    {"stat", stat_fn, nullptr},
};
const daemonmng_msg_argv_handler kWords[] = {
    {"list [all]", list_fn, "list things"},
    {"a_name_of_21_letters_", list_fn, "long one"},
};
// Has the same name as a built-in, to show which of the two is found first.
const daemonmng_msg_argv_handler kReloadWord[] = {{"reload", reload_fn, "own reload"}};

int reconfig_result;
int reconfig_calls;
int reconfig() {
    ++reconfig_calls;
    return reconfig_result;
}

class DaemonMsgTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Holds back the messages of the two configuration calls, which run once for all tests
        // here.
        ruztest::LogCapture quiet;
        daemonmng_config_name("msgtest");
        daemonmng_config_nodaemon(1, nullptr);
    }
    void SetUp() override {
        // Handlers, functions and debug flags belong to the process and outlive a test, so each
        // one is put back to a known state. The numbers passed with the tables must match their
        // lengths.
        seen = Seen{};
        daemonmng_set_msg_string_handler(kStrings, 2);
        daemonmng_set_msg_argv_handler(kWords, 2);
        daemonmng_set_msg_argv_wildcard_handler(nullptr, nullptr);
        daemonmng_set_reconfig_function(nullptr);
        daemonmng_set_debug_set_function(nullptr);
        debug_set("noinfomsg", 0);
    }
    // Sends text with its terminator, as clients do.
    int64_t send(const std::string &text, const char *from = "pid42") {
        // A copy in a writable buffer, as the handler takes a non-const pointer. The size includes
        // the terminator: "help" is sent as 5 bytes.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        return daemonmng____msg_recv_handler(nullptr, from, buf.data(), buf.size());
    }
    ruztest::LogCapture log;
};

// Text commands get everything after the separator as one string, while word commands get it
// split, with runs of blanks and tabs taken as one separator. The command must match as a whole
// word, so neither "showx" nor "listed" nor "lis" finds a handler.
TEST_F(DaemonMsgTest, Dispatch) {
    struct Case {
        const char *msg;
        const char *fn;  // "" = unknown command
        int64_t result;
        const char *arg;
        std::vector<std::string> argv;
    } cases[] = {
        {"show", "show", -5, "", {}},
        {"show eth0 up", "show", -5, "eth0 up", {}},
        {"show\tx", "show", -5, "x", {}},
        {"stat ", "stat", 0, "", {}},
        {"showx", "", 0, "", {}},
        {"list", "list", 1, "", {"list"}},
        {"list  a\tb", "list", 3, "", {"list", "a", "b"}},
        {"listed", "", 0, "", {}},
        {"lis", "", 0, "", {}},
        {" \t ", "", 0, "", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msg);
        seen = Seen{};
        // Without this, the command list printed for an earlier unknown command would still be
        // found.
        log.clear();
        EXPECT_EQ(send(c.msg), c.result);
        EXPECT_EQ(seen.fn, c.fn);
        if (*c.fn) {
            EXPECT_EQ(seen.arg, c.arg);
            EXPECT_EQ(seen.argv, c.argv);
            EXPECT_STREQ(seen.sender, "pid42");
            EXPECT_FALSE(log.has("possible commands:"));
        } else {
            EXPECT_TRUE(log.has(std::string("ulkipc msg: got unknown command: \"") + c.msg + "\" from pid42"));
            EXPECT_TRUE(log.has("possible commands:"));
        }
    }
    // The sender is valid during the call and is cleared once the handler returns.
    EXPECT_EQ(daemonmng_msg_get_sender(), nullptr);
}

TEST_F(DaemonMsgTest, OwnCommandsShadowBuiltinsAndBuiltinsShadowWildcard) {
    reconfig_calls = 0;
    daemonmng_set_reconfig_function(reconfig);
    daemonmng_set_msg_argv_handler(kReloadWord, 1);
    daemonmng_set_msg_argv_wildcard_handler(wildcard_fn, wildcard_help);
    // The daemon's own command answers with its word count of 2, and the reconfigure function is
    // not touched.
    EXPECT_EQ(send("reload now"), 2);
    EXPECT_EQ(seen.fn, "reload-cmd");
    EXPECT_EQ(reconfig_calls, 0);
    seen = Seen{};
    // A built-in is found before the wildcard handler, so no command function runs. With a
    // wildcard handler set, anything else goes there and is no longer reported as unknown.
    EXPECT_EQ(send("help"), 0);
    EXPECT_EQ(seen.fn, "");
    EXPECT_EQ(send("frobnicate x"), 102);
    EXPECT_EQ(seen.fn, "wildcard");
    EXPECT_EQ(seen.argv, (std::vector<std::string>{"frobnicate", "x"}));
    EXPECT_EQ(log.count_containing("unknown command"), 0);
}

TEST_F(DaemonMsgTest, Debug) {
    struct Case {
        const char *msg;
        int64_t result;
        int before, after;  // flag "ruzflag" before and after
        const char *logged;
    } cases[] = {
        {"debug", -2147483651LL, 0, 0, "missing debugflag"},
        {"debug ruzflag", 0, 0, 1, "DEBUG ruzflag=1"},
        {"debug ruzflag off", 0, 1, 0, "DEBUG ruzflag=0"},
        {"debug ruzflag on", 0, 0, 1, "DEBUG ruzflag=1"},
        {"debug ruzflag maybe", 0, 1, 1, "switch debugflag 'ruzflag' to 'maybe' ?"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msg);
        debug_set("ruzflag", c.before);
        log.clear();
        EXPECT_EQ(send(c.msg), c.result);
        EXPECT_EQ(debug_value("ruzflag"), c.after);
        EXPECT_TRUE(log.has(c.logged)) << log.joined();
    }
}

std::vector<std::string> flag_changes;
// Passes the change on to debug_set. Once this function is installed, the flag would otherwise
// keep its old value.
int record_flag(const char *flag, int value) {
    flag_changes.push_back(std::string(flag) + "=" + std::to_string(value));
    return debug_set(flag, value);
}

TEST_F(DaemonMsgTest, DebugSetFunctionTakesEveryFlagChange) {
    flag_changes.clear();
    daemonmng_set_debug_set_function(record_flag);
    debug_set("noinfomsg", 1);
    EXPECT_EQ(send("debug ruzother"), 0);
    // The daemon was silent, so output is switched on for the built-in, the requested flag is set,
    // and silence is restored. The direct debug_set above does not go through the function and is
    // not listed.
    EXPECT_EQ(flag_changes, (std::vector<std::string>{"noinfomsg=0", "ruzother=1", "noinfomsg=1"}));
    EXPECT_EQ(debug_value("ruzother"), 1);
}

// Informational output is on for the built-ins and the wildcard handler and is put back
// afterwards; only "verbose" and "silent" change what is put back. The daemon's own commands run
// with the flag as it was.
TEST_F(DaemonMsgTest, VerboseAndSilent) {
    struct Case {
        const char *msg;
        int before, after;
    } cases[] = {
        {"silent", 0, 1}, {"verbose", 1, 0}, {"help", 1, 1}, {"help", 0, 0}, {"list", 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.msg) + " from " + std::to_string(c.before));
        debug_set("noinfomsg", c.before);
        send(c.msg);
        EXPECT_EQ(debug_value("noinfomsg"), c.after);
    }
    // Left by the last case, "list" from 1: the daemon's own command ran with output still off.
    EXPECT_EQ(seen.noinfomsg, 1);
    EXPECT_EQ(log.count("possible commands:"), 2);  // "help" answers a silent daemon too
    EXPECT_TRUE(log.has("now silent"));
    EXPECT_TRUE(log.has("now verbose"));
}

TEST_F(DaemonMsgTest, EmptyMessageListsCommandsWithoutSwitchingOutputOn) {
    // A message with nothing but its terminator. Unlike a message of blanks, it is not reported as
    // an unknown command.
    char empty[1] = {'\0'};
    EXPECT_EQ(daemonmng____msg_recv_handler(nullptr, "pid1", empty, 1), 0);
    EXPECT_TRUE(log.has("possible commands:"));
    log.clear();
    // Now the list is printed to a silent daemon and nothing comes out, whereas "help" would
    // switch output on first. The message of size 0 behaves the same.
    debug_set("noinfomsg", 1);
    EXPECT_EQ(daemonmng____msg_recv_handler(nullptr, "pid1", empty, 1), 0);
    EXPECT_EQ(daemonmng____msg_recv_handler(nullptr, "pid1", empty, 0), 0);
    EXPECT_TRUE(log.lines().empty()) << log.joined();
    EXPECT_EQ(debug_value("noinfomsg"), 1);
}

TEST_F(DaemonMsgTest, CommandList) {
    daemonmng_set_msg_argv_wildcard_handler(wildcard_fn, wildcard_help);
    EXPECT_EQ(send("help"), 0);
    // The order is fixed: text commands, word commands, built-ins, then whatever the wildcard help
    // prints.
    const std::vector<std::string> want = {
        "possible commands:",
        " show <what>          - show something",
        " stat                 - no description",
        " list [all]           - list things",
        " a_name_of_21_letters_",
        "                      - long one",
        " debug                - set/unset debugflags",
        " verbose              - enable infomsg output",
        " silent               - disable infomsg output",
        " reload               - reload configuration",
        " help                 - show available commands",
        " wildcard help",
    };
    EXPECT_EQ(log.lines(), want);
}

TEST_F(DaemonMsgTest, WordLimit) {
    std::string words32 = "list", words33;
    // The command counts as a word: "list" and 31 more make 32, the most that is accepted.
    for (int i = 1; i < 32; ++i) words32 += " w";
    words33 = words32 + " w";
    EXPECT_EQ(send(words32), 32);
    // This is -2^31 - 2, again outside the range of an int. One word too many refuses the whole
    // message; it is not cut to 32 words.
    EXPECT_EQ(send(words33), -2147483650LL);
    EXPECT_TRUE(log.has("ulkipc: got empty command msg (stringlist_to_argv)"));
}

TEST_F(DaemonMsgTest, TextEndsInsideTheBuffer) {
    // Without a terminator the last byte is cut: "helpX" is read as "help".
    char unterminated[] = {'h', 'e', 'l', 'p', 'X'};
    EXPECT_EQ(daemonmng____msg_recv_handler(nullptr, "pid7", unterminated, sizeof unterminated), 0);
    EXPECT_TRUE(log.has("possible commands:"));
    EXPECT_EQ(log.count_containing("unknown command"), 0);
    // A text shorter than its buffer is logged and handled anyway.
    log.clear();
    // Ten bytes: "stat", its terminator, "junk" and the terminator of the literal. The text ends
    // at the first zero byte, so the rest is never taken as an argument.
    char shorter[] = "stat\0junk";
    EXPECT_EQ(daemonmng____msg_recv_handler(nullptr, "pid7", shorter, sizeof shorter), 0);
    EXPECT_TRUE(log.has("msg_receive_handler: siz=10, strlen=4 from=pid7 msg='stat'")) << log.joined();
    EXPECT_EQ(seen.fn, "stat");
}

TEST_F(DaemonMsgTest, UnknownSenderIsNamedUnknown) {
    EXPECT_EQ(send("nonsense", nullptr), 0);
    EXPECT_TRUE(log.has("ulkipc msg: got unknown command: \"nonsense\" from unknown"));
}

TEST_F(DaemonMsgTest, Reload) {
    EXPECT_EQ(send("reload"), 0);
    EXPECT_TRUE(log.has("reconfig not implemented"));
    daemonmng_set_reconfig_function(reconfig);
    struct Case {
        int result;
        bool error_logged;
    } cases[] = {{0, false}, {7, false}, {-3, true}};
    // The result is returned as it is in all three cases, but just a negative one is logged as an
    // error, so 7 passes quietly.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        reconfig_result = c.result;
        reconfig_calls = 0;
        log.clear();
        EXPECT_EQ(send("reload"), c.result);
        EXPECT_EQ(reconfig_calls, 1);
        EXPECT_EQ(log.count_containing("reconfig error " + std::to_string(c.result)), c.error_logged ? 1 : 0);
    }
}

}  // namespace
