/* Named IPC endpoints and the diagnostic command service.
 *
 * An endpoint is a listening Unix stream socket in the abstract namespace, "\0ulkipc/<name>": it
 * lives in the network namespace of its creator, nothing on disk can be replaced, and the name is
 * freed by the kernel when the process ends. Every accepted connection is checked against the
 * kernel-verified credentials of the peer (SO_PEERCRED): only uid 0 and the uid that created the
 * endpoint are served; any other peer is answered "403" and dropped before a byte of it is read.
 * The first refused peer is logged with its pid and uid, those refused within the next second
 * only counted, and the count logged at most once a second while refusals go on. The sender
 * name handed to handlers, "pid<pid>", comes from the same credentials. An endpoint holds at most
 * ULKIPC_CONN_MAX connections at once (fewer under a low descriptor limit); more are answered "429"
 * and closed. Out of descriptors, it stops accepting for a moment instead of retrying at once.
 *
 * Abstract names carry no permission: any local user may bind a name first. The client calls
 * therefore check the server's credentials too and talk only to an endpoint run by uid 0, by the
 * caller's own effective uid, or by the one uid named with ulkipc_client_trust_uid.
 *
 * One request per connection. A request is an 8-byte header (a kind byte, three zero bytes, the
 * payload length as a big-endian 32-bit word) and the payload, at most ULKIPC_MSG_MAX bytes. The
 * reply is text up to the end of the connection; its first line is "<code> <text>". Codes of the
 * service itself:
 *   200 <result>           a message was handled; <result> is the handler's signed 64-bit result;
 *                          the lines the handler logged while it ran follow
 *   225 / 425 / 500 ...    a diagnostic command's own reply line, then its output
 *   400 bad request        unknown kind or malformed header
 *   403 permission denied  the peer's uid is not allowed (nothing was handed to a handler)
 *   404 ...                "no such library %s", "no such group %s %s", "no such command %s %s %s"
 *   413 message too large  the payload is above ULKIPC_MSG_MAX; nothing was read or handled
 *   429 too many connections (limit %u)  the endpoint holds its limit; nothing was read
 *   503 ...                "no message handler" / "diagnostic commands not served"
 *   520 command failed (%d) the command's handler returned non-zero; sent as the first line when
 *                          the handler gave no reply line, else appended as the last line
 *   521 no reply           the handler returned 0 without a reply line
 * Replies are written through the connection's output buffer by the event loop, so a slow or dead
 * client never blocks the serving thread; idle connections are dropped after ULKIPC_IDLE_SECONDS. */
#ifndef ULKIPC_H
#define ULKIPC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A stream of the event library (ulkcsock/csock.h). */
struct csock;

/* Largest request payload. */
#define ULKIPC_MSG_MAX 65536
/* Longest endpoint name; names use the characters A-Z a-z 0-9 . _ - only. */
#define ULKIPC_NAME_MAX 64
/* A connection that has not completed its request after this long is dropped. */
#define ULKIPC_IDLE_SECONDS 30
/* Most connections one endpoint holds at once; at most a quarter of the descriptor limit. */
#define ULKIPC_CONN_MAX 64

typedef struct ulkipc ulkipc;

/* Message handler: called once per message from the event loop with the registration's context,
 * the sender's name, the message bytes and their number. The buffer belongs to the endpoint and is
 * writable; it holds size bytes plus one extra zero byte. The result goes back to the sender. */
typedef int64_t (*ulkipc_msg_handler)(void *context, const char *sender, char *msg, size_t size);

/* Creates endpoint name, served by the calling thread's event loop; the endpoint calls below belong
 * to that thread. null (logged) when the name is invalid, already bound in this network namespace,
 * or memory is short. */
ulkipc *ulkipc_create(const char *name);
/* Ends the endpoint: the socket and all its connections are closed (null: nothing). May be called
 * from one of its own handlers; the record then goes away when the handler returns. */
void ulkipc_destroy(ulkipc *ep);
/* The endpoint's name (owned by the endpoint). */
const char *ulkipc_name(const ulkipc *ep);
/* From now on messages go to handler(context, ...). Replaces an earlier registration. 0, or -1 for
 * a null endpoint or handler. */
int ulkipc_msg_ret_register(ulkipc *ep, ulkipc_msg_handler handler, void *context);
/* Stops handing messages on; later messages are answered "503 no message handler". 0 or -1. */
int ulkipc_msg_unregister(ulkipc *ep);

/* Results of the client calls below, all negative. */
enum ulkipc_client_error {
    ULKIPC_ERR_FAILED = -1,   /* bad argument or a system call failed (errno tells) */
    ULKIPC_ERR_NOENT = -2,    /* no endpoint of that name in this network namespace */
    ULKIPC_ERR_TIMEOUT = -3,  /* no complete reply within the time-out */
    ULKIPC_ERR_REFUSED = -4,  /* the endpoint refused this peer (403) */
    ULKIPC_ERR_TOOBIG = -5,   /* the request is above ULKIPC_MSG_MAX (413, or refused before sending) */
    ULKIPC_ERR_PROTO = -6,    /* the reply is not understood, or the connection ended without one */
    ULKIPC_ERR_NOHANDLER = -7, /* the endpoint takes no messages (503) */
    ULKIPC_ERR_UNTRUSTED = -8, /* the endpoint runs under a uid not trusted; nothing was sent */
    ULKIPC_ERR_BUSY = -9       /* the endpoint holds as many connections as it takes (429) */
};
/* A fixed text for one of the results above. */
const char *ulkipc_strerror(int err);

/* Besides uid 0 and the caller's effective uid, the client calls below also talk to an endpoint
 * run by uid (-1, the default: no other uid). Process-wide. 0, or -1 for a value that is no uid. */
int ulkipc_client_trust_uid(long uid);
/* After a client call of this thread returned ULKIPC_ERR_UNTRUSTED: the uid and pid of the process
 * that holds the endpoint (either pointer may be null) and 0; -1 when the last call returned
 * anything else. */
int ulkipc_client_untrusted_peer(unsigned *uid, int *pid);

/* Reply text sink of the client calls below: called with each piece of the reply as it arrives. */
typedef void (*ulkipc_output_fn)(void *ctx, const char *data, size_t len);
/* Sends size bytes of msg to endpoint name and waits up to timeout_ms (negative: no limit) for the
 * handler's result, stored in *result. 0, or a ulkipc_client_error. Blocks the calling thread; it
 * does not use the event loop. */
int ulkipc_send(const char *name, const void *msg, size_t size, int timeout_ms, int64_t *result);
/* ulkipc_send that also hands the whole reply text to out(ctx, ...): the line "200 <result>", then
 * the lines the handler logged while it ran (a message answers with what it printed). */
int ulkipc_send_reply(const char *name, const void *msg, size_t size, int timeout_ms, int64_t *result,
                      ulkipc_output_fn out, void *ctx);

/* Runs the diagnostic command line "library group command [arguments]" at endpoint name and hands
 * the whole reply text, first line included, to out(ctx, ...). Returns the reply code (the number
 * on the first line, 100..999) or a ulkipc_client_error. */
int aicmd_client_run(const char *name, const char *cmdline, int timeout_ms, ulkipc_output_fn out, void *ctx);
/* Asks endpoint name for the command trees it serves. The reply's first line is "225 commands
 * follow."; then one line per command, fields separated by tabs: library, group, command name with
 * its argument hint, description ("-" when there is none). A daemon's own tree comes first. Returns
 * the code or a ulkipc_client_error. */
int aicmd_client_list(const char *name, int timeout_ms, ulkipc_output_fn out, void *ctx);
/* Calls fn(ctx, name) for every endpoint listening in this network namespace (read from
 * /proc/net/unix), in the order found. Returns their number, or -1 when the table cannot be read. */
int ulkipc_list_endpoints(void (*fn)(void *ctx, const char *name), void *ctx);

/* The diagnostic command service.
 *
 * A command tree is static data owned by whoever registers it; it must stay unchanged while it is
 * registered or served. The zero words are reserved and must be 0. */

/* A command's handler: group_ctx is what the group's open function stored, reply is the
 * connection's stream (answer with aicmd_reply first, then more lines with csock_printf(reply, ...)),
 * args the text after the command word (blanks skipped; empty, never null). Returns 0. */
typedef int (*aicmd_handler_fn)(void *group_ctx, struct csock *reply, const char *args);
/* Opens a group before a command of it runs: may store a context in *group_ctx (null before the
 * call); words are the five words given to aicmd_listen_start. 0 to go on, non-zero to refuse. */
typedef int (*aicmd_open_fn)(void **group_ctx, void *const *words);
/* Closes the group after the command ran (only when open returned 0). */
typedef void (*aicmd_close_fn)(void **group_ctx);

typedef struct aicmd_command {
    const char *name;        /* the command word, optionally followed by a blank and an argument hint */
    aicmd_handler_fn handler;
    const char *description; /* may be null */
} aicmd_command;

typedef struct aicmd_group {
    const char *name;
    const aicmd_command *commands;
    int command_count;
    aicmd_open_fn open;   /* may be null */
    aicmd_close_fn close; /* may be null */
    void *reserved[3];
} aicmd_group;

typedef struct aicmd_group_entry {
    const aicmd_group *group;
    void *reserved;
} aicmd_group_entry;

typedef struct aicmd_library {
    const char *name;
    void *reserved[2];
    const aicmd_group_entry *groups;
    int group_count;
} aicmd_library;

/* Offers tree in every endpoint of this process that serves diagnostic commands. Process-wide and
 * thread-safe; meant for a library's load-time constructor (no event loop needed). 0, 1 when it
 * was already registered, -1 for a null or nameless tree or when the registry is full (32 trees). */
int aicmd_register_library(const aicmd_library *tree);
/* Withdraws tree; 0, or -1 when it was not registered. */
int aicmd_unregister_library(const aicmd_library *tree);

/* Serves diagnostic commands over ep: the registered trees and, when description is not null, the
 * daemon's own tree (listed first, looked up before the registered ones). w1..w5 are handed to every
 * group open function unchanged. Replaces an earlier call. 0, or -1 for a null endpoint. */
int aicmd_listen_start(ulkipc *ep, const aicmd_library *description, void *w1, void *w2, void *w3,
                       void *w4, void *w5);
/* Stops serving diagnostic commands over ep; 0 or -1. */
int aicmd_listen_stop(ulkipc *ep);
/* Writes the first line of a command's reply, "<code> <text>\n" (225 output follows, 425 lookup
 * failed, 500 bad argument), to reply; later lines go out with csock_printf(reply, ...). 0, or -1
 * when the line cannot be queued. */
int aicmd_reply(struct csock *reply, int code, const char *text);

#ifdef __cplusplus
}
#endif

#endif
