// The one bounds-checked reader of netlink bytes: messages in a datagram, the family header of a
// message, attributes (nested ones too) and typed getters. Nothing else in the library does
// arithmetic on nlmsg_len or nla_len.
//
// Everything is read with memcpy into host types: the kernel writes in the host's byte order, and
// the big-endian MIPS target traps on unaligned loads, so no payload pointer is ever dereferenced
// as a wider type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include <linux/netlink.h>

namespace ruz::nl {

using Bytes = std::span<const uint8_t>;

constexpr size_t align4(size_t n) { return (n + 3u) & ~size_t{3}; }

constexpr size_t kMsgHdrLen = sizeof(nlmsghdr);
constexpr size_t kAttrHdrLen = sizeof(nlattr);
static_assert(kMsgHdrLen == 16 && kAttrHdrLen == 4, "kernel header sizes");
static_assert(sizeof(nlmsgerr) == 20, "error number and the request's header: 36-byte NLMSG_ERROR");

// Reads a T from the start of bytes; false (out untouched) when bytes is shorter than T.
template <class T>
bool read_struct(Bytes bytes, T &out) {
    if (bytes.size() < sizeof(T)) return false;
    std::memcpy(&out, bytes.data(), sizeof(T));
    return true;
}

// One netlink message inside a datagram. header is a copy; body is what follows the 16-byte header
// up to nlmsg_len (never past the datagram).
struct Msg {
    nlmsghdr header;
    Bytes body;
    // The whole message, header included (for handlers that need the original bytes).
    Bytes bytes;
};

// Walks the messages of one datagram. A message is usable while at least 16 bytes remain and its
// nlmsg_len is at least 16 and not more than what remains; the walk then advances by nlmsg_len
// rounded up to 4 (a short tail after the last message is simply the end).
class MsgCursor {
public:
    explicit MsgCursor(Bytes datagram) : rest_(datagram) {}

    // Bytes not yet walked (the "remaining" of the error message).
    size_t remaining() const { return rest_.size(); }
    bool ok() const {
        if (rest_.size() < kMsgHdrLen) return false;
        uint32_t len;
        std::memcpy(&len, rest_.data(), sizeof len);
        return len >= kMsgHdrLen && len <= rest_.size();
    }
    // Precondition: ok().
    Msg get() const {
        Msg m;
        std::memcpy(&m.header, rest_.data(), kMsgHdrLen);
        m.bytes = rest_.first(m.header.nlmsg_len);
        m.body = m.bytes.subspan(kMsgHdrLen);
        return m;
    }
    // Precondition: ok().
    void next() {
        uint32_t len;
        std::memcpy(&len, rest_.data(), sizeof len);
        size_t step = align4(len);
        rest_ = rest_.subspan(step < rest_.size() ? step : rest_.size());
    }

private:
    Bytes rest_;
};

// Splits a message body into its family header (T) and the attributes after it (aligned to 4).
// False when the body is shorter than T.
template <class T>
bool split_family(Bytes body, T &family, Bytes &attrs) {
    if (!read_struct(body, family)) return false;
    size_t off = align4(sizeof(T));
    attrs = off < body.size() ? body.subspan(off) : Bytes{};
    return true;
}

// One attribute: its type (NLA_F_NESTED and NLA_F_NET_BYTEORDER masked off) and its payload.
struct Attr {
    uint16_t type = 0;
    Bytes payload;
};

// Walks attributes over a span by the kernel's rules: usable while at least 4 bytes remain, with
// nla_len at least 4 and not past what remains; the walk then advances by nla_len rounded up to 4.
// The first unusable attribute ends the walk.
class AttrCursor {
public:
    explicit AttrCursor(Bytes attrs) : rest_(attrs) {}

    bool ok() const {
        if (rest_.size() < kAttrHdrLen) return false;
        uint16_t len;
        std::memcpy(&len, rest_.data(), sizeof len);
        return len >= kAttrHdrLen && len <= rest_.size();
    }
    // Precondition: ok().
    Attr get() const {
        uint16_t len, type;
        std::memcpy(&len, rest_.data(), sizeof len);
        std::memcpy(&type, rest_.data() + 2, sizeof type);
        return Attr{static_cast<uint16_t>(type & NLA_TYPE_MASK), rest_.subspan(kAttrHdrLen, len - kAttrHdrLen)};
    }
    // Precondition: ok().
    void next() {
        uint16_t len;
        std::memcpy(&len, rest_.data(), sizeof len);
        size_t step = align4(len);
        rest_ = rest_.subspan(step < rest_.size() ? step : rest_.size());
    }
    size_t remaining() const { return rest_.size(); }

private:
    Bytes rest_;
};

// One nexthop of a multipath route (RTA_MULTIPATH): its rtnexthop header and its attributes.
struct Nexthop {
    uint8_t flags = 0;  // rtnh_flags
    int ifindex = 0;    // rtnh_ifindex
    Bytes attrs;
};

// Walks the rtnexthop entries of an RTA_MULTIPATH payload by the kernel's rules: usable while a
// header fits, with rtnh_len at least the header and not past what remains; the walk advances by
// rtnh_len rounded up to 4.
class NexthopCursor {
public:
    // | rtnh_len u16 | rtnh_flags u8 | rtnh_hops u8 | rtnh_ifindex s32 | attributes ... |
    static constexpr size_t kHdrLen = 8;
    explicit NexthopCursor(Bytes payload) : rest_(payload) {}
    bool ok() const { return rest_.size() >= kHdrLen && len() >= kHdrLen && len() <= rest_.size(); }
    // Precondition: ok().
    Nexthop get() const {
        Nexthop n;
        n.flags = rest_[2];
        std::memcpy(&n.ifindex, rest_.data() + 4, sizeof n.ifindex);
        n.attrs = rest_.subspan(kHdrLen, len() - kHdrLen);
        return n;
    }
    // Precondition: ok().
    void next() {
        size_t step = align4(len());
        rest_ = rest_.subspan(step < rest_.size() ? step : rest_.size());
    }

private:
    size_t len() const {
        uint16_t l;
        std::memcpy(&l, rest_.data(), sizeof l);
        return l;
    }
    Bytes rest_;
};
// What a typed getter found: the attribute absent, present with another width, or its value.
enum class AttrFound { absent, wrong_width, value };

// The last attribute of each type below N; types at or above N are ignored, as are absent ones.
template <size_t N>
class AttrTable {
public:
    explicit AttrTable(Bytes attrs) {
        for (AttrCursor c(attrs); c.ok(); c.next()) {
            Attr a = c.get();
            if (a.type < N) {
                slots_[a.type] = a.payload;
                present_[a.type] = true;
            }
        }
    }
    bool has(size_t type) const { return type < N && present_[type]; }
    // The payload of the attribute, empty when absent (check has() where empty is meaningful).
    Bytes operator[](size_t type) const { return type < N ? slots_[type] : Bytes{}; }

    // Typed getters: the value when the attribute is present with exactly the width of T;
    // otherwise out stays untouched. read_exact tells an absent attribute from one of another
    // width, for a caller to whom the difference matters; get_exact only says whether out is set.
    template <class T>
    AttrFound read_exact(size_t type, T &out) const {
        if (!has(type)) return AttrFound::absent;
        if (slots_[type].size() != sizeof(T)) return AttrFound::wrong_width;
        std::memcpy(&out, slots_[type].data(), sizeof(T));
        return AttrFound::value;
    }
    template <class T>
    bool get_exact(size_t type, T &out) const {
        return read_exact(type, out) == AttrFound::value;
    }
    // A structure that may have grown in newer kernels: the first sizeof(T) bytes.
    template <class T>
    bool get_prefix(size_t type, T &out) const {
        return has(type) && read_struct(slots_[type], out);
    }
    // Copies up to size - 1 bytes of a string attribute, stopping at its first NUL, and
    // terminates out. false (out empty) when absent.
    bool get_string(size_t type, char *out, size_t size) const {
        if (size == 0) return false;
        out[0] = '\0';
        if (!has(type)) return false;
        Bytes p = slots_[type];
        size_t n = 0;
        while (n < p.size() && n + 1 < size && p[n] != 0) ++n;
        std::memcpy(out, p.data(), n);
        out[n] = '\0';
        return true;
    }

private:
    std::array<Bytes, N> slots_{};
    std::array<bool, N> present_{};
};

}  // namespace ruz::nl
