// Everything the endpoint parses from a peer: request headers, command lines and command names,
// plus the /proc/net/unix lines and reply lines the client parses. The first byte picks the parser.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string_view>

#include "../../platform/ulkipc/src/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 4) {
    case 0: {
        if (size - 1 < ipc::kHeaderSize) return 0;
        uint8_t head[ipc::kHeaderSize];
        memcpy(head, data + 1, sizeof head);
        ipc::Header h{};
        if (ipc::parse_header(head, &h) == ipc::HeaderStatus::Ok) {
            uint8_t again[ipc::kHeaderSize];
            ipc::put_header(again, h.kind, h.length);
            if (memcmp(again, head, sizeof head) != 0) __builtin_trap();
        }
        break;
    }
    case 1: {
        ipc::CommandLine cl;
        if (ipc::split_command(text, &cl)) {
            // Every field lies inside the line.
            for (std::string_view f : {cl.library, cl.group, cl.command, cl.args})
                if (!f.empty() && (f.data() < text.data() || f.data() + f.size() > text.data() + text.size()))
                    __builtin_trap();
            char name[64];
            size_t n = cl.command.size() < sizeof name - 1 ? cl.command.size() : sizeof name - 1;
            memcpy(name, cl.command.data(), n);
            name[n] = '\0';
            ipc::command_matches(name, cl.command);
        }
        break;
    }
    case 2: {
        std::string_view name;
        if (ipc::parse_unix_line(text, SOCK_STREAM, &name) && !ipc::valid_name(name)) __builtin_trap();
        break;
    }
    default: {
        int64_t v;
        ipc::parse_reply_code(text);
        ipc::parse_result_line(text, &v);
        break;
    }
    }
    return 0;
}
