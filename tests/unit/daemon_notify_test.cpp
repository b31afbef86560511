// daemon_notify: one datagram to the socket NOTIFY_SOCKET names, a path or an abstract "@name";
// nothing at all without the variable; a value that names no socket is an error, not a crash.
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <daemonctl.h>

namespace {

// A datagram socket of the test's own, bound to name ("@..." abstract, else a path).
class Listener {
public:
    explicit Listener(const std::string &name) : name_(name) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        memcpy(sa.sun_path, name.data(), name.size());
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (name[0] == '@') sa.sun_path[0] = '\0';
        else unlink(name.c_str());
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&sa), len) == 0;
    }
    ~Listener() {
        if (fd_ >= 0) close(fd_);
        if (name_[0] != '@') unlink(name_.c_str());
    }
    bool bound() const { return bound_; }
    // The next datagram within timeout_ms, or "" when none came.
    std::string next(int timeout_ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return "";
        char buf[256];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

struct NotifySocketEnv {
    explicit NotifySocketEnv(const char *value) {
        if (value) setenv("NOTIFY_SOCKET", value, 1);
        else unsetenv("NOTIFY_SOCKET");
    }
    ~NotifySocketEnv() { unsetenv("NOTIFY_SOCKET"); }
};

TEST(DaemonNotify, SendsOneDatagramToAPathOrAnAbstractSocket) {
    const std::string names[] = {"/tmp/ruz_notify_" + std::to_string(getpid()),
                                 "@ruz_notify_" + std::to_string(getpid())};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        Listener l(name);
        ASSERT_TRUE(l.bound());
        NotifySocketEnv env(name.c_str());
        EXPECT_EQ(daemon_notify("READY=1"), 0);
        EXPECT_EQ(daemon_notify("STOPPING=1"), 0);
        EXPECT_EQ(l.next(5000), "READY=1");
        EXPECT_EQ(l.next(5000), "STOPPING=1");
        EXPECT_EQ(l.next(0), "");
    }
}

TEST(DaemonNotify, WithoutTheVariableNothingIsSent) {
    Listener l("@ruz_notify_unset_" + std::to_string(getpid()));
    ASSERT_TRUE(l.bound());
    for (const char *value : {static_cast<const char *>(nullptr), ""}) {
        SCOPED_TRACE(value ? "empty" : "unset");
        NotifySocketEnv env(value);
        EXPECT_EQ(daemon_notify("READY=1"), 1);
    }
    EXPECT_EQ(l.next(0), "");
}

TEST(DaemonNotify, AValueNamingNoSocketFails) {
    const std::string too_long = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
    const struct {
        const char *value;
        int err;
    } cases[] = {
        {"relative/socket", EINVAL},
        {too_long.c_str(), EINVAL},
        {"/tmp/ruz_notify_nobody_listens_here", ENOENT},
        {"@ruz_notify_nobody_listens_here", ECONNREFUSED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        NotifySocketEnv env(c.value);
        errno = 0;
        EXPECT_EQ(daemon_notify("READY=1"), -1);
        EXPECT_EQ(errno, c.err);
    }
}

}  // namespace
