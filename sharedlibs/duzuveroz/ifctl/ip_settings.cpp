// Per-interface IPv4 and IPv6 settings under /proc/sys/net.
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "export.h"
#include "ifctl/ifsock.h"
#include "ifctl/requests.h"
#include <ruzovivirevo/brvlan.h>

namespace ruz {

namespace {

constexpr size_t kPathMax = 4096;

// A path component that stays inside its directory: not empty, not "." or "..", no "/".
bool plain_component(const char *name) {
    return name && name[0] && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strchr(name, '/');
}

// Writes "<value>\n" into the open setting file; 0, or -1 when the write fails.
int write_value(const UniqueFd &f, int value) {
    char text[16];
    const int n = snprintf(text, sizeof text, "%d\n", value);
    return write(f.get(), text, static_cast<size_t>(n)) == -1 ? -1 : 0;
}

// Writes one IPv6 setting of ifname; a setting this kernel does not have is skipped.
int ip6_set_value(const char *ifname, const char *setting, int value) {
    char path[kPathMax];
    if (!conf_path(path, sizeof path, "ipv6", ifname, setting)) return -1;
    UniqueFd f(open(path, O_WRONLY | O_CLOEXEC));
    if (!f) return errno == ENOENT ? 0 : -1;
    return write_value(f, value);
}

struct Ip6Setting {
    const char *name;
    uint32_t flag;  // 0: always written with value 0
    int value;      // written when flag is set
};

// if6_enable writes these in this order; disable_ipv6 last, so the interface starts IPv6 with
// its settings in place.
constexpr Ip6Setting kIp6Enable[] = {
    {"autoconf", 0x1, 1},         {"forwarding", 0x2, 1},         {"router_solicitations", 0x4, 1},
    {"accept_ra", 0x8, 2},        {"accept_dad", 0x40, 2},        {"accept_ra_pinfo", 0x100, 1},
    {"accept_ra_rtr_pref", 0x10, 1}, {"proxy_ndp", 0x20, 1},      {"accept_ra_defrtr", 0x200, 1},
    {"disable_ipv6", 0, 0},
};

// if6_disable clears these after switching IPv6 off; accept_ra_defrtr stays.
constexpr const char *kIp6Disable[] = {
    "accept_dad", "accept_ra", "accept_ra_pinfo", "accept_ra_rtr_pref", "router_solicitations",
    "forwarding", "autoconf",  "proxy_ndp",
};

// A missing setting file is skipped only for an interface that exists: for a missing interface
// every file is missing, and skipping them all would report settings made that were not.
bool interface_exists(const char *ifname) { return plain_component(ifname) && if_nametoindex(ifname) != 0; }

}  // namespace

bool conf_path(char *buf, size_t size, const char *family, const char *ifname, const char *setting) {
    if (!plain_component(ifname) || strlen(ifname) >= IFNAMSIZ || !plain_component(setting)) return false;
    const int n = snprintf(buf, size, "/proc/sys/net/%s/conf/%s/%s", family, ifname, setting);
    return n > 0 && static_cast<size_t>(n) < size;
}

}  // namespace ruz

using namespace ruz;

extern "C" {

RUZ_EXPORT int ip4_set_value(const char *ifname, const char *name, int on) {
    char path[kPathMax];
    if (!conf_path(path, sizeof path, "ipv4", ifname, name)) return -1;
    UniqueFd f(open(path, O_WRONLY | O_CLOEXEC));
    if (!f) return -1;
    return write_value(f, on ? 1 : 0);
}

RUZ_EXPORT int if6_enable(const char *ifname, uint32_t flags) {
    if (!interface_exists(ifname)) return -1;
    for (const Ip6Setting &s : kIp6Enable)
        if (ip6_set_value(ifname, s.name, (flags & s.flag) ? s.value : 0) != 0) return -1;
    return 0;
}

RUZ_EXPORT int if6_disable(const char *ifname) {
    if (!interface_exists(ifname)) return -1;
    if (ip6_set_value(ifname, "disable_ipv6", 1) != 0) return -1;
    for (const char *name : kIp6Disable)
        if (ip6_set_value(ifname, name, 0) != 0) return -1;
    return 0;
}

}  // extern "C"
