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
/* Deletes the key and sets *key to null. The calling thread's block is released by the rules
 * above; blocks of other threads still running are not released any more (no dtor runs for them
 * after the key is gone). */
void cthreadmem_delete_key(cthreadmem_key *key);
/* The calling thread's block, made on first use; null when it cannot be made. */
void *cthreadmem_get_specific(cthreadmem_key *key);

/* Threads. body(arg) runs on the new thread once cthread_start is called. */
typedef struct cthread cthread;
/* The thread exists, named (cut to 15 characters), and waits; null on failure. */
cthread *cthread_create_with_name(void *(*body)(void *arg), void *arg, const char *name);
/* Lets body run; 0, or -1 when already started. */
int cthread_start(cthread *t);
/* Joins the thread; 0 or -1 (not started, or already joined). */
int cthread_wait(cthread *t);
/* Frees the record (joins first when started and not joined; a thread never started ends without
 * running body). */
void cthread_destroy(cthread *t);

/* Counting semaphores: csem_alloc(initial, max, flags 0); max <= 0 means no limit; null when
 * initial is negative or above max, or memory is short. csem_p waits and takes one, csem_v gives
 * one back (never above max). */
typedef struct csem csem;
csem *csem_alloc(int initial, int max, int flags);
void csem_p(csem *s);
void csem_v(csem *s);
void csem_free(csem *s);

ULK_END_DECLS

#endif
