// Debug flags: a process-wide table of named int flags.
//
// A handle is the flag's index with the table's generation above it, so that a handle fetched
// before debug_free_handles reads 0 afterwards instead of some newer flag.
#include <cstdio>
#include <cstring>
#include <mutex>

#include <ulkcsock/log.h>
#include <ulkcsock/slab.h>

#include "export.h"
#include "log_internal.h"

namespace ulk {
namespace {

// Keeps the flags in one growing array behind a single mutex. Setting a flag or asking for its
// handle creates a missing name with value 0, while reading by name does not. Flags are not
// removed singly, so an index stays valid until debug_free_handles empties the table and moves to
// the next generation.
constexpr int kIndexBits = 12;
constexpr int kMaxFlags = 1 << kIndexBits;
// 19 bits above the 12 index bits fill 31, leaving the sign bit clear so that -1 can mean failure.
constexpr unsigned kGenerationMask = 0x7ffff;  // keeps handles non-negative

struct Flag {
    char *name;
    int value;
};

struct DebugState {
    std::mutex mu;
    Flag *flags = nullptr;
    int count = 0;
    int cap = 0;
    unsigned generation = 0;
};

// Initialised at compile time, so static constructors elsewhere can already use it.
constinit DebugState ds;

// The _locked functions expect the caller to hold ds.mu.
int find_locked(const char *name) {
    for (int i = 0; i < ds.count; ++i)
        if (!strcmp(ds.flags[i].name, name)) return i;
    return -1;
}

int find_or_make_locked(const char *name) {
    int i = find_locked(name);
    if (i >= 0) return i;
    // A further index would not fit in the handle's index bits.
    if (ds.count == kMaxFlags) return -1;
    if (ds.count == ds.cap) {
        int cap = ds.cap ? ds.cap * 2 : 16;
        auto *f = static_cast<Flag *>(slab_drealloc(ds.flags, sizeof(Flag) * static_cast<size_t>(cap), __FILE__, __LINE__));
        if (!f) return -1;
        ds.flags = f;
        ds.cap = cap;
    }
    char *copy = slab_dstrdup(name, __FILE__, __LINE__);
    if (!copy) return -1;
    // The entry is written after both allocations succeeded and count is raised last, so a failure
    // leaves the table's contents as they were.
    ds.flags[ds.count] = Flag{copy, 0};
    return ds.count++;
}

int handle_of_locked(int index) {
    // Generation 1 and index 3 give 4096 + 3 = 4099.
    return static_cast<int>(((ds.generation & kGenerationMask) << kIndexBits) | static_cast<unsigned>(index));
}

}  // namespace

// Takes ds.mu through debug_value, so it must not be called with that lock held.
bool debug_noinfomsg() { return debug_value("noinfomsg") != 0; }

}  // namespace ulk

using namespace ulk;

extern "C" {

ULK_EXPORT int debug_gethandle(const char *topic) {
    if (!topic) return -1;
    std::lock_guard<std::mutex> lock(ds.mu);
    int i = find_or_make_locked(topic);
    return i < 0 ? -1 : handle_of_locked(i);
}

ULK_EXPORT int debug_handle_value(int handle) {
    if (handle < 0) return 0;
    auto h = static_cast<unsigned>(handle);
    std::lock_guard<std::mutex> lock(ds.mu);
    int index = static_cast<int>(h & (kMaxFlags - 1));
    // A handle from an earlier generation, or with an index not in use, reads as 0.
    if ((h >> kIndexBits) != (ds.generation & kGenerationMask) || index >= ds.count) return 0;
    return ds.flags[index].value;
}

ULK_EXPORT int debug_set(const char *name, int value) {
    if (!name) return -1;
    std::lock_guard<std::mutex> lock(ds.mu);
    int i = find_or_make_locked(name);
    if (i < 0) return -1;
    ds.flags[i].value = value;
    return 0;
}

ULK_EXPORT int debug_value(const char *name) {
    if (!name) return 0;
    std::lock_guard<std::mutex> lock(ds.mu);
    int i = find_locked(name);
    return i < 0 ? 0 : ds.flags[i].value;
}

ULK_EXPORT void debug_init_handles(void) { debug_gethandle("noinfomsg"); }

ULK_EXPORT void debug_free_handles(void) {
    std::lock_guard<std::mutex> lock(ds.mu);
    for (int i = 0; i < ds.count; ++i) slab_cbcontext_free(ds.flags[i].name, __FILE__, __LINE__);
    slab_cbcontext_free(ds.flags, __FILE__, __LINE__);
    ds.flags = nullptr;
    ds.count = ds.cap = 0;
    // Makes the handles given out so far stale, even when the same names are created again.
    ++ds.generation;
}

// One flag at a time under the lock: print may log (and so read "noinfomsg") or set flags.
ULK_EXPORT void debug_show(ulk_printf_fn print, void *ctx) {
    if (!print) return;
    for (int i = 0;; ++i) {
        // A copy, cut to 127 characters, because the stored name may be freed once the lock is
        // released.
        char name[128];
        int value;
        {
            std::lock_guard<std::mutex> lock(ds.mu);
            // count is read afresh each time, so flags added by print are shown too.
            if (i >= ds.count) return;
            snprintf(name, sizeof name, "%s", ds.flags[i].name);
            value = ds.flags[i].value;
        }
        print(ctx, "%s=%d\n", name, value);
    }
}

}  // extern "C"
