// The diagnostic command service over an endpoint: open/handler/close order, the error replies,
// listing, the registry, duzctl as a subprocess, and a daemon running under another uid.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <ruzovivirevo/version.h>

#include "ipc_support.h"
#include "../../platform/ulkipc/src/endpoint.h"

namespace {

using ipctest::Reply;

// Serves diagnostic commands from an endpoint inside the test process and calls them as a client
// would: through the ipctest helpers, over a raw socket and with duzctl as a child process. The
// open, close and command functions append to events, and the tests compare that list to see what
// ran and in which order. The Service fixture registers the tree lib for the whole process and
// attaches the tree own to its endpoint "svc" alone. Since server and client share one process,
// the event loop must be pumped while a client waits. The last test runs a daemon in a process of
// its own instead.
std::vector<std::string> events;
int marker;
// The five words given to aicmd_listen_start must reach open_g1 in the same order. They all
// differ, so a swapped pair is noticed; they are compared, not dereferenced.
void *const kWords[5] = {&marker, nullptr, reinterpret_cast<void *>(2), reinterpret_cast<void *>(3),
                         reinterpret_cast<void *>(5)};

// The context must arrive as null and leaves as &marker, which cmd_echo and close_g1 look for. A
// mismatch is recorded as a different event text, so it surfaces when the test compares events.
int open_g1(void **ctx, void *const *words) {
    bool same = true;
    for (int i = 0; i < 5; i++) same = same && words[i] == kWords[i];
    events.push_back(*ctx == nullptr && same ? "open" : "open with wrong arguments");
    *ctx = &marker;
    return 0;
}
void close_g1(void **ctx) {
    events.push_back(*ctx == &marker ? "close" : "close with wrong context");
    *ctx = nullptr;
}
// A refused open must end the request: the client gets a 520, and neither the command nor
// close_never may run.
int open_refuses(void **, void *const *) {
    events.push_back("open refused");
    return -1;
}
void close_never(void **) { events.push_back("close after refused open"); }

int cmd_echo(void *ctx, csock *reply, const char *args) {
    events.push_back(ctx == &marker ? "echo" : "echo without context");
    aicmd_reply(reply, 225, "echo follows.");
    csock_printf(reply, "%s\n", args);
    return 0;
}
// Fails before any reply is written, so the service itself answers with "520 command failed (3)".
int cmd_fail(void *, csock *, const char *) { return 3; }
// Fails after the reply has begun. The 225 line is already out, so the client keeps code 225 and
// finds "520 command failed (4)" as a further line after the partial output.
int cmd_failafter(void *, csock *reply, const char *) {
    aicmd_reply(reply, 225, "output follows.");
    csock_printf(reply, "partial\n");
    return 4;
}
// Returning 0 without having replied makes the service answer 521.
int cmd_silent(void *, csock *, const char *) { return 0; }
// Far more output than the socket buffers hold.
int cmd_flood(void *, csock *reply, const char *) {
    aicmd_reply(reply, 225, "flood follows.");
    // 1023 characters and the newline make 1024 bytes a line; 4096 lines make 4 MiB.
    std::string line(1023, 'f');
    for (int i = 0; i < 4096; i++) csock_printf(reply, "%s\n", line.c_str());
    return 0;
}
// Returns 0 although the argument is bad, because the 500 line is already the complete answer; a
// nonzero return would report a failed command as well. An argument too long for the buffer is cut
// by snprintf.
int cmd_bad(void *, csock *reply, const char *args) {
    char text[80];
    snprintf(text, sizeof text, "\"%s\" is no inet address", args);
    aicmd_reply(reply, 500, text);
    return 0;
}

// The first word of the name is what a request must match, and the rest is usage text for the
// listing: "echo" finds "echo [text]", "echox" finds nothing. A null description is listed as "-".
const aicmd_command g1_commands[] = {
    {"echo [text]", cmd_echo, "print the text"},
    {"fail", cmd_fail, nullptr},
    {"failafter", cmd_failafter, "fail after output"},
    {"silent", cmd_silent, "no reply"},
    {"getroute [address]", cmd_bad, "always a bad argument"},
    {"flood", cmd_flood, "4 MiB of output"},
};
const aicmd_command g2_commands[] = {{"echo", cmd_echo, "never runs"}};
// The 6 is the length of g1_commands and has to follow when a command is added or removed.
const aicmd_group g1 = {"g1", g1_commands, 6, open_g1, close_g1, {}};
const aicmd_group g2 = {"locked", g2_commands, 1, open_refuses, close_never, {}};
const aicmd_group_entry lib_groups[] = {{&g1, nullptr}, {&g2, nullptr}};
const aicmd_library lib = {"testlib", {}, lib_groups, 2};

const aicmd_command own_commands[] = {{"status", cmd_silent, "daemon status"}};
// A group may do without open and close functions; both are null here.
const aicmd_group own_group = {"daemon", own_commands, 1, nullptr, nullptr, {}};
const aicmd_group_entry own_groups[] = {{&own_group, nullptr}};
const aicmd_library own = {"svc", {}, own_groups, 1};

class Service : public testing::Test {
protected:
    void SetUp() override {
        events.clear();
        // 0 means newly added. A tree left registered by an earlier test would give 1 and stop the
        // test here.
        ASSERT_EQ(aicmd_register_library(&lib), 0);
        ep_ = ulkipc_create("svc");
        ASSERT_NE(ep_, nullptr);
        ASSERT_EQ(aicmd_listen_start(ep_, &own, kWords[0], kWords[1], kWords[2], kWords[3], kWords[4]), 0);
    }
    void TearDown() override {
        // The endpoint goes first, so nothing can serve lib while it is being unregistered.
        // Waiting for a count of 0 lets the next test start without leftover connections, which
        // the exact counts used below depend on.
        ulkipc_destroy(ep_);
        EXPECT_EQ(aicmd_unregister_library(&lib), 0);
        EXPECT_TRUE(ruztest::pump_until([] { return csock_count() == 0; }));
    }
    ulkipc *ep_ = nullptr;
};

TEST_F(Service, CommandRunsBetweenOpenAndCloseWithItsArguments) {
    // Blanks before the arguments and blanks and the newline after them are dropped, while the two
    // spaces between a and b stay.
    Reply r = ipctest::run_command("svc", "testlib g1 echo   a  b  \n");
    EXPECT_EQ(r.code, 225);
    EXPECT_EQ(r.text, "225 echo follows.\na  b\n");
    EXPECT_EQ(events, (std::vector<std::string>{"open", "echo", "close"}));
    events.clear();
    // Without arguments the handler receives an empty string, so its output is a blank line.
    r = ipctest::run_command("svc", "testlib g1 echo");
    EXPECT_EQ(r.text, "225 echo follows.\n\n");
}

TEST_F(Service, ErrorRepliesTellWhatWentWrong) {
    // Errors 400 and 404 are settled before the group is opened, so their event lists are empty.
    // Once open has succeeded, close follows even when the command fails or stays silent.
    const struct {
        const char *line;
        int code;
        const char *text;
        std::vector<std::string> events;
    } cases[] = {
        {"nolib g1 echo", 404, "404 no such library nolib\n", {}},
        {"testlib nogroup echo", 404, "404 no such group testlib nogroup\n", {}},
        {"testlib g1 echox", 404, "404 no such command testlib g1 echox\n", {}},
        {"testlib g1 getroute [address]", 500, "500 \"[address]\" is no inet address\n", {"open", "close"}},
        {"testlib g1", 400, "400 usage: library group command [arguments]\n", {}},
        {"", 400, "400 usage: library group command [arguments]\n", {}},
        {"testlib g1 fail", 520, "520 command failed (3)\n", {"open", "close"}},
        {"testlib g1 failafter", 225, "225 output follows.\npartial\n520 command failed (4)\n", {"open", "close"}},
        {"testlib g1 silent", 521, "521 no reply\n", {"open", "close"}},
        {"testlib locked echo", 520, "520 group testlib locked cannot be opened\n", {"open refused"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        events.clear();
        Reply r = ipctest::run_command("svc", c.line);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(events, c.events);
    }
}

TEST_F(Service, ListingShowsOwnTreeFirstThenRegisteredTrees) {
    Reply r = ipctest::list_commands("svc");
    EXPECT_EQ(r.code, 225);
    const std::string want_start =
        "225 commands follow.\n"
        "svc\tdaemon\tstatus\tdaemon status\n";
    const std::string want_lib =
        "testlib\tg1\techo [text]\tprint the text\n"
        "testlib\tg1\tfail\t-\n"
        "testlib\tg1\tfailafter\tfail after output\n"
        "testlib\tg1\tsilent\tno reply\n"
        "testlib\tg1\tgetroute [address]\talways a bad argument\n"
        "testlib\tg1\tflood\t4 MiB of output\n"
        "testlib\tlocked\techo\tnever runs\n";
    // The daemon's own tree must start right at the top. The registered tree is searched for
    // instead, so its position among other registered trees does not matter.
    EXPECT_EQ(r.text.substr(0, want_start.size()), want_start);
    EXPECT_NE(r.text.find(want_lib), std::string::npos) << r.text;
    // Listing opens no group, which is why "locked" appears although its open function refuses.
    EXPECT_TRUE(events.empty());
}

TEST_F(Service, LargeReplyReachesAReadingClient) {
    Reply r = ipctest::run_command("svc", "testlib g1 flood");
    EXPECT_EQ(r.code, 225);
    // 19 bytes of reply line and 4194304 bytes of output.
    EXPECT_EQ(r.text.size(), strlen("225 flood follows.\n") + 4096u * 1024u);
}

TEST_F(Service, ClientThatDoesNotReadItsReplyBlocksNothingAndIsDropped) {
    ruztest::LogCapture log;
    // Shortens the wait for an idle connection to 1 s. The variable is global, so it is set back
    // below for the tests that follow.
    ipc::idle_seconds = 1;
    int fd = ipctest::raw_connect("svc");
    ASSERT_GE(fd, 0);
    const char line[] = "testlib g1 flood";
    // Kind 'C' marks a command, and the length of the text, 16 without the terminating zero, fits
    // in the last byte of the header.
    uint8_t head[8] = {'C', 0, 0, 0, 0, 0, 0, sizeof line - 1};
    ASSERT_EQ(send(fd, head, sizeof head, 0), 8);
    ASSERT_EQ(send(fd, line, sizeof line - 1, 0), static_cast<ssize_t>(sizeof line - 1));
    // The handler gets to its end although nobody reads, so its 4 MiB must be held for the
    // connection and not block the loop.
    EXPECT_TRUE(ruztest::pump_until([] { return events.size() == 2; }));  // ran: open, close
    // Others are served meanwhile.
    EXPECT_EQ(ipctest::run_command("svc", "testlib g1 echo hi").text, "225 echo follows.\nhi\n");
    // One socket left is the listener itself. The 4 s allowed leave room for the 1 s idle time to
    // run out.
    EXPECT_TRUE(ruztest::pump_until([] { return csock_count() == 1; }, 4000));
    ipc::idle_seconds = ULKIPC_IDLE_SECONDS;
    EXPECT_EQ(log.count_containing("no complete request or reply within 1 s, dropped"), 1) << log.joined();
    close(fd);
}

TEST_F(Service, NothingServedBeforeListenOrAfterStop) {
    ulkipc *other = ulkipc_create("quiet");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(ipctest::run_command("quiet", "testlib g1 echo").text, "503 diagnostic commands not served\n");
    EXPECT_EQ(ipctest::list_commands("quiet").code, 503);
    // With a null tree the endpoint serves the registered trees and none of its own, hence the 404
    // for "svc daemon status" below.
    ASSERT_EQ(aicmd_listen_start(other, nullptr, kWords[0], kWords[1], kWords[2], kWords[3], kWords[4]), 0);
    EXPECT_EQ(ipctest::run_command("quiet", "testlib g1 fail").code, 520);
    EXPECT_EQ(ipctest::run_command("quiet", "svc daemon status").code, 404);  // svc's own tree only
    ASSERT_EQ(aicmd_listen_stop(other), 0);
    EXPECT_EQ(ipctest::run_command("quiet", "testlib g1 echo").code, 503);
    ulkipc_destroy(other);
    EXPECT_EQ(events, (std::vector<std::string>{"open", "close"}));  // the one command that ran
}

TEST_F(Service, UnregisteredTreeIsGone) {
    // The change applies to an endpoint that is already listening, with no restart.
    ASSERT_EQ(aicmd_unregister_library(&lib), 0);
    EXPECT_EQ(ipctest::run_command("svc", "testlib g1 echo").text, "404 no such library testlib\n");
    EXPECT_EQ(ipctest::list_commands("svc").text.find("testlib"), std::string::npos);
    // TearDown expects its own unregister call to return 0, so the tree has to be back by then.
    ASSERT_EQ(aicmd_register_library(&lib), 0);
}

TEST(Registry, RegisterOnceUnregisterOnceAndAFullTable) {
    EXPECT_EQ(aicmd_register_library(nullptr), -1);
    const aicmd_library nameless = {"", {}, nullptr, 0};
    EXPECT_EQ(aicmd_register_library(&nameless), -1);
    EXPECT_EQ(aicmd_register_library(&lib), 0);
    // A second registration returns 1 and adds nothing: one unregister removes the tree, and the
    // next one returns -1.
    EXPECT_EQ(aicmd_register_library(&lib), 1);
    EXPECT_EQ(aicmd_unregister_library(&lib), 0);
    EXPECT_EQ(aicmd_unregister_library(&lib), -1);

    ruztest::LogCapture log;
    static aicmd_library many[40];
    std::vector<char *> names;
    int added = 0;
    for (aicmd_library &t : many) {
        // Copied with strdup because the temporary string dies at the end of the statement, while
        // the name must last as long as its tree is registered.
        names.push_back(strdup(("t" + std::to_string(added)).c_str()));
        t.name = names.back();
        if (aicmd_register_library(&t) != 0) break;
        added++;
    }
    // How many fit depends on the trees registered before, so 32 is an upper bound, not the exact
    // number expected.
    EXPECT_LE(added, 32);
    EXPECT_LT(added, 40);
    EXPECT_EQ(log.count_containing(": registry full (32 trees)"), 1) << log.joined();
    // Stops short of many[added], the one that was refused. The names are freed afterwards, when
    // no tree uses them any more.
    for (int i = 0; i < added; i++) EXPECT_EQ(aicmd_unregister_library(&many[i]), 0);
    for (char *n : names) free(n);
}

// duzctl and ipctestd from the build tree.
std::string tool(const char *name) {
    const char *dir = getenv("RUZ_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/tools/" + name + "/" + name;
}

// duzctl's standard output, standard error and exit status, apart.
struct DuzctlRun {
    int status;
    std::string out, err;
};

// Standard error goes to a temporary file, which keeps it apart from the output that sh returns.
// The loop is pumped while duzctl runs, since its daemon is this very process and could not answer
// otherwise.
DuzctlRun duzctl_apart(const std::string &args) {
    char path[] = "/tmp/ruz_duzctl_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {-1, "", "mkstemp failed"};
    close(fd);
    const ruztest::CmdResult r = ipctest::while_pumping<ruztest::CmdResult>(
        [&] { return ruztest::sh(tool("duzctl") + " " + args + " 2>" + path); });
    std::ifstream f(path);
    std::string err((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    unlink(path);
    return {r.status, r.out, err};
}

// The message handler of the tests below: "log ..." logs two lines while it runs.
int64_t test_handler(void *, const char *, char *msg, size_t) {
    if (strncmp(msg, "log", 3) == 0) {
        infomsg("line one");
        errmsg("line two: %s", msg);
    }
    // -2147483651 is three below the smallest 32-bit integer, so a result narrowed to 32 bits on
    // its way would come back changed.
    return msg[0] == 'n' ? -2147483651LL : 7;
}

TEST_F(Service, DuzctlAgainstAnInProcessDaemon) {
    ASSERT_EQ(ulkipc_msg_ret_register(ep_, test_handler, nullptr), 0);
    const struct {
        const char *args;
        int status;
        const char *out;
        const char *err;
    } cases[] = {
        {"", 0, "svc\n", ""},
        {"svc testlib g1 echo hello  there", 0, "225 echo follows.\nhello there\n", ""},
        {"svc testlib g1 nope", 1, "", "404 no such command testlib g1 nope\n"},
        {"svc testlib g1 getroute host", 2, "", "500 \"host\" is no inet address\n"},
        {"svc msg status now", 0, "7\n", ""},
        // A negative result is a failure: the answer as usual, the reason on standard error.
        {"svc msg nope", 2, "-2147483651\n", "duzctl: svc: message \"nope\" failed with result -2147483651\n"},
        // A message answers with the lines its handler logged, then the result.
        {"svc msg log it", 0, "line one\nline two: log it\n7\n", ""},
        {"nosuch msg x", 3, "", "duzctl: nosuch: no such endpoint\n"},
        {"nosuch", 3, "", "duzctl: nosuch: no such endpoint\n"},
        {"-t x svc", 64, "", "duzctl: bad time-out \"x\"\n"},
        {"-t", 64, "", "duzctl: option -t needs a value\n"},
        {"-u", 64, "", "duzctl: option -u needs a value\n"},
        {"-u nobody svc", 64, "", "duzctl: bad uid \"nobody\"\n"},
        {"-u 0 svc msg x", 0, "7\n", ""},
        {"svc testlib locked", 0, "testlib\n  locked\n    echo                     never runs\n", ""},
        {"svc svc", 0, "svc\n  daemon\n    status                   daemon status\n", ""},
        {"svc nolib", 1, "", "duzctl: svc: no commands under nolib\n"},
        // duzctl's options go before the daemon name.
        {"svc --json", 64, "", "duzctl: option --json must come before the daemon name (duzctl --json svc ...)\n"},
        {"svc msg status -t 3", 64, "", "duzctl: option -t must come before the daemon name (duzctl -t svc ...)\n"},
        {"--json -t 3 -- svc msg x", 0, "{\"code\":200,\"text\":\"7\",\"lines\":[],\"result\":7,\"exit\":0}\n", ""},
        {"--bogus svc", 64, "", nullptr},
        {"--version", 0, "duzctl " RUZOVIVIREVO_VERSION_STRING "\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const DuzctlRun r = duzctl_apart(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        if (c.err != nullptr) EXPECT_EQ(r.err, c.err);
        else EXPECT_EQ(r.err.rfind("duzctl: unknown option \"--bogus\"\nusage: duzctl", 0), 0u) << r.err;
    }
    for (const char *help : {"--help", "-h", "help"}) {
        SCOPED_TRACE(help);
        const DuzctlRun r = duzctl_apart(help);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("usage: duzctl", 0), 0u);
        EXPECT_EQ(r.err, "");
    }
}

// --json: one object per reply, read back with a JSON parser.
TEST_F(Service, DuzctlJson) {
    ASSERT_EQ(ulkipc_msg_ret_register(ep_, test_handler, nullptr), 0);
    using nlohmann::json;
    const struct {
        const char *args;
        int status;
        json want;
    } cases[] = {
        {"--json", 0, json{{"daemons", {"svc"}}, {"exit", 0}}},
        {"--json svc msg 'log \"quoted\"\ttab'", 0,
         json{{"code", 200}, {"text", "7"}, {"lines", {"line one", "line two: log \"quoted\"\ttab"}}, {"result", 7}, {"exit", 0}}},
        {"--json svc msg nope", 2,
         json{{"code", 200}, {"text", "-2147483651"}, {"lines", json::array()}, {"result", -2147483651LL}, {"exit", 2},
              {"error", "svc: message \"nope\" failed with result -2147483651"}}},
        {"--json svc testlib g1 echo hello", 0,
         json{{"code", 225}, {"text", "echo follows."}, {"lines", {"hello"}}, {"exit", 0}}},
        {"--json svc testlib g1 nope", 1,
         json{{"code", 404}, {"text", "no such command testlib g1 nope"}, {"lines", json::array()}, {"exit", 1}}},
        {"--json svc testlib g1 getroute host", 2,
         json{{"code", 500}, {"text", "\"host\" is no inet address"}, {"lines", json::array()}, {"exit", 2}}},
        // Failures of duzctl's own: the object still comes, with the status and the reason.
        {"--json nosuch", 3, json{{"exit", 3}, {"error", "nosuch: no such endpoint"}}},
        {"--json nosuch msg x", 3, json{{"exit", 3}, {"error", "nosuch: no such endpoint"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const DuzctlRun r = duzctl_apart(c.args);
        EXPECT_EQ(r.status, c.status);
        // duzctl's own reasons go to standard error as well; a daemon's reply goes only into the object.
        EXPECT_EQ(r.err, c.want.contains("error") ? "duzctl: " + c.want["error"].get<std::string>() + "\n" : "");
        ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        const json got = json::parse(r.out, nullptr, false);
        ASSERT_FALSE(got.is_discarded()) << r.out;
        EXPECT_EQ(got, c.want) << r.out;
    }
    // The tree listing: the reply and one object per command, the daemon's own tree first.
    const DuzctlRun r = duzctl_apart("--json svc");
    EXPECT_EQ(r.status, 0);
    const json got = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(got.is_object()) << r.out;
    EXPECT_EQ(got["code"], 225);
    EXPECT_EQ(got["text"], "commands follow.");
    ASSERT_TRUE(got["commands"].is_array());
    ASSERT_EQ(got["commands"].size(), got["lines"].size());
    EXPECT_EQ(got["commands"][0],
              (json{{"library", "svc"}, {"group", "daemon"}, {"command", "status"}, {"description", "daemon status"}}));
    bool echo = false;
    for (const json &cmd : got["commands"])
        echo = echo || (cmd["library"] == "testlib" && cmd["group"] == "g1" && cmd["command"].get<std::string>().rfind("echo", 0) == 0);
    EXPECT_TRUE(echo) << r.out;
    // A library the daemon does not serve: its reply says 225, the verdict is duzctl's, in both.
    const DuzctlRun none = duzctl_apart("--json svc nolib");
    EXPECT_EQ(none.status, 1);
    const json n = json::parse(none.out, nullptr, false);
    ASSERT_TRUE(n.is_object()) << none.out;
    EXPECT_EQ(n.value("code", 0), 225);
    EXPECT_EQ(n.value("commands", json()), json::array());
    EXPECT_EQ(n.value("exit", -1), 1);
    EXPECT_EQ(n.value("error", ""), "svc: no commands under nolib");
}

TEST_F(Service, DuzctlTimesOutAndIsRefused) {
    // Nobody serves the loop while duzctl waits.
    ruztest::CmdResult r = ruztest::sh(tool("duzctl") + " -t 0.2 svc msg x 2>&1");
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "duzctl: svc: timed out\n");
    ruztest::LogCapture log;
    int status = ipctest::as_uid(ipctest::kNobody, [] {
        int st = system((tool("duzctl") + " svc testlib g1 echo x >/dev/null 2>&1").c_str());
        // 99 stands for a shell that did not exit normally, so it cannot be mistaken for one of
        // duzctl's own statuses.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 99;
    });
    EXPECT_EQ(status, 5);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(log.count_containing("refused peer"), 1);
}

// A daemon in its own process under uid nobody serves its owner and root, nobody else.
TEST(ForeignDaemon, ServesItsOwnerAndRootOnly) {
    pid_t pid = fork();
    if (pid == 0) {
        // The group has to change first: once the uid is given up, the process may no longer
        // change its gid. The child leaves with _exit so that it does not run the exit handlers
        // copied from the test process.
        if (setgid(ipctest::kNobody) != 0 || setuid(ipctest::kNobody) != 0) _exit(100);
        std::string path = tool("ipctestd");
        execl(path.c_str(), "ipctestd", "owned", static_cast<char *>(nullptr));
        _exit(101);
    }
    int64_t r = 0;
    int rc = ULKIPC_ERR_NOENT;
    // The daemon needs a moment to bind its name. Only "no such endpoint" is tried again, at most
    // 200 times with 10 ms between tries, or about 2 s of waiting.
    for (int i = 0; i < 200 && rc == ULKIPC_ERR_NOENT; i++) {
        // The size 3 counts the terminating zero of "12".
        rc = ulkipc_send("owned", "12", 3, 2000, &r);
        if (rc == ULKIPC_ERR_NOENT) usleep(10000);
    }
    // The daemon runs as nobody: a client believes it only when told to.
    EXPECT_EQ(rc, ULKIPC_ERR_UNTRUSTED);
    unsigned holder = 0;
    EXPECT_EQ(ulkipc_client_untrusted_peer(&holder, nullptr), 0);
    EXPECT_EQ(holder, ipctest::kNobody);
    ASSERT_EQ(ulkipc_client_trust_uid(ipctest::kNobody), 0);
    rc = ulkipc_send("owned", "12", 3, 2000, &r);
    // The call that succeeded has cleared the record of the untrusted peer, so there is none to
    // report.
    EXPECT_EQ(ulkipc_client_untrusted_peer(nullptr, nullptr), -1);
    EXPECT_EQ(rc, 0);  // root
    EXPECT_EQ(r, 12);
    std::string out;
    EXPECT_EQ(aicmd_client_run("owned", "ipctestd test whoami", 2000, ipctest::append, &out), 225);
    EXPECT_EQ(out, "225 uid follows.\n65534\n");
    EXPECT_EQ(ipctest::as_uid(ipctest::kNobody, [] {  // the owner
        int64_t v = 0;
        return ulkipc_send("owned", "-5", 3, 2000, &v) == 0 && v == -5 ? 0 : 1;
    }), 0);
    // Uid 65533 is neither the owner nor root. The error expected is the daemon's refusal, not the
    // client's own ULKIPC_ERR_UNTRUSTED.
    EXPECT_EQ(ipctest::as_uid(ipctest::kNobody - 1, [] {  // anyone else
        int64_t v = 0;
        return ulkipc_send("owned", "5", 2, 2000, &v) == ULKIPC_ERR_REFUSED ? 0 : 1;
    }), 0);
    EXPECT_EQ(ulkipc_send("owned", "quit", 5, 2000, &r), 0);
    // The trusted uid is kept for the whole process; -1 takes it back so that later tests start
    // without it.
    ulkipc_client_trust_uid(-1);
    int status = 0;
    // Relies on "quit" having been accepted, since waitpid blocks until the daemon ends. Statuses
    // 100 and 101 would mean that it never started.
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
