// Hex dump for logs: 16 bytes a line, "%04x: " offset, the bytes in hex (a short last line padded so
// the text column lines up), then the bytes as text between bars, '.' for what is not printable.
#include <cstring>

#include <ulkcsock/util.h>

#include "export.h"

namespace {

constexpr char digits[] = "0123456789abcdef";
constexpr size_t per_line = 16;

// Formats the line at offset into line (room for the longest one); returns its length.
size_t format_line(const unsigned char *bytes, size_t n, size_t offset, char *line) {
    size_t k = 0;
    // The offset has at least four digits, more only when the data is that large.
    int shift = 12;
    while (shift < 28 && (offset >> (shift + 4)) != 0) shift += 4;
    for (; shift >= 0; shift -= 4) line[k++] = digits[(offset >> shift) & 0xf];
    line[k++] = ':';
    line[k++] = ' ';
    for (size_t i = 0; i < per_line; ++i) {
        if (i < n) {
            line[k++] = digits[bytes[i] >> 4];
            line[k++] = digits[bytes[i] & 0xf];
        } else {
            line[k++] = ' ';
            line[k++] = ' ';
        }
        line[k++] = ' ';
    }
    line[k++] = '|';
    for (size_t i = 0; i < n; ++i) line[k++] = bytes[i] >= 0x20 && bytes[i] < 0x7f ? static_cast<char>(bytes[i]) : '.';
    line[k++] = '|';
    line[k++] = '\n';
    return k;
}

}  // namespace

extern "C" ULK_EXPORT char *uhexdump(const void *data, size_t len, char *buf, size_t size) {
    if (!buf || size == 0) return buf;
    buf[0] = '\0';
    if (!data) return buf;
    const auto *bytes = static_cast<const unsigned char *>(data);
    size_t used = 0;
    char line[8 + 2 + 3 * per_line + per_line + 3];
    for (size_t off = 0; off < len && used + 1 < size; off += per_line) {
        const size_t n = len - off < per_line ? len - off : per_line;
        size_t k = format_line(bytes + off, n, off, line);
        if (k > size - 1 - used) k = size - 1 - used;
        memcpy(buf + used, line, k);
        used += k;
    }
    buf[used] = '\0';
    return buf;
}
