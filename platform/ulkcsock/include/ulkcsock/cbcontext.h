/* Callback contexts and callback data: how an answer that arrives later finds out whether the object
 * it belongs to still exists.
 *
 * A "slot" is the address of a guarded pointer: a stream's user slot (&stream->user) or a cbcontext.
 * The pointer is emptied when its block is freed with slab_cbcontext_free. Entering a slot holds the
 * block, so a callback run inside may free it without pulling the memory from under the caller; the
 * release happens at cbcontext_restore. */
#ifndef ULKCSOCK_CBCONTEXT_H
#define ULKCSOCK_CBCONTEXT_H

#include "base.h"

ULK_BEGIN_DECLS

typedef struct cbcontext {
    void *obj; /* guarded: the object the context belongs to; null once it was freed */
} cbcontext;

/* Enters the slot: 0 when the slot is empty (its object was freed; nothing entered), else 1 and the
 * object becomes the current context of this thread until cbcontext_restore. An object that is not
 * an allocator block is entered without a hold. Contexts nest up to 32 deep (deeper: bugmsg, 0). */
int cbcontext_set(void *slot);
/* Leaves the slot entered last and releases its hold. slot names it, for checking: a slot entered
 * earlier is left all the same, with a bugmsg; a slot not entered is a bugmsg only. */
void cbcontext_restore(void *slot);
/* The object entered last on this thread, or null. */
void *cbcontext_current(void);

/* Binds ctx to obj, or, with obj null, to the current context (no current context: a context that
 * stays valid for ever; a current object already freed: ctx is empty at once). 0 on success,
 * non-zero when memory is short (ctx is then empty). */
int cbcontext_setup(cbcontext *ctx, void *obj);
/* Unbinds ctx; its memory may then go away. */
void cbcontext_unsetup(cbcontext *ctx);

/* Callback data: a block locked with cbdata_lock stays readable after it is freed, until the last
 * cbdata_unlock, and cbdata_valid then tells it is gone. data must be a live allocator block:
 * cbdata_lock returns 0 on success, non-zero otherwise. cbdata_valid returns 1 while not freed. */
int cbdata_lock(void *data);
/* Ends one cbdata_lock (data not locked: bugmsg). */
void cbdata_unlock(void *data);
int cbdata_valid(const void *data);

/* Module start and stop (nothing to do today but checking the thread's context stack is empty). */
int cbcontext_init(void);
void cbcontext_exit(void);

ULK_END_DECLS

#endif
