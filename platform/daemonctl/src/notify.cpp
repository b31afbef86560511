// The service manager's readiness protocol: one datagram of "KEY=value" lines to the Unix socket
// named by NOTIFY_SOCKET (a path, or an abstract name written with a leading '@').
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <daemonctl.h>

#include "export.h"

extern "C" ULK_EXPORT int daemon_notify(const char *state) {
    const char *where = getenv("NOTIFY_SOCKET");
    if (where == nullptr || where[0] == '\0') return 1;
    if (state == nullptr) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    const size_t n = strlen(where);
    if ((where[0] != '/' && where[0] != '@') || n >= sizeof sa.sun_path) {
        errno = EINVAL;
        return -1;
    }
    memcpy(sa.sun_path, where, n);
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
    if (where[0] == '@') sa.sun_path[0] = '\0';  // abstract: no terminator, the length delimits it
    else len++;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Never wait for the manager: a full socket loses the message rather than stall the daemon.
    ssize_t sent;
    do {
        sent = sendto(fd, state, strlen(state), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&sa), len);
    } while (sent < 0 && errno == EINTR);
    const int err = errno;
    close(fd);
    if (sent < 0) {
        errno = err;
        return -1;
    }
    return 0;
}
