// The diagnostic command tree "duzuveroz": read-only commands about the serving thread's netlink
// cache, route look-ups, generic netlink families and running shells.
#include "diag/cmdtree.h"

#include <cstdio>
#include <cstring>

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <ruzovivirevo/brvlan.h>
#include <ruzovivirevo/csockshell.h>
#include <ruzovivirevo/genetlink.h>
#include <ruzovivirevo/ifctl.h>
#include <ruzovivirevo/netlink.h>
#include <ulkcsock.h>

namespace ruz {

namespace {

// The groups keep no context of their own: the slot only says "open".
int group_open(void **slot, void *const *) {
    *slot = reinterpret_cast<void *>(1);
    return 0;
}
// Nothing is freed, because the value group_open stored is a marker and not the address of an
// object.
void group_close(void **slot) { *slot = nullptr; }

// Where the printers write: csock_printf and the reply stream.
struct Printer {
    // handle is passed as the first argument of every print call, so the two must belong together:
    // csock_printf goes with a csock.
    ulk_printf_fn print;
    void *handle;
};

// Route types by the kernel's RTN_* numbers (the spellings are the tree's own).
constexpr const char *kRouteTypes[] = {"unspec",    "unicast",     "local",   "broadcast",
                                       "anycast",   "multicast",   "blackhole", "unreachable",
                                       "prohobit",  "throw",       "nat",     "xresolve"};
// RTN_XRESOLVE is the highest type route_type looks up, so the table needs exactly one entry for
// each number from 0 up to it.
static_assert(sizeof kRouteTypes / sizeof kRouteTypes[0] == RTN_XRESOLVE + 1);

// Types above the table's end are not used as an index and come out as "unknown".
const char *route_type(uint8_t type) { return type <= RTN_XRESOLVE ? kRouteTypes[type] : "unknown"; }

// Returns either a literal or buf, so the result is valid only as long as the caller's buffer.
// Table 100 has no name here and becomes the text "100"; 32 bytes hold any 32-bit number.
const char *route_table(uint32_t table, char (&buf)[32]) {
    switch (table) {
    case RT_TABLE_MAIN: return "main";
    case RT_TABLE_LOCAL: return "local";
    case RT_TABLE_DEFAULT: return "default";
    default: std::snprintf(buf, sizeof buf, "%u", table); return buf;
    }
}

// An all-zero IPv6 address counts as not set, as the value 0 does for the IPv4 addresses.
bool all_zero(const uint8_t (&a)[16]) {
    for (uint8_t b : a)
        if (b) return false;
    return true;
}

// Callback for the interface walk; user is the Printer that interface_list passes in. The line is
// built in three steps, with the flag names written between the angle brackets through the same
// printer.
int print_iface(void *user, const char *name, int ifindex, uint32_t flags) {
    const auto *p = static_cast<const Printer *>(user);
    p->print(p->handle, "%d: %s: <", ifindex, name);
    netlink_show_ifflags(flags, p->print, p->handle);
    p->print(p->handle, ">\n");
    return 0;
}

// The line grows piece by piece: optional addresses appear only when non-zero, and only the label
// at the end brings the newline.
int print_ipaddr(void *user, const char *, int, const rtm_ipaddr_info *a) {
    const auto *p = static_cast<const Printer *>(user);
    p->print(p->handle, "    inet %s/%u", csock_addr2str(a->local), a->prefixlen);
    if (a->address) p->print(p->handle, " remote %s", csock_addr2str(a->address));
    if (a->broadcast) p->print(p->handle, " brd %s", csock_addr2str(a->broadcast));
    if (a->anycast) p->print(p->handle, " any %s", csock_addr2str(a->anycast));
    p->print(p->handle, " scope %u", a->scope);
    p->print(p->handle, " flags 0x%x", a->flags);
    p->print(p->handle, " %s\n", a->label);
    return 0;
}

int print_ip6addr(void *user, const char *, int, const rtm_ip6addr_info *a) {
    const auto *p = static_cast<const Printer *>(user);
    p->print(p->handle, "    inet6 %s/%u", csock_addr2str6(a->local), a->prefixlen);
    if (!all_zero(a->address)) p->print(p->handle, " remote %s", csock_addr2str6(a->address));
    if (!all_zero(a->broadcast)) p->print(p->handle, " brd %s", csock_addr2str6(a->broadcast));
    if (!all_zero(a->anycast)) p->print(p->handle, " any %s", csock_addr2str6(a->anycast));
    // The casts make the lifetimes match %lu whatever the width of the fields.
    p->print(p->handle, " valid_lft %lu", static_cast<unsigned long>(a->valid));
    p->print(p->handle, " preferred_lft %lu", static_cast<unsigned long>(a->preferred));
    p->print(p->handle, " scope %u", a->scope);
    p->print(p->handle, " flags 0x%x", a->flags);
    p->print(p->handle, " %s\n", a->label);
    return 0;
}

int print_route(void *user, const rtm_route_info *r, const char *ifname) {
    const auto *p = static_cast<const Printer *>(user);
    // Only a zero destination together with a zero mask is the default route. Otherwise two
    // csock_addr2str results are used in one print call, so the second conversion must not
    // overwrite the first.
    if (r->dst || r->mask)
        p->print(p->handle, "%s/%s", csock_addr2str(r->dst), csock_addr2str(r->mask));
    else
        p->print(p->handle, "default");
    if (r->gateway) p->print(p->handle, " via %s", csock_addr2str(r->gateway));
    // Backs the string route_table may return, so it has to live until the print call is done.
    char table[32];
    p->print(p->handle, " metric %d if_index %d proto %s type %s table %s dev %s\n", static_cast<int>(r->metric),
             static_cast<int>(r->oif), rproto2str(r->protocol), route_type(r->type), route_table(r->table, table),
             ifname);
    return 0;
}

int print_route6(void *user, const rtm_route6_info *r, const char *ifname) {
    const auto *p = static_cast<const Printer *>(user);
    // For IPv6 the prefix length alone decides: length 0 matches every address and is shown as the
    // default route.
    if (r->dst_len)
        p->print(p->handle, "%s/%d", csock_addr2str6(r->dst), static_cast<int>(r->dst_len));
    else
        p->print(p->handle, "default");
    if (!all_zero(r->gateway)) p->print(p->handle, " via %s", csock_addr2str6(r->gateway));
    char table[32];
    p->print(p->handle, " metric %d if_index %d mtu %lu advmtu %lu proto %s type %s table %s dev %s\n",
             static_cast<int>(r->metric), static_cast<int>(r->oif), static_cast<unsigned long>(r->mtu),
             static_cast<unsigned long>(r->advmss), rproto2str(r->protocol), route_type(r->type),
             route_table(r->table, table), ifname);
    return 0;
}

// The status line goes out before the body, which csock_printf writes to the same reply stream.
int netlink_information(void *, csock *reply, const char *) {
    aicmd_reply(reply, 225, "netlink information follows.");
    netlink_show_information(csock_printf, reply);
    return 0;
}

// Picks the IPv4 or IPv6 look-up by the family parsed from args. Failures are reported to the
// client as a 500 or 425 reply, while the return value stays 0 in every case.
int route_lookup(void *, csock *reply, const char *args) {
    inaddr a;
    if (csock_str2inaddr(args, &a) != 0) {
        char text[160];
        // An overlong argument is cut to fit text, and the message then loses its end.
        std::snprintf(text, sizeof text, "\"%s\" is no inet address", args);
        aicmd_reply(reply, 500, text);
        return 0;
    }
    Printer p{csock_printf, reply};
    // Linux interface names take at most 16 bytes with the terminating NUL, so they fit.
    char ifname[17];
    if (a.family == AF_INET) {
        uint32_t addr;
        // Copies the four address bytes as they are stored, with no byte-order change and no
        // alignment demand on a.addr.
        std::memcpy(&addr, a.addr, sizeof addr);
        rtm_route_info r;
        // The look-up comes before any reply, so a failure sends 425 alone and not after a 225
        // that promised a route.
        if (netlink_find_route(addr, &r, ifname, sizeof ifname) != 0) {
            aicmd_reply(reply, 425, "netlink_find_route() failed");
            return 0;
        }
        aicmd_reply(reply, 225, "route follows.");
        print_route(&p, &r, ifname);
    } else {
        // Every family other than AF_INET ends up here and is treated as IPv6.
        rtm_route6_info r;
        if (netlink_find_route6(a.addr, &r, ifname, sizeof ifname) != 0) {
            aicmd_reply(reply, 425, "netlink_find_route6() failed");
            return 0;
        }
        aicmd_reply(reply, 225, "route follows.");
        print_route6(&p, &r, ifname);
    }
    return 0;
}

int interface_list(void *, csock *reply, const char *) {
    aicmd_reply(reply, 225, "interfaces follows.");
    // The Printer lives on this stack frame, so the callbacks may use it only while the walk is
    // running.
    Printer p{csock_printf, reply};
    netlink_iface_and_addr_walk(&p, print_iface, print_ipaddr, print_ip6addr);
    return 0;
}

int route_list(void *, csock *reply, const char *args) {
    Printer p{csock_printf, reply};
    // Only the first character counts: "4" and "4x" both list IPv4, while an empty or different
    // argument lists both families, IPv4 first.
    switch (args[0]) {
    case '4':
        aicmd_reply(reply, 225, "ipv4 routes follows.");
        netlink_route_nwalk(&p, print_route);
        break;
    case '6':
        aicmd_reply(reply, 225, "ipv6 routes follows.");
        netlink_route6_nwalk(&p, print_route6);
        break;
    default:
        aicmd_reply(reply, 225, "all routes follows.");
        netlink_route_nwalk(&p, print_route);
        netlink_route6_nwalk(&p, print_route6);
        break;
    }
    return 0;
}

// The shells running on this thread.
int shell_list(void *, csock *reply, const char *) {
    aicmd_reply(reply, 225, "csockshell info follows.");
    csockshell_show(csock_printf, reply);
    return 0;
}

int genetlink_families(void *, csock *reply, const char *) {
    aicmd_reply(reply, 225, "genetlink families info follows.");
    genetlink_dump_families(csock_printf, reply);
    return 0;
}

constexpr aicmd_command show_commands[] = {
    {"csockshell", shell_list, "show shells running"},
    {"genetlink", genetlink_families, "show generic netlink families"},
};

constexpr aicmd_command netlink_commands[] = {
    {"show", netlink_information, "show internal information"},
    {"getroute [address]", route_lookup, "get route for inet address"},
    {"interfaces", interface_list, "show interfaces"},
    {"routes [ 4 | 6 ]", route_list, "show routes"},
};

// The command count is written by hand and must follow show_commands when an entry is added or
// removed; the same holds for the 4 of netlink_group.
constexpr aicmd_group show_group = {"show", show_commands, 2, group_open, group_close, {}};
constexpr aicmd_group netlink_group = {"netlink", netlink_commands, 4, group_open, group_close, {}};

constexpr aicmd_group_entry groups[] = {
    {&show_group, nullptr},
    {&netlink_group, nullptr},
};

}  // namespace

// The 2 is the length of groups and must change with it. A const at namespace scope is visible to
// other source files only if an extern declaration comes before it.
const aicmd_library command_tree = {"duzuveroz", {}, groups, 2};

}  // namespace ruz
