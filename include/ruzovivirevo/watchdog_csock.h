/* Hardware watchdog binding: registers this process with the hardware watchdog service and keeps
 * the registration alive from the event loop (a repeating 10-second timer and the watchdog
 * descriptor's readiness both trigger it). One binding per process, event-loop thread only. */
#ifndef RUZOVIVIREVO_WATCHDOG_CSOCK_H
#define RUZOVIVIREVO_WATCHDOG_CSOCK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Registers under name (cut to 63 characters) with timeout (below 40: 160). 0; -11 name is null;
 * -15 already initialised; -9 a registration is already held; -1 registration failed; -2 no
 * watchdog descriptor; -3 the descriptor could not be added to the event loop. After a failure
 * the binding is idle again and may be retried. */
int watchdog_csock_init2(const char *name, int timeout);
/* watchdog_csock_init2(name, 160). */
int watchdog_csock_init(const char *name);
/* Triggers the watchdog now if registered: 0, or the service's non-zero refusal (the
 * registration stays; the next tick tries again). Does nothing (0) without a registration. */
int watchdog_csock_trigger(void);
/* The repeating timer's callback; triggers the watchdog. */
void watchdog____watchdog_timer(void *context);
/* Releases the registration but keeps the name for watchdog_csock_resume. 0; -1 not registered. */
int watchdog_csock_suspend(void);
/* Registers again under the kept name with timeout 160. 0; -11 not initialised or still
 * registered; -1, -2, -3 as for watchdog_csock_init2 (the binding stays suspended). */
int watchdog_csock_resume(void);
/* Releases any registration and forgets the name. */
void watchdog_csock_exit(void);

#ifdef __cplusplus
}
#endif

#endif
