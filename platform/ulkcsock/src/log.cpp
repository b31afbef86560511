// Logging: one formatted line per call, to the test sink and to stderr and/or syslog.
//
// The sink is called under the logger's lock, so ulklog_set_sink(null) returns only once no
// thread is still inside the old sink; a sink must therefore not log.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <sys/time.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <ulkcsock/log.h>

#include "export.h"
#include "log_internal.h"

namespace ulk {
namespace {

// Size of a line with its NUL: text beyond 1023 characters is cut.
constexpr size_t kLineMax = 1024;

// Settings shared by all threads, changed under mu. The captures below are per thread and need no
// lock.
struct LogState {
    std::mutex mu;
    int mask = ULKLOG_TO_STDERR;
    bool syslog_open = false;
    char name[64] = {};
    ulklog_sink_fn sink = nullptr;
    void *sink_ctx = nullptr;
    bool mute = false;
};

// Constant-initialised, so code that logs from a static constructor finds it ready.
constinit LogState ls;

// The calling thread's capture (ulklog_capture_thread).
thread_local ulklog_sink_fn capture_fn;
thread_local void *capture_ctx;

// Writes all n pieces, resuming after a short write; it changes the caller's iovec array as it
// goes. On an error other than EINTR the rest of the line is dropped.
void write_all(int fd, struct iovec *iov, int n) {
    while (n > 0) {
        ssize_t w = writev(fd, iov, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        auto left = static_cast<size_t>(w);
        // Skips the pieces written whole, empty ones included, then trims the one cut midway. With
        // lengths 0, 3, 2 and w = 4, the first two go, left is 1, and the third keeps its last
        // byte.
        while (n > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --n;
        }
        if (n > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
}

// "[time ]name: line\n" in one write, so lines of different threads do not mix.
void write_stderr_locked(const char *line) {
    char stamp[32] = "";
    if (ls.mask & ULKLOG_WITH_TIME) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        struct tm tm;
        time_t secs = tv.tv_sec;
        localtime_r(&secs, &tm);
        size_t n = strftime(stamp, sizeof stamp, "%b %d %H:%M:%S", &tm);
        // Milliseconds, padded to three digits: 45678 microseconds give ".045 ".
        snprintf(stamp + n, sizeof stamp - n, ".%03d ", static_cast<int>(tv.tv_usec / 1000));
    }
    char sep[] = ": ";
    char nl[] = "\n";
    // An absent time or name is a piece of length 0, and the separator goes with the name.
    struct iovec iov[5] = {
        {stamp, strlen(stamp)},
        {ls.name, strlen(ls.name)},
        {sep, ls.name[0] ? 2u : 0u},
        {const_cast<char *>(line), strlen(line)},
        {nl, 1},
    };
    write_all(STDERR_FILENO, iov, 5);
}

// openlog keeps the pointer it is given, so it gets ls.name, which lives as long as the program,
// and not a temporary.
void open_syslog_locked() {
    openlog(ls.name[0] ? ls.name : nullptr, LOG_PID, LOG_DAEMON);
    ls.syslog_open = true;
}

// The sink comes first. Mute silences stderr and syslog only while a sink is set, and a crash line
// goes to stderr regardless of mute and mask.
void emit_locked(int level, const char *line, bool crash) {
    if (ls.sink) ls.sink(level, line, ls.sink_ctx);
    bool outputs = !(ls.sink && ls.mute);
    if (crash || (outputs && (ls.mask & ULKLOG_TO_STDERR))) write_stderr_locked(line);
    if (outputs && (ls.mask & ULKLOG_TO_SYSLOG)) {
        if (!ls.syslog_open) open_syslog_locked();
        // The finished line is passed as an argument, so a '%' in it is not read as a format.
        syslog(level, "%s", line);
    }
}

// strerror_r comes as the GNU (char *) or the XSI (int) variant depending on the libc.
[[maybe_unused]] const char *error_text(int r, const char *buf) { return r == 0 ? buf : "Unknown error"; }
// The GNU variant may return a text that is not in buf, so its result is used. The return type of
// strerror_r picks the overload.
[[maybe_unused]] const char *error_text(const char *r, const char *) { return r; }

// outputs false: the line goes to the thread's capture only.
void vlog(int level, const char *fmt, va_list ap, bool with_errno, bool outputs = true) {
    // Saved before anything can change it, and put back at the end, so logging leaves the caller's
    // errno alone.
    int saved = errno;
    char line[kLineMax];
    int n = vsnprintf(line, sizeof line, fmt, ap);
    if (n < 0) line[0] = 0;
    if (with_errno) {
        char buf[128];
        size_t len = strlen(line);
        // The error text gets only the room left: after a message of 1000 characters, 23 more fit;
        // after 1023, none.
        snprintf(line + len, sizeof line - len, ": %s", error_text(strerror_r(saved, buf, sizeof buf), buf));
    }
    // The capture runs outside ls.mu and sees the line whatever the mask or mute says.
    if (capture_fn) capture_fn(level, line, capture_ctx);
    if (outputs) log_line(level, line, false);
    errno = saved;
}

}  // namespace

void log_line(int level, const char *line, bool crash) {
    if (crash) {
        // If the lock is taken, the line goes to stderr alone, without sink or syslog.
        std::unique_lock<std::mutex> lock(ls.mu, std::try_to_lock);
        if (lock.owns_lock())
            emit_locked(level, line, true);
        else
            write_stderr_locked(line);
        return;
    }
    std::lock_guard<std::mutex> lock(ls.mu);
    emit_locked(level, line, false);
}

}  // namespace ulk

using namespace ulk;

extern "C" {

// va_start needs the last named parameter, so this works only inside a variadic function whose
// format parameter is called fmt.
#define ULK_VLOG(level, with_errno)          \
    do {                                     \
        va_list ap;                          \
        va_start(ap, fmt);                   \
        vlog((level), fmt, ap, (with_errno)); \
        va_end(ap);                          \
    } while (0)

ULK_EXPORT void errmsg(const char *fmt, ...) { ULK_VLOG(ULKLOG_ERR, false); }
ULK_EXPORT void syserror(const char *fmt, ...) { ULK_VLOG(ULKLOG_ERR, true); }
ULK_EXPORT void bugmsg(const char *fmt, ...) { ULK_VLOG(ULKLOG_BUG, false); }
ULK_EXPORT void debugmsg(const char *fmt, ...) { ULK_VLOG(ULKLOG_DEBUG, false); }

ULK_EXPORT void infomsg(const char *fmt, ...) {
    int saved = errno;
    bool drop = debug_noinfomsg();
    // vlog preserves the errno it finds, so the caller's value must be back before it runs.
    errno = saved;
    // A dropped message is still formatted when this thread has a capture, which then is the only
    // one to get it.
    if (!drop || capture_fn) {
        va_list ap;
        va_start(ap, fmt);
        vlog(ULKLOG_INFO, fmt, ap, false, !drop);
        va_end(ap);
    }
}

// Replaces the whole mask: passing ULKLOG_TO_SYSLOG alone turns stderr and the time stamp off.
ULK_EXPORT void ctrlerrmsg(int mask) {
    std::lock_guard<std::mutex> lock(ls.mu);
    ls.mask = mask;
}

// Keeps at most 63 characters; null clears the name.
ULK_EXPORT void setpgmname(const char *name) {
    std::lock_guard<std::mutex> lock(ls.mu);
    snprintf(ls.name, sizeof ls.name, "%s", name ? name : "");
    // syslog keeps the ident pointer it was opened with: reopen under the new name.
    if (ls.syslog_open) {
        closelog();
        open_syslog_locked();
    }
}

// Points at the live buffer, whose text changes with the next setpgmname.
ULK_EXPORT const char *getpgmname(void) { return ls.name; }

// Not final: the next line bound for syslog opens it again.
ULK_EXPORT void infomsg_exit(void) {
    std::lock_guard<std::mutex> lock(ls.mu);
    if (ls.syslog_open) closelog();
    ls.syslog_open = false;
}

// Affects the calling thread only, and null ends the capture. ctx must stay valid until then.
// Lines given straight to log_line are not captured.
ULK_EXPORT void ulklog_capture_thread(ulklog_sink_fn fn, void *ctx) {
    capture_fn = fn;
    capture_ctx = fn ? ctx : nullptr;
}

ULK_EXPORT void ulklog_set_sink(ulklog_sink_fn sink, void *ctx, int mute) {
    std::lock_guard<std::mutex> lock(ls.mu);
    ls.sink = sink;
    ls.sink_ctx = sink ? ctx : nullptr;
    // Mute without a sink is stored as off.
    ls.mute = sink && mute;
}

}  // extern "C"
