// Main of every kernel test binary: moves the process into a fresh network namespace with lo up
// before any test (and before any thread) runs, so tests never touch the host's network.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int bring_lo_up() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    int rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
    if (rc == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        rc = ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    close(fd);
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    if (geteuid() != 0) {
        std::printf("kernel tests need root (a private network namespace): suite skipped\n");
        return 77;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        std::printf("unshare(CLONE_NEWNET) failed: %s\n", std::strerror(errno));
        return 1;
    }
    if (bring_lo_up() != 0) {
        std::printf("cannot bring lo up in the new namespace: %s\n", std::strerror(errno));
        return 1;
    }
    return RUN_ALL_TESTS();
}
