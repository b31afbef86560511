/* Software watchdog: a thread of its own checks every 2 seconds (monotonic clock) that the
 * watchdog was triggered within its time-out, and calls the expiry callback when it was not.
 * Independent of the event loop, so it also catches a blocked loop. */
#ifndef RUZOVIVIREVO_SOFTWATCHDOG_H
#define RUZOVIVIREVO_SOFTWATCHDOG_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct softwatchdog softwatchdog;
/* Called on the watchdog's thread, without its lock, concurrently with the caller's code; then
 * again after each further time-out for as long as no trigger comes. */
typedef void (*softwatchdog_expiry_fn)(softwatchdog *wd, void *ctx);

/* Starts a watchdog of timeout seconds (at least 5); expired may be null. Returns the handle,
 * owned by the caller until softwatchdog_destroy; null for a time-out below 5 or on failure. */
softwatchdog *softwatchdog_create(unsigned timeout, softwatchdog_expiry_fn expired, void *ctx);
/* Notes that the guarded code is alive. 0; -1 for null or when called from another process. */
int softwatchdog_trigger(softwatchdog *wd);
/* Stops the thread (waits up to 2 seconds for it), then frees the watchdog; no callback runs
 * after it returns. 0; -1 for null or when called from another process. */
int softwatchdog_destroy(softwatchdog *wd);

#ifdef __cplusplus
}
#endif

#endif
