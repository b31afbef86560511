// Test support: log capture, event-loop pump with a deadline, shell and iproute2 oracle helpers.
// The route netlink engine's fixture, with its closing allocator leak check, is enginefixture.h.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ruztest {

// Whether this process runs under user-mode qemu, whose translation of some kernel interfaces is
// incomplete; the tests that meet those gaps say which checks they skip there. The same MIPS
// binaries also run on a real big-endian MIPS kernel (system emulation), where nothing is skipped:
// so this is found out when the process starts, never from the build's target.
// RUZ_QEMU_USER=1 or =0 says it outright.
bool under_qemu_user();
inline const bool kUnderQemu = under_qemu_user();

// Captures every log line while alive (mute: nothing reaches stderr).
class LogCapture {
public:
    explicit LogCapture(bool mute = true);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const std::vector<std::string> &lines() const { return lines_; }
    // The level (ULKLOG_*) of each line, in the same order as lines().
    const std::vector<int> &levels() const { return levels_; }
    // Number of lines equal to text / containing text.
    int count(const std::string &text) const;
    int count_containing(const std::string &text) const;
    bool has(const std::string &text) const { return count(text) > 0; }
    std::string joined() const;
    void clear() {
        lines_.clear();
        levels_.clear();
    }

private:
    static void sink(int level, const char *line, void *ctx);
    std::vector<std::string> lines_;
    std::vector<int> levels_;
};

// s with every regular-expression metacharacter escaped (for death-test patterns of exact texts).
std::string regex_quote(const std::string &s);

// Number of open descriptors of this process.
int open_fds();

// Runs csock_select passes until pred() holds or timeout_ms passes; returns pred()'s last value.
bool pump_until(const std::function<bool()> &pred, int timeout_ms = 5000);
// Runs the loop for about ms milliseconds (for "nothing else happens" checks).
void pump_for(int ms);

struct CmdResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;  // standard output
};
// Runs cmd with /bin/sh -c; standard error goes to the test's standard error.
CmdResult sh(const std::string &cmd);
// Runs cmd and fails the current test (ADD_FAILURE) when it does not exit 0.
std::string sh_ok(const std::string &cmd);
// Runs "ip -j <args>" (or "bridge -j" with tool "bridge") and parses its output.
nlohmann::json ip_json(const std::string &args, const std::string &tool = "ip");
// Whether the kernel has done what it does on its own after links and addresses were made: every
// new veth has its carrier state applied, every link that is up with a carrier is operationally up
// too (the link watcher has run), and each IPv6
// address of a link that is up is past duplicate address detection with its local route in place.
// These steps run later than the commands that caused them, much later on a busy machine.
bool kernel_settled();
// Pumps until kernel_settled() (generous deadline); fails the current test when it does not.
void wait_kernel_settled();

}  // namespace ruztest
