// Timers of the thread's loop: a binary min-heap ordered by due time, then by arming order, so
// timers due together run in the order they were armed.
#include "export.h"

#include <ulkcsock/ctimer.h>
#include <ulkcsock/log.h>
#include <ulkcsock/slab.h>

#include <ctime>

// Arms callbacks in a per-thread heap and runs those whose time has come, so a timer must be
// armed, disarmed and run on the same thread. Setup stores the timer in the caller's slot and
// pushes it; the loop asks ctimer_next_due_ms how long it may sleep and then calls ctimer_run_due,
// which takes due timers off the top and puts repeating ones back. A timer can be tied to an owner
// block, whose release silently ends it. A repeating timer disarmed inside its own callback is
// only marked, and ctimer_run_due frees it afterwards.
struct ctimer {
    // The caller's handle, set to null when the timer ends while its owner still exists.
    ctimer **slot;
    ctimer_fn callback;
    void *context;
    void *owner; // guard slot: emptied when the owner block is freed
    // True while &owner is registered as a guard, which tells a freed owner from a timer that had
    // none.
    bool owned;
    bool running; // its callback is on the stack
    bool dead;    // disarmed while running: freed once the callback returns
    int mode;
    long heap_index; // -1 when not in the heap
    uint64_t interval_ns;
    uint64_t due_ns;
    uint64_t seq;
};

namespace {

struct Timers {
    ctimer **heap;
    size_t count;
    size_t cap;
    uint64_t seq;
};

thread_local Timers t_timers = {nullptr, 0, 0, 0};

constexpr uint64_t ns_per_s = 1000000000ULL;

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * ns_per_s + static_cast<uint64_t>(ts.tv_nsec);
}

// seq differs for every push, so two timers never compare equal.
bool before(const ctimer *a, const ctimer *b) {
    return a->due_ns < b->due_ns || (a->due_ns == b->due_ns && a->seq < b->seq);
}

// Every move goes through here or ends here, which keeps heap_index right for removal from the
// middle.
void place(size_t i, ctimer *t) {
    t_timers.heap[i] = t;
    t->heap_index = static_cast<long>(i);
}

void sift_up(size_t i) {
    ctimer *t = t_timers.heap[i];
    while (i > 0) {
        const size_t parent = (i - 1) / 2;
        if (!before(t, t_timers.heap[parent])) break;
        place(i, t_timers.heap[parent]);
        i = parent;
    }
    place(i, t);
}

void sift_down(size_t i) {
    Timers &h = t_timers;
    ctimer *t = h.heap[i];
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= h.count) break;
        // Picks the earlier child, so the one moved up is not later than its sibling.
        if (child + 1 < h.count && before(h.heap[child + 1], h.heap[child])) ++child;
        if (!before(h.heap[child], t)) break;
        place(i, h.heap[child]);
        i = child;
    }
    place(i, t);
}

bool reserve_one() {
    Timers &h = t_timers;
    if (h.count < h.cap) return true;
    const size_t cap = h.cap ? h.cap * 2 : 16;
    // The result goes to n first, so a failed growth leaves the old heap in use.
    auto *n = static_cast<ctimer **>(slab_drealloc(h.heap, cap * sizeof(ctimer *), __FILE__, __LINE__));
    if (!n) return false;
    h.heap = n;
    h.cap = cap;
    return true;
}

// Room must have been reserved (a timer taken out of the heap always has its place back).
void push(ctimer *t) {
    t->seq = ++t_timers.seq;
    const size_t i = t_timers.count++;
    t_timers.heap[i] = t;
    sift_up(i);
}

void remove_at(size_t i) {
    Timers &h = t_timers;
    ctimer *t = h.heap[i];
    t->heap_index = -1;
    ctimer *last = h.heap[--h.count];
    if (i == h.count) return;
    place(i, last);
    // The last entry can come from another branch and be earlier than the new parent. With due
    // times 1,10,2,11,12,3,4, removing index 3 puts 4 below 10, so it must go up.
    if (i > 0 && before(last, h.heap[(i - 1) / 2]))
        sift_up(i);
    else
        sift_down(i);
}

void free_timer(ctimer *t) {
    if (t->owned) slab_guard_remove(&t->owner);
    slab_cbcontext_free(t, __FILE__, __LINE__);
}

// The owner block was freed: the slot may have gone with it and is not touched.
bool owner_gone(const ctimer *t) { return t->owned && !t->owner; }

uint64_t interval_of(unsigned long count, unsigned long divisor) {
    // Multiplied before dividing to keep fractions of a second: count 250 with divisor 1000 gives
    // 250000000 ns.
    return static_cast<uint64_t>(count) * ns_per_s / divisor;
}

} // namespace

ULK_EXPORT int ctimer_setup_internal(void *owner, ctimer **slot, int kind, int mode, unsigned long count,
                                     unsigned long divisor, ctimer_fn callback, void *context, int reserved1,
                                     int reserved2) {
    if (!slot || kind != 2 || !callback || divisor == 0 || reserved1 != 0 || reserved2 != 0 ||
        (mode != CTIMER_ONESHOT && mode != CTIMER_REPEAT && mode != CTIMER_REPEAT_RATE)) {
        bugmsg("ctimer_setup_internal: bad argument");
        return -1;
    }
    const uint64_t interval = interval_of(count, divisor);
    // A zero interval would also be a divisor of zero in the fixed-rate step of ctimer_run_due.
    if (mode != CTIMER_ONESHOT && interval == 0) {
        bugmsg("ctimer_setup_internal: repeating timer without interval");
        return -1;
    }
    if (owner && !slab_is_block(owner)) {
        bugmsg("ctimer_setup_internal: owner %p is not an allocator block", owner);
        return -1;
    }
    ctimer *t = *slot;
    const bool fresh = t == nullptr;
    if (fresh) {
        if (!reserve_one()) {
            errmsg("ctimer_setup_internal: no memory");
            return -2;
        }
        t = static_cast<ctimer *>(slab_dcalloc(1, sizeof(ctimer), __FILE__, __LINE__));
        if (!t) {
            errmsg("ctimer_setup_internal: no memory");
            return -2;
        }
        t->heap_index = -1;
    } else {
        // Re-arming takes the timer out and pushes it again, so it gets a new seq and runs behind
        // others due at the same time.
        if (t->heap_index >= 0) remove_at(static_cast<size_t>(t->heap_index));
        // The old guard goes before owner is overwritten, and owned stays false until the new
        // guard is in place, so free_timer never removes one that was not added.
        if (t->owned) slab_guard_remove(&t->owner);
        t->owned = false;
        t->dead = false;
    }
    t->owner = owner;
    if (owner) {
        if (slab_guard_add(&t->owner) != 0) {
            errmsg("ctimer_setup_internal: no memory");
            *slot = nullptr;
            // A failed re-arm ends the timer for good. While its callback runs, ctimer_run_due
            // still uses the struct, so freeing is left to it.
            if (t->running)
                t->dead = true;
            else
                free_timer(t);
            return -2;
        }
        t->owned = true;
    }
    t->slot = slot;
    t->callback = callback;
    t->context = context;
    t->mode = mode;
    t->interval_ns = interval;
    t->due_ns = now_ns() + interval;
    push(t);
    *slot = t;
    return 0;
}

ULK_EXPORT void ctimer_unsetup_internal(ctimer **slot, int kind) {
    if (!slot || kind != 2) {
        bugmsg("ctimer_unsetup_internal: bad argument");
        return;
    }
    ctimer *t = *slot;
    if (!t) return;
    *slot = nullptr;
    if (t->heap_index >= 0) remove_at(static_cast<size_t>(t->heap_index));
    if (t->running)
        t->dead = true;
    else
        free_timer(t);
}

ULK_EXPORT long ctimer_next_due_ms(void) {
    if (t_timers.count == 0) return -1;
    const uint64_t due = t_timers.heap[0]->due_ns;
    const uint64_t now = now_ns();
    if (due <= now) return 0;
    // Rounded up so that the loop does not wake too early: 1500000 ns left gives 2 ms.
    const uint64_t ms = (due - now + 999999) / 1000000;
    return ms > 0x7fffffffULL ? 0x7fffffffL : static_cast<long>(ms);
}

ULK_EXPORT int ctimer_run_due(void) {
    if (t_timers.count == 0) return 0;  // every loop pass asks: no clock read without timers
    // Read once for the pass, so a repeating timer whose next time lies after it waits for a later
    // pass.
    const uint64_t now = now_ns();
    int ran = 0;
    while (t_timers.count > 0 && t_timers.heap[0]->due_ns <= now) {
        ctimer *t = t_timers.heap[0];
        remove_at(0);
        if (owner_gone(t)) {
            free_timer(t);
            continue;
        }
        ++ran;
        if (t->mode == CTIMER_ONESHOT) {
            // Copied because the timer is freed before the call; the callback can then arm the
            // same slot afresh.
            const ctimer_fn fn = t->callback;
            void *ctx = t->context;
            *t->slot = nullptr;
            free_timer(t);
            fn(ctx);
            continue;
        }
        t->running = true;
        t->callback(t->context);
        t->running = false;
        // The callback may have disarmed the timer or freed its owner block, so both are tested
        // after it returns.
        if (t->dead || owner_gone(t)) {
            free_timer(t);
            continue;
        }
        if (t->heap_index >= 0) continue; // re-armed by its own callback
        if (t->mode == CTIMER_REPEAT) {
            t->due_ns = now_ns() + t->interval_ns;
        } else {
            // Fixed rate: the next slot after now; runs missed while late are not made up.
            t->due_ns += t->interval_ns;
            // With interval 10, due 100 and now 135, due becomes 110, then gains (25/10+1)*10 = 30
            // and lands on 140.
            if (t->due_ns <= now) t->due_ns += ((now - t->due_ns) / t->interval_ns + 1) * t->interval_ns;
        }
        push(t);
    }
    return ran;
}

// unit is ticks per second: 2.5 s on the clock with unit 1000 gives 2500.
ULK_EXPORT uint64_t ctimer_elapsed_not_cached(unsigned unit) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * unit + static_cast<uint64_t>(ts.tv_nsec) * unit / ns_per_s;
}

ULK_EXPORT int ctimer_init(void) { return 0; }

ULK_EXPORT void ctimer_exit(void) {
    Timers &h = t_timers;
    while (h.count > 0) {
        // Taking the last entry leaves no gap, so nothing has to be sifted.
        ctimer *t = h.heap[h.count - 1];
        remove_at(h.count - 1);
        if (!owner_gone(t)) *t->slot = nullptr;
        if (t->running)
            t->dead = true;
        else
            free_timer(t);
    }
    slab_cbcontext_free(h.heap, __FILE__, __LINE__);
    h.heap = nullptr;
    h.cap = 0;
}
