// tools/exampled end to end in the test's own namespace: background start with a pid file, its
// IPC and diagnostic commands, an address change reported by its watchers, SIGTERM.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ulkcsock.h>
#include <ulkipc.h>

#include <ruzovivirevo/pidfile.h>

#include "ruztest.h"

namespace {

void collect(void *ctx, const char *data, size_t len) { static_cast<std::string *>(ctx)->append(data, len); }

std::string show(const char *what) {
    std::string out;
    const int code = aicmd_client_run("exampled", (std::string("exampled show ") + what).c_str(), 3000, collect, &out);
    return std::to_string(code) + " " + out;
}

TEST(Exampled, RunsWatchesAndStops) {
    const char *build = std::getenv("RUZ_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    char tmpl[] = "/tmp/ruz_exampled_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, pidfile = dir + "/exampled.pid";
    // The starter returns once the daemon is ready.
    ruztest::sh_ok(std::string(build) + "/tools/exampled/exampled -p " + pidfile);
    const int pid = pidfile_read(pidfile.c_str());
    ASSERT_GT(pid, 0);

    int64_t result = -1;
    ASSERT_EQ(ulkipc_send("exampled", "interfaces", 11, 3000, &result), 0);
    EXPECT_EQ(result, 1);  // lo
    EXPECT_NE(show("interfaces").find("lo\n    127.0.0.1/8\n"), std::string::npos);

    ruztest::sh_ok("ip addr add 10.77.0.1/24 dev lo");
    std::string events;
    for (int i = 0; i < 100 && events.find("address 10.77.0.1/24 added on lo") == std::string::npos; ++i) {
        usleep(20 * 1000);
        events = show("events");
    }
    EXPECT_EQ(events.rfind("225 ", 0), 0u) << events;
    EXPECT_NE(events.find("address 10.77.0.1/24 added on lo"), std::string::npos) << events;
    // A text command answers with what it logged, then its result.
    const std::string duzctl = std::string(build) + "/tools/duzctl/duzctl";
    const ruztest::CmdResult help = ruztest::sh(duzctl + " exampled msg help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("possible commands:\n status               - log the daemon's status; returns the changes seen\n", 0), 0u)
        << help.out;
    EXPECT_NE(help.out.find("\n help                 - show available commands\n0\n"), std::string::npos) << help.out;
    const ruztest::CmdResult debug = ruztest::sh(duzctl + " exampled msg debug");
    EXPECT_EQ(debug.out, "missing debugflag\n-2147483651\n");
    int64_t changes = -1;
    ASSERT_EQ(ulkipc_send("exampled", "status", 7, 3000, &changes), 0);
    EXPECT_GE(changes, 4);  // lo added, up, two addresses, the new one

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    for (int i = 0; i < 250 && pidrunning(pid); ++i) usleep(20 * 1000);
    EXPECT_FALSE(pidrunning(pid));
    EXPECT_NE(access(pidfile.c_str(), F_OK), 0);
    rmdir(dir.c_str());
}

std::string exampled() { return std::string(std::getenv("RUZ_BUILD_DIR")) + "/tools/exampled/exampled"; }

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A start in the background that fails says why on the starter's standard error before the
// starter exits 1: the thing that failed and the system's reason. A start that succeeds is quiet.
TEST(Exampled, FailedStartsSayWhyOnTheTerminal) {
    ASSERT_NE(std::getenv("RUZ_BUILD_DIR"), nullptr);
    char tmpl[] = "/tmp/ruz_exampled_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, first = dir + "/first.pid", err = dir + "/stderr";
    const ruztest::CmdResult up = ruztest::sh(exampled() + " -p " + first + " 2>" + err);
    ASSERT_EQ(up.status, 0);
    EXPECT_EQ(up.out, "");
    EXPECT_EQ(read_file(err), "");
    const int pid = pidfile_read(first.c_str());
    ASSERT_GT(pid, 0);

    struct Case {
        const char *name;
        std::string pidfile;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"second instance, pid file of its own", dir + "/second.pid",
         {"exampled: ulkipc_create(exampled): bind: Address already in use\n",
          "exampled: cinitexit: start of endpoint failed (-1)\n"}},
        {"same pid file", first, {"exampled: pidfile_lock(" + first + "): already running as pid " + std::to_string(pid) + "\n"}},
        {"no such directory", dir + "/none/x.pid",
         {"exampled: pidfile_lock(" + dir + "/none/x.pid): cannot open the pid file: No such file or directory\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ruztest::CmdResult r = ruztest::sh(exampled() + " -p " + c.pidfile + " 2>" + err);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::string text = read_file(err);
        for (const std::string &line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << text;
    }
    EXPECT_TRUE(pidrunning(pid));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    for (int i = 0; i < 250 && pidrunning(pid); ++i) usleep(20 * 1000);
    EXPECT_FALSE(pidrunning(pid));
    unlink(err.c_str());
    rmdir(dir.c_str());
}

// A pid file that cannot take the pid (its filesystem is full) fails the start with the file and
// the reason, and no empty pid file is left. A tiny tmpfs, filled up, in a mount namespace of the
// test's own.
TEST(Exampled, PidFileOnAFullFilesystemFailsTheStart) {
    ASSERT_NE(std::getenv("RUZ_BUILD_DIR"), nullptr);
    char tmpl[] = "/tmp/ruz_exampled_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, full = dir + "/full", err = dir + "/stderr";
    ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount("tmpfs", full.c_str(), "tmpfs", 0, "size=16k"), 0) << strerror(errno);
    {
        std::ofstream fill(full + "/fill");
        const std::string block(4096, 'x');
        for (int i = 0; i < 64 && fill; ++i) fill << block << std::flush;
    }
    const std::string pidfile = full + "/x.pid";
    errno = 0;
    EXPECT_EQ(_pidfile_lock(pidfile.c_str(), nullptr), 5);
    EXPECT_EQ(errno, ENOSPC) << strerror(errno);
    EXPECT_NE(access(pidfile.c_str(), F_OK), 0);

    const ruztest::CmdResult r = ruztest::sh(exampled() + " -p " + pidfile + " 2>" + err);
    EXPECT_EQ(r.status, 1);
    const std::string text = read_file(err);
    EXPECT_NE(text.find("exampled: pidfile_lock(" + pidfile + "): cannot write the pid file: " + strerror(ENOSPC) + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(access(pidfile.c_str(), F_OK), 0);
    EXPECT_EQ(umount2(full.c_str(), MNT_DETACH), 0);
    std::system(("rm -rf " + dir).c_str());
}

// A clean stop in the foreground logs no allocator report: what is still allocated then is the
// library's per-thread state, kept by design.
TEST(Exampled, CleanStopIsQuiet) {
    ASSERT_NE(std::getenv("RUZ_BUILD_DIR"), nullptr);
    char tmpl[] = "/tmp/ruz_exampled_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, err = dir + "/stderr";
    const ruztest::CmdResult started = ruztest::sh(exampled() + " -f >/dev/null 2>" + err + " & echo $!");
    const int pid = std::atoi(started.out.c_str());
    ASSERT_GT(pid, 0);
    int64_t result = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ulkipc_send("exampled", "status", 7, 1000, &result) != 0 && std::chrono::steady_clock::now() < deadline)
        usleep(20 * 1000);
    ASSERT_GE(result, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    for (int i = 0; i < 500 && pidrunning(pid); ++i) usleep(20 * 1000);
    EXPECT_FALSE(pidrunning(pid));
    const std::string text = read_file(err);
    EXPECT_NE(text.find("exampled: interface lo added"), std::string::npos) << text;
    EXPECT_EQ(text.find("slab:"), std::string::npos) << text;
    unlink(err.c_str());
    rmdir(dir.c_str());
}

}  // namespace
