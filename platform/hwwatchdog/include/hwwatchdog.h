/* Hardware watchdog clients. One supervisor process (hwwatchdogd) owns the watchdog device and
 * pets it only while every registered client triggers within its own time-out; a client that
 * misses its time-out, or ends without watchdog_release, stops the petting and so lets the
 * hardware reset the system.
 *
 * The supervisor listens on the abstract Unix socket "\0hwwatchdog" of its network namespace and
 * serves only root and its own uid (kernel-verified credentials). Packets (SOCK_SEQPACKET), first
 * byte the type: client to supervisor 'R' name (register), 'T' + 32-bit big-endian seconds (time-out),
 * 'K' (trigger), 'X' (release); supervisor to client 'A' (registered), 'P' (a trigger is wanted).
 * An empty packet is ignored; the end of a client is the end of its connection. The supervisor
 * holds at most 32 connections, fewer under a low descriptor limit; others are closed at once. */
#ifndef HWWATCHDOG_H
#define HWWATCHDOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Longest client name; longer names are cut. */
#define HWWATCHDOG_NAME_MAX 63
/* Time-out of a client before its first watchdog_settimeout, in seconds. */
#define HWWATCHDOG_DEFAULT_TIMEOUT 60
/* The supervisor's abstract socket name (without the leading zero byte). */
#define HWWATCHDOG_SOCKET "hwwatchdog"

/* Registers the calling process as client name with the supervisor (waits up to 2 seconds for its
 * answer). A handle greater than 0, or -1 (no supervisor, refused, too many clients; errno EPERM,
 * logged with its pid and uid, when the name is held by a process that runs neither as root nor
 * as our own user: nothing is sent to it). */
int watchdog_register(const char *name);
/* A descriptor that becomes readable when the supervisor wants a trigger (read and discard what
 * it holds), owned by the registration; -1 for an unknown handle. */
int watchdog_get_fd(int handle);
/* Sets the client's time-out in seconds (at least 1). 0, or -1 for an unknown handle or when the
 * supervisor cannot be told. */
int watchdog_settimeout(int handle, int seconds);
/* Triggers: the client is alive. 0, or -1 for an unknown handle or when the supervisor is gone. */
int watchdog_trigger(int handle);
/* Ends the registration cleanly (the supervisor forgets the client) and closes its descriptor. */
void watchdog_release(int handle);

#ifdef __cplusplus
}
#endif

#endif
