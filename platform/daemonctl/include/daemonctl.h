/* Service control: starting a daemon in the background so that whoever started it learns whether it
 * really came up.
 *
 * daemon_start forks; the calling process stays in daemon_start until the background process calls
 * daemon_ready (the caller then exits with status 0) or daemon_start_failed, or ends before either
 * (the caller then exits with status 1), whatever other process still holds the status pipe (a
 * helper the daemon forked). While it waits, SIGINT and SIGTERM end the caller as their default
 * action does, whatever handlers it had, and the half-started daemon with it: the daemon gets
 * SIGTERM, SIGKILL when it has not ended a second later, and a line on the caller's standard error
 * says so (or that it is left running, with its pid). Only the background process returns from
 * daemon_start. */
#ifndef DAEMONCTL_H
#define DAEMONCTL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Puts the process in the background: a new session, not its leader; the working directory "/"
 * unless nochdir is non-zero; standard input and output on /dev/null unless noclose is non-zero,
 * and standard error too, except that until daemon_ready or daemon_start_failed it goes to the
 * starter, which writes it (the last 4 KiB) on its own standard error when the start fails, then a
 * line on how the daemon ended when a signal killed it or when it wrote nothing. Returns 0 in the
 * background process, -1
 * (errno set, nothing changed) when it cannot start it; a second call returns -1. */
int daemon_start(int nochdir, int noclose);
/* Tells the starting process that the daemon is up; it exits 0. 0, also without a daemon_start
 * before (then it does nothing); -1 when the starter could not be told. */
int daemon_ready(void);
/* Tells the starting process that the start failed; it exits 1. 0, also without a daemon_start
 * before (then it does nothing); -1 when the starter could not be told. */
int daemon_start_failed(void);
/* Tells the service manager the daemon's state ("READY=1", "STOPPING=1", lines of KEY=value)
 * with one datagram to the socket NOTIFY_SOCKET names (a path, or "@name" for an abstract one),
 * without waiting. 1 when NOTIFY_SOCKET is not set (nothing sent), 0 when sent, -1 (errno set)
 * when the variable names no usable socket or the datagram could not be sent. */
int daemon_notify(const char *state);

#ifdef __cplusplus
}
#endif

#endif
