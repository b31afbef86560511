// Connection table text from arbitrary bytes: the whole input read as a table, line by line, for
// both address families. Every record must hold what a line can give: family IPv4 or IPv6, an
// IPv4 address only in its first 4 bytes, a state of two hexadecimal digits; and every record is
// freed again.
#include <netinet/in.h>
#include <sys/socket.h>
#include <ulkcsock.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "diag/netstat.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void read_as(const uint8_t *data, size_t size, uint32_t protocol, uint32_t family) {
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!f) return;
    netstat_connection *list = ruz::netstat_read_stream(f, protocol, family);
    fclose(f);
    for (const netstat_connection *c = list; c; c = c->next) {
        check(c->protocol == protocol && c->file_family == family);
        check(c->family == AF_INET || c->family == AF_INET6);
        check(c->state >= 0 && c->state <= 0xff);
        if (c->family == AF_INET)
            for (int i = 4; i < 16; ++i) check(c->address[i] == 0);
    }
    netstat_free_connections(&list);
    check(list == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;  // fmemopen refuses an empty buffer
    read_as(data, size, IPPROTO_TCP, AF_INET);
    read_as(data, size, IPPROTO_UDP, AF_INET6);
    check(slab_blocks_in_use(ruz::kNetstatSource) == 0);
    return 0;
}
