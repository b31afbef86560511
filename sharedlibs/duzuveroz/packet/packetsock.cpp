// The packet socket core: one frame per readiness report into a Packet, sends written at once or
// kept in a bounded output queue until the descriptor is writable, and the callbacks given to the
// event loop.
//
// Re-entry: a capture hook, qdrop or receive callback may close the stream. Every entry point that
// runs such a callback and then touches the record first enters the stream's user slot
// (cbcontext_set): the record stays readable until cbcontext_restore, and an emptied slot tells
// that the socket is gone.
#include "packet/packetsock.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <ulkcsock.h>

#include "export.h"
#include "uniquefd.h"

// The sender record as the 32-bit target lays it out: a 32-bit length, then 128 bytes.
static_assert(sizeof(void *) != 4 || (offsetof(packetsock_addr, addr) == 4 && sizeof(packetsock_addr) == 132));

namespace ruz {
namespace {

// The record behind the stream's user slot: the packet socket first, so the slot names both.
struct Record {
    packetsock ps;
    bool sock;      // the descriptor is a socket: read with recv, the kernel's shorter path
    bool datagram;  // a datagram or packet socket: a 0-byte read is an empty datagram, not the end
};
static_assert(offsetof(Record, ps) == 0);

bool is_socket(const packetsock *ps) { return reinterpret_cast<const Record *>(ps)->sock; }
bool is_datagram(const packetsock *ps) { return reinterpret_cast<const Record *>(ps)->datagram; }

bool datagram_socket(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return false;
    return type == SOCK_DGRAM || type == SOCK_RAW || type == SOCK_PACKET;
}

const char kRecvName[] = "packetsock_handle_one_packet";
const char kWriteName[] = "packetsock_writepkt";

int dbg_packetsock = -1;
int dbg_trace = -1;

// The trace dump has its own frame so that the 4 KiB text costs nothing while tracing is off.
__attribute__((noinline)) void trace_dump(const csock *s, const char *what, const Packet *p) {
    char text[4096];
    uhexdump(p->data, p->len, text, sizeof text);
    debugmsg("%s: %s %u bytes\n%s", csock_desc(s), what, p->len, text);
}

void trace(const csock *s, const char *what, const Packet *p) {
    if (debug_handle_value(dbg_trace)) trace_dump(s, what, p);
}

// Frees a packet's saved destination; the packet then goes to its own descriptor's peer.
void drop_toaddr(Packet *p) {
    if (p->info.toaddr) slab_cbcontext_free(p->info.toaddr, __FILE__, __LINE__);
    p->info.toaddr = nullptr;
    p->info.toaddrlen = 0;
}

void capture(csock *s, const packetsock *ps, Packet *p, int dir, int status) {
    if (ps->rawcapture) ps->rawcapture(s, p, dir, ps->capturetype, status);
}

Packet *queue_pop(packetsock *ps) {
    Packet *p = ps->qhead;
    ps->qhead = p->next;
    if (!ps->qhead) ps->qtail = nullptr;
    p->next = nullptr;
    ps->qcount--;
    ps->qbytes -= p->len;
    return p;
}

void queue_free(packetsock *ps) {
    while (ps->qhead) {
        Packet *p = queue_pop(ps);
        drop_toaddr(p);
        PacketFree(p);
    }
}

// Drops from the head while the queue holds more than its limit. A hook that closes the stream
// empties the queue (close callback), which ends the loop.
void queue_trim_to_limit(csock *s, packetsock *ps) {
    while (ps->qcount > ps->qlimit && ps->qhead) {
        Packet *p = queue_pop(ps);
        drop_toaddr(p);
        capture(s, ps, p, 1, 1);
        if (ps->qdrop)
            ps->qdrop(s, p);
        else
            PacketFree(p);
    }
}

int queue_packet(csock *s, packetsock *ps, Packet *p) {
    p->next = nullptr;
    if (ps->qtail)
        ps->qtail->next = p;
    else
        ps->qhead = p;
    ps->qtail = p;
    ps->qcount++;
    ps->qbytes += p->len;
    queue_trim_to_limit(s, ps);
    if (ps->qhead && s->user == ps) csock_fd_blocking(s);
    return 1;
}

// Writes p (consumed): 0 written, 1 queued, -1 given up.
int writepkt(csock *s, packetsock *ps, Packet *p) {
    ssize_t r;
    if (p->info.toaddr && p->info.toaddrlen)
        r = sendto(s->fd, p->data, p->len, MSG_DONTWAIT, static_cast<const sockaddr *>(p->info.toaddr),
                   p->info.toaddrlen);
    else if (is_socket(ps))
        r = send(s->fd, p->data, p->len, 0);
    else
        r = write(s->fd, p->data, p->len);
    if (r >= 0 && static_cast<size_t>(r) == p->len) {
        capture(s, ps, p, 1, 0);
        drop_toaddr(p);
        PacketFree(p);
        s->tx_packets++;
        s->tx_bytes += static_cast<unsigned long>(r);
        return 0;
    }
    if (r >= 0) {
        errmsg("%s: %s: incomplete write (%u of %u)", csock_desc(s), kWriteName, static_cast<unsigned>(r), p->len);
        drop_toaddr(p);
        capture(s, ps, p, 1, 1);
        PacketFree(p);
        return -1;
    }
    switch (errno) {
    case EINTR:
    case EAGAIN:
        return queue_packet(s, ps, p);
    case ENOMEM:
    case ENOBUFS:
        syserror("%s: %s: queueing packet", csock_desc(s), kWriteName);
        return queue_packet(s, ps, p);
    case EPIPE:
        drop_toaddr(p);
        capture(s, ps, p, 1, 1);
        PacketFree(p);
        if (ps->on_epipe)
            ps->on_epipe(s, csock_desc(s));
        else
            csock_abort(s, 0);
        return -1;
    default:
        syserror("%s: %s: write failed", csock_desc(s), kWriteName);
        drop_toaddr(p);
        capture(s, ps, p, 1, 1);
        PacketFree(p);
        csock_abort(s, 0);
        return -1;
    }
}

// What the control messages of one datagram asked for: a VLAN tag to put back into the frame.
struct VlanTag {
    bool present = false;
    uint16_t tpid = 0;
    uint16_t tci = 0;
};

void read_cmsgs(csock *s, msghdr *msg, VlanTag *vlan) {
    for (cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        const size_t dlen = c->cmsg_len - CMSG_LEN(0);
        const unsigned char *d = CMSG_DATA(c);
        if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_PKTINFO && dlen >= sizeof(in_pktinfo)) {
            in_pktinfo pi;
            memcpy(&pi, d, sizeof pi);
            s->pi_ifindex = pi.ipi_ifindex;
            s->pi_family = AF_INET;
            s->pi_port = s->port;
            s->pi_dst = inaddr{};
            s->pi_dst.family = AF_INET;
            memcpy(s->pi_dst.addr, &pi.ipi_addr, 4);
        } else if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_2292PKTINFO && dlen >= sizeof(in6_pktinfo)) {
            in6_pktinfo pi;
            memcpy(&pi, d, sizeof pi);
            s->pi_ifindex = static_cast<int>(pi.ipi6_ifindex);
            s->pi_family = AF_INET6;
            s->pi_port = s->port;
            s->pi_dst.family = AF_INET6;
            memcpy(s->pi_dst.addr, &pi.ipi6_addr, 16);
            s->pi_scope = pi.ipi6_ifindex;
        } else if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA && dlen >= sizeof(tpacket_auxdata)) {
            tpacket_auxdata aux;
            memcpy(&aux, d, sizeof aux);
            if (aux.tp_status & TP_STATUS_VLAN_VALID) {
                vlan->present = true;
                vlan->tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux.tp_vlan_tpid : 0x8100;
                vlan->tci = aux.tp_vlan_tci;
            }
        } else {
            errmsg("packetsock_handle_one_packet: %s: got cmsg_level %d cmsg_type %d ???", csock_desc(s),
                   c->cmsg_level, c->cmsg_type);
        }
    }
}

// Puts a tag back behind the two addresses: 4 bytes from the headroom, never a copy of the frame.
Packet *insert_vlan_tag(Packet *p, const VlanTag &tag) {
    p = PacketReSize(p, 4, 0);
    if (!p) return nullptr;
    memmove(p->data, p->data + 4, 12);
    p->data[12] = static_cast<uint8_t>(tag.tpid >> 8);
    p->data[13] = static_cast<uint8_t>(tag.tpid);
    p->data[14] = static_cast<uint8_t>(tag.tci >> 8);
    p->data[15] = static_cast<uint8_t>(tag.tci);
    return p;
}

int receive_one(csock *s, packetsock *ps) {
    Packet *p = PacketMalloc(static_cast<int>(ps->rxsize));
    if (!p) {
        errmsg("%s: %s: packet alloc failed", csock_desc(s), kRecvName);
        return 0;
    }
    if (ps->rxreserve) {
        p = PacketReSize(p, -static_cast<int>(ps->rxreserve), 0);
        if (!p) {  // a reserve larger than the packet
            errmsg("%s: %s: packet resize failed", csock_desc(s), kRecvName);
            return 0;
        }
    }

    // The room is all of the buffer behind the data, not only rxsize - rxreserve: with the
    // openers' reserve of 6 it still takes the 1556 bytes their filters keep. A longer frame is
    // cut to the bytes received, so no byte that was never written reaches the receiver.
    const size_t room = static_cast<size_t>(p->buf + p->size - p->data);
    packetsock_addr from;  // zeroed on the paths that fill it: the receiver never sees a stray byte
    VlanTag vlan;
    ssize_t r;
    if (s->pktinfo || ps->auxdata) {
        memset(&from, 0, sizeof from);
        union {
            cmsghdr align;
            unsigned char bytes[512];
        } control;
        memset(&control, 0, sizeof control);
        iovec iov{p->data, room};
        msghdr msg{};
        msg.msg_name = &from.addr;
        msg.msg_namelen = sizeof from.addr;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.bytes;
        msg.msg_controllen = sizeof control.bytes;
        r = recvmsg(s->fd, &msg, MSG_TRUNC);
        if (r > 0) {
            from.len = from.addr.ss_family == AF_INET ? 16 : 28;
            read_cmsgs(s, &msg, &vlan);
        }
    } else if (ps->recv_from) {
        memset(&from, 0, sizeof from);
        socklen_t alen = sizeof from.addr;
        r = recvfrom(s->fd, p->data, room, MSG_TRUNC, reinterpret_cast<sockaddr *>(&from.addr), &alen);
        from.len = alen;
    } else if (is_socket(ps)) {
        r = recv(s->fd, p->data, room, 0);
    } else {
        r = read(s->fd, p->data, room);
    }

    // Anyone who can reach a datagram socket can send it an empty datagram: that is no end of
    // file, the socket goes on.
    if (r == 0 && is_datagram(ps)) {
        ps->rxempty++;
        PacketFree(p);
        return 0;
    }
    if (r <= 0) {
        if (r == 0) {
            csock_close(s, 0);
        } else {
            switch (errno) {
            case EAGAIN:
                break;
            case ENETRESET:
            case ECONNABORTED:
            case ECONNRESET:
            case ESHUTDOWN:
            case ETIMEDOUT:
                csock_abort(s, 0);
                break;
            default:
                syserror("%s: %s: read failed", csock_desc(s), kRecvName);
                csock_abort(s, 0);
                break;
            }
        }
        PacketFree(p);
        return 0;
    }

    size_t got = static_cast<size_t>(r) < room ? static_cast<size_t>(r) : room;
    if (vlan.present) {
        p = insert_vlan_tag(p, vlan);
        if (!p) {
            errmsg("%s: %s: packet resize failed", csock_desc(s), kRecvName);
            return 0;
        }
        got += 4;
    }
    p = PacketReSize(p, 0, static_cast<int>(got) - static_cast<int>(p->len));
    if (!p) {
        errmsg("%s: %s: packet resize failed", csock_desc(s), kRecvName);
        return 0;
    }

    capture(s, ps, p, 0, 0);
    if (s->user != ps) {  // the hook closed the stream
        PacketFree(p);
        return 0;
    }
    if (ps->trim) {
        p = ps->trim(s, p, 1);
        if (!p) {
            errmsg("%s: %s: packet trim failed", csock_desc(s), kRecvName);
            return 0;
        }
    }
    trace(s, "received", p);
    s->rx_packets++;
    s->rx_bytes += p->len;
    if (ps->recv_from)
        ps->recv_from(s, p, &from);
    else
        ps->recv(s, p);
    return 1;
}

// The loop has entered the stream's slot around this call: the record is held already.
void on_readable(csock *s, void *user) { receive_one(s, static_cast<packetsock *>(user)); }

// Writes the queue out from its head until a write does not complete; a packet that meets a full
// kernel queue again goes to the tail.
void on_writable(csock *s, void *) {
    if (!cbcontext_set(&s->user)) return;
    auto *ps = static_cast<packetsock *>(s->user);
    while (s->user == ps && ps->qhead) {
        if (writepkt(s, ps, queue_pop(ps)) != 0) break;
    }
    cbcontext_restore(&s->user);
}

void on_exception(csock *s, void *) { errmsg("%s: execption", csock_desc(s)); }

void on_discard(csock *, void *user) { queue_free(static_cast<packetsock *>(user)); }

void on_closed(csock *s, void *user) {
    auto *ps = static_cast<packetsock *>(user);
    if (ps->on_close) ps->on_close(s, csock_desc(s));
    queue_free(ps);
    slab_cbcontext_free(ps, __FILE__, __LINE__);
}

// Enters the stream's slot for a call that may run callbacks; null (and a bug message naming fn)
// when there is no live packet socket.
packetsock *enter(csock *s, const char *fn) {
    if (!s || !cbcontext_set(&s->user)) {
        bugmsg("%s: cbctx not found", fn);
        return nullptr;
    }
    return static_cast<packetsock *>(s->user);
}

packetsock *lookup(const csock *s, const char *fn) {
    packetsock *ps = packetsock_of(s);
    if (!ps) bugmsg("%s: cbctx not found", fn);
    return ps;
}

}  // namespace

void packetsock_debug_handles() {
    if (dbg_packetsock < 0) dbg_packetsock = debug_gethandle("packetsock");
    if (dbg_trace < 0) dbg_trace = debug_gethandle("packetsocktrace");
}

}  // namespace ruz

using ruz::packetsock;

extern "C" RUZ_EXPORT csock *packetsock_creat_ex(int fd, const char *name, uint32_t rxsize, uint32_t rxreserve,
                                                 packetsock_trim_fn trim, packetsock_recv_from_fn recv_from,
                                                 packetsock_recv_fn recv, packetsock_close_fn on_close,
                                                 uint32_t capturetype) {
    ruz::packetsock_debug_handles();
    // The descriptor is ours from here, whatever becomes of the socket.
    ruz::UniqueFd owned(fd);
    // Every frame is handed on, so a socket nobody receives from is refused instead of crashing on
    // its first frame.
    if (!recv_from && !recv) {
        bugmsg("%s: no receive callback", "packetsock_creat");
        return nullptr;
    }
    auto *rec = static_cast<ruz::Record *>(slab_dcalloc(1, sizeof(ruz::Record), __FILE__, __LINE__));
    if (!rec) {
        errmsg("%s: alloc packetsock failed", "packetsock_creat");
        return nullptr;
    }
    struct stat st;
    rec->sock = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    rec->datagram = rec->sock && ruz::datagram_socket(fd);
    packetsock *ps = &rec->ps;
    ps->rxsize = rxsize;
    ps->rxreserve = rxreserve;
    ps->trim = trim;
    ps->recv_from = recv_from;
    ps->recv = recv_from ? nullptr : recv;
    ps->on_close = on_close;
    ps->capturetype = capturetype;
    csock *s = csock_add_fd(fd, name, ruz::on_readable, ruz::on_writable, ruz::on_exception, ruz::on_discard,
                            ruz::on_closed, ps);
    if (!s) {
        errmsg("%s: csock_add_fd failed", "packetsock_creat");
        slab_cbcontext_free(ps, __FILE__, __LINE__);
        return nullptr;
    }
    // The stream owns the descriptor now.
    static_cast<void>(owned.release());
    return s;
}

extern "C" RUZ_EXPORT csock *packetsock_creat(int fd, const char *name, uint32_t rxsize, packetsock_trim_fn trim,
                                              packetsock_recv_fn recv, packetsock_close_fn on_close,
                                              uint32_t capturetype) {
    return packetsock_creat_ex(fd, name, rxsize, 0, trim, nullptr, recv, on_close, capturetype);
}

extern "C" RUZ_EXPORT int packetsock_sendto(csock *s, Packet *p, const struct sockaddr *to, socklen_t tolen) {
    if (!s) {
        errmsg("packetsock_sendto called with NULL socket");
        PacketFree(p);
        return -1;
    }
    p->info.toaddr = nullptr;
    p->info.toaddrlen = 0;
    if (to && tolen) {
        void *copy = slab_dmalloc(tolen, __FILE__, __LINE__);
        if (!copy) {
            errmsg("packetsock_sendto cannot save toaddr");
            PacketFree(p);
            return -1;
        }
        memcpy(copy, to, tolen);
        p->info.toaddr = copy;
        p->info.toaddrlen = tolen;
    }
    if (!cbcontext_set(&s->user)) {
        errmsg("packetsock_sendto: psock not longer valid");
        ruz::drop_toaddr(p);
        PacketFree(p);
        return -1;
    }
    auto *ps = static_cast<packetsock *>(s->user);
    ruz::trace(s, "sending", p);
    if (ps->trim) {
        void *saved = p->info.toaddr;  // the step frees the packet when it fails, not the copy
        p = ps->trim(s, p, 0);
        if (!p) {
            errmsg("%s: %s: packet trim failed", csock_desc(s), "packetsock_sendto");
            slab_cbcontext_free(saved, __FILE__, __LINE__);
            cbcontext_restore(&s->user);
            return -1;
        }
    }
    int r = ruz::writepkt(s, ps, p);
    cbcontext_restore(&s->user);
    return r;
}

extern "C" RUZ_EXPORT int packetsock_send_to(csock *s, Packet *p, const packetsock_addr *to) {
    if (!to) return packetsock_sendto(s, p, nullptr, 0);
    const socklen_t len = to->len < sizeof to->addr ? to->len : static_cast<socklen_t>(sizeof to->addr);
    return packetsock_sendto(s, p, reinterpret_cast<const sockaddr *>(&to->addr), len);
}

extern "C" RUZ_EXPORT int packetsock_send(csock *s, Packet *p) { return packetsock_sendto(s, p, nullptr, 0); }

extern "C" RUZ_EXPORT int packetsock_handle_one_packet(csock *s) {
    packetsock *ps = ruz::enter(s, "packetsock_handle_one_packet");
    if (!ps) return 0;
    int r = ruz::receive_one(s, ps);
    cbcontext_restore(&s->user);
    return r;
}

extern "C" RUZ_EXPORT void packetsock_set_userdata(csock *s, void *data) {
    if (packetsock *ps = ruz::lookup(s, "packetsock_set_userdata")) ps->userdata = data;
}

extern "C" RUZ_EXPORT void *packetsock_get_userdata(csock *s) {
    packetsock *ps = ruz::lookup(s, "packetsock_get_userdata");
    return ps ? ps->userdata : nullptr;
}

extern "C" RUZ_EXPORT void packetsock_set_rawcapture(csock *s, packetsock_rawcapture_fn hook) {
    if (packetsock *ps = ruz::lookup(s, "packetsock_set_rawcapture")) ps->rawcapture = hook;
}

extern "C" RUZ_EXPORT void packetsock_set_outqueue(csock *s, int limit, packetsock_qdrop_fn qdrop) {
    packetsock *ps = ruz::enter(s, "packetsock_set_outqueue");
    if (!ps) return;
    ps->qlimit = limit < 0 ? 0 : limit;
    ps->qdrop = qdrop;
    ruz::queue_trim_to_limit(s, ps);
    cbcontext_restore(&s->user);
}
