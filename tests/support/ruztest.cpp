#include "ruztest.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <ulkcsock.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sys/wait.h>

namespace ruztest {

bool under_qemu_user() {
    if (const char *v = std::getenv("RUZ_QEMU_USER"); v && *v) return std::strcmp(v, "0") != 0;
#if defined(__mips__)
    // User-mode qemu hands the host's /proc/cpuinfo through; a MIPS kernel's names the CPU model.
    FILE *f = std::fopen("/proc/cpuinfo", "re");
    if (!f) return true;
    char line[256];
    bool mips_kernel = false;
    while (!mips_kernel && std::fgets(line, sizeof line, f)) mips_kernel = std::strncmp(line, "cpu model", 9) == 0;
    std::fclose(f);
    return !mips_kernel;
#else
    return false;
#endif
}

// The sink keeps a pointer to this object, which therefore must not move while it is registered.
LogCapture::LogCapture(bool mute) { ulklog_set_sink(&LogCapture::sink, this, mute ? 1 : 0); }

// This clears the sink and does not restore an earlier one, so captures must not be nested.
LogCapture::~LogCapture() { ulklog_set_sink(nullptr, nullptr, 0); }

void LogCapture::sink(int level, const char *line, void *ctx) {
    auto *self = static_cast<LogCapture *>(ctx);
    // Text and level are appended together, which keeps both vectors at equal length and index.
    self->lines_.emplace_back(line);
    self->levels_.push_back(level);
}

int LogCapture::count(const std::string &text) const {
    int n = 0;
    for (const auto &l : lines_) n += (l == text);
    return n;
}

int LogCapture::count_containing(const std::string &text) const {
    int n = 0;
    for (const auto &l : lines_) n += (l.find(text) != std::string::npos);
    return n;
}

std::string LogCapture::joined() const {
    std::string s;
    for (const auto &l : lines_) s += l + "\n";
    return s;
}

std::string regex_quote(const std::string &s) {
    std::string r;
    for (char c : s) {
        if (strchr("\\^$.|?*+()[]{}", c)) r += '\\';
        r += c;
    }
    return r;
}

int open_fds() {
    int n = 0;
    // F_GETFD fails on a number that is not open, so this counts without opening anything;
    // descriptors from 1024 up are not seen.
    for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) != -1;
    return n;
}

bool pump_until(const std::function<bool()> &pred, int timeout_ms) {
    const uint64_t deadline = ctimer_elapsed_not_cached(1000) + static_cast<uint64_t>(timeout_ms);
    while (!pred()) {
        // The condition is asked once more at the deadline, so one that came true just before
        // still counts.
        if (ctimer_elapsed_not_cached(1000) >= deadline) return pred();
        csock_select_timeout(20);
    }
    return true;
}

void pump_for(int ms) {
    const uint64_t deadline = ctimer_elapsed_not_cached(1000) + static_cast<uint64_t>(ms);
    while (ctimer_elapsed_not_cached(1000) < deadline) csock_select_timeout(10);
}

CmdResult sh(const std::string &cmd) {
    CmdResult r;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // The output has been read to its end by now, so the command cannot block on a full pipe while
    // pclose waits for it.
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string sh_ok(const std::string &cmd) {
    CmdResult r = sh(cmd);
    if (r.status != 0) ADD_FAILURE() << "command failed (" << r.status << "): " << cmd << "\n" << r.out;
    return r.out;
}

nlohmann::json ip_json(const std::string &args, const std::string &tool) {
    std::string out = sh_ok(tool + " -j " + args);
    // iproute2 may print nothing for an empty result; an empty array lets callers loop over it
    // without a special case.
    if (out.find_first_not_of(" \n\t") == std::string::npos) return nlohmann::json::array();
    return nlohmann::json::parse(out, nullptr, false);
}

bool kernel_settled() {
    // A new veth starts with the operational state "unknown", which counts as running, until the
    // kernel's deferred link-state work applies its carrier (much later on a slow CPU).
    for (const auto &l : ip_json("link show type veth"))
        if (l.value("operstate", "") == "UNKNOWN") return false;
    std::set<std::string> local;  // "dev address" of each local route of IPv6
    for (const auto &r : ip_json("-6 route show table local"))
        if (r.value("type", "") == "local") local.insert(r.value("dev", "") + " " + r.value("dst", ""));
    for (const auto &l : ip_json("addr show")) {
        std::set<std::string> flags;
        for (const auto &f : l.value("flags", nlohmann::json::array())) flags.insert(f.get<std::string>());
        if (!flags.count("UP")) continue;
        if (flags.count("LOWER_UP") && flags.count("NO-CARRIER")) return false;
        const std::string dev = l.value("ifname", "");
        for (const auto &a : l.value("addr_info", nlohmann::json::array())) {
            if (a.value("family", "") != "inet6") continue;
            if (a.value("tentative", false)) return false;
            if (!local.count(dev + " " + a.value("local", ""))) return false;
        }
    }
    return true;
}

void wait_kernel_settled() {
    EXPECT_TRUE(pump_until(kernel_settled, 30000)) << "links or addresses still changing:\n"
                                                   << sh("ip addr show; ip -6 route show table local").out;
}

}  // namespace ruztest
