// The netlink transport under every family (route netlink, generic netlink): opening a socket with
// its receive buffer, reading one datagram from the kernel into a buffer that grows to fit it,
// decoding the kernel's acknowledgements, errors and dump ends, and sending a built request.
// The families keep their own texts for what they open, and their own walks and records.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <span>

#include <linux/netlink.h>
#include <ulkcsock.h>

#include "nl/nlattr.h"
#include "uniquefd.h"

namespace ruz::nl {

// What a socket lost: datagrams the kernel dropped because the socket's queue was full (the read
// failed with ENOBUFS), and datagrams cut because no buffer could be had to hold them whole.
struct LossCounters {
    unsigned long enobufs;
    unsigned long msg_trunc;
};

// A netlink socket to open. who and what name it in the logs: "<who>: socket(<what>) failed",
// "<who>: bind(<what>) failed".
struct OpenRequest {
    int protocol;     // NETLINK_ROUTE, NETLINK_GENERIC
    uint32_t groups;  // the legacy group mask of the bind
    // The value given to SO_RCVBUF (the kernel doubles it); 0 keeps the system's default.
    int rcvbuf;
    // SO_RCVBUFFORCE first, which may pass the system's limit; refused without CAP_NET_ADMIN
    // (EPERM), it falls back to SO_RCVBUF without a word. A failure of both is logged
    // "<who>: setsockopt(<what>,SO_RCVBUFFORCE,%d) failed" and the socket is opened all the same.
    // Without force, a failure of SO_RCVBUF is logged "<who>: set setsockopt(SO_RCVBUF,%d) failed"
    // and the open fails.
    bool force;
    const char *who;
    const char *what;
};

struct OpenedSocket {
    UniqueFd fd;      // closed on failure
    uint32_t portid;  // assigned by the kernel at bind time
    int rcvbuf;       // SO_RCVBUF read back (with force; "<who>: getsockopt(<what>,SO_RCVBUF) failed" logged)
};

// Opens, sets up and binds a netlink socket; fd is empty on failure (logged).
[[nodiscard]] OpenedSocket open_socket(const OpenRequest &req);
// Hands the socket to the event loop under name; null on failure, logged
// "<who>: csock_add_fd(<what>) failed" (the descriptor is closed).
[[nodiscard]] csock *attach(UniqueFd fd, const OpenRequest &req, const char *name, csock_cb readable, csock_cb gone, void *user);

// The receive buffer of a socket (or of several read one at a time): a slab block (or null while
// size is 0) that grows to the largest datagram read, allocated under source. The owner frees data.
// It never grows to less than kRecvBufMin: the kernel fills the datagrams of a dump up to the
// length of the reads it sees, and drops a message longer than that from the dump.
//
// With peek_first every datagram is looked at before it is read, so that none is ever cut while
// memory lasts: two system calls a datagram, for sockets whose losses nothing can repair (the
// answers of generic netlink). Without it a datagram is read at once and one longer than the
// buffer comes cut (counted; the buffer then grows for the next): one system call a datagram,
// for the route engine, which reads the kernel's state again after any loss.
constexpr size_t kRecvBufMin = 32768;
struct RecvBuffer {
    uint8_t *&data;
    size_t &size;
    const char *source;
    bool peek_first = false;
};

enum class RecvStatus {
    kData,     // datagram holds one datagram of the kernel
    kSkipped,  // a datagram not from the kernel, or with a bad sender address: read the next
    kEmpty,    // nothing more to read (EAGAIN)
    kEof,      // the socket reads end of file ("%s: recvmsg EOF" logged): the caller closes it
    kFailed,   // another error, in error ("%s: recvmsg" logged; ENOBUFS counted)
};

struct Received {
    RecvStatus status;
    Bytes datagram;
    int error;
    // The datagram was longer than the buffer (and, with peek_first, than any buffer that could be
    // had): what arrived is in datagram
    // ("%s: error: message truncated" logged, counted in msg_trunc).
    bool truncated;
};

// Reads one datagram from stream (retried on EINTR) and counts it in the stream's counters. Only
// the kernel (port id 0) is heard: another socket can send to ours. name is the socket's name in
// the logs.
[[nodiscard]] Received recv_datagram(csock *stream, const char *name, RecvBuffer buf, LossCounters &loss);

// An NLMSG_ERROR message (an acknowledgement when error is 0):
//   | nlmsghdr | int -errno | the request's nlmsghdr [rest of the request] | [extended ack TLVs] |
// The rest of the request is there unless NLM_F_CAPPED; the TLVs only with NLM_F_ACK_TLVS, when the
// socket asked for them (NETLINK_EXT_ACK).
struct ErrorMsg {
    int error;               // a positive errno, 0 for an acknowledgement
    nlmsghdr request;        // the header of the request answered
    const char *ext_text;    // the kernel's NLMSGERR_ATTR_MSG text, or null
};
// False when the message is too short to hold an error number and a request header.
[[nodiscard]] bool decode_error(const Msg &msg, ErrorMsg &out);
// The error the kernel puts in an NLMSG_DONE (0 when it carries none): a positive errno.
int done_error(const Msg &msg);

// Sends message to the kernel without blocking (retried on EINTR) and counts it in the stream's
// counters. The bytes sent, or -1 with errno.
ssize_t send_message(csock *stream, std::span<const uint8_t> message);

}  // namespace ruz::nl
