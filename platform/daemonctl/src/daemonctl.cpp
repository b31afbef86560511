// The starting process and the daemon share a pipe: the daemon writes one status byte ('R' ready,
// 'F' failed) and closes its end; the starter reads until that byte or the end of the pipe. The
// end of the pipe without a byte means the daemon died (or exec'd without telling: the write end is
// close-on-exec), which the starter reports as a failed start.
//
// Two forks: the intermediate child makes the new session and exits at once, so the daemon is not
// a session leader (it can never acquire a controlling terminal) and is re-parented to init.
#include <daemonctl.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "export.h"

namespace {

// The daemon's end of the pipe; -1 when there is no starter to tell.
int status_fd = -1;
bool started;

constexpr char kReady = 'R';
constexpr char kFailed = 'F';

// The starter: waits for the daemon's word and ends with the matching status.
[[noreturn]] void wait_for_daemon(int rfd, pid_t child) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    char c = 0;
    ssize_t n;
    do {
        n = read(rfd, &c, 1);
    } while (n < 0 && errno == EINTR);
    _exit(n == 1 && c == kReady ? 0 : 1);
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
    // Buffered output must not be written twice, by the starter and by the daemon.
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        int e = errno;
        close(p[0]);
        close(p[1]);
        errno = e;
        return -1;
    }
    if (child > 0) {
        close(p[1]);
        wait_for_daemon(p[0], child);
    }
    close(p[0]);
    if (setsid() < 0) _exit(1);
    pid_t daemon = fork();
    if (daemon < 0) _exit(1);
    if (daemon > 0) _exit(0);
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
