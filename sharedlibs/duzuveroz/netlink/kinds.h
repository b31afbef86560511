// The kinds of record the engine caches, one descriptor each: the messages that feed the kind,
// its dump (the initial load and the resynchronisation read it), its sweep after a re-read, its
// tear-down, and whether anything of it is left. Everything that walks the kinds reads this one
// table; a new kind is one row here plus its handler, sweep and tear-down.
#pragma once

#include <stdint.h>

#include <span>

#include "netlink/ctx.h"

namespace ruz {

using MsgHandler = void (*)(netlink_ctx *, netlink_sock *, const nl::Msg &);

struct RecordKind {
    const char *name;  // "links": names the kind in tests and logs of the tests
    uint32_t kind;     // its ResyncKind bit
    // The message types handled (new, delete and the others in between) and their handler.
    uint16_t first_type, last_type;
    MsgHandler handler;
    // Its dump: request type, the one-line description of the request, the family header the
    // kernel expects (checked when strict).
    uint16_t dump_type;
    const char *text;
    uint8_t header_size;
    // Its place in the initial load (interfaces first: address records need their interface);
    // -1: not loaded at start (read while watched). The family the initial dump names.
    int8_t initial;
    uint8_t initial_family;
    // The families a resynchronisation dumps, one request each.
    uint8_t resync_families[2];
    uint8_t resync_dumps;
    // Whether a resynchronisation reads the kind at all (null: always).
    bool (*wanted)(netlink_ctx *ctx);
    // After a complete re-read: removes what the dump did not bring (oif > 0: only routes
    // through that interface).
    void (*sweep)(netlink_ctx *ctx, int oif);
    // The tear-down of netlink_exit: every record scheduled for deletion (null: with another
    // kind's: addresses with their interfaces, multicast entries with the forwarding entries).
    void (*schedule_all)(netlink_ctx *ctx);
    // Whether any record of the kind is still cached.
    bool (*any_cached)(const netlink_ctx *ctx);
    // The kernel checks the family header of the dump request even without the strict check (and
    // refuses bytes after it): the initial load sends exactly header_size bytes, not 16.
    bool exact_header = false;
};

// The table, in the order of the resynchronisation's dumps and sweeps and of the tear-down.
std::span<const RecordKind> record_kinds();
// The kind whose dump requests are of type, or null.
const RecordKind *record_kind_by_dump(uint16_t type);

}  // namespace ruz
