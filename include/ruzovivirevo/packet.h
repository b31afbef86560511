/* Packet buffers: one frame or datagram with room in front of it and behind it, so that an
 * encapsulation header can be put on or taken off without copying.
 *
 * Ownership passes with the pointer: whoever holds a Packet frees it, and PacketReSize and
 * PacketReAlloc consume the packet they are given (use only the pointer they return). Packets and
 * the allocated-packet counter belong to the thread running the event loop; nothing here locks. */
#ifndef RUZOVIVIREVO_PACKET_H
#define RUZOVIVIREVO_PACKET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Information that travels with the data when PacketReSize moves it into a new packet. */
typedef struct PacketInfo {
    void *toaddr;       /* saved copy of a send's destination address (set and cleared by the
                           packet socket; freed by whoever saved it, never by PacketFree) */
    uint32_t toaddrlen; /* length of that copy */
    uint32_t rest[7];   /* for callers */
} PacketInfo;

/* The header; the buffer follows it in the same allocation. Invariant: buf <= data and
 * data + len <= buf + size. A new packet has 64 bytes of headroom (data - buf) and a buffer of
 * max(length, 128) + 96 bytes, whose bytes are not initialised. */
typedef struct Packet {
    struct Packet *next; /* queue link; null when in no queue */
    uint32_t len;        /* data bytes */
    uint32_t size;       /* buffer bytes */
    uint8_t *data;       /* first data byte, inside the buffer */
    uint8_t *buf;        /* first buffer byte, right behind this header */
    PacketInfo info;     /* carried over by PacketReSize */
    uint32_t user;       /* for callers; carried over by PacketReSize */
    uint8_t reserved[8]; /* never carried over */
    int8_t tag1;         /* tags for callers, carried over by PacketReSize and PacketReAlloc */
    int8_t tag2;
    uint16_t tag3;
} Packet;

/* A new packet of len data bytes (len >= 0): info, user and reserved zero, tag1 = tag2 = -1,
 * tag3 = 0xFFFF. Null when memory is short. The caller owns it. */
Packet *PacketMalloc(int len);
/* Frees p (null: nothing). Does not look at info.toaddr. */
void PacketFree(Packet *p);
/* Adds (positive) or removes (negative) head bytes in front of the data and tail bytes at its end;
 * added bytes are uninitialised. In place when the room allows, else the data moves into a new
 * packet that keeps info, user and the tags. Returns p or the new packet; null on failure (short
 * memory, or removing more bytes than the packet holds), and p is then freed. */
Packet *PacketReSize(Packet *p, int head, int tail);
/* Sets the data length to len, keeping the data's first bytes (bytes beyond the old length are not
 * initialised). A packet that must grow beyond its buffer moves into a new one that keeps only the
 * tags. Returns p or the new packet; null when memory is short, and p is then freed. */
Packet *PacketReAlloc(Packet *p, unsigned len);
/* Number of packets that exist (made minus freed) in this process. */
int PacketsAllocated(void);

#ifdef __cplusplus
}
#endif

#endif
