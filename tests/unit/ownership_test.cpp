// The owners of the library's error ladders: the descriptor owner and the scope guard.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "scopeguard.h"
#include "uniquefd.h"

using ruz::ScopeGuard;
using ruz::UniqueFd;

namespace {

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A set-up of two steps that are undone on failure and a third one; fail names the step that
// fails (0: none).
bool set_up(int fail, std::vector<std::string> &undone) {
    ScopeGuard undo1([&] { undone.push_back("step 1"); });
    if (fail == 2) return false;
    ScopeGuard undo2([&] { undone.push_back("step 2"); });
    if (fail == 3) return false;
    undo1.dismiss();
    undo2.dismiss();
    return true;
}

TEST(ScopeGuard, UndoesTheDoneStepsOfAFailedSetUpInReverseOrder) {
    struct Case {
        int fail;
        bool ok;
        std::vector<std::string> undone;
    } cases[] = {
        {0, true, {}},
        {2, false, {"step 1"}},
        {3, false, {"step 2", "step 1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fail);
        std::vector<std::string> undone;
        EXPECT_EQ(set_up(c.fail, undone), c.ok);
        EXPECT_EQ(undone, c.undone);
    }
}

TEST(ScopeGuard, RunsOnceAtScopeExit) {
    int runs = 0;
    {
        ScopeGuard g([&] { ++runs; });
        EXPECT_EQ(runs, 0);
    }
    EXPECT_EQ(runs, 1);
}

TEST(UniqueFd, ClosesWhenItGoesAndKeepsErrno) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        UniqueFd r(fds[0]);
        errno = ENOENT;
    }
    EXPECT_EQ(errno, ENOENT) << "the close on the way out keeps the failure's errno";
    EXPECT_FALSE(fd_open(fds[0]));

    // Released: the caller owns it, the owner is empty.
    UniqueFd w(fds[1]);
    const int raw = w.release();
    EXPECT_EQ(raw, fds[1]);
    EXPECT_FALSE(w);
    w.reset();
    EXPECT_TRUE(fd_open(raw));
    close(raw);

    // Moved: one owner, which closes it once.
    ASSERT_EQ(pipe(fds), 0);
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), fds[0]);
    a = std::move(b);
    EXPECT_EQ(a.get(), fds[0]);
    a.reset();
    EXPECT_FALSE(fd_open(fds[0]));
    close(fds[1]);
}

}  // namespace
