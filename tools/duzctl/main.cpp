// duzctl: the command-line client of the daemons' IPC endpoints and diagnostic command service.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <ulkipc.h>

namespace {

// Exit statuses; a reply's code decides for commands.
constexpr int kExitOk = 0;
constexpr int kExit4xx = 1;
constexpr int kExit5xx = 2;
constexpr int kExitNoDaemon = 3;
constexpr int kExitTimeout = 4;
constexpr int kExitRefused = 5;
constexpr int kExitFailed = 6;
constexpr int kExitUsage = 64;

const char usage_text[] =
    "usage: duzctl [-t SECONDS] [-u UID] [DAEMON [LIBRARY [GROUP [COMMAND [ARGUMENTS...]]]]]\n"
    "       duzctl [-t SECONDS] [-u UID] DAEMON msg [TEXT...]\n"
    "\n"
    "  duzctl                  list the daemons reachable in this network namespace\n"
    "  duzctl DAEMON           list the command trees, groups and commands DAEMON serves\n"
    "                          (with LIBRARY or LIBRARY GROUP: only that part)\n"
    "  duzctl DAEMON LIBRARY GROUP COMMAND [ARGUMENTS...]\n"
    "                          run a diagnostic command and print its reply\n"
    "  duzctl DAEMON msg [TEXT...]\n"
    "                          send TEXT as a message and print the daemon's 64-bit result\n"
    "\n"
    "  -t SECONDS              how long to wait for an answer (default 5, fractions allowed)\n"
    "  -u UID                  also talk to a daemon running as UID (without it, only daemons\n"
    "                          running as root or as the caller are believed)\n"
    "  -h, --help              this text\n"
    "\n"
    "exit status: 0 done (reply code 2xx), 1 reply code 4xx, 2 reply code 5xx, 3 no such daemon,\n"
    "4 timed out, 5 refused, 6 other failures, 64 bad usage\n";

int usage(FILE *f, int status) {
    fputs(usage_text, f);
    return status;
}

int client_error(const char *daemon, int err) {
    unsigned uid = 0;
    int pid = 0;
    if (err == ULKIPC_ERR_UNTRUSTED && ulkipc_client_untrusted_peer(&uid, &pid) == 0)
        fprintf(stderr, "duzctl: %s: refused: the endpoint is held by uid %u (pid %d), not by root or uid %u\n",
                daemon, uid, pid, static_cast<unsigned>(geteuid()));
    else
        fprintf(stderr, "duzctl: %s: %s\n", daemon, ulkipc_strerror(err));
    switch (err) {
    case ULKIPC_ERR_NOENT: return kExitNoDaemon;
    case ULKIPC_ERR_TIMEOUT: return kExitTimeout;
    case ULKIPC_ERR_REFUSED:
    case ULKIPC_ERR_UNTRUSTED: return kExitRefused;
    default: return kExitFailed;
    }
}

int code_status(int code) {
    if (code >= 200 && code < 300) return kExitOk;
    if (code >= 400 && code < 500) return kExit4xx;
    return kExit5xx;
}

void print_daemon(void *, const char *name) { printf("%s\n", name); }

void write_out(void *, const char *data, size_t len) { fwrite(data, 1, len, stdout); }

// Collects the listing reply, then prints it as an indented tree.
struct Listing {
    char *text = nullptr;
    size_t len = 0;
    bool failed = false;
};

void collect(void *ctx, const char *data, size_t n) {
    Listing *l = static_cast<Listing *>(ctx);
    char *t = static_cast<char *>(realloc(l->text, l->len + n + 1));
    if (t == nullptr) {
        l->failed = true;
        return;
    }
    memcpy(t + l->len, data, n);
    l->len += n;
    t[l->len] = '\0';
    l->text = t;
}

int show_listing(const char *daemon, const char *lib, const char *group, int timeout_ms) {
    Listing l;
    int rc = aicmd_client_list(daemon, timeout_ms, collect, &l);
    if (rc < 0) {
        free(l.text);
        return client_error(daemon, rc);
    }
    if (l.failed || l.text == nullptr) {
        free(l.text);
        fprintf(stderr, "duzctl: %s: out of memory\n", daemon);
        return kExitFailed;
    }
    if (rc != 225) {
        fputs(l.text, stdout);
        free(l.text);
        return code_status(rc);
    }
    char last_lib[128] = "", last_group[128] = "";
    int shown = 0;
    char *save = nullptr;
    strtok_r(l.text, "\n", &save);  // "225 commands follow."
    for (char *line = strtok_r(nullptr, "\n", &save); line != nullptr; line = strtok_r(nullptr, "\n", &save)) {
        char *f[4] = {line, nullptr, nullptr, nullptr};
        for (int i = 1; i < 4; i++) {
            char *tab = f[i - 1] ? strchr(f[i - 1], '\t') : nullptr;
            if (tab != nullptr) {
                *tab = '\0';
                f[i] = tab + 1;
            }
        }
        if (f[3] == nullptr) continue;
        if (lib != nullptr && strcmp(lib, f[0]) != 0) continue;
        if (group != nullptr && strcmp(group, f[1]) != 0) continue;
        if (strcmp(last_lib, f[0]) != 0) {
            printf("%s\n", f[0]);
            snprintf(last_lib, sizeof last_lib, "%s", f[0]);
            last_group[0] = '\0';
        }
        if (strcmp(last_group, f[1]) != 0) {
            printf("  %s\n", f[1]);
            snprintf(last_group, sizeof last_group, "%s", f[1]);
        }
        printf("    %-24s %s\n", f[2], f[3]);
        shown++;
    }
    free(l.text);
    if (shown == 0 && lib != nullptr) {
        fprintf(stderr, "duzctl: %s: no commands under %s%s%s\n", daemon, lib, group ? " " : "", group ? group : "");
        return kExit4xx;
    }
    return kExitOk;
}

// Joins words with single blanks; null when out of memory.
char *join(char **words, int count) {
    size_t n = 1;
    for (int i = 0; i < count; i++) n += strlen(words[i]) + 1;
    char *s = static_cast<char *>(malloc(n));
    if (s == nullptr) return nullptr;
    s[0] = '\0';
    for (int i = 0; i < count; i++) {
        if (i > 0) strcat(s, " ");
        strcat(s, words[i]);
    }
    return s;
}

int send_msg(const char *daemon, char **words, int count, int timeout_ms) {
    char *text = join(words, count);
    if (text == nullptr) return kExitFailed;
    int64_t result = 0;
    // The text goes with its terminating zero byte, as daemons expect.
    int rc = ulkipc_send(daemon, text, strlen(text) + 1, timeout_ms, &result);
    free(text);
    if (rc != 0) return client_error(daemon, rc);
    printf("%lld\n", static_cast<long long>(result));
    return kExitOk;
}

int run_command(const char *daemon, char **words, int count, int timeout_ms) {
    char *line = join(words, count);
    if (line == nullptr) return kExitFailed;
    int rc = aicmd_client_run(daemon, line, timeout_ms, write_out, nullptr);
    free(line);
    fflush(stdout);
    if (rc < 0) return client_error(daemon, rc);
    return code_status(rc);
}

bool parse_uid(const char *text, long *uid) {
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v >= 0xffffffffUL) return false;
    *uid = static_cast<long>(v);
    return true;
}

bool parse_timeout(const char *text, int *ms) {
    char *end = nullptr;
    errno = 0;
    double s = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(s > 0) || s > 86400) return false;
    *ms = static_cast<int>(s * 1000.0 + 0.5);
    if (*ms < 1) *ms = 1;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    int timeout_ms = 5000;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) return usage(stdout, kExitOk);
        if (strcmp(argv[i], "--") == 0) {
            i++;
            break;
        }
        const bool takes_value = strcmp(argv[i], "-t") == 0 || strcmp(argv[i], "-u") == 0;
        if (takes_value && i + 1 >= argc) {
            fprintf(stderr, "duzctl: option %s needs a value\n", argv[i]);
            return kExitUsage;
        }
        if (strcmp(argv[i], "-t") == 0) {
            if (!parse_timeout(argv[++i], &timeout_ms)) {
                fprintf(stderr, "duzctl: bad time-out \"%s\"\n", argv[i]);
                return kExitUsage;
            }
            continue;
        }
        if (strcmp(argv[i], "-u") == 0) {
            long uid = -1;
            if (!parse_uid(argv[++i], &uid) || ulkipc_client_trust_uid(uid) != 0) {
                fprintf(stderr, "duzctl: bad uid \"%s\"\n", argv[i]);
                return kExitUsage;
            }
            continue;
        }
        fprintf(stderr, "duzctl: unknown option \"%s\"\n", argv[i]);
        return usage(stderr, kExitUsage);
    }
    int n = argc - i;
    char **a = argv + i;
    if (n == 0) {
        int count = ulkipc_list_endpoints(print_daemon, nullptr);
        if (count < 0) {
            fprintf(stderr, "duzctl: cannot read /proc/net/unix: %s\n", strerror(errno));
            return kExitFailed;
        }
        return kExitOk;
    }
    if (n >= 2 && strcmp(a[1], "msg") == 0) {
        return send_msg(a[0], a + 2, n - 2, timeout_ms);
    }
    if (n < 4) return show_listing(a[0], n > 1 ? a[1] : nullptr, n > 2 ? a[2] : nullptr, timeout_ms);
    return run_command(a[0], a + 1, n - 1, timeout_ms);
}
