// Memory output streams: printf into a caller's buffer through the ulk_printf_fn shape, so every
// "show" call can print into a fixed-size text as well as onto a stream.
#include <climits>
#include <cstdarg>
#include <cstdio>

#include <ulkcsock/log.h>
#include <ulkcsock/slab.h>
#include <ulkcsock/util.h>

#include "export.h"

namespace {

// Marks a live stream; a stream closed or never made through outstream_mem does not carry it.
constexpr uint32_t outstream_magic = 0x4f535452;

}  // namespace

struct outstream {
    uint32_t magic;
    char *buf;
    size_t size;   // bytes of buf, the NUL included
    size_t used;   // characters in buf
    size_t wanted; // characters asked for in all, cut or not
};

extern "C" {

// A buffer of no bytes cannot even hold the terminating NUL: no stream then.
ULK_EXPORT outstream *outstream_mem(char *buf, size_t size) {
    if (!buf || size == 0) return nullptr;
    auto *os = static_cast<outstream *>(slab_dcalloc(1, sizeof(outstream), __FILE__, __LINE__));
    if (!os) return nullptr;
    os->magic = outstream_magic;
    os->buf = buf;
    os->size = size;
    buf[0] = '\0';
    return os;
}

ULK_EXPORT int outstream_printf(void *stream, const char *fmt, ...) {
    auto *os = static_cast<outstream *>(stream);
    if (!os || os->magic != outstream_magic || !fmt) {
        bugmsg("outstream_printf: bad stream");
        return -1;
    }
    const size_t room = os->size - os->used;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(os->buf + os->used, room, fmt, ap);
    va_end(ap);
    if (n < 0) {
        // The C library refused the format: keep the text as it was before this call.
        os->buf[os->used] = '\0';
        return -1;
    }
    const size_t asked = static_cast<size_t>(n);
    os->wanted += asked;
    const size_t written = asked < room ? asked : room - 1;
    os->used += written;
    return static_cast<int>(written);
}

ULK_EXPORT int outstream_close(outstream *os) {
    if (!os || os->magic != outstream_magic) {
        bugmsg("outstream_close: bad stream");
        return -1;
    }
    const size_t wanted = os->wanted;
    os->magic = 0;
    slab_cbcontext_free(os, __FILE__, __LINE__);
    return wanted > INT_MAX ? INT_MAX : static_cast<int>(wanted);
}

}  // extern "C"
