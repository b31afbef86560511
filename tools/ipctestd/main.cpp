// ipctestd: a small daemon on the IPC endpoint and the diagnostic command service, for trying
// duzctl and for the tests that need a server in another process (or under another uid).
//
//   ipctestd NAME     serve endpoint NAME until SIGTERM, SIGINT or the message "quit"
//
// Messages: a decimal number is answered with itself, "quit" with 0 (and the daemon ends), anything
// else with -1. Its own command tree "ipctestd", group "test": "echo [text]" answers
// "225 echo follows." and the text on a line of its own; "whoami" answers 225 and the uid the
// daemon runs as; "bad" answers "500 bad argument".
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <ulkcsock.h>
#include <ulkipc.h>

namespace {

volatile sig_atomic_t stop;

void on_stop(int) { stop = 1; }

int64_t on_message(void *, const char *, char *msg, size_t) {
    if (strcmp(msg, "quit") == 0) {
        stop = 1;
        return 0;
    }
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(msg, &end, 10);
    if (end == msg || *end != '\0' || errno != 0) return -1;
    return v;
}

int cmd_echo(void *, csock *reply, const char *args) {
    aicmd_reply(reply, 225, "echo follows.");
    csock_printf(reply, "%s\n", args);
    return 0;
}

int cmd_whoami(void *, csock *reply, const char *) {
    aicmd_reply(reply, 225, "uid follows.");
    csock_printf(reply, "%u\n", static_cast<unsigned>(geteuid()));
    return 0;
}

int cmd_bad(void *, csock *reply, const char *) {
    aicmd_reply(reply, 500, "bad argument");
    return 0;
}

const aicmd_command test_commands[] = {
    {"echo [text]", cmd_echo, "print the text back"},
    {"whoami", cmd_whoami, "print the daemon's uid"},
    {"bad", cmd_bad, "answer 500"},
};
const aicmd_group test_group = {"test", test_commands, 3, nullptr, nullptr, {}};
const aicmd_group_entry groups[] = {{&test_group, nullptr}};
const aicmd_library tree = {"ipctestd", {}, groups, 1};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: ipctestd NAME\n");
        return 64;
    }
    setpgmname("ipctestd");
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    ulkipc *ep = ulkipc_create(argv[1]);
    if (ep == nullptr) return 1;
    ulkipc_msg_ret_register(ep, on_message, nullptr);
    aicmd_listen_start(ep, &tree, nullptr, nullptr, nullptr, nullptr, nullptr);
    while (!stop) csock_select_timeout(500);
    ulkipc_destroy(ep);
    // Replies already queued (the answer to "quit" among them) are sent before the loop goes.
    for (int i = 0; i < 100 && csock_count() > 0; i++) csock_select_timeout(10);
    csock_exit();
    return 0;
}
