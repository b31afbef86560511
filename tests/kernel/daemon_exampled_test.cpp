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
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <cstddef>
#include <cstring>

#include <ulkcsock.h>
#include <ulkipc.h>

#include <ruzovivirevo/pidfile.h>
#include <ruzovivirevo/version.h>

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
    const ruztest::CmdResult debug = ruztest::sh(duzctl + " exampled msg debug 2>/dev/null");
    EXPECT_EQ(debug.out, "missing debugflag\n-2147483651\n");
    // The framework's answers as duzctl's verdict: the exit status, and the same in the JSON object.
    const struct {
        const char *msg;
        int status;
        const char *error;  // the JSON object's "error", null when there is none
    } verdicts[] = {
        {"help", 0, nullptr},
        {"verbose", 0, nullptr},
        {"debug", 2, "exampled: message \"debug\" failed with result -2147483651"},
        {"nosuchcmd", 1, "exampled: the daemon does not know the message \"nosuchcmd\""},
        {"reload", 1, "exampled: the daemon has no reconfiguration behind \"reload\""},
    };
    for (const auto &v : verdicts) {
        SCOPED_TRACE(v.msg);
        EXPECT_EQ(ruztest::sh(duzctl + " exampled msg " + v.msg + " >/dev/null 2>&1").status, v.status);
        const ruztest::CmdResult j = ruztest::sh(duzctl + " --json exampled msg " + v.msg + " 2>/dev/null");
        EXPECT_EQ(j.status, v.status);
        const nlohmann::json got = nlohmann::json::parse(j.out, nullptr, false);
        ASSERT_TRUE(got.is_object()) << j.out;
        EXPECT_EQ(got.value("exit", -1), v.status);
        EXPECT_EQ(got.value("result", 1LL), v.status == 2 ? -2147483651LL : 0);
        if (v.error) EXPECT_EQ(got.value("error", ""), v.error);
        else EXPECT_FALSE(got.contains("error")) << j.out;
    }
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
// Starts "exampled -f" through the shell (env in front, standard error to err), waits until it
// answers a text command and returns its pid; 0 when it did not come up within 30 s.
int start_foreground(const std::string &env, const std::string &err) {
    const int pid = std::atoi(ruztest::sh(env + exampled() + " -f >/dev/null 2>" + err + " & echo $!").out.c_str());
    if (pid <= 0) return 0;
    int64_t result = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ulkipc_send("exampled", "status", 7, 1000, &result) != 0 && std::chrono::steady_clock::now() < deadline)
        usleep(20 * 1000);
    return result >= 0 ? pid : 0;
}

// SIGTERM, then true once the process has gone (within 10 s).
bool stop(int pid) {
    if (kill(pid, SIGTERM) != 0) return false;
    for (int i = 0; i < 500 && pidrunning(pid); ++i) usleep(20 * 1000);
    return !pidrunning(pid);
}

TEST(Exampled, CleanStopIsQuiet) {
    ASSERT_NE(std::getenv("RUZ_BUILD_DIR"), nullptr);
    char tmpl[] = "/tmp/ruz_exampled_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, err = dir + "/stderr";
    const int pid = start_foreground("", err);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(stop(pid));
    const std::string text = read_file(err);
    EXPECT_NE(text.find("exampled: interface lo added"), std::string::npos) << text;
    EXPECT_EQ(text.find("slab:"), std::string::npos) << text;
    // No watchdog supervisor here: one line says so, nothing more about it.
    int watchdog_lines = 0;
    for (size_t at = text.find("watchdog"); at != std::string::npos; at = text.find("watchdog", text.find('\n', at)))
        watchdog_lines++;
    EXPECT_EQ(watchdog_lines, 1) << text;
    EXPECT_NE(text.find("exampled: watchdog_csock_init() failed, running without watchdog\n"), std::string::npos) << text;
    unlink(err.c_str());
    rmdir(dir.c_str());
}

// Under a service manager (NOTIFY_SOCKET set, as systemd's Type=notify does) a foreground daemon
// sends READY=1 once it serves and STOPPING=1 when SIGTERM ends it; without the variable the
// same socket hears nothing.
TEST(Exampled, TellsTheServiceManagerReadyAndStopping) {
    ASSERT_NE(std::getenv("RUZ_BUILD_DIR"), nullptr);
    const std::string name = "ruz_notify_" + std::to_string(getpid());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path + 1, name.data(), name.size());  // abstract
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())), 0);
    const auto next = [fd](int timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        char buf[256];
        const ssize_t n = poll(&p, 1, timeout_ms) == 1 ? recv(fd, buf, sizeof buf, 0) : 0;
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };
    for (const bool managed : {true, false}) {
        SCOPED_TRACE(managed ? "NOTIFY_SOCKET set" : "NOTIFY_SOCKET unset");
        const int pid = start_foreground(managed ? "NOTIFY_SOCKET=@" + name + " " : "", "/dev/null");
        ASSERT_GT(pid, 0);
        // Ready is told before the loop serves, so it is there once the daemon answered.
        EXPECT_EQ(next(managed ? 5000 : 0), managed ? "READY=1" : "");
        EXPECT_TRUE(stop(pid));
        EXPECT_EQ(next(managed ? 5000 : 0), managed ? "STOPPING=1" : "");
        EXPECT_EQ(next(0), "");
    }
    close(fd);
}

// Every program of the tree answers --help with its usage on standard output and --version with
// its name and the library's version, exit 0; a wrong option gets the usage on standard error and 64.
TEST(Tools, AnswerHelpVersionAndBadUsage) {
    const char *build = std::getenv("RUZ_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    for (const char *name : {"duzctl", "exampled", "hwwatchdogd", "ruzmon"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string(build) + "/tools/" + name + "/" + name;
        const ruztest::CmdResult help = ruztest::sh(path + " --help");
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind(std::string("usage: ") + name + " ", 0), 0u) << help.out;
        EXPECT_NE(help.out.find("exit status"), std::string::npos) << help.out;
        const ruztest::CmdResult version = ruztest::sh(path + " --version");
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, std::string(name) + " " RUZOVIVIREVO_VERSION_STRING "\n");
        const ruztest::CmdResult bad = ruztest::sh(path + " --no-such-option 2>&1 >/dev/null");
        EXPECT_EQ(bad.status, 64);
        EXPECT_NE(bad.out.find(std::string("usage: ") + name), std::string::npos) << bad.out;
    }
}

}  // namespace
