// Address texts: IPv4 dotted quads and IPv6 texts in both directions, tagged-address compare and
// the IPv6 address class.
//
// The texts are made here rather than by the C library so that every libc the daemons run on
// prints the same thing: IPv6 in the RFC 5952 form (lower case, no leading zeros, the longest run
// of two or more zero groups as "::", the first one on a tie, ::ffff:a.b.c.d for IPv4-mapped).
// Parsing takes the RFC 4291 forms and refuses anything else: decimal quads only (no octal, no
// hex, no short forms; a part with a leading zero is refused), no zone suffix, no blanks.
#include <cstdio>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

#include <ulkcsock/util.h>

#include "export.h"

namespace {

// Longest text: "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255" and its NUL.
constexpr size_t text_size = 46;
constexpr unsigned ring_size = 8;

// Each thread formats into its own ring, so a text stays valid across the next ring_size - 1
// calls of that thread (a log line may hold several addresses).
thread_local char ring[ring_size][text_size];
thread_local unsigned ring_next;

char *ring_slot() {
    char *s = ring[ring_next];
    ring_next = (ring_next + 1) % ring_size;
    return s;
}

size_t put_dec(char *out, unsigned v) {
    size_t k = 0;
    if (v >= 100) out[k++] = static_cast<char>('0' + v / 100);
    if (v >= 10) out[k++] = static_cast<char>('0' + v / 10 % 10);
    out[k++] = static_cast<char>('0' + v % 10);
    return k;
}

size_t format4(const uint8_t *b, char *out) {
    size_t k = 0;
    for (int i = 0; i < 4; ++i) {
        if (i) out[k++] = '.';
        k += put_dec(out + k, b[i]);
    }
    out[k] = '\0';
    return k;
}

void format6(const uint8_t *b, char *out) {
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
    // IPv4-mapped addresses keep their IPv4 part as a quad.
    const bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
    const int groups = mapped ? 6 : 8;
    int best = -1, best_len = 1;
    for (int i = 0; i < groups;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < groups && g[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    size_t k = 0;
    for (int i = 0; i < groups; ++i) {
        if (i == best) {
            out[k++] = ':';
            out[k++] = ':';
            i += best_len - 1;
            continue;
        }
        if (i && i != best + best_len) out[k++] = ':';
        bool lead = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned d = g[i] >> shift & 0xf;
            if (d == 0 && lead && shift) continue;
            lead = false;
            out[k++] = digits[d];
        }
    }
    if (mapped) {
        if (best + best_len != 6) out[k++] = ':';
        k += format4(b + 12, out + k);
    }
    out[k] = '\0';
}

// A dotted quad at s of exactly the parts' bytes, ending at end (or at the NUL when end is null).
bool parse4(const char *s, const char *end, uint8_t *out) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) {
        if (i) {
            if (*s != '.') return false;
            ++s;
        }
        if (*s < '0' || *s > '9') return false;
        unsigned v = 0;
        int n = 0;
        for (; *s >= '0' && *s <= '9'; ++s, ++n) {
            if (n == 3) return false;
            v = v * 10 + static_cast<unsigned>(*s - '0');
        }
        if (v > 255 || (n > 1 && s[-n] == '0')) return false;
        b[i] = static_cast<uint8_t>(v);
    }
    if (end ? s != end : *s != '\0') return false;
    memcpy(out, b, 4);
    return true;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Up to eight groups of 1-4 hex digits separated by ':', at most one "::" standing for one or more
// zero groups, the last two groups optionally written as a dotted quad.
bool parse6(const char *s, uint8_t *out) {
    uint8_t b[16] = {};
    int n = 0;     // bytes filled
    int gap = -1;  // byte position of "::"
    const char *p = s;
    if (p[0] == ':') {
        if (p[1] != ':') return false;
        gap = 0;
        p += 2;
        if (*p == '\0') {
            memset(out, 0, 16);
            return true;
        }
    }
    for (;;) {
        const char *start = p;
        unsigned v = 0;
        int digits = 0;
        for (int d; (d = hexval(*p)) >= 0; ++p, ++digits) {
            if (digits == 4) break;
            v = v << 4 | static_cast<unsigned>(d);
        }
        if (*p == '.') {
            // Dotted quad: only as the last 32 bits.
            if (n > 12) return false;
            if (!parse4(start, nullptr, b + n)) return false;
            n += 4;
            break;
        }
        if (digits == 0 || hexval(*p) >= 0 || n == 16) return false;
        b[n++] = static_cast<uint8_t>(v >> 8);
        b[n++] = static_cast<uint8_t>(v);
        if (*p == '\0') break;
        if (*p != ':') return false;
        ++p;
        if (*p == ':') {
            if (gap >= 0) return false;
            gap = n;
            ++p;
            if (*p == '\0') break;
        }
    }
    if (gap >= 0) {
        // "::" must stand for at least one group.
        if (n == 16) return false;
        memmove(b + 16 - (n - gap), b + gap, static_cast<size_t>(n - gap));
        memset(b + gap, 0, static_cast<size_t>(16 - n));
    } else if (n != 16) {
        return false;
    }
    memcpy(out, b, 16);
    return true;
}

}  // namespace

extern "C" {

ULK_EXPORT const char *csock_addr2str(uint32_t addr) {
    char *s = ring_slot();
    uint8_t b[4];
    memcpy(b, &addr, 4);
    format4(b, s);
    return s;
}

ULK_EXPORT const char *csock_addr2str6(const void *addr16) {
    char *s = ring_slot();
    if (!addr16) {
        strcpy(s, "(null)");
        return s;
    }
    format6(static_cast<const uint8_t *>(addr16), s);
    return s;
}

// A family other than IPv4 or IPv6 prints as "(af N)".
ULK_EXPORT const char *csock_inaddr2str(const inaddr *a) {
    if (!a) return csock_addr2str6(nullptr);
    if (a->family == AF_INET) {
        uint32_t v;
        memcpy(&v, a->addr, 4);
        return csock_addr2str(v);
    }
    if (a->family == AF_INET6) return csock_addr2str6(a->addr);
    char *s = ring_slot();
    snprintf(s, text_size, "(af %u)", static_cast<unsigned>(a->family));
    return s;
}

ULK_EXPORT int csock_str2inaddr(const char *text, inaddr *a) {
    if (!text || !a) return -1;
    uint8_t b[16] = {};
    uint32_t family;
    if (parse4(text, nullptr, b))
        family = AF_INET;
    else if (parse6(text, b))
        family = AF_INET6;
    else
        return -1;
    a->family = family;
    memcpy(a->addr, b, 16);
    return 0;
}

ULK_EXPORT int csock_str2addr6(const char *text, void *addr16) {
    if (!text || !addr16) return -1;
    return parse6(text, static_cast<uint8_t *>(addr16)) ? 0 : -1;
}

// Families other than IPv4 and IPv6 are never equal: there is no address to compare.
ULK_EXPORT int csock_inaddr_eq(const inaddr *a, const inaddr *b) {
    if (!a || !b || a->family != b->family) return 0;
    if (a->family == AF_INET) return memcmp(a->addr, b->addr, 4) == 0;
    if (a->family == AF_INET6) return memcmp(a->addr, b->addr, 16) == 0;
    return 0;
}

// Every address that no other class claims counts as global unicast (class 4).
ULK_EXPORT int csock_get_ip6addrtype(const void *addr16) {
    if (!addr16) return CSOCK_IP6_UNSPEC;
    uint8_t b[16];
    memcpy(b, addr16, 16);
    static constexpr uint8_t zero[16] = {};
    if (b[0] == 0xff) return CSOCK_IP6_MULTICAST;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return CSOCK_IP6_LINKLOCAL;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return CSOCK_IP6_SITELOCAL;
    if (memcmp(b, zero, 10) == 0) {
        if (b[10] == 0xff && b[11] == 0xff) return CSOCK_IP6_V4MAPPED;
        if (memcmp(b + 10, zero, 5) == 0 && (b[15] == 0 || b[15] == 1))
            return b[15] == 0 ? CSOCK_IP6_UNSPEC : CSOCK_IP6_LOOPBACK;
    }
    return CSOCK_IP6_GLOBAL;
}

}  // extern "C"
