// Process checks and kernel random bytes.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <ulkcsock/log.h>
#include <ulkcsock/util.h>

#include "export.h"

namespace {

// The state letter of /proc/<pid>/stat (behind the last ')', the name may hold any character),
// or '\0' when it cannot be read.
char process_state(pid_t pid) {
    char path[32];
    snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return '\0';
    char text[512];
    ssize_t n;
    do n = read(fd, text, sizeof text - 1);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return '\0';
    text[n] = '\0';
    const char *paren = strrchr(text, ')');
    if (!paren || paren[1] != ' ') return '\0';
    return paren[2];
}

}  // namespace

extern "C" {

// A zombie counts as gone: it has ended and only waits for its parent, which may be the very
// process that asks (a daemon stopping a child it started would otherwise wait for itself).
ULK_EXPORT int pidrunning(pid_t pid) {
    if (pid <= 0) return 0;
    const int saved = errno;
    const int alive = kill(pid, 0) == 0 || errno == EPERM;
    errno = saved;
    if (!alive) return 0;
    const char state = process_state(pid);
    return state == 'Z' || state == 'X' ? 0 : 1;
}

ULK_EXPORT int get_random_bytes(void *buf, size_t len) {
    if (len == 0) return 0;
    if (!buf) return -1;
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        syserror("get_random_bytes: open /dev/urandom");
        return -1;
    }
    auto *out = static_cast<unsigned char *>(buf);
    size_t got = 0;
    while (got < len) {
        const ssize_t n = read(fd, out + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            syserror("get_random_bytes: read /dev/urandom");
            close(fd);
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    return 0;
}

}  // extern "C"
