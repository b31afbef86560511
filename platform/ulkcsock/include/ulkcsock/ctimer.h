/* Timers driven by this thread's event loop, on the monotonic clock. */
#ifndef ULKCSOCK_CTIMER_H
#define ULKCSOCK_CTIMER_H

#include "base.h"

ULK_BEGIN_DECLS

typedef struct ctimer ctimer;
typedef void (*ctimer_fn)(void *context);

/* Timer modes. */
#define CTIMER_ONESHOT 0     /* runs once, then the slot is empty again */
#define CTIMER_REPEAT 1      /* runs every interval, counted from the end of the previous run */
#define CTIMER_REPEAT_RATE 3 /* runs every interval on a fixed rate (missed runs are not repeated) */

/* Arms a timer in *slot (the caller's variable, null when unarmed) to run callback(context) after
 * count/divisor seconds, then as mode says. kind must be 2. An armed slot is re-armed. owner, if
 * not null, is an allocator block: freeing it disarms the timer. The two last words must be 0.
 * Returns 0; -1 for a bad argument (the slot is left as it was); -2 when memory is short (the slot
 * is empty afterwards: a timer being re-armed is disarmed). The timer record belongs to the loop. */
int ctimer_setup_internal(void *owner, ctimer **slot, int kind, int mode, unsigned long count,
                          unsigned long divisor, ctimer_fn callback, void *context, int reserved1,
                          int reserved2);
/* Disarms the timer in *slot (if any) and empties the slot. kind must be 2. */
void ctimer_unsetup_internal(ctimer **slot, int kind);
/* Milliseconds until the next timer of this thread is due, -1 when none. */
long ctimer_next_due_ms(void);
/* Runs the timers that are due; the loop calls it. Returns how many ran. */
int ctimer_run_due(void);

/* Monotonic time since an arbitrary start, in units of 1/unit seconds (1: seconds, 1000: ms). */
uint64_t ctimer_elapsed_not_cached(unsigned unit);

/* 0; the timers of a thread need no set-up (made on first use). */
int ctimer_init(void);
/* Disarms every timer of this thread. */
void ctimer_exit(void);

ULK_END_DECLS

#endif
