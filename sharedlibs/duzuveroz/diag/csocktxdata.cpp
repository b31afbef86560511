// Data streams: a client fed one way from a source (a device, a command's output, a file, a live
// capture) through an output buffer that becomes the client's write buffer.
//
// The context is "csocktxdatactx" user data of the client and of the source stream; releasing either
// reference closes the source. The source is the output buffer's registered writer: a full buffer
// suspends it, a drained one resumes it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <ruzovivirevo/csockshell.h>
#include <ruzovivirevo/ethertrace.h>
#include <ulkcsock.h>

#include "diag/devopen.h"
#include "export.h"
#include "scopeguard.h"
#include "uniquefd.h"

namespace ruz {
namespace {

const char kType[] = "csocktxdatactx";

struct TxData {
    int references;
    csock *source;
    csock *client;
    uint8_t buffered;
    csocktxdata_closed_fn on_closed;
    cbuf *obuf;  // until the source has ended
};

int dbg_txdata = -1;

void ctx_ref(void *v) { static_cast<TxData *>(v)->references++; }

void ctx_release(void *v) {
    auto *ctx = static_cast<TxData *>(v);
    if (csock *source = ctx->source) {
        ctx->source = nullptr;
        csock_close(source, 0);
    }
    if (--ctx->references == 0) slab_cbcontext_free(ctx, __FILE__, __LINE__);
}

// The client's reference also forgets the client: its stream is freed after this.
void client_release(void *v) {
    static_cast<TxData *>(v)->client = nullptr;
    ctx_release(v);
}

TxData *ctx_of(const csock *s) { return static_cast<TxData *>(csock_userdata_get(s, kType)); }

void writer_suspend(void *source) { csock_suspend(static_cast<csock *>(source)); }
void writer_resume(void *source) { csock_resume(static_cast<csock *>(source)); }

void on_source_ready(csock *s, void *) {
    TxData *ctx = ctx_of(s);
    if (!ctx || !ctx->obuf || csock_copy_from_ibuf(s, ctx->obuf) < 0) {
        csock_close(s, 0);
        return;
    }
    if (!ctx->buffered) cbuf_flush(ctx->obuf);
}

// The source has ended: its output buffer is closed (the client still sends what it holds) and the
// client's owner is told, unless the client side went first.
void txsource_ended(csock *s) {
    TxData *ctx = ctx_of(s);
    if (!ctx) return;  // the source never got its context (a failed start)
    int status = 0;
    if (cbuf *obuf = ctx->obuf) {
        ctx->obuf = nullptr;
        cbuf_flush(obuf);
        status = cbuf_status(obuf);
        cbuf_close(obuf);
    }
    if (!ctx->source) return;
    ctx->source = nullptr;
    if (ctx->client && ctx->on_closed) ctx->on_closed(ctx->client, status);
}

csock *txsource_register(csock *source, cbuf *obuf) {
    if (cbuf_register_output_writer(obuf, writer_suspend, writer_resume, source) != 0) {
        csock_fastclose(source);
        return nullptr;
    }
    return source;
}

void on_source_closed(csock *s, void *) { txsource_ended(s); }

// The name is a peer's choice: only a character device reached beneath /dev without a link is
// served (see open_char_device). The stream keeps the descriptor non-blocking.
csock *open_device(cbuf *obuf, const char *arg, void *) {
    if (!arg) return nullptr;
    const size_t size = strlen(arg) + sizeof "/dev/";
    auto *path = static_cast<char *>(slab_dmalloc(size, __FILE__, __LINE__));
    if (!path) return nullptr;
    ScopeGuard free_path([path] { slab_cbcontext_free(path, __FILE__, __LINE__); });
    snprintf(path, size, "/dev/%s", arg);
    UniqueFd fd(open_char_device(arg));
    if (!fd) return nullptr;
    csock *s = csock_add_streamfd(fd.get(), path, on_source_ready, on_source_closed, nullptr);
    if (!s) return nullptr;
    static_cast<void>(fd.release());  // the stream's now
    return txsource_register(s, obuf);
}

csock *open_command(cbuf *obuf, const char *arg, void *) {
    if (!arg) return nullptr;
    csock *s = csock_popen(arg, arg, on_source_ready, on_source_closed, nullptr);
    return s ? txsource_register(s, obuf) : nullptr;
}

csock *open_file(cbuf *obuf, const char *arg, void *) {
    if (!arg || access(arg, R_OK) != 0) return nullptr;
    // "--" ends cat's options: a file named "-n" is read, not taken as an option.
    char cat[] = "/bin/cat";
    char end_of_options[] = "--";
    char *argv[] = {cat, end_of_options, const_cast<char *>(arg), nullptr};
    csock *s = csock_popen_execvp(cat, argv, arg, on_source_ready, on_source_closed, nullptr);
    return s ? txsource_register(s, obuf) : nullptr;
}

// The trace writes its pcap stream piece by piece; each packet's data ends a record, which is
// flushed at once. A piece counts as written only whole: a buffer that refuses it (the client has
// gone) stops the trace.
int write_trace(void *obuf, const void *data, int len, int kind) {
    auto *out = static_cast<cbuf *>(obuf);
    if (len < 0 || cbuf_bwrite(out, data, static_cast<size_t>(len), kind) != 0) return -1;
    if (kind == ETHERTRACE_PACKET_DATA) cbuf_flush(out);
    return len;
}

void on_trace_closed(csock *s, void *) { txsource_ended(s); }

csock *open_capture(cbuf *obuf, const char *arg, void *extra) {
    if (!arg) return nullptr;
    csock *s = ethertrace_csock(arg, static_cast<const sock_fprog *>(extra), write_trace, on_trace_closed, obuf);
    return s ? txsource_register(s, obuf) : nullptr;
}

using Opener = csock *(*)(cbuf *obuf, const char *arg, void *extra);

Opener opener_of(int kind) {
    switch (kind) {
    case 0:
        return open_device;
    case 1:
        return open_command;
    case 2:
        return open_capture;
    case 3:
        return open_file;
    default:
        return nullptr;
    }
}

void report_error(csockshell_error_fn fn, csock *client, const char *name, const char *text) {
    if (fn) fn(client, name, text);
}

}  // namespace
}  // namespace ruz

using ruz::TxData;

extern "C" RUZ_EXPORT int csocktxdata_start_ex(csock *client, const char *name, int kind, const char *arg,
                                               int buffered, csocktxdata_filter_fn filter_add,
                                               csockshell_error_fn on_error, csockshell_success_fn on_success,
                                               csocktxdata_closed_fn on_closed, void *extra) {
    if (ruz::dbg_txdata < 0) ruz::dbg_txdata = debug_gethandle("csocktxdata");
    const ruz::Opener open = ruz::opener_of(kind);
    if (!open) {
        ruz::report_error(on_error, client, name, "function");
        return -1;
    }
    auto *ctx = static_cast<TxData *>(slab_dcalloc(1, sizeof(TxData), __FILE__, __LINE__));
    if (!ctx) {
        ruz::report_error(on_error, client, name, "ctx");
        return -1;
    }
    ctx->buffered = static_cast<uint8_t>(buffered);
    ctx->client = client;
    ctx->on_closed = on_closed;
    if (csock_userdata_set(client, ruz::kType, ctx, ruz::ctx_ref, ruz::client_release) != 0) {
        slab_cbcontext_free(ctx, __FILE__, __LINE__);
        ruz::report_error(on_error, client, name, "ctx");
        return -1;
    }
    // Undoes the start: the client lets go of the context (which frees it) and of the buffer.
    auto fail = [&](cbuf *obuf, const char *text) {
        ctx->obuf = nullptr;
        csock_userdata_set(client, ruz::kType, nullptr, nullptr, nullptr);
        if (obuf) cbuf_close(obuf);
        ruz::report_error(on_error, client, name, text);
        return -1;
    };
    cbuf *obuf = cbuf_alloc(0, -1, -1, 16384, 32768);
    if (!obuf) return fail(nullptr, "obuf");
    cbuf_describe(obuf, name);
    ctx->obuf = obuf;
    if (filter_add && filter_add(client, obuf) < 0) return fail(obuf, "add_cbuffilter");
    csock *source = open(obuf, arg, extra);
    if (!source) return fail(obuf, "something2cbuf");
    ctx->source = source;
    if (kind != 2) csock_setibuf(source, 16384);  // the trace reads its own ring, not a byte stream
    if (csock_userdata_set(source, ruz::kType, ctx, ruz::ctx_ref, ruz::ctx_release) != 0) {
        ctx->source = nullptr;
        csock_fastclose(source);
        return fail(obuf, "ctx");
    }
    if (on_success) on_success(client, name);
    csock_set_writecbuf(client, obuf);
    return 0;
}

extern "C" RUZ_EXPORT int csocktxdata_start(csock *client, const char *name, int kind, const char *arg, int buffered,
                                            csocktxdata_filter_fn filter_add, csockshell_error_fn on_error,
                                            csockshell_success_fn on_success, csocktxdata_closed_fn on_closed) {
    return csocktxdata_start_ex(client, name, kind, arg, buffered, filter_add, on_error, on_success, on_closed,
                                nullptr);
}

extern "C" RUZ_EXPORT int csocktxdata_stream_stop(csock *client) {
    TxData *ctx = ruz::ctx_of(client);
    if (!ctx || !ctx->source) return -1;
    csock_close(ctx->source, 0);
    return 0;
}

extern "C" RUZ_EXPORT void csocktxdata_stream_closed(csock *client) {
    TxData *ctx = ruz::ctx_of(client);
    if (!ctx) return;
    if (csock *source = ctx->source) {
        ctx->source = nullptr;
        csock_close(source, 0);
    }
    ctx->client = nullptr;
}
