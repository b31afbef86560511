// The starting process and the daemon share a pipe. The intermediate child writes the daemon's pid
// on it ('P' and the pid, one write); the daemon writes one status byte ('R' ready, 'F' failed) and
// closes its end. The starter ends at the status byte, at the daemon's own end or at the end of the
// pipe, whichever comes first: the end of the pipe alone would make it wait for every process that
// inherited the write end (a helper the daemon forked), long after the daemon itself is gone. The
// write end is close-on-exec, so a daemon that exec'd without telling ends the pipe too.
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
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "export.h"

namespace {

// The daemon's end of the pipe; -1 when there is no starter to tell.
int status_fd = -1;
bool started;

constexpr char kReady = 'R';
constexpr char kFailed = 'F';

constexpr char kDaemonPid = 'P';
constexpr size_t kPidRecord = 1 + sizeof(pid_t);

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Whether the daemon has ended. It is the starter's child when the subreaper setting took; else (an
// emulator may refuse the setting) it is looked up by pid.
bool has_ended(pid_t daemon) {
    pid_t r = waitpid(daemon, nullptr, WNOHANG);
    if (r == daemon) return true;
    return r < 0 && errno == ECHILD && kill(daemon, 0) != 0 && errno == ESRCH;
}

// SIGINT and SIGTERM, blocked from before the fork until the starter has its default actions back.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// The starter: waits for the daemon's word or its end and exits with the matching status.
[[noreturn]] void wait_for_daemon(int rfd) {
    // The starter only waits: SIGINT and SIGTERM end it as they end any command, whatever handlers
    // the daemon had installed before it started. They were blocked over the fork, so one sent
    // as soon as the daemon runs is held, not counted by those handlers, and acts now.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t set = stop_signals();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);

    char buf[64];
    size_t have = 0;
    pid_t daemon = 0;
    int pidfd = -1;
    bool daemon_ended = false;
    for (;;) {
        // Without a pidfd the daemon's end is looked for every 50 ms.
        pollfd p[2] = {{rfd, POLLIN, 0}, {pidfd, POLLIN, 0}};
        int timeout = daemon > 0 && pidfd < 0 ? 50 : -1;
        if (daemon_ended) timeout = 0;
        int pr = poll(p, pidfd >= 0 ? 2 : 1, timeout);
        if (pr < 0 && errno != EINTR) _exit(1);
        if (pr > 0 && p[0].revents != 0) {
            ssize_t n = read(rfd, buf + have, sizeof buf - have);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) _exit(1);  // every writer is gone without a word
            have += static_cast<size_t>(n);
            while (have > 0) {
                if (buf[0] == kReady) _exit(0);
                if (buf[0] != kDaemonPid) _exit(1);  // kFailed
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
        if (daemon_ended) _exit(1);
        if (daemon > 0) daemon_ended = has_ended(daemon);
    }
}

void to_dev_null() {
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    dup2(fd, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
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
    return n == 1 ? 0 : -1;
}

}  // namespace

extern "C" ULK_EXPORT int daemon_start(int nochdir, int noclose) {
    if (started) {
        errno = EALREADY;
        return -1;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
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
        int e = errno;
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        prctl(PR_SET_CHILD_SUBREAPER, was_subreaper);
        close(p[0]);
        close(p[1]);
        errno = e;
        return -1;
    }
    if (child > 0) {
        close(p[1]);
        wait_for_daemon(p[0]);
    }
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    close(p[0]);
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
    if (!nochdir && chdir("/") != 0) {
        tell(kFailed);
        _exit(1);
    }
    if (!noclose) to_dev_null();
    return 0;
}

extern "C" ULK_EXPORT int daemon_ready(void) { return tell(kReady); }

extern "C" ULK_EXPORT int daemon_start_failed(void) { return tell(kFailed); }
