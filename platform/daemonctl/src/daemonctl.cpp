// The starting process and the daemon share a pipe. The intermediate child writes the daemon's pid
// on it ('P' and the pid, one write); the daemon writes one status byte ('R' ready, 'F' failed) and
// closes its end. The starter ends at the status byte, at the daemon's own end or at the end of the
// pipe, whichever comes first: the end of the pipe alone would make it wait for every process that
// inherited the write end (a helper the daemon forked), long after the daemon itself is gone. The
// write end is close-on-exec, so a daemon that exec'd without telling ends the pipe too.
//
// Until it tells, the daemon's standard error (when daemon_start puts the standard streams away) is a
// second pipe to the starter, which keeps the tail of what comes and, when the start fails, copies
// it to its own standard error before it exits: whoever started the daemon reads why it did not
// come up. A start that succeeds stays quiet. After the status byte the daemon's standard error
// goes to /dev/null like the other two.
//
// Two forks: the intermediate child makes the new session and exits at once, so the daemon is not
// a session leader (it can never acquire a controlling terminal). The starter is the subreaper of
// its descendants while it waits: the daemon stays its child, so it can wait for it by pid without
// the pid being reused under it; once the starter exits the daemon is re-parented to init.
#include <daemonctl.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <ulkcsock/log.h>

#include "export.h"

namespace {

// The daemon's end of the pipe; -1 when there is no starter to tell.
int status_fd = -1;
bool started;
// Whether the daemon's standard error is the start-up pipe to the starter.
bool stderr_to_starter;

constexpr char kReady = 'R';
constexpr char kFailed = 'F';

constexpr char kDaemonPid = 'P';
constexpr size_t kPidRecord = 1 + sizeof(pid_t);

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Whether the starter is the subreaper of its descendants (an emulator may refuse the setting).
bool subreaper() {
    int on = 0;
    return prctl(PR_GET_CHILD_SUBREAPER, &on) == 0 && on != 0;
}

// Whether a process that is not ours has ended: gone or, when it can never become our child
// (we are no subreaper), a zombie its parent has not reaped yet. A subreaper waits for the zombie
// to come to it, with its status.
bool ended_elsewhere(pid_t pid) {
    if (kill(pid, 0) != 0) return errno == ESRCH;
    if (subreaper()) return false;
    char path[32], stat[128];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (n <= 0) return false;
    stat[n] = '\0';
    const char *paren = strrchr(stat, ')');  // the state follows the command name
    return paren && (paren[1] == ' ') && (paren[2] == 'Z' || paren[2] == 'X');
}

// Whether the daemon has ended. It is the starter's child when the subreaper setting took; else (an
// emulator may refuse the setting) it is looked up by pid.
bool has_ended(pid_t daemon, int *wstatus, bool *have_status) {
    pid_t r = waitpid(daemon, wstatus, WNOHANG);
    if (r == daemon) {
        *have_status = true;
        return true;
    }
    return r < 0 && errno == ECHILD && ended_elsewhere(daemon);
}

// SIGINT and SIGTERM, blocked from before the fork until the starter has its default actions back.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// What the daemon wrote on its standard error while starting: the last kKeep bytes.
struct StartLog {
    static constexpr size_t kKeep = 4096;
    char text[kKeep];
    size_t len = 0;

    // Reads what is there without waiting; false once the pipe has ended.
    bool read_from(int fd) {
        for (;;) {
            char chunk[512];  // smaller than kKeep
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n < 0 && errno == EAGAIN;
            const size_t m = static_cast<size_t>(n);
            if (len + m > kKeep) {
                const size_t drop = len + m - kKeep;
                memmove(text, text + drop, len - drop);
                len -= drop;
            }
            memcpy(text + len, chunk, m);
            len += m;
        }
    }
};

// Waits up to ms for the daemon to end (its status when it is the starter's child).
bool wait_ended(pid_t daemon, int pidfd, int ms, int *wstatus, bool *have_status) {
    for (int waited = 0;; waited += 10) {
        if (has_ended(daemon, wstatus, have_status)) return true;
        if (waited >= ms) return false;
        pollfd p{pidfd, POLLIN, 0};
        poll(&p, pidfd >= 0 ? 1 : 0, 10);
    }
}

// Writes a formatted line on the starter's standard error.
__attribute__((format(printf, 1, 2))) void say(const char *fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n > 0) (void)!write(STDERR_FILENO, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

// What the daemon wrote while starting, on the starter's standard error.
void show_log(int efd, StartLog &log) {
    if (efd >= 0) log.read_from(efd);
    if (log.len == 0) return;
    (void)!write(STDERR_FILENO, log.text, log.len);
    if (log.text[log.len - 1] != '\n') (void)!write(STDERR_FILENO, "\n", 1);
}

// The start failed: what the daemon said, then how it ended when a signal ended it (which it
// cannot have said itself), or only how it ended when it said nothing.
[[noreturn]] void start_failed(int efd, StartLog &log, pid_t daemon, int wstatus, bool have_status) {
    show_log(efd, log);
    const char *name = getpgmname();
    const int d = static_cast<int>(daemon);
    if (have_status && WIFSIGNALED(wstatus)) {
        say("%s: the daemon (pid %d) was killed by signal %d (%s) before it was ready\n", name, d, WTERMSIG(wstatus),
            strsignal(WTERMSIG(wstatus)));
    } else if (log.len == 0) {
        if (have_status && WIFEXITED(wstatus))
            say("%s: the daemon (pid %d) exited with status %d before it was ready\n", name, d, WEXITSTATUS(wstatus));
        else if (daemon > 0)  // not the starter's child (no subreaper): its status is not known
            say("%s: the daemon (pid %d) ended before it was ready\n", name, d);
        else
            say("%s: the daemon did not start (it gave no reason)\n", name);
    }
    _exit(1);
}

// The starter was told to stop (sig) while the daemon starts: the half-started daemon must not run
// on unseen. It is asked to end (SIGTERM), made to (SIGKILL) when it has not within a second (a
// start that hangs does not reach the loop that would act on SIGTERM), and the starter ends by sig.
[[noreturn]] void stop_starting(int sig, int efd, StartLog &log, pid_t daemon, int pidfd) {
    show_log(efd, log);
    const char *name = getpgmname();
    int wstatus = 0;
    bool have_status = false;
    if (daemon <= 0) {
        say("%s: stopped by signal %d (%s) before the daemon had started\n", name, sig, strsignal(sig));
    } else {
        const bool ended = (kill(daemon, SIGTERM) == 0 && wait_ended(daemon, pidfd, 1000, &wstatus, &have_status)) ||
                           (kill(daemon, SIGKILL) == 0 && wait_ended(daemon, pidfd, 2000, &wstatus, &have_status));
        if (ended)
            say("%s: stopped by signal %d (%s) while the daemon (pid %d) was starting: the daemon was ended\n", name,
                sig, strsignal(sig), static_cast<int>(daemon));
        else
            say("%s: stopped by signal %d (%s) while the daemon was starting: the daemon is left running (pid %d)\n",
                name, sig, strsignal(sig), static_cast<int>(daemon));
    }
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig);
}

// SIGINT and SIGTERM while the starter waits: the handler only passes the number on.
int stop_pipe_w = -1;
void on_stop_signal(int sig) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    (void)!write(stop_pipe_w, &b, 1);
    errno = saved;
}

// The starter: waits for the daemon's word or its end and exits with the matching status. efd,
// when not -1, is the daemon's standard error while it starts.
[[noreturn]] void wait_for_daemon(int rfd, int efd) {
    // SIGINT and SIGTERM end the starter as they end any command, whatever handlers the daemon had
    // installed before it started, and take the half-started daemon with it. They were blocked
    // over the fork, so one sent as soon as the daemon runs is held, not counted by those
    // handlers, and acts now.
    int sp[2] = {-1, -1};
    const bool own_handler = pipe2(sp, O_CLOEXEC | O_NONBLOCK) == 0;
    struct sigaction sa {};
    sa.sa_handler = own_handler ? on_stop_signal : SIG_DFL;
    sigemptyset(&sa.sa_mask);
    if (own_handler) stop_pipe_w = sp[1];
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigset_t set = stop_signals();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    int stop_sig = 0;
    int64_t pid_deadline = 0;  // a stop before the daemon's pid came: how long to wait for it

    char buf[64];
    size_t have = 0;
    pid_t daemon = 0;
    int pidfd = -1;
    bool daemon_ended = false;
    int wstatus = 0;
    bool have_status = false;
    StartLog log;
    if (efd >= 0) fcntl(efd, F_SETFL, fcntl(efd, F_GETFL) | O_NONBLOCK);
    for (;;) {
        if (stop_sig != 0 && (daemon > 0 || monotonic_ms() >= pid_deadline))
            stop_starting(stop_sig, efd, log, daemon, pidfd);
        // Without a pidfd the daemon's end is looked for every 50 ms.
        pollfd p[4] = {{rfd, POLLIN, 0}, {efd, POLLIN, 0}, {sp[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
        int timeout = (daemon > 0 && pidfd < 0) || stop_sig != 0 ? 50 : -1;
        if (daemon_ended) timeout = 0;
        int pr = poll(p, pidfd >= 0 ? 4 : 3, timeout);
        if (pr < 0 && errno != EINTR) _exit(1);
        if (pr > 0 && p[2].revents != 0) {
            unsigned char b = 0;
            if (read(sp[0], &b, 1) == 1 && stop_sig == 0) {
                stop_sig = b;
                pid_deadline = monotonic_ms() + 1000;
            }
            continue;
        }
        if (pr > 0 && p[1].revents != 0 && !log.read_from(efd)) efd = -1;  // poll skips a negative fd
        if (pr > 0 && p[0].revents != 0) {
            ssize_t n = read(rfd, buf + have, sizeof buf - have);
            if (n < 0 && errno == EINTR) continue;
            // Every writer gone without a word: the daemon ended (or is ending), or exec'd.
            if (n <= 0) {
                if (daemon > 0 && !have_status) wait_ended(daemon, pidfd, 1000, &wstatus, &have_status);
                start_failed(efd, log, daemon, wstatus, have_status);
            }
            have += static_cast<size_t>(n);
            while (have > 0) {
                if (buf[0] == kReady) _exit(0);
                if (buf[0] != kDaemonPid) start_failed(efd, log, daemon, wstatus, have_status);  // kFailed
                if (have < kPidRecord) break;
                memcpy(&daemon, buf + 1, sizeof daemon);
                memmove(buf, buf + kPidRecord, have - kPidRecord);
                have -= kPidRecord;
                if (daemon > 0 && pidfd < 0) pidfd = open_pidfd(daemon);
            }
            continue;
        }
        // The daemon's status byte is written before it ends: once it has ended, the pipe is read
        // once more (above, without waiting) before the start counts as failed.
        if (daemon_ended) start_failed(efd, log, daemon, wstatus, have_status);
        if (daemon > 0) daemon_ended = has_ended(daemon, &wstatus, &have_status);
    }
}

// Puts the standard streams from first to standard error on /dev/null.
void to_dev_null(int first) {
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    for (int i = first; i <= STDERR_FILENO; i++) dup2(fd, i);
    if (fd > STDERR_FILENO) close(fd);
}

int tell(char what) {
    if (status_fd < 0) return 0;
    ssize_t n;
    do {
        n = write(status_fd, &what, 1);
    } while (n < 0 && errno == EINTR);
    close(status_fd);
    status_fd = -1;
    if (stderr_to_starter) {
        to_dev_null(STDERR_FILENO);
        stderr_to_starter = false;
    }
    return n == 1 ? 0 : -1;
}

}  // namespace

extern "C" ULK_EXPORT int daemon_start(int nochdir, int noclose) {
    if (started) {
        errno = EALREADY;
        return -1;
    }
    int p[2], e[2] = {-1, -1};
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    if (!noclose && pipe2(e, O_CLOEXEC) != 0) {
        int err = errno;
        close(p[0]);
        close(p[1]);
        errno = err;
        return -1;
    }
    int was_subreaper = 0;
    prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper);
    // Buffered output must not be written twice, by the starter and by the daemon.
    fflush(nullptr);
    // Before the fork: the daemon must be re-parented to the starter even when the intermediate
    // child exits at once.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t stops = stop_signals(), mask;
    sigprocmask(SIG_BLOCK, &stops, &mask);
    pid_t child = fork();
    if (child < 0) {
        int err = errno;
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        prctl(PR_SET_CHILD_SUBREAPER, was_subreaper);
        close(p[0]);
        close(p[1]);
        if (e[0] >= 0) {
            close(e[0]);
            close(e[1]);
        }
        errno = err;
        return -1;
    }
    if (child > 0) {
        close(p[1]);
        if (e[1] >= 0) close(e[1]);
        wait_for_daemon(p[0], e[0]);
    }
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    close(p[0]);
    if (e[0] >= 0) close(e[0]);
    if (setsid() < 0) _exit(1);
    pid_t daemon = fork();
    if (daemon < 0) _exit(1);
    if (daemon > 0) {
        char rec[kPidRecord];
        rec[0] = kDaemonPid;
        memcpy(rec + 1, &daemon, sizeof daemon);
        (void)!write(p[1], rec, sizeof rec);
        _exit(0);
    }
    status_fd = p[1];
    started = true;
    if (!noclose) {
        to_dev_null(STDIN_FILENO);
        dup2(e[1], STDERR_FILENO);
        close(e[1]);
        stderr_to_starter = true;
    }
    if (!nochdir && chdir("/") != 0) {
        int err = errno;
        dprintf(STDERR_FILENO, "%s: daemon_start: chdir /: %s\n", getpgmname(), strerror(err));
        tell(kFailed);
        _exit(1);
    }
    return 0;
}

extern "C" ULK_EXPORT int daemon_ready(void) { return tell(kReady); }

extern "C" ULK_EXPORT int daemon_start_failed(void) { return tell(kFailed); }
