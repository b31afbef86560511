// Client side of the watchdog supervisor: one SOCK_SEQPACKET connection per registration. A
// connection that ends without a release tells the supervisor the client died.
#include <hwwatchdog.h>

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <ulkcsock/log.h>

#include "export.h"
#include "wire.h"

namespace {

constexpr int kMaxHandles = 16;
constexpr int kAnswerMs = 2000;

// Descriptor per handle (handle = index + 1); -1 when free. Used from the event-loop thread only.
int fds[kMaxHandles] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

// Out-of-range handles give the same -1 as a free slot, so callers need only test for a negative
// descriptor: 16 reads fds[15], while 0 and 17 never touch the array.
int fd_of(int handle) { return handle >= 1 && handle <= kMaxHandles ? fds[handle - 1] : -1; }

int put(int fd, const void *p, size_t n) {
    ssize_t r;
    do {
        // MSG_NOSIGNAL turns a vanished supervisor into an error return instead of a SIGPIPE that
        // would end the client; MSG_DONTWAIT makes a full socket queue fail rather than stall the
        // event loop.
        r = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    return r == static_cast<ssize_t>(n) ? 0 : -1;
}

// Waits for the supervisor's answer to a register, skipping any trigger request that may come first.
int await_ack(int fd) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, kAnswerMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        char b[8];
        ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // 0 means the supervisor closed the connection, as it does with clients beyond its limit.
        if (n <= 0) return -1;
        if (b[0] == hwwatchdog::kRegistered) return 0;
    }
}

}  // namespace

extern "C" ULK_EXPORT int watchdog_register(const char *name) {
    if (name == nullptr) return -1;
    int slot = 0;
    while (slot < kMaxHandles && fds[slot] >= 0) slot++;
    if (slot == kMaxHandles) {
        errmsg("watchdog_register(%s): too many registrations", name);
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un sa;
    socklen_t salen = hwwatchdog::supervisor_address(&sa);
    char pkt[hwwatchdog::kPacketMax];
    size_t n = strnlen(name, HWWATCHDOG_NAME_MAX);
    pkt[0] = hwwatchdog::kRegister;
    memcpy(pkt + 1, name, n);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), salen) != 0) {
        close(fd);
        return -1;
    }
    // Nothing goes to a listener that is not the real supervisor (a squatter on the name).
    ucred cred{};
    if (!hwwatchdog::peer_of(fd, &cred)) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (!hwwatchdog::trusted_peer(cred)) {
        errmsg("watchdog_register(%s): @%s is held by pid %d uid %u, not a supervisor to trust", name,
               HWWATCHDOG_SOCKET, static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid));
        close(fd);
        errno = EPERM;
        return -1;
    }
    if (put(fd, pkt, 1 + n) != 0 || await_ack(fd) != 0) {
        close(fd);
        return -1;
    }
    fds[slot] = fd;
    return slot + 1;
}

extern "C" ULK_EXPORT int watchdog_get_fd(int handle) { return fd_of(handle); }

extern "C" ULK_EXPORT int watchdog_settimeout(int handle, int seconds) {
    int fd = fd_of(handle);
    // Negative values must stop here, since the cast below would turn them into huge time-outs.
    if (fd < 0 || seconds < 1) return -1;
    uint8_t pkt[hwwatchdog::kTimeoutPacketSize];
    // For example, 300 seconds is sent as 'T', 0, 0, 1, 44.
    hwwatchdog::put_timeout(pkt, static_cast<uint32_t>(seconds));
    return put(fd, pkt, sizeof pkt);
}

extern "C" ULK_EXPORT int watchdog_trigger(int handle) {
    int fd = fd_of(handle);
    if (fd < 0) return -1;
    return put(fd, &hwwatchdog::kTrigger, 1);
}

extern "C" ULK_EXPORT void watchdog_release(int handle) {
    int fd = fd_of(handle);
    if (fd < 0) return;
    // Must precede the close, because a bare end of connection counts as the client's death.
    put(fd, &hwwatchdog::kRelease, 1);
    close(fd);
    // The handle is unknown from here on, and a later registration may get the same number.
    fds[handle - 1] = -1;
}
