// The diagnostic command tree "duzuveroz": read-only commands about this process's engine state.
// A command whose subsystem is not part of the library yet is not listed.
#include "diag/cmdtree.h"

#include <ruzovivirevo/netlink.h>
#include <ulkcsock.h>

namespace ruz {

namespace {

// The groups keep no context of their own: the slot only says "open".
int group_open(void **slot, void *const *) {
    *slot = reinterpret_cast<void *>(1);
    return 0;
}
void group_close(void **slot) { *slot = nullptr; }

int netlink_information(void *, csock *reply, const char *) {
    aicmd_reply(reply, 225, "netlink information follows.");
    netlink_show_information(csock_printf, reply);
    return 0;
}

constexpr aicmd_command netlink_commands[] = {
    {"show", netlink_information, "show internal information"},
};

constexpr aicmd_group netlink_group = {"netlink", netlink_commands, 1, group_open, group_close, {}};

constexpr aicmd_group_entry groups[] = {
    {&netlink_group, nullptr},
};

}  // namespace

const aicmd_library command_tree = {"duzuveroz", {}, groups, 1};

}  // namespace ruz
