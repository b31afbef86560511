// Helpers of the IPC kernel tests: blocking clients on a thread of their own while the test's
// thread runs the event loop that serves the endpoint, raw connections, and children that drop to
// another uid.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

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

}  // namespace ipctest
