// Hardware watchdog binding: one registration per process, kept alive from the event loop by a
// repeating 10-second timer and by the watchdog descriptor's readiness.
//
//   Idle (no name, no handle) --init--> Active (name, handle) --suspend--> Suspended (name only)
//   Suspended --resume--> Active; any --exit--> Idle
//
// In Active the timer runs and the descriptor is in the loop; in the other states neither is.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <hwwatchdog.h>
#include <ulkcsock.h>

#include "export.h"
#include "uniquefd.h"
#include <ruzovivirevo/watchdog_csock.h>

namespace ruz {
namespace {

constexpr int kDefaultTimeout = 160;
constexpr int kMinTimeout = 40;
constexpr unsigned long kTriggerSeconds = 10;

struct WatchdogBinding {
    char name[64];  // empty: not initialised
    int32_t handle; // > 0 while registered
    csock *stream;
    ctimer *timer;
};

WatchdogBinding wd;

// What the service sends only says "trigger now"; it is read and dropped.
void readable(csock *s, void *) {
    char scratch[32];
    const ssize_t n = read(csock_fileno(s), scratch, sizeof scratch);
    // A service that went away leaves the socket readable for ever: stop listening to it rather
    // than spin; the timer keeps trying, and a new registration brings a new descriptor.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) csock_suspend(s);
    watchdog_csock_trigger();
}

void release_registration() {
    watchdog_release(wd.handle);
    crashdump_watchdog_is_off();
    wd.handle = 0;
}

// Registration steps shared by init and resume.
int register_binding(int timeout) {
    wd.handle = watchdog_register(wd.name);
    if (wd.handle <= 0) {
        crashdump_watchdog_is_off();
        wd.handle = 0;
        return -1;
    }
    const int fd = watchdog_get_fd(wd.handle);
    if (fd < 0) {
        release_registration();
        return -2;
    }
    watchdog_settimeout(wd.handle, timeout);
    // The registration owns fd and closes it on release, while the loop closes what its stream
    // holds (for csock_close only later, when the number may be someone else's): the loop gets
    // a descriptor of its own on the same socket.
    UniqueFd loop_fd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    wd.stream = loop_fd ? csock_add_fd(loop_fd.get(), "watchdog", readable, nullptr, nullptr, nullptr, nullptr, nullptr)
                        : nullptr;
    if (!wd.stream) {
        release_registration();
        return -3;
    }
    static_cast<void>(loop_fd.release());  // the stream's now
    crashdump_watchdog_triggered();
    ctimer_setup_internal(nullptr, &wd.timer, 2, CTIMER_REPEAT_RATE, kTriggerSeconds, 1, watchdog____watchdog_timer,
                          nullptr, 0, 0);
    return 0;
}

}  // namespace
}  // namespace ruz

using namespace ruz;

extern "C" RUZ_EXPORT int watchdog_csock_init2(const char *name, int timeout) {
    if (!name) return -11;
    if (wd.name[0]) return -15;
    if (timeout < kMinTimeout) timeout = kDefaultTimeout;
    std::snprintf(wd.name, sizeof wd.name, "%s", name);
    int rc = -9;
    if (wd.handle <= 0) rc = register_binding(timeout);
    // A failed init leaves the binding idle, so the same name may be tried again.
    if (rc != 0) wd.name[0] = '\0';
    return rc;
}

extern "C" RUZ_EXPORT int watchdog_csock_init(const char *name) { return watchdog_csock_init2(name, kDefaultTimeout); }

extern "C" RUZ_EXPORT int watchdog_csock_trigger(void) {
    if (wd.handle <= 0) return 0;
    const int rc = watchdog_trigger(wd.handle);
    if (rc == 0) crashdump_watchdog_triggered();
    return rc;
}

extern "C" RUZ_EXPORT void watchdog____watchdog_timer(void *) { watchdog_csock_trigger(); }

extern "C" RUZ_EXPORT int watchdog_csock_suspend(void) {
    if (wd.handle <= 0) return -1;
    ctimer_unsetup_internal(&wd.timer, 2);
    release_registration();
    if (wd.stream) csock_fastclose(wd.stream);
    wd.stream = nullptr;
    return 0;
}

extern "C" RUZ_EXPORT int watchdog_csock_resume(void) {
    if (!wd.name[0] || wd.handle > 0) return -11;
    return register_binding(kDefaultTimeout);
}

extern "C" RUZ_EXPORT void watchdog_csock_exit(void) {
    wd.name[0] = '\0';
    if (wd.handle <= 0) return;
    ctimer_unsetup_internal(&wd.timer, 2);
    release_registration();
    if (wd.stream) csock_close(wd.stream, 0);
    wd.stream = nullptr;
}
