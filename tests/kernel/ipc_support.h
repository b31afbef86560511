// Helpers of the IPC kernel tests: blocking clients on a thread of their own while the test's
// thread runs the event loop that serves the endpoint, raw connections, and children that drop to
// another uid.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ulkcsock.h>
#include <ulkipc.h>

#include "ruztest.h"

namespace ipctest {

constexpr uid_t kNobody = 65534;

// Runs fn on another thread while this thread pumps its event loop; returns fn's result.
template <typename R>
R while_pumping(const std::function<R()> &fn, int timeout_ms = 10000) {
    std::atomic<bool> done{false};
    R r{};
    std::thread t([&] {
        r = fn();
        done = true;
    });
    EXPECT_TRUE(ruztest::pump_until([&] { return done.load(); }, timeout_ms));
    t.join();
    return r;
}

// A reply collected as one text.
struct Reply {
    int code = 0;
    std::string text;
};

inline void append(void *ctx, const char *data, size_t len) { static_cast<std::string *>(ctx)->append(data, len); }

inline Reply run_command(const std::string &ep, const std::string &line, int timeout_ms = 5000) {
    return while_pumping<Reply>([&] {
        Reply r;
        r.code = aicmd_client_run(ep.c_str(), line.c_str(), timeout_ms, append, &r.text);
        return r;
    });
}

inline Reply list_commands(const std::string &ep) {
    return while_pumping<Reply>([&] {
        Reply r;
        r.code = aicmd_client_list(ep.c_str(), 5000, append, &r.text);
        return r;
    });
}

// A connected raw client socket of endpoint name, or -1.
inline int raw_connect(const std::string &name) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string path = std::string("ulkipc/") + name;
    memcpy(sa.sun_path + 1, path.data(), path.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Forks a child that drops to uid (group too) and exits with body()'s value; the parent pumps its
// loop until the child ends and returns the exit status (-1 when it did not exit normally).
inline int as_uid(uid_t uid, const std::function<int()> &body, int timeout_ms = 10000) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(uid) != 0 || setuid(uid) != 0) _exit(100);
        _exit(body());
    }
    int status = 0;
    bool ended = ruztest::pump_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "child under uid " << uid << " did not end";
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A process that binds endpoint name under uid and answers every connection with reply, after
// reading what the client sends within 300 ms; it reports the number of bytes it got from each
// connection. Squats a name the way any local user can.
class FakeEndpoint {
public:
    FakeEndpoint(const std::string &name, uid_t uid, const std::string &reply) {
        int ready[2], report[2];
        if (pipe(ready) != 0 || pipe(report) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(report[0]);
            if (setgid(uid) != 0 || setuid(uid) != 0) _exit(100);
            int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            std::string path = "ulkipc/" + name;
            memcpy(sa.sun_path + 1, path.data(), path.size());
            socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
            if (bind(l, reinterpret_cast<sockaddr *>(&sa), len) != 0 || listen(l, 16) != 0) _exit(101);
            (void)!write(ready[1], "r", 1);
            for (;;) {
                int c = accept(l, nullptr, nullptr);
                if (c < 0) _exit(102);
                int got = 0;
                for (;;) {
                    pollfd p{c, POLLIN, 0};
                    if (poll(&p, 1, 300) != 1) break;
                    char b[512];
                    ssize_t n = recv(c, b, sizeof b, 0);
                    if (n <= 0) break;
                    got += static_cast<int>(n);
                }
                (void)!send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                close(c);
                (void)!write(report[1], &got, sizeof got);
            }
        }
        close(ready[1]);
        close(report[1]);
        report_ = report[0];
        char b;
        ready_ = read(ready[0], &b, 1) == 1;
        close(ready[0]);
    }
    ~FakeEndpoint() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (report_ >= 0) close(report_);
    }
    FakeEndpoint(const FakeEndpoint &) = delete;
    FakeEndpoint &operator=(const FakeEndpoint &) = delete;
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    // Bytes received on the next connection it served (waits up to 5 s); -1 when none was served.
    int next_report() const {
        pollfd p{report_, POLLIN, 0};
        int got = -1;
        if (poll(&p, 1, 5000) != 1 || read(report_, &got, sizeof got) != static_cast<ssize_t>(sizeof got)) return -1;
        return got;
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
    bool ready_ = false;
};

}  // namespace ipctest
