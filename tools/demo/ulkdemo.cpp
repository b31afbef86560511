// ulkdemo: starts the event loop, runs a repeating and a one-shot timer, sends a few lines through
// a socket-pair stream, grows and shrinks a packet buffer, and says what happens. It ends on its
// own once everything it started has finished (well within three seconds) and checks that it
// leaves no stream, packet or allocation behind.
#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include <ruzovivirevo/packet.h>
#include <ruzovivirevo/setup.h>
#include <ulkcsock.h>

namespace {

constexpr int tick_runs = 5;
constexpr int lines_to_send = 3;
constexpr uint64_t limit_ms = 2500;

struct Demo {
    uint64_t start_ms = 0;
    ctimer *tick = nullptr;
    ctimer *once = nullptr;
    int ticks = 0;
    bool once_ran = false;
    int lines_read = 0;
    int streams_closed = 0;
    char partial[128] = {};
    size_t partial_len = 0;

    bool finished() const { return ticks >= tick_runs && once_ran && streams_closed == 2; }
    unsigned long ms() const { return static_cast<unsigned long>(ctimer_elapsed_not_cached(1000) - start_ms); }
};

void on_tick(void *ctx) {
    auto *d = static_cast<Demo *>(ctx);
    ++d->ticks;
    printf("%5lu ms  repeating timer, run %d\n", d->ms(), d->ticks);
    if (d->ticks == tick_runs) {
        ctimer_unsetup_internal(&d->tick, 2);
        printf("%5lu ms  repeating timer stopped\n", d->ms());
    }
}

void on_once(void *ctx) {
    auto *d = static_cast<Demo *>(ctx);
    d->once_ran = true;
    printf("%5lu ms  one-shot timer ran (slot %s)\n", d->ms(), d->once ? "still armed" : "empty again");
}

// Prints every complete line that has arrived; a line's start waits in partial for its end.
void on_data(csock *s, void *user) {
    auto *d = static_cast<Demo *>(user);
    const auto *bytes = static_cast<const char *>(csock_ibuf_data(s));
    const size_t len = csock_ibuf_len(s);
    for (size_t i = 0; i < len; ++i) {
        if (bytes[i] != '\n') {
            if (d->partial_len + 1 < sizeof d->partial) d->partial[d->partial_len++] = bytes[i];
            continue;
        }
        d->partial[d->partial_len] = '\0';
        ++d->lines_read;
        printf("%5lu ms  %s got \"%s\"\n", d->ms(), csock_desc(s), d->partial);
        d->partial_len = 0;
    }
    csock_ibuf_consume(s, len);
}

void on_close(csock *s, void *user) {
    auto *d = static_cast<Demo *>(user);
    ++d->streams_closed;
    printf("%5lu ms  %s closed\n", d->ms(), csock_desc(s));
}

void show_packet(const char *what, const Packet *p) {
    if (!p) {
        printf("          packet: %s failed\n", what);
        return;
    }
    printf("          packet: %-28s len %4u size %4u headroom %3u  (%d allocated)\n", what, p->len, p->size,
           static_cast<unsigned>(p->data - p->buf), PacketsAllocated());
}

// A frame gets a header put in front without copying, then one too large for its headroom, then
// grows past its buffer.
bool packet_tour() {
    Packet *p = PacketMalloc(100);
    show_packet("new, 100 bytes", p);
    if (!p) return false;
    memset(p->data, 0x42, p->len);
    const Packet *before = p;
    p = PacketReSize(p, 14, 0);
    show_packet(p == before ? "+14 in front (in place)" : "+14 in front (moved)", p);
    if (!p) return false;
    before = p;
    p = PacketReSize(p, 100, 0);
    show_packet(p == before ? "+100 in front (in place)" : "+100 in front (moved)", p);
    if (!p) return false;
    p = PacketReSize(p, -114, -50);
    show_packet("-114 in front, -50 behind", p);
    if (!p) return false;
    p = PacketReAlloc(p, 2000);
    show_packet("length set to 2000", p);
    if (!p) return false;
    PacketFree(p);
    printf("          packet: freed (%d allocated)\n", PacketsAllocated());
    return true;
}

}  // namespace

int main() {
    ruzovivirevo_init();
    setpgmname("ulkdemo");
    const long blocks_at_start = slab_blocks_in_use(nullptr);
    Demo d;
    d.start_ms = ctimer_elapsed_not_cached(1000);

    if (ctimer_setup_internal(nullptr, &d.tick, 2, CTIMER_REPEAT, 1, 10, on_tick, &d, 0, 0) < 0 ||
        ctimer_setup_internal(nullptr, &d.once, 2, CTIMER_ONESHOT, 3, 10, on_once, &d, 0, 0) < 0) {
        fprintf(stderr, "ulkdemo: cannot set up the timers\n");
        return 1;
    }
    printf("%5lu ms  timers set: every 100 ms (%d runs), once after 300 ms\n", d.ms(), tick_runs);

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        perror("ulkdemo: socketpair");
        return 1;
    }
    csock *writer = csock_add_streamfd(fds[0], "writer", nullptr, on_close, &d);
    csock *reader = csock_add_streamfd(fds[1], "reader", on_data, on_close, &d);
    if (!writer || !reader) {
        fprintf(stderr, "ulkdemo: cannot add the streams\n");
        return 1;
    }
    for (int i = 1; i <= lines_to_send; ++i) csock_printf(writer, "line %d of %d\n", i, lines_to_send);
    printf("%5lu ms  %d lines queued on %s; closing it once they are sent\n", d.ms(), lines_to_send,
           csock_desc(writer));
    // The reader ends when it sees the writer's end of file.
    csock_close(writer, 0);

    const bool packets_ok = packet_tour();

    while (!d.finished() && d.ms() < limit_ms) csock_select_timeout(50);

    ctimer_unsetup_internal(&d.tick, 2);
    ctimer_unsetup_internal(&d.once, 2);
    csock_exit();
    ctimer_exit();
    const long blocks_left = slab_blocks_in_use(nullptr) - blocks_at_start;
    printf("%5lu ms  done: %d timer runs, one-shot %s, %d of %d lines, %d streams closed, %d packets and %ld "
           "blocks left\n",
           d.ms(), d.ticks, d.once_ran ? "ran" : "did not run", d.lines_read, lines_to_send, d.streams_closed,
           PacketsAllocated(), blocks_left);
    const bool ok = d.finished() && packets_ok && d.lines_read == lines_to_send && PacketsAllocated() == 0 &&
                    blocks_left == 0 && csock_count() == 0;
    return ok ? 0 : 1;
}
