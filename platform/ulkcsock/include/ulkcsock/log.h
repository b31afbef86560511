/* Logging, crash reports and debug handles. */
#ifndef ULKCSOCK_LOG_H
#define ULKCSOCK_LOG_H

#include "base.h"

ULK_BEGIN_DECLS

/* Log levels handed to a sink. */
enum ulklog_level { ULKLOG_ERR = 3, ULKLOG_BUG = 2, ULKLOG_INFO = 6, ULKLOG_DEBUG = 7 };

/* Each call logs one line (no trailing newline needed). syserror appends ": " and strerror(errno),
 * and keeps errno. infomsg lines are dropped while debug flag "noinfomsg" is set. */
void errmsg(const char *fmt, ...) ULK_PRINTF(1, 2);
void syserror(const char *fmt, ...) ULK_PRINTF(1, 2);
void bugmsg(const char *fmt, ...) ULK_PRINTF(1, 2);
void infomsg(const char *fmt, ...) ULK_PRINTF(1, 2);
void debugmsg(const char *fmt, ...) ULK_PRINTF(1, 2);

/* Where lines go, a mask: ULKLOG_TO_STDERR, ULKLOG_TO_SYSLOG (facility daemon), ULKLOG_WITH_TIME
 * (stderr lines start "Mmm dd hh:mm:ss.mmm "). The default is stderr. A daemon in the foreground
 * asks for 513 (stderr with time), in the background 2 (syslog). */
#define ULKLOG_TO_STDERR 0x001
#define ULKLOG_TO_SYSLOG 0x002
#define ULKLOG_WITH_TIME 0x200
void ctrlerrmsg(int mask);
/* Name put in front of every line ("name: ") and used for syslog. */
void setpgmname(const char *name);
const char *getpgmname(void);
/* Flushes and closes the log outputs (syslog). */
void infomsg_exit(void);

/* Test sink: when set, every line (formatted, without prefix) goes to sink as well as to the
 * outputs; with mute set, only to the sink. null removes it; once that returns, no thread is
 * inside the old sink. The sink runs under the logger's (and maybe the allocator's) lock: it must
 * not log and not use this allocator. */
typedef void (*ulklog_sink_fn)(int level, const char *line, void *ctx);
void ulklog_set_sink(ulklog_sink_fn sink, void *ctx, int mute);
/* Capture of the calling thread's lines: while set, each line this thread logs (formatted, without
 * prefix) is handed to fn as well, information lines included when "noinfomsg" keeps them from the
 * outputs; null ends it. Other threads are not affected. fn has the sink's rules (a line may be
 * logged under the allocator's lock). The IPC endpoint sends a message handler's lines back this
 * way. */
void ulklog_capture_thread(ulklog_sink_fn fn, void *ctx);

/* Crash reports. crashdump_fatalmsg logs "FATAL: <src>:<line>: <check>: <message>" and a second
 * line "FATAL: <name> pid <pid>[, hardware watchdog last triggered <n> s ago | off]" (name from
 * crashdump_init), writes both to stderr even when stderr is not a log output, and aborts. */
void crashdump_init(const char *name);
void crashdump_fatalmsg(const char *src, int line, const char *check, const char *fmt, ...)
    ULK_PRINTF(4, 5) ULK_NORETURN;
/* Notes that the hardware watchdog was just triggered / is off; a crash report tells the last
 * trigger time. */
void crashdump_watchdog_triggered(void);
void crashdump_watchdog_is_off(void);

/* Debug handles: one process-wide flag per topic, made on first use. debug_gethandle returns a
 * handle >= 0 (-1 only when memory is short); debug_handle_value is the flag's value (0 = off, and
 * 0 for a negative handle). debug_set sets a flag by name (made if needed; 0, or -1 when memory is
 * short); debug_value reads it (0 when it does not exist). */
int debug_gethandle(const char *topic);
int debug_handle_value(int handle);
int debug_set(const char *name, int value);
int debug_value(const char *name);
/* Makes the flags the library itself uses ("noinfomsg"); debug_free_handles forgets every flag
 * (handles handed out before become invalid and read 0). */
void debug_init_handles(void);
void debug_free_handles(void);
/* Prints every flag as "%s=%d\n". */
void debug_show(ulk_printf_fn print, void *ctx);

ULK_END_DECLS

#endif
