/* Shells and data streams served over a client stream of the event loop (typically a diagnostic
 * connection a daemon accepted).
 *
 * A shell runs a program in a child process whose terminal is a pseudo-terminal (mode 0) or one end
 * of a socket pair (mode 1) and copies bytes both ways between the client and the child, holding
 * back the side that writes while more than 65536 bytes wait towards the other (until fewer than
 * 32768 wait). A data stream feeds the client one way from a source. Both bind a reference-counted
 * record to the streams involved, so that whichever side closes first tears the other down.
 *
 * The client stream stays the caller's; the caller tells the library when it has input
 * (csockshell_dataready) and when it has closed (csockshell_stream_closed,
 * csocktxdata_stream_closed). Start failures are reported through the caller's error reporter
 * only; nothing is logged. */
#ifndef RUZOVIVIREVO_CSOCKSHELL_H
#define RUZOVIVIREVO_CSOCKSHELL_H

#ifdef __cplusplus
extern "C" {
#endif

struct csock; /* the event library's stream (ulkcsock/csock.h) */
struct cbuf;  /* the event library's output buffer */

/* Reporters: client, program path or stream name, and (errors) the text. */
typedef void (*csockshell_error_fn)(struct csock *client, const char *path, const char *text);
typedef void (*csockshell_success_fn)(struct csock *client, const char *path);
/* Told when the child ends: client (null once it has gone), command, exit status, signal. */
typedef void (*csockshell_exit_fn)(struct csock *client, const char *command, int status, int signal);
/* printf-style print function with its context. */
typedef int (*csockshell_print_fn)(void *ctx, const char *fmt, ...);

/* Runs path with the arguments arg0, further arguments, a null, and an empty environment, on a
 * pseudo-terminal (mode 0) or a socket pair (mode 1). buffered (low byte) 0: the receiving side's
 * output is flushed after every copy. 0, or -1 after the error reporter was called with the path
 * and a text such as "does not exist.", "not executable." or "illegal mode." (any mode but 0 and
 * 1). The child inherits no descriptor but its terminal on 0, 1 and 2. It runs with the daemon's
 * rights: as for data streams of kind 1, path and arguments must never come from a peer the daemon
 * has not authenticated. */
int csockshell_start(struct csock *client, int mode, int buffered, csockshell_error_fn on_error,
                     csockshell_success_fn on_success, csockshell_exit_fn on_exit, const char *path,
                     const char *arg0, ...);
/* The client stream has input: copies it to the shell. */
void csockshell_dataready(struct csock *client);
/* Ends the client's shell (its terminal closed; in mode 0 the child also gets SIGTERM, in mode 1
 * it only sees its socket close and is not signalled). 0, or -1 when the stream has no shell. */
int csockshell_stream_stop(struct csock *client);
/* The client stream has closed: the shell is torn down. */
void csockshell_stream_closed(struct csock *client);
/* Prints one line per running shell of the calling thread:
 * "<client> -> <command>(<pid>) on <terminal> (<references>)". */
void csockshell_show(csockshell_print_fn print, void *ctx);

/* Data streams. Source kinds:
 *   0 the character device "/dev/<arg>": arg relative, no ".." component, no symbolic link on the
 *     way (a name /dev reaches through a link, a FIFO, a socket, a regular or a block file is
 *     refused; "fd/N", "stdin", "stdout" and "stderr" reopen the process's own descriptor when it
 *     is a character device), opened without blocking;
 *   1 the output of the command line arg, run by the shell;
 *   2 a live pcap capture of interface arg with extra a struct sock_fprog * or null;
 *   3 the file arg (readable only) through /bin/cat.
 * Contract: kinds 1 and 3 run a command line and read any file with the daemon's own rights (as
 * root: every file). A daemon must never hand them an argument that comes from a peer it has not
 * authenticated. Kind 0 stays beneath /dev and serves only character devices, whatever name it is
 * given. */
typedef int (*csocktxdata_filter_fn)(struct csock *client, struct cbuf *obuf);
/* Told once the source has ended, with the output buffer's status (0 or an errno). */
typedef void (*csocktxdata_closed_fn)(struct csock *client, int status);

/* Feeds client from the source through a new output buffer that becomes the client's write buffer.
 * filter_add (may be null) is called with it first; a negative result refuses the start.
 * 0, or -1 after the error reporter was called with name and one of "function", "ctx", "obuf",
 * "add_cbuffilter", "something2cbuf". */
int csocktxdata_start_ex(struct csock *client, const char *name, int kind, const char *arg, int buffered,
                         csocktxdata_filter_fn filter_add, csockshell_error_fn on_error,
                         csockshell_success_fn on_success, csocktxdata_closed_fn on_closed, void *extra);
/* csocktxdata_start_ex without the extra argument. */
int csocktxdata_start(struct csock *client, const char *name, int kind, const char *arg, int buffered,
                      csocktxdata_filter_fn filter_add, csockshell_error_fn on_error,
                      csockshell_success_fn on_success, csocktxdata_closed_fn on_closed);
/* Closes the client's source. 0, or -1 when the stream has no data stream or its source is gone. */
int csocktxdata_stream_stop(struct csock *client);
/* The client stream has closed: its source is closed. */
void csocktxdata_stream_closed(struct csock *client);

#ifdef __cplusplus
}
#endif

#endif
