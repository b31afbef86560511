// Process checks and kernel random bytes.
#include <gtest/gtest.h>
#include <ulkcsock.h>

#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(PidRunning, LiveGoneAndZombie) {
    EXPECT_EQ(pidrunning(getpid()), 1);
    EXPECT_EQ(pidrunning(0), 0);
    EXPECT_EQ(pidrunning(-1), 0);
    // pid 1 exists in every pid namespace, even when we may not signal it.
    EXPECT_EQ(pidrunning(1), 1);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    EXPECT_EQ(pidrunning(child), 1);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    // Ended but not yet reaped: a zombie counts as gone.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(pidrunning(child), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(pidrunning(child), 0);
}

TEST(RandomBytes, FillsAndDiffers) {
    EXPECT_EQ(get_random_bytes(nullptr, 0), 0);
    EXPECT_EQ(get_random_bytes(nullptr, 8), -1);
    std::vector<unsigned char> a(64, 0), b(64, 0);
    ASSERT_EQ(get_random_bytes(a.data(), a.size()), 0);
    ASSERT_EQ(get_random_bytes(b.data(), b.size()), 0);
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<unsigned char>(64, 0));
    // A large request is filled to its end, across short reads.
    std::vector<unsigned char> big(1 << 20, 0);
    ASSERT_EQ(get_random_bytes(big.data(), big.size()), 0);
    EXPECT_NE(std::vector<unsigned char>(big.end() - 64, big.end()), std::vector<unsigned char>(64, 0));
}

}  // namespace
