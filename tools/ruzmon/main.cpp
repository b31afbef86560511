// ruzmon: the route netlink cache as a field engineer looks at it. It runs the library's engine
// and prints every change its watchers hear, one line each in the style of `ip monitor` ("Deleted"
// in front of a removal), or one JSON object each with --json:
//
//   ruzmon [--json]            follow changes until SIGINT/SIGTERM; SIGUSR1 compares the cache
//                              with a fresh dump of the kernel (as --check) and goes on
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

#include <ulkcsock.h>

#include <ruzovivirevo/netlink.h>
#include <ruzovivirevo/version.h>

namespace {

bool json = false;

// One record as text and as JSON members (without the braces).
struct Item {
    std::string text;
    std::string members;
};

void add_member(Item &it, const char *key, const std::string &value, bool quoted = true) {
    if (!it.members.empty()) it.members += ',';
    it.members += '"';
    it.members += key;
    it.members += "\":";
    if (!quoted) {
        it.members += value;
        return;
    }
    it.members += '"';
    for (char ch : value) {
        if (ch == '"' || ch == '\\') it.members += '\\';
        it.members += ch;
    }
    it.members += '"';
}

std::string num(unsigned long v) { return std::to_string(v); }

// Where the watcher callbacks of this thread put what they hear.
struct Sink {
    bool collect = false;           // gather the records (a dump) instead of printing events
    bool quiet = false;             // drop what comes (the initial reports of monitor mode)
    std::vector<std::string> lines; // collected: the text of each record
    std::vector<std::string> objects;
    long events = 0;
};
thread_local Sink *sink;

void emit(const char *event, const char *kind, Item it) {
    if (!sink) return;
    if (!sink->collect) sink->events++;
    if (sink->quiet) return;
    if (sink->collect) {
        sink->lines.push_back(std::string(kind) + " " + it.text);
        sink->objects.push_back("{\"kind\":\"" + std::string(kind) + "\"," + it.members + "}");
        return;
    }
    if (json) {
        printf("{\"event\":\"%s\",\"kind\":\"%s\",%s}\n", event, kind, it.members.c_str());
    } else {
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

Item link_item(const char *ifname, const char *state) {
    Item it;
    // An interface just announced may not be found by name yet: then its index is left out.
    const int idx = ifindex_of(ifname);
    it.text = (idx > 0 ? std::to_string(idx) + ": " : std::string()) + ifname + (state ? std::string(" ") + state : "");
    if (idx > 0) add_member(it, "ifindex", num(static_cast<unsigned long>(idx)), false);
    add_member(it, "ifname", ifname);
    if (state) add_member(it, "state", state);
    return it;
}

void link_added(const char *n) { emit("added", "link", link_item(n, nullptr)); }
void link_deleted(const char *n) { emit("deleted", "link", link_item(n, nullptr)); }
void link_up(const char *n) { emit("changed", "link", link_item(n, "up")); }
void link_down(const char *n) { emit("changed", "link", link_item(n, "down")); }

Item addr_item(const char *ifname, int ifindex, const char *family, const char *local, unsigned prefixlen,
               unsigned scope) {
    Item it;
    it.text = std::to_string(ifindex) + ": " + ifname + " " + family + " " + local + "/" + num(prefixlen) +
              " scope " + num(scope);
    add_member(it, "ifindex", num(static_cast<unsigned long>(ifindex)), false);
    add_member(it, "ifname", ifname);
    add_member(it, "family", family);
    add_member(it, "local", local);
    add_member(it, "prefixlen", num(prefixlen), false);
    add_member(it, "scope", num(scope), false);
    return it;
}

void addr4(const char *event, const char *ifname, int ifindex, const rtm_ipaddr_info *a) {
    emit(event, "addr", addr_item(ifname, ifindex, "inet", csock_addr2str(a->local), a->prefixlen, a->scope));
}
void addr6(const char *event, const char *ifname, int ifindex, const rtm_ip6addr_info *a) {
    emit(event, "addr", addr_item(ifname, ifindex, "inet6", csock_addr2str6(a->local), a->prefixlen, a->scope));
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

Item route_item(const char *dst, unsigned len, const char *gateway, const char *ifname, uint32_t table,
                uint32_t metric, unsigned protocol, unsigned type) {
    Item it;
    it.text = std::string(dst) + "/" + num(len);
    if (gateway) it.text += std::string(" via ") + gateway;
    if (ifname) it.text += std::string(" dev ") + ifname;
    it.text += " table " + num(table) + " metric " + num(metric) + " proto " + num(protocol) + " type " + num(type);
    add_member(it, "dst", std::string(dst) + "/" + num(len));
    if (gateway) add_member(it, "gateway", gateway);
    if (ifname) add_member(it, "dev", ifname);
    add_member(it, "table", num(table), false);
    add_member(it, "metric", num(metric), false);
    add_member(it, "protocol", num(protocol), false);
    add_member(it, "type", num(type), false);
    return it;
}

void route4(const char *event, const char *ifname, const rtm_route_info *r) {
    emit(event, "route",
         route_item(csock_addr2str(r->dst), prefix_len(r->mask), r->gateway ? csock_addr2str(r->gateway) : nullptr,
                    r->oif >= 0 ? ifname : nullptr, r->table, r->metric, r->protocol, r->type));
}
void route6(const char *event, const char *ifname, const rtm_route6_info *r) {
    static const uint8_t none[16] = {};
    const bool via = memcmp(r->gateway, none, sizeof none) != 0;
    emit(event, "route",
         route_item(csock_addr2str6(r->dst), r->dst_len, via ? csock_addr2str6(r->gateway) : nullptr,
                    r->oif >= 0 ? ifname : nullptr, r->table, r->metric, r->protocol, r->type));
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
    it.text = std::string(family) + " " + num(r->priority) + ":" + ((r->rule_flags & RTM_RULE_INVERT) ? " not" : "") +
              " from " + src + " to " + dst;
    if (r->iifname[0]) it.text += std::string(" iif ") + r->iifname;
    if (r->oifname[0]) it.text += std::string(" oif ") + r->oifname;
    if (r->fwmark || r->fwmask) it.text += " fwmark " + num(r->fwmark) + "/" + num(r->fwmask);
    it.text += std::string(" ") + action;
    if (r->action == 1 || r->action == 2) it.text += " " + num(r->table);
    add_member(it, "family", family);
    add_member(it, "priority", num(r->priority), false);
    add_member(it, "src", src);
    add_member(it, "dst", dst);
    if (r->iifname[0]) add_member(it, "iif", r->iifname);
    if (r->oifname[0]) add_member(it, "oif", r->oifname);
    add_member(it, "action", action);
    add_member(it, "table", num(r->table), false);
    emit(event, "rule", it);
}
void rule_added(const rtm_rule_info *r) { rule("added", r); }
void rule_deleted(const rtm_rule_info *r) { rule("deleted", r); }

// The watchers of one engine; their queries report everything cached.
struct Watchers {
    netlink_ifcbctx *links = nullptr;
    netlink_ifaddrcbctx *addrs = nullptr;
    netlink_routecbctx *routes = nullptr;
    netlink_rulecbctx *rules4 = nullptr, *rules6 = nullptr;

    bool start() {
        links = ifwatch_init(link_added, link_deleted, link_up, link_down, nullptr);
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
    sink = &out;
    out.collect = true;
    Watchers w;
    const bool ok = w.start();
    w.stop();
    sink = saved;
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

// Prints what only `mine` holds ("-") and what only the kernel holds ("+"), then a summary naming
// what was compared (`what`); the number of differences.
long print_diff(std::vector<std::string> a, std::vector<std::string> b, const char *what) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::vector<std::string> only_mine, only_kernel;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_mine));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_kernel));
    const long n = static_cast<long>(only_mine.size() + only_kernel.size());
    auto show = [what](char sign, const std::string &line) {
        if (json) {
            std::string s;
            for (char ch : line) {
                if (ch == '"' || ch == '\\') s += '\\';
                s += ch;
            }
            printf("{\"check\":\"%s\",\"record\":\"%s\"}\n",
                   sign == '-' ? (std::string("only in ") + what).c_str() : "only in the kernel", s.c_str());
        } else {
            printf("%c%s\n", sign, line.c_str());
        }
    };
    for (const std::string &l : only_mine) show('-', l);
    for (const std::string &l : only_kernel) show('+', l);
    if (json)
        printf("{\"check\":\"done\",\"records\":%zu,\"differences\":%ld}\n", b.size(), n);
    else if (n == 0)
        printf("check: %s equals the kernel (%zu records)\n", what, b.size());
    else
        printf("check: %ld differences (%zu records in the kernel)\n", n, b.size());
    fflush(stdout);
    return n;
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
        if (len) saved.emplace_back(line);
    }
    std::fclose(f);
    Sink kernel;
    if (!cached(kernel)) {
        fprintf(stderr, "ruzmon: --diff: cannot read the records\n");
        return -1;
    }
    return print_diff(std::move(saved), kernel.lines, "the saved dump");
}

// Compares the cache with a fresh dump; prints the differences and a summary. Their number, or -1.
// Changes that arrive while the dump is taken make the two disagree for a moment: the cache is
// brought up to date before and after, and the comparison is taken again (up to three times)
// when a change came in between.
long check() {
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
    return print_diff(mine.lines, kernel.lines, "the cache");
}

volatile sig_atomic_t stop_signal, check_signal;

void on_stop(int) { stop_signal = 1; }
void on_check(int) { check_signal = 1; }

int usage(FILE *f, int status) {
    fputs("usage: ruzmon [--json] [--dump | --check | --diff FILE]\n"
          "  (no option)  print every change of interfaces, addresses, routes and rules as it happens;\n"
          "               SIGUSR1 compares the cache with the kernel\n"
          "  --dump       print the cache once and exit\n"
          "  --check      compare the cache with a fresh dump once it settled: exit 0 when equal, 1 else\n"
          "  --diff FILE  compare a saved --dump (text) with the kernel now: exit 0 when equal, 1 else\n"
          "  --json       one JSON object per line\n"
          "  --version    the version\n",
          f);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    bool dump = false, checking = false;
    const char *diff_path = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--json") == 0) json = true;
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
    setpgmname("ruzmon");
    loop_start();
    if (!open_engine()) return 2;
    int rc = 0;
    if (diff_path) {
        const long n = diff_file(diff_path);
        rc = n == 0 ? 0 : n < 0 ? 2 : 1;
    } else if (dump) {
        Sink s;
        if (!cached(s)) rc = 2;
        for (size_t i = 0; i < s.lines.size(); i++) printf("%s\n", json ? s.objects[i].c_str() : s.lines[i].c_str());
    } else {
        // Follow changes; the initial reports of the queries are the cache, not changes.
        Sink events;
        sink = &events;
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
            if (events.events != seen) {
                seen = events.events;
                quiet_since = clock::now();
            }
            if (checking && (clock::now() - quiet_since > std::chrono::milliseconds(300) || clock::now() > give_up)) {
                const long n = check();
                rc = n == 0 ? 0 : n < 0 ? 2 : 1;
                break;
            }
            if (check_signal) {
                check_signal = 0;
                if (check() < 0) rc = 2;
            }
        }
        w.stop();
        sink = nullptr;
    }
    close_engine();
    loop_stop();
    return rc;
}
