// ruzmon: the route netlink cache as a field engineer looks at it. It runs the library's engine
// and prints every change its watchers hear, one line each in the style of `ip monitor` ("Deleted"
// in front of a removal), or one JSON object each with --json:
//
//   ruzmon [-t] [--json] [link] [address] [route] [rule] [fdb] [mdb]
//                              follow changes (of the kinds named, else all) until SIGINT/SIGTERM;
//                              SIGUSR1 compares the cache with a fresh dump of the kernel (as
//                              --check, the result on standard error) and goes on
//   ruzmon --dump [--json]     print the cache once and exit
//   ruzmon --check [--json]    load the cache, follow changes until 300 ms pass without one
//                              (at most 10 s), then compare it with a fresh dump: exit 0 when equal,
//                              1 with the differences ("-" only in the cache, "+" only in the kernel)
//
// The fresh dump is a second engine on a thread of its own (the engine is per-thread): what the
// kernel holds now, loaded the same way. The cache holds interfaces (name and up/down), IPv4 and
// IPv6 addresses (without lifetimes), routes of every table and policy rules.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <net/if.h>
#include <sys/time.h>

#include <ulkcsock.h>

#include <ruzovivirevo/netlink.h>
#include <ruzovivirevo/version.h>

#include "../common/json.h"

namespace {

bool json = false;
bool timestamps = false;

// The kinds followed; all when none is named.
// The bridge databases are followed only when named: their watchers join the kernel's groups.
enum Kind : unsigned { kLink = 1, kAddr = 2, kRoute = 4, kRule = 8, kFdb = 16, kMdb = 32 };
unsigned kinds = kLink | kAddr | kRoute | kRule;

// One record as text and as JSON members (without the braces).
struct Item {
    std::string text;
    ruztool::JsonObject obj;
};

void add_member(Item &it, const char *key, const std::string &value) { it.obj.str(key, value); }
void add_number(Item &it, const char *key, unsigned long value) { it.obj.num(key, static_cast<long long>(value)); }

std::string num(unsigned long v) { return std::to_string(v); }

// The names iproute2 prints for the numbers of routes and addresses; a number without a name
// prints as the number.
struct Name {
    unsigned value;
    const char *name;
};
constexpr Name kProtocols[] = {{0, "unspec"},  {1, "redirect"},    {2, "kernel"}, {3, "boot"},   {4, "static"},
                               {8, "gated"},   {9, "ra"},          {10, "mrt"},   {11, "zebra"}, {12, "bird"},
                               {13, "dnrouted"}, {14, "xorp"},     {15, "ntk"},   {16, "dhcp"},  {17, "mrouted"},
                               {18, "keepalived"}, {42, "babel"},  {99, "openr"}, {186, "bgp"},  {187, "isis"},
                               {188, "ospf"},  {189, "rip"},       {192, "eigrp"}};
constexpr Name kScopes[] = {{0, "global"}, {200, "site"}, {253, "link"}, {254, "host"}, {255, "nowhere"}};
constexpr Name kTypes[] = {{0, "none"},      {1, "unicast"},   {2, "local"},   {3, "broadcast"},
                           {4, "anycast"},   {5, "multicast"}, {6, "blackhole"}, {7, "unreachable"},
                           {8, "prohibit"},  {9, "throw"},     {10, "nat"},    {11, "xresolve"}};
constexpr Name kTables[] = {{0, "unspec"}, {253, "default"}, {254, "main"}, {255, "local"}};

template <size_t N> std::string name_of(const Name (&table)[N], unsigned v) {
    for (const Name &n : table)
        if (n.value == v) return n.name;
    return num(v);
}

// Interface flags in iproute2's order and words ("NO-CARRIER" first when up without carrier).
std::string link_flags(uint32_t f) {
    static const Name kFlags[] = {{IFF_LOOPBACK, "LOOPBACK"},   {IFF_BROADCAST, "BROADCAST"},
                                  {IFF_POINTOPOINT, "POINTOPOINT"}, {IFF_MULTICAST, "MULTICAST"},
                                  {IFF_NOARP, "NOARP"},         {IFF_ALLMULTI, "ALLMULTI"},
                                  {IFF_PROMISC, "PROMISC"},     {IFF_MASTER, "MASTER"},
                                  {IFF_SLAVE, "SLAVE"},         {IFF_DEBUG, "DEBUG"},
                                  {IFF_DYNAMIC, "DYNAMIC"},     {IFF_AUTOMEDIA, "AUTOMEDIA"},
                                  {IFF_PORTSEL, "PORTSEL"},     {IFF_NOTRAILERS, "NOTRAILERS"},
                                  {IFF_UP, "UP"},               {0x10000, "LOWER_UP"},
                                  {0x20000, "DORMANT"},         {0x40000, "ECHO"}};
    std::string out = "<";
    if ((f & IFF_UP) && !(f & IFF_RUNNING)) out += "NO-CARRIER";
    for (const Name &n : kFlags) {
        if (!(f & n.value)) continue;
        if (out.size() > 1) out += ',';
        out += n.name;
    }
    return out + ">";
}

// Address flags (ifa_flags) in iproute2's words; an address without IFA_F_PERMANENT is "dynamic".
std::string addr_flags(uint8_t f, bool inet6) {
    static const Name kFlags[] = {{0x01, nullptr},     {0x02, "nodad"},      {0x04, "optimistic"},
                                  {0x08, "dadfailed"}, {0x10, "home"},       {0x20, "deprecated"},
                                  {0x40, "tentative"}};
    std::string out;
    for (const Name &n : kFlags) {
        if (!(f & n.value)) continue;
        out += ' ';
        out += n.name ? n.name : inet6 ? "temporary" : "secondary";
    }
    if (!(f & 0x80)) out += " dynamic";
    return out;
}

// "-t": the time of day in front of each event line, as ip monitor -t prints it.
std::string timestamp() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
    char out[96];
    snprintf(out, sizeof out, "Timestamp: %s %06ld usec", buf, static_cast<long>(tv.tv_usec));
    return out;
}

// Where the watcher callbacks of this thread put what they hear.
struct Sink {
    bool collect = false;           // gather the records (a dump) instead of printing events
    bool quiet = false;             // drop what comes (the initial reports of monitor mode)
    std::vector<std::string> lines; // collected: the text of each record
    std::vector<std::string> objects;
    long events = 0;
};
thread_local Sink *sink;

unsigned kind_bit(const char *kind) {
    static const Name kBits[] = {{kLink, "link"}, {kAddr, "addr"}, {kRoute, "route"},
                                 {kRule, "rule"}, {kFdb, "fdb"},   {kMdb, "mdb"}};
    for (const Name &k : kBits)
        if (strcmp(kind, k.name) == 0) return k.value;
    return 0;
}

void emit(const char *event, const char *kind, const Item &it) {
    if (!sink) return;
    if (!sink->collect) sink->events++;
    if (sink->quiet) return;
    if (sink->collect) {
        sink->lines.push_back(std::string(kind) + " " + it.text);
        sink->objects.push_back("{" + ruztool::JsonObject().str("kind", kind).members() + "," + it.obj.members() + "}");
        return;
    }
    if (!(kinds & kind_bit(kind))) return;
    if (json) {
        ruztool::JsonObject o;
        o.str("event", event).str("kind", kind);
        if (timestamps) {
            struct timeval tv;
            gettimeofday(&tv, nullptr);
            o.num("time_usec", static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec);
        }
        printf("{%s,%s}\n", o.members().c_str(), it.obj.members().c_str());
    } else {
        if (timestamps) printf("%s\n", timestamp().c_str());
        const bool deleted = strcmp(event, "deleted") == 0;
        printf("%s%s %s%s\n", deleted ? "Deleted " : "", kind, it.text.c_str(),
               strcmp(event, "changed") == 0 && strcmp(kind, "link") != 0 ? " changed" : "");
    }
    fflush(stdout);
}

int ifindex_of(const char *ifname) {
    int idx = 0;
    return ifname && ifwatch_find_iface_index_by_name(ifname, &idx) == 0 ? idx : 0;
}

// What this thread has printed about each interface, by index: its name and flags. The watchers
// report an interface's flags after each change; a rename, which changes no flags, is found by
// walking the cache after each pass of the loop (renamed()).
struct LinkSeen {
    std::string name;
    uint32_t flags;
};
thread_local std::map<int, LinkSeen> *links_seen;

Item link_item(int idx, const char *ifname, uint32_t flags) {
    Item it;
    it.text = std::to_string(idx) + ": " + ifname + ": " + link_flags(flags);
    add_number(it, "ifindex", static_cast<unsigned long>(idx));
    add_member(it, "ifname", ifname);
    add_number(it, "flags", flags);
    it.obj.raw("up", (flags & IFF_UP) ? "true" : "false");
    it.obj.raw("carrier", (flags & IFF_UP) && (flags & IFF_RUNNING) ? "true" : "false");
    return it;
}

void link_flags_changed(const char *n, uint32_t flags) {
    const int idx = ifindex_of(n);
    if (idx <= 0 || !links_seen) return;
    auto it = links_seen->find(idx);
    if (it == links_seen->end()) {
        links_seen->emplace(idx, LinkSeen{n, flags});
        emit("added", "link", link_item(idx, n, flags));
        return;
    }
    if (it->second.name == n && it->second.flags == flags) return;  // an address change: nothing new
    Item item = link_item(idx, n, flags);
    if (it->second.name != n) {
        add_member(item, "old_ifname", it->second.name);
        item.text += " (renamed from " + it->second.name + ")";
    }
    it->second = LinkSeen{n, flags};
    emit("changed", "link", item);
}

void link_deleted(const char *n) {
    if (!links_seen) return;
    for (auto it = links_seen->begin(); it != links_seen->end(); ++it) {
        if (it->second.name != n) continue;
        const Item item = link_item(it->first, n, it->second.flags);
        links_seen->erase(it);
        emit("deleted", "link", item);
        return;
    }
}

// Reports the interfaces whose cached name is not the one printed last.
void renamed() {
    if (!links_seen) return;
    netlink_iface_and_addr_walk(
        nullptr,
        [](void *, const char *ifname, int ifindex, uint32_t flags) {
            const auto it = links_seen->find(ifindex);
            if (it != links_seen->end() && it->second.name != ifname) link_flags_changed(ifname, flags);
            return 0;
        },
        nullptr, nullptr);
}

Item addr_item(const char *ifname, int ifindex, const char *family, const char *local, unsigned prefixlen,
               unsigned scope, uint8_t flags) {
    Item it;
    it.text = std::to_string(ifindex) + ": " + ifname + " " + family + " " + local + "/" + num(prefixlen) +
              " scope " + name_of(kScopes, scope);
    add_number(it, "ifindex", static_cast<unsigned long>(ifindex));
    add_member(it, "ifname", ifname);
    add_member(it, "family", family);
    add_member(it, "local", local);
    add_number(it, "prefixlen", prefixlen);
    add_number(it, "scope", scope);
    add_member(it, "scope_name", name_of(kScopes, scope));
    add_number(it, "flags", flags);
    it.text += addr_flags(flags, strcmp(family, "inet6") == 0);
    return it;
}

void addr4(const char *event, const char *ifname, int ifindex, const rtm_ipaddr_info *a) {
    emit(event, "addr", addr_item(ifname, ifindex, "inet", csock_addr2str(a->local), a->prefixlen, a->scope, a->flags));
}
void addr6(const char *event, const char *ifname, int ifindex, const rtm_ip6addr_info *a) {
    emit(event, "addr", addr_item(ifname, ifindex, "inet6", csock_addr2str6(a->local), a->prefixlen, a->scope, a->flags));
}
void ip_added(const char *n, int i, const rtm_ipaddr_info *a) { addr4("added", n, i, a); }
void ip_deleted(const char *n, int i, const rtm_ipaddr_info *a) { addr4("deleted", n, i, a); }
void ip6_added(const char *n, int i, const rtm_ip6addr_info *a) { addr6("added", n, i, a); }
void ip6_deleted(const char *n, int i, const rtm_ip6addr_info *a) { addr6("deleted", n, i, a); }

unsigned prefix_len(uint32_t mask) {
    unsigned n = 0;
    for (mask = ntohl(mask); mask & 0x80000000u; mask <<= 1) n++;
    return n;
}

// A route as ip route prints it: the type when not unicast, the destination ("default", no
// length for a host route), then via, dev, table (not main), proto (not boot), metric (when set),
// and an IPv6 route's mtu and advmss (when set).
Item route_item(const char *dst, unsigned len, unsigned max_len, const char *gateway, const char *ifname,
                uint32_t table, uint32_t metric, unsigned protocol, unsigned type, uint32_t mtu, uint32_t advmss) {
    Item it;
    const std::string prefix = std::string(dst) + "/" + num(len);
    if (type != 1) it.text = name_of(kTypes, type) + " ";
    it.text += len == 0 ? std::string("default") : len == max_len ? std::string(dst) : prefix;
    if (gateway) it.text += std::string(" via ") + gateway;
    if (ifname) it.text += std::string(" dev ") + ifname;
    if (table != 254) it.text += " table " + name_of(kTables, table);
    if (protocol != 3) it.text += " proto " + name_of(kProtocols, protocol);
    if (metric) it.text += " metric " + num(metric);
    if (mtu) it.text += " mtu " + num(mtu);
    if (advmss) it.text += " advmss " + num(advmss);
    add_member(it, "dst", prefix);
    if (gateway) add_member(it, "gateway", gateway);
    if (ifname) add_member(it, "dev", ifname);
    add_number(it, "table", table);
    add_member(it, "table_name", name_of(kTables, table));
    add_number(it, "metric", metric);
    add_number(it, "protocol", protocol);
    add_member(it, "protocol_name", name_of(kProtocols, protocol));
    add_number(it, "type", type);
    add_member(it, "type_name", name_of(kTypes, type));
    if (max_len == 128) {
        add_number(it, "mtu", mtu);
        add_number(it, "advmss", advmss);
    }
    return it;
}

void route4(const char *event, const char *ifname, const rtm_route_info *r) {
    emit(event, "route",
         route_item(csock_addr2str(r->dst), prefix_len(r->mask), 32, r->gateway ? csock_addr2str(r->gateway) : nullptr,
                    r->oif >= 0 ? ifname : nullptr, r->table, r->metric, r->protocol, r->type, 0, 0));
}
void route6(const char *event, const char *ifname, const rtm_route6_info *r) {
    static const uint8_t none[16] = {};
    const bool via = memcmp(r->gateway, none, sizeof none) != 0;
    emit(event, "route",
         route_item(csock_addr2str6(r->dst), r->dst_len, 128, via ? csock_addr2str6(r->gateway) : nullptr,
                    r->oif >= 0 ? ifname : nullptr, r->table, r->metric, r->protocol, r->type, r->mtu, r->advmss));
}
void route_added(const char *n, const rtm_route_info *r) { route4("added", n, r); }
void route_changed(const char *n, const rtm_route_info *r) { route4("changed", n, r); }
void route_deleted(const char *n, const rtm_route_info *r) { route4("deleted", n, r); }
void route6_added(const char *n, const rtm_route6_info *r) { route6("added", n, r); }
void route6_changed(const char *n, const rtm_route6_info *r) { route6("changed", n, r); }
void route6_deleted(const char *n, const rtm_route6_info *r) { route6("deleted", n, r); }

void rule(const char *event, const rtm_rule_info *r) {
    static const char *const kActions[] = {"nop", "lookup", "goto", "blackhole", "unreachable", "prohibit", "other"};
    Item it;
    const char *family = r->family == AF_INET ? "inet" : "inet6";
    const std::string src = (r->rule_flags & RTM_RULE_HAS_SRC)
                                ? std::string(csock_inaddr2str(&r->src)) + "/" + num(r->src_len) : "all";
    const std::string dst = (r->rule_flags & RTM_RULE_HAS_DST)
                                ? std::string(csock_inaddr2str(&r->dst)) + "/" + num(r->dst_len) : "all";
    const char *action = r->action < 7 ? kActions[r->action] : "other";
    // As ip rule prints it ("to" only with a destination), the family in front.
    it.text = std::string(family) + " " + num(r->priority) + ":" + ((r->rule_flags & RTM_RULE_INVERT) ? " not" : "") +
              " from " + src + ((r->rule_flags & RTM_RULE_HAS_DST) ? " to " + dst : std::string());
    if (r->iifname[0]) it.text += std::string(" iif ") + r->iifname;
    if (r->oifname[0]) it.text += std::string(" oif ") + r->oifname;
    if (r->fwmark || r->fwmask) it.text += " fwmark " + num(r->fwmark) + "/" + num(r->fwmask);
    it.text += std::string(" ") + action;
    if (r->action == 1) it.text += " " + name_of(kTables, r->table);
    if (r->action == 2) it.text += " " + num(r->table);
    add_member(it, "family", family);
    add_number(it, "priority", r->priority);
    add_member(it, "src", src);
    add_member(it, "dst", dst);
    if (r->iifname[0]) add_member(it, "iif", r->iifname);
    if (r->oifname[0]) add_member(it, "oif", r->oifname);
    add_member(it, "action", action);
    add_number(it, "table", r->table);
    emit(event, "rule", it);
}
void rule_added(const rtm_rule_info *r) { rule("added", r); }
void rule_deleted(const rtm_rule_info *r) { rule("deleted", r); }

// A forwarding entry as bridge monitor prints it: the MAC address, the port, the bridge, "self"
// for an entry of the port's own table.
void fdb(const char *event, const rtm_fdb_info *e) {
    char mac[18];
    snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", e->mac[0], e->mac[1], e->mac[2], e->mac[3], e->mac[4],
             e->mac[5]);
    Item it;
    it.text = std::string(mac) + " dev " + e->ifname;
    if (e->master_name[0]) it.text += std::string(" master ") + e->master_name;
    if (e->ndm_flags & 0x02) it.text += " self";
    add_member(it, "mac", mac);
    add_member(it, "dev", e->ifname);
    add_number(it, "ifindex", e->ifindex);
    if (e->master_name[0]) add_member(it, "master", e->master_name);
    add_number(it, "ndm_flags", e->ndm_flags);
    add_number(it, "ndm_type", e->ndm_type);
    emit(event, "fdb", it);
}
void fdb_added(const char *, const char *, const rtm_fdb_info *e, void *) { fdb("added", e); }
void fdb_deleted(const char *, const char *, const rtm_fdb_info *e, void *) { fdb("deleted", e); }

// A multicast membership as bridge monitor prints it.
void mdb(const char *event, const rtm_mdb_info *e) {
    Item it;
    const std::string group = csock_inaddr2str(&e->group);
    it.text = std::string("dev ") + e->bridge_name + " port " + e->port_name + " grp " + group +
              (e->permanent ? " permanent" : " temp");
    add_member(it, "dev", e->bridge_name);
    add_member(it, "port", e->port_name);
    add_member(it, "grp", group);
    it.obj.raw("permanent", e->permanent ? "true" : "false");
    emit(event, "mdb", it);
}
void mdb_added(const char *, const char *, const rtm_mdb_info *e, void *) { mdb("added", e); }
void mdb_deleted(const char *, const char *, const rtm_mdb_info *e, void *) { mdb("deleted", e); }

// The watchers of one engine; their queries report everything cached.
struct Watchers {
    netlink_ifcbctx *links = nullptr;
    netlink_ifaddrcbctx *addrs = nullptr;
    netlink_routecbctx *routes = nullptr;
    netlink_rulecbctx *rules4 = nullptr, *rules6 = nullptr;
    netlink_br_fdb_ctx *fdbs = nullptr;
    netlink_br_mdb_ctx *mdbs = nullptr;

    bool start() {
        if (kinds & kFdb) {
            if (!(fdbs = br_fdb_watch_init(nullptr, nullptr, fdb_added, fdb_deleted, nullptr))) return false;
            br_fdb_watch_query(fdbs);
        }
        if (kinds & kMdb) {
            if (!(mdbs = br_mdb_watch_init(0, nullptr, nullptr, mdb_added, mdb_deleted, nullptr))) return false;
            // The first watcher asks for the kernel's database: read the answer before the query.
            netlink_poll();
            br_mdb_watch_query(mdbs);
        }
        links = ifwatch_init(nullptr, link_deleted, nullptr, nullptr, link_flags_changed);
        addrs = ifaddrwatch_init(ip_added, ip_deleted, ip6_added, nullptr, ip6_deleted);
        routes = routewatch_init(route_added, route_changed, route_deleted, route6_added, route6_changed,
                                 route6_deleted);
        rules4 = rulewatch_init(AF_INET, rule_added, nullptr, rule_deleted);
        rules6 = rulewatch_init(AF_INET6, rule_added, nullptr, rule_deleted);
        return links && addrs && routes && rules4 && rules6 && ifwatch_query(links) == 0 &&
               ifaddrwatch_query(addrs) == 0 && routewatch_query(routes) == 0 && rulewatch_query(rules4) == 0 &&
               rulewatch_query(rules6) == 0;
    }
    void stop() {
        if (mdbs) br_mdb_watch_exit(mdbs);
        if (fdbs) br_fdb_watch_exit(fdbs);
        if (rules6) rulewatch_exit(rules6);
        if (rules4) rulewatch_exit(rules4);
        if (routes) routewatch_exit(routes);
        if (addrs) ifaddrwatch_exit(addrs);
        if (links) ifwatch_exit(links);
        *this = Watchers{};
    }
};

// The records the calling thread's cache holds now.
bool cached(Sink &out) {
    Sink *saved = sink;
    std::map<int, LinkSeen> *saved_links = links_seen;
    std::map<int, LinkSeen> seen;
    links_seen = &seen;
    sink = &out;
    out.collect = true;
    Watchers w;
    const bool ok = w.start();
    w.stop();
    sink = saved;
    links_seen = saved_links;
    return ok;
}

// The event library's loop of the calling thread, as the daemon framework starts it.
void loop_start() {
    cbcontext_init();
    ctimer_init();
    csock_init();
}
void loop_stop() {
    csock_exit();
    ctimer_exit();
    cbcontext_exit();
}

bool open_engine() {
    netlink_want_all_routes();
    if (netlink_init() < 0) {
        fprintf(stderr, "ruzmon: cannot open the route netlink engine (see above)\n");
        return false;
    }
    return true;
}

void close_engine() {
    netlink_exit();
    for (int i = 0; i < 100 && !netlink_is_exit_complete(); i++) csock_select_timeout(10);
}

// A fresh dump: a second engine on a thread of its own.
bool fresh_dump(Sink &out) {
    bool ok = false;
    std::thread t([&] {
        loop_start();
        if (open_engine()) {
            ok = cached(out);
            close_engine();
        }
        loop_stop();
    });
    t.join();
    return ok;
}

// Prints to out what only `mine` holds ("-") and what only the kernel holds ("+"), then a summary
// naming what was compared (`what`); the number of differences.
long print_diff(FILE *out, std::vector<std::string> a, std::vector<std::string> b, const char *what) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::vector<std::string> only_mine, only_kernel;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_mine));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_kernel));
    const long n = static_cast<long>(only_mine.size() + only_kernel.size());
    auto show = [what, out](char sign, const std::string &line) {
        if (json)
            fprintf(out, "%s\n",
                    ruztool::JsonObject()
                        .str("check", sign == '-' ? std::string("only in ") + what : "only in the kernel")
                        .str("record", line)
                        .text()
                        .c_str());
        else
            fprintf(out, "%c%s\n", sign, line.c_str());
    };
    for (const std::string &l : only_mine) show('-', l);
    for (const std::string &l : only_kernel) show('+', l);
    if (json)
        fprintf(out, "%s\n",
                ruztool::JsonObject()
                    .str("check", "done")
                    .num("records", static_cast<long long>(b.size()))
                    .num("differences", n)
                    .text()
                    .c_str());
    else if (n == 0)
        fprintf(out, "check: %s equals the kernel (%zu records)\n", what, b.size());
    else
        fprintf(out, "check: %ld differences (%zu records in the kernel)\n", n, b.size());
    fflush(out);
    return n;
}

// A line of a saved text dump starts with the kind of its record.
bool dump_line(const std::string &line) {
    for (const char *k : {"link ", "addr ", "route ", "rule ", "fdb ", "mdb "})
        if (line.rfind(k, 0) == 0) return true;
    return false;
}

// Compares a saved dump (the lines of --dump) with a fresh dump of the kernel. The number of
// differences, or -1.
long diff_file(const char *path) {
    FILE *f = std::fopen(path, "re");
    if (!f) {
        fprintf(stderr, "ruzmon: --diff: %s: %s\n", path, strerror(errno));
        return -1;
    }
    std::vector<std::string> saved;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        size_t len = strlen(line);
        if (len && line[len - 1] == '\n') line[--len] = '\0';
        if (!len) continue;
        saved.emplace_back(line);
        if (!dump_line(saved.back())) {
            std::fclose(f);
            fprintf(stderr, "ruzmon: --diff: %s is not a saved dump (the lines of ruzmon --dump, without --json): \"%.60s\"\n",
                    path, line);
            return -2;
        }
    }
    std::fclose(f);
    Sink kernel;
    if (!cached(kernel)) {
        fprintf(stderr, "ruzmon: --diff: cannot read the records\n");
        return -1;
    }
    return print_diff(stdout, std::move(saved), kernel.lines, "the saved dump");
}

// Compares the cache with a fresh dump; prints the differences and a summary to out. Their number,
// or -1.
// Changes that arrive while the dump is taken make the two disagree for a moment: the cache is
// brought up to date before and after, and the comparison is taken again (up to three times)
// when a change came in between.
long check(FILE *out) {
    Sink mine, kernel;
    for (int attempt = 0; attempt < 3; attempt++) {
        mine = Sink{};
        kernel = Sink{};
        netlink_poll();
        const long before = sink ? sink->events : 0;
        if (!cached(mine) || !fresh_dump(kernel)) {
            fprintf(stderr, "ruzmon: check: cannot read the records\n");
            return -1;
        }
        netlink_poll();
        if ((sink ? sink->events : 0) == before) break;
    }
    // A forwarding database is never dumped by a new engine, only followed from its first watcher
    // on: the fresh one has no entries to compare with.
    for (Sink *side : {&mine, &kernel})
        side->lines.erase(std::remove_if(side->lines.begin(), side->lines.end(),
                                         [](const std::string &l) { return l.rfind("fdb ", 0) == 0; }),
                          side->lines.end());
    return print_diff(out, mine.lines, kernel.lines, "the cache");
}

volatile sig_atomic_t stop_signal, check_signal;

void on_stop(int) { stop_signal = 1; }
void on_check(int) { check_signal = 1; }

int usage(FILE *f, int status) {
    fputs("usage: ruzmon [-t] [--json] [link] [address] [route] [rule] [fdb] [mdb]\n"
          "       ruzmon [--json] --dump | --check | --diff FILE\n"
          "       ruzmon -h | --help | --version\n"
          "  (no option)     print every change of interfaces, addresses, routes and rules as it happens,\n"
          "                  one line each as ip monitor prints it (\"Deleted\" in front of a removal);\n"
          "                  naming kinds follows only those (the bridge databases fdb and mdb only when\n"
          "                  named); SIGUSR1 compares the cache with the kernel as --check does (fdb\n"
          "                  entries left out) and prints the result on standard error\n"
          "  -t, --timestamp a \"Timestamp:\" line before each change (--json: \"time_usec\")\n"
          "  --dump          print the cache once and exit\n"
          "  --check         compare the cache with a fresh dump once it settled\n"
          "  --diff FILE     compare a saved --dump (its text lines) with the kernel now\n"
          "  --json          one JSON object per line (numbers, and the names the text shows)\n"
          "  --version       the version\n"
          "exit status: 0 done (--check, --diff: no differences), 1 differences found,\n"
          "2 the engine could not be opened or read, 64 bad usage or a FILE that is not a saved dump\n",
          f);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    bool dump = false, checking = false;
    unsigned named = 0;
    const char *diff_path = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--json") == 0) json = true;
        else if (strcmp(argv[i], "-t") == 0 || strcmp(argv[i], "--timestamp") == 0) timestamps = true;
        else if (argv[i][0] != '-') {
            static const Name kKinds[] = {{kLink, "link"}, {kAddr, "address"}, {kAddr, "addr"}, {kRoute, "route"},
                                          {kRule, "rule"},  {kFdb, "fdb"},      {kMdb, "mdb"}};
            unsigned bit = 0;
            for (const Name &k : kKinds)
                if (strcmp(argv[i], k.name) == 0) bit = k.value;
            if (bit == 0) {
                fprintf(stderr, "ruzmon: unknown kind \"%s\" (link, address, route, rule, fdb, mdb)\n", argv[i]);
                return usage(stderr, 64);
            }
            named |= bit;
        }
        else if (strcmp(argv[i], "--dump") == 0) dump = true;
        else if (strcmp(argv[i], "--check") == 0) checking = true;
        else if (strcmp(argv[i], "--diff") == 0) {
            if (i + 1 == argc) {
                fprintf(stderr, "ruzmon: --diff needs a file\n");
                return 64;
            }
            diff_path = argv[++i];
        }
        else if (strcmp(argv[i], "--version") == 0) {
            printf("ruzmon %s\n", RUZOVIVIREVO_VERSION_STRING);
            return 0;
        } else if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) return usage(stdout, 0);
        else {
            fprintf(stderr, "ruzmon: unknown argument \"%s\"\n", argv[i]);
            return usage(stderr, 64);
        }
    }
    if (int(dump) + int(checking) + int(diff_path != nullptr) > 1) {
        fprintf(stderr, "ruzmon: --dump, --check and --diff exclude each other\n");
        return 64;
    }
    if (named != 0) kinds = named;
    setpgmname("ruzmon");
    loop_start();
    if (!open_engine()) return 2;
    int rc = 0;
    if (diff_path) {
        const long n = diff_file(diff_path);
        rc = n == 0 ? 0 : n == -2 ? 64 : n < 0 ? 2 : 1;
    } else if (dump) {
        Sink s;
        if (!cached(s)) rc = 2;
        for (size_t i = 0; i < s.lines.size(); i++) printf("%s\n", json ? s.objects[i].c_str() : s.lines[i].c_str());
    } else {
        // Follow changes; the initial reports of the queries are the cache, not changes.
        Sink events;
        std::map<int, LinkSeen> printed;
        sink = &events;
        links_seen = &printed;
        events.quiet = true;
        Watchers w;
        if (!w.start()) {
            fprintf(stderr, "ruzmon: cannot start the watchers\n");
            rc = 2;
        }
        // --check prints the differences only.
        events.quiet = checking;
        struct sigaction sa {};
        sa.sa_handler = on_stop;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        sa.sa_handler = on_check;
        sigaction(SIGUSR1, &sa, nullptr);
        if (rc == 0 && !checking) fprintf(stderr, "ruzmon: watching (SIGUSR1: compare with the kernel)\n");
        using clock = std::chrono::steady_clock;
        const auto give_up = clock::now() + std::chrono::seconds(10);
        auto quiet_since = clock::now();
        long seen = events.events;
        while (rc == 0 && !stop_signal) {
            csock_select_timeout(checking ? 50 : 1000);
            renamed();
            if (events.events != seen) {
                seen = events.events;
                quiet_since = clock::now();
            }
            if (checking && (clock::now() - quiet_since > std::chrono::milliseconds(300) || clock::now() > give_up)) {
                const long n = check(stdout);
                rc = n == 0 ? 0 : n < 0 ? 2 : 1;
                break;
            }
            if (check_signal) {
                check_signal = 0;
                if (check(stderr) < 0) rc = 2;
            }
        }
        w.stop();
        sink = nullptr;
        links_seen = nullptr;
    }
    close_engine();
    loop_stop();
    return rc;
}
