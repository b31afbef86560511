/* Tagged allocator: every block carries its source tag and line, red zones checked on free and on
 * demand, counters per tag, guard slots that are emptied when their block is freed, and a test hook
 * that makes the Nth allocation fail. Thread-safe. */
#ifndef ULKCSOCK_SLAB_H
#define ULKCSOCK_SLAB_H

#include "base.h"

ULK_BEGIN_DECLS

/* size bytes, uninitialised; null when memory is short (or the fail hook fires). */
void *slab_dmalloc(size_t size, const char *src, int line);
/* count * size zero-filled bytes; null on overflow or when memory is short. */
void *slab_dcalloc(size_t count, size_t size, const char *src, int line);
/* Resizes a block (null block: allocates); keeps the tag of the new call. The new block takes over
 * the old one's guard slots (they are set to its address); the old block goes like a freed one.
 * On failure returns null and the old block stays valid. */
void *slab_drealloc(void *block, size_t size, const char *src, int line);
/* Copy of text; null when text is null or memory is short. */
char *slab_dstrdup(const char *text, const char *src, int line);
/* Frees block (null: nothing). Every guard slot naming the block is emptied at once; a block held
 * by cbcontext_set or cbdata_lock is released when the last hold ends. A corrupted red zone, a
 * second free or a pointer that is not a live block is a crash report naming the freeing src:line
 * and the block ("block %p size %zu from %s:%d: back red zone overwritten", "...: freed twice",
 * "%p: not a slab block"). */
void slab_cbcontext_free(void *block, const char *src, int line);

/* Pools, for records that come by the hundred thousand: a zero-filled block of size bytes from the
 * pool of this size, src and line (one pool a record type, made on first use; a plain
 * slab_dcalloc block when no pool can be made). Pooled blocks sit in fixed slots of 64 KiB chunks:
 * no header or red zones of their own, counted under src like any block, freed with
 * slab_cbcontext_free (a second free or a pointer into a chunk that is no slot start is the same
 * crash report), reached by slab_fail_nth. A chunk goes back to the system once it is empty, except
 * one spare per pool (given back by slab_reap). A pooled block takes no holds and no guard slots:
 * cbcontext_set and cbdata_lock treat it as gone, slab_guard_add and cbcontext_setup fail. */
void *slab_pool_dcalloc(size_t size, const char *src, int line);
/* Chunks the pools have mapped (spares included). */
long slab_pool_chunks(void);
/* The bytes a pooled block of size bytes takes (its slot), 0 when such a block is not pooled. */
size_t slab_pool_slot_size(size_t size);

/* 1 if p is the start of a live block of this allocator, else 0. */
int slab_is_block(const void *p);
/* Writes into buf (at most size bytes, NUL-terminated) a one-line description of block p:
 * "block %p size %zu from %s:%d" (with ": freed" when freed but still held) or
 * "%p: not a slab block". Returns buf. */
char *slab_object_info(const void *p, char *buf, size_t size);

/* Guard slots: a pointer variable registered with slab_guard_add is set to null when the block it
 * names is freed. The slot must hold a live block (else -1). It is removed with slab_guard_remove,
 * or goes by itself when it lies inside a block that is freed (a record holding a cbcontext);
 * other slots must be removed before their memory goes away. 0 on success, -1 on failure. */
int slab_guard_add(void **slot);
void slab_guard_remove(void **slot);

/* Checks the red zones of every block; logs each violation with errmsg as
 * "slab_check_redzone(<why>): block %p size %zu from %s:%d: <which> red zone overwritten" and
 * returns their number. */
int slab_check_redzone_with_why(const char *why);
/* Logs (debugmsg) "<name>: slab: %ld blocks, %zu bytes in use", then one line per tag in use. */
void slab_dump_for_debug(const char *name);
/* Returns cached memory to the system; call it now and then (the daemon does, once a second).
 * Cheap: blocks go back to the system as they are freed, so there is nothing to reap today. */
void slab_reap(void);

/* Counters. tag null: all tags. Tags are compared as texts. */
long slab_blocks_in_use(const char *tag);
size_t slab_bytes_in_use(const char *tag);

/* Test hook: the nth allocation from now fails (1 = the next one); 0 switches the hook off.
 * Registering a guard slot (slab_guard_add, cbcontext_setup) counts as an allocation. */
void slab_fail_nth(long n);

#define ULK_MALLOC(n) slab_dmalloc((n), __FILE__, __LINE__)
#define ULK_CALLOC(c, n) slab_dcalloc((c), (n), __FILE__, __LINE__)
#define ULK_FREE(p) slab_cbcontext_free((p), __FILE__, __LINE__)

ULK_END_DECLS

#endif
