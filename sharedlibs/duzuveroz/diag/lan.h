// The prefix test of the LAN membership check, for the tests.
#pragma once

#include <stdint.h>

namespace ruz {

// Whether the first prefixlen bits of addr equal those of prefix (16 bytes each): the whole bytes,
// then the top bits of the next. A prefix length over 128 matches nothing.
bool ip6_prefix_match(const uint8_t *addr, const uint8_t *prefix, unsigned prefixlen);

}  // namespace ruz
