// The daemon manager's process-wide state, shared by the lifecycle (daemonmng.cpp) and the
// message commands and signals (daemonmng_msg.cpp). Used from the main-loop thread only, apart
// from the pending signal counts, which the signal handler raises.
#pragma once

#include <atomic>
#include <cstdint>

#include <ulkcsock.h>

#include <ruzovivirevo/daemonmng.h>

namespace ruz {

using SignalHandler = int (*)(int sig, int count);

struct DaemonState {
    const char *name;
    int foreground;
    int daemon;
    int verbose;
    char pidfile[128];
    const char *ipcname;  // null: no endpoint
    int (*reconfig)(void);
    void (*second)(void);
    void (*minute)(void);
    void (*mainloop)(void);
    const aicmd_library *aicmd_desc;
    void *aicmd_words[5];
    const cinitexit_entry *modules;
    int module_count;
    const cinitexit_entry *early;
    int early_count;
    const char *sender;
    const daemonmng_msg_string_handler *string_cmds;
    int string_count;
    const daemonmng_msg_argv_handler *argv_cmds;
    int argv_count;
    int (*wildcard)(int argc, char **argv);
    void (*wildcard_help)(void);
    SignalHandler on_sigint, on_sigterm, on_sigusr1, on_sigusr2, on_sighup;
    int (*debug_set_fn)(const char *flag, int value);
    bool started;
    ulkipc *endpoint;
    bool listening;
    ctimer *second_timer;
    ctimer *minute_timer;
    bool shutdown;
    // Raised by the signal handler, read and lowered by the main loop: lock-free atomics, so the
    // handler stays async-signal-safe and a signal arriving while the loop delivers is kept.
    std::atomic<int> pending_sigint, pending_sigterm, pending_sigusr1, pending_sigusr2, pending_sighup;
    bool named, configured, initialised;
    int debug_handle;
};

extern DaemonState dm;

// Flag changes of the commands: the daemon's debug-set function when registered, else debug_set.
void daemonmng_set_flag(const char *flag, int value);
// Module "signals": installs the counting handler.
int daemonmng_signals_start();
// Module "ulkipc".
int daemonmng_listen_start();
void daemonmng_listen_stop();

}  // namespace ruz
