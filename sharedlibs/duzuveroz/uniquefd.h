// The library's one owner of a file descriptor: move-only, closed when the owner goes.
#pragma once

#include <errno.h>
#include <unistd.h>

namespace ruz {

// Closing keeps errno: a call that gives up on a failed system call returns -1 with the errno of
// that failure, and the close on the way out must not replace it (close can fail with EIO or
// EINTR after the descriptor is gone).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    explicit operator bool() const { return fd_ >= 0; }
    int get() const { return fd_; }
    // Gives the descriptor up: the caller owns it from here (and must close or hand it on).
    [[nodiscard]] int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) {
            int saved = errno;
            close(fd_);
            errno = saved;
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

}  // namespace ruz
