// hwwatchdogd: owns the hardware watchdog device and pets it only while every registered client
// triggers within its own time-out. Clients register through libhwwatchdog (protocol in
// hwwatchdog.h). A client that misses its time-out, or whose connection ends without a release,
// stops the petting for good: the device then resets the system, and the log says which client
// failed. On SIGTERM or SIGINT with all clients healthy the device is closed with the magic 'V' so
// that it stops counting.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <hwwatchdog.h>
#include <ulkcsock/log.h>

#include <ruzovivirevo/version.h>

#include "wire.h"

namespace {

constexpr int kMaxClients = 32;
constexpr int64_t kRegisterMs = 5000;  // a connection must register within this time

struct Client {
    int fd = -1;
    pid_t pid = 0;
    bool registered = false;
    bool dead = false;    // ended without release; stays until the end to keep petting off
    bool failed = false;  // missed its time-out (logged once)
    bool asked = false;   // a trigger request is outstanding
    char name[HWWATCHDOG_NAME_MAX + 1] = "";
    uint32_t timeout_s = HWWATCHDOG_DEFAULT_TIMEOUT;
    int64_t last_ms = 0;  // last trigger (or registration, or time-out change)
    int64_t since_ms = 0; // connection time
};

Client clients[kMaxClients];
volatile sig_atomic_t stop_requested;
bool verbose;
// Connections held at once: kMaxClients, or fewer when the descriptor limit is low, so that the
// supervisor never runs out of descriptors with its own connections.
int max_clients = kMaxClients;

// Out of descriptors: while accept fails for lack of them the listener is not watched, so a
// pending connection cannot keep the loop spinning. Logged once when it starts and once, with the
// count of failed attempts, when it ends.
struct AcceptPause {
    bool paused = false;
    int64_t until_ms = 0;
    int64_t since_ms = 0;
    unsigned failures = 0;
} pause_accept;

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void on_stop(int) { stop_requested = 1; }

void drop(Client &c) {
    close(c.fd);
    c = Client{};
}

int open_listener() {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_un sa;
    socklen_t salen = hwwatchdog::supervisor_address(&sa);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), salen) != 0 || listen(fd, 16) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// The connection limit for the soft descriptor limit: half of what is left after the supervisor's
// own few descriptors (standard streams, device, listener, log).
int clients_for_limit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMaxClients;
    rlim_t spare = rl.rlim_cur > 8 ? (rl.rlim_cur - 8) / 2 : 1;
    if (spare < 1) spare = 1;
    return spare < static_cast<rlim_t>(kMaxClients) ? static_cast<int>(spare) : kMaxClients;
}

int open_connections() {
    int n = 0;
    for (const Client &c : clients)
        if (c.fd >= 0) n++;
    return n;
}

// Any local user may connect as often as it likes: the first refused peer is logged, those refused
// within the next second only counted, and the count logged at most once a second.
struct Refusals {
    int64_t quiet_until_ms = 0;
    unsigned quiet = 0;
    ucred last{};
};
Refusals refusals;

void log_quiet_refusals(int64_t now) {
    if (refusals.quiet == 0 || now < refusals.quiet_until_ms) return;
    errmsg("refused %u more clients (the last pid %d uid %u)", refusals.quiet, static_cast<int>(refusals.last.pid),
           static_cast<unsigned>(refusals.last.uid));
    refusals.quiet = 0;
    refusals.quiet_until_ms = now + 1000;
}

// The main loop logs the count once the second is over; a refusal after it while a count is
// pending goes into that count.
void refused(const ucred &cred, int64_t now) {
    if (now < refusals.quiet_until_ms || refusals.quiet > 0) {
        refusals.quiet++;
        refusals.last = cred;
        log_quiet_refusals(now);
        return;
    }
    errmsg("refused client pid %d uid %u", static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid));
    refusals.quiet_until_ms = now + 1000;
}

void accept_failed(int err, int64_t now, int64_t retry_ms) {
    if (!pause_accept.paused) {
        errno = err;
        syserror("accept: not accepting for %lld ms at a time", static_cast<long long>(retry_ms));
        pause_accept.paused = true;
        pause_accept.since_ms = now;
        pause_accept.failures = 0;
    }
    pause_accept.failures++;
    pause_accept.until_ms = now + retry_ms;
}

void accept_resumed(int64_t now) {
    if (!pause_accept.paused) return;
    infomsg("accepting again after %lld ms out of descriptors (%u failed attempts)",
            static_cast<long long>(now - pause_accept.since_ms), pause_accept.failures);
    pause_accept = AcceptPause{};
}

void accept_clients(int lfd, int64_t retry_ms) {
    for (;;) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                accept_failed(errno, now_ms(), retry_ms);
            return;
        }
        accept_resumed(now_ms());
        ucred cred{};
        if (!hwwatchdog::peer_of(fd, &cred) || !hwwatchdog::trusted_peer(cred)) {
            close(fd);
            refused(cred, now_ms());
            continue;
        }
        Client *slot = nullptr;
        if (open_connections() < max_clients)
            for (Client &c : clients)
                if (c.fd < 0 && !c.dead) {
                    slot = &c;
                    break;
                }
        if (slot == nullptr) {
            errmsg("refused client pid %d: too many clients", static_cast<int>(cred.pid));
            close(fd);
            continue;
        }
        slot->fd = fd;
        slot->pid = cred.pid;
        slot->since_ms = now_ms();
    }
}

void client_gone(Client &c) {
    if (!c.registered) {
        drop(c);
        return;
    }
    errmsg("client %s (pid %d) went away without release", c.name, static_cast<int>(c.pid));
    close(c.fd);
    c.fd = -1;
    c.dead = true;
}

// revents: what poll reported. The end of the connection is a hang-up or an error, seen once the
// messages before it are read: on a SEQPACKET socket a read of 0 bytes is also what an empty
// message gives, which is ignored.
void read_client(Client &c, short revents) {
    bool ending = (revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
    for (;;) {
        uint8_t b[hwwatchdog::kPacketMax];
        ssize_t n = recv(c.fd, b, sizeof b, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // A client that closes with a trigger request of ours unread resets the connection; the
        // reset is reported once, before the messages it sent last (its release among them).
        if (n < 0 && errno == ECONNRESET) {
            ending = true;
            continue;
        }
        if ((n < 0 && errno != EAGAIN) || (n <= 0 && ending)) {
            client_gone(c);
            return;
        }
        if (n < 0) return;
        // An empty message, or an end that came after the poll: the next poll tells which.
        if (n == 0) return;
        int64_t now = now_ms();
        switch (b[0]) {
        case hwwatchdog::kRegister:
            if (c.registered) break;
            memcpy(c.name, b + 1, static_cast<size_t>(n - 1));
            c.name[n - 1] = '\0';
            for (char *p = c.name; *p; p++)
                if (*p < 0x20 || *p == 0x7f) *p = '?';
            c.registered = true;
            c.last_ms = now;
            infomsg("client %s (pid %d) registered", c.name, static_cast<int>(c.pid));
            send(c.fd, &hwwatchdog::kRegistered, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            break;
        case hwwatchdog::kTimeout:
            if (n == hwwatchdog::kTimeoutPacketSize && c.registered) {
                uint32_t s = hwwatchdog::timeout_of(b);
                c.timeout_s = s < 1 ? 1 : s;
                c.last_ms = now;
            }
            break;
        case hwwatchdog::kTrigger:
            if (c.registered) {
                c.last_ms = now;
                c.asked = false;
            }
            break;
        case hwwatchdog::kRelease:
            if (c.registered) infomsg("client %s (pid %d) released", c.name, static_cast<int>(c.pid));
            drop(c);
            return;
        default:
            break;
        }
    }
}

// Checks every client; asks those past half their time-out for a trigger. True while all are fine.
bool check_clients(int64_t now) {
    bool healthy = true;
    for (Client &c : clients) {
        if (c.fd < 0 && !c.dead) continue;
        if (!c.registered) {
            if (now - c.since_ms > kRegisterMs) drop(c);
            continue;
        }
        if (c.dead) {
            healthy = false;
            continue;
        }
        int64_t quiet = now - c.last_ms;
        if (c.failed || quiet > static_cast<int64_t>(c.timeout_s) * 1000) {
            if (!c.failed)
                errmsg("client %s (pid %d) missed its trigger: none for %lld ms, time-out %u s", c.name,
                       static_cast<int>(c.pid), static_cast<long long>(quiet), static_cast<unsigned>(c.timeout_s));
            c.failed = true;
            healthy = false;
            continue;
        }
        if (!c.asked && quiet * 2 >= static_cast<int64_t>(c.timeout_s) * 1000) {
            c.asked = send(c.fd, &hwwatchdog::kTriggerWanted, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1;
        }
    }
    return healthy;
}

int usage(FILE *f, int status) {
    fputs("usage: hwwatchdogd [-d DEVICE] [-i MILLISECONDS] [-v]\n"
          "       hwwatchdogd -h | --help | --version\n"
          "  -d DEVICE  the watchdog device to pet (default /dev/watchdog; \"none\" for a dry run)\n"
          "  -i MS      how often clients are checked and the device is petted (10 to 60000, default 1000)\n"
          "  -v         log every pet\n"
          "Runs in the foreground until SIGTERM or SIGINT; logs to standard error.\n"
          "exit status: 0 stopped cleanly, 1 the device or the service socket could not be opened,\n"
          "64 bad usage\n",
          f);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    const char *device = "/dev/watchdog";
    long interval_ms = 1000;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-d") == 0 && i + 1 < argc) {
            device = argv[++i];
        } else if (strcmp(argv[i], "-i") == 0 && i + 1 < argc) {
            char *end = nullptr;
            interval_ms = strtol(argv[++i], &end, 10);
            if (*end != '\0' || interval_ms < 10 || interval_ms > 60000) return usage(stderr, 64);
        } else if (strcmp(argv[i], "-v") == 0) {
            verbose = true;
        } else if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            return usage(stdout, 0);
        } else if (strcmp(argv[i], "--version") == 0) {
            printf("hwwatchdogd %s\n", RUZOVIVIREVO_VERSION_STRING);
            return 0;
        } else {
            return usage(stderr, 64);
        }
    }
    setpgmname("hwwatchdogd");
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int dev = -1;
    if (strcmp(device, "none") != 0) {
        dev = open(device, O_WRONLY | O_CLOEXEC);
        if (dev < 0) {
            syserror("cannot open %s", device);
            return 1;
        }
    }
    int lfd = open_listener();
    if (lfd < 0) {
        ucred holder{};
        // Any local user can take the name first: say who holds it.
        if (errno == EADDRINUSE && hwwatchdog::supervisor_holder(&holder))
            errmsg("cannot listen on @%s: the name is held by pid %d uid %u", HWWATCHDOG_SOCKET,
                   static_cast<int>(holder.pid), static_cast<unsigned>(holder.uid));
        else
            syserror("cannot listen on @%s", HWWATCHDOG_SOCKET);
        return 1;
    }
    max_clients = clients_for_limit();
    infomsg("watching %s, every %ld ms", device, interval_ms);

    bool petting = true;
    int64_t next = now_ms();
    while (!stop_requested) {
        int64_t now = now_ms();
        log_quiet_refusals(now);
        if (now >= next) {
            bool healthy = check_clients(now);
            if (petting && !healthy) {
                errmsg("stopped petting %s", device);
                petting = false;
            }
            if (petting) {
                if (dev >= 0 && write(dev, "\0", 1) != 1) syserror("write %s", device);
                if (verbose) infomsg("pet %s", device);
            }
            next = now + interval_ms;
            continue;
        }
        pollfd p[1 + kMaxClients];
        int idx[1 + kMaxClients];
        int n = 0;
        // A paused listener is left out (poll ignores a negative descriptor) until the pause ends
        // or a connection of ours ends and gives a descriptor back.
        bool listening = !pause_accept.paused || now >= pause_accept.until_ms;
        p[n++] = pollfd{listening ? lfd : -1, POLLIN, 0};
        int connections = 0;
        for (int i = 0; i < kMaxClients; i++)
            if (clients[i].fd >= 0) {
                idx[n] = i;
                p[n++] = pollfd{clients[i].fd, POLLIN | POLLRDHUP, 0};
                connections++;
            }
        int64_t wake = next;
        if (!listening && pause_accept.until_ms < wake) wake = pause_accept.until_ms;
        int r = poll(p, static_cast<nfds_t>(n), static_cast<int>(wake - now));
        if (r <= 0) continue;
        if (p[0].revents) accept_clients(lfd, interval_ms);
        for (int i = 1; i < n; i++)
            if (p[i].revents) read_client(clients[idx[i]], p[i].revents);
        if (pause_accept.paused && open_connections() < connections) pause_accept.until_ms = 0;
    }
    if (dev >= 0) {
        // The magic close disarms the device; an unhealthy system is left to be reset.
        if (petting && write(dev, "V", 1) != 1) syserror("write %s", device);
        close(dev);
    }
    infomsg("stopped%s", petting ? "" : " (clients had failed)");
    return 0;
}
