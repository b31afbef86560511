// The daemon lifecycle end to end, each scenario in a process of its own: counted signals, the
// per-second work, foreground and background start, a failing module, and control of a running
// instance through its pid file.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include <ulkcsock.h>
#include <ulkipc.h>

#include <ruzovivirevo/daemonmng.h>
#include <ruzovivirevo/netlink.h>
#include <ruzovivirevo/pidfile.h>

#include "daemon_child.h"

using daemontest::Child;
using daemontest::event;
using daemontest::events_only;
using daemontest::logged;

namespace {

using Lines = std::vector<std::string>;

// Runs each daemon scenario in a forked Child, whose body configures the framework, drives it and
// reports its steps with event. The test waits for the exit status and then compares the collected
// lines, so the order of events is itself checked. Bodies without captures read their parameters
// from globals, which the fork copies into the child. Foreground scenarios run the loop in the
// child itself; in background ones the child is a starter that exits once the daemon is ready or
// has failed, while the daemon lives on and holds the pipe open.
int record_signal(int sig, int count) {
    event("sig %d %d", sig, count);
    return 1;
}
// The stop comes from this call: the SIGINT handler beside it only records. The loop then ends
// without calling the pass function again.
int record_sigterm(int sig, int count) {
    record_signal(sig, count);
    daemonmng_shutdown();
    return 1;
}

// A descriptor that stays readable, so every pass of the loop returns at once.
int busy_pipe[2];
// Leaves the byte in the pipe. Reading it would let the loop sleep until the next timer or signal,
// and the pass counts would depend on time.
void ignore_readable(csock *, void *) {}
// The single byte is never read and the write end stays open, so the read end polls readable for
// the life of the process. A negative result makes the start fail.
int busy_start() {
    if (pipe(busy_pipe) != 0 || write(busy_pipe[1], "x", 1) != 1) return -1;
    return csock_add_fd(busy_pipe[0], "busy", ignore_readable, nullptr, nullptr, nullptr, nullptr, nullptr) ? 0 : -1;
}
const cinitexit_entry kBusy[] = {{"busy", busy_start, nullptr}};

// Changed in the children only, so it is 0 in each newly forked one.
int pass;
// Configures a foreground program with a busy loop and the given main-loop function.
void nodaemon_busy(const char *name, void (*each_pass)()) {
    pass = 0;
    daemonmng_config_name(name);
    daemonmng_config_nodaemon(1, nullptr);
    daemonmng_set_cinitexit(kBusy, 1);
    daemonmng_set_mainloop_function(each_pass);
}

// The event line of a delivered signal; signal numbers differ by architecture (SIGUSR1 is 10 on
// x86 and ARM, 16 on MIPS).
std::string sig_text(int sig, int count) { return "sig " + std::to_string(sig) + " " + std::to_string(count); }

TEST(DaemonSignals, CountedAndDeliveredOnceEachInOrder) {
    Child c([] {
        nodaemon_busy("sigorder", [] {
            event("pass %d", ++pass);
            if (pass == 1) {
                raise(SIGTERM);
                raise(SIGINT);
            }
        });
        daemonmng_set_sigint_handler(record_signal);
        daemonmng_set_sigterm_handler(record_sigterm);
        daemonmng_set_sighup_handler(record_signal);
        daemonmng_set_sigusr1_handler(record_signal);
        daemonmng_set_sigusr2_handler(record_signal);
        if (daemonmng_init() < 0) return 1;
        // Arrive before the loop runs; each kind is delivered once, with its count.
        raise(SIGUSR2);
        raise(SIGUSR1);
        raise(SIGHUP);
        raise(SIGUSR1);
        raise(SIGHUP);
        raise(SIGUSR1);
        daemonmng_mainloop();
        event("end");
        daemonmng_exit();
        return 0;
    });
    EXPECT_EQ(c.wait_exit(), 0);
    EXPECT_EQ(events_only(c.lines()),
              (Lines{sig_text(SIGHUP, 2), sig_text(SIGUSR1, 3), sig_text(SIGUSR2, 1), "pass 1",
                     sig_text(SIGINT, 1), sig_text(SIGTERM, 1), "end"}));
}

// A result of 0 leaves the signals pending, so the count grows from offer to offer: 1 and 2 are
// turned down, 3 is accepted.
int usr2_until_three(int sig, int count) {
    event("sig %d %d", sig, count);
    return count >= 3;
}

TEST(DaemonSignals, HandlerReturningZeroIsOfferedAgainWithTheGrowingCount) {
    Child c([] {
        nodaemon_busy("sigagain", [] {
            event("pass %d", ++pass);
            if (pass < 3) raise(SIGUSR2);
            else daemonmng_shutdown();
        });
        daemonmng_set_sigusr2_handler(usr2_until_three);
        if (daemonmng_init() < 0) return 1;
        raise(SIGUSR2);
        daemonmng_mainloop();
        daemonmng_exit();
        return 0;
    });
    EXPECT_EQ(c.wait_exit(), 0);
    EXPECT_EQ(events_only(c.lines()), (Lines{sig_text(SIGUSR2, 1), "pass 1", sig_text(SIGUSR2, 2), "pass 2",
                                             sig_text(SIGUSR2, 3), "pass 3"}));
}

TEST(DaemonSignals, UnhandledStopSignalEndsTheLoopInTheSamePass) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        Child c([sig] {
            nodaemon_busy("sigstop", [] { event("pass %d", ++pass); });
            daemonmng_set_sighup_handler(record_signal);
            if (daemonmng_init() < 0) return 1;
            raise(SIGHUP);
            raise(sig);
            daemonmng_mainloop();
            event("end");
            daemonmng_exit();
            return 0;
        });
        EXPECT_EQ(c.wait_exit(), 0);
        // The stop wins over the SIGHUP that was raised first: neither its handler nor the pass
        // function runs, so no "sig" or "pass" line appears.
        EXPECT_EQ(events_only(c.lines()), (Lines{"end"}));
    }
}

// The negative result ends up in the log only; the loop carries on to its first pass.
int reconfig_fails() {
    event("reconfig");
    return -3;
}

TEST(DaemonSignals, DefaultsWithoutHandlers) {
    for (bool with_reconfig : {false, true}) {
        SCOPED_TRACE(with_reconfig);
        Child c([with_reconfig] {
            nodaemon_busy("sigdefault", [] {
                event("pass %d", ++pass);
                daemonmng_shutdown();
            });
            if (with_reconfig) daemonmng_set_reconfig_function(reconfig_fails);
            if (daemonmng_init() < 0) return 1;
            // Two SIGHUPs are pending but the reconfig function runs once, as signals of one kind
            // are counted together. SIGUSR1 and SIGUSR2 have no handler here and must neither end
            // the process nor stop the loop.
            raise(SIGHUP);
            raise(SIGUSR1);
            raise(SIGUSR2);
            raise(SIGHUP);
            daemonmng_mainloop();
            daemonmng_exit();
            return 0;
        });
        EXPECT_EQ(c.wait_exit(), 0);
        const Lines all = c.lines();
        if (with_reconfig) {
            EXPECT_EQ(events_only(all), (Lines{"reconfig", "pass 1"}));
            EXPECT_TRUE(logged(all, "got SIGHUP - ReConfig"));
            EXPECT_TRUE(logged(all, "reconfig error -3"));
        } else {
            EXPECT_EQ(events_only(all), (Lines{"pass 1"}));
            EXPECT_TRUE(logged(all, "reconfig not implemented"));
        }
    }
}

std::chrono::steady_clock::time_point t0;

TEST(DaemonTimers, SecondFunctionRunsEverySecondAndMinuteCallbackRunsTheMinuteFunction) {
    Child c([] {
        daemonmng_config_name("timers");
        daemonmng_config_nodaemon(1, nullptr);
        daemonmng_set_second_function([] {
            // The expected numbers tolerate a late timer: a first call after 1003 ms gives (1003 +
            // 250) / 500 = 2, and 2 holds from 750 to 1249 ms.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
            // In half seconds, rounded: 2, 4, 6 for calls at 1, 2 and 3 seconds.
            event("second at %d", static_cast<int>((ms.count() + 250) / 500));
            // pass is not reset in this body; it relies on the 0 it has after the fork.
            if (++pass == 3) daemonmng_shutdown();
        });
        daemonmng_set_minute_function([] { event("minute"); });
        // Read before init, so the timer cannot have started earlier than the moment the calls are
        // measured from.
        t0 = std::chrono::steady_clock::now();
        if (daemonmng_init() < 0) return 1;
        // Calls the minute callback directly, so the test need not run for a minute. Its line
        // comes first because the loop has not started yet.
        daemonmng____Minute(nullptr);
        daemonmng_mainloop();
        daemonmng_exit();
        return 0;
    });
    EXPECT_EQ(c.wait_exit(), 0);
    EXPECT_EQ(events_only(c.lines()), (Lines{"minute", "second at 2", "second at 4", "second at 6"}));
}

TEST(DaemonInit, SecondInitIsRefused) {
    Child c([] {
        daemonmng_config_name("twice");
        daemonmng_config_nodaemon(1, nullptr);
        daemonmng_set_cinitexit(kBusy, 1);
        event("init %d", daemonmng_init());
        // Only this call is refused; the exit below ends what the first one started.
        event("init %d", daemonmng_init());
        daemonmng_exit();
        return 0;
    });
    EXPECT_EQ(c.wait_exit(), 0);
    const Lines all = c.lines();
    EXPECT_EQ(events_only(all), (Lines{"init 0", "init -1"}));
    EXPECT_TRUE(logged(all, "daemonmng_init: called again"));
}

// A start that fails because the endpoint name is taken gives back every block it took: nothing is
// in use afterwards that was not before (the loaded library's storage keys; the exit also frees
// the loop's own records made before).
TEST(DaemonInit, StartFailingOnATakenNameLeavesNoBlockBehind) {
    // Bound and listening before the fork, so the name is taken for as long as the child runs.
    int holder = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const char name[] = "ulkipc/takenname";
    // Copied from sun_path[1] on: the zero byte left in front makes the address abstract, with no
    // file to remove. The address length counts that byte and not the final zero, so sizeof name
    // fits: 1 + 16 characters = 17.
    memcpy(sa.sun_path + 1, name, sizeof name - 1);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&sa),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof name)),
              0);
    ASSERT_EQ(listen(holder, 4), 0);
    Child c([] {
        const long before = slab_blocks_in_use(nullptr);
        daemonmng_config_name("takenname");
        // The second argument names an IPC endpoint, which daemonmng_init then creates; that is
        // the step that fails here.
        daemonmng_config_nodaemon(1, "takenname");
        const int rc = daemonmng_init();
        daemonmng_exit();
        const long added = slab_blocks_in_use(nullptr) - before;
        // The difference can fall below 0, since the exit also frees blocks made before the
        // baseline; that is reported as 0. Negative results of init are folded into -1, so the
        // expected line is fixed.
        event("init %d, blocks added %ld", rc < 0 ? -1 : rc, added > 0 ? added : 0);
        return 0;
    });
    EXPECT_EQ(c.wait_exit(), 0);
    const Lines all = c.lines();
    EXPECT_EQ(events_only(all), (Lines{"init -1, blocks added 0"}));
    EXPECT_TRUE(logged(all, "ulkipc_create(takenname): bind: Address already in use"));
    close(holder);
}

// At a clean stop the allocator's report comes only when blocks are in use that should not be: not
// for what the framework and the library keep by design (the storage keys, the thread's route
// netlink context after netlink_exit), then as an error naming the count and the sources; with the
// "daemonmng" debug flag the report is there either way.
void *g_leaked;
// On success the thread's netlink context stays allocated, which puts a block kept by design into
// each case.
int engine_start() {
    if (netlink_init() < 0) return -1;
    netlink_exit();
    return 0;
}
int engine_and_leak_start() {
    // The path and the size are marks that the test looks up again in the report.
    g_leaked = slab_dmalloc(40, "tests/leaky.cpp", 1);
    return engine_start();
}
const cinitexit_entry kEngine[] = {{"engine", engine_start, nullptr}};
const cinitexit_entry kEngineAndLeak[] = {{"engine", engine_and_leak_start, nullptr}};

// leak and debug are the inputs, report and error the expected outcome: error follows leak alone,
// report follows either of the two.
struct ReportCase {
    const char *name;
    bool leak;
    bool debug;
    bool report;  // the per-tag report is logged
    bool error;   // "blocks still in use at exit" is logged
};

TEST(DaemonExit, AllocatorReportOnlyForBlocksThatShouldNotBeInUse) {
    const ReportCase cases[] = {
        {"clean", false, false, false, false},
        {"cleandebug", false, true, true, false},
        {"leaky", true, false, true, true},
    };
    for (const ReportCase &k : cases) {
        SCOPED_TRACE(k.name);
        // A static local can be used in a lambda without captures. The fork copies the pointer and
        // the case it points to.
        static const ReportCase *now;
        now = &k;
        Child c([] {
            daemonmng_config_name(now->name);
            daemonmng_config(1, 1, nullptr, nullptr);
            daemonmng_set_cinitexit(now->leak ? kEngineAndLeak : kEngine, 1);
            if (now->debug) debug_set("daemonmng", 1);
            if (daemonmng_init() < 0) return 4;
            daemonmng_exit();
            return 0;
        });
        EXPECT_EQ(c.wait_exit(), 0);
        const Lines all = c.lines();
        const std::string prefix = std::string(k.name) + ": slab: ";
        // The count is 1 although the netlink context is in use too: blocks kept by design are
        // listed in the report but left out of this number.
        EXPECT_EQ(logged(all, prefix + "1 blocks still in use at exit"), k.error);
        EXPECT_EQ(logged(all, prefix + "tests/leaky.cpp: 1 blocks, 40 bytes"), k.leak);
        EXPECT_EQ(logged(all, " bytes in use"), k.report);
        // The kept blocks, when listed, carry tree-relative source paths.
        if (k.report) {
            EXPECT_TRUE(logged(all, prefix + "sharedlibs/duzuveroz/netlink/ctx.cpp: "));
        }
        // A blank followed by a slash would be the start of an absolute path.
        for (const std::string &l : all) EXPECT_EQ(l.find(" /"), std::string::npos) << l;
    }
}

TEST(DaemonOrder, ViolationsAreLoggedAndCarriedOn) {
    Child c([] {
        // Each of the four calls breaks the order: a setter before any configuration, an exit
        // before init, the configuration before the name, the name after the configuration. The
        // first lacks both the name and the configuration, so five messages are expected.
        daemonmng_set_second_function(nullptr);
        daemonmng_exit();
        daemonmng_config_nodaemon(1, nullptr);
        daemonmng_config_name("late");
        return 0;
    });
    EXPECT_EQ(c.wait_exit(), 0);
    const Lines all = c.lines();
    for (const char *text : {
             "daemonmng_set_second_function: daemonmng_config_name() has not been called",
             "daemonmng_set_second_function: neither daemonmng_config() nor daemonmng_config_nodaemon() has not been called",
             "daemonmng_exit: should not be called before daemonmng_init()",
             "daemonmng_config_nodaemon: daemonmng_config_name() has not been not called",
             "daemonmng_config_name: called after daemonmng_config() or daemonmng_config_nodaemon()",
         }) {
        EXPECT_TRUE(logged(all, text)) << text;
    }
}

// Gives each test a directory and a pid file path of its own. A background daemon is orphaned when
// its starter exits, so the suite makes the test process the one that inherits and reaps it.
// TearDown kills whatever process the pid file still names, so a test that fails midway leaves no
// daemon running.
class DaemonBackground : public ::testing::Test {
protected:
    static void SetUpTestSuite() { daemontest::become_subreaper(); }
    void SetUp() override {
        char tmpl[] = "/tmp/ruz_daemon_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        pidfile_ = dir_ + "/bg.pid";
    }
    void TearDown() override {
        // Has to be read before the directory is removed, or the daemon could no longer be found.
        const int pid = pidfile_read(pidfile_.c_str());
        if (pid > 0) kill(pid, SIGKILL);
        std::system(("rm -rf " + dir_).c_str());
    }
    // Reaps children while it polls every 10 ms, so 5000 ms means 500 tries. Returns false if the
    // path still exists after the last one.
    bool wait_gone(const std::string &path, int timeout_ms = 5000) {
        for (int i = 0; i < timeout_ms / 10; ++i) {
            waitpid(-1, nullptr, WNOHANG);
            if (access(path.c_str(), F_OK) != 0) return true;
            usleep(10 * 1000);
        }
        return false;
    }
    std::string dir_, pidfile_;
};

// Carries the path into bodies without captures, so it has to be set before the Child is created.
const char *g_pidfile;
int record_start(const char *name, int rc) {
    event("start %s", name);
    return rc;
}
const cinitexit_entry kEarly[] = {
    {"A", [] { return record_start("A", 0); }, [] { event("stop A"); }},
    {"B", [] { return record_start("B", 0); }, [] { event("stop B"); }},
};
// D fails its own start, so its stop function must not run. C did start and is stopped first,
// ahead of the early modules B and A.
const cinitexit_entry kFailing[] = {
    {"C", [] { return record_start("C", 0); }, [] { event("stop C"); }},
    {"D", [] { return record_start("D", -5); }, [] { event("stop D"); }},
};

TEST_F(DaemonBackground, FailingModuleStopsTheOthersInReverseAndTellsTheStarter) {
    g_pidfile = pidfile_.c_str();
    Child starter([] {
        daemonmng_config_name("bgfail");
        daemonmng_config(0, 1, g_pidfile, nullptr);
        debug_set("watchdog", 1);
        daemonmng_set_early_cinitexit(kEarly, 2);
        daemonmng_set_cinitexit(kFailing, 2);
        const int rc = daemonmng_init();
        event("init %d", rc);
        event("pidfile %s", access(g_pidfile, F_OK) == 0 ? "present" : "gone");
        return 3;
    });
    // The starter stays until the background process reports: failed is exit status 1.
    EXPECT_EQ(starter.wait_exit(), 1);
    const Lines all = starter.lines();
    EXPECT_EQ(events_only(all), (Lines{"start A", "start B", "start C", "start D", "stop C", "stop B", "stop A",
                                       "init -5", "pidfile gone"}));
    // The starter's terminal names what failed: the daemon's module, then the framework's module
    // that ran the daemon's table.
    EXPECT_TRUE(logged(all, "cinitexit: start of D failed (-5)"));
    EXPECT_TRUE(logged(all, "cinitexit: start of daemon failed (-5)"));
    EXPECT_TRUE(logged(all, "watchdog_csock_init() failed, running without watchdog"));
    // No supervisor in the test's namespace: with debug flag "watchdog" the line after says so with
    // the system's reason.
    EXPECT_TRUE(logged(all, "watchdog: bgfail not registered with the supervisor hwwatchdogd: Connection refused"));
}

int stay_until_sigterm(int sig, int count) {
    event("sig %d %d", sig, count);
    daemonmng_shutdown();
    return 1;
}

// Entered by the starter, which ends inside daemonmng_init with status 0 once the daemon is ready.
// The background process returns from init, runs the loop and ends in _exit. The function
// therefore never returns to its caller, and the 9 in the calling bodies only satisfies their
// result type.
void background_daemon(const char *name) {
    daemonmng_config_name(name);
    daemonmng_config(0, 1, g_pidfile, nullptr);
    daemonmng_set_sigterm_handler(stay_until_sigterm);
    if (daemonmng_init() < 0) _exit(4);
    event("ready %d", getpid());
    daemonmng_mainloop();
    daemonmng_exit();
    event("exit");
    _exit(0);
}

TEST_F(DaemonBackground, StartsReadyHoldsThePidFileAndIsControlledThroughIt) {
    g_pidfile = pidfile_.c_str();
    Child first([] {
        background_daemon("bgready");
        return 9;
    });
    ASSERT_EQ(first.wait_exit(), 0);  // ready
    const int pid = pidfile_read(pidfile_.c_str());
    ASSERT_GT(pid, 0);
    EXPECT_NE(pid, first.pid());
    // It answers over its endpoint, named after the daemon.
    int64_t result = -1;
    EXPECT_EQ(ulkipc_send("bgready", "help", 5, 3000, &result), 0);
    EXPECT_EQ(result, 0);

    // A second instance finds the pid file held: its background process ends with status 2 and
    // the starter reports the failed start.
    Child second([] {
        // The name differs from the first daemon's, so the endpoint is free and the held pid file
        // alone makes this start fail.
        background_daemon("bgready2");
        return 9;
    });
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_EQ(pidfile_read(pidfile_.c_str()), pid);

    // A control invocation: running, then stopped through the pid file.
    Child control([] {
        daemonmng_config_name("bgready");
        daemonmng_config(0, 1, g_pidfile, nullptr);
        event("running %d", daemonmng_running());
        // Returns after the daemon has gone, as the "running 0" that follows shows. The same call
        // gives 0 when it stopped a daemon and 1 when none was running.
        event("stop %d", daemonmng_stop_daemon());
        event("running %d", daemonmng_running());
        event("stop %d", daemonmng_stop_daemon());
        return 0;
    });
    EXPECT_EQ(control.wait_exit(15000), 0);
    const Lines all = control.lines();
    EXPECT_EQ(events_only(all), (Lines{"running 1", "stop 0", "running 0", "stop 1"}));
    EXPECT_TRUE(logged(all, "stopped."));
    EXPECT_TRUE(logged(all, "not running"));
    EXPECT_TRUE(wait_gone(pidfile_));
    // Read last, because the daemon inherited the write end of this pipe: the lines are complete
    // only after it has exited.
    EXPECT_EQ(events_only(first.lines()), (Lines{"ready " + std::to_string(pid), "sig 15 1", "exit"}));
}

TEST_F(DaemonBackground, ForegroundDaemonHasNoPidFileAndEndsOnSigterm) {
    g_pidfile = pidfile_.c_str();
    Child c([] {
        daemonmng_config_name("fgdaemon");
        // The last argument gives the endpoint a name of its own; with null, as in
        // background_daemon, it takes the daemon's name.
        daemonmng_config(1, 1, g_pidfile, "fgdaemon-ipc");
        if (daemonmng_init() < 0) return 1;
        event("pidfile %s", access(g_pidfile, F_OK) == 0 ? "present" : "absent");
        event("endpoint %s", daemonmng_get_ulkipc() ? ulkipc_name(daemonmng_get_ulkipc()) : "none");
        // Left pending for the loop, which has no SIGTERM handler here and so stops by default.
        raise(SIGTERM);
        daemonmng_mainloop();
        daemonmng_exit();
        return 0;
    });
    EXPECT_EQ(c.wait_exit(), 0);
    EXPECT_EQ(events_only(c.lines()), (Lines{"pidfile absent", "endpoint fgdaemon-ipc"}));
}

// A background daemon leaves no pid file, even when it never got to init.
TEST_F(DaemonBackground, ExitBeforeInitStillRemovesThePidFile) {
    g_pidfile = pidfile_.c_str();
    // Pid 1 is not this process, so the file is removed because its path was configured and not
    // because it names the caller.
    std::ofstream(pidfile_) << "1\n";
    Child c([] {
        daemonmng_config_name("early-exit");
        daemonmng_config(0, 1, g_pidfile, nullptr);
        daemonmng_exit();
        return 0;
    });
    EXPECT_EQ(c.wait_exit(), 0);
    EXPECT_TRUE(logged(c.lines(), "daemonmng_exit: should not be called before daemonmng_init()"));
    EXPECT_NE(access(pidfile_.c_str(), F_OK), 0);
}

TEST(DaemonVerbose, QuietDaemonSwitchesInformationOffInTheMainLoop) {
    Child c([] {
        daemonmng_config_name("quiet");
        // The second argument 0 asks for a quiet daemon, but init does not apply it yet: the flag
        // is still 0 after init and becomes 1 in the main loop.
        daemonmng_config(1, 0, "/nonexistent/quiet.pid", "quiet-ipc");
        if (daemonmng_init() < 0) return 1;
        event("before %d", debug_value("noinfomsg"));
        // Already pending when the loop starts, so the loop ends by itself, yet it must have
        // switched the flag before that.
        raise(SIGTERM);
        daemonmng_mainloop();
        event("after %d", debug_value("noinfomsg"));
        daemonmng_exit();
        return 0;
    });
    EXPECT_EQ(c.wait_exit(), 0);
    const Lines all = c.lines();
    EXPECT_EQ(events_only(all), (Lines{"before 0", "after 1"}));
    EXPECT_TRUE(logged(all, "verbose: DISABLED"));
}

TEST(DaemonControl, NotConfiguredAsDaemon) {
    Child c([] {
        daemonmng_config_name("plain");
        daemonmng_config_nodaemon(1, nullptr);
        // The order in which the four arguments are evaluated is unspecified, so the log lines are
        // looked up one by one below and not compared as a list.
        event("stop %d running %d signal %d reload %d", daemonmng_stop_daemon(), daemonmng_running(),
              daemonmng_send_signal(SIGUSR1), daemonmng_reload_daemon());
        event("endpoint %p", static_cast<void *>(daemonmng_get_ulkipc()));
        return 0;
    });
    EXPECT_EQ(c.wait_exit(), 0);
    const Lines all = c.lines();
    // "(nil)" is how glibc prints a null pointer.
    EXPECT_EQ(events_only(all), (Lines{"stop -1 running 0 signal 1 reload 1", "endpoint (nil)"}));
    for (const char *fn : {"daemonmng_stop_daemon", "daemonmng_running", "daemonmng_send_signal", "daemonmng_reload_daemon"})
        EXPECT_TRUE(logged(all, std::string(fn) + ": not configured as daemon")) << fn;
    EXPECT_TRUE(logged(all, "daemonmng_get_ulkipc: Warning: ulkipc == NULL"));
}

std::string g_path;

// The pid file path: the given one cut to 127 characters, or /var/run/<name>.pid.
TEST_F(DaemonBackground, PidFilePath) {
    // The directory has 22 characters and the slash makes 23, so a cut to 127 keeps 104 of the 200
    // letters. The daemon finds the pid only if it shortens the path in the same way.
    struct Case {
        const char *name;
        std::string given;   // "" = null
        std::string used;    // where the running pid is found
    } cases[] = {
        {"default", "", "/var/run/ruz-deftest.pid"},
        {"cut to 127", dir_ + "/" + std::string(200, 'p'), (dir_ + "/" + std::string(200, 'p')).substr(0, 127)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The default path lies outside the test's directory, so its case is left out where
        // /var/run cannot be written.
        if (c.given.empty() && access("/var/run", W_OK) != 0) continue;
        {
            // The file holds the test's own pid, a process sure to be running. It must not be
            // pidfile_, since TearDown kills the process named there.
            std::ofstream f(c.used);
            f << getpid() << "\n";
        }
        g_path = c.given;
        Child child([] {
            daemonmng_config_name("ruz-deftest");
            daemonmng_config(0, 1, g_path.empty() ? nullptr : g_path.c_str(), nullptr);
            event("running %d", daemonmng_running());
            return 0;
        });
        EXPECT_EQ(child.wait_exit(), 0);
        EXPECT_EQ(events_only(child.lines()), (Lines{"running 1"}));
        // Removing the directory would not reach the file in /var/run, so it is deleted here.
        unlink(c.used.c_str());
    }
}

}  // namespace
