// Ethernet trace logic without a socket: ring geometry, the ring request's fallback under
// ENOMEM, pcap records written from crafted ring frames (lengths cut to what the file header and
// the wire allow, a short write stopping the trace for good), and the filter printer's lines.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stddef.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <string>
#include <vector>

#include "diag/ethertrace.h"
#include "nlevents.h"
#include "packet/packetsock.h"

namespace {

using namespace ruz;
using Bytes = std::vector<uint8_t>;

// The expected numbers show the rule: a frame is a power of two that holds the snap length and the
// headers in front of it, and a block is at least one page. A snap length of 4000 still fits a
// 4096-byte frame, while 4040 leaves only 56 bytes for the headers and doubles both sizes. On 64
// KiB pages the frame stays at 4096, so 65536 / 4096 = 16 frames share a block.
TEST(TraceRing, GeometryBySnapLengthAndPageSize) {
    const struct {
        unsigned snaplen, page, block, frame, per_block;
    } cases[] = {
        {2048, 4096, 4096, 4096, 1},    // MTU 1500 raised to 2048: need 2144
        {9000, 4096, 16384, 16384, 1},  // need 9088
        {2048, 65536, 65536, 4096, 16},
        {4000, 4096, 4096, 4096, 1},    // need 4080
        {4040, 4096, 8192, 8192, 1},    // need 4128
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.snaplen) + "/" + std::to_string(c.page));
        const RingGeometry g = ring_geometry(c.snaplen, c.page);
        EXPECT_EQ(g.block_size, c.block);
        EXPECT_EQ(g.frame_size, c.frame);
        EXPECT_EQ(g.frames_per_block, c.per_block);
    }
}

// Plays the kernel's part for ring_request_with_fallback. It answers with a positive errno or 0,
// not with -1, and records each request before deciding, so refused sizes show up in asked as
// well.
struct RingKernel {
    unsigned max_frames;  // larger requests fail with ENOMEM
    int other_error = 0;
    std::vector<tpacket_req> asked;
    static int request(void *ctx, const tpacket_req &req) {
        auto *k = static_cast<RingKernel *>(ctx);
        k->asked.push_back(req);
        if (k->other_error) return k->other_error;
        return req.tp_frame_nr > k->max_frames ? ENOMEM : 0;
    }
};

std::vector<unsigned> frame_counts(const RingKernel &k) {
    std::vector<unsigned> v;
    for (const tpacket_req &r : k.asked) v.push_back(r.tp_frame_nr);
    return v;
}

// The first request asks for 32 frames, and each ENOMEM halves the count. With room for 20, 32 is
// refused and 16 accepted; with room for 1, the last try is 2 frames and the result is -1.
TEST(TraceRing, RequestHalvesTheFramesOnENOMEMDownToTwo) {
    const RingGeometry g = ring_geometry(2048, 4096);
    const struct {
        unsigned max_frames;
        int result;
        std::vector<unsigned> asked;
    } cases[] = {
        {1000, 0, {32}},
        {20, 0, {32, 16}},
        {2, 0, {32, 16, 8, 4, 2}},
        {1, -1, {32, 16, 8, 4, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.max_frames);
        RingKernel k{c.max_frames};
        tpacket_req out{};
        EXPECT_EQ(ring_request_with_fallback(g, RingKernel::request, &k, &out), c.result);
        EXPECT_EQ(frame_counts(k), c.asked);
        for (const tpacket_req &r : k.asked) {
            EXPECT_EQ(r.tp_block_size, 4096u);
            EXPECT_EQ(r.tp_frame_size, 4096u);
            // One 4096-byte frame fills a 4096-byte block here, so both counts must shrink
            // together; the kernel rejects a ring whose frame count differs from blocks times
            // frames per block.
            EXPECT_EQ(r.tp_block_nr, r.tp_frame_nr);
        }
        if (c.result == 0) {
            EXPECT_EQ(out.tp_frame_nr, c.asked.back());
        }
    }
    // Sixteen frames per block: the halving stops above one block.
    RingKernel k{1};
    tpacket_req out{};
    // With 16 frames per block, 32 frames are two blocks. Half of that would be a single block, so
    // one refusal already ends the search with -1.
    EXPECT_EQ(ring_request_with_fallback(ring_geometry(2048, 65536), RingKernel::request, &k, &out), -1);
    EXPECT_EQ(frame_counts(k), (std::vector<unsigned>{32}));
    EXPECT_EQ(k.asked[0].tp_block_nr, 2u);
    // Another error is not retried.
    RingKernel einval{1000, EINVAL};
    EXPECT_EQ(ring_request_with_fallback(g, RingKernel::request, &einval, &out), -1);
    EXPECT_EQ(einval.asked.size(), 1u);
}

// Everything the write function got, piece by piece; it takes at most limit bytes in all.
struct Sink {
    std::vector<std::pair<int, Bytes>> pieces;
    size_t limit = SIZE_MAX;
    size_t total = 0;
    static int write(void *ctx, const void *data, int len, int kind) {
        auto *s = static_cast<Sink *>(ctx);
        // Takes what still fits: with limit 29 and 24 bytes already in, a 24-byte record header is
        // cut to 5. The subtraction cannot wrap as long as limit is never set below total.
        const size_t n = std::min<size_t>(static_cast<size_t>(len), s->limit - s->total);
        const auto *p = static_cast<const uint8_t *>(data);
        s->pieces.emplace_back(kind, Bytes(p, p + n));
        s->total += n;
        return static_cast<int>(n);
    }
};

uint32_t u32(const Bytes &b, size_t off) {
    uint32_t v;
    memcpy(&v, &b[off], 4);
    return v;
}

constexpr size_t kMac = 80;  // where the crafted frames put their data

// A ring frame of frame_size bytes: status, the lengths as given, the address, data 0..255.
Bytes ring_frame(unsigned frame_size, uint32_t len, uint32_t snaplen, uint16_t mac = kMac,
                 uint32_t sec = 1700000000) {
    Bytes f(frame_size, 0);
    tpacket_hdr h{};
    h.tp_status = TP_STATUS_USER;
    h.tp_len = len;
    h.tp_snaplen = snaplen;
    h.tp_mac = mac;
    h.tp_sec = sec;
    h.tp_usec = 123456;
    memcpy(f.data(), &h, sizeof h);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_IP);
    sll.sll_ifindex = 7;
    sll.sll_hatype = 1;
    sll.sll_pkttype = PACKET_OUTGOING;
    sll.sll_halen = 6;
    memcpy(sll.sll_addr, "\x02\x00\x00\x00\x00\x09", 6);
    memcpy(f.data() + TPACKET_ALIGN(sizeof(tpacket_hdr)), &sll, sizeof sll);
    for (size_t i = mac; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i - mac);
    return f;
}

// Fills in what ethertrace_write_frame needs; ring, current and ring_len stay null or zero until a
// test that calls ethertrace_recv sets them. The trace keeps a pointer to sink, so sink must
// outlive it.
ethertrace trace_for(Sink &sink, bool cooked, int snaplen = 2048, unsigned frame_size = 4096) {
    ethertrace t{};
    t.sock = -1;
    t.snaplen = snaplen;
    t.linktype = cooked ? 253 : 1;
    t.cooked = cooked ? 1 : 0;
    t.frame_size = frame_size;
    t.write = Sink::write;
    t.ctx = &sink;
    return t;
}

TEST(TraceRecord, RawAndCookedLayouts) {
    for (bool cooked : {false, true}) {
        SCOPED_TRACE(cooked ? "cooked" : "raw");
        Sink sink;
        ethertrace t = trace_for(sink, cooked);
        const Bytes f = ring_frame(4096, 98, 98);
        ASSERT_EQ(ethertrace_write_frame(&t, f.data()), 0);
        // The second call writes the same frame to show that the trace remembers having sent the
        // file header: 1 + 2 * 2 = 5 pieces.
        ASSERT_EQ(ethertrace_write_frame(&t, f.data()), 0);
        // The file header once, then header and data per record.
        ASSERT_EQ(sink.pieces.size(), 5u);
        const Bytes &fh = sink.pieces[0].second;
        EXPECT_EQ(sink.pieces[0].first, ETHERTRACE_FILE_HEADER);
        ASSERT_EQ(fh.size(), 24u);
        EXPECT_EQ(u32(fh, 0), cooked ? kPcapMagicStandard : kPcapMagicExtended);
        uint16_t ver[2];
        memcpy(ver, &fh[4], 4);
        EXPECT_EQ(ver[0], 2);
        EXPECT_EQ(ver[1], 4);
        EXPECT_EQ(u32(fh, 8), 0u);
        EXPECT_EQ(u32(fh, 12), 0u);
        EXPECT_EQ(u32(fh, 16), 2048u);
        EXPECT_EQ(u32(fh, 20), cooked ? 253u : 1u);
        const Bytes &rh = sink.pieces[1].second;
        EXPECT_EQ(sink.pieces[1].first, ETHERTRACE_RECORD_HEADER);
        EXPECT_EQ(u32(rh, 0), 1700000000u);
        EXPECT_EQ(u32(rh, 4), 123456u);
        if (cooked) {
            // The standard 16-byte record header and the 16-byte cooked header go out as one
            // piece. The cooked header belongs to the packet as far as the file is concerned, so
            // both lengths grow by 16, from 98 to 114.
            ASSERT_EQ(rh.size(), 32u);
            EXPECT_EQ(u32(rh, 8), 98u + 16);
            EXPECT_EQ(u32(rh, 12), 98u + 16);
            const Bytes sll(rh.begin() + 16, rh.end());
            EXPECT_EQ(sll, (Bytes{0, 4, 0, 1, 0, 6, 2, 0, 0, 0, 0, 9, 0, 0, 0x08, 0x00}));
        } else {
            ASSERT_EQ(rh.size(), 24u);
            EXPECT_EQ(u32(rh, 8), 98u);
            EXPECT_EQ(u32(rh, 12), 98u);
            EXPECT_EQ(u32(rh, 16), 7u);
            EXPECT_EQ((Bytes(rh.begin() + 20, rh.end())), (Bytes{0x08, 0x00, PACKET_OUTGOING, 0}));
        }
        EXPECT_EQ(sink.pieces[2].first, ETHERTRACE_PACKET_DATA);
        EXPECT_EQ(sink.pieces[2].second, Bytes(f.begin() + kMac, f.begin() + kMac + 98));
        EXPECT_EQ(sink.pieces[3].first, ETHERTRACE_RECORD_HEADER);
        EXPECT_EQ(sink.pieces[4].first, ETHERTRACE_PACKET_DATA);
    }
}

// The ring's and the record's seconds are both 32-bit unsigned: past 2038 (2^31 s) they carry
// on unchanged, up to 2106.
TEST(TraceRecord, SecondsPast2038) {
    for (const uint32_t sec : {0x80000000u, 4102444800u, 0xffffffffu}) {
        SCOPED_TRACE(sec);
        Sink sink;
        ethertrace t = trace_for(sink, false);
        const Bytes f = ring_frame(4096, 60, 60, kMac, sec);
        ASSERT_EQ(ethertrace_write_frame(&t, f.data()), 0);
        ASSERT_EQ(sink.pieces.size(), 3u);
        EXPECT_EQ(u32(sink.pieces[1].second, 0), sec);
        EXPECT_EQ(u32(sink.pieces[1].second, 4), 123456u);
    }
}

// Whatever the frame header claims, a record carries no more than the snap length (the cooked
// header counted in), the length on the wire and the bytes the frame holds.
TEST(TraceRecord, CapturedLengthNeverExceedsSnapLengthWireLengthOrFrame) {
    const struct {
        const char *what;
        bool cooked;
        uint32_t len, snaplen;
        uint16_t mac;
        // Packet bytes alone, without the cooked header. With a snap length of 2048 the cooked
        // case keeps 2048 - 16 = 2032 bytes, and data starting at 4000 in a 4096-byte frame leaves
        // 96.
        uint32_t expect_cap;
    } cases[] = {
        {"as claimed", false, 1500, 1500, kMac, 1500},
        {"snaplen over the wire length", false, 60, 1500, kMac, 60},
        {"snaplen over the file's snap length", false, 4000, 4000, kMac, 2048},
        {"cooked: the 16-byte header counts", true, 4000, 4000, kMac, 2048 - 16},
        {"snaplen past the frame", false, 0xffffffff, 0xffffffff, kMac, 2048},
        {"data start near the frame's end", false, 3000, 3000, 4000, 96},
        {"data start past the frame", false, 100, 100, 4096, 0},
        {"data start far past the frame", false, 100, 100, 0xffff, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sink sink;
        ethertrace t = trace_for(sink, c.cooked);
        const Bytes f = ring_frame(4096, c.len, c.snaplen, c.mac);
        // A data start beyond the frame is no error: the record is written with nothing captured,
        // and the data piece is still handed over with length 0.
        ASSERT_EQ(ethertrace_write_frame(&t, f.data()), 0);
        ASSERT_EQ(sink.pieces.size(), 3u);
        const Bytes &rh = sink.pieces[1].second;
        const uint32_t extra = c.cooked ? 16 : 0;
        EXPECT_EQ(u32(rh, 8), c.expect_cap + extra);
        EXPECT_EQ(u32(rh, 12), c.len + extra);
        EXPECT_LE(u32(rh, 8), u32(sink.pieces[0].second, 16));
        EXPECT_EQ(sink.pieces[2].second.size(), c.expect_cap);
    }
}

TEST(TraceRecord, AShortWriteStopsTheTraceForGood) {
    // Cut in the file header, in the record header, in the data.
    for (size_t limit : {size_t{10}, size_t{24 + 5}, size_t{24 + 24 + 50}}) {
        SCOPED_TRACE(limit);
        Sink sink;
        sink.limit = limit;
        ethertrace t = trace_for(sink, false);
        const Bytes f = ring_frame(4096, 98, 98);
        EXPECT_EQ(ethertrace_write_frame(&t, f.data()), -1);
        EXPECT_EQ(t.failed, 1);
        const size_t pieces = sink.pieces.size();
        // With the limit lifted the sink would accept further writes, so an unchanged piece count
        // below shows the trace itself holding back.
        sink.limit = SIZE_MAX;
        // Nothing more reaches the stream once it may hold part of a record.
        uint8_t *ring = const_cast<uint8_t *>(f.data());
        // The ring is this single frame, already marked for the reader, so ethertrace_recv would
        // have a record to write if failed did not hold it back.
        t.ring = t.current = ring;
        t.ring_len = 4096;
        EXPECT_EQ(ethertrace_recv(&t), -1);
        EXPECT_EQ(sink.pieces.size(), pieces);
        // The frame stays the reader's (not given back to the kernel).
        tpacket_hdr h;
        memcpy(&h, f.data(), sizeof h);
        EXPECT_EQ(h.tp_status, static_cast<unsigned long>(TP_STATUS_USER));
    }
}

TEST(TraceRecord, RecvWritesEveryWaitingFrameAndGivesThemBack) {
    Sink sink;
    ethertrace t = trace_for(sink, false, 2048, 4096);
    Bytes ring;
    for (int i = 0; i < 4; ++i) {
        Bytes f = ring_frame(4096, 60 + i, 60 + i);
        ring.insert(ring.end(), f.begin(), f.end());
    }
    memset(&ring[3 * 4096], 0, sizeof(unsigned long));  // the fourth is still the kernel's
    // Set only after the loop, since each insert may move the vector's storage. Later refills copy
    // into the buffer in place and keep these pointers valid.
    t.ring = t.current = ring.data();
    t.ring_len = static_cast<unsigned>(ring.size());
    EXPECT_EQ(ethertrace_recv(&t), 0);
    EXPECT_EQ(sink.pieces.size(), 1u + 3 * 2);
    EXPECT_EQ(t.current, ring.data() + 3 * 4096);
    for (int i = 0; i < 3; ++i) {
        unsigned long status;
        memcpy(&status, &ring[static_cast<size_t>(i) * 4096], sizeof status);
        EXPECT_EQ(status, 0u) << i;
        // Piece 0 is the file header and each record adds a header and its data, so record i has
        // its data at index 2 + 2 * i.
        EXPECT_EQ(sink.pieces[2 + 2 * static_cast<size_t>(i)].second.size(), 60u + static_cast<unsigned>(i));
    }
    // The kernel fills the fourth and the first again: the reader wraps.
    Bytes again = ring_frame(4096, 70, 70);
    memcpy(&ring[3 * 4096], again.data(), 4096);
    memcpy(&ring[0], again.data(), 4096);
    // Starts at slot 3, wraps to slot 0 and stops at slot 1, whose status is still 0 from the
    // first pass: two more records, no second file header.
    EXPECT_EQ(ethertrace_recv(&t), 0);
    EXPECT_EQ(sink.pieces.size(), 1u + 5 * 2);
    EXPECT_EQ(t.current, ring.data() + 4096);
}

TEST(TraceRing, BlockRequestHalvesTheBlocksOnENOMEMDownToTwo) {
    struct BlockKernel {
        unsigned max_blocks;
        int other_error = 0;
        std::vector<tpacket_req3> asked;
        static int request(void *ctx, const tpacket_req3 &req) {
            auto *k = static_cast<BlockKernel *>(ctx);
            k->asked.push_back(req);
            if (k->other_error) return k->other_error;
            return req.tp_block_nr > k->max_blocks ? ENOMEM : 0;
        }
    };
    const struct {
        unsigned snaplen, max_blocks;
        int other_error, result;
        std::vector<unsigned> asked;
        unsigned block, frame;
    } cases[] = {
        {2048, 1000, 0, 0, {32}, 65536, 4096},
        {2048, 5, 0, 0, {32, 16, 8, 4}, 65536, 4096},
        {2048, 1, 0, -1, {32, 16, 8, 4, 2}, 65536, 4096},
        {2048, 1000, EINVAL, -1, {32}, 65536, 4096},
        {65536, 1000, 0, 0, {32}, 131072, 131072},  // loopback's MTU: the block holds one frame
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.snaplen) + "/" + std::to_string(c.max_blocks));
        BlockKernel k{c.max_blocks, c.other_error, {}};
        tpacket_req3 out{};
        EXPECT_EQ(block_request_with_fallback(ring_geometry(c.snaplen, 4096), BlockKernel::request, &k, &out), c.result);
        std::vector<unsigned> asked;
        for (const tpacket_req3 &r : k.asked) {
            asked.push_back(r.tp_block_nr);
            EXPECT_EQ(r.tp_block_size, c.block);
            EXPECT_EQ(r.tp_frame_size, c.frame);
            EXPECT_EQ(r.tp_frame_nr, r.tp_block_nr * (c.block / c.frame));
            EXPECT_EQ(r.tp_retire_blk_tov, kBlockRetireMs);
        }
        EXPECT_EQ(asked, c.asked);
        if (c.result == 0) {
            EXPECT_EQ(out.tp_block_nr, c.asked.back());
        }
    }
}

// A version 3 block as the kernel fills it: the descriptor, then packets of the given data lengths
// one after another (each header, address and data padded to 16 bytes).
constexpr unsigned kBlock = 4096;
constexpr size_t kFirstPacket = 48;
constexpr size_t kMac3 = 80;

struct BlockPacket {
    uint32_t len;
    uint32_t snaplen;
};

void fill_block(uint8_t *b, const std::vector<BlockPacket> &pkts, uint32_t status = TP_STATUS_USER) {
    memset(b, 0, kBlock);
    tpacket_block_desc bd{};
    bd.version = TPACKET_V3;
    bd.hdr.bh1.block_status = status;
    bd.hdr.bh1.num_pkts = static_cast<uint32_t>(pkts.size());
    bd.hdr.bh1.offset_to_first_pkt = kFirstPacket;
    memcpy(b, &bd, sizeof bd);
    size_t off = kFirstPacket;
    for (size_t i = 0; i < pkts.size(); ++i) {
        const size_t size = (kMac3 + pkts[i].snaplen + 15) & ~size_t{15};
        tpacket3_hdr h{};
        h.tp_next_offset = i + 1 < pkts.size() ? static_cast<uint32_t>(size) : 0;
        h.tp_sec = 1700000000;
        h.tp_nsec = 123456789 + static_cast<uint32_t>(i) * 1000;
        h.tp_snaplen = pkts[i].snaplen;
        h.tp_len = pkts[i].len;
        h.tp_status = TP_STATUS_USER;
        h.tp_mac = kMac3;
        memcpy(b + off, &h, sizeof h);
        sockaddr_ll sll{};
        sll.sll_protocol = htons(ETH_P_IP);
        sll.sll_ifindex = 7;
        memcpy(b + off + TPACKET_ALIGN(sizeof(tpacket3_hdr)), &sll, sizeof sll);
        for (size_t j = 0; j < pkts[i].snaplen && off + kMac3 + j < kBlock; ++j)
            b[off + kMac3 + j] = static_cast<uint8_t>(i * 16 + j);
        off += size;
    }
}

uint32_t status_of(const uint8_t *b) {
    tpacket_block_desc bd;
    memcpy(&bd, b, sizeof bd);
    return bd.hdr.bh1.block_status;
}

// Offset of the packet after the one at off.
size_t next_of(const uint8_t *b, size_t off) {
    tpacket3_hdr h;
    memcpy(&h, b + off, sizeof h);
    return off + h.tp_next_offset;
}

ethertrace block_trace(Sink &sink, Bytes &ring, unsigned blocks) {
    ring.assign(static_cast<size_t>(blocks) * kBlock, 0);
    ethertrace t = trace_for(sink, false);
    t.version = 3;
    t.block_size = kBlock;
    t.ring = t.current = ring.data();
    t.ring_len = static_cast<unsigned>(ring.size());
    return t;
}

TEST(TraceBlocks, EveryPacketOfEachBlockThenTheBlockGoesBack) {
    Sink sink;
    Bytes ring;
    ethertrace t = block_trace(sink, ring, 2);
    fill_block(ring.data(), {{60, 60}, {1514, 1514}, {300, 96}});
    fill_block(ring.data() + kBlock, {}, TP_STATUS_KERNEL);
    EXPECT_EQ(ethertrace_recv(&t), 0);
    ASSERT_EQ(sink.pieces.size(), 1u + 3 * 2);
    const uint32_t caps[] = {60, 1514, 96}, lens[] = {60, 1514, 300};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Bytes &rh = sink.pieces[1 + 2 * i].second;
        EXPECT_EQ(u32(rh, 0), 1700000000u);
        EXPECT_EQ(u32(rh, 4), 123456u + static_cast<uint32_t>(i));  // nanoseconds as microseconds
        EXPECT_EQ(u32(rh, 8), caps[i]);
        EXPECT_EQ(u32(rh, 12), lens[i]);
        EXPECT_EQ(u32(rh, 16), 7u);
        const Bytes &data = sink.pieces[2 + 2 * i].second;
        ASSERT_EQ(data.size(), caps[i]);
        EXPECT_EQ(data[0], static_cast<uint8_t>(i * 16));
        EXPECT_EQ(data[5], static_cast<uint8_t>(i * 16 + 5));
    }
    EXPECT_EQ(status_of(ring.data()), static_cast<uint32_t>(TP_STATUS_KERNEL));
    EXPECT_EQ(t.current, ring.data() + kBlock);
    // The second block, then the first again: the reader wraps.
    fill_block(ring.data() + kBlock, {{70, 70}});
    fill_block(ring.data(), {{80, 80}});
    EXPECT_EQ(ethertrace_recv(&t), 0);
    ASSERT_EQ(sink.pieces.size(), 1u + 5 * 2);
    EXPECT_EQ(sink.pieces[8].second.size(), 70u);
    EXPECT_EQ(sink.pieces[10].second.size(), 80u);
    EXPECT_EQ(t.current, ring.data() + kBlock);
}

// A short write leaves its packet and the rest of the block unread and the block the reader's;
// the trace then writes nothing more.
TEST(TraceBlocks, AShortWriteKeepsThePacketAndTheBlock) {
    Sink sink;
    Bytes ring;
    ethertrace t = block_trace(sink, ring, 2);
    fill_block(ring.data(), {{60, 60}, {100, 100}, {60, 60}});
    sink.limit = 24 + (24 + 60) + 24 + 50;  // cut in the second packet's data
    EXPECT_EQ(ethertrace_recv(&t), -1);
    EXPECT_EQ(t.current, ring.data());
    EXPECT_EQ(t.packet, ring.data() + next_of(ring.data(), kFirstPacket));
    EXPECT_EQ(t.packets_left, 2u);
    EXPECT_EQ(status_of(ring.data()), static_cast<uint32_t>(TP_STATUS_USER));
    const size_t pieces = sink.pieces.size();
    sink.limit = SIZE_MAX;
    EXPECT_EQ(ethertrace_recv(&t), -1);
    EXPECT_EQ(sink.pieces.size(), pieces);
}

// Whatever the block descriptor and packet headers claim, nothing is read outside the block: the
// packets that lie inside it are written and the block goes back.
TEST(TraceBlocks, HeadersPointingOutOfTheBlockEndIt) {
    struct Case {
        const char *what;
        std::function<void(uint8_t *)> spoil;
        size_t records;
        std::vector<size_t> caps;
    };
    const auto set32 = [](uint8_t *p, uint32_t v) { memcpy(p, &v, 4); };
    const size_t count_off = offsetof(tpacket_block_desc, hdr.bh1.num_pkts);
    const size_t first_off = offsetof(tpacket_block_desc, hdr.bh1.offset_to_first_pkt);
    const Case cases[] = {
        {"as filled", [](uint8_t *) {}, 2, {60, 100}},
        {"more packets claimed than there are", [&](uint8_t *b) { set32(b + count_off, 1000); }, 2, {60, 100}},
        {"first packet past the block", [&](uint8_t *b) { set32(b + first_off, kBlock + 16); }, 0, {}},
        {"first packet in the descriptor", [&](uint8_t *b) { set32(b + first_off, 8); }, 0, {}},
        {"first packet's header crosses the end", [&](uint8_t *b) { set32(b + first_off, kBlock - 40); }, 0, {}},
        {"next offset past the block",
         [&](uint8_t *b) { set32(b + kFirstPacket + offsetof(tpacket3_hdr, tp_next_offset), 0x7ffffff0); }, 1, {60}},
        {"next offset 0 with packets left",
         [&](uint8_t *b) {
             set32(b + count_off, 3);
             set32(b + next_of(b, kFirstPacket) + offsetof(tpacket3_hdr, tp_next_offset), 0);
         },
         2, {60, 100}},
        {"data near the block's end",
         [&](uint8_t *b) {
             const size_t second = next_of(b, kFirstPacket);
             const auto mac = static_cast<uint16_t>(kBlock - second - 10);
             memcpy(b + second + offsetof(tpacket3_hdr, tp_mac), &mac, 2);
         },
         2, {60, 10}},
        {"data past the block's end",
         [&](uint8_t *b) {
             const uint16_t mac = 0xffff;
             memcpy(b + next_of(b, kFirstPacket) + offsetof(tpacket3_hdr, tp_mac), &mac, 2);
         },
         2, {60, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sink sink;
        Bytes ring;
        ethertrace t = block_trace(sink, ring, 1);
        fill_block(ring.data(), {{60, 60}, {100, 100}});
        c.spoil(ring.data());
        EXPECT_EQ(ethertrace_recv(&t), 0);
        ASSERT_EQ(sink.pieces.size(), c.records ? 1 + 2 * c.records : 0);
        for (size_t i = 0; i < c.caps.size(); ++i) EXPECT_EQ(sink.pieces[2 + 2 * i].second.size(), c.caps[i]) << i;
        EXPECT_EQ(status_of(ring.data()), static_cast<uint32_t>(TP_STATUS_KERNEL));
        EXPECT_EQ(t.packet, nullptr);
    }
}

// The lines of a show call's text.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> v;
    for (size_t a = 0, b; (b = text.find('\n', a)) != std::string::npos; a = b + 1) v.push_back(text.substr(a, b - a + 1));
    return v;
}

std::vector<std::string> show(std::vector<sock_filter> insns) {
    sock_fprog prog{static_cast<unsigned short>(insns.size()), insns.data()};
    std::string text;
    sock_fprog_show(&prog, nlevents::print_to_string, &text);
    return lines_of(text);
}

TEST(FilterPrinter, LinesAsTheyRead) {
    const struct {
        sock_filter insn;
        // Index of the instruction in its program. Printed jump targets are absolute, at + 1 +
        // offset: at 3 with offsets 0 and 5 they read 4 and 9.
        int at;
        const char *line;
    } cases[] = {
        {{0x28, 0, 0, 12}, 0, "00: { BPF_LD|BPF_H|BPF_ABS, 0, 0, 12 },\t/* A = ntohs(*((u16 *)data[12])) */\n"},
        {{0x15, 0, 5, 0x8100}, 3, "03: { BPF_JMP|BPF_JEQ|BPF_K, 0, 5, 0x8100 },\t/* PC = (A == 0x8100) ? 4 : 9 */\n"},
        {{0x1d, 2, 0, 0}, 1, "01: { BPF_JMP|BPF_JEQ|BPF_K, 2, 0 },\t/* PC = (A == X) ? 4 : 2 */\n"},
        {{0x05, 0, 0, 6}, 2, "02: { BPF_JMP|BPF_JA, 0, 0, 9 },\t/* PC = 9 */\n"},
        {{0x06, 0, 0, 1556}, 0, "00: { BPF_RET|BPF_K, 0, 0, 1556 },\t/* RET(1556) */\n"},
        {{0x30, 0, 0, 0xfffff030}, 0, "00: { BPF_LD|BPF_B|BPF_ABS, 0, 0, -4048 },\t/* A = data[-4048] */\n"},
        {{0x54, 0, 0, 0xffffffff}, 0, "00: { BPF_ALU|BPF_AND|BPF_K, 0, 0, 0xffffffff },\t/* A &= 0xffffffff */\n"},
        {{0x45, 4, 0, 0x1fff}, 5, "05: { BPF_JMP|BPF_JSET|BPF_K, 4, 0, 0x1fff },\t/* PC = (A & 0x1fff) ? 10 : 6 */\n"},
        {{0xb1, 0, 0, 14}, 0, "00: { BPF_LDX|BPF_B|BPF_MSH, 0, 0, 14 },\t/* X = (data[14] & 0xf) << 2 */\n"},
        {{0x84, 0, 0, 0}, 0, "00: { BPF_ALU|BPF_NEG },\t/* A  = -A */\n"},
        {{0x16, 0, 0, 0}, 0, "00: { BPF_RET|BPF_A },\t/* RET(A) */\n"},
        {{0xc7, 1, 2, 0xfffffffe}, 0, "00: { 0xc7, 1, 2, -2 },\t/* ILLEGAL */\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Pads with return instructions so that the case sits at its index. It is the last
        // instruction, so its jump targets lie past the end, and the printer must still show them.
        std::vector<sock_filter> p(static_cast<size_t>(c.at) + 1, sock_filter{0x06, 0, 0, 0});
        p[static_cast<size_t>(c.at)] = c.insn;
        const std::vector<std::string> out = show(p);
        ASSERT_EQ(out.size(), p.size());
        EXPECT_EQ(out[static_cast<size_t>(c.at)], c.line);
    }
    EXPECT_TRUE(show({}).empty());
}

}  // namespace
