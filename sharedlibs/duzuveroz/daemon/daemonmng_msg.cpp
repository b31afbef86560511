// IPC text commands and counted signals of a managed daemon.
//
// A message is matched in a fixed order: the daemon's text commands, its word commands, the
// built-ins, the wildcard handler; so a daemon's own command shadows a built-in of the same name.
// Informational output is switched on for the built-ins and the wildcard handler (a silent daemon
// still answers its operator) and put back afterwards; only "verbose" and "silent" change what is
// put back.
#include <csignal>
#include <cstring>

#include <ulkcsock.h>
#include <ulkipc.h>

#include "daemon/daemonmng_state.h"
#include "export.h"
#include <ruzovivirevo/daemonmng.h>
#include <ruzovivirevo/watchdog_csock.h>

namespace ruz {
namespace {

constexpr unsigned kMaxWords = 32;
// The framework's own failures lie below the range of a command's int result.
constexpr int64_t kSplitFailed = -2147483649LL;
constexpr int64_t kArgvFailed = -2147483650LL;
constexpr int64_t kDebugWithoutFlag = -2147483651LL;

void list_entry(const char *name, const char *description) {
    if (!description) description = "no description";
    if (std::strlen(name) > 20) {
        infomsg(" %s", name);
        name = "";
    }
    infomsg(" %-20s - %s", name, description);
}

void print_commands() {
    infomsg("possible commands:");
    for (int i = 0; i < dm.string_count; ++i) list_entry(dm.string_cmds[i].name, dm.string_cmds[i].description);
    for (int i = 0; i < dm.argv_count; ++i) list_entry(dm.argv_cmds[i].name, dm.argv_cmds[i].description);
    infomsg(" %-20s - %s", "debug", "set/unset debugflags");
    infomsg(" %-20s - %s", "verbose", "enable infomsg output");
    infomsg(" %-20s - %s", "silent", "disable infomsg output");
    infomsg(" %-20s - %s", "reload", "reload configuration");
    infomsg(" %-20s - %s", "help", "show available commands");
    if (dm.wildcard_help) dm.wildcard_help();
}

// A text command whose word (its name up to the first blank or tab) starts the message and is
// followed by a blank, a tab or the end. Its result is stored in *result.
bool run_string_command(const char *msg, int64_t *result) {
    for (int i = 0; i < dm.string_count; ++i) {
        const auto &cmd = dm.string_cmds[i];
        const size_t n = std::strcspn(cmd.name, " \t");
        if (std::strncmp(msg, cmd.name, n) != 0) continue;
        const char next = msg[n];
        if (next == ' ' || next == '\t') {
            *result = cmd.fn(msg + n + 1);
            return true;
        }
        if (next == '\0') {
            *result = cmd.fn(msg + n);
            return true;
        }
    }
    return false;
}

bool run_argv_command(int argc, char **argv, int64_t *result) {
    for (int i = 0; i < dm.argv_count; ++i) {
        const auto &cmd = dm.argv_cmds[i];
        const size_t n = std::strcspn(cmd.name, " ");
        if (std::strncmp(argv[0], cmd.name, n) == 0 && argv[0][n] == '\0') {
            *result = cmd.fn(argc, argv);
            return true;
        }
    }
    return false;
}

int64_t debug_command(int argc, char **argv) {
    if (argc == 1) {
        errmsg("missing debugflag");
        return kDebugWithoutFlag;
    }
    int value = 1;
    if (argc >= 3) {
        if (std::strcmp(argv[2], "on") == 0) {
            value = 1;
        } else if (std::strcmp(argv[2], "off") == 0) {
            value = 0;
        } else {
            errmsg("switch debugflag '%s' to '%s' ?", argv[1], argv[2]);
            return 0;
        }
    }
    daemonmng_set_flag(argv[1], value);
    infomsg("DEBUG %s=%d", argv[1], debug_value(argv[1]));
    return 0;
}

int64_t reload_command() {
    if (!dm.reconfig) {
        infomsg("reconfig not implemented");
        return 0;
    }
    // A long reload must not starve the hardware watchdog.
    if (dm.daemon) watchdog_csock_trigger();
    const int rc = dm.reconfig();
    if (rc < 0) errmsg("reconfig error %d\n", rc);
    return rc;
}

// The built-ins and the wildcard handler; false when the word is none of them.
bool run_builtin(int argc, char **argv, int *restore_noinfomsg, int64_t *result) {
    const char *word = argv[0];
    *result = 0;
    if (std::strcmp(word, "debug") == 0) {
        *result = debug_command(argc, argv);
    } else if (std::strcmp(word, "verbose") == 0) {
        infomsg("now verbose");
        *restore_noinfomsg = 0;
    } else if (std::strcmp(word, "silent") == 0) {
        infomsg("now silent");
        *restore_noinfomsg = 1;
    } else if (std::strcmp(word, "reload") == 0) {
        *result = reload_command();
    } else if (std::strcmp(word, "help") == 0) {
        print_commands();
    } else if (dm.wildcard) {
        *result = dm.wildcard(argc, argv);
    } else {
        return false;
    }
    return true;
}

// Word commands, built-ins and the wildcard handler over the message's words; the words are
// released before it returns.
int64_t run_words(const char *msg, const char *from, int *restore_noinfomsg) {
    stringlist *words = stringlist_split(msg, " \t");
    if (!words) {
        errmsg("ulkipc: got empty command msg (stringlist_split)");
        return kSplitFailed;
    }
    char **argv = stringlist_to_argv(words, kMaxWords);
    const int argc = static_cast<int>(words->count);
    stringlist_free(words);
    if (!argv) {
        errmsg("ulkipc: got empty command msg (stringlist_to_argv)");
        return kArgvFailed;
    }
    int64_t result = 0;
    bool done = false;
    if (argc > 0) {
        done = run_argv_command(argc, argv, &result);
        if (!done) {
            daemonmng_set_flag("noinfomsg", 0);
            done = run_builtin(argc, argv, restore_noinfomsg, &result);
        }
    }
    if (!done) {
        errmsg("ulkipc msg: got unknown command: \"%s\" from %s", msg, from ? from : "unknown");
        print_commands();
        result = 0;
    }
    stringlist_free_argv(argv);
    return result;
}

void count_signal(int sig) {
    switch (sig) {
    case SIGHUP: dm.pending_sighup.fetch_add(1); break;
    case SIGINT: dm.pending_sigint.fetch_add(1); break;
    case SIGTERM: dm.pending_sigterm.fetch_add(1); break;
    case SIGUSR1: dm.pending_sigusr1.fetch_add(1); break;
    case SIGUSR2: dm.pending_sigusr2.fetch_add(1); break;
    default: break;
    }
}

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free counts");

}  // namespace

void daemonmng_set_flag(const char *flag, int value) {
    if (dm.debug_set_fn) dm.debug_set_fn(flag, value);
    else debug_set(flag, value);
}

int daemonmng_signals_start() {
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaction(sig, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    return 0;
}

int daemonmng_listen_start() {
    if (!dm.endpoint) return 0;
    ulkipc_msg_ret_register(dm.endpoint, daemonmng____msg_recv_handler, nullptr);
    if (dm.aicmd_desc)
        aicmd_listen_start(dm.endpoint, dm.aicmd_desc, dm.aicmd_words[0], dm.aicmd_words[1], dm.aicmd_words[2],
                           dm.aicmd_words[3], dm.aicmd_words[4]);
    dm.listening = true;
    return 0;
}

void daemonmng_listen_stop() {
    if (!dm.listening || !dm.endpoint) return;
    ulkipc_msg_unregister(dm.endpoint);
    aicmd_listen_stop(dm.endpoint);
    dm.listening = false;
}

}  // namespace ruz

using namespace ruz;

extern "C" RUZ_EXPORT int64_t daemonmng____msg_recv_handler(void *, const char *from, char *msg, size_t size) {
    int restore = debug_value("noinfomsg");
    // A buffer of size 0 holds no text; otherwise the text ends inside the buffer, whatever came.
    const char *text = "";
    if (size > 0) {
        msg[size - 1] = '\0';
        const size_t len = std::strlen(msg);
        if (len < size - 1)
            errmsg("msg_receive_handler: siz=%zu, strlen=%zu from=%s msg='%s'", size, len, from ? from : "unknown", msg);
        text = msg;
    }
    int64_t result = 0;
    if (*text == '\0') {
        print_commands();
    } else {
        dm.sender = from;
        if (!run_string_command(text, &result)) result = run_words(text, from, &restore);
    }
    dm.sender = nullptr;
    daemonmng_set_flag("noinfomsg", restore);
    return result;
}

extern "C" RUZ_EXPORT const char *daemonmng_msg_get_sender(void) { return dm.sender; }
