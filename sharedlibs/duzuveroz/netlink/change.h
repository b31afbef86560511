// What every change request shares: the engine check, the interface index of a name, the command
// socket's builder and send steps, and the request's one-line description.
#pragma once

#include <cstdarg>
#include <cstdio>

#include <algorithm>

#include <span>

#include "netlink/ctx.h"
#include "nl/nlmsg.h"

namespace ruz {

// The calling thread's context when its three sockets are open; null, logged with fn
// ("%s : netlink not initialized (anymore)"), otherwise.
netlink_ctx *open_ctx(const char *fn);
// Index of the cached interface of that name (removed ones skipped), polling for it (see
// link_polled); -1 when unknown.
int find_ifindex(netlink_ctx *ctx, const char *name);
// A change request's builder on buf, numbered for the command socket, NLM_F_ACK added to flags.
// The acknowledgements queued so far are read first, before the queue can overflow; that read
// can close the socket, and command_send then sends nothing.
nl::MsgBuilder command_builder(netlink_ctx *ctx, std::span<uint8_t> buf, uint16_t type, uint16_t flags);
// The command send steps: remembered under text, sent, counted as due. 0 or -1.
int command_send(netlink_ctx *ctx, const nl::MsgBuilder &b, const char *text);

// A request's one-line description: every piece is cut to what is left of 256 bytes.
class Description {
public:
    [[gnu::format(printf, 2, 3)]] void add(const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        int n = std::vsnprintf(text_ + len_, sizeof text_ - len_, format, ap);
        va_end(ap);
        if (n > 0) len_ = std::min(sizeof text_ - 1, len_ + static_cast<size_t>(n));
    }
    const char *c_str() const { return text_; }

private:
    char text_[256] = "";
    size_t len_ = 0;
};

}  // namespace ruz
