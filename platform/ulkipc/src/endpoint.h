// The endpoint and connection records, shared by the server side and the command service.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <ulkcsock.h>
#include <ulkipc.h>

#include "frame.h"

struct Conn;

// The endpoint record. Its connections point back to it; destroying it detaches them.
struct ulkipc {
    char name[ULKIPC_NAME_MAX + 1];
    csock *listener;
    uid_t owner;              // besides root, the only uid served
    ulkipc_msg_handler handler;
    void *handler_ctx;
    bool commands;            // aicmd_listen_start was called
    const aicmd_library *own; // the daemon's own tree, may be null
    void *words[5];           // handed to the group open functions
    Conn *conns;
    unsigned conn_count;      // connections in conns
    unsigned conn_max;        // most connections held at once
    unsigned refused_busy;    // connections turned away at conn_max since the limit was reached
    // Refused peers are logged once, then counted: the count is logged at most once a second
    // (by the timer) while refusals go on. Until quiet_until_ms a refusal is only counted.
    int64_t quiet_until_ms;
    unsigned refused_quiet;   // refusals counted, not yet logged
    ucred last_refused;       // the last of them
    ctimer *refusal_timer;
    Conn *current;            // the connection whose request is being handled
    bool destroyed;           // ulkipc_destroy ran during a handler: free when it returns
    // Out of descriptors: the listener is suspended until the timer or a closing connection
    // resumes it. since_ms and failures describe the episode for its closing log line.
    bool accept_paused;
    ctimer *accept_timer;
    int64_t paused_since_ms;
    unsigned accept_failures;
};

// One accepted, permitted connection: reads one request, answers it, and closes.
struct Conn {
    Conn *next;
    ulkipc *ep;               // null once the endpoint went away
    csock *s;
    char sender[24];          // "pid<pid>", from SO_PEERCRED
    uint8_t head[ipc::kHeaderSize];
    size_t head_got;
    ipc::Header h;
    char *payload;            // h.length + 1 bytes once the header is in
    size_t payload_got;
    ctimer *idle;
    bool answered;            // the reply is queued and the stream is closing
    bool replied;             // aicmd_reply was called for this request
};

namespace ipc {

// Seconds a connection may take for its request and reply: ULKIPC_IDLE_SECONDS (tests shorten it).
extern unsigned idle_seconds;

// Queues the last line of the reply (fmt null: none) and lets the loop flush and close the stream.
void conn_finish(Conn *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The pid and uid of the process listening on endpoint name (for the log of a name that is taken);
// false when nobody answers at once.
bool endpoint_holder(const char *name, pid_t *pid, uid_t *uid);

// Handles a complete command or list request of conn (the service); writes the whole reply.
void serve_command(Conn *c, std::string_view line);
void serve_list(Conn *c);

}  // namespace ipc
