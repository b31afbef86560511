/* Per-thread storage, threads and semaphores. */
#ifndef ULKCSOCK_CTHREAD_H
#define ULKCSOCK_CTHREAD_H

#include "base.h"

ULK_BEGIN_DECLS

/* Per-thread storage key. */
typedef struct cthreadmem_key_rec *cthreadmem_key;

/* Creates a key whose block is made on a thread's first cthreadmem_get_specific: by ctor(size) when
 * given (its result is the block; null leaves the thread without one and the next call tries
 * again), else zero-filled from the allocator. At thread end dtor(block) runs once: when dtor is
 * given it owns the block and releases it; without dtor the storage frees the block. 0 or -1. */
int cthreadmem_create_key(cthreadmem_key *key, size_t size, void *(*ctor)(size_t size), void (*dtor)(void *block));
/* Deletes the key; blocks of threads still running are released by the calling thread's rules
 * for its own block only (others stay with their threads until they end). */
void cthreadmem_delete_key(cthreadmem_key *key);
/* The calling thread's block, made on first use; null when it cannot be made. */
void *cthreadmem_get_specific(cthreadmem_key *key);

/* Threads. body(arg) runs on the new thread once cthread_start is called. */
typedef struct cthread cthread;
cthread *cthread_create_with_name(void *(*body)(void *arg), void *arg, const char *name);
int cthread_start(cthread *t);
/* Joins the thread; 0 or -1 (not started, or already joined). */
int cthread_wait(cthread *t);
/* Frees the record (joins first when started and not joined). */
void cthread_destroy(cthread *t);

/* Counting semaphores: csem_alloc(initial, max, flags 0). csem_p waits and takes one, csem_v gives
 * one back (never above max). */
typedef struct csem csem;
csem *csem_alloc(int initial, int max, int flags);
void csem_p(csem *s);
void csem_v(csem *s);
void csem_free(csem *s);

ULK_END_DECLS

#endif
