// Pid files and processes by name.
//
// The pid-file lock is a record lock over the first 16 bytes that lives only as long as one call's
// descriptor: it serialises processes that take or read the file at the same moment, it is not
// held for the daemon's lifetime. The file itself stays until pidfile_unlock.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <daemonctl.h>
#include <ulkcsock.h>

#include "uniquefd.h"
#include "export.h"
#include <ruzovivirevo/pidfile.h>

namespace ruz {
namespace {

constexpr size_t kPidText = 16;  // "%d\n" always fits; at most 15 bytes are read back

// Sets the blocking lock of the given type over bytes 0-15, repeating when a signal interrupts.
int lock_pid_bytes(int fd, short type) {
    struct flock64 fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = static_cast<off64_t>(kPidText);
    int rc;
    do {
        rc = fcntl(fd, F_SETLKW64, &fl);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// Reads the file's text (at most 15 bytes, NUL-terminated in buf); the count read or -1.
ssize_t read_pid_text(int fd, char (&buf)[kPidText]) {
    ssize_t n = read(fd, buf, kPidText - 1);
    buf[n > 0 ? n : 0] = '\0';
    return n;
}

// Whether pid names a live process. Zero and negative values never do: handed to kill they
// would address a process group or every process.
bool pid_alive(int pid) { return pid > 0 && pidrunning(pid) != 0; }

// Opens the pid file at path. O_NONBLOCK and the type check: a FIFO or device planted at the path
// must neither block the open or the read nor take the pid; only a regular file is a pid file.
UniqueFd open_pid_file(const char *path, int flags) {
    UniqueFd fd(open(path, flags | O_NONBLOCK | O_CLOEXEC, 0644));
    struct stat st {};
    if (fd && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
    return fd;
}

// Writes the whole text at the file's offset: 0, or -1 with errno. A short write is continued, so
// a full disk shows as its ENOSPC rather than as a count.
int write_pid_text(int fd, const char *text, size_t len) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = write(fd, text + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) {
            errno = ENOSPC;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// The file we hold could not take our pid: it goes, so that no empty or half-written pid file is
// left behind. Only when the path still names the file we opened. Keeps errno.
void remove_unwritten(int fd, const char *path) {
    const int err = errno;
    struct stat held {}, named {};
    if (fstat(fd, &held) == 0 && lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
        unlink(path);
    errno = err;
}

size_t format_pid(char (&buf)[kPidText], pid_t pid) {
    return static_cast<size_t>(std::snprintf(buf, sizeof buf, "%d\n", static_cast<int>(pid)));
}

// Walks /proc and calls fn(pid) for every process whose kernel name equals name (ignoring case)
// until fn returns false. -1 for a null or empty name or an unreadable /proc, else 0.
template <typename Fn>
int for_each_named_process(const char *name, Fn fn) {
    if (!name || !*name) return -1;
    DIR *dir = opendir("/proc");
    if (!dir) return -1;
    while (dirent *de = readdir(dir)) {
        if (de->d_type != DT_DIR) continue;
        int pid = atoi(de->d_name);
        if (pid < 1) continue;
        char path[4096];
        std::snprintf(path, sizeof path, "/proc/%d/status", pid);
        FILE *f = std::fopen(path, "r");
        if (!f) continue;
        char pname[256];
        int got = std::fscanf(f, "Name: %255s", pname);
        std::fclose(f);
        if (got != 1 || strcasecmp(pname, name) != 0) continue;
        if (!fn(pid)) break;
    }
    closedir(dir);
    return 0;
}

}  // namespace
}  // namespace ruz

using namespace ruz;

extern "C" RUZ_EXPORT int _pidfile_lock(const char *path, int *found) {
    if (found) *found = 0;
    const pid_t me = getpid();
    // O_NOFOLLOW: pid files live in shared directories, and a link planted there must not make a
    // privileged daemon write through it.
    UniqueFd fd = open_pid_file(path, O_RDWR | O_CREAT | O_NOFOLLOW);
    if (!fd) return 1;
    if (lock_pid_bytes(fd.get(), F_WRLCK) < 0) return 2;
    char text[kPidText];
    ssize_t n = read_pid_text(fd.get(), text);
    if (n < 0) return 2;
    char mine[kPidText];
    const size_t len = format_pid(mine, me);
    if (n == 0) {
        if (write_pid_text(fd.get(), mine, len) != 0 || fsync(fd.get()) != 0) {
            remove_unwritten(fd.get(), path);
            return 5;
        }
        return 0;
    }
    const int pid = atoi(text);
    if (found) *found = pid;
    if (pid_alive(pid)) return 3;
    // A longer stale pid must not leave its last digits behind: truncated before the write is
    // made durable.
    if (lseek(fd.get(), 0, SEEK_SET) != 0 || write_pid_text(fd.get(), mine, len) != 0 ||
        ftruncate(fd.get(), static_cast<off_t>(len)) != 0 || fsync(fd.get()) != 0) {
        remove_unwritten(fd.get(), path);
        return 5;
    }
    return 4;
}

extern "C" RUZ_EXPORT int pidfile_lock(const char *path) {
    int found;
    int rc = _pidfile_lock(path, &found);
    if (rc == 0 || rc == 4) return 0;
    // The process ends here: say why first, while the starter still shows what is logged.
    if (rc == 3)
        errmsg("pidfile_lock(%s): already running as pid %d", path ? path : "", found);
    else if (rc == 5)
        syserror("pidfile_lock(%s): cannot write the pid file", path ? path : "");
    else
        syserror("pidfile_lock(%s): cannot %s the pid file", path ? path : "", rc == 1 ? "open" : "lock or read");
    daemon_start_failed();
    exit(2);
}

extern "C" RUZ_EXPORT int pidfile_unlock(const char *path) { return unlink(path); }

extern "C" RUZ_EXPORT int pidfile_read(const char *path) {
    UniqueFd fd = open_pid_file(path, O_RDONLY);
    if (!fd) return -1;
    if (lock_pid_bytes(fd.get(), F_RDLCK) < 0) return -1;
    char text[kPidText];
    if (read_pid_text(fd.get(), text) < 0) return -1;
    fd.reset();
    const int pid = atoi(text);
    return pid_alive(pid) ? pid : -1;
}

extern "C" RUZ_EXPORT int pidfile_stop(const char *path, int *pidp) {
    const int pid = pidfile_read(path);
    if (pidp) *pidp = pid;
    if (pid < 0) return 1;
    // Up to 55 s for an orderly end, then a reminder and 5 s more, then a last reminder. Only
    // SIGTERM is ever sent: a daemon that ignores it is reported, not killed.
    kill(pid, SIGTERM);
    for (int i = 0; i < 56 && pidrunning(pid); ++i) {
        if (i + 1 < 56) sleep(1);
    }
    kill(pid, SIGTERM);
    for (int i = 0; i < 6 && pidrunning(pid); ++i) {
        if (i + 1 < 6) sleep(1);
    }
    kill(pid, SIGTERM);
    return pidrunning(pid) ? -1 : 0;
}

extern "C" RUZ_EXPORT int pidfile_signal(const char *path, int sig) {
    const int pid = pidfile_read(path);
    if (pid < 0) return 1;
    errno = 0;
    return kill(pid, sig) == 0 ? 0 : -1;
}

extern "C" RUZ_EXPORT int pidfile_process_exist(const char *name) {
    bool seen = false;
    if (for_each_named_process(name, [&](int) {
            seen = true;
            return false;
        }) < 0)
        return -1;
    return seen ? 0 : -1;
}

extern "C" RUZ_EXPORT int pidfile_processname_signal(const char *name, int sig) {
    int result = -1;
    for_each_named_process(name, [&](int pid) {
        if (kill(pid, sig) == 0) result = 0;
        return true;
    });
    return result;
}
