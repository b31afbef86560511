// Child processes started from the loop and reaped by it, and pseudo-terminals for them.
#include "export.h"
#include "loop.h"

#include <ulkcsock/log.h>
#include <ulkcsock/slab.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts child processes and reports how they ended. process_spawn forks, learns through a pipe
// whether exec worked, and puts the record on t_procs; the loop then watches a process descriptor
// or, without one, polls from process_poll_all. Both routes go through try_reap to finish, which
// moves the record to t_ended before it calls the exit function. Records wait there for
// process_free_ended, since events already fetched may still point at them. Both lists are per
// thread, so a child belongs to the loop of the thread that started it.
struct cprocess {
    cprocess *next;
    pid_t pid;
    int pidfd; // -1: polled with waitpid from the loop
    bool ended;
    void (*exitfn)(void *ctx, int status, int signal);
    void *ctx;
};

namespace ulk {

namespace {

thread_local cprocess *t_procs = nullptr;
thread_local cprocess *t_ended = nullptr; // reported, freed at the end of the loop's pass

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

void unlink_process(cprocess *p) {
    for (cprocess **pp = &t_procs; *pp; pp = &(*pp)->next) {
        if (*pp == p) {
            *pp = p->next;
            return;
        }
    }
}

// The record is unlinked, marked ended and on t_ended before the exit function runs, so that
// function may start other children or call cprocess_sendkill on this one, which then returns -1.
void finish(cprocess *p, int wstatus) {
    unlink_process(p);
    if (p->pidfd >= 0) {
        epoll_ctl(loop_epoll_fd(), EPOLL_CTL_DEL, p->pidfd, nullptr);
        close(p->pidfd);
        p->pidfd = -1;
    }
    p->ended = true;
    // exit(3) gives status 3 and signal 0; death by SIGKILL gives status 0 and signal 9.
    const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 0;
    const int sig = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    p->next = t_ended;
    t_ended = p;
    if (p->exitfn) p->exitfn(p->ctx, status, sig);
}

// Reaps p if it ended; true when it did.
bool try_reap(cprocess *p) {
    int st = 0;
    const pid_t r = waitpid(p->pid, &st, WNOHANG);
    if (r == 0) return false;
    if (r < 0) {
        if (errno == EINTR) return false;
        // Reaped behind the loop's back: the status is lost.
        syserror("cprocess: waitpid(%d)", static_cast<int>(p->pid));
        st = 0;
    }
    finish(p, st);
    return true;
}

[[noreturn]] void run_child(int errfd, const char *file, char *const argv[], char *const envp[], bool use_path,
                            void (*setup)(void *), void *setup_ctx) {
    // Signals blocked by the parent's loop would stay blocked across exec and make the child
    // deaf to cprocess_sendkill.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (setup) setup(setup_ctx);
    static char *const empty_env[] = {nullptr};
    char *const *env = envp ? envp : empty_env;
    if (use_path) {
        // execvp looks up PATH in environ, so the child's own environment goes in first and
        // decides where the program is found.
        environ = const_cast<char **>(env);
        execvp(file, argv);
    } else {
        execve(file, argv, env);
    }
    const int e = errno;
    ssize_t w;
    do w = write(errfd, &e, sizeof e);
    while (w < 0 && errno == EINTR);
    // _exit skips the atexit handlers and the stdio buffers copied from the parent, which exit
    // would run and flush a second time.
    _exit(127);
}

} // namespace

cprocess *process_spawn(const char *file, char *const argv[], char *const envp[], bool use_path,
                        void (*exitfn)(void *ctx, int status, int signal), void *exit_ctx,
                        void (*setup)(void *ctx), void *setup_ctx) {
    const int epfd = loop_epoll_fd();
    if (epfd < 0) return nullptr;
    auto *p = static_cast<cprocess *>(slab_dcalloc(1, sizeof(cprocess), __FILE__, __LINE__));
    if (!p) {
        errmsg("cprocess_spawnprocess: %s: no memory", file);
        return nullptr;
    }
    // The child reports a failed exec through this pipe; a successful exec closes it.
    int ep[2];
    if (pipe2(ep, O_CLOEXEC) != 0) {
        syserror("cprocess_spawnprocess: %s: pipe", file);
        slab_cbcontext_free(p, __FILE__, __LINE__);
        return nullptr;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(ep[0]);
        run_child(ep[1], file, argv, envp, use_path, setup, setup_ctx);
    }
    // While the parent holds a write end, the read below would not see end of file after a
    // successful exec.
    close(ep[1]);
    if (pid < 0) {
        syserror("cprocess_spawnprocess: %s: fork", file);
        close(ep[0]);
        slab_cbcontext_free(p, __FILE__, __LINE__);
        return nullptr;
    }
    int child_errno = 0;
    ssize_t r;
    do r = read(ep[0], &child_errno, sizeof child_errno);
    while (r < 0 && errno == EINTR);
    close(ep[0]);
    // A whole int is the child's errno from a failed exec; end of file (r == 0) means that exec
    // succeeded. The failed child is reaped here, and its exit function is not called.
    if (r == static_cast<ssize_t>(sizeof child_errno)) {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        errno = child_errno;
        syserror("cprocess_spawnprocess: %s: exec", file);
        slab_cbcontext_free(p, __FILE__, __LINE__);
        return nullptr;
    }
    p->pid = pid;
    p->exitfn = exitfn;
    p->ctx = exit_ctx;
    p->pidfd = open_pidfd(pid);
    if (p->pidfd >= 0) {
        fcntl(p->pidfd, F_SETFD, FD_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The tag bit tells run_pass that this pointer is a cprocess and not a Stream.
        ev.data.ptr = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(p) | process_tag);
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, p->pidfd, &ev) != 0) {
            close(p->pidfd);
            p->pidfd = -1;
        }
    }
    p->next = t_procs;
    t_procs = p;
    return p;
}

void process_on_exit_event(cprocess *p) {
    // A nested pass may have reaped the child after the outer pass fetched this event; a second
    // waitpid would then fail.
    if (!p->ended) try_reap(p);
}

void process_free_ended() {
    while (cprocess *p = t_ended) {
        t_ended = p->next;
        slab_cbcontext_free(p, __FILE__, __LINE__);
    }
}

// Returns true while a child without a process descriptor still runs; run_pass then shortens its
// wait so that the next poll comes soon.
bool process_poll_all() {
    bool polled = false;
    for (cprocess *p = t_procs; p;) {
        if (p->pidfd < 0) {
            if (try_reap(p)) {
                p = t_procs; // the exit function may have changed the list
                continue;
            }
            polled = true;
        }
        p = p->next;
    }
    return polled;
}

// Used when the loop ends: the children are neither killed nor waited for and their exit functions
// do not run. The records go to t_ended because the caller may still be inside a pass.
void process_forget_all() {
    while (cprocess *p = t_procs) {
        t_procs = p->next;
        if (p->pidfd >= 0) close(p->pidfd);
        p->pidfd = -1;
        p->ended = true;
        p->next = t_ended;
        t_ended = p;
    }
}

} // namespace ulk

ULK_EXPORT cprocess *cprocess_spawnprocess(const char *path, char *const argv[], char *const envp[],
                                           void (*exitfn)(void *ctx, int status, int signal), void *exit_ctx,
                                           void (*setup)(void *ctx), void *setup_ctx) {
    if (!path || !argv) {
        bugmsg("cprocess_spawnprocess: no program");
        return nullptr;
    }
    return ulk::process_spawn(path, argv, envp, false, exitfn, exit_ctx, setup, setup_ctx);
}

// how is 1 for SIGTERM and 2 for SIGKILL; other values send SIGHUP. Once the child is reaped its
// pid may be given to another process, hence the check of ended.
ULK_EXPORT int cprocess_sendkill(cprocess *p, int how) {
    if (!p || p->ended) return -1;
    const int sig = how == 1 ? SIGTERM : how == 2 ? SIGKILL : SIGHUP;
    if (kill(p->pid, sig) != 0) {
        syserror("cprocess_sendkill: kill(%d, %d)", static_cast<int>(p->pid), sig);
        return -1;
    }
    return 0;
}

ULK_EXPORT pid_t cprocess_getpid(const cprocess *p) { return p ? p->pid : -1; }

// Returns the master side, which the caller must close, and writes the path of the slave side to
// name. A name buffer too short for the path makes the call fail.
ULK_EXPORT int utillib_openpty(char *name, size_t size) {
    if (!name || size == 0) {
        bugmsg("utillib_openpty: no name buffer");
        return -1;
    }
    const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        syserror("utillib_openpty: posix_openpt");
        return -1;
    }
    if (grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, name, size) != 0) {
        syserror("utillib_openpty: %d", fd);
        close(fd);
        return -1;
    }
    return fd;
}
