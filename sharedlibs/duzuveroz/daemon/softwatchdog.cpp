// Software watchdog: one checking thread per watchdog.
//
// Two threads share the record: the owner's (trigger, destroy) and the checker. The last-trigger
// time is read and written only under the lock; the stop flag is written by destroy, read by the
// checker, and destroy joins the checker before the record goes.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <new>
#include <unistd.h>

#include <ulkcsock.h>

#include "export.h"
#include <ruzovivirevo/softwatchdog.h>

struct softwatchdog {
    int owner_pid;  // creator's pid; -1 once destroyed
    csem *lock;     // guards last_trigger
    cthread *thread;
    uint32_t last_trigger;  // whole seconds of CLOCK_MONOTONIC
    uint32_t timeout;       // seconds, at least 5
    softwatchdog_expiry_fn expired;
    void *ctx;
    std::atomic<uint8_t> stop;
};

namespace ruz {
namespace {

constexpr unsigned kMinTimeout = 5;
constexpr unsigned kCheckSeconds = 2;

// Whole monotonic seconds (since boot: 32 bits hold 136 years, and the wall clock's 2038 does not
// touch them); ok is false (and the time 0) when the clock cannot be read.
uint32_t mono_seconds(bool *ok = nullptr) {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        bugmsg("CLOCK_MONOTONIC not available!");
        if (ok) *ok = false;
        return 0;
    }
    if (ok) *ok = true;
    return static_cast<uint32_t>(ts.tv_sec);
}

bool stopping(const softwatchdog *wd) { return wd->stop.load(std::memory_order_acquire) != 0; }

void *check_thread(void *arg) {
    auto *wd = static_cast<softwatchdog *>(arg);
    if (stopping(wd)) return nullptr;
    for (;;) {
        sleep(kCheckSeconds);
        if (stopping(wd)) return nullptr;
        csem_p(wd->lock);
        bool ok;
        const uint32_t now = mono_seconds(&ok);
        const bool expired = ok && static_cast<uint32_t>(wd->last_trigger + wd->timeout) < now;
        csem_v(wd->lock);
        if (expired) {
            if (wd->expired) wd->expired(wd, wd->ctx);
            csem_p(wd->lock);
            wd->last_trigger = mono_seconds();
            csem_v(wd->lock);
        }
        if (stopping(wd)) return nullptr;
    }
}

bool owned_here(const softwatchdog *wd) { return wd && wd->owner_pid == getpid(); }

void release(softwatchdog *wd) {
    wd->owner_pid = -1;
    wd->~softwatchdog();
    slab_cbcontext_free(wd, __FILE__, __LINE__);
}

}  // namespace
}  // namespace ruz

using namespace ruz;

extern "C" RUZ_EXPORT softwatchdog *softwatchdog_create(unsigned timeout, softwatchdog_expiry_fn expired, void *ctx) {
    if (timeout < kMinTimeout) return nullptr;
    void *mem = slab_dcalloc(1, sizeof(softwatchdog), __FILE__, __LINE__);
    if (!mem) return nullptr;
    auto *wd = new (mem) softwatchdog{};
    wd->owner_pid = getpid();
    wd->timeout = timeout;
    wd->expired = expired;
    wd->ctx = ctx;
    wd->last_trigger = mono_seconds();
    wd->lock = csem_alloc(1, 1, 0);
    if (!wd->lock) {
        release(wd);
        return nullptr;
    }
    wd->thread = cthread_create_with_name(check_thread, wd, "softwatchdog");
    if (!wd->thread) {
        csem_free(wd->lock);
        release(wd);
        return nullptr;
    }
    cthread_start(wd->thread);
    return wd;
}

extern "C" RUZ_EXPORT int softwatchdog_trigger(softwatchdog *wd) {
    if (!owned_here(wd)) return -1;
    csem_p(wd->lock);
    wd->last_trigger = mono_seconds();
    csem_v(wd->lock);
    return 0;
}

extern "C" RUZ_EXPORT int softwatchdog_destroy(softwatchdog *wd) {
    if (!owned_here(wd)) return -1;
    wd->stop.store(1, std::memory_order_release);
    cthread_wait(wd->thread);
    cthread_destroy(wd->thread);
    csem_free(wd->lock);
    release(wd);
    return 0;
}
