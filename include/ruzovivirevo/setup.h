/* Library set-up. */
#ifndef RUZOVIVIREVO_SETUP_H
#define RUZOVIVIREVO_SETUP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Makes sure the library's one-time set-up (event library, per-thread keys, command tree) has run;
 * any number of calls, from any thread, run it at most once. Returns 0. */
int ruzovivirevo_init(void);

#ifdef __cplusplus
}
#endif

#endif
