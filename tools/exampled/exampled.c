/* exampled: a small router daemon on ruzovivirevo.so.2, put together the way a real one is.
 *
 * It configures itself through daemonmng_*, runs a module of its own that watches the kernel's
 * interfaces and addresses over route netlink and logs every change and one that opens the generic
 * netlink client (so that the library's "duzuveroz show genetlink" has families), answers the IPC text
 * commands "status" and "interfaces" (next to the framework's "debug", "verbose", "silent",
 * "reload" and "help"), serves the same views as diagnostic commands under "exampled show", and
 * ends cleanly on SIGTERM.
 *
 *   exampled [-f] [-p PIDFILE]           -f: stay in the foreground (no pid file, log to stderr)
 *
 *   duzctl exampled msg status           IPC text command: the lines it logs, then the count
 *   duzctl exampled exampled show events diagnostic command: the answer comes back as text
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <ulkcsock.h>
#include <ulkipc.h>

#include <ruzovivirevo/daemonmng.h>
#include <ruzovivirevo/genetlink.h>
#include <ruzovivirevo/netlink.h>
#include <ruzovivirevo/version.h>

#define MAX_EVENTS 16
#define MAX_IFACES 32

static netlink_ifcbctx *ifwatch;
static netlink_ifaddrcbctx *addrwatch;

/* What the watchers told: the interfaces present and the last changes (a ring). */
static char ifaces[MAX_IFACES][16];
static int changes;
static char events[MAX_EVENTS][96];

static void note(const char *fmt, ...) ULK_PRINTF(1, 2);
static void note(const char *fmt, ...) {
    char *line = events[changes % MAX_EVENTS];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof events[0], fmt, ap);
    va_end(ap);
    infomsg("%s", line);
    changes++;
}

static void remember(const char *ifname, int present) {
    int i, free_slot = -1;
    for (i = 0; i < MAX_IFACES; i++) {
        if (strcmp(ifaces[i], ifname) == 0) {
            if (!present) ifaces[i][0] = '\0';
            return;
        }
        if (!ifaces[i][0] && free_slot < 0) free_slot = i;
    }
    if (present && free_slot >= 0) snprintf(ifaces[free_slot], sizeof ifaces[0], "%s", ifname);
}

/* Watcher callbacks, called by the engine from the event loop. */
static void if_added(const char *ifname) {
    remember(ifname, 1);
    note("interface %s added", ifname);
}
static void if_deleted(const char *ifname) {
    remember(ifname, 0);
    note("interface %s deleted", ifname);
}
static void if_up(const char *ifname) { note("interface %s up", ifname); }
static void if_down(const char *ifname) { note("interface %s down", ifname); }
static void ip_added(const char *ifname, int ifindex, const rtm_ipaddr_info *a) {
    (void)ifindex;
    note("address %s/%u added on %s", csock_addr2str(a->local), a->prefixlen, ifname);
}
static void ip_deleted(const char *ifname, int ifindex, const rtm_ipaddr_info *a) {
    (void)ifindex;
    note("address %s/%u deleted on %s", csock_addr2str(a->local), a->prefixlen, ifname);
}
static void ip6_added(const char *ifname, int ifindex, const rtm_ip6addr_info *a) {
    (void)ifindex;
    note("address %s/%u added on %s", csock_addr2str6(a->local), a->prefixlen, ifname);
}
static void ip6_deleted(const char *ifname, int ifindex, const rtm_ip6addr_info *a) {
    (void)ifindex;
    note("address %s/%u deleted on %s", csock_addr2str6(a->local), a->prefixlen, ifname);
}

/* The daemon's own module: opens the route netlink engine and starts both watchers. */
static int watchers_start(void) {
    if (netlink_init() < 0) return -1;
    ifwatch = ifwatch_init(if_added, if_deleted, if_up, if_down, NULL);
    addrwatch = ifaddrwatch_init(ip_added, ip_deleted, ip6_added, NULL, ip6_deleted);
    if (!ifwatch || !addrwatch || ifwatch_query(ifwatch) < 0 || ifaddrwatch_query(addrwatch) < 0) {
        errmsg("exampled: cannot start the watchers");
        return -1;
    }
    return 0;
}

static void watchers_stop(void) {
    if (addrwatch) ifaddrwatch_exit(addrwatch);
    if (ifwatch) ifwatch_exit(ifwatch);
    addrwatch = NULL;
    ifwatch = NULL;
    netlink_exit();
}

/* The generic netlink client: learns the kernel's families. */
static int genetlink_start(void) { return genetlink_init(); }
static void genetlink_stop(void) { genetlink_exit(); }

static const struct cinitexit_entry modules[] = {
    {"watchers", watchers_start, watchers_stop},
    {"genetlink", genetlink_start, genetlink_stop},
};

/* The views, written through a printf-style sink: the log for IPC text commands, the reply
 * stream for diagnostic commands. Lines end in "\n". */
struct out {
    ulk_printf_fn print;
    void *ctx;
};

static int print_ip(void *user, const char *ifname, int ifindex, const rtm_ipaddr_info *a) {
    const struct out *o = user;
    (void)ifname;
    (void)ifindex;
    o->print(o->ctx, "    %s/%u\n", csock_addr2str(a->local), a->prefixlen);
    return 0;
}

static int print_ip6(void *user, const char *ifname, int ifindex, const rtm_ip6addr_info *a) {
    const struct out *o = user;
    (void)ifname;
    (void)ifindex;
    o->print(o->ctx, "    %s/%u\n", csock_addr2str6(a->local), a->prefixlen);
    return 0;
}

static int show_interfaces(const struct out *o) {
    int i, n = 0;
    for (i = 0; i < MAX_IFACES; i++) {
        if (!ifaces[i][0]) continue;
        o->print(o->ctx, "%s\n", ifaces[i]);
        ifwatch_addr_walk(ifwatch, ifaces[i], (void *)o, print_ip, print_ip6);
        n++;
    }
    return n;
}

static void show_status(const struct out *o) {
    int i, n = 0;
    for (i = 0; i < MAX_IFACES; i++) n += ifaces[i][0] != '\0';
    o->print(o->ctx, "exampled: pid %d, %d interfaces, %d changes seen\n", (int)getpid(), n, changes);
}

static void show_events(const struct out *o) {
    int i = changes > MAX_EVENTS ? changes - MAX_EVENTS : 0;
    for (; i < changes; i++) o->print(o->ctx, "%s\n", events[i % MAX_EVENTS]);
}

static int log_print(void *ctx, const char *fmt, ...) ULK_PRINTF(2, 3);
static int log_print(void *ctx, const char *fmt, ...) {
    char line[160];
    int n;
    va_list ap;
    (void)ctx;
    va_start(ap, fmt);
    n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    line[strcspn(line, "\n")] = '\0';
    infomsg("%s", line);
    return n;
}

/* IPC text commands: the answer goes to the daemon's log, and with the result back to the sender. */
static int msg_status(const char *arg) {
    const struct out o = {log_print, NULL};
    (void)arg;
    show_status(&o);
    return changes;
}

static int msg_interfaces(const char *arg) {
    const struct out o = {log_print, NULL};
    (void)arg;
    return show_interfaces(&o);
}

static const daemonmng_msg_string_handler messages[] = {
    {"status", msg_status, "log the daemon's status; returns the changes seen"},
    {"interfaces", msg_interfaces, "log the interfaces and addresses; returns their number"},
};

/* Diagnostic commands: the answer goes back to the client. */
static int aicmd_status(void *group, csock *reply, const char *args) {
    const struct out o = {csock_printf, reply};
    (void)group;
    (void)args;
    aicmd_reply(reply, 225, "status follows");
    show_status(&o);
    return 0;
}

static int aicmd_interfaces(void *group, csock *reply, const char *args) {
    const struct out o = {csock_printf, reply};
    (void)group;
    (void)args;
    aicmd_reply(reply, 225, "interfaces follow");
    show_interfaces(&o);
    return 0;
}

static int aicmd_events(void *group, csock *reply, const char *args) {
    const struct out o = {csock_printf, reply};
    (void)group;
    (void)args;
    aicmd_reply(reply, 225, "events follow");
    show_events(&o);
    return 0;
}

static const aicmd_command show_commands[] = {
    {"status", aicmd_status, "pid, interfaces and changes seen"},
    {"interfaces", aicmd_interfaces, "interfaces with their addresses"},
    {"events", aicmd_events, "the last changes the watchers reported"},
};
static const aicmd_group show_group = {"show", show_commands, 3, NULL, NULL, {NULL, NULL, NULL}};
static const aicmd_group_entry groups[] = {{&show_group, NULL}};
static const aicmd_library commands = {"exampled", {NULL, NULL}, groups, 1};

static int usage(FILE *f, int status) {
    fputs("usage: exampled [-f] [-p PIDFILE]\n"
          "       exampled -h | --help | --version\n"
          "  -f          stay in the foreground and log to standard error (no pid file)\n"
          "  -p PIDFILE  the pid file of the background daemon (default /var/run/exampled.pid)\n"
          "In the background the starting process returns once the daemon reports ready.\n"
          "Commands: duzctl exampled msg help, duzctl exampled exampled show status|interfaces|events\n"
          "exit status: 0 started (-f: stopped cleanly), 1 the start failed, 64 bad usage\n",
          f);
    return status;
}

int main(int argc, char **argv) {
    const char *pidfile = NULL;
    int foreground = 0, opt, rc;
    if (argc == 2 && strcmp(argv[1], "--help") == 0) return usage(stdout, 0);
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("exampled %s\n", RUZOVIVIREVO_VERSION_STRING);
        return 0;
    }
    while ((opt = getopt(argc, argv, "fp:h")) != -1) {
        switch (opt) {
        case 'f': foreground = 1; break;
        case 'p': pidfile = optarg; break;
        case 'h': return usage(stdout, 0);
        default: return usage(stderr, 64);
        }
    }
    if (optind < argc) {
        fprintf(stderr, "exampled: unexpected argument \"%s\"\n", argv[optind]);
        return usage(stderr, 64);
    }
    daemonmng_config_name("exampled");
    daemonmng_config(foreground, 1, pidfile, NULL);
    daemonmng_set_msg_string_handler(messages, 2);
    daemonmng_set_aicmddesc(&commands);
    daemonmng_set_cinitexit(modules, 2);
    rc = daemonmng_init();
    if (rc >= 0) daemonmng_mainloop();
    daemonmng_exit();
    return rc < 0 ? 1 : 0;
}
