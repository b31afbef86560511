// A second network namespace for kernel tests: a child process that sits in a fresh namespace of
// its own until the owner goes, commands run inside it (nsenter), and code run inside it in a
// forked child. One end of a veth pair moves in with move_link.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "ruztest.h"

namespace ruztest {

class PeerNs {
public:
    PeerNs() {
        int p[2];
        if (pipe(p) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(p[0]);
            char ok = unshare(CLONE_NEWNET) == 0 ? '1' : '0';
            (void)!write(p[1], &ok, 1);
            close(p[1]);
            for (;;) pause();
        }
        close(p[1]);
        char ok = '0';
        if (pid_ < 0 || read(p[0], &ok, 1) != 1 || ok != '1') ADD_FAILURE() << "no peer namespace";
        close(p[0]);
        sh_ok(in("ip link set lo up"));
    }
    ~PeerNs() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    PeerNs(const PeerNs &) = delete;
    PeerNs &operator=(const PeerNs &) = delete;

    pid_t pid() const { return pid_; }
    // cmd as a shell command line run inside the namespace.
    std::string in(const std::string &cmd) const {
        return "nsenter -t " + std::to_string(pid_) + " -n sh -c '" + cmd + "'";
    }
    void move_link(const std::string &name) const { sh_ok("ip link set " + name + " netns " + std::to_string(pid_)); }
    // Runs fn() in a forked child inside the namespace; true when it returned true.
    template <class F>
    bool run(F fn) const {
        const pid_t c = fork();
        if (c == 0) {
            const std::string path = "/proc/" + std::to_string(pid_) + "/ns/net";
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            _exit(fd >= 0 && setns(fd, CLONE_NEWNET) == 0 && fn() ? 0 : 1);
        }
        int status = 0;
        return c > 0 && waitpid(c, &status, 0) == c && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace ruztest
