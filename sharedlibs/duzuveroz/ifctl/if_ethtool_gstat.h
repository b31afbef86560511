// Internals of the driver-statistics cache, visible to the tests.
#pragma once

namespace ruz {

// Bytes of one counter name in the kernel's string set.
constexpr unsigned kGstringLen = 32;

// Makes one 32-byte counter name a text: byte 31 becomes the end, trailing spaces are cut (byte 0
// always stays).
void gstat_name_trim(char *name);

}  // namespace ruz
