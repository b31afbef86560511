// The trace record and the pieces of the trace that are pure logic: ring geometry, the ring
// requests with their fallback under memory pressure, and the writing of ring frames (version 1)
// and block packets (version 3) as pcap records.
#pragma once

#include <linux/if_packet.h>
#include <stdint.h>

#include <ruzovivirevo/ethertrace.h>

struct ethertrace {
    char *ifname;
    int sock;
    int snaplen;          // the interface's MTU, at least 2048
    uint8_t header_written;
    int linktype;         // pcap link type
    uint8_t cooked;       // captured on a datagram (cooked) packet socket
    uint8_t *ring;
    unsigned ring_len;    // block count x block size
    unsigned frame_size;
    uint8_t *current;     // version 1: next frame to look at; version 3: the block being read
    ethertrace_write_fn write;
    void *ctx;
    ethertrace_closed_fn closed;
    // Set once a write came up short: the stream may end inside a record, so nothing more goes out.
    uint8_t failed;
    // Ring kind: 3 for the block ring, 1 for the frame ring where the kernel refuses version 3.
    uint8_t version;
    // Block ring: block size, and inside the current block the next packet and the packets left
    // (packet null: the block has not been started). A short write leaves them on that packet.
    unsigned block_size;
    uint8_t *packet;
    uint32_t packets_left;
    unsigned long records;  // records written whole
};

namespace ruz {

// Allocator tag of the trace records.
constexpr const char *kTraceSource = "sharedlibs/duzuveroz/diag/ethertrace";

constexpr uint32_t kPcapMagicExtended = 0xa1b2cd34;
constexpr uint32_t kPcapMagicStandard = 0xa1b2c3d4;
constexpr unsigned kRingFramesFirst = 32;
// Block ring: 32 blocks of at least 64 KiB (2 MiB, a common capture buffer), halved under ENOMEM
// down to 2 blocks; a block is handed to the reader when full or 20 ms after its first packet.
constexpr unsigned kBlocksFirst = 32;
constexpr unsigned kBlockMin = 65536;
constexpr unsigned kBlockRetireMs = 20;

struct RingGeometry {
    unsigned block_size;
    unsigned frame_size;
    unsigned frames_per_block;
};

// Frames hold the frame header, the packet socket address and snaplen captured bytes.
RingGeometry ring_geometry(unsigned snaplen, unsigned pagesize);

// Asks for the receive ring through request(ctx, req) (0, or an errno value), starting with 32
// frames and halving the count on ENOMEM while the half is more than one block's frames. 0 with
// the accepted request in *out, or -1.
using RingRequestFn = int (*)(void *ctx, const tpacket_req &req);
int ring_request_with_fallback(const RingGeometry &g, RingRequestFn request, void *ctx, tpacket_req *out);

// Asks for the block ring through request(ctx, req) (0, or an errno value): kBlocksFirst blocks
// of block_size(g) bytes, the count halved on ENOMEM down to 2. 0 with the accepted request in
// *out, or -1.
using BlockRequestFn = int (*)(void *ctx, const tpacket_req3 &req);
unsigned block_size(const RingGeometry &g);
int block_request_with_fallback(const RingGeometry &g, BlockRequestFn request, void *ctx, tpacket_req3 *out);

// Writes the record of the ring frame at frame (t->frame_size bytes): 0, or -1 when a write came
// up short. The captured length written never exceeds the trace's snap length, the length on the
// wire or what the frame holds, whatever the frame header says.
int ethertrace_write_frame(ethertrace *t, const uint8_t *frame);

}  // namespace ruz
