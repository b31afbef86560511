// The random source: words from the kernel's random device mixed with a process-wide word.
// The device is opened on first use and kept open; a broken device is fatal, since callers use
// the values for cookies and identifiers that must not repeat.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <ulkcsock.h>

#include "export.h"
#include <ruzovivirevo/pidfile.h>

namespace ruz {
namespace {

int urandom_fd = -1;
uint32_t mix_word;  // 0 = not seeded yet

// A non-zero word from the device; zero words are drawn again.
uint32_t get_rand() {
    if (urandom_fd == -1) {
        urandom_fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (urandom_fd == -1) {
            bugmsg("%s(): couldn't open() file descriptor on '/dev/urandom', errno(%d)", "get_rand", errno);
            abort();
        }
    }
    for (;;) {
        uint32_t word = 0;
        ssize_t n = read(urandom_fd, &word, sizeof word);
        if (n == -1 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof word)) {
            bugmsg("%s(): read() failed with siz(%zd), rnd(%d), fd(%d), errno(%d)", "get_rand", n,
                   static_cast<int>(word), urandom_fd, errno);
            abort();
        }
        if (word != 0) return word;
    }
}

}  // namespace
}  // namespace ruz

extern "C" RUZ_EXPORT void real_rand_init(uint32_t seed) {
    const uint32_t a = ruz::get_rand();
    const uint32_t b = ruz::get_rand();
    ruz::mix_word = static_cast<uint32_t>(a << 16) ^ b ^ seed;
}

extern "C" RUZ_EXPORT uint32_t real_rand(void) {
    const uint32_t r = ruz::get_rand();
    if (ruz::mix_word == 0) real_rand_init(0);
    return r ^ ruz::mix_word;
}
