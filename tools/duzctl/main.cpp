// duzctl: the command-line client of the daemons' IPC endpoints and diagnostic command service.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <ulkipc.h>

#include <ruzovivirevo/version.h>

#include <string>

#include "../common/json.h"

namespace {

// Exit statuses; a reply's code decides for commands.
constexpr int kExitOk = 0;
// These numbers are promised to callers in usage_text, so a change here needs the same change
// there.
constexpr int kExit4xx = 1;
constexpr int kExit5xx = 2;
constexpr int kExitNoDaemon = 3;
constexpr int kExitTimeout = 4;
constexpr int kExitRefused = 5;
constexpr int kExitFailed = 6;
constexpr int kExitUsage = 64;

const char usage_text[] =
    "usage: duzctl [OPTIONS] [DAEMON [LIBRARY [GROUP [COMMAND [ARGUMENTS...]]]]]\n"
    "       duzctl [OPTIONS] DAEMON msg [TEXT...]\n"
    "       duzctl help | --help | --version\n"
    "\n"
    "  duzctl                  list the daemons reachable in this network namespace\n"
    "  duzctl DAEMON           list the command trees, groups and commands DAEMON serves\n"
    "                          (with LIBRARY or LIBRARY GROUP: only that part)\n"
    "  duzctl DAEMON LIBRARY GROUP COMMAND [ARGUMENTS...]\n"
    "                          run a diagnostic command and print its reply\n"
    "  duzctl DAEMON msg [TEXT...]\n"
    "                          send TEXT as a message: print the lines the daemon logged while it\n"
    "                          handled it, then its 64-bit result (\"msg help\": its commands)\n"
    "\n"
    "options (before DAEMON):\n"
    "  -t SECONDS              how long to wait for an answer (default 5, fractions allowed)\n"
    "  -u UID                  also talk to daemons running as UID (besides root and yourself)\n"
    "  --json                  one JSON object per reply: {\"code\", \"text\", \"lines\"} (and\n"
    "                          \"result\" for msg, \"commands\" for a listing, \"daemons\" alone)\n"
    "  --version               the version\n"
    "  -h, --help, help        this text\n"
    "\n"
    "A reply with a code other than 2xx goes to standard error, as do all errors; with --json one\n"
    "object goes to standard output whatever happened (bad usage aside), its \"exit\" the exit status\n"
    "and, when that is not 0, \"error\" what went wrong.\n"
    "exit status:\n"
    "  0   done: reply code 2xx, or a message with a result of 0 or more\n"
    "  1   refused by the daemon: reply code 4xx, no commands under LIBRARY [GROUP], or a message\n"
    "      the daemon does not know (or has nothing behind, as \"reload\" without a reconfiguration)\n"
    "  2   failed in the daemon: reply code 5xx, or a message with a negative result\n"
    "  3   no such daemon\n"
    "  4   timed out\n"
    "  5   refused: the endpoint is not held by root, yourself or a -u UID\n"
    "  6   other failures\n"
    "  64  bad usage\n";

// Hands the status back so that main can print the help and leave in one return statement: status
// 0 on stdout when help was asked for, 64 on stderr after a mistake.
int usage(FILE *f, int status) {
    fputs(usage_text, f);
    return status;
}

bool json = false;
// With --json: the members of the one object printed at the end, and what went wrong.
ruztool::JsonObject out;
std::string failure;

// Says what went wrong on standard error and keeps it for the JSON object.
void fail(const char *daemon, const std::string &what) {
    fprintf(stderr, "duzctl: %s: %s\n", daemon, what.c_str());
    failure = std::string(daemon) + ": " + what;
}

int client_error(const char *daemon, int err) {
    unsigned uid = 0;
    int pid = 0;
    if (err == ULKIPC_ERR_UNTRUSTED && ulkipc_client_untrusted_peer(&uid, &pid) == 0) {
        char what[128];
        snprintf(what, sizeof what, "refused: the endpoint is held by uid %u (pid %d), not by root or uid %u", uid, pid,
                 static_cast<unsigned>(geteuid()));
        fail(daemon, what);
    } else {
        fail(daemon, ulkipc_strerror(err));
    }
    switch (err) {
    case ULKIPC_ERR_NOENT: return kExitNoDaemon;
    case ULKIPC_ERR_TIMEOUT: return kExitTimeout;
    case ULKIPC_ERR_REFUSED:
    case ULKIPC_ERR_UNTRUSTED: return kExitRefused;
    default: return kExitFailed;
    }
}

// For example, 225 gives 0 and 404 gives 1. Whatever lies outside 2xx and 4xx, such as 500 but
// also 302, gives 2, so an unexpected code never passes for success.
int code_status(int code) {
    if (code >= 200 && code < 300) return kExitOk;
    if (code >= 400 && code < 500) return kExit4xx;
    return kExit5xx;
}

// A whole reply text as it came.
struct Reply {
    // Null until the first piece arrives, then a zero-terminated buffer from realloc. Whoever made
    // the Reply has to free it, on error paths too.
    char *text = nullptr;
    size_t len = 0;
    // Set when a piece could not be stored. The text then has a gap, so it must not be printed.
    bool failed = false;
};

// Called with the reply piece by piece, each appended to what is there. With 5 bytes stored and 3
// arriving it asks for 9, the extra one for the terminating zero that split and the printing
// functions rely on.
void collect(void *ctx, const char *data, size_t n) {
    Reply *r = static_cast<Reply *>(ctx);
    // Kept apart from r->text until it is known to be good: on failure realloc leaves the old
    // buffer allocated, and overwriting the pointer would leak it.
    char *t = static_cast<char *>(realloc(r->text, r->len + n + 1));
    if (t == nullptr) {
        r->failed = true;
        return;
    }
    memcpy(t + r->len, data, n);
    r->len += n;
    t[r->len] = '\0';
    r->text = t;
}

// The reply's parts: the text after the code on the first line, and the lines after it.
struct Parts {
    // Both pointers lead into the reply's buffer and are valid only until its text is freed. This
    // one is not zero-terminated at its end, hence the length beside it.
    const char *text;
    size_t text_len;
    const char *rest;  // the lines after the first, each ending in "\n" (the last maybe not)
};

// "225 ok\nfirst\n" gives the text "ok" and the rest "first\n". Without a blank on the first line
// the text is empty; without a line break the rest is the empty string at the end of the buffer,
// so neither pointer is ever null.
Parts split(const Reply &r) {
    const char *t = r.text ? r.text : "";
    const char *nl = strchr(t, '\n');
    const char *first_end = nl ? nl : t + strlen(t);
    const char *text = t;
    while (text < first_end && *text != ' ') text++;
    if (text < first_end) text++;
    return {text, static_cast<size_t>(first_end - text), nl ? nl + 1 : first_end};
}

// The lines of rest as a JSON array.
std::string json_lines(const char *rest) {
    ruztool::JsonArray a;
    while (*rest) {
        const char *nl = strchr(rest, '\n');
        const size_t n = nl ? static_cast<size_t>(nl - rest) : strlen(rest);
        a.str(std::string_view(rest, n));
        rest += n + (nl ? 1 : 0);
    }
    return a.text();
}

// Prints a reply: into the JSON object, or as text (to stderr when its code is not 2xx and it is
// not a message's answer).
void print_reply(int code, const Reply &r, const int64_t *result) {
    const Parts p = split(r);
    if (json) {
        out.num("code", code).str("text", std::string_view(p.text, p.text_len)).raw("lines", json_lines(p.rest));
        if (result != nullptr) out.num("result", static_cast<long long>(*result));
        return;
    }
    FILE *f = code >= 200 && code < 300 ? stdout : stderr;
    if (result != nullptr) {
        fputs(p.rest, f);
        fprintf(f, "%lld\n", static_cast<long long>(*result));
    } else {
        fputs(r.text ? r.text : "", f);
        if (r.len > 0 && r.text[r.len - 1] != '\n') fputc('\n', f);
    }
}

bool out_of_memory(const char *daemon, Reply &r) {
    if (!r.failed) return false;
    free(r.text);
    fail(daemon, "out of memory");
    return true;
}

void print_daemon(void *ctx, const char *name) {
    if (json) static_cast<ruztool::JsonArray *>(ctx)->str(name);
    else printf("%s\n", name);
}

int list_daemons() {
    ruztool::JsonArray names;
    const int count = ulkipc_list_endpoints(print_daemon, &names);
    if (json) out.raw("daemons", names.text());
    if (count < 0) {
        const std::string why = std::string("cannot read /proc/net/unix: ") + strerror(errno);
        fprintf(stderr, "duzctl: %s\n", why.c_str());
        failure = why;
        return kExitFailed;
    }
    return kExitOk;
}

int show_listing(const char *daemon, const char *lib, const char *group, int timeout_ms) {
    Reply r;
    int rc = aicmd_client_list(daemon, timeout_ms, collect, &r);
    if (rc < 0) {
        free(r.text);
        return client_error(daemon, rc);
    }
    if (out_of_memory(daemon, r)) return kExitFailed;
    if (rc != 225) {
        print_reply(rc, r, nullptr);
        free(r.text);
        return code_status(rc);
    }
    const Parts p = split(r);
    char last_lib[128] = "", last_group[128] = "";
    int shown = 0;
    char *save = nullptr;
    ruztool::JsonArray commands;
    if (json)
        out.num("code", rc).str("text", std::string_view(p.text, p.text_len)).raw("lines", json_lines(p.rest));
    for (char *line = strtok_r(const_cast<char *>(p.rest), "\n", &save); line != nullptr;
         line = strtok_r(nullptr, "\n", &save)) {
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
        if (json) {
            commands.raw(ruztool::JsonObject()
                             .str("library", f[0])
                             .str("group", f[1])
                             .str("command", f[2])
                             .str("description", f[3])
                             .text());
            shown++;
            continue;
        }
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
    if (json) out.raw("commands", commands.text());
    free(r.text);
    if (shown == 0 && lib != nullptr) {
        fail(daemon, std::string("no commands under ") + lib + (group ? std::string(" ") + group : std::string()));
        return kExit4xx;
    }
    return kExitOk;
}

// Joins words with single blanks; null when out of memory.
char *join(char **words, int count) {
    // Counts one byte per word beyond its length, plus one. For "a" and "bc" that is 6, while "a
    // bc" needs 5. With no words it is 1, enough for the empty string, so null always means out of
    // memory.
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

// The framework's own answers to a message it has nothing for: the first logged when no command
// matched, the second when "reload" finds no reconfiguration function. Their result is 0, so only
// the text tells.
constexpr char kUnknownCommand[] = "ulkipc msg: got unknown command: ";
constexpr char kNoReconfig[] = "reconfig not implemented";

// The verdict on a message's answer: refused when the daemon logged that it has nothing for it,
// failed when the result is negative; *why says it for the user.
int msg_status(const Reply &r, int64_t result, const std::string &words, std::string *why) {
    for (const char *line = r.text ? r.text : ""; *line;) {
        const char *nl = strchr(line, '\n');
        const size_t n = nl ? static_cast<size_t>(nl - line) : strlen(line);
        const std::string_view l(line, n);
        if (l.substr(0, sizeof kUnknownCommand - 1) == kUnknownCommand) {
            *why = "the daemon does not know the message \"" + words + "\"";
            return kExit4xx;
        }
        if (l == kNoReconfig) {
            *why = "the daemon has no reconfiguration behind \"" + words + "\"";
            return kExit4xx;
        }
        line += n + (nl ? 1 : 0);
    }
    if (result >= 0) return kExitOk;
    *why = "message \"" + words + "\" failed with result " + std::to_string(static_cast<long long>(result));
    return kExit5xx;
}

int send_msg(const char *daemon, char **words, int count, int timeout_ms) {
    char *text = join(words, count);
    if (text == nullptr) return kExitFailed;
    const std::string words_text = text;
    int64_t result = 0;
    Reply r;
    // The text goes with its terminating zero byte, as daemons expect.
    int rc = ulkipc_send_reply(daemon, text, strlen(text) + 1, timeout_ms, &result, collect, &r);
    free(text);
    if (rc != 0) {
        free(r.text);
        return client_error(daemon, rc);
    }
    if (out_of_memory(daemon, r)) return kExitFailed;
    print_reply(200, r, &result);
    std::string why;
    const int status = msg_status(r, result, words_text, &why);
    free(r.text);
    if (status != kExitOk) fail(daemon, why);
    return status;
}

int run_command(const char *daemon, char **words, int count, int timeout_ms) {
    char *line = join(words, count);
    if (line == nullptr) return kExitFailed;
    Reply r;
    int rc = aicmd_client_run(daemon, line, timeout_ms, collect, &r);
    free(line);
    // Negative values are the client's own errors. Anything else is the daemon's reply code, which
    // picks both the output stream and the exit status.
    if (rc < 0) {
        free(r.text);
        return client_error(daemon, rc);
    }
    if (out_of_memory(daemon, r)) return kExitFailed;
    print_reply(rc, r, nullptr);
    free(r.text);
    return code_status(rc);
}

// Runs what the words ask for; with --json prints the one object, whose "exit" is the status.
int run(char **a, int n, int timeout_ms) {
    int status;
    if (n == 0) status = list_daemons();
    else if (n >= 2 && strcmp(a[1], "msg") == 0) status = send_msg(a[0], a + 2, n - 2, timeout_ms);
    else if (n < 4) status = show_listing(a[0], n > 1 ? a[1] : nullptr, n > 2 ? a[2] : nullptr, timeout_ms);
    else status = run_command(a[0], a + 1, n - 1, timeout_ms);
    if (json) {
        out.num("exit", status);
        if (status != kExitOk && !failure.empty()) out.str("error", failure);
        printf("%s\n", out.text().c_str());
    }
    return status;
}

bool parse_uid(const char *text, long *uid) {
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    // strtoul accepts a minus sign and wraps the value round, so a leading one is refused by hand.
    // The other tests catch empty text, trailing characters as in "10x", and numbers too large;
    // 4294967294 is the highest accepted.
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v >= 0xffffffffUL) return false;
    *uid = static_cast<long>(v);
    return true;
}

bool parse_timeout(const char *text, int *ms) {
    char *end = nullptr;
    errno = 0;
    double s = strtod(text, &end);
    // Written as !(s > 0) so that "nan" is refused as well, since comparisons with it are false.
    // The upper bound of one day gives 86400000 ms, which fits an int, and also stops "inf".
    if (errno != 0 || end == text || *end != '\0' || !(s > 0) || s > 86400) return false;
    *ms = static_cast<int>(s * 1000.0 + 0.5);
    // "0.5" becomes 500, but "0.0001" rounds to 0, which is raised to 1 so that a positive time
    // never turns into zero.
    if (*ms < 1) *ms = 1;
    return true;
}

}  // namespace

// duzctl's own options; after the daemon name they are refused rather than sent on.
bool is_option(const char *w) {
    // Has to be kept in step with the options main reads; one missing here would be sent to the
    // daemon as an ordinary word.
    static const char *const kOptions[] = {"-t", "-u", "--json", "--version", "-h", "--help"};
    for (const char *o : kOptions)
        if (strcmp(w, o) == 0) return true;
    return false;
}

int main(int argc, char **argv) {
    int timeout_ms = 5000;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) return usage(stdout, kExitOk);
        if (strcmp(argv[i], "--version") == 0) {
            printf("duzctl %s\n", RUZOVIVIREVO_VERSION_STRING);
            return kExitOk;
        }
        if (strcmp(argv[i], "--json") == 0) {
            json = true;
            continue;
        }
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
    if (n == 1 && strcmp(a[0], "help") == 0) return usage(stdout, kExitOk);
    for (int k = 1; k < n; k++) {
        if (is_option(a[k])) {
            fprintf(stderr, "duzctl: option %s must come before the daemon name (duzctl %s %s ...)\n", a[k], a[k],
                    a[0]);
            return kExitUsage;
        }
    }
    return run(a, n, timeout_ms);
}
