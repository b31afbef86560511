// Wire format of the endpoint and the texts peers send, as pure functions: everything here parses
// bytes that come from another process and is exercised by the unit tests and the fuzz target.
//
// Request on the wire:
//   byte 0     kind: 'M' message, 'C' diagnostic command line, 'L' list the command trees
//   bytes 1-3  zero
//   bytes 4-7  payload length, big-endian, at most ULKIPC_MSG_MAX
//   payload
// Reply: text up to the end of the connection, first line "<code> <text>".
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include <sys/socket.h>
#include <sys/un.h>

namespace ipc {

constexpr size_t kHeaderSize = 8;
constexpr uint8_t kKindMessage = 'M';
constexpr uint8_t kKindCommand = 'C';
constexpr uint8_t kKindList = 'L';
// The abstract socket name is "\0" kPrefix name.
constexpr std::string_view kPrefix = "ulkipc/";

struct Header {
    uint8_t kind;
    uint32_t length;
};

enum class HeaderStatus { Ok, Bad, TooBig };

// Decodes a complete 8-byte header.
HeaderStatus parse_header(const uint8_t (&bytes)[kHeaderSize], Header *h);
void put_header(uint8_t (&bytes)[kHeaderSize], uint8_t kind, uint32_t length);

// 1..ULKIPC_NAME_MAX characters of A-Z a-z 0-9 . _ -
bool valid_name(std::string_view name);

// Fills *sa with the abstract address of endpoint name (a valid name, checked by the caller) and
// returns the length to pass to bind or connect: the name is not NUL-terminated.
socklen_t endpoint_address(std::string_view name, sockaddr_un *sa);

// A command line "library group command [arguments]": words separated by blanks or tabs, the
// arguments being the rest after the command word without leading blanks and without trailing
// blanks, tabs, carriage returns or newlines. False when fewer than three words are given.
struct CommandLine {
    std::string_view library;
    std::string_view group;
    std::string_view command;
    std::string_view args;
};
bool split_command(std::string_view line, CommandLine *out);

// True when command name (the command word, optionally followed by a blank or tab and an
// argument hint) is the word itself.
bool command_matches(const char *name, std::string_view word);

// One line of /proc/net/unix: true, with the endpoint name in *name, when it is a listening stream
// socket bound to an abstract "ulkipc/<valid name>". stream_type is the kernel's SOCK_STREAM as
// the line prints it (1 on most architectures, 2 on MIPS): the caller passes SOCK_STREAM.
bool parse_unix_line(std::string_view line, uint32_t stream_type, std::string_view *name);

// The code of a reply's first line: three digits, then a blank or the end of the line. -1 otherwise.
int parse_reply_code(std::string_view first_line);
// A message reply's first line "200 <signed decimal>": true and the value; false for anything else
// (also on overflow).
bool parse_result_line(std::string_view first_line, int64_t *value);

}  // namespace ipc
