// IPC text messages as a peer sends them, into a configured daemon's message handler: any bytes,
// any size, with and without a terminator.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include <ulkcsock.h>

#include <ruzovivirevo/daemonmng.h>

namespace {

int text_cmd(const char *arg) { return static_cast<int>(strlen(arg)); }
int word_cmd(int argc, char **argv) {
    for (int i = 0; i < argc; ++i)
        if (!argv[i]) __builtin_trap();
    if (argv[argc]) __builtin_trap();
    return argc;
}
int reconfig() { return -1; }
void quiet(int, const char *, void *) {}

const daemonmng_msg_string_handler kStrings[] = {{"show <what>", text_cmd, "show"}, {"s", text_cmd, nullptr}};
const daemonmng_msg_argv_handler kWords[] = {{"list [all]", word_cmd, "list"}, {"x", word_cmd, nullptr}};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ulklog_set_sink(quiet, nullptr, 1);
    daemonmng_config_name("fuzzd");
    daemonmng_config_nodaemon(1, nullptr);
    daemonmng_set_msg_string_handler(kStrings, 2);
    daemonmng_set_msg_argv_handler(kWords, 2);
    daemonmng_set_msg_argv_wildcard_handler(word_cmd, nullptr);
    daemonmng_set_reconfig_function(reconfig);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The endpoint's buffer: the message and one extra zero byte.
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    daemonmng____msg_recv_handler(nullptr, size % 2 ? "pid1" : nullptr, buf.data(), size);
    if (daemonmng_msg_get_sender() != nullptr) __builtin_trap();
    return 0;
}
