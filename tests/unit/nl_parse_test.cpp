// The netlink reader and builder: round trips, and crafted malformed bytes that every cursor must
// stop at without reading past the buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "nl/nlattr.h"
#include "nl/nlmsg.h"

using namespace ruz::nl;

namespace {

// Native-order little helpers for crafting wire bytes in tests.
void put16(std::vector<uint8_t> &v, uint16_t x) {
    uint8_t b[2];
    std::memcpy(b, &x, 2);
    v.insert(v.end(), b, b + 2);
}
void put32(std::vector<uint8_t> &v, uint32_t x) {
    uint8_t b[4];
    std::memcpy(b, &x, 4);
    v.insert(v.end(), b, b + 4);
}
// Appends a 16-byte header whose length field is whatever the caller passes, unchecked against the
// bytes that follow. That lets a case claim 24 bytes and supply 20. Flags are 0, the sequence
// number 1 and the port id 0.
void put_nlmsghdr(std::vector<uint8_t> &v, uint32_t len, uint16_t type) {
    put32(v, len);
    put16(v, type);
    put16(v, 0);
    put32(v, 1);
    put32(v, 0);
}

TEST(NlBuilder, RoundTripThroughTheReader) {
    uint8_t buf[256];
    // A recognisable fill: padding the builder failed to write would still read 0xAA in the pad
    // checks below.
    std::memset(buf, 0xAA, sizeof buf);
    MsgBuilder b(buf, RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK, 77, 4242);
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = 24;
    ifa.ifa_index = 7;
    // The family header goes in before the first attribute, since split_family takes it from the
    // front of the body and treats the rest as attributes.
    ASSERT_TRUE(b.put_body(&ifa, sizeof ifa));
    uint32_t local = htonl(0xC0A80101);
    ASSERT_TRUE(b.put(IFA_LOCAL, local));
    ASSERT_TRUE(b.put_string(IFA_LABEL, "lan:1"));  // 6 bytes: padded with 2 zeros
    // A nest offset of 0 means failure. The returned value has to be handed to end_nest, which
    // closes the nest once its inner attributes are in.
    size_t nest = b.begin_nest(IFA_CACHEINFO);
    ASSERT_NE(nest, 0u);
    ASSERT_TRUE(b.put(1, uint16_t{0xBEEF}));
    ASSERT_TRUE(b.end_nest(nest));
    ASSERT_FALSE(b.failed());
    auto bytes = b.bytes();
    // Header 16, ifaddrmsg 8, address 8, label 4 + 6 padded to 12, nest 4 + 8: 56 bytes, with the
    // inner 2-byte value padded too.
    ASSERT_EQ(bytes.size() % 4, 0u);

    MsgCursor mc(bytes);
    ASSERT_TRUE(mc.ok());
    Msg m = mc.get();
    EXPECT_EQ(m.header.nlmsg_len, bytes.size());
    EXPECT_EQ(m.header.nlmsg_type, RTM_NEWADDR);
    EXPECT_EQ(m.header.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(m.header.nlmsg_seq, 77u);
    EXPECT_EQ(m.header.nlmsg_pid, 4242u);
    // Stepping past the sole message has to consume the whole buffer. A remaining count of 0 is
    // what tells a complete walk from one stopped by bad bytes.
    mc.next();
    EXPECT_FALSE(mc.ok());
    EXPECT_EQ(mc.remaining(), 0u);

    ifaddrmsg back;
    Bytes attrs;
    ASSERT_TRUE(split_family(m.body, back, attrs));
    EXPECT_EQ(back.ifa_index, 7u);
    EXPECT_EQ(back.ifa_prefixlen, 24);
    // The bound is exclusive: this table holds types 0 to 8, which covers the three attributes put
    // above.
    AttrTable<9> t(attrs);
    uint32_t got = 0;
    ASSERT_TRUE(t.get_exact(IFA_LOCAL, got));
    EXPECT_EQ(got, local);
    char label[17];
    ASSERT_TRUE(t.get_string(IFA_LABEL, label, sizeof label));
    EXPECT_STREQ(label, "lan:1");
    // The padding after the label is zero, not the buffer's old 0xAA.
    Bytes lp = t[IFA_LABEL];
    // Reads just past the label's payload. This stays inside buf because the 10-byte attribute was
    // padded to 12 and the nest follows it.
    const uint8_t *pad = lp.data() + lp.size();
    EXPECT_EQ(pad[0], 0);
    EXPECT_EQ(pad[1], 0);
    // The nest's type has NLA_F_NESTED masked off and its length covers its inner attribute.
    ASSERT_TRUE(t.has(IFA_CACHEINFO));
    AttrTable<4> inner(t[IFA_CACHEINFO]);
    uint16_t v = 0;
    ASSERT_TRUE(inner.get_exact(1, v));
    EXPECT_EQ(v, 0xBEEF);
}

TEST(NlBuilder, APutThatDoesNotFitLeavesTheMessageUnchanged) {
    // The 16-byte header and one 8-byte attribute leave 4 bytes, too few for a second 4-byte value
    // with its attribute header.
    uint8_t buf[28];
    MsgBuilder b(buf, RTM_GETLINK, NLM_F_REQUEST, 1, 0);
    ASSERT_TRUE(b.put(IFLA_MTU, uint32_t{1500}));  // 16 + 8 = 24
    // A copy of the used bytes, length field included, to show that the refused put touched none
    // of them.
    std::vector<uint8_t> before(buf, buf + 24);
    EXPECT_FALSE(b.put(IFLA_MTU, uint32_t{1400}));  // would need 32
    EXPECT_TRUE(b.failed());
    EXPECT_EQ(b.size(), 24u);
    // After a failure size() still counts what was written, but bytes() is empty, so a caller that
    // sends bytes() cannot send a message lacking an attribute.
    EXPECT_TRUE(b.bytes().empty());
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 24), before);
    uint32_t len;
    std::memcpy(&len, buf, 4);
    EXPECT_EQ(len, 24u);
    // Once failed, nothing more goes in, even what would fit.
    EXPECT_FALSE(b.put(1, uint8_t{1}));

    // Eight bytes cannot hold the 16-byte header, so the builder is already failed when
    // constructed. A constructor has no return value, hence the check through failed().
    uint8_t small[8];
    MsgBuilder tiny(small, RTM_GETLINK, 0, 1, 0);
    EXPECT_TRUE(tiny.failed());
}

TEST(NlReader, MalformedDatagramsStopTheMessageWalk) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        int usable;         // messages the walk yields
        size_t remaining;   // bytes left when it stops
    };
    std::vector<Case> cases;
    {
        // Ten bytes are fewer than a header, so the length field must not be acted on and all ten
        // stay unread.
        Case c{"short header", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0, 10};
        cases.push_back(c);
    }
    {
        // The header claims 24 bytes, but 16 + 4 = 20 are there.
        Case c{"nlmsg_len past the end", {}, 0, 20};
        put_nlmsghdr(c.bytes, 24, RTM_NEWLINK);
        put32(c.bytes, 0);
        cases.push_back(c);
    }
    {
        // A length of 8 is smaller than the header it sits in. Trusting it would give a body of
        // negative size.
        Case c{"nlmsg_len below the header", {}, 0, 16};
        put_nlmsghdr(c.bytes, 8, RTM_NEWLINK);
        cases.push_back(c);
    }
    {
        // The first message is whole and is yielded; the 4 bytes after it are too short for
        // another header and are left over.
        Case c{"one message and a 4-byte tail", {}, 1, 4};
        put_nlmsghdr(c.bytes, 16, NLMSG_NOOP);
        put32(c.bytes, 0);
        cases.push_back(c);
    }
    {
        // The second length, 18, rounds up to a step of 20 with 18 bytes left. The step has to be
        // clamped to the end, or the unsigned remaining count would wrap instead of reaching 0.
        Case c{"unaligned last message", {}, 2, 0};
        put_nlmsghdr(c.bytes, 16, NLMSG_NOOP);
        put_nlmsghdr(c.bytes, 18, NLMSG_NOOP);
        put16(c.bytes, 0);
        cases.push_back(c);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MsgCursor mc(c.bytes);
        int n = 0;
        for (; mc.ok(); mc.next()) {
            Msg m = mc.get();
            // Tests the end of each yielded message against the end of the input, so a length
            // accepted too freely fails here before its bytes are used.
            ASSERT_LE(m.bytes.data() + m.bytes.size(), c.bytes.data() + c.bytes.size());
            ++n;
        }
        EXPECT_EQ(n, c.usable);
        EXPECT_EQ(mc.remaining(), c.remaining);
    }
}

TEST(NlReader, MalformedAttributesEndTheWalkAtTheFirstBadOne) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        std::vector<uint16_t> types;  // attributes the walk yields, in order
    };
    std::vector<Case> cases;
    // The length field and the number of payload bytes are set separately so that they can
    // disagree. No padding is added; a case that needs it appends its own.
    auto attr = [](std::vector<uint8_t> &v, uint16_t len, uint16_t type, size_t payload) {
        put16(v, len);
        put16(v, type);
        v.insert(v.end(), payload, 0x11);
    };
    {
        // The second attribute claims 40 bytes where 8 remain, so the walk yields type 3 and
        // stops.
        Case c{"good, then length past the end", {}, {3}};
        attr(c.bytes, 8, 3, 4);
        attr(c.bytes, 40, 4, 4);
        cases.push_back(c);
    }
    {
        // A cursor that advanced by a length of 0 would stay in place and loop forever.
        Case c{"zero-length attribute", {}, {}};
        attr(c.bytes, 0, 3, 4);
        cases.push_back(c);
    }
    {
        // Subtracting the 4-byte header from a length of 3 would wrap to a huge unsigned payload
        // size.
        Case c{"length below the header", {}, {}};
        attr(c.bytes, 3, 3, 4);
        cases.push_back(c);
    }
    {
        // Length 5 steps to offset 8, where 2 bytes are left: less than an attribute header.
        Case c{"two-byte tail after a good one", {}, {5}};
        attr(c.bytes, 5, 5, 1);
        c.bytes.insert(c.bytes.end(), 3, 0);  // padding of the first
        c.bytes.insert(c.bytes.end(), 2, 0xFF);
        cases.push_back(c);
    }
    {
        // The last attribute has length 6 and an aligned step of 8. Missing padding at the very
        // end must neither reject it nor carry the cursor past the end.
        Case c{"unaligned last attribute", {}, {1, 2}};
        attr(c.bytes, 8, 1, 4);
        attr(c.bytes, 6, 2, 2);  // no padding: ends exactly at the end
        cases.push_back(c);
    }
    {
        // The flag shares the 16-bit type field, so it must be removed before the type is
        // compared. A length of 4 with no payload is valid.
        Case c{"flags masked off the type", {}, {7}};
        attr(c.bytes, 4, NLA_F_NESTED | 7, 0);
        cases.push_back(c);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> seen;
        for (AttrCursor ac(c.bytes); ac.ok(); ac.next()) {
            Attr a = ac.get();
            ASSERT_LE(a.payload.data() + a.payload.size(), c.bytes.data() + c.bytes.size());
            seen.push_back(a.type);
        }
        EXPECT_EQ(seen, c.types);
    }
}

TEST(NlReader, MalformedNexthopsEndTheWalkAtTheFirstBadOne) {
    // | rtnh_len u16 | flags u8 | hops u8 | ifindex s32 | attributes |
    auto nh = [](std::vector<uint8_t> &v, uint16_t len, int ifindex, size_t attr_bytes) {
        put16(v, len);
        v.push_back(0);
        v.push_back(0);
        put32(v, static_cast<uint32_t>(ifindex));
        v.insert(v.end(), attr_bytes, 0x22);
    };
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        std::vector<int> ifindexes;  // nexthops the walk yields, in order
    };
    std::vector<Case> cases;
    {
        // The first length, 16, covers the 8-byte header and 8 attribute bytes, so the second
        // nexthop starts at offset 16.
        Case c{"two good ones, the first with an attribute", {}, {3, 4}};
        nh(c.bytes, 16, 3, 8);
        nh(c.bytes, 8, 4, 0);
        cases.push_back(c);
    }
    {
        // One byte short of the 8-byte nexthop header.
        Case c{"length below the header", {}, {}};
        nh(c.bytes, 7, 3, 0);
        cases.push_back(c);
    }
    {
        // The second nexthop claims 64 bytes and has 12.
        Case c{"good, then length past the end", {}, {5}};
        nh(c.bytes, 8, 5, 0);
        nh(c.bytes, 64, 6, 4);
        cases.push_back(c);
    }
    {
        Case c{"short tail after a good one", {}, {7}};
        nh(c.bytes, 8, 7, 0);
        c.bytes.insert(c.bytes.end(), 6, 0xFF);
        cases.push_back(c);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> seen;
        for (NexthopCursor n(c.bytes); n.ok(); n.next()) {
            Nexthop h = n.get();
            ASSERT_LE(h.attrs.data() + h.attrs.size(), c.bytes.data() + c.bytes.size());
            seen.push_back(h.ifindex);
        }
        EXPECT_EQ(seen, c.ifindexes);
    }
}

TEST(NlReader, AttrTableKeepsTheLastOfEachTypeBelowItsBound) {
    std::vector<uint8_t> v;
    // Type 2 is sent twice, with 1 and then 2; the later value has to win.
    for (uint32_t x : {1u, 2u}) {
        put16(v, 8);
        put16(v, 2);
        put32(v, x);
    }
    put16(v, 8);
    put16(v, 9);  // at the bound: ignored
    put32(v, 3);
    put16(v, 6);
    put16(v, 1);  // a 2-byte payload: not a u32
    put16(v, 0x4142);
    // Pads the 6-byte attribute to 8.
    put16(v, 0);
    AttrTable<9> t(v);
    uint32_t x = 0;
    ASSERT_TRUE(t.get_exact(2, x));
    EXPECT_EQ(x, 2u);
    EXPECT_FALSE(t.has(9));
    // Indexing at the bound gives an empty span, not a read past the table.
    EXPECT_TRUE(t[9].empty());
    EXPECT_TRUE(t.has(1));
    // A 2-byte payload does not satisfy a 4-byte read, and x keeps its earlier 2, so a caller can
    // preset a default.
    EXPECT_FALSE(t.get_exact(1, x));
    EXPECT_EQ(x, 2u);
    EXPECT_FALSE(t.has(0));
    // read_exact tells the two misses apart, and leaves out alone in both.
    EXPECT_EQ(t.read_exact(1, x), AttrFound::wrong_width);
    // Type 0 was not sent and type 9 was dropped at the bound; both count as absent.
    EXPECT_EQ(t.read_exact(0, x), AttrFound::absent);
    EXPECT_EQ(t.read_exact(9, x), AttrFound::absent);
    EXPECT_EQ(x, 2u);
    // Cleared so that the 2 expected next can come from this read alone.
    x = 0;
    EXPECT_EQ(t.read_exact(2, x), AttrFound::value);
    EXPECT_EQ(x, 2u);
}

TEST(NlReader, StringsAreCutAndTerminatedEvenWithoutNul) {
    std::vector<uint8_t> v;
    put16(v, 4 + 20);
    put16(v, IFLA_IFNAME);
    for (int i = 0; i < 20; ++i) v.push_back(static_cast<uint8_t>('a' + i));
    AttrTable<36> t(v);
    char name[16];
    ASSERT_TRUE(t.get_string(IFLA_IFNAME, name, sizeof name));
    // The 16-byte buffer takes 15 of the 20 letters, a to o, and the terminator.
    EXPECT_EQ(std::strlen(name), 15u);
    EXPECT_EQ(std::string(name), "abcdefghijklmno");
    // Starts non-empty to show that a missing string clears the output, unlike get_exact, which
    // leaves it alone.
    char none[16] = "x";
    EXPECT_FALSE(t.get_string(IFLA_MTU, none, sizeof none));
    EXPECT_STREQ(none, "");
}

TEST(NlReader, FamilyHeaderMustFitTheBody) {
    uint8_t body[12] = {2, 24};
    ifinfomsg ifi;
    Bytes attrs;
    // ifinfomsg needs 16 bytes and the body has 12.
    EXPECT_FALSE(split_family(Bytes(body, sizeof body), ifi, attrs));
    ifaddrmsg ifa;
    // A body of exactly the header's 8 bytes is accepted, with no attributes.
    ASSERT_TRUE(split_family(Bytes(body, 8), ifa, attrs));
    EXPECT_EQ(ifa.ifa_family, 2);
    EXPECT_EQ(ifa.ifa_prefixlen, 24);
    EXPECT_TRUE(attrs.empty());
    ASSERT_TRUE(split_family(Bytes(body, sizeof body), ifa, attrs));
    EXPECT_EQ(attrs.size(), 4u);
    // The attributes are a view into the body, not a copy, so the body must outlive them.
    EXPECT_EQ(attrs.data(), body + 8);
}

}  // namespace
