// The connection table's readers of outside text, for the tests and the fuzz target.
#pragma once

#include <stdio.h>

#include <ruzovivirevo/netstat.h>

namespace ruz {

// Allocator tag of the connection records.
constexpr const char *kNetstatSource = "sharedlibs/duzuveroz/diag/netstat";

// The record of one table line (the local address column ADDRESS:PORT in hexadecimal as the
// kernel prints it, and the two-digit state column), or null when the line does not parse.
[[nodiscard]] netstat_connection *netstat_parse_line(const char *line, uint32_t protocol, uint32_t file_family);
// The records of every line of f that parses, in reverse order of the lines; null when none.
[[nodiscard]] netstat_connection *netstat_read_stream(FILE *f, uint32_t protocol, uint32_t file_family);

}  // namespace ruz
