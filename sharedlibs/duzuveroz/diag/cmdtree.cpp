// The diagnostic command tree "duzuveroz": read-only commands about this process's engine state.
// A command whose subsystem is not part of the library yet is not listed.
#include "diag/cmdtree.h"

#include <ruzovivirevo/genetlink.h>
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

// The shells running on this thread; none while the library has no shell streams.
int shell_list(void *, csock *reply, const char *) {
    aicmd_reply(reply, 225, "csockshell info follows.");
    return 0;
}

int genetlink_families(void *, csock *reply, const char *) {
    aicmd_reply(reply, 225, "genetlink families info follows.");
    genetlink_dump_families(csock_printf, reply);
    return 0;
}

constexpr aicmd_command show_commands[] = {
    {"csockshell", shell_list, "show shells running"},
    {"genetlink", genetlink_families, "show generic netlink families"},
};

constexpr aicmd_command netlink_commands[] = {
    {"show", netlink_information, "show internal information"},
};

constexpr aicmd_group show_group = {"show", show_commands, 2, group_open, group_close, {}};
constexpr aicmd_group netlink_group = {"netlink", netlink_commands, 1, group_open, group_close, {}};

constexpr aicmd_group_entry groups[] = {
    {&show_group, nullptr},
    {&netlink_group, nullptr},
};

}  // namespace

const aicmd_library command_tree = {"duzuveroz", {}, groups, 2};

}  // namespace ruz
