// Crash reports: a fatal check writes its report to every log output, then aborts.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <unistd.h>

#include <ulkcsock/log.h>

#include "export.h"
#include "log_internal.h"

namespace ulk {
namespace {

// Logs a fatal check as two lines, the failed check and then the process with its watchdog state,
// and aborts. The name and the watchdog state live in file-level variables that the other entry
// points fill beforehand; with none of them called, the report says "process" and leaves the
// watchdog out.
enum WatchdogState : int { kWatchdogUnused = 0, kWatchdogOn = 1, kWatchdogOff = 2 };

// Monotonic seconds of the last trigger: 32 bits, so that the target needs no 64-bit atomics.
constinit std::atomic<uint32_t> watchdog_trigger_time{0};
constinit std::atomic<int> watchdog_state{kWatchdogUnused};
char crash_name[64];

uint32_t monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec);
}

}  // namespace
}  // namespace ulk

using namespace ulk;

extern "C" {

ULK_EXPORT void crashdump_init(const char *name) { snprintf(crash_name, sizeof crash_name, "%s", name ? name : ""); }

ULK_EXPORT void crashdump_watchdog_triggered(void) {
    // The time is stored before the state, so a reader that finds kWatchdogOn also finds a trigger
    // time.
    watchdog_trigger_time.store(monotonic_seconds());
    watchdog_state.store(kWatchdogOn);
}

ULK_EXPORT void crashdump_watchdog_is_off(void) { watchdog_state.store(kWatchdogOff); }

ULK_EXPORT void crashdump_fatalmsg(const char *src, int line, const char *check, const char *fmt, ...) {
    char msg[768] = "";
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        if (vsnprintf(msg, sizeof msg, fmt, ap) < 0) msg[0] = 0;
        va_end(ap);
    }
    char report[1024];
    snprintf(report, sizeof report, "FATAL: %s:%d: %s: %s", src ? src : "?", line, check ? check : "?", msg);
    log_line(ULKLOG_ERR, report, true);

    char context[160];
    int len = snprintf(context, sizeof context, "FATAL: %s pid %d", crash_name[0] ? crash_name : "process",
                       static_cast<int>(getpid()));
    // snprintf returns the length without the final zero: after 40 characters, 120 of the 160
    // bytes are left, and the watchdog text overwrites that zero.
    auto left = static_cast<size_t>(len) < sizeof context ? sizeof context - static_cast<size_t>(len) : 0;
    switch (watchdog_state.load()) {
    case kWatchdogOn:
        // Unsigned subtraction stays right when the 32-bit seconds wrap: triggered at 4294967290
        // and read at 4 gives 10.
        snprintf(context + len, left, ", hardware watchdog last triggered %u s ago",
                 static_cast<unsigned>(monotonic_seconds() - watchdog_trigger_time.load()));
        break;
    case kWatchdogOff:
        snprintf(context + len, left, ", hardware watchdog off");
        break;
    default:
        break;
    }
    log_line(ULKLOG_ERR, context, true);
    abort();
}

}  // extern "C"
