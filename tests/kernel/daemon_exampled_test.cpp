// tools/exampled end to end in the test's own namespace: background start with a pid file, its
// IPC and diagnostic commands, an address change reported by its watchers, SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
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
    int64_t changes = -1;
    ASSERT_EQ(ulkipc_send("exampled", "status", 7, 3000, &changes), 0);
    EXPECT_GE(changes, 4);  // lo added, up, two addresses, the new one

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    for (int i = 0; i < 250 && pidrunning(pid); ++i) usleep(20 * 1000);
    EXPECT_FALSE(pidrunning(pid));
    EXPECT_NE(access(pidfile.c_str(), F_OK), 0);
    rmdir(dir.c_str());
}

}  // namespace
