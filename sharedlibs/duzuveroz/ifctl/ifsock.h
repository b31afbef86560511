// Pieces shared by the interface-control calls: the per-call socket owner and the interface
// request with its name copied the way the kernel expects it.
#pragma once

#include <errno.h>
#include <net/if.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ruz {

// Copies src into dst[size] like strlcpy: at most size - 1 characters, always NUL-terminated, so
// an interface name of 16 or more characters is cut to its first 15.
inline void copy_name(char *dst, const char *src, size_t size) {
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// A zeroed interface request naming ifname.
inline ifreq make_ifreq(const char *ifname) {
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    copy_name(ifr.ifr_name, ifname, sizeof ifr.ifr_name);
    return ifr;
}

// Owns one descriptor; closing keeps errno so a caller can still report the failure that made it
// give up.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) {
            int saved = errno;
            close(fd_);
            errno = saved;
            fd_ = -1;
        }
    }

private:
    int fd_;
};

// The per-call datagram socket of the interface ioctls.
inline UniqueFd ioctl_socket(int family = AF_INET) { return UniqueFd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

}  // namespace ruz
