// Facts read back from iproute2's JSON output in the engine's own terms: interface flags and
// address flags as bit masks, scopes as numbers.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <nlohmann/json.hpp>

namespace iporacle {

// ifi_flags as iproute2 prints them; RUNNING is not printed: it is UP without NO-CARRIER.
inline const std::map<std::string, uint32_t> kFlagNames = {
    {"LOOPBACK", IFF_LOOPBACK}, {"BROADCAST", IFF_BROADCAST}, {"POINTOPOINT", IFF_POINTOPOINT},
    {"MULTICAST", IFF_MULTICAST}, {"NOARP", IFF_NOARP},       {"ALLMULTI", IFF_ALLMULTI},
    {"PROMISC", IFF_PROMISC},     {"MASTER", IFF_MASTER},     {"SLAVE", IFF_SLAVE},
    {"DEBUG", IFF_DEBUG},         {"DYNAMIC", IFF_DYNAMIC},   {"AUTOMEDIA", IFF_AUTOMEDIA},
    {"PORTSEL", IFF_PORTSEL},     {"NOTRAILERS", IFF_NOTRAILERS}, {"UP", IFF_UP},
    {"LOWER_UP", 0x10000},        {"DORMANT", 0x20000},       {"ECHO", 0x40000},
};

// The ifi_flags of one link of "ip -j link" / "ip -j addr".
inline uint32_t flags_of(const nlohmann::json &link) {
    uint32_t f = 0;
    bool no_carrier = false;
    for (const auto &n : link["flags"]) {
        std::string s = n.get<std::string>();
        if (s == "NO-CARRIER") no_carrier = true;
        else if (s == "M-DOWN") continue;
        else if (kFlagNames.count(s)) f |= kFlagNames.at(s);
        else f |= static_cast<uint32_t>(std::stoul(s, nullptr, 16));
    }
    if ((f & IFF_UP) && !no_carrier) f |= IFF_RUNNING;
    return f;
}

// The low address flags (ifa_flags) of one "addr_info" entry; "dynamic" is the absence of
// IFA_F_PERMANENT.
inline uint8_t addr_flags_of(const nlohmann::json &a) {
    uint8_t f = a.contains("dynamic") ? 0 : IFA_F_PERMANENT;
    const std::pair<const char *, uint8_t> names[] = {
        {"secondary", IFA_F_SECONDARY}, {"temporary", IFA_F_TEMPORARY}, {"nodad", IFA_F_NODAD},
        {"optimistic", IFA_F_OPTIMISTIC}, {"dadfailed", IFA_F_DADFAILED}, {"home", IFA_F_HOMEADDRESS},
        {"deprecated", IFA_F_DEPRECATED}, {"tentative", IFA_F_TENTATIVE}};
    for (const auto &[n, bit] : names)
        if (a.contains(n)) f = static_cast<uint8_t>(f | bit);
    return f;
}

// The scope number of iproute2's scope name (a number it has no name for is printed as one).
inline unsigned scope_of(const std::string &name) {
    if (name == "global") return RT_SCOPE_UNIVERSE;
    if (name == "site") return RT_SCOPE_SITE;
    if (name == "link") return RT_SCOPE_LINK;
    if (name == "host") return RT_SCOPE_HOST;
    if (name == "nowhere") return RT_SCOPE_NOWHERE;
    return static_cast<unsigned>(std::stoul(name));
}

}  // namespace iporacle
