// Log plumbing shared by the logger, the crash reporter and the debug flags.
#pragma once

namespace ulk {

// Sends one finished line to the sink and the outputs. A crash line always reaches stderr, and
// does not wait for a logger that is busy (it may be the one that failed).
void log_line(int level, const char *line, bool crash);

// True while debug flag "noinfomsg" is set.
bool debug_noinfomsg();

}  // namespace ulk
