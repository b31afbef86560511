/* Common definitions of the event and utility library. */
#ifndef ULKCSOCK_BASE_H
#define ULKCSOCK_BASE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ULK_BEGIN_DECLS extern "C" {
#define ULK_END_DECLS }
#else
#define ULK_BEGIN_DECLS
#define ULK_END_DECLS
#endif

#if defined(__GNUC__)
#define ULK_PRINTF(f, a) __attribute__((format(printf, f, a)))
#define ULK_NORETURN __attribute__((noreturn))
#else
#define ULK_PRINTF(f, a)
#define ULK_NORETURN
#endif

ULK_BEGIN_DECLS

/* A printf-style output function with its context, as handed to every "show" call:
 * csock_printf and outstream_printf have this type. */
typedef int (*ulk_printf_fn)(void *ctx, const char *fmt, ...);

/* Tagged address: u32 family (AF_INET 2 or AF_INET6 10), then 16 address bytes; an IPv4
 * address uses the first 4 in network byte order, the rest is zero. */
typedef struct inaddr {
    uint32_t family;
    uint8_t addr[16];
} inaddr;

/* Starts the library (makes the debug flags it reads itself; the allocator and the logger need no
 * start). Runs once per process however often and from whichever threads it is called; returns 0. */
int libulkcsock_init(void);

ULK_END_DECLS

#endif
