// The packets between watchdog clients and the supervisor, shared by libhwwatchdog and hwwatchdogd
// (the protocol itself is described in hwwatchdog.h).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <hwwatchdog.h>

namespace hwwatchdog {

// First byte of a packet. Client to supervisor:
constexpr char kRegister = 'R';  // followed by the client name, not NUL-terminated
constexpr char kTimeout = 'T';   // followed by the time-out in seconds, 32-bit big-endian
constexpr char kTrigger = 'K';
constexpr char kRelease = 'X';
// Supervisor to client:
constexpr char kRegistered = 'A';
constexpr char kTriggerWanted = 'P';

constexpr size_t kTimeoutPacketSize = 5;
// The largest packet: a register with the longest name.
constexpr size_t kPacketMax = 1 + HWWATCHDOG_NAME_MAX;

static_assert(1 + sizeof HWWATCHDOG_SOCKET - 1 <= sizeof(sockaddr_un::sun_path), "the name fits the address");

// Fills *sa with the supervisor's abstract address and returns the length for bind or connect.
inline socklen_t supervisor_address(sockaddr_un *sa) {
    constexpr size_t kLen = sizeof HWWATCHDOG_SOCKET - 1;
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    memcpy(sa->sun_path + 1, HWWATCHDOG_SOCKET, kLen);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + kLen);
}

// The kernel's word on the process behind a connected socket.
inline bool peer_of(int fd, ucred *cred) {
    socklen_t len = sizeof *cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) == 0 && len == sizeof *cred;
}

// Who is served, on both sides: root and our own user. Any local user can bind the abstract name
// first, so the client asks it of the supervisor as the supervisor asks it of each client.
inline bool trusted_peer(const ucred &cred) { return cred.uid == 0 || cred.uid == geteuid(); }

// Who listens on the supervisor's name, by connecting to it: false when nobody does.
inline bool supervisor_holder(ucred *cred) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un sa;
    const socklen_t salen = supervisor_address(&sa);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), salen) == 0 && peer_of(fd, cred);
    close(fd);
    return ok;
}

inline void put_timeout(uint8_t (&pkt)[kTimeoutPacketSize], uint32_t seconds) {
    pkt[0] = static_cast<uint8_t>(kTimeout);
    pkt[1] = static_cast<uint8_t>(seconds >> 24);
    pkt[2] = static_cast<uint8_t>(seconds >> 16);
    pkt[3] = static_cast<uint8_t>(seconds >> 8);
    pkt[4] = static_cast<uint8_t>(seconds);
}

// The seconds of a complete time-out packet.
inline uint32_t timeout_of(const uint8_t *pkt) {
    return (static_cast<uint32_t>(pkt[1]) << 24) | (static_cast<uint32_t>(pkt[2]) << 16) |
           (static_cast<uint32_t>(pkt[3]) << 8) | pkt[4];
}

}  // namespace hwwatchdog
