// Packet buffers: sizes and room of new packets, resizing in place and by moving into a new
// packet, what travels along, and the allocated-packet counter on every path, failures included.
#include <gtest/gtest.h>
#include <ruzovivirevo/packet.h>
#include <ulkcsock.h>

#include <cstring>
#include <string>
#include <vector>

#include "ruztest.h"

namespace {

uint32_t headroom(const Packet *p) { return static_cast<uint32_t>(p->data - p->buf); }
// The subtraction is unsigned, so it holds only while headroom plus len stays within size;
// otherwise it wraps to a huge number.
uint32_t tailroom(const Packet *p) { return p->size - headroom(p) - p->len; }

// Fills the data with a pattern and returns a copy of it.
std::vector<uint8_t> fill(Packet *p) {
    // Because 7 is odd, the pattern 1, 8, 15, ... repeats only after 256 bytes, so data shifted by
    // fewer bytes than that does not compare equal.
    for (uint32_t i = 0; i < p->len; ++i) p->data[i] = static_cast<uint8_t>(i * 7 + 1);
    return {p->data, p->data + p->len};
}

class PacketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both counters are process-wide, so the tests compare against their values at the start
        // and not against zero.
        packets_ = PacketsAllocated();
        blocks_ = slab_blocks_in_use(nullptr);
    }
    void TearDown() override {
        // An ASSERT can leave a test while a failure is still armed; disarming here keeps it from
        // hitting an allocation in the next test.
        slab_fail_nth(0);
        EXPECT_EQ(PacketsAllocated(), packets_) << "packets left over";
        EXPECT_EQ(slab_blocks_in_use(nullptr), blocks_) << "blocks leaked";
    }
    int packets_ = 0;
    long blocks_ = 0;
};

TEST_F(PacketTest, NewPacketLayout) {
    struct Case {
        int len;
        uint32_t size;
        uint32_t tail;
    };
    // The buffer size is 64 bytes of headroom, at least 128 bytes for data and 32 bytes of
    // tailroom. Length 127 gives 64 + 128 + 32 = 224 with 224 - 64 - 127 = 33 bytes behind the
    // data; length 129 gives 64 + 129 + 32 = 225 and exactly 32.
    const Case cases[] = {{0, 224, 160}, {1, 224, 159}, {127, 224, 33}, {128, 224, 32},
                          {129, 225, 32}, {1500, 1596, 32}, {1556, 1652, 32}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        Packet *p = PacketMalloc(c.len);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(PacketsAllocated(), packets_ + 1);
        EXPECT_EQ(p->len, static_cast<uint32_t>(c.len));
        EXPECT_EQ(p->size, c.size);
        // The buffer starts directly behind the Packet header, so the first byte after the struct
        // is already packet memory.
        EXPECT_EQ(p->buf, reinterpret_cast<uint8_t *>(p + 1));
        EXPECT_EQ(headroom(p), 64u);
        EXPECT_EQ(tailroom(p), c.tail);
        EXPECT_EQ(p->next, nullptr);
        const PacketInfo zero_info{};
        EXPECT_EQ(memcmp(&p->info, &zero_info, sizeof zero_info), 0);
        EXPECT_EQ(p->user, 0u);
        EXPECT_EQ(std::vector<uint8_t>(p->reserved, p->reserved + 8), std::vector<uint8_t>(8, 0));
        EXPECT_EQ(p->tag1, -1);
        EXPECT_EQ(p->tag2, -1);
        EXPECT_EQ(p->tag3, 0xFFFF);
        // The whole buffer is usable.
        memset(p->buf, 0xA5, p->size);
        PacketFree(p);
        EXPECT_EQ(PacketsAllocated(), packets_);
    }
}

TEST_F(PacketTest, ReSizeTable) {
    struct Case {
        const char *name;
        int len, head, tail;
        bool same;          // in place, the same packet back
        uint32_t new_len;
        uint32_t new_head;  // headroom after the call
        int old_at;         // where the old data's first byte is now, relative to data
        uint32_t kept;      // how many of the old data bytes are still there
    };
    // Positive amounts add bytes at that end and negative ones remove them. The packet stays in
    // place while the head fits the headroom and the tail fits the tailroom; if either does not
    // fit, a new packet with the standard 64 bytes of headroom is made. Example: "head moves, tail
    // removed" asks for 70 bytes with 64 free, so the new length is 1500 + 70 - 100 = 1470, and
    // 1500 - 100 = 1400 old bytes sit at offset 70.
    const Case cases[] = {
        {"nothing", 100, 0, 0, true, 100, 64, 0, 100},
        {"head +64 fits", 100, 64, 0, true, 164, 0, 64, 100},
        {"head +65 moves", 100, 65, 0, false, 165, 64, 65, 100},
        {"head -4", 100, -4, 0, true, 96, 68, -4, 96},
        {"head -all", 100, -100, 0, true, 0, 164, -100, 0},
        {"tail -10", 100, 0, -10, true, 90, 64, 0, 90},
        {"tail +32 fits", 1500, 0, 32, true, 1532, 64, 0, 1500},
        {"tail +33 moves", 1500, 0, 33, false, 1533, 64, 0, 1500},
        {"short packet tail +160 fits", 0, 0, 160, true, 160, 64, 0, 0},
        {"both in place", 1500, 10, 20, true, 1530, 54, 10, 1500},
        {"both removed", 100, -10, -10, true, 80, 74, -10, 80},
        {"both move", 1500, 70, 40, false, 1610, 64, 70, 1500},
        {"head in place, tail moves", 1500, 10, 40, false, 1550, 64, 10, 1500},
        {"head moves, tail removed", 1500, 70, -100, false, 1470, 64, 70, 1400},
        {"head removed, tail moves", 1500, -10, 60, false, 1550, 64, -10, 1490},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Packet *p = PacketMalloc(c.len);
        ASSERT_NE(p, nullptr);
        // The copy is taken before the call because a move frees the old packet together with its
        // data.
        const std::vector<uint8_t> old = fill(p);
        Packet *q = PacketReSize(p, c.head, c.tail);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q == p, c.same);
        EXPECT_EQ(q->len, c.new_len);
        EXPECT_EQ(headroom(q), c.new_head);
        EXPECT_LE(headroom(q) + q->len, q->size);
        // A negative old_at means bytes were cut from the front, so the comparison skips them in
        // the old copy. A positive one means new bytes lie in front, so it starts further into the
        // new data. With -4, the new data from 0 must equal the old data from 4. The contents of
        // added bytes are not checked.
        const uint32_t skip = c.old_at < 0 ? static_cast<uint32_t>(-c.old_at) : 0;
        const uint32_t at = c.old_at > 0 ? static_cast<uint32_t>(c.old_at) : 0;
        EXPECT_EQ(std::vector<uint8_t>(q->data + at, q->data + at + c.kept),
                  std::vector<uint8_t>(old.begin() + skip, old.begin() + skip + c.kept));
        // A move allocates one packet and frees one, so the counter is the same as after an
        // in-place resize.
        EXPECT_EQ(PacketsAllocated(), packets_ + 1);
        PacketFree(q);
    }
}

TEST_F(PacketTest, HeadOffAndOnAgainRestoresPacket) {
    Packet *p = PacketMalloc(60);
    ASSERT_NE(p, nullptr);
    uint8_t *data = p->data;
    const std::vector<uint8_t> old = fill(p);
    slab_fail_nth(1);  // nothing below may allocate
    Packet *q = PacketReSize(p, -4, 0);
    ASSERT_EQ(q, p);
    // Taking four bytes off the front only moves the data pointer forward and leaves the bytes in
    // the buffer. Putting four back must therefore bring the original 60 bytes into view, which
    // callers can use to strip and restore a header.
    q = PacketReSize(q, 4, 0);
    ASSERT_EQ(q, p);
    slab_fail_nth(0);
    EXPECT_EQ(q->data, data);
    EXPECT_EQ(q->len, 60u);
    EXPECT_EQ(std::vector<uint8_t>(q->data, q->data + q->len), old);
    PacketFree(q);
}

TEST_F(PacketTest, WhatAMoveCarriesAlong) {
    int dest = 0;
    // Each field gets a value that a fresh packet does not have (tags start at -1, -1 and 0xFFFF,
    // the rest at zero), so a field that was carried along can be told from one that was reset.
    auto mark = [&](Packet *p) {
        p->info.toaddr = &dest;
        p->info.toaddrlen = 16;
        for (uint32_t i = 0; i < 7; ++i) p->info.rest[i] = 0x1000 + i;
        p->user = 0xCAFE;
        memset(p->reserved, 0x33, sizeof p->reserved);
        p->tag1 = 5;
        p->tag2 = -7;
        p->tag3 = 0x1234;
    };
    auto expect_tags = [](const Packet *q) {
        EXPECT_EQ(q->tag1, 5);
        EXPECT_EQ(q->tag2, -7);
        EXPECT_EQ(q->tag3, 0x1234);
        // The reserved bytes were set to 0x33 before the move, so zeros here show that they are
        // not copied, unlike the tags.
        EXPECT_EQ(std::vector<uint8_t>(q->reserved, q->reserved + 8), std::vector<uint8_t>(8, 0));
        EXPECT_EQ(q->next, nullptr);
    };
    {
        SCOPED_TRACE("PacketReSize keeps info, user and the tags");
        Packet *p = PacketMalloc(100);
        ASSERT_NE(p, nullptr);
        mark(p);
        // One byte more than the 64 of headroom, which forces a move.
        Packet *q = PacketReSize(p, 65, 0);
        ASSERT_NE(q, nullptr);
        ASSERT_NE(q, p);
        // The pointer itself is carried over, so the address it points to has to outlive the new
        // packet as well.
        EXPECT_EQ(q->info.toaddr, &dest);
        EXPECT_EQ(q->info.toaddrlen, 16u);
        for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(q->info.rest[i], 0x1000 + i);
        EXPECT_EQ(q->user, 0xCAFEu);
        expect_tags(q);
        PacketFree(q);
    }
    {
        SCOPED_TRACE("PacketReAlloc keeps only the tags");
        Packet *p = PacketMalloc(100);
        ASSERT_NE(p, nullptr);
        mark(p);
        // A packet of 100 bytes has a 224-byte buffer, so 225 is the smallest length that needs a
        // new one.
        Packet *q = PacketReAlloc(p, 225);
        ASSERT_NE(q, nullptr);
        ASSERT_NE(q, p);
        const PacketInfo zero_info{};
        EXPECT_EQ(memcmp(&q->info, &zero_info, sizeof zero_info), 0);
        EXPECT_EQ(q->user, 0u);
        expect_tags(q);
        PacketFree(q);
    }
}

TEST_F(PacketTest, ReAllocTable) {
    struct Case {
        const char *name;
        int len;
        int head;  // head change made first, to move the data within the buffer
        unsigned n;
        bool same;
        uint32_t new_head;
        uint32_t new_size;
    };
    // PacketReAlloc sets the total length and has three outcomes. It leaves the data where it is
    // if n fits behind the headroom, moves the data to the start of the buffer if n fits only
    // there, and otherwise makes a new packet. With 64 bytes of headroom in 224, the limit in
    // place is 160, so 161 moves the data. In "data far back, moved" the headroom is 64 + 60 =
    // 124, which leaves 296 - 124 = 172, too few for 200.
    const Case cases[] = {
        {"shrink", 100, 0, 10, true, 64, 224},
        {"grow behind data", 100, 0, 150, true, 64, 224},
        {"grow to the buffer's end", 100, 0, 160, true, 64, 224},
        {"grow past the end: data moves to the front", 100, 0, 161, true, 0, 224},
        {"the whole buffer", 100, 0, 224, true, 0, 224},
        {"beyond the buffer: new packet", 100, 0, 225, false, 64, 321},
        {"data far back, moved", 200, -60, 200, true, 0, 296},
        {"zero length", 100, 0, 0, true, 64, 224},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Packet *p = PacketMalloc(c.len);
        ASSERT_NE(p, nullptr);
        p = PacketReSize(p, c.head, 0);
        ASSERT_NE(p, nullptr);
        const std::vector<uint8_t> old = fill(p);
        Packet *q = PacketReAlloc(p, c.n);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q == p, c.same);
        EXPECT_EQ(q->len, c.n);
        EXPECT_EQ(headroom(q), c.new_head);
        EXPECT_EQ(q->size, c.new_size);
        // Only the shorter of the old and new lengths can be compared; bytes gained by growing
        // have no defined content here.
        const size_t kept = c.n < old.size() ? c.n : old.size();
        EXPECT_EQ(std::vector<uint8_t>(q->data, q->data + kept), std::vector<uint8_t>(old.begin(), old.begin() + kept));
        EXPECT_EQ(PacketsAllocated(), packets_ + 1);
        PacketFree(q);
    }
}

// A failed allocation inside a resize frees the packet it was given: the caller has none left,
// and the counter is one lower than before the call.
TEST_F(PacketTest, FailedAllocations) {
    // The armed failure strikes the next slab allocation and is then used up, which is why the
    // first PacketMalloc in the loop below succeeds without disarming.
    slab_fail_nth(1);
    EXPECT_EQ(PacketMalloc(100), nullptr);
    EXPECT_EQ(PacketsAllocated(), packets_);

    struct Case {
        const char *name;
        Packet *(*call)(Packet *);
    };
    // Each request exceeds the room of a 100-byte packet, so each must allocate: 65 against 64
    // bytes of headroom, 200 against 60 of tailroom, and 1000 against the 224-byte buffer.
    const Case cases[] = {
        {"PacketReSize head", [](Packet *p) { return PacketReSize(p, 65, 0); }},
        {"PacketReSize tail", [](Packet *p) { return PacketReSize(p, 0, 200); }},
        {"PacketReAlloc", [](Packet *p) { return PacketReAlloc(p, 1000); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Packet *p = PacketMalloc(100);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(PacketsAllocated(), packets_ + 1);
        // This is armed only after the packet exists, otherwise its own allocation would be the
        // one to fail.
        slab_fail_nth(1);
        EXPECT_EQ(c.call(p), nullptr);
        slab_fail_nth(0);
        EXPECT_EQ(PacketsAllocated(), packets_);
    }
}

// Taking off more than the packet holds would put the data outside its buffer: the call is
// refused, logged, and the packet freed like any failed resize.
TEST_F(PacketTest, RemovingMoreThanHeldIsRefused) {
    struct Case {
        int len, head, tail;
        const char *log;
    };
    // The head is handled before the tail, and the tail is checked against what is left: 10 - 6 =
    // 4 bytes, so removing 5 is refused with "of 4". The last row is INT_MIN, whose magnitude does
    // not fit an int, yet the log must show it as 2147483648.
    const Case cases[] = {
        {10, -11, 0, "PacketReSize: cannot take 11 bytes off the front of 10"},
        {0, 0, -1, "PacketReSize: cannot take 1 bytes off the end of 0"},
        {10, -6, -5, "PacketReSize: cannot take 5 bytes off the end of 4"},
        {10, -2147483647 - 1, 0, "PacketReSize: cannot take 2147483648 bytes off the front of 10"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log);
        ruztest::LogCapture log;
        Packet *p = PacketMalloc(c.len);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(PacketReSize(p, c.head, c.tail), nullptr);
        EXPECT_EQ(PacketsAllocated(), packets_);
        EXPECT_EQ(log.count(c.log), 1) << log.joined();
    }
}

TEST_F(PacketTest, OddArguments) {
    ruztest::LogCapture log;
    EXPECT_EQ(PacketMalloc(-1), nullptr);
    EXPECT_EQ(log.count("PacketMalloc: negative length -1"), 1);
    EXPECT_EQ(PacketsAllocated(), packets_);
    PacketFree(nullptr);
    EXPECT_EQ(PacketsAllocated(), packets_);
    // A length the allocator cannot give fails cleanly and frees the input.
    Packet *p = PacketMalloc(10);
    ASSERT_NE(p, nullptr);
    // Adding the 96 bytes of head and tail room to this length in 32 bits would wrap to 80 and
    // give a far too small buffer, so the size must be computed or checked without wrapping.
    EXPECT_EQ(PacketReAlloc(p, 0xFFFFFFF0u), nullptr);
    EXPECT_EQ(PacketsAllocated(), packets_);
    p = PacketMalloc(10);
    ASSERT_NE(p, nullptr);
    // The new length would be 10 + 2 * 2147483647 = 4294967304, which is 8 in 32 bits. A wrapped
    // sum would look like a tiny packet instead of an impossible one.
    EXPECT_EQ(PacketReSize(p, 2147483647, 2147483647), nullptr);
    EXPECT_EQ(PacketsAllocated(), packets_);
}

}  // namespace
