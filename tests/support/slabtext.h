// The allocator's descriptions of a block, as the tests expect them.
#pragma once

#include <cstdio>
#include <string>

#include <ulkcsock.h>

namespace ruztest {

// What slab_object_info says of p.
inline std::string slab_info(const void *p) {
    char buf[256];
    return slab_object_info(p, buf, sizeof buf);
}

// "block %p size %zu from %s:%d", the allocator's name for a block.
inline std::string slab_block_text(const void *p, size_t size, const char *src, int line) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "block %p size %zu from %s:%d", p, size, src, line);
    return buf;
}

}  // namespace ruztest
