/* Packet sockets: a descriptor that carries whole frames or datagrams, turned into an event-loop
 * stream that reads one frame per readiness report into a Packet, and writes Packets at once or
 * through a bounded output queue. The Ethernet openers bind a raw packet socket to one interface
 * and attach a kernel filter.
 *
 * Ownership: every send call consumes its packet, whatever its result; a receive callback owns the
 * packet it gets; a capture hook only looks at the packet. The stream stays valid until its close
 * callback has run. */
#ifndef RUZOVIVIREVO_PACKETSOCK_H
#define RUZOVIVIREVO_PACKETSOCK_H

#include <stdint.h>
#include <sys/socket.h>

#include <ruzovivirevo/packet.h>

#ifdef __cplusplus
extern "C" {
#endif

struct csock; /* the event library's stream (ulkcsock/csock.h) */
struct sock_fprog;

/* Address of a sender or destination: the length in use, then room for any socket address. */
typedef struct packetsock_addr {
    uint32_t len;
    struct sockaddr_storage addr;
} packetsock_addr;

/* Encapsulation step, run on every received (rx 1) and every sent (rx 0) packet: the packet to go
 * on with (the same or a new one), or null after it freed the packet. */
typedef Packet *(*packetsock_trim_fn)(struct csock *s, Packet *p, int rx);
/* Receive callbacks: they own p. from is valid only during the call. */
typedef void (*packetsock_recv_fn)(struct csock *s, Packet *p);
typedef void (*packetsock_recv_from_fn)(struct csock *s, Packet *p, packetsock_addr *from);
/* Called with the stream's description when the stream closes. */
typedef void (*packetsock_close_fn)(struct csock *s, const char *desc);
/* Capture hook: every frame in its on-wire form; dir 0 received, 1 sent; status 0 passed, 1 given
 * up. It must neither keep nor free p. */
typedef void (*packetsock_rawcapture_fn)(struct csock *s, Packet *p, int dir, uint32_t capturetype, int status);
/* Takes a packet that a full output queue drops; it owns p. */
typedef void (*packetsock_qdrop_fn)(struct csock *s, Packet *p);

/* Wraps fd (which it takes over) as a packet socket reading rxsize-byte packets with rxreserve
 * extra bytes of headroom. recv_from, when given, replaces recv; one of them is required. The
 * stream, or null (fd is then closed). */
struct csock *packetsock_creat_ex(int fd, const char *name, uint32_t rxsize, uint32_t rxreserve,
                                  packetsock_trim_fn trim, packetsock_recv_from_fn recv_from, packetsock_recv_fn recv,
                                  packetsock_close_fn on_close, uint32_t capturetype);
/* packetsock_creat_ex without reserve and without recv_from. */
struct csock *packetsock_creat(int fd, const char *name, uint32_t rxsize, packetsock_trim_fn trim,
                               packetsock_recv_fn recv, packetsock_close_fn on_close, uint32_t capturetype);

/* Sends p (consumed in every case) to the destination (null or length 0: the descriptor's own).
 * 0 written, 1 queued (or dropped by the queue limit), -1 failed. */
int packetsock_sendto(struct csock *s, Packet *p, const struct sockaddr *to, socklen_t tolen);
/* packetsock_sendto to the address in the record (e.g. the one a recv_from callback got). */
int packetsock_send_to(struct csock *s, Packet *p, const packetsock_addr *to);
/* packetsock_sendto without a destination. */
int packetsock_send(struct csock *s, Packet *p);

/* Reads one frame and delivers it: 1 when a packet reached the receive callback, else 0. */
int packetsock_handle_one_packet(struct csock *s);

/* The caller's value kept with the packet socket. */
void packetsock_set_userdata(struct csock *s, void *data);
void *packetsock_get_userdata(struct csock *s);
/* Sets the capture hook (null switches it off). */
void packetsock_set_rawcapture(struct csock *s, packetsock_rawcapture_fn hook);
/* Lets the output queue keep at most limit packets (negative counts as 0; 0 after creation) and
 * hands the packets a full queue drops to qdrop (null: they are freed). Drops the excess now. */
void packetsock_set_outqueue(struct csock *s, int limit, packetsock_qdrop_fn qdrop);

/* Length in bytes of the header of ATM encapsulation code (1 to 6); 0 for any other code. */
int atmencap_len(int code);

/* Ethernet openers: a raw packet socket bound to interface ifname, whose receive callback gets
 * each frame from its Ethernet header on. The stream (named ifname), or null with nothing left
 * open. protocol is in network byte order. */
/* The caller's protocol and filter program (null: none). */
struct csock *packetsock_open_ether_filter(const char *ifname, uint16_t protocol, const struct sock_fprog *prog,
                                    packetsock_recv_fn recv, packetsock_close_fn on_close);
/* The caller's protocol, no filter. */
struct csock *packetsock_open_ethertype(const char *ifname, uint16_t protocol, packetsock_recv_fn recv,
                                 packetsock_close_fn on_close);
/* Every frame, no filter. */
struct csock *packetsock_open_ether_raw(const char *ifname, packetsock_recv_fn recv, packetsock_close_fn on_close);
/* IPv4, PPPoE session, ARP and PPPoE discovery frames. */
struct csock *packetsock_open_ether(const char *ifname, packetsock_recv_fn recv, packetsock_close_fn on_close);
/* IPv4 and ARP frames. */
struct csock *packetsock_open_etherip(const char *ifname, packetsock_recv_fn recv, packetsock_close_fn on_close);
/* PPPoE session and discovery frames. */
struct csock *packetsock_open_pppoe(const char *ifname, packetsock_recv_fn recv, packetsock_close_fn on_close);
/* VLAN-tagged frames (tag in the frame or taken off by the kernel). */
struct csock *packetsock_open_ethervlan(const char *ifname, packetsock_recv_fn recv, packetsock_close_fn on_close);
/* Untagged frames. */
struct csock *packetsock_open_etheruntagged(const char *ifname, packetsock_recv_fn recv, packetsock_close_fn on_close);
/* CFM frames, untagged or behind one tag. */
struct csock *packetsock_open_ethervlancfm(const char *ifname, packetsock_recv_fn recv, packetsock_close_fn on_close);
/* Ethernet OAM frames, untagged or behind one tag. */
struct csock *packetsock_open_ethervlanefm(const char *ifname, packetsock_recv_fn recv, packetsock_close_fn on_close);
/* Frames of VLAN vid (low 12 bits). */
struct csock *packetsock_open_ethervlan_id(const char *ifname, int vid, packetsock_recv_fn recv,
                                          packetsock_close_fn on_close);
/* IPv4 UDP frames to port (host order) that are not later fragments; stream named "ifname:udp:port". */
struct csock *packetsock_open_udp(const char *ifname, uint16_t port, packetsock_recv_fn recv,
                                  packetsock_close_fn on_close);

/* ATM permanent virtual circuit (AAL5) vpi/vci on any interface, with traffic class (1 UBR, 2 CBR,
 * 3 VBR; the cell rate pcr counts for CBR and VBR only) and a 1528-byte SDU both ways; name is for
 * messages, encap and the last argument are not used. The connected descriptor, or -1. */
int open_atmpvc(const char *name, int vpi, int vci, int encap, uint8_t traffic_class, int pcr, int unused);
/* The circuit as a packet socket named name whose packets carry the header of encapsulation code
 * encap (1 to 6, see atmencap_len; other codes: null after the circuit was opened and closed). A
 * send that meets EPIPE (the circuit went down) calls on_epipe instead of closing the stream. The
 * stream, or null. */
struct csock *packetsock_open_atmpvc(const char *name, int vpi, int vci, int encap, uint8_t traffic_class, int pcr,
                                     int unused, packetsock_recv_fn recv, packetsock_close_fn on_epipe,
                                     packetsock_close_fn on_close);

/* tun/tap openers: create (or attach to) device ifname, set its transmit queue length (at least 10),
 * IPv4 address and netmask (network byte order; 0: not set) and bring it up. The tap carries
 * Ethernet frames and the tun IP packets, each behind the 4-byte packet-information header, which
 * receivers get and senders must put in front; the tun_nopi carries bare IP packets. The stream
 * (named ifname), or null with nothing left open. */
struct csock *packetsock_open_tap(const char *ifname, uint32_t addr, uint32_t netmask, int qlen,
                                  packetsock_recv_fn recv, packetsock_close_fn on_close);
struct csock *packetsock_open_tun(const char *ifname, uint32_t addr, uint32_t netmask, int qlen,
                                  packetsock_recv_fn recv, packetsock_close_fn on_close);
struct csock *packetsock_open_tun_nopi(const char *ifname, uint32_t addr, uint32_t netmask, int qlen,
                                       packetsock_recv_fn recv, packetsock_close_fn on_close);

/* Attaches prog to the stream's socket, or removes its filter when prog is null. 0 or -1. */
int packetsock_ether_set_filter(struct csock *s, const struct sock_fprog *prog);
/* on nonzero: VLAN tags the kernel took off are put back into received frames. 0 or -1. */
int packet_ether_enable_vlan_header(struct csock *s, uint8_t on);

#ifdef __cplusplus
}
#endif

#endif
