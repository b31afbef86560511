// The packet socket's private record, shared by the core, the openers and the encapsulation steps.
#pragma once

#include <linux/atm.h>
#include <stdint.h>

#include <ruzovivirevo/packetsock.h>
#include <ulkcsock/csock.h>

struct sock_filter;

namespace ruz {

// Kept in the stream's user slot from creation until the stream closes; the slot is emptied when
// the record is freed, which is how a late send finds out that the socket is gone.
struct packetsock {
    int32_t qcount;   // packets in the output queue
    uint32_t qbytes;  // sum of their len
    Packet *qhead;    // linked through Packet::next
    Packet *qtail;
    uint32_t rxsize;     // length given to PacketMalloc for every read
    uint32_t rxreserve;  // extra headroom taken off every fresh receive packet
    uint8_t auxdata;     // receive with recvmsg and put VLAN tags back (PACKET_AUXDATA)
    void *userdata;
    packetsock_trim_fn trim;
    packetsock_recv_fn recv;
    packetsock_recv_from_fn recv_from;
    packetsock_close_fn on_epipe;  // replaces the abort on EPIPE (ATM PVCs)
    packetsock_close_fn on_close;
    packetsock_rawcapture_fn rawcapture;
    uint32_t capturetype;
    int32_t qlimit;
    packetsock_qdrop_fn qdrop;
    uint32_t rxempty;  // empty datagrams read and dropped
};

// The record of a live packet socket, or null (no stream, or closed).
inline packetsock *packetsock_of(const csock *s) { return s ? static_cast<packetsock *>(s->user) : nullptr; }

// Fetches the "packetsock" and "packetsocktrace" debug handles once per process.
void packetsock_debug_handles();

// The encapsulation step of ATM encapsulation code, or null for the codes without a header.
packetsock_trim_fn packetsock_encap_trim(int code);

// The quality of service an ATM circuit is opened with.
atm_qos atmpvc_qos(uint8_t traffic_class, int pcr);
// What an ATM packet socket of encapsulation code does: its step (null: none) and capture type.
struct AtmEncapChoice {
    packetsock_trim_fn trim;
    uint32_t capturetype;
};
// The choice for codes 1 to 6; false for any other code.
bool atmpvc_encap(int code, AtmEncapChoice *out);

// The openers' nine kernel programs, 0 to 8. Programs 0 (UDP port) and 5 (VLAN id) are templates
// that their openers write before attaching, so they stay writable and keep the last value.
extern struct sock_fprog packetsock_fprogs[9];
// The instructions written into the templates.
constexpr int kUdpPortInsn = 8;
constexpr int kVlanIdInsn[2] = {4, 9};
// What every program returns for a frame it accepts: the bytes the kernel keeps of it.
constexpr uint32_t kFilterKeep = 1556;

}  // namespace ruz
