// The cache against the kernel: each cached record and each record of a fresh iproute2 dump
// ("ip -j", "bridge -j") in one text form, so that a test compares the two as multisets. Fields
// iproute2 leaves out are the kernel's defaults (table main, protocol boot, type unicast, metric
// 0). Only what the cache holds is compared.
#pragma once

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <ruzovivirevo/netlink.h>

#include "netlink/ctx.h"
#include "netlink/link.h"
#include "netlink/route.h"
#include "nlevents.h"
#include "ruztest.h"

namespace nlmirror {

using Texts = std::multiset<std::string>;

inline constexpr auto v4 = nlevents::text4;
inline constexpr auto v6 = nlevents::text6;
// The name is asked of the kernel at the time of the call, not taken from the cache. An index of 0
// or an interface that is gone gives "-", the same text ip_routes() uses for a route without a
// device.
inline std::string dev(int oif) {
    char b[IF_NAMESIZE];
    return oif > 0 && if_indextoname(static_cast<unsigned>(oif), b) ? b : "-";
}
// Both sides of the comparison print their hex values through this, so a difference in digits is a
// difference in value.
inline std::string hexs(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%#x", v);
    return b;
}

// Under qemu-user (the MIPS run) the nested RTA_METRICS of a route is not translated.
inline std::string nhid_text(uint32_t nh_id) { return nh_id ? " nhid " + std::to_string(nh_id) : ""; }
inline std::string route_text(const rtm_route_info &r, uint8_t tos = 0, uint32_t prefsrc = 0, uint32_t nh_id = 0) {
    return "table " + std::to_string(r.table) + " " + v4(r.dst) + "/" + std::to_string(__builtin_popcount(r.mask)) +
           (tos ? " tos " + hexs(tos) : "") + (prefsrc ? " src " + v4(prefsrc) : "") + nhid_text(nh_id) + " gw " +
           v4(r.gateway) + " dev " + dev(r.oif) + " metric " +
           std::to_string(r.metric) + " proto " + std::to_string(r.protocol) + " type " + std::to_string(r.type);
}
inline std::string route6_text(const rtm_route6_info &r, const std::string &from = "") {
    return "table " + std::to_string(r.table) + " " + v6(r.dst) + "/" + std::to_string(r.dst_len) + from + " gw " +
           v6(r.gateway) + " dev " + dev(r.oif) + " metric " + std::to_string(r.metric) + " proto " +
           std::to_string(r.protocol) + " type " + std::to_string(r.type) +
           (ruztest::kUnderQemu ? "" : " mtu " + std::to_string(r.mtu) + " advmss " + std::to_string(r.advmss));
}
inline std::string route_text(const ruz::rtm_route &r) { return route_text(r.pub, r.tos, r.prefsrc, r.nh_id); }
inline std::string route6_text(const ruz::rtm_route6 &r) {
    return route6_text(r.pub, (r.src_len ? " from " + v6(r.src) + "/" + std::to_string(r.src_len) : "") +
                                  nhid_text(r.nh_id));
}
inline std::string rule_text(const rtm_rule_info &r) {
    auto addr = [](const inaddr &a) {
        uint32_t w;
        std::memcpy(&w, a.addr, 4);
        return a.family == AF_INET ? v4(w) : v6(a.addr);
    };
    std::string s = "pref " + std::to_string(r.priority);
    if (r.rule_flags & RTM_RULE_INVERT) s += " not";
    if (r.rule_flags & RTM_RULE_HAS_SRC) s += " from " + addr(r.src) + "/" + std::to_string(r.src_len);
    if (r.rule_flags & RTM_RULE_HAS_DST) s += " to " + addr(r.dst) + "/" + std::to_string(r.dst_len);
    if (r.tos) s += " tos " + hexs(r.tos);
    if (r.fwmark || r.fwmask) s += " fwmark " + hexs(r.fwmark) + "/" + hexs(r.fwmask);
    if (r.iifname[0]) s += std::string(" iif ") + r.iifname;
    if (r.oifname[0]) s += std::string(" oif ") + r.oifname;
    return s + " action " + std::to_string(r.action) + " table " + std::to_string(r.table);
}

inline int num(const nlohmann::json &j, const char *key, int dflt) {
    if (!j.contains(key)) return dflt;
    // iproute2 gives some values as numbers and others as strings. Base 0 lets std::stoi read both
    // "254" and "0x10" (16). It throws on a name such as "main", which is why the callers ask for
    // numeric output with -N.
    return j[key].is_number() ? j[key].get<int>() : std::stoi(j[key].get<std::string>(), nullptr, 0);
}
// "default", an address without a length (a host route), or address/length.
inline std::string prefix(const std::string &d, bool inet6) {
    if (d == "default") return inet6 ? "::/0" : "0.0.0.0/0";
    return d.find('/') == std::string::npos ? d + (inet6 ? "/128" : "/32") : d;
}

// The paths of iproute2's nexthop objects by id: gateway and device each, a group's from its
// members in order.
inline std::map<int, std::vector<std::pair<std::string, std::string>>> ip_nexthop_paths() {
    std::map<int, nlohmann::json> objects;
    for (const auto &n : ruztest::ip_json("nexthop show")) objects[n["id"].get<int>()] = n;
    std::map<int, std::vector<std::pair<std::string, std::string>>> out;
    auto path = [](const nlohmann::json &n, bool inet6) {
        std::string none = inet6 ? "::" : "0.0.0.0";
        std::string gw = n.value("gateway", none);
        // (An object's gateway of the other family is not the route's.)
        if ((gw.find(':') != std::string::npos) != inet6) gw = none;
        return std::make_pair(gw, n.contains("blackhole") ? std::string("-") : n.value("dev", std::string("-")));
    };
    for (const auto &[id, n] : objects) {
        for (bool inet6 : {false, true}) {
            auto &paths = out[inet6 ? -id : id];
            if (n.contains("group"))
                for (const auto &m : n["group"]) {
                    auto it = objects.find(m["id"].get<int>());
                    if (it != objects.end()) paths.push_back(path(it->second, inet6));
                }
            else
                paths.push_back(path(n, inet6));
        }
    }
    return out;
}

// iproute2's routes of every table (-N: tables, protocols and types by number). A route through a
// nexthop object is one record per distinct path of the object (whether or not the kernel's
// compat mode expands them into the route).
inline Texts ip_routes(bool inet6) {
    Texts out;
    std::map<int, std::vector<std::pair<std::string, std::string>>> objects;
    bool objects_read = false;
    for (const auto &r : ruztest::ip_json(std::string(inet6 ? "-6 " : "-4 ") + "-N route show table all")) {
        std::string head = "table " + std::to_string(num(r, "table", RT_TABLE_MAIN)) + " " +
                           prefix(r["dst"].get<std::string>(), inet6);
        if (!inet6 && num(r, "tos", 0)) head += " tos " + hexs(static_cast<uint32_t>(num(r, "tos", 0)));
        if (!inet6 && r.contains("prefsrc")) head += " src " + r["prefsrc"].get<std::string>();
        if (inet6 && r.contains("from")) head += " from " + prefix(r["from"].get<std::string>(), true);
        std::string tail = " metric " + std::to_string(num(r, "metric", 0)) + " proto " +
                           std::to_string(num(r, "protocol", RTPROT_BOOT)) + " type " +
                           std::to_string(num(r, "type", RTN_UNICAST));
        if (inet6 && !ruztest::kUnderQemu) {
            int mtu = 0, advmss = 0;
            if (r.contains("metrics"))
                for (const auto &m : r["metrics"]) mtu = num(m, "mtu", mtu), advmss = num(m, "advmss", advmss);
            tail += " mtu " + std::to_string(mtu) + " advmss " + std::to_string(advmss);
        }
        // A multipath route is one record per nexthop in the cache.
        auto path = [&](const nlohmann::json &n) {
            out.insert(head + " gw " + n.value("gateway", std::string(inet6 ? "::" : "0.0.0.0")) + " dev " +
                       n.value("dev", std::string("-")) + tail);
        };
        if (r.contains("nhid")) {
            if (!objects_read) objects = ip_nexthop_paths(), objects_read = true;
            const int id = num(r, "nhid", 0);
            head += " nhid " + std::to_string(id);
            std::set<std::pair<std::string, std::string>> seen;
            for (const auto &[gw, d] : objects[inet6 ? -id : id])
                if (seen.insert({gw, d}).second) out.insert(head + " gw " + gw + " dev " + d + tail);
        } else if (r.contains("nexthops"))
            for (const auto &n : r["nexthops"]) path(n);
        else
            path(r);
    }
    return out;
}

// The engine's action codes by the kernel's FR_ACT_* number.
inline int action_code(int fr_act) {
    switch (fr_act) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 0;
    case 6: return 3;
    case 7: return 4;
    case 8: return 5;
    default: return 6;
    }
}

inline Texts ip_rules(bool inet6) {
    Texts out;
    for (const auto &r : ruztest::ip_json(std::string(inet6 ? "-6 " : "") + "-N rule")) {
        std::string s = "pref " + std::to_string(num(r, "priority", 0));
        if (r.contains("not")) s += " not";
        std::string src = r.value("src", std::string("all"));
        // "all" means the rule has no source selector, so nothing is printed. A source without a
        // length is a single host, hence 32 or 128.
        if (src != "all") s += " from " + src + "/" + std::to_string(num(r, "srclen", inet6 ? 128 : 32));
        if (r.contains("dst"))
            s += " to " + r["dst"].get<std::string>() + "/" + std::to_string(num(r, "dstlen", inet6 ? 128 : 32));
        if (num(r, "tos", 0)) s += " tos " + hexs(static_cast<uint32_t>(num(r, "tos", 0)));
        // A mark shown without a mask is matched in full, so "fwmark 0x10" becomes "fwmark
        // 0x10/0xffffffff", the form the cached rule has.
        if (r.contains("fwmark"))
            s += " fwmark " + hexs(static_cast<uint32_t>(num(r, "fwmark", 0))) + "/" +
                 hexs(r.contains("fwmask") ? static_cast<uint32_t>(num(r, "fwmask", 0)) : 0xffffffffu);
        if (r.contains("iif")) s += " iif " + r["iif"].get<std::string>();
        if (r.contains("oif")) s += " oif " + r["oif"].get<std::string>();
        // A goto target or a table decides the action by its presence; the action field is
        // consulted only when both are absent.
        int action = r.contains("goto") ? 2 : r.contains("table") ? 1 : action_code(num(r, "action", 0));
        // The target of a goto is compared in the table field: "goto 200" gives "action 2 table
        // 200". Actions that use neither give table 0.
        int table = action == 1 ? num(r, "table", 0) : action == 2 ? num(r, "goto", 0) : 0;
        out.insert(s + " action " + std::to_string(action) + " table " + std::to_string(table));
    }
    return out;
}

// Interfaces as index, name and the up flag; addresses as interface, local/prefix (IPv4: with
// the peer when it differs, and the label; IPv6: whether tentative).
inline std::string link_text(int index, const std::string &name, bool up) {
    return std::to_string(index) + " " + name + (up ? " up" : " down");
}
inline std::string addr_text(const std::string &ifname, const std::string &local, int prefixlen,
                             const std::string &peer, const std::string &label, bool tentative = false) {
    return ifname + " " + local + "/" + std::to_string(prefixlen) + (peer.empty() ? "" : " peer " + peer) +
           (label.empty() || label == ifname ? "" : " label " + label) + (tentative ? " tentative" : "");
}

inline Texts ip_links() {
    Texts out;
    for (const auto &l : ruztest::ip_json("link show")) {
        bool up = false;
        for (const auto &f : l["flags"]) up = up || f == "UP";
        out.insert(link_text(l["ifindex"].get<int>(), l["ifname"].get<std::string>(), up));
    }
    return out;
}
inline Texts ip_addrs() {
    Texts out;
    for (const auto &l : ruztest::ip_json("addr show")) {
        for (const auto &a : l["addr_info"]) {
            std::string fam = a["family"];
            if (fam != "inet" && fam != "inet6") continue;
            std::string local = a["local"];
            std::string peer = fam == "inet" ? a.value("address", local) : local;
            out.insert(addr_text(l["ifname"], local, a["prefixlen"].get<int>(), peer == local ? "" : peer,
                                 fam == "inet" ? a.value("label", std::string()) : "", a.value("tentative", false)));
        }
    }
    return out;
}

// What only the cache holds and what only the kernel holds, one line each ("" when equal).
inline std::string diff(const Texts &cache, const Texts &kernel) {
    std::string out;
    // Each match erases one copy through its iterator; erasing by value would drop all equal
    // copies. So a cache with A twice against a kernel with A once reports one "cache only" line,
    // and duplicates are noticed.
    Texts only_cache = cache, only_kernel = kernel;
    for (const std::string &k : kernel)
        if (auto it = only_cache.find(k); it != only_cache.end()) only_cache.erase(it);
    for (const std::string &c : cache)
        if (auto it = only_kernel.find(c); it != only_kernel.end()) only_kernel.erase(it);
    for (const std::string &c : only_cache) out += "  cache only:  " + c + "\n";
    for (const std::string &k : only_kernel) out += "  kernel only: " + k + "\n";
    return out;
}

inline Texts cached_links(ruz::netlink_ctx *ctx) {
    Texts out;
    for (ruz::rtm_link *l = ctx->links; l; l = ruz::list_next(l))
        if (!l->removed) out.insert(link_text(l->ifindex, l->name, l->flags & IFF_UP));
    return out;
}
inline Texts cached_addrs(ruz::netlink_ctx *ctx) {
    Texts out;
    for (ruz::rtm_link *l = ctx->links; l; l = ruz::list_next(l)) {
        if (l->removed) continue;
        for (ruz::rtm_ipaddr *a = l->ipaddrs; a; a = ruz::list_next(a))
            out.insert(addr_text(l->name, v4(a->pub.local), a->pub.prefixlen,
                                 a->pub.address != a->pub.local ? v4(a->pub.address) : "", a->pub.label));
        for (ruz::rtm_ip6addr *a = l->ip6addrs; a; a = ruz::list_next(a))
            out.insert(addr_text(l->name, v6(a->pub.local), a->pub.prefixlen, "", "", a->pub.flags & IFA_F_TENTATIVE));
    }
    return out;
}
inline Texts cached_routes(ruz::netlink_ctx *ctx) {
    Texts out;
    for (ruz::rtm_route *r = ctx->routes; r; r = ruz::list_next(r)) out.insert(route_text(*r));
    return out;
}
inline Texts cached_routes6(ruz::netlink_ctx *ctx) {
    Texts out;
    for (ruz::rtm_route6 *r = ctx->routes6; r; r = ruz::list_next(r)) out.insert(route6_text(*r));
    return out;
}
inline Texts cached_rules(ruz::rtm_rule *head) {
    Texts out;
    for (ruz::rtm_rule *r = head; r; r = ruz::list_next(r)) out.insert(rule_text(r->pub));
    return out;
}

}  // namespace nlmirror
