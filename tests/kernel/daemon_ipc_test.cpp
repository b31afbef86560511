// A daemon's IPC text commands end to end: a daemon in a process of its own, commanded through
// the IPC client API as an operator's tool would.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include <ulkcsock.h>
#include <ulkipc.h>

#include <ruzovivirevo/daemonmng.h>

#include "daemon_child.h"

using daemontest::Child;
using daemontest::event;
using daemontest::events_only;
using daemontest::logged;

namespace {

// Runs a daemon in a forked child and commands it through the client side of its IPC endpoint.
// run_daemon registers the handler tables and stays in the main loop; send_text carries one
// command there and brings back its 64-bit result. What the handlers saw travels separately, as
// event and log lines on the child's pipe, so a test checks the answers first and the lines after
// stop has ended the daemon.
constexpr const char *kName = "ipctest";

int status_cmd(const char *arg) {
    event("status '%s' from %s", arg, daemonmng_msg_get_sender());
    return 42;
}
int quit_cmd(const char *) {
    daemonmng_shutdown();
    return 0;
}
// The count includes the command word: "echo a b" gives 3.
int echo_cmd(int argc, char **) { return argc; }

const daemonmng_msg_string_handler kStrings[] = {
    {"status [verbose]", status_cmd, "daemon status"},
    {"quit", quit_cmd, "stop the daemon"},
};
const daemonmng_msg_argv_handler kWords[] = {{"echo", echo_cmd, "count words"}};

int hello(void *, csock *reply, const char *args) {
    aicmd_reply(reply, 225, "output follows");
    csock_printf(reply, "hello %s\n", args);
    return 0;
}
const aicmd_command kCommands[] = {{"hello [who]", hello, "greets"}};
const aicmd_group kGroup = {"grp", kCommands, 1, nullptr, nullptr, {}};
const aicmd_group_entry kGroups[] = {{&kGroup, nullptr}};
// Names nest as library, group and command, so "ipcd grp hello world" reaches hello with "world"
// as its arguments.
const aicmd_library kTree = {"ipcd", {}, kGroups, 1};

int run_daemon() {
    daemonmng_config_name(kName);
    daemonmng_config_nodaemon(1, kName);
    // The table lengths are passed by hand and have to follow kStrings and kWords.
    daemonmng_set_msg_string_handler(kStrings, 2);
    daemonmng_set_msg_argv_handler(kWords, 1);
    daemonmng_set_aicmddesc(&kTree);
    if (daemonmng_init() < 0) return 1;
    daemonmng_mainloop();
    daemonmng_exit();
    return 0;
}

// The terminating zero is part of the message, so an empty text still sends 1 byte. The return
// value tells whether the exchange worked; the command's own result goes to *result.
int send_text(const std::string &text, int64_t *result) {
    return ulkipc_send(kName, text.c_str(), text.size() + 1, 3000, result);
}

void collect(void *ctx, const char *data, size_t len) { static_cast<std::string *>(ctx)->append(data, len); }

class DaemonIpc : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_ = std::make_unique<Child>(run_daemon);
        // Ready once the endpoint answers.
        int64_t r;
        int rc = ULKIPC_ERR_NOENT;
        for (int i = 0; i < 300 && rc == ULKIPC_ERR_NOENT; ++i) {
            // The empty probe runs no command function, so it adds no event line. Errors other
            // than a missing endpoint end the wait and fail the assertion below.
            rc = ulkipc_send(kName, "", 1, 1000, &r);
            if (rc == ULKIPC_ERR_NOENT) usleep(10 * 1000);
        }
        ASSERT_EQ(rc, 0) << ulkipc_strerror(rc);
    }
    void TearDown() override {
        if (daemon_) stop();
    }
    // Stops the daemon and returns everything it reported. The answer to "quit" may be lost, as
    // the daemon closes its endpoint right after the command.
    std::vector<std::string> stop() {
        int64_t r;
        send_text("quit", &r);
        // The pipe is read only after the exit, so the daemon's whole output has to fit in the
        // pipe's buffer.
        EXPECT_EQ(daemon_->wait_exit(), 0);
        auto all = daemon_->lines();
        daemon_.reset();
        return all;
    }
    std::unique_ptr<Child> daemon_;
};

TEST_F(DaemonIpc, CommandResults) {
    std::string words33 = "echo";
    for (int i = 0; i < 32; ++i) words33 += " w";
    // Unknown and empty commands also answer 0, so the log lines checked below have to tell them
    // apart. The two large negative results lie below -2147483648, where no handler returning a
    // 32-bit int can reach.
    struct Case {
        std::string msg;
        int64_t result;
    } cases[] = {
        {"status", 42},
        {"status verbose", 42},
        {"echo a b", 3},
        {"debug", -2147483651LL},
        {"debug ipcflag off", 0},
        {"verbose", 0},
        {"silent", 0},
        {"reload", 0},
        {"help", 0},
        {"nonsense", 0},
        {"", 0},
        {words33, -2147483650LL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msg);
        // A value no case expects, so a result left unwritten is noticed.
        int64_t result = 12345;
        ASSERT_EQ(send_text(c.msg, &result), 0);
        EXPECT_EQ(result, c.result);
    }
    const auto all = stop();
    const std::string me = "pid" + std::to_string(getpid());
    EXPECT_EQ(events_only(all), (std::vector<std::string>{"status '' from " + me, "status 'verbose' from " + me}));
    EXPECT_TRUE(logged(all, "ulkipc msg: got unknown command: \"nonsense\" from " + me));
    EXPECT_TRUE(logged(all, "missing debugflag"));
    EXPECT_TRUE(logged(all, "reconfig not implemented"));
    EXPECT_TRUE(logged(all, "ulkipc: got empty command msg (stringlist_to_argv)"));
    EXPECT_TRUE(logged(all, " status [verbose]     - daemon status"));
}

// A peer of another uid is refused by the endpoint before any command function runs.
TEST_F(DaemonIpc, RefusedPeer) {
    pid_t p = fork();
    if (p == 0) {
        // The group goes first, because a process that has given up root can no longer change it.
        // Status 2 keeps this failure apart from a wrong send result.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int64_t r = 0;
        _exit(send_text("status", &r) == ULKIPC_ERR_REFUSED ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(p, &st, 0), p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(events_only(stop()), std::vector<std::string>{});
}

TEST_F(DaemonIpc, OwnCommandTreeIsServed) {
    std::string list;
    EXPECT_EQ(aicmd_client_list(kName, 3000, collect, &list), 225);
    EXPECT_NE(list.find("ipcd\tgrp\thello [who]\tgreets"), std::string::npos) << list;
    std::string out;
    EXPECT_EQ(aicmd_client_run(kName, "ipcd grp hello world", 3000, collect, &out), 225);
    EXPECT_NE(out.find("hello world"), std::string::npos) << out;
}

}  // namespace
