// Pieces shared by the interface-control calls: the per-call socket owner and the interface
// request with its name copied the way the kernel expects it.
#pragma once

#include <errno.h>
#include <net/if.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "uniquefd.h"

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

// The per-call datagram socket of the interface ioctls.
inline UniqueFd ioctl_socket(int family = AF_INET) { return UniqueFd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

}  // namespace ruz
