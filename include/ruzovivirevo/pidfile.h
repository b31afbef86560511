/* Pid files, processes by name and the random source. Plain blocking calls; none of them
 * touches the event loop. A pid file holds the owner's pid as "%d\n". */
#ifndef RUZOVIVIREVO_PIDFILE_H
#define RUZOVIVIREVO_PIDFILE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Takes the pid file at path for this process (created with mode 0644; a symbolic link at path
 * is refused). *found (may be null) gets the pid read from a non-empty file, else 0. Returns
 * 0 = file was empty and now holds our pid; 1 = cannot be opened or created; 2 = locking or
 * reading failed; 3 = it names a running process (left as it is); 4 = it named no running
 * process and was rewritten with our pid; 5 = our pid could not be written or made durable
 * (errno tells why) and the file was removed. */
int _pidfile_lock(const char *path, int *found);
/* Takes the pid file (results 0 and 4 above) and returns 0; on any other result reports the
 * failed start to the service control and ends the process with exit status 2. */
int pidfile_lock(const char *path);
/* Removes the pid file; the result of unlink (0 or -1). */
int pidfile_unlock(const char *path);
/* The pid in the file if that process runs, else -1. */
int pidfile_read(const char *path);
/* Stops the process named by the file with SIGTERM (sent three times, waiting up to about 60
 * seconds in all). *pid (may be null) gets pidfile_read's result. 0 = it ended; -1 = it still
 * runs; 1 = the file names no running process (nothing sent). */
int pidfile_stop(const char *path, int *pid);
/* Sends sig to the process of the file: 0 sent; -1 kill failed (errno is kill's); 1 = the file
 * names no running process. */
int pidfile_signal(const char *path, int sig);
/* 0 if a process whose kernel name equals name (ignoring case) exists, else -1. */
int pidfile_process_exist(const char *name);
/* Sends sig to every process of that name (ignoring case): 0 if at least one got it, else -1. */
int pidfile_processname_signal(const char *name, int sig);

/* (Re)seeds the random source's mixing word from the kernel's random device and seed. */
void real_rand_init(uint32_t seed);
/* A 32-bit random value (device word mixed with the mixing word; seeds itself on first use).
 * A broken random device ends the process (logged, then abort). Single-threaded use. */
uint32_t real_rand(void);

#ifdef __cplusplus
}
#endif

#endif
