/* The daemon framework: a program names and configures itself, registers its callbacks, module
 * tables and IPC text commands, then runs daemonmng_init, daemonmng_mainloop and daemonmng_exit.
 * One framework instance per process; everything runs on the thread of the main loop.
 *
 *   daemonmng_config_name("exampled");
 *   daemonmng_config(foreground, verbose, NULL, NULL);   pid file /var/run/exampled.pid
 *   daemonmng_set_cinitexit(modules, n);                 the daemon's own modules
 *   if (daemonmng_init() >= 0) daemonmng_mainloop();     until SIGTERM / daemonmng_shutdown
 *   daemonmng_exit();
 *
 * Texts given to the framework (names, tables, descriptions) are not copied: they must outlive
 * the daemon. */
#ifndef RUZOVIVIREVO_DAEMONMNG_H
#define RUZOVIVIREVO_DAEMONMNG_H

#include <stddef.h>
#include <stdint.h>

#include <ulkcsock/util.h> /* struct cinitexit_entry: the module table entry */
#include <ulkipc.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A text command: matched by the word before the first blank or tab of name (the rest of name is
 * an argument hint for the command list); fn gets the message text after that word and a blank
 * (or "" when the word is the whole message). description may be null. */
typedef struct daemonmng_msg_string_handler {
    const char *name;
    int (*fn)(const char *arg);
    const char *description;
} daemonmng_msg_string_handler;

/* A word command: matched against the message's first word (name up to its first blank); fn gets
 * the message's words (at most 32, argv[argc] is null). description may be null. */
typedef struct daemonmng_msg_argv_handler {
    const char *name;
    int (*fn)(int argc, char **argv);
    const char *description;
} daemonmng_msg_argv_handler;

/* Configuration, before daemonmng_init. */
/* Names the daemon (the text is kept, not copied) and sets up logging and crash reports. */
void daemonmng_config_name(const char *name);
/* A managed daemon: in the background with a pid file (unless foreground), hardware watchdog and
 * an IPC endpoint. pidfile null: "/var/run/<name>.pid" (cut to 127 characters); ipcname null:
 * the daemon's name. verbose 0 switches informational messages off in the main loop. */
void daemonmng_config(int foreground, int verbose, const char *pidfile, const char *ipcname);
/* A plain foreground program: no pid file, no watchdog; an IPC endpoint only when ipcname is
 * not null. */
void daemonmng_config_nodaemon(int verbose, const char *ipcname);

/* Callbacks. reconfig: reload the configuration (negative = error), on "reload" and SIGHUP.
 * second / minute: every second / minute. mainloop: after every pass of the event loop. */
void daemonmng_set_reconfig_function(int (*fn)(void));
void daemonmng_set_second_function(void (*fn)(void));
void daemonmng_set_minute_function(void (*fn)(void));
void daemonmng_set_mainloop_function(void (*fn)(void));
/* Signal handlers, called from the main loop with the signal and how many arrived; return
 * non-zero when dealt with (the count is reset), 0 to be offered them again next pass. Without a
 * handler SIGINT and SIGTERM end the main loop, SIGHUP reloads, SIGUSR1 logs the allocator's
 * statistics and SIGUSR2 is dropped. */
void daemonmng_set_sigint_handler(int (*fn)(int sig, int count));
void daemonmng_set_sigterm_handler(int (*fn)(int sig, int count));
void daemonmng_set_sigusr1_handler(int (*fn)(int sig, int count));
void daemonmng_set_sigusr2_handler(int (*fn)(int sig, int count));
void daemonmng_set_sighup_handler(int (*fn)(int sig, int count));
/* The daemon's modules (started after the IPC endpoint) and early modules (started before it),
 * run by the module runner: started in order, stopped in reverse. */
void daemonmng_set_cinitexit(const struct cinitexit_entry *table, int count);
void daemonmng_set_early_cinitexit(const struct cinitexit_entry *table, int count);

/* IPC text commands: the daemon's text commands, then its word commands, then the built-ins
 * "debug", "verbose", "silent", "reload", "help", then the wildcard handler (help prints its
 * commands in the command list). */
void daemonmng_set_msg_string_handler(const daemonmng_msg_string_handler *table, int count);
void daemonmng_set_msg_argv_handler(const daemonmng_msg_argv_handler *table, int count);
void daemonmng_set_msg_argv_wildcard_handler(int (*handler)(int argc, char **argv), void (*help)(void));
/* Used instead of debug_set for every flag change made by the commands. */
void daemonmng_set_debug_set_function(int (*fn)(const char *flag, int value));
/* The diagnostic command description served over the endpoint, and five further words handed
 * through unchanged (daemonmng_set_aicmddesc leaves them as they were). */
void daemonmng_set_aicmddesc(const aicmd_library *desc);
void daemonmng_set_aicmddesc_full(const aicmd_library *desc, void *w1, void *w2, void *w3, void *w4, void *w5);

/* Running. */
/* Starts the ten modules (signals, event library, background start and pid file, hardware
 * watchdog, early modules, IPC endpoint, IPC listening, daemon modules, timers). The module
 * runner's result: negative when a start failed (the modules started are stopped again); -1
 * when called again. In the background, what is logged until the start is over also reaches the
 * starter's terminal when the start fails. */
int daemonmng_init(void);
/* Delivers counted signals and runs the event loop one pass at a time until shutdown. */
void daemonmng_mainloop(void);
/* Ends the main loop at the top of its next pass. */
void daemonmng_shutdown(void);
/* Stops the modules in reverse and removes the pid file. The allocator's report follows only when
 * blocks are still in use beyond the per-thread state kept by design (or with debug flag
 * "daemonmng"). */
void daemonmng_exit(void);
/* The IPC endpoint (owned by the framework), or null (logged) when there is none. */
ulkipc *daemonmng_get_ulkipc(void);
/* The sender of the IPC message being handled; null outside a command function. */
const char *daemonmng_msg_get_sender(void);

/* Controlling a running instance through its pid file (a second invocation, before init). */
/* 0 stopped; 1 not running; 2 still running after about 60 seconds; -1 not configured as daemon. */
int daemonmng_stop_daemon(void);
/* 1 if the pid file names a running process, else 0. */
int daemonmng_running(void);
/* kill's result for sig sent to the instance; 1 when not running or not configured as daemon. */
int daemonmng_send_signal(int sig);
/* daemonmng_send_signal(SIGHUP). */
int daemonmng_reload_daemon(void);

/* Callbacks handed to the event library and the IPC endpoint. */
void daemonmng____Second(void *context);
void daemonmng____Minute(void *context);
/* Handles one IPC text message; its result goes back to the sender. */
int64_t daemonmng____msg_recv_handler(void *context, const char *from, char *msg, size_t size);

#ifdef __cplusplus
}
#endif

#endif
