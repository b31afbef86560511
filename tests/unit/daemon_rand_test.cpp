// The random source over /dev/urandom.
#include <gtest/gtest.h>

#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <ruzovivirevo/pidfile.h>

namespace {

// Descriptors of this process open on path.
std::vector<int> fds_on(const std::string &path) {
    std::vector<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return fds;
    while (dirent *e = readdir(d)) {
        char link[256];
        const std::string p = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = '\0';
        if (path == link) fds.push_back(atoi(e->d_name));
    }
    closedir(d);
    return fds;
}

TEST(RealRand, ValuesCoverEveryBit) {
    uint32_t all_or = 0, all_and = ~0u;
    uint32_t prev = real_rand();
    int repeats = 0;
    for (int i = 0; i < 512; ++i) {
        const uint32_t r = real_rand();
        all_or |= r;
        all_and &= r;
        repeats += (r == prev);
        prev = r;
    }
    EXPECT_EQ(all_or, 0xffffffffu);
    EXPECT_EQ(all_and, 0u);
    EXPECT_LE(repeats, 1);
}

TEST(RealRand, ReseedingKeepsValuesRandom) {
    real_rand_init(0x12345678u);
    const uint32_t a = real_rand();
    real_rand_init(0x12345678u);
    const uint32_t b = real_rand();
    // Same seed, fresh device words: the values do not repeat.
    EXPECT_NE(a, b);
}

TEST(RealRand, DeviceIsOpenedOnceAndKept) {
    real_rand();
    const auto open_now = fds_on("/dev/urandom");
    ASSERT_FALSE(open_now.empty());
    for (int i = 0; i < 100; ++i) real_rand();
    real_rand_init(1);
    EXPECT_EQ(fds_on("/dev/urandom"), open_now);
}

// A device that stops giving whole words is fatal, with the descriptor and count in the log.
TEST(RealRandDeathTest, ShortReadAborts) {
    EXPECT_DEATH(
        {
            real_rand();
            const int empty = open("/dev/null", O_RDONLY);
            for (int fd : fds_on("/dev/urandom")) dup2(empty, fd);
            real_rand();
        },
        "get_rand\\(\\): read\\(\\) failed with siz\\(0\\), rnd\\(0\\), fd\\([0-9]+\\), errno\\(");
}

}  // namespace
