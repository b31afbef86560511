// The crash report of a corrupted record.
#include "nl/record.h"

namespace ruz {

namespace {
// Filled by slab_object_info for the crash report (the process ends right after).
char object_info[256];
}  // namespace

void record_magic_overwritten(const RecordType &type, const void *record, uint32_t found) {
    slab_object_info(record, object_info, sizeof object_info);
    crashdump_fatalmsg(type.source, type.line, type.check, type.format, static_cast<unsigned long>(found),
                       object_info);
}

}  // namespace ruz
