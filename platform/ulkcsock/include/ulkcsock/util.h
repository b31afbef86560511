/* Module runner, string lists, patterns, address texts, output streams, processes and odds. */
#ifndef ULKCSOCK_UTIL_H
#define ULKCSOCK_UTIL_H

#include "base.h"
#include <sys/types.h>

ULK_BEGIN_DECLS

/* Module runner. cinitexit_init starts the entries in table order; when one fails (negative) it
 * stops the entries already started in reverse order and returns that negative value. trace
 * non-zero logs each start and stop. cinitexit_exit stops the started entries of the table in
 * reverse order (each once). cinitexit_subinit is cinitexit_init as a named part of a larger start. */
struct cinitexit_entry {
    const char *name;
    int (*start)(void);  /* null: nothing to start */
    void (*stop)(void);  /* null: nothing to stop */
};
int cinitexit_init(const struct cinitexit_entry *table, int count, int trace);
int cinitexit_subinit(const char *name, const struct cinitexit_entry *table, int count, int trace);
void cinitexit_exit(const struct cinitexit_entry *table, int count);

/* String lists: an ordered list of owned strings. A list belongs to its caller, who frees it (with
 * its strings) with stringlist_free. */
typedef struct stringlist_item {
    struct stringlist_item *next;
    char *str;
} stringlist_item;
typedef struct stringlist {
    stringlist_item *first;
    stringlist_item *last;
    unsigned count;
} stringlist;

/* Splits text at any of the separator characters into its non-empty words (possibly none; a null
 * text has none). null when memory is short. */
stringlist *stringlist_split(const char *text, const char *separators);
/* An empty list; null when memory is short. */
stringlist *stringlist_new(void);
/* Appends a copy of text; 0 or -1. */
int stringlist_append(stringlist *list, const char *text);
/* 1 if text is in the list (exact), else 0; a null list holds nothing. */
int stringlist_in(const stringlist *list, const char *text);
/* 1 if name matches one of the list's patterns (shmatch), else 0. */
int stringlist_shin(const stringlist *list, const char *name);
/* Removes the first entry equal to text; 0, or -1 when absent. */
int stringlist_remove_string(stringlist *list, const char *text);
/* Frees the list and its strings (null: nothing). */
void stringlist_free(stringlist *list);
/* A null-terminated vector of at most limit words (pointing into a copy the vector owns), or null
 * when the list holds more than limit words or memory is short. Free with stringlist_free_argv. */
char **stringlist_to_argv(const stringlist *list, unsigned limit);
void stringlist_free_argv(char **argv);

/* Shell-style pattern match of text against pattern (*, ?, [set], [!set] or [^set], [a-z], \x;
 * an unclosed '[' is an ordinary character; '/' and '.' are not special): 1 or 0. */
int shmatch(const char *text, const char *pattern);
/* 1 if s is non-null and non-empty. */
int cstr_is_set(const char *s);
/* Parses a MAC address text "xx:xx:xx:xx:xx:xx" (also '-' separated) into the 6 bytes of mac (may
 * be null); 1 when it is one, else 0. */
int cstr_macaddr2struc(const char *text, unsigned char *mac);
/* Hex dump of data as lines "%04x: xx xx ... |ascii|\n" into buf (cut, NUL-terminated). Returns buf. */
char *uhexdump(const void *data, size_t len, char *buf, size_t size);

/* Address texts. The text calls return a per-thread buffer that stays valid across the next 7
 * such calls of the thread. addr is an IPv4 address in network byte order. IPv6 is printed in the
 * RFC 5952 form; a family other than IPv4 and IPv6 as "(af N)", a null address as "(null)". */
const char *csock_addr2str(uint32_t addr);
const char *csock_addr2str6(const void *addr16);
const char *csock_inaddr2str(const inaddr *a);
/* IPv4 dotted quad or IPv6 text into a; 0, or -1 for bad text. */
int csock_str2inaddr(const char *text, inaddr *a);
/* IPv6 text into 16 bytes; 0 or -1. */
int csock_str2addr6(const char *text, void *addr16);
/* 1 if both have the same family and the same address bytes (4 for IPv4, 16 for IPv6); other
 * families are never equal. */
int csock_inaddr_eq(const inaddr *a, const inaddr *b);
/* IPv6 address class. */
#define CSOCK_IP6_UNSPEC 0
#define CSOCK_IP6_LOOPBACK 1
#define CSOCK_IP6_MULTICAST 2
#define CSOCK_IP6_LINKLOCAL 3
#define CSOCK_IP6_GLOBAL 4 /* global unicast, unique-local included */
#define CSOCK_IP6_SITELOCAL 5
#define CSOCK_IP6_V4MAPPED 6
int csock_get_ip6addrtype(const void *addr16);

/* Memory output stream over a caller's buffer: output is cut to fit, always NUL-terminated. */
typedef struct outstream outstream;
/* A stream writing into buf (size bytes, the NUL included; buf stays the caller's and must outlive
 * the stream). null when buf is null, size is 0 or memory is short. Free with outstream_close. */
outstream *outstream_mem(char *buf, size_t size);
/* stream is an outstream *; characters written (after cutting), -1 on a bad stream. */
int outstream_printf(void *stream, const char *fmt, ...) ULK_PRINTF(2, 3);
/* Frees the stream (the text stays in the buffer). Characters it wanted to write in all (cut or
 * not), or -1 on a bad stream. */
int outstream_close(outstream *os);

/* Processes. The child runs setup(setup_ctx) after fork, then execve(path, argv, envp or an empty
 * environment). exitfn(exit_ctx, exit status, signal) is called once from the loop when the child
 * ends. null on failure (a failed exec included: nothing is reported later). The record belongs to
 * the loop: it stays valid until the end of the loop pass that called exitfn (or csock_exit). */
typedef struct cprocess cprocess;
cprocess *cprocess_spawnprocess(const char *path, char *const argv[], char *const envp[],
                                void (*exitfn)(void *ctx, int status, int signal), void *exit_ctx,
                                void (*setup)(void *ctx), void *setup_ctx);
/* how 1: SIGTERM, 2: SIGKILL, other: SIGHUP. 0, or -1 (also once the child has ended). */
int cprocess_sendkill(cprocess *p, int how);
/* The child's pid; -1 for null. */
pid_t cprocess_getpid(const cprocess *p);
/* Opens a pseudo-terminal master; writes the slave's path into name (size bytes). The master
 * descriptor (the caller's to close), or -1 (also when the path does not fit). */
int utillib_openpty(char *name, size_t size);
/* 1 if a process with that pid exists, else 0 (a zombie, ended but not yet reaped, counts as gone). */
int pidrunning(pid_t pid);
/* Fills buf with len random bytes from the kernel; 0 or -1. */
int get_random_bytes(void *buf, size_t len);

ULK_END_DECLS

#endif
