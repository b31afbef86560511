// The diagnostic command service: finds the tree, group and command of a request, runs the command
// between the group's open and close functions, and makes sure every request ends in a reply the
// client can tell apart (see the codes in ulkipc.h).
#include <string.h>

#include "endpoint.h"
#include "export.h"
#include "registry.h"

namespace ipc {

namespace {

// The request whose command handler runs on this thread, so aicmd_reply can note its reply line.
thread_local Conn *running;

// Gives the int precision that %.*s expects and caps it, so a 200-byte name from the client shows
// only its first 64 bytes in an error line.
int clamp_len(std::string_view s) { return s.size() > 64 ? 64 : static_cast<int>(s.size()); }

// The word is a view without a terminating zero, so lengths are compared before bytes: "net"
// against "network" fails at 3 != 7. A null name matches nothing.
bool name_is(const char *name, std::string_view word) {
    return name != nullptr && strlen(name) == word.size() && memcmp(name, word.data(), word.size()) == 0;
}

// The endpoint's own tree is tried first, so it wins over a registered tree of the same name and
// need not be registered itself.
const aicmd_library *find_tree(const ulkipc *ep, std::string_view name) {
    if (ep->own != nullptr && name_is(ep->own->name, name)) return ep->own;
    char buf[ULKIPC_NAME_MAX + 1];
    // A name that does not fit with its terminator counts as not found; cutting it short could
    // match a different library.
    if (name.size() >= sizeof buf) return nullptr;
    memcpy(buf, name.data(), name.size());
    buf[name.size()] = '\0';
    return registry_find(buf);
}

const aicmd_group *find_group(const aicmd_library *t, std::string_view name) {
    for (int i = 0; i < t->group_count; i++) {
        const aicmd_group *g = t->groups[i].group;
        if (g != nullptr && name_is(g->name, name)) return g;
    }
    return nullptr;
}

const aicmd_command *find_command(const aicmd_group *g, std::string_view word) {
    for (int i = 0; i < g->command_count; i++) {
        const aicmd_command *c = &g->commands[i];
        // Entries without a handler are passed over, which lets serve_command call the handler
        // without a null check.
        if (c->name != nullptr && c->handler != nullptr && command_matches(c->name, word)) return c;
    }
    return nullptr;
}

void list_tree(const aicmd_library *t, void *stream) {
    for (int i = 0; i < t->group_count; i++) {
        const aicmd_group *g = t->groups[i].group;
        if (g == nullptr || g->name == nullptr) continue;
        for (int j = 0; j < g->command_count; j++) {
            const aicmd_command *c = &g->commands[j];
            if (c->name == nullptr) continue;
            // One line per command with four tab-separated fields; the dash keeps the last field
            // from being empty.
            csock_printf(stream, "%s\t%s\t%s\t%s\n", t->name, g->name, c->name,
                         c->description ? c->description : "-");
        }
    }
}

}  // namespace

void serve_list(Conn *c) {
    if (!c->ep->commands) {
        conn_finish(c, "503 diagnostic commands not served");
        return;
    }
    csock_printf(c->s, "225 commands follow.\n");
    const aicmd_library *own = c->ep->own;
    if (own != nullptr) list_tree(own, c->s);
    struct Ctx {
        const aicmd_library *own;
        csock *s;
    } ctx{own, c->s};
    registry_for_each(
        [](const aicmd_library *t, void *p) {
            Ctx *x = static_cast<Ctx *>(p);
            // The own tree was listed above and may also be registered; comparing addresses keeps
            // it from appearing twice.
            if (t != x->own) list_tree(t, x->s);
        },
        &ctx);
    conn_finish(c, nullptr);
}

// Each failed step finishes the request with its own code and returns, so later steps can rely on
// the earlier results.
void serve_command(Conn *c, std::string_view text) {
    ulkipc *ep = c->ep;
    if (!ep->commands) {
        conn_finish(c, "503 diagnostic commands not served");
        return;
    }
    CommandLine cl;
    if (!split_command(text, &cl)) {
        conn_finish(c, "400 usage: library group command [arguments]");
        return;
    }
    const aicmd_library *tree = find_tree(ep, cl.library);
    if (tree == nullptr) {
        conn_finish(c, "404 no such library %.*s", clamp_len(cl.library), cl.library.data());
        return;
    }
    const aicmd_group *group = find_group(tree, cl.group);
    if (group == nullptr) {
        conn_finish(c, "404 no such group %s %.*s", tree->name, clamp_len(cl.group), cl.group.data());
        return;
    }
    const aicmd_command *cmd = find_command(group, cl.command);
    if (cmd == nullptr) {
        conn_finish(c, "404 no such command %s %s %.*s", tree->name, group->name, clamp_len(cl.command),
                    cl.command.data());
        return;
    }
    // The arguments end the request text, which the endpoint terminated with a zero byte; only the
    // trailing blanks and line ends split_command dropped are cut off here.
    char *args = const_cast<char *>(cl.args.data());
    args[cl.args.size()] = '\0';

    void *group_ctx = nullptr;
    // A group without an open function runs with a null context. When open fails, neither the
    // handler nor close is called.
    if (group->open != nullptr && group->open(&group_ctx, ep->words) != 0) {
        conn_finish(c, "520 group %s %s cannot be opened", tree->name, group->name);
        return;
    }
    // The previous value is put back afterwards, so a request served from inside a handler on this
    // thread does not lose the outer one.
    Conn *outer = running;
    running = c;
    int rc = cmd->handler(group_ctx, c->s, args);
    running = outer;
    // Close also runs after a failed handler, and before the request is finished.
    if (group->close != nullptr) group->close(&group_ctx);
    // A nonzero result outranks a reply: a handler that replied and then returns 3 still ends in
    // "520 command failed (3)".
    if (rc != 0) conn_finish(c, "520 command failed (%d)", rc);
    else if (!c->replied) conn_finish(c, "521 no reply");
    else conn_finish(c, nullptr);
}

}  // namespace ipc

extern "C" ULK_EXPORT int aicmd_reply(csock *reply, int code, const char *text) {
    if (reply == nullptr) {
        bugmsg("aicmd_reply: reply handle is null");
        return -1;
    }
    // Only a reply on the running request's own stream, from the handler's thread, counts; other
    // replies are written but leave the request unmarked.
    if (ipc::running != nullptr && ipc::running->s == reply) ipc::running->replied = true;
    return csock_printf(reply, "%d %s\n", code, text ? text : "") < 0 ? -1 : 0;
}

extern "C" ULK_EXPORT int aicmd_listen_start(ulkipc *ep, const aicmd_library *description, void *w1, void *w2,
                                             void *w3, void *w4, void *w5) {
    if (ep == nullptr) {
        bugmsg("aicmd_listen_start: endpoint is null");
        return -1;
    }
    ep->commands = true;
    // The pointer is kept, not copied, so the tree must outlive its use here. Null is accepted and
    // leaves only the registered trees.
    ep->own = description;
    ep->words[0] = w1;
    ep->words[1] = w2;
    ep->words[2] = w3;
    ep->words[3] = w4;
    ep->words[4] = w5;
    return 0;
}

// Later requests get the 503 reply, and the endpoint no longer refers to the caller's tree or
// words.
extern "C" ULK_EXPORT int aicmd_listen_stop(ulkipc *ep) {
    if (ep == nullptr) {
        bugmsg("aicmd_listen_stop: endpoint is null");
        return -1;
    }
    ep->commands = false;
    ep->own = nullptr;
    for (void *&w : ep->words) w = nullptr;
    return 0;
}
