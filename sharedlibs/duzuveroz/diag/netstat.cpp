// Connection table reader over the kernel's /proc/net socket tables. A table line looks like
//   "  0: 0100007F:0035 00000000:0000 0A 00000000:00000000 00:00000000 00000000 ..."
// The local address column holds the address as the kernel's 32-bit words in host byte order
// (one word for IPv4, four for IPv6), a colon and the port; the fourth column is the state.
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <ulkcsock.h>

#include "diag/netstat.h"
#include "export.h"
#include "scopeguard.h"

namespace ruz {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads n hexadecimal digits (n <= 8) of text; every one must be a digit. true with *value.
bool scan_hex(const char *text, size_t n, uint32_t *value) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        const int d = hex_digit(text[i]);
        if (d < 0) return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}

// ADDRESS:PORT of the local address column into c.
bool parse_local_address(const char *text, netstat_connection *c) {
    const size_t len = strlen(text);
    size_t words;
    if (len == 13)
        words = 1;
    else if (len == 37)
        words = 4;
    else
        return false;
    const size_t colon = words * 8;
    if (text[colon] != ':') return false;
    uint32_t port;
    if (!scan_hex(text + colon + 1, 4, &port)) return false;
    for (size_t w = 0; w < words; ++w) {
        uint32_t word;
        if (!scan_hex(text + 8 * w, 8, &word)) return false;
        // The kernel printed the word's host-order value: stored as it is, it gives the bytes
        // in network order.
        memcpy(c->address + 4 * w, &word, sizeof word);
    }
    c->port = static_cast<uint16_t>(port);
    c->family = words == 1 ? AF_INET : AF_INET6;
    return true;
}

bool parse_state(const char *text, netstat_connection *c) {
    uint32_t state;
    if (strlen(text) != 2 || !scan_hex(text, 2, &state)) return false;
    c->state = static_cast<int32_t>(state);
    return true;
}

netstat_connection *read_file(const char *path, uint32_t protocol, uint32_t file_family) {
    FILE *f = fopen(path, "re");
    if (!f) return nullptr;
    ScopeGuard close_f([f] { fclose(f); });
    return netstat_read_stream(f, protocol, file_family);
}

void free_one(netstat_connection *c) { slab_cbcontext_free(c, kNetstatSource, __LINE__); }

}  // namespace

netstat_connection *netstat_parse_line(const char *line, uint32_t protocol, uint32_t file_family) {
    stringlist *fields = stringlist_split(line, " ");
    if (!fields) return nullptr;
    ScopeGuard free_fields([fields] { stringlist_free(fields); });
    if (fields->count < 4) return nullptr;
    auto *c = static_cast<netstat_connection *>(slab_dcalloc(1, sizeof(netstat_connection), kNetstatSource, __LINE__));
    if (!c) return nullptr;
    ScopeGuard free_c([c] { free_one(c); });
    const stringlist_item *local = fields->first->next;
    const stringlist_item *state = local->next->next;
    if (!parse_local_address(local->str, c) || !parse_state(state->str, c)) return nullptr;
    c->protocol = protocol;
    c->file_family = file_family;
    free_c.dismiss();
    return c;
}

netstat_connection *netstat_read_stream(FILE *f, uint32_t protocol, uint32_t file_family) {
    netstat_connection *list = nullptr;
    char *line = nullptr;
    size_t size = 0;
    ScopeGuard free_line([&line] { free(line); });
    // getline grows the buffer to the whole line, so a long line is parsed whole, never in pieces.
    while (getline(&line, &size, f) >= 0) {
        if (netstat_connection *c = netstat_parse_line(line, protocol, file_family)) {
            c->next = list;
            list = c;
        }
    }
    return list;
}

}  // namespace ruz

using namespace ruz;

RUZ_EXPORT netstat_connection *netstat_get_all_connections(void) {
    struct Table {
        const char *path;
        uint32_t protocol;
        uint32_t family;
    };
    // Read in this order; joined in the reverse one (tcp, tcp6, udp, udp6).
    static constexpr Table kTables[] = {
        {"/proc/net/udp6", IPPROTO_UDP, AF_INET6},
        {"/proc/net/udp", IPPROTO_UDP, AF_INET},
        {"/proc/net/tcp6", IPPROTO_TCP, AF_INET6},
        {"/proc/net/tcp", IPPROTO_TCP, AF_INET},
    };
    netstat_connection *all = nullptr;
    for (const Table &t : kTables) {
        netstat_connection *list = read_file(t.path, t.protocol, t.family);
        if (!list) continue;
        netstat_connection *last = list;
        while (last->next) last = last->next;
        last->next = all;
        all = list;
    }
    return all;
}

RUZ_EXPORT void netstat_filter_connections(netstat_connection **list, int (*keep)(const netstat_connection *c)) {
    if (!list || !keep) return;
    netstat_connection *kept = nullptr;
    while (netstat_connection *c = *list) {
        *list = c->next;
        if (keep(c)) {
            c->next = kept;
            kept = c;
        } else {
            free_one(c);
        }
    }
    *list = kept;
}

RUZ_EXPORT void netstat_free_connections(netstat_connection **list) {
    if (!list) return;
    while (netstat_connection *c = *list) {
        *list = c->next;
        free_one(c);
    }
}
