// Small text helpers: the set test and the MAC address text.
#include <ulkcsock/util.h>

#include "export.h"

namespace {

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" {

ULK_EXPORT int cstr_is_set(const char *s) { return s && *s ? 1 : 0; }

// Six groups of one or two hex digits, all separated by ':' or all by '-', nothing around them.
// mac is written only when the whole text is a MAC address.
ULK_EXPORT int cstr_macaddr2struc(const char *text, unsigned char *mac) {
    if (!text) return 0;
    unsigned char out[6];
    char sep = '\0';
    const char *p = text;
    for (int i = 0; i < 6; ++i) {
        int v = hexval(*p);
        if (v < 0) return 0;
        ++p;
        const int lo = hexval(*p);
        if (lo >= 0) {
            v = v * 16 + lo;
            ++p;
        }
        out[i] = static_cast<unsigned char>(v);
        if (i == 5) break;
        if (sep == '\0') sep = *p;
        if (*p != sep || (sep != ':' && sep != '-')) return 0;
        ++p;
    }
    if (*p != '\0') return 0;
    if (mac)
        for (int i = 0; i < 6; ++i) mac[i] = out[i];
    return 1;
}

}  // extern "C"
