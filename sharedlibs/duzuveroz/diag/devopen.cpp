// Device names under /dev, resolved without leaving /dev and without following links.
#include "diag/devopen.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#include "uniquefd.h"

namespace ruz {
namespace {

// The next component of a path: its start and length; skips separators, "." and empty names.
struct Component {
    const char *p;
    size_t len;
};

bool next_component(const char *&cursor, Component *c) {
    for (;;) {
        while (*cursor == '/') ++cursor;
        if (!*cursor) return false;
        const char *start = cursor;
        while (*cursor && *cursor != '/') ++cursor;
        c->p = start;
        c->len = static_cast<size_t>(cursor - start);
        if (c->len == 1 && start[0] == '.') continue;
        return true;
    }
}

bool has_dotdot(const char *name) {
    Component c;
    for (const char *cur = name; next_component(cur, &c);)
        if (c.len == 2 && c.p[0] == '.' && c.p[1] == '.') return true;
    return false;
}

int open_by_kernel(int dirfd, const char *name, int flags) {
#ifdef SYS_openat2
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, dirfd, name, &how, sizeof how));
#else
    (void)dirfd;
    (void)name;
    (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

// Every directory on the way is opened O_PATH|O_DIRECTORY|O_NOFOLLOW from the one before, so a
// link anywhere stops the walk (ENOTDIR or ELOOP) and no component can name a way out.
int open_by_walk(int dirfd, const char *name, int flags) {
    UniqueFd dir;
    int at = dirfd;
    const char *cur = name;
    Component c;
    if (!next_component(cur, &c)) {
        errno = ENOENT;
        return -1;
    }
    for (;;) {
        char part[256];
        if (c.len >= sizeof part) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(part, c.p, c.len);
        part[c.len] = '\0';
        Component next;
        if (!next_component(cur, &next)) return openat(at, part, flags);
        UniqueFd sub(openat(at, part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) return -1;
        dir = std::move(sub);
        at = dir.get();
        c = next;
    }
}

// "fd/N", "stdin", "stdout", "stderr": the descriptor they name, or -1.
int own_descriptor(const char *name) {
    static const char *const kStd[] = {"stdin", "stdout", "stderr"};
    for (int i = 0; i < 3; ++i)
        if (strcmp(name, kStd[i]) == 0) return i;
    if (strncmp(name, "fd/", 3) != 0 || name[3] < '0' || name[3] > '9') return -1;
    char *end = nullptr;
    errno = 0;
    const long n = strtol(name + 3, &end, 10);
    if (errno != 0 || *end != '\0' || n > 0x7fffffff) return -1;
    return static_cast<int>(n);
}

// Reopens one of the process's own descriptors (through /proc, as /dev/fd does) when it is a
// character device, and only the very device it was.
int reopen_own(int fd, int flags) {
    struct stat was {}, now {};
    if (fstat(fd, &was) != 0) return -1;
    if (!S_ISCHR(was.st_mode)) {
        errno = ENODEV;
        return -1;
    }
    char path[40];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    UniqueFd re(open(path, flags | O_CLOEXEC));
    if (!re) return -1;
    if (fstat(re.get(), &now) != 0) return -1;
    if (!S_ISCHR(now.st_mode) || now.st_rdev != was.st_rdev) {
        errno = ENODEV;
        return -1;
    }
    return re.release();
}

}  // namespace

int open_beneath(int dirfd, const char *name, int flags, Beneath how) {
    if (!name || !*name || *name == '/' || has_dotdot(name)) {
        errno = EXDEV;
        return -1;
    }
    flags |= O_CLOEXEC | O_NOFOLLOW;
    if (how == Beneath::automatic) {
        const int fd = open_by_kernel(dirfd, name, flags);
        if (fd >= 0 || errno != ENOSYS) return fd;
    }
    return open_by_walk(dirfd, name, flags);
}

int open_char_device(const char *name, Beneath how) {
    if (!name) {
        errno = EINVAL;
        return -1;
    }
    // Non-blocking from the open on: a FIFO would otherwise hold the open until a writer comes.
    const int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
    const int own = own_descriptor(name);
    if (own >= 0) return reopen_own(own, flags);
    UniqueFd dev(open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dev) return -1;
    UniqueFd fd(open_beneath(dev.get(), name, flags, how));
    if (!fd) return -1;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISCHR(st.st_mode)) {
        errno = ENODEV;
        return -1;
    }
    return fd.release();
}

}  // namespace ruz
