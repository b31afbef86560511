// Subprocess fixture of the daemon framework tests: a body runs in a forked child (the framework
// is process-wide, so every scenario gets a fresh process); the child reports events, and its
// log lines, as text lines on a pipe that the test reads until every writer is gone.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <ulkcsock.h>

namespace daemontest {

inline int event_fd = -1;

// Reports one event line from the child (or its background process).
inline void event(const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (n > static_cast<int>(sizeof line) - 2) n = static_cast<int>(sizeof line) - 2;
    line[n++] = '\n';
    (void)!write(event_fd, line, static_cast<size_t>(n));
}

// One event line per log line (a trailing newline of the text is dropped).
inline void log_to_events(int, const char *line, void *) {
    event("log: %.*s", static_cast<int>(std::strcspn(line, "\n")), line);
}

class Child {
public:
    // Forks; the child runs body with its log routed to the event pipe and exits with its result.
    explicit Child(const std::function<int()> &body) {
        int p[2];
        if (pipe(p) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(p[0]);
            event_fd = p[1];
            ulklog_set_sink(log_to_events, nullptr, 1);
            _exit(body());
        }
        close(p[1]);
        rd_ = p[0];
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (rd_ >= 0) close(rd_);
    }
    pid_t pid() const { return pid_; }

    // Waits for the child's exit status (reaping other children meanwhile: background processes
    // of the framework are re-parented to the test); -1 on time-out or abnormal end.
    int wait_exit(int timeout_ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            int st = 0;
            pid_t got = waitpid(-1, &st, WNOHANG);
            if (got == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            if (got <= 0) usleep(10 * 1000);
        }
        return -1;
    }

    // Reads event lines until every writer has closed the pipe or timeout_ms passes.
    std::vector<std::string> lines(int timeout_ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (rd_ >= 0 && std::chrono::steady_clock::now() < end) {
            pollfd pfd{rd_, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0) {
                waitpid(-1, nullptr, WNOHANG);
                continue;
            }
            char buf[4096];
            ssize_t n = read(rd_, buf, sizeof buf);
            if (n <= 0) {
                close(rd_);
                rd_ = -1;
                break;
            }
            buf_.append(buf, static_cast<size_t>(n));
        }
        std::vector<std::string> out;
        size_t start = 0, nl;
        while ((nl = buf_.find('\n', start)) != std::string::npos) {
            out.push_back(buf_.substr(start, nl - start));
            start = nl + 1;
        }
        return out;
    }

private:
    pid_t pid_ = -1;
    int rd_ = -1;
    std::string buf_;
};

// Event lines without the log lines, and the log lines alone (without "log: ").
inline std::vector<std::string> events_only(const std::vector<std::string> &all) {
    std::vector<std::string> out;
    for (const auto &l : all)
        if (l.rfind("log: ", 0) != 0) out.push_back(l);
    return out;
}
inline bool logged(const std::vector<std::string> &all, const std::string &text) {
    for (const auto &l : all)
        if (l.rfind("log: ", 0) == 0 && l.find(text, 5) != std::string::npos) return true;
    return false;
}

// Orphaned background processes come back to the test, so they can be reaped and waited for.
inline void become_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

}  // namespace daemontest
