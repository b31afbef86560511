// The one builder of netlink requests, over a caller's buffer. Every put checks for room first and
// leaves the message unchanged when it does not fit (the builder then stays failed, so a caller
// can put everything and check once: the puts' results may be ignored, failed() or bytes() may not);
// padding is zeroed; nests are closed by patching their length.
//
//   | nlmsghdr (16) | family header, padded to 4 | nlattr (4) | payload | pad | ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include <linux/netlink.h>

#include "nl/nlattr.h"

namespace ruz::nl {

class MsgBuilder {
public:
    // Starts a message of the given type in buf; fails when buf cannot hold the header.
    MsgBuilder(std::span<uint8_t> buf, uint16_t type, uint16_t flags, uint32_t seq, uint32_t portid)
        : buf_(buf) {
        if (buf_.size() < kMsgHdrLen) {
            failed_ = true;
            return;
        }
        nlmsghdr h{};
        h.nlmsg_len = static_cast<uint32_t>(kMsgHdrLen);
        h.nlmsg_type = type;
        h.nlmsg_flags = flags;
        h.nlmsg_seq = seq;
        h.nlmsg_pid = portid;
        std::memcpy(buf_.data(), &h, kMsgHdrLen);
        len_ = kMsgHdrLen;
    }

    // Appends len bytes (the family header, or any fixed body), zero-padded to 4.
    bool put_body(const void *data, size_t len) {
        size_t room = align4(len);
        if (!reserve(room)) return false;
        std::memcpy(buf_.data() + len_, data, len);
        std::memset(buf_.data() + len_ + len, 0, room - len);
        commit(room);
        return true;
    }

    // Appends one attribute with its payload, zero-padded to 4.
    bool put_attr(uint16_t type, const void *data, size_t len) {
        if (len > UINT16_MAX - kAttrHdrLen) return fail();
        size_t room = kAttrHdrLen + align4(len);
        if (!reserve(room)) return false;
        write_attr_header(len_, static_cast<uint16_t>(kAttrHdrLen + len), type);
        if (len) std::memcpy(buf_.data() + len_ + kAttrHdrLen, data, len);
        std::memset(buf_.data() + len_ + kAttrHdrLen + len, 0, room - kAttrHdrLen - len);
        commit(room);
        return true;
    }
    template <class T>
    bool put(uint16_t type, const T &value) {
        return put_attr(type, &value, sizeof value);
    }
    bool put_string(uint16_t type, const char *text) { return put_attr(type, text, std::strlen(text) + 1); }

    // Opens a nested attribute; returns its offset for end_nest, or 0 when it does not fit.
    [[nodiscard]] size_t begin_nest(uint16_t type) {
        if (!reserve(kAttrHdrLen)) return 0;
        size_t at = len_;
        write_attr_header(at, 0, static_cast<uint16_t>(type | NLA_F_NESTED));
        commit(kAttrHdrLen);
        return at;
    }
    // Closes the nest opened at offset at; false when the nest grew past what nla_len can say.
    bool end_nest(size_t at) {
        if (failed_ || at < kMsgHdrLen || at >= len_) return fail();
        size_t n = len_ - at;
        if (n > UINT16_MAX) return fail();
        uint16_t len16 = static_cast<uint16_t>(n);
        std::memcpy(buf_.data() + at, &len16, sizeof len16);
        return true;
    }

    [[nodiscard]] bool failed() const { return failed_; }
    [[nodiscard]] size_t size() const { return len_; }
    // The finished message; empty when any put failed.
    [[nodiscard]] std::span<const uint8_t> bytes() const {
        return failed_ ? std::span<const uint8_t>{} : std::span<const uint8_t>(buf_.data(), len_);
    }

private:
    bool fail() {
        failed_ = true;
        return false;
    }
    bool reserve(size_t room) {
        if (failed_) return false;
        if (room > buf_.size() - len_) return fail();
        return true;
    }
    void commit(size_t room) {
        len_ += room;
        uint32_t len32 = static_cast<uint32_t>(len_);
        std::memcpy(buf_.data(), &len32, sizeof len32);
    }
    void write_attr_header(size_t at, uint16_t len, uint16_t type) {
        std::memcpy(buf_.data() + at, &len, sizeof len);
        std::memcpy(buf_.data() + at + 2, &type, sizeof type);
    }

    std::span<uint8_t> buf_;
    size_t len_ = 0;
    bool failed_ = false;
};

}  // namespace ruz::nl
