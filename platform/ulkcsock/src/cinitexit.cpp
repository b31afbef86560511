// Module runner: starts the entries of a table in order and stops the started ones in reverse.
//
// Which entries of a table have started is remembered per table (by its address) from the start
// to the exit, so an exit stops each started entry once and nothing else. Start and stop
// functions may run other tables (a daemon's "early" entry runs its own table); the runner is
// used from one thread.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <ulkcsock/log.h>
#include <ulkcsock/slab.h>
#include <ulkcsock/util.h>

#include "export.h"

namespace ulk {
namespace {

struct Run {
    Run *next;
    const cinitexit_entry *table;
    int count;
    bool trace;
    char name[32];  // of a sub-table, for the trace; empty for a top-level one
    uint8_t *started;
};

Run *runs;

Run *find_run(const cinitexit_entry *table) {
    for (Run *r = runs; r; r = r->next)
        if (r->table == table) return r;
    return nullptr;
}

void forget_run(Run *run) {
    for (Run **pp = &runs; *pp; pp = &(*pp)->next) {
        if (*pp == run) {
            *pp = run->next;
            break;
        }
    }
    slab_cbcontext_free(run, __FILE__, __LINE__);
}

void trace_line(const Run *run, const char *what, const cinitexit_entry &e) {
    if (!run->trace) return;
    const char *n = e.name ? e.name : "?";
    if (run->name[0])
        infomsg("cinitexit: %s %s/%s", what, run->name, n);
    else
        infomsg("cinitexit: %s %s", what, n);
}

// Stops the started entries below end, last first.
void stop_below(Run *run, int end) {
    for (int i = end - 1; i >= 0; --i) {
        if (!run->started[i]) continue;
        run->started[i] = 0;
        trace_line(run, "stop", run->table[i]);
        if (run->table[i].stop) run->table[i].stop();
    }
}

int run_table(const char *name, const cinitexit_entry *table, int count, int trace) {
    if (!table || count <= 0) return 0;
    Run *run = find_run(table);
    if (!run) {
        auto n = static_cast<size_t>(count);
        run = static_cast<Run *>(slab_dcalloc(1, sizeof(Run) + n, __FILE__, __LINE__));
        if (!run) {
            errmsg("cinitexit: no memory for %d entries", count);
            return -1;
        }
        run->table = table;
        run->count = count;
        run->started = reinterpret_cast<uint8_t *>(run + 1);
        run->next = runs;
        runs = run;
    }
    run->trace = trace != 0;
    snprintf(run->name, sizeof run->name, "%s", name ? name : "");
    for (int i = 0; i < run->count; ++i) {
        if (run->started[i]) continue;  // started by an earlier call: once is enough
        const cinitexit_entry &e = table[i];
        trace_line(run, "start", e);
        int r = e.start ? e.start() : 0;
        if (r < 0) {
            // Said whether tracing or not: whoever started the program learns which entry failed
            // (a table run by an entry adds a line for that entry too).
            const char *n = e.name ? e.name : "?";
            if (run->name[0])
                errmsg("cinitexit: start of %s/%s failed (%d)", run->name, n, r);
            else
                errmsg("cinitexit: start of %s failed (%d)", n, r);
            stop_below(run, i);
            forget_run(run);
            return r;
        }
        run->started[i] = 1;
    }
    return 0;
}

}  // namespace
}  // namespace ulk

using namespace ulk;

extern "C" {

ULK_EXPORT int cinitexit_init(const struct cinitexit_entry *table, int count, int trace) {
    return run_table(nullptr, table, count, trace);
}

ULK_EXPORT int cinitexit_subinit(const char *name, const struct cinitexit_entry *table, int count, int trace) {
    return run_table(name, table, count, trace);
}

ULK_EXPORT void cinitexit_exit(const struct cinitexit_entry *table, int count) {
    Run *run = find_run(table);
    if (!run) return;
    stop_below(run, count < run->count ? count : run->count);
    forget_run(run);
}

}  // extern "C"
