// Daemon configuration and lifecycle: the ten-module chain, the main loop with its counted
// signals, the per-second and per-minute work, and control of a running instance.
//
// Order rules are logged, not enforced (a daemon that calls things in an odd order keeps
// working), except a second daemonmng_init, which would start every module twice.
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <daemonctl.h>
#include <ulkcsock.h>
#include <ulkipc.h>

#include "daemon/daemonmng_state.h"
#include "export.h"
#include <ruzovivirevo/daemonmng.h>
#include <ruzovivirevo/pidfile.h>
#include <ruzovivirevo/setup.h>
#include <ruzovivirevo/watchdog_csock.h>

namespace ruz {

constinit DaemonState dm{.debug_handle = -1};

namespace {

// The order checks, each logged with the calling function's name.
enum Check : unsigned {
    kNamed = 1u << 0,        // daemonmng_config_name() has not been called
    kNamedNot = 1u << 1,     // the same, as daemonmng_config_nodaemon words it
    kConfigured = 1u << 2,   // neither config call has been made
    kNotInit = 1u << 3,      // called after daemonmng_init()
    kInit = 1u << 4,         // should not be called before daemonmng_init()
    kNotConfigured = 1u << 5 // called after a config call
};

void check(const char *fn, unsigned checks) {
    if ((checks & kNamed) && !dm.named) errmsg("%s: daemonmng_config_name() has not been called", fn);
    if ((checks & kNamedNot) && !dm.named) errmsg("%s: daemonmng_config_name() has not been not called", fn);
    if ((checks & kNotConfigured) && dm.configured)
        errmsg("%s: called after daemonmng_config() or daemonmng_config_nodaemon()", fn);
    if ((checks & kConfigured) && !dm.configured)
        errmsg("%s: neither daemonmng_config() nor daemonmng_config_nodaemon() has not been called", fn);
    if ((checks & kNotInit) && dm.initialised) errmsg("%s: called after daemonmng_init()", fn);
    if ((checks & kInit) && !dm.initialised) errmsg("%s: should not be called before daemonmng_init()", fn);
}

void check_again(const char *fn, bool flag) {
    if (flag) errmsg("%s: called again", fn);
}

int trace() { return debug_handle_value(dm.debug_handle) != 0 ? 1 : 0; }

bool background() { return dm.daemon && !dm.foreground; }

const char *daemon_name() { return dm.name ? dm.name : ""; }

// Modules.

int ulkcsock_start() {
    cbcontext_init();
    ctimer_init();
    csock_init();
    return 0;
}

void ulkcsock_stop() {
    csock_exit();
    ctimer_exit();
    cbcontext_exit();
    infomsg_exit();
    debug_free_handles();
}

int background_start() {
    if (!background()) return 0;
    if (daemon_start(0, 0) < 0) {
        syserror("daemon_start failed");
        return -2;
    }
    dm.started = true;
    // Until the start is over the lines go to standard error too, which the service control hands
    // to whoever started the daemon if the start fails (a second instance, a name in use): the
    // reason shows on their terminal, not only in a log they may not have.
    ctrlerrmsg(ULKLOG_TO_SYSLOG | ULKLOG_TO_STDERR);
    pidfile_lock(dm.pidfile);
    return 0;
}

void background_stop() {
    if (background()) pidfile_unlock(dm.pidfile);
}

int watchdog_start() {
    if (!dm.daemon) return 0;
    errno = 0;
    const int rc = watchdog_csock_init(dm.name);
    const int err = errno;
    if (rc != 0) {
        errmsg("watchdog_csock_init() failed, running without watchdog");
        // -1: the supervisor did not take the registration; the reason is that of the connection.
        // A router without the supervisor says the line above on every start, so the reason is
        // for whoever looks into it, under debug flag "watchdog".
        if (rc == -1 && err != 0 && debug_value("watchdog"))
            debugmsg("watchdog: %s not registered with the supervisor hwwatchdogd: %s", daemon_name(), strerror(err));
    }
    return 0;
}

// A service manager that started the daemon with NOTIFY_SOCKET (systemd's Type=notify) hears when
// it is ready and when it stops; without the variable nothing happens.
void notify_manager(const char *state) {
    if (daemon_notify(state) < 0) syserror("NOTIFY_SOCKET: cannot tell the service manager %s", state);
}

void watchdog_stop() {
    if (dm.daemon) watchdog_csock_exit();
}

int early_start() { return cinitexit_subinit("early", dm.early, dm.early_count, trace()); }

void early_stop() { cinitexit_exit(dm.early, dm.early_count); }

int endpoint_start() {
    if (!dm.ipcname) return 0;
    dm.endpoint = ulkipc_create(dm.ipcname);
    return dm.endpoint ? 0 : -1;
}

void endpoint_stop() {
    if (dm.endpoint) ulkipc_destroy(dm.endpoint);
    dm.endpoint = nullptr;
}

int daemon_modules_start() { return cinitexit_init(dm.modules, dm.module_count, trace()); }

void daemon_modules_stop() { cinitexit_exit(dm.modules, dm.module_count); }

int timers_start() {
    if (ctimer_setup_internal(nullptr, &dm.second_timer, 2, CTIMER_REPEAT, 1, 1, daemonmng____Second, nullptr, 0, 0) < 0)
        return -1;
    if (ctimer_setup_internal(nullptr, &dm.minute_timer, 2, CTIMER_REPEAT, 60, 1, daemonmng____Minute, nullptr, 0, 0) < 0) {
        // A failed start is not stopped by the runner: do not leave the second timer running.
        ctimer_unsetup_internal(&dm.second_timer, 2);
        return -1;
    }
    return 0;
}

void timers_stop() {
    ctimer_unsetup_internal(&dm.second_timer, 2);
    ctimer_unsetup_internal(&dm.minute_timer, 2);
}

// What a clean stop leaves allocated by design, by source tag: the per-thread storage (its key
// records, made at load, and each thread's values) and the per-thread contexts kept until the
// thread ends (route netlink, ethtool). The tags are tree-relative (-ffile-prefix-map).
constexpr const char *kThreadLifetimeTags[] = {
    "platform/ulkcsock/src/cthread.cpp",
    "sharedlibs/duzuveroz/netlink/ctx.cpp",
    "sharedlibs/duzuveroz/ifctl/ethtool_thread.cpp",
};

// The allocator's report at the end: only when blocks are in use beyond those (then as an error,
// followed by the per-tag list), else only with the "daemonmng" debug flag.
void report_blocks_in_use(bool debug) {
    long kept = 0;
    for (const char *tag : kThreadLifetimeTags) kept += slab_blocks_in_use(tag);
    const long extra = slab_blocks_in_use(nullptr) - kept;
    if (extra > 0) errmsg("%s: slab: %ld blocks still in use at exit", daemon_name(), extra);
    if (extra > 0 || debug) slab_dump_for_debug(daemon_name());
}

// The chain, in start order; the runner stops it in reverse.
constexpr cinitexit_entry kModules[] = {
    {"signals", daemonmng_signals_start, nullptr},
    {"ulkcsock", ulkcsock_start, ulkcsock_stop},
    {"background", background_start, background_stop},
    {"watchdog", watchdog_start, watchdog_stop},
    {"early", early_start, early_stop},
    {"endpoint", endpoint_start, endpoint_stop},
    {"ulkipc", daemonmng_listen_start, daemonmng_listen_stop},
    {"daemon", daemon_modules_start, daemon_modules_stop},
    {"daemontimer", timers_start, timers_stop},
    {"slabewma", nullptr, nullptr},
};
constexpr int kModuleCount = static_cast<int>(sizeof kModules / sizeof kModules[0]);
static_assert(kModuleCount == 10);

// Offers a pending SIGINT or SIGTERM; true when the loop must end.
bool deliver_stop_signal(int sig, std::atomic<int> &pending, SignalHandler handler) {
    const int count = pending.load();
    if (count == 0) return false;
    if (!handler) {
        dm.shutdown = true;
        pending.fetch_sub(count);
        return true;
    }
    if (handler(sig, count) != 0) pending.fetch_sub(count);
    return dm.shutdown;
}

// Offers a pending SIGHUP, SIGUSR1 or SIGUSR2; fallback is the work done without a handler.
void deliver_signal(int sig, std::atomic<int> &pending, SignalHandler handler, void (*fallback)()) {
    const int count = pending.load();
    if (count == 0) return;
    if (handler) {
        if (handler(sig, count) != 0) pending.fetch_sub(count);
        return;
    }
    if (fallback) fallback();
    pending.fetch_sub(count);
}

void sighup_default() {
    if (!dm.reconfig) {
        infomsg("reconfig not implemented");
        return;
    }
    infomsg("got SIGHUP - ReConfig");
    // A long reload must not starve the hardware watchdog.
    watchdog_csock_trigger();
    const int rc = dm.reconfig();
    if (rc < 0) errmsg("reconfig error %d\n", rc);
}

void sigusr1_default() { slab_dump_for_debug(daemon_name()); }

// daemonmng_send_signal's work, with the caller's name for the messages.
int send_signal(const char *fn, int sig) {
    check(fn, kNamed | kConfigured | kNotInit);
    if (!dm.daemon) {
        bugmsg("%s: not configured as daemon", fn);
        return 1;
    }
    const int pid = pidfile_read(dm.pidfile);
    if (pid < 0) {
        errmsg("not running");
        return 1;
    }
    return kill(pid, sig);
}

}  // namespace

}  // namespace ruz

using namespace ruz;

extern "C" RUZ_EXPORT void daemonmng_config_name(const char *name) {
    check_again("daemonmng_config_name", dm.named);
    check("daemonmng_config_name", kNotConfigured | kNotInit);
    ruzovivirevo_init();
    dm.name = name;
    setpgmname(name);
    crashdump_init(name);
    debug_init_handles();
    dm.named = true;
}

extern "C" RUZ_EXPORT void daemonmng_config(int foreground, int verbose, const char *pidfile, const char *ipcname) {
    check_again("daemonmng_config", dm.configured);
    check("daemonmng_config", kNamed | kNotInit);
    dm.debug_handle = debug_gethandle("daemonmng");
    dm.daemon = 1;
    dm.foreground = foreground;
    dm.verbose = verbose;
    if (pidfile) std::snprintf(dm.pidfile, sizeof dm.pidfile, "%s", pidfile);
    else std::snprintf(dm.pidfile, sizeof dm.pidfile, "/var/run/%s.pid", daemon_name());
    dm.ipcname = ipcname ? ipcname : dm.name;
    if (foreground) ctrlerrmsg(ULKLOG_TO_STDERR | ULKLOG_WITH_TIME);
    dm.configured = true;
}

extern "C" RUZ_EXPORT void daemonmng_config_nodaemon(int verbose, const char *ipcname) {
    check_again("daemonmng_config_nodaemon", dm.configured);
    check("daemonmng_config_nodaemon", kNamedNot | kNotInit);
    dm.debug_handle = debug_gethandle("daemonmng");
    dm.foreground = 1;
    dm.verbose = verbose;
    dm.ipcname = ipcname;
    dm.daemon = 0;
    ctrlerrmsg(ULKLOG_TO_STDERR | ULKLOG_WITH_TIME);
    dm.configured = true;
}

// Stores one callback of the daemon.
#define RUZ_DAEMONMNG_SETTER(fn, field)                                  \
    extern "C" RUZ_EXPORT void fn(decltype(DaemonState::field) value) { \
        check(#fn, kNamed | kConfigured);                                \
        dm.field = value;                                                \
    }

RUZ_DAEMONMNG_SETTER(daemonmng_set_reconfig_function, reconfig)
RUZ_DAEMONMNG_SETTER(daemonmng_set_second_function, second)
RUZ_DAEMONMNG_SETTER(daemonmng_set_minute_function, minute)
RUZ_DAEMONMNG_SETTER(daemonmng_set_mainloop_function, mainloop)
RUZ_DAEMONMNG_SETTER(daemonmng_set_sigint_handler, on_sigint)
RUZ_DAEMONMNG_SETTER(daemonmng_set_sigterm_handler, on_sigterm)
RUZ_DAEMONMNG_SETTER(daemonmng_set_sigusr1_handler, on_sigusr1)
RUZ_DAEMONMNG_SETTER(daemonmng_set_sigusr2_handler, on_sigusr2)
RUZ_DAEMONMNG_SETTER(daemonmng_set_sighup_handler, on_sighup)
RUZ_DAEMONMNG_SETTER(daemonmng_set_debug_set_function, debug_set_fn)

extern "C" RUZ_EXPORT void daemonmng_set_msg_string_handler(const daemonmng_msg_string_handler *table, int count) {
    check("daemonmng_set_msg_string_handler", kNamed | kConfigured);
    dm.string_cmds = table;
    dm.string_count = count;
}

extern "C" RUZ_EXPORT void daemonmng_set_msg_argv_handler(const daemonmng_msg_argv_handler *table, int count) {
    check("daemonmng_set_msg_argv_handler", kNamed | kConfigured);
    dm.argv_cmds = table;
    dm.argv_count = count;
}

extern "C" RUZ_EXPORT void daemonmng_set_msg_argv_wildcard_handler(int (*handler)(int, char **), void (*help)(void)) {
    check("daemonmng_set_msg_argv_wildcard_handler", kNamed | kConfigured);
    dm.wildcard = handler;
    dm.wildcard_help = help;
}

extern "C" RUZ_EXPORT void daemonmng_set_aicmddesc(const aicmd_library *desc) {
    check("daemonmng_set_aicmddesc", kNamed | kConfigured | kNotInit);
    dm.aicmd_desc = desc;
}

extern "C" RUZ_EXPORT void daemonmng_set_aicmddesc_full(const aicmd_library *desc, void *w1, void *w2, void *w3,
                                                        void *w4, void *w5) {
    check("daemonmng_set_aicmddesc_full", kNamed | kConfigured | kNotInit);
    dm.aicmd_desc = desc;
    dm.aicmd_words[0] = w1;
    dm.aicmd_words[1] = w2;
    dm.aicmd_words[2] = w3;
    dm.aicmd_words[3] = w4;
    dm.aicmd_words[4] = w5;
}

extern "C" RUZ_EXPORT void daemonmng_set_cinitexit(const cinitexit_entry *table, int count) {
    check("daemonmng_set_cinitexit", kNamed | kConfigured | kNotInit);
    dm.modules = table;
    dm.module_count = count;
}

extern "C" RUZ_EXPORT void daemonmng_set_early_cinitexit(const cinitexit_entry *table, int count) {
    check("daemonmng_set_early_cinitexit", kNamed | kConfigured | kNotInit);
    dm.early = table;
    dm.early_count = count;
}

extern "C" RUZ_EXPORT int daemonmng_init(void) {
    check("daemonmng_init", kNamed | kConfigured);
    if (dm.initialised) {
        bugmsg("%s: called again", "daemonmng_init");
        return -1;
    }
    const int rc = cinitexit_init(kModules, kModuleCount, trace());
    // The service control was told a start is under way: tell it the start failed.
    if (rc < 0 && dm.started) {
        daemon_start_failed();
        ctrlerrmsg(ULKLOG_TO_SYSLOG);
    }
    dm.initialised = true;
    return rc;
}

extern "C" RUZ_EXPORT void daemonmng_mainloop(void) {
    check("daemonmng_mainloop", kNamed | kConfigured | kInit);
    if (dm.started) {
        daemon_ready();
        ctrlerrmsg(ULKLOG_TO_SYSLOG);
    }
    if (dm.daemon) notify_manager("READY=1");
    if (!dm.verbose) {
        if (dm.daemon) infomsg("verbose: DISABLED");
        debug_set("noinfomsg", 1);
    }
    slab_check_redzone_with_why("before main loop");
    while (!dm.shutdown) {
        if (deliver_stop_signal(SIGINT, dm.pending_sigint, dm.on_sigint)) break;
        if (deliver_stop_signal(SIGTERM, dm.pending_sigterm, dm.on_sigterm)) break;
        deliver_signal(SIGHUP, dm.pending_sighup, dm.on_sighup, sighup_default);
        deliver_signal(SIGUSR1, dm.pending_sigusr1, dm.on_sigusr1, sigusr1_default);
        deliver_signal(SIGUSR2, dm.pending_sigusr2, dm.on_sigusr2, nullptr);
        csock_select();
        if (dm.mainloop) dm.mainloop();
    }
    slab_check_redzone_with_why("after main loop");
}

extern "C" RUZ_EXPORT void daemonmng_shutdown(void) {
    check("daemonmng_shutdown", kNamed | kConfigured);
    dm.shutdown = true;
}

extern "C" RUZ_EXPORT void daemonmng_exit(void) {
    check("daemonmng_exit", kNamed | kConfigured | kInit);
    if (dm.daemon && dm.initialised) notify_manager("STOPPING=1");
    // Read before the event library's module forgets the debug flags.
    const bool debug = trace() != 0;
    if (dm.initialised) cinitexit_exit(kModules, kModuleCount);
    // Also when init never ran or failed half-way: a background daemon leaves no pid file.
    if (background()) pidfile_unlock(dm.pidfile);
    slab_check_redzone_with_why("daemonmng_exit");
    if (dm.daemon) report_blocks_in_use(debug);
    dm.started = false;
    dm.named = false;
    dm.configured = false;
    dm.initialised = false;
}

extern "C" RUZ_EXPORT ulkipc *daemonmng_get_ulkipc(void) {
    if (!dm.endpoint) errmsg("%s: Warning: ulkipc == NULL", "daemonmng_get_ulkipc");
    return dm.endpoint;
}

extern "C" RUZ_EXPORT int daemonmng_stop_daemon(void) {
    check("daemonmng_stop_daemon", kNamed | kConfigured | kNotInit);
    if (!dm.daemon) {
        bugmsg("%s: not configured as daemon", "daemonmng_stop_daemon");
        return -1;
    }
    int pid = -1;
    switch (pidfile_stop(dm.pidfile, &pid)) {
    case 0:
        infomsg("stopped.");
        return 0;
    case 1:
        errmsg("not running");
        return 1;
    default:
        errmsg("still running (%d)", pid);
        return 2;
    }
}

extern "C" RUZ_EXPORT int daemonmng_running(void) {
    check("daemonmng_running", kNamed | kConfigured | kNotInit);
    if (!dm.daemon) {
        bugmsg("%s: not configured as daemon", "daemonmng_running");
        return 0;
    }
    return pidfile_read(dm.pidfile) > 0 ? 1 : 0;
}

extern "C" RUZ_EXPORT int daemonmng_send_signal(int sig) { return send_signal("daemonmng_send_signal", sig); }

extern "C" RUZ_EXPORT int daemonmng_reload_daemon(void) { return send_signal("daemonmng_reload_daemon", SIGHUP); }

extern "C" RUZ_EXPORT void daemonmng____Second(void *) {
    if (dm.second) dm.second();
    slab_reap();
}

extern "C" RUZ_EXPORT void daemonmng____Minute(void *) {
    slab_check_redzone_with_why("minute timer");
    if (dm.minute) dm.minute();
}
