// The per-thread generic netlink client: its context, the family and request records, and the
// internal operations shared by its sources.
#pragma once

#include <stdint.h>

#include <linux/netlink.h>
#include <ulkcsock.h>

#include "nl/nlattr.h"
#include "nl/transport.h"
#include "nl/record.h"
#include <ruzovivirevo/genetlink.h>

namespace ruz {

// Source tag of every record of the client (allocation, check and release).
constexpr const char *kGenlSource = "sharedlibs/duzuveroz/genetlink";

// Family and group names: at most 16 characters (the kernel's own are shorter).
constexpr size_t kGenlNameLen = 16;

// One generic netlink family, in the order first announced. id is 0 while the kernel has withdrawn
// the family: the kernel gives ids from 16 up, so 0 matches no message, and the record with its
// handler waits for the family to be announced again.
struct ge_family {
    uint32_t magic;
    ge_family *next;
    uint32_t id;
    char name[kGenlNameLen + 1];
    uint32_t version;
    uint32_t hdrsize;
    uint32_t maxattr;
    uint32_t mcast_id;                    // the family's first multicast group; 0 if none
    char mcast_name[kGenlNameLen + 1];    // its name; empty if none
    genetlink_nlmsg_handler handler;      // null until registered
};
inline constexpr RecordType kGeFamily{"ge_family_validate", "genetlink: ge_family magic overwritten 0x%lx: %s",
                                      __LINE__, kGenlSource};

// A request sent with an acknowledgement wanted and not answered yet.
struct ge_sentreq {
    uint32_t magic;
    ge_sentreq *next;
    nlmsghdr request;  // the request's header as sent
    char *text;       // owned description, for the error message
};
inline constexpr RecordType kGeSentreq{"ge_sentreq_validate", "genetlink: ge_sentreq magic overwritten 0x%lx: %s",
                                       __LINE__, kGenlSource};

// The block of the generic netlink key: zero when a thread first uses it. What the socket lost
// (enobufs, msg_trunc) counts as on the route engine's sockets.
struct genetlink_ctx : nl::LossCounters {
    csock *stream;       // null while no socket is open
    uint32_t portid;     // assigned by the kernel at bind time
    uint32_t seq;        // last sequence number used
    ge_family *families;
    ge_sentreq *requests;  // oldest first
    // Set by genetlink_exit until the stream is gone: nothing more is read from a socket whose
    // tables were just emptied.
    uint8_t closing;
    uint8_t reading;       // genetlink_read is walking a datagram of recv_buf
    uint8_t *recv_buf;     // grows to the largest datagram read; freed by genetlink_exit
    size_t recv_bufsize;
};

// The calling thread's context; null when its block cannot be made.
genetlink_ctx *genetlink_ctx_get();

// Requests (request.cpp): remember before sending (0, or -1 logged), forget by the echoed
// sequence number and port id (the record, unlinked and still owned by the caller, or null), free.
[[nodiscard]] int ge_sentreq_remember(genetlink_ctx *ctx, const nlmsghdr &header, const char *text);
[[nodiscard]] ge_sentreq *ge_sentreq_take(genetlink_ctx *ctx, uint32_t seq, uint32_t portid);
void ge_sentreq_free(ge_sentreq *r);

// The family table (family.cpp): a controller message that announces (CTRL_CMD_NEWFAMILY) or
// withdraws (CTRL_CMD_DELFAMILY) a family; false when it does not qualify as one and goes to the
// handlers like any other message. The family whose messages carry type, or null.
bool ge_family_ctrl_msg(genetlink_ctx *ctx, const nl::Msg &msg);
ge_family *ge_family_by_id(genetlink_ctx *ctx, uint16_t type);
void ge_families_free(genetlink_ctx *ctx);

// The receive function, the stream's read callback: called by the event loop with (stream, null),
// it reads at most 4 datagrams (each whole, whatever its length); genetlink_poll calls it with (stream, stream) to read until the
// socket is empty.
void genetlink_read(csock *stream, void *user);
// Walks and dispatches the messages of one datagram; name is the stream's description for the
// log. The receive function calls it; tests and the fuzz target feed it directly.
void genetlink_dispatch_datagram(genetlink_ctx *ctx, const char *name, nl::Bytes datagram);

}  // namespace ruz
