// Recorded watcher callbacks of the engine's tests: every callback appends one line to events.
#pragma once

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <ruzovivirevo/netlink.h>

namespace nlevents {

using Events = std::vector<std::string>;
// Being inline, this is one object shared by every source that includes the header. Nothing here
// empties it, so lines of an earlier step stay until the caller clears them.
inline Events events;

// The # flag puts 0x before nonzero values only: 0x1043 gives "0x1043", but 0 gives plain "0". The
// longest text, "0xffffffff", fits the buffer.
inline std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%#x", v);
    return b;
}
// The name is copied into the line at once, so it need not outlive the callback. It must not be
// null, since it is appended to a std::string.
inline void ev_added(const char *n) { events.push_back(std::string("added ") + n); }
inline void ev_deleted(const char *n) { events.push_back(std::string("deleted ") + n); }
inline void ev_up(const char *n) { events.push_back(std::string("up ") + n); }
inline void ev_down(const char *n) { events.push_back(std::string("down ") + n); }
inline void ev_flags(const char *n, uint32_t f) { events.push_back(std::string("flags ") + n + " " + hex(f)); }
inline void ev_con(const char *n, uint32_t f) { events.push_back(std::string("carrier_on ") + n + " " + hex(f)); }
inline void ev_coff(const char *n, uint32_t f) { events.push_back(std::string("carrier_off ") + n + " " + hex(f)); }

// Address texts: IPv4 in network byte order, IPv6 16 bytes.
inline std::string text4(uint32_t a) {
    in_addr in{a};
    // inet_ntoa reuses one static buffer; returning a std::string copies the text out, so two
    // results can stand in one expression.
    return inet_ntoa(in);
}
inline std::string text6(const uint8_t *a) {
    char b[64];
    inet_ntop(AF_INET6, a, b, sizeof b);
    return b;
}

inline std::string a4(const rtm_ipaddr_info *a) {
    in_addr in{a->local};
    return std::string(inet_ntoa(in)) + "/" + std::to_string(a->prefixlen) + (a->label[0] ? std::string(" ") + a->label : "");
}
inline std::string a6(const rtm_ip6addr_info *a) {
    char b[64];
    inet_ntop(AF_INET6, a->local, b, sizeof b);
    return std::string(b) + "/" + std::to_string(a->prefixlen);
}
inline void ev_ip_add(const char *n, int i, const rtm_ipaddr_info *a) {
    events.push_back("ip+ " + std::string(n) + " " + std::to_string(i) + " " + a4(a));
}
inline void ev_ip_chg(const char *n, int i, const rtm_ipaddr_info *a) {
    events.push_back("ip~ " + std::string(n) + " " + std::to_string(i) + " " + a4(a));
}
inline void ev_ip_del(const char *n, int i, const rtm_ipaddr_info *a) {
    events.push_back("ip- " + std::string(n) + " " + std::to_string(i) + " " + a4(a));
}
inline void ev_ip6_add(const char *n, int i, const rtm_ip6addr_info *a) {
    events.push_back("ip6+ " + std::string(n) + " " + std::to_string(i) + " " + a6(a));
}
inline void ev_ip6_chg(const char *n, int i, const rtm_ip6addr_info *a) {
    events.push_back("ip6~ " + std::string(n) + " " + std::to_string(i) + " " + a6(a));
}
inline void ev_ip6_del(const char *n, int i, const rtm_ip6addr_info *a) {
    events.push_back("ip6- " + std::string(n) + " " + std::to_string(i) + " " + a6(a));
}

// A print function of the "show" calls that appends to a std::string.
inline int print_to_string(void *o, const char *fmt, ...) {
    // One call appends at most 255 characters, while the returned count is the length of the full
    // text, as with printf.
    char b[256];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    *static_cast<std::string *>(o) += b;
    return n;
}

// Lines of events whose second word (the interface) is name.
inline Events about(const std::string &name) {
    Events out;
    for (const std::string &e : events) {
        size_t b = e.find(' ');
        if (b == std::string::npos) continue;
        size_t end = e.find(' ', b + 1);
        // In "flags eth0 0x1" b is 5 and end is 10, so 10 - 5 - 1 = 4 characters are compared. "up
        // eth0" has no second space and is compared to its end. The whole word must match, so
        // "eth1" does not select "eth10".
        if (e.compare(b + 1, end == std::string::npos ? std::string::npos : end - b - 1, name) == 0) out.push_back(e);
    }
    return out;
}

}  // namespace nlevents
