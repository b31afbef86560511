// Lists the endpoints of this network namespace from the kernel's table of Unix sockets.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "export.h"
#include "frame.h"
#include <ulkipc.h>

extern "C" ULK_EXPORT int ulkipc_list_endpoints(void (*fn)(void *ctx, const char *name), void *ctx) {
    int fd = open("/proc/net/unix", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // Lines are short (a path is at most 108 bytes); a longer one cannot be an endpoint and is
    // skipped whole.
    char buf[4096];
    size_t have = 0;
    bool skipping = false;
    int count = 0;
    bool first = true;
    for (;;) {
        ssize_t n = read(fd, buf + have, sizeof buf - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return -1;
        }
        have += static_cast<size_t>(n);
        size_t start = 0;
        for (;;) {
            char *nl = static_cast<char *>(memchr(buf + start, '\n', have - start));
            if (nl == nullptr) break;
            std::string_view line(buf + start, static_cast<size_t>(nl - (buf + start)));
            start = static_cast<size_t>(nl - buf) + 1;
            if (skipping) {
                skipping = false;
                continue;
            }
            if (first) {  // the column headings
                first = false;
                continue;
            }
            std::string_view name;
            if (!ipc::parse_unix_line(line, SOCK_STREAM, &name)) continue;
            char text[ULKIPC_NAME_MAX + 1];
            memcpy(text, name.data(), name.size());
            text[name.size()] = '\0';
            if (fn != nullptr) fn(ctx, text);
            count++;
        }
        memmove(buf, buf + start, have - start);
        have -= start;
        if (have == sizeof buf) {
            skipping = true;
            have = 0;
        }
        if (n == 0) break;
    }
    close(fd);
    return count;
}
