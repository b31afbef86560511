// Shells over a client stream: a child process on a pseudo-terminal or a socket pair, bytes copied
// both ways with flow control, and the calling thread's list of running shells.
//
// Lifetime: the record is referenced by the creator (from the spawn on: the child process), by the
// shell stream and by the client stream ("csockshell" user data on both). The stream references go
// when the event loop frees the streams; the last reference unlinks the record from its thread's
// list and frees it.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <ruzovivirevo/csockshell.h>
#include <ulkcsock.h>

#include "export.h"
#include "setup.h"
#include "uniquefd.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace ruz {
namespace {

const char kType[] = "csockshell";
const char kDevPts0[] = "/dev/pts/0";

struct Shell {
    Shell *next;
    int references;
    csock *client;
    char ttyname[32];
    int childfd;
    csock *shell;
    cprocess *process;
    char command[32];
    int mode;
    uint8_t buffered;
    csockshell_exit_fn on_exit;
    bool listed;   // attached to the client and in the thread's list
    bool stopped;  // the client's owner ended the shell: the client stays as it is
    bool spared;   // stopped in mode 1: the child only sees its socket close, no kill request
};

int dbg_shell = -1;

Shell **list_head() { return static_cast<Shell **>(cthreadmem_get_specific(&shell_key)); }

void unlink_shell(Shell *rec) {
    Shell **head = list_head();
    if (!head) return;
    for (Shell **pp = head; *pp; pp = &(*pp)->next) {
        if (*pp == rec) {
            *pp = rec->next;
            return;
        }
    }
}

void append_shell(Shell *rec) {
    Shell **pp = list_head();
    if (!pp) return;
    while (*pp) pp = &(*pp)->next;
    *pp = rec;
    rec->next = nullptr;
}

void shell_ref(void *v) { static_cast<Shell *>(v)->references++; }

void shell_unref(void *v) {
    auto *rec = static_cast<Shell *>(v);
    if (--rec->references > 0) return;
    if (rec->listed) unlink_shell(rec);
    slab_cbcontext_free(rec, __FILE__, __LINE__);
}

// The client's reference: a client stream that goes without csockshell_stream_closed still takes
// its shell down, and the record never keeps a pointer to a freed stream.
void client_unref(void *v) {
    auto *rec = static_cast<Shell *>(v);
    rec->client = nullptr;
    rec->stopped = true;
    if (rec->shell) csock_close(rec->shell, 0);
    shell_unref(rec);
}

Shell *shell_of(const csock *s) { return static_cast<Shell *>(csock_userdata_get(s, kType)); }

csock *other_side(const Shell *rec, const csock *target) { return target == rec->client ? rec->shell : rec->client; }

void on_output_resume(csock *target, void *ctx) {
    auto *rec = static_cast<Shell *>(ctx);
    if (csock *source = other_side(rec, target))
        csock_resume(source);
    else
        csock_close(target, 0);
}

// Moves what from has read into to's output. Beyond kHighWater bytes waiting towards to, from is
// held back until fewer than kLowWater wait.
constexpr size_t kHighWater = 65536;
constexpr size_t kLowWater = 32768;

void copy(Shell *rec, csock *from, csock *to) {
    cbuf *out = csock_get_writecbuf(to);
    if (!out || csock_copy_from_ibuf(from, out) < 0) {
        csock_close(from, 0);
        return;
    }
    if (!rec->buffered) cbuf_flush(out);
    if (csock_output_bytes_left(to) > kHighWater) {
        csock_suspend(from);
        csock_setoutputresume(to, kLowWater, on_output_resume, rec);
    }
}

// Once the child has ended and its terminal is closed, the client learns it by the end of its
// output, unless its owner ended the shell itself.
void end_client(Shell *rec) {
    if (rec->listed && !rec->stopped && rec->client && !rec->shell && !rec->process) csock_shutdown(rec->client, 0);
}

void on_shell_output(csock *s, void *) {
    Shell *rec = shell_of(s);
    if (!rec || !rec->client) {
        csock_close(s, 0);
        return;
    }
    copy(rec, s, rec->client);
}

void on_shell_closed(csock *s, void *) {
    Shell *rec = shell_of(s);
    if (!rec) return;
    if (rec->shell == s) rec->shell = nullptr;
    // A stopped socket-pair shell is not killed: its child only sees its socket close and ends
    // when it will (csockshell_stream_stop). Any other end of the shell stream ends the child.
    if (rec->process) {
        if (!rec->spared) cprocess_sendkill(rec->process, 1);
    } else {
        end_client(rec);
    }
}

// What the child wrote before it ended may still wait in the terminal: the loop would see it only
// after the shell stream is closed, so it is moved to the client now.
void drain_to_client(Shell *rec) {
    if (!rec->shell || !rec->client) return;
    cbuf *out = csock_get_writecbuf(rec->client);
    if (!out) return;
    if (csock_ibuf_len(rec->shell) > 0 && csock_copy_from_ibuf(rec->shell, out) < 0) return;
    const int fd = csock_fileno(rec->shell);
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (cbuf_bwrite(out, buf, static_cast<size_t>(n), 1) != 0) break;
    }
    cbuf_flush(out);
}

void on_child_exit(void *ctx, int status, int signal) {
    auto *rec = static_cast<Shell *>(ctx);
    if (rec->on_exit) rec->on_exit(rec->client, rec->command, status, signal);
    rec->process = nullptr;
    if (rec->shell) {
        drain_to_client(rec);
        csock_close(rec->shell, 0);
    } else {
        end_client(rec);
    }
    shell_unref(rec);
}

// Marks every descriptor from first on close-on-exec: the spawner's own close-on-exec pipe must
// still report a failed exec, so nothing is closed before the exec.
void cloexec_from(unsigned first, unsigned last) {
    if (first > last) return;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, last, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    rlimit rl{};
    unsigned max = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) max = static_cast<unsigned>(rl.rlim_cur);
    for (unsigned fd = first; fd <= last && fd < max; ++fd) fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// In the child, before the program is executed: only the terminal goes on, as 0, 1 and 2.
void child_setup(void *ctx) {
    const auto *rec = static_cast<const Shell *>(ctx);
    const int fd = rec->childfd;
    if (fd >= 3) {
        cloexec_from(3, static_cast<unsigned>(fd) - 1);
        cloexec_from(static_cast<unsigned>(fd) + 1, ~0U);
    } else {
        cloexec_from(3, ~0U);
    }
    if (rec->mode == 0) setsid();
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd >= 3) close(fd);
    if (rec->mode == 0) {
        ioctl(0, TIOCSCTTY, 1);
        tcsetpgrp(0, getpid());
        termios t;
        if (tcgetattr(0, &t) == 0) {
            t.c_iflag &= ~static_cast<tcflag_t>(IXOFF);
            t.c_iflag |= ICRNL;
            t.c_oflag |= ONLCR | TAB3;
            t.c_lflag |= ECHO;
            tcsetattr(0, TCSANOW, &t);
        }
    }
}

void report_error(csockshell_error_fn fn, csock *client, const char *path, const char *text) {
    if (fn) fn(client, path, text);
}

// The argument vector: 32 entries, doubled whenever full; it ends with the terminating null.
char **build_argv(const char *arg0, va_list ap, const char **error) {
    size_t cap = 32;
    auto **argv = static_cast<char **>(slab_dcalloc(cap, sizeof(char *), __FILE__, __LINE__));
    if (!argv) {
        *error = "alloc argv failed.";
        return nullptr;
    }
    size_t n = 0;
    const char *arg = arg0;
    for (;;) {
        if (n == cap) {
            auto **grown = static_cast<char **>(slab_drealloc(argv, 2 * cap * sizeof(char *), __FILE__, __LINE__));
            if (!grown) {
                slab_cbcontext_free(argv, __FILE__, __LINE__);
                *error = "realloc argv failed.";
                return nullptr;
            }
            argv = grown;
            cap *= 2;
        }
        argv[n++] = const_cast<char *>(arg);
        if (!arg) break;
        arg = va_arg(ap, const char *);
    }
    return argv;
}

// Opens the pseudo-terminal; the master (with the terminal in rec->childfd), or none after *error
// was set. "/dev/pts/0" is never handed out: when it comes first, the next one is taken before it
// is released.
UniqueFd open_terminal(Shell *rec, const char **error, char *text, size_t size) {
    UniqueFd master(utillib_openpty(rec->ttyname, sizeof rec->ttyname));
    if (master && strcmp(rec->ttyname, kDevPts0) == 0) {
        char next[sizeof rec->ttyname];
        UniqueFd second(utillib_openpty(next, sizeof next));
        if (second) memcpy(rec->ttyname, next, sizeof next);
        master = std::move(second);
    }
    if (!master) {
        rec->ttyname[0] = '\0';
        *error = "utillib_openpty failed.";
        return master;
    }
    // No controlling terminal for the daemon itself: a session leader opening a terminal would get one.
    rec->childfd = open(rec->ttyname, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (rec->childfd < 0) {
        snprintf(text, size, "open(%s) failed", rec->ttyname);
        *error = text;
        return UniqueFd();
    }
    return master;
}

// A socket pair: our end, with the child's in rec->childfd; none after *error was set.
UniqueFd open_socketpair(Shell *rec, const char **error) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        *error = "socketpair failed";
        return UniqueFd();
    }
    rec->childfd = sv[1];
    return UniqueFd(sv[0]);
}

}  // namespace
}  // namespace ruz

using ruz::Shell;

extern "C" RUZ_EXPORT int csockshell_start(csock *client, int mode, int buffered, csockshell_error_fn on_error,
                                           csockshell_success_fn on_success, csockshell_exit_fn on_exit,
                                           const char *path, const char *arg0, ...) {
    if (ruz::dbg_shell < 0) ruz::dbg_shell = debug_gethandle("csockshell");
    if (!path || access(path, X_OK) != 0) {
        ruz::report_error(on_error, client, path, !path || errno == ENOENT ? "does not exist." : "not executable.");
        return -1;
    }
    const char *error = nullptr;
    va_list ap;
    va_start(ap, arg0);
    char **argv = ruz::build_argv(arg0, ap, &error);
    va_end(ap);
    if (!argv) {
        ruz::report_error(on_error, client, path, error);
        return -1;
    }
    auto *rec = static_cast<Shell *>(slab_dcalloc(1, sizeof(Shell), __FILE__, __LINE__));
    if (!rec) {
        slab_cbcontext_free(argv, __FILE__, __LINE__);
        ruz::report_error(on_error, client, path, "alloc csockshell failed.");
        return -1;
    }
    rec->references = 1;
    rec->mode = mode;
    rec->client = client;
    rec->buffered = static_cast<uint8_t>(buffered);
    rec->on_exit = on_exit;
    rec->childfd = -1;
    snprintf(rec->command, sizeof rec->command, "%s", path);

    // Every failure from here on drops the creator's reference and frees the vector.
    auto fail = [&](const char *text) {
        slab_cbcontext_free(argv, __FILE__, __LINE__);
        ruz::report_error(on_error, client, path, text);
        ruz::shell_unref(rec);
        return -1;
    };
    char text[64];
    ruz::UniqueFd parent;
    if (mode == 0)
        parent = ruz::open_terminal(rec, &error, text, sizeof text);
    else if (mode == 1)
        parent = ruz::open_socketpair(rec, &error);
    else
        return fail("illegal mode.");
    // The child's end goes when the child has it, or when the start fails.
    ruz::UniqueFd child_end(rec->childfd);
    if (!parent) return fail(error);

    rec->shell = csock_add_streamfd(parent.get(), path, ruz::on_shell_output, ruz::on_shell_closed, rec);
    if (!rec->shell) return fail("socketpair failed");
    // The stream owns our end now.
    static_cast<void>(parent.release());
    if (csock_userdata_set(rec->shell, ruz::kType, rec, ruz::shell_ref, ruz::shell_unref) != 0) {
        csock_fastclose(rec->shell);
        return fail("alloc csockshell failed.");
    }
    rec->process = cprocess_spawnprocess(path, argv, nullptr, ruz::on_child_exit, rec, ruz::child_setup, rec);
    child_end.reset();
    rec->childfd = -1;
    if (!rec->process) {
        csock_fastclose(rec->shell);
        return fail("cprocess_spawnprocess failed");
    }
    slab_cbcontext_free(argv, __FILE__, __LINE__);
    // From here the creator's reference is the child's, dropped when it ends.
    if (csock_userdata_set(client, ruz::kType, rec, ruz::shell_ref, ruz::client_unref) != 0) {
        rec->client = nullptr;
        rec->stopped = true;
        csock_close(rec->shell, 0);
        ruz::report_error(on_error, client, path, "alloc csockshell failed.");
        return -1;
    }
    rec->listed = true;
    ruz::append_shell(rec);
    if (on_success) on_success(client, path);
    return 0;
}

extern "C" RUZ_EXPORT void csockshell_dataready(csock *client) {
    Shell *rec = ruz::shell_of(client);
    if (!rec || !rec->shell) {
        csock_close(client, 0);
        return;
    }
    ruz::copy(rec, client, rec->shell);
}

extern "C" RUZ_EXPORT int csockshell_stream_stop(csock *client) {
    Shell *rec = ruz::shell_of(client);
    if (!rec) return -1;
    rec->stopped = true;
    rec->spared = rec->mode == 1;
    if (rec->shell) csock_close(rec->shell, 0);
    if (rec->mode == 0 && rec->process) cprocess_sendkill(rec->process, 1);
    return 0;
}

extern "C" RUZ_EXPORT void csockshell_stream_closed(csock *client) {
    Shell *rec = ruz::shell_of(client);
    if (!rec) return;
    rec->client = nullptr;
    rec->stopped = true;
    if (rec->shell) csock_close(rec->shell, 0);
}

extern "C" RUZ_EXPORT void csockshell_show(csockshell_print_fn print, void *ctx) {
    if (!print) return;
    Shell **head = ruz::list_head();
    if (!head) return;
    for (const Shell *rec = *head; rec; rec = rec->next)
        print(ctx, "%s -> %s(%d) on %s (%d)\n", csock_getsockname(rec->client), rec->command,
              static_cast<int>(cprocess_getpid(rec->process)), rec->ttyname, rec->references);
}
