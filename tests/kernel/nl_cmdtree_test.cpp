// The library's diagnostic command tree, served over a real endpoint and asked by a client in a
// child process.
#include <gtest/gtest.h>

#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <ruzovivirevo/genetlink.h>
#include <ruzovivirevo/netlink.h>
#include <ruzovivirevo/setup.h>
#include <ulkcsock.h>
#include <ulkipc.h>

#include "diag/cmdtree.h"
#include "nlevents.h"
#include "ruztest.h"

namespace {

void append(void *ctx, const char *data, size_t len) { static_cast<std::string *>(ctx)->append(data, len); }

// Runs the client in a child while this thread's loop serves the endpoint; returns what the child
// received, prefixed with the reply code it saw (cmdline null: the list of commands).
std::string ask(const char *endpoint, const char *cmdline) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        int code = cmdline ? aicmd_client_run(endpoint, cmdline, 3000, append, &out)
                           : aicmd_client_list(endpoint, 3000, append, &out);
        out = std::to_string(code) + "|" + out;
        ssize_t n = write(fds[1], out.data(), out.size());
        _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    close(fds[1]);
    int status = 0;
    ruztest::pump_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return got;
}

TEST(CommandTree, RegisteredOnceHowEverOftenTheSetUpRuns) {
    EXPECT_EQ(ruzovivirevo_init(), 0);
    EXPECT_EQ(ruzovivirevo_init(), 0);
    EXPECT_EQ(aicmd_register_library(&ruz::command_tree), 1) << "already registered by the load-time set-up";
}

// An endpoint serving the diagnostic commands from this thread's loop.
class Served : public ::testing::Test {
protected:
    void SetUp() override {
        ep = ulkipc_create("nlcmdtree");
        ASSERT_NE(ep, nullptr);
        ASSERT_EQ(aicmd_listen_start(ep, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    }
    void TearDown() override {
        aicmd_listen_stop(ep);
        ulkipc_destroy(ep);
    }
    ulkipc *ep = nullptr;
};

TEST_F(Served, TreeListsItsGroupsAndCommandsInOrder) {
    std::string list = ask("nlcmdtree", nullptr);
    std::string tree;
    for (size_t at = 0, end; (end = list.find('\n', at)) != std::string::npos; at = end + 1)
        if (list.compare(at, 10, "duzuveroz\t") == 0) tree += list.substr(at, end + 1 - at);
    EXPECT_EQ(list.rfind("225|225 ", 0), 0u) << list;
    EXPECT_EQ(tree, "duzuveroz\tshow\tcsockshell\tshow shells running\n"
                    "duzuveroz\tshow\tgenetlink\tshow generic netlink families\n"
                    "duzuveroz\tnetlink\tshow\tshow internal information\n");
}

TEST_F(Served, ShowCsockshellListsNoShells) {
    EXPECT_EQ(ask("nlcmdtree", "duzuveroz show csockshell"), "225|225 csockshell info follows.\n");
}

TEST_F(Served, ShowGenetlinkPrintsTheFamilyTable) {
    if (ruztest::kUnderQemu) GTEST_SKIP() << "user-mode qemu does not translate generic netlink";
    EXPECT_EQ(ask("nlcmdtree", "duzuveroz show genetlink"), "225|225 genetlink families info follows.\n")
        << "no client open on this thread: no families";
    ASSERT_EQ(genetlink_init(), 0);
    std::string expected = "225|225 genetlink families info follows.\n";
    genetlink_dump_families(nlevents::print_to_string, &expected);
    EXPECT_NE(expected.find("\n16: nlctrl "), std::string::npos) << expected;
    EXPECT_EQ(ask("nlcmdtree", "duzuveroz show genetlink"), expected);
    genetlink_exit();
    EXPECT_TRUE(ruztest::pump_until([] { return genetlink_is_exit_complete() == 1; }));
}

TEST(CommandTree, NetlinkShowAnswersWithTheEngineCounters) {
    ASSERT_EQ(netlink_init(), 0);
    ulkipc *ep = ulkipc_create("nlcmdtree");
    ASSERT_NE(ep, nullptr);
    ASSERT_EQ(aicmd_listen_start(ep, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    std::string expected = "225|225 netlink information follows.\n";
    netlink_show_information(nlevents::print_to_string, &expected);
    EXPECT_EQ(ask("nlcmdtree", "duzuveroz netlink show"), expected);
    aicmd_listen_stop(ep);
    ulkipc_destroy(ep);
    netlink_exit();
    EXPECT_TRUE(ruztest::pump_until([] { return netlink_is_exit_complete() == 1; }));
}

}  // namespace
