// Per-thread storage on pthread keys, threads that start on request, and counting semaphores.
#include <cerrno>
#include <climits>
#include <cstdio>

#include <pthread.h>

#include <ulkcsock/cthread.h>
#include <ulkcsock/log.h>
#include <ulkcsock/slab.h>

#include "export.h"

// The pthread destructor gets only the value, so the value is a Slot that names its key.
struct cthreadmem_key_rec {
    pthread_key_t key;
    size_t size;
    void *(*ctor)(size_t size);
    void (*dtor)(void *block);
};

// The pthread exists from creation on but waits in thread_main until open_gate sets go or cancel.
// These two are guarded by mu; started and joined are read and written without it, so start, wait
// and destroy belong to one controlling thread.
struct cthread {
    pthread_t tid;
    void *(*body)(void *arg);
    void *arg;
    // Fifteen characters and the terminator, the longest name Linux accepts for a thread.
    char name[16];
    pthread_mutex_t mu;
    pthread_cond_t cv;
    bool go;       // run body
    bool cancel;   // end without running body
    bool started;  // cthread_start was called
    bool joined;
};

// count stays within 0..max and changes only under mu.
struct csem {
    pthread_mutex_t mu;
    pthread_cond_t cv;
    int count;
    int max;
};

namespace ulk {
namespace {

struct Slot {
    cthreadmem_key_rec *rec;
    void *block;
};

// Each block is released exactly once: by its key's dtor when there is one (it owns the block),
// else by the storage.
void release_block(cthreadmem_key_rec *rec, void *block) {
    if (rec->dtor)
        rec->dtor(block);
    else
        slab_cbcontext_free(block, __FILE__, __LINE__);
}

// Runs at thread exit for a non-null value, and directly from the functions below. It reads rec,
// so the key record must outlive the slots that name it.
void slot_destroy(void *value) {
    auto *s = static_cast<Slot *>(value);
    release_block(s->rec, s->block);
    slab_cbcontext_free(s, __FILE__, __LINE__);
}

void *thread_main(void *arg) {
    auto *t = static_cast<cthread *>(arg);
    pthread_setname_np(pthread_self(), t->name);
    pthread_mutex_lock(&t->mu);
    while (!t->go && !t->cancel) pthread_cond_wait(&t->cv, &t->mu);
    // Copied under the lock; go wins if both flags are set.
    bool run = t->go;
    pthread_mutex_unlock(&t->mu);
    return run ? t->body(t->arg) : nullptr;
}

// The flag is set under mu, so a thread that has not reached its wait yet still sees it. One
// signal is enough because only the new thread waits on cv.
void open_gate(cthread *t, bool run) {
    pthread_mutex_lock(&t->mu);
    if (run)
        t->go = true;
    else
        t->cancel = true;
    pthread_cond_signal(&t->cv);
    pthread_mutex_unlock(&t->mu);
}

}  // namespace
}  // namespace ulk

using namespace ulk;

extern "C" {

ULK_EXPORT int cthreadmem_create_key(cthreadmem_key *key, size_t size, void *(*ctor)(size_t size), void (*dtor)(void *block)) {
    if (!key) return -1;
    *key = nullptr;
    auto *rec = static_cast<cthreadmem_key_rec *>(slab_dcalloc(1, sizeof(cthreadmem_key_rec), __FILE__, __LINE__));
    if (!rec) return -1;
    int r = pthread_key_create(&rec->key, slot_destroy);
    if (r != 0) {
        // pthread calls return the error instead of setting errno, so it is stored there before
        // the log call.
        errno = r;
        syserror("cthreadmem_create_key: pthread_key_create failed");
        slab_cbcontext_free(rec, __FILE__, __LINE__);
        return -1;
    }
    rec->size = size;
    rec->ctor = ctor;
    rec->dtor = dtor;
    *key = rec;
    return 0;
}

// Releases only the calling thread's block: pthread_key_delete runs no destructors, so other
// threads must have exited before for theirs to be released.
ULK_EXPORT void cthreadmem_delete_key(cthreadmem_key *key) {
    if (!key || !*key) return;
    cthreadmem_key_rec *rec = *key;
    if (void *value = pthread_getspecific(rec->key)) {
        // Emptied first, so the key no longer leads to a slot that is being freed.
        pthread_setspecific(rec->key, nullptr);
        slot_destroy(value);
    }
    pthread_key_delete(rec->key);
    slab_cbcontext_free(rec, __FILE__, __LINE__);
    *key = nullptr;
}

// The first call in a thread makes its block, later calls return the same one. Null means no key
// or a failed allocation, and a failure leaves nothing stored, so the next call tries again.
ULK_EXPORT void *cthreadmem_get_specific(cthreadmem_key *key) {
    if (!key || !*key) return nullptr;
    cthreadmem_key_rec *rec = *key;
    if (auto *s = static_cast<Slot *>(pthread_getspecific(rec->key))) return s->block;
    void *block = rec->ctor ? rec->ctor(rec->size) : slab_dcalloc(1, rec->size, __FILE__, __LINE__);
    if (!block) return nullptr;
    auto *s = static_cast<Slot *>(slab_dmalloc(sizeof(Slot), __FILE__, __LINE__));
    if (!s) {
        // No Slot exists yet, so the block is released alone; after a failed pthread_setspecific
        // slot_destroy takes both.
        release_block(rec, block);
        return nullptr;
    }
    *s = Slot{rec, block};
    if (pthread_setspecific(rec->key, s) != 0) {
        slot_destroy(s);
        return nullptr;
    }
    return block;
}

// Returns with the thread already created, but body runs only after cthread_start. The caller ends
// it with cthread_destroy, started or not.
ULK_EXPORT cthread *cthread_create_with_name(void *(*body)(void *arg), void *arg, const char *name) {
    if (!body) return nullptr;
    auto *t = static_cast<cthread *>(slab_dcalloc(1, sizeof(cthread), __FILE__, __LINE__));
    if (!t) return nullptr;
    t->body = body;
    t->arg = arg;
    snprintf(t->name, sizeof t->name, "%s", name ? name : "");
    pthread_mutex_init(&t->mu, nullptr);
    pthread_cond_init(&t->cv, nullptr);
    int r = pthread_create(&t->tid, nullptr, thread_main, t);
    if (r != 0) {
        errno = r;
        syserror("cthread_create_with_name(%s): pthread_create failed", t->name);
        pthread_cond_destroy(&t->cv);
        pthread_mutex_destroy(&t->mu);
        slab_cbcontext_free(t, __FILE__, __LINE__);
        return nullptr;
    }
    return t;
}

ULK_EXPORT int cthread_start(cthread *t) {
    if (!t || t->started) return -1;
    t->started = true;
    open_gate(t, true);
    return 0;
}

ULK_EXPORT int cthread_wait(cthread *t) {
    // A thread that was not started would keep the join waiting at its gate, and a pthread may be
    // joined only once.
    if (!t || !t->started || t->joined) return -1;
    pthread_join(t->tid, nullptr);
    t->joined = true;
    return 0;
}

// Blocks until body returns if the thread was started; otherwise cancels it at the gate. The join
// comes before the mutex and condition are destroyed because thread_main uses both.
ULK_EXPORT void cthread_destroy(cthread *t) {
    if (!t) return;
    if (!t->joined) {
        if (!t->started) open_gate(t, false);
        pthread_join(t->tid, nullptr);
    }
    pthread_cond_destroy(&t->cv);
    pthread_mutex_destroy(&t->mu);
    slab_cbcontext_free(t, __FILE__, __LINE__);
}

ULK_EXPORT csem *csem_alloc(int initial, int max, int flags) {
    (void)flags;
    // Zero or a negative max means no limit but INT_MAX, so (3, 0) is accepted and (3, 2) is
    // refused.
    if (max <= 0) max = INT_MAX;
    if (initial < 0 || initial > max) {
        bugmsg("csem_alloc: initial %d out of range 0..%d", initial, max);
        return nullptr;
    }
    auto *s = static_cast<csem *>(slab_dcalloc(1, sizeof(csem), __FILE__, __LINE__));
    if (!s) return nullptr;
    pthread_mutex_init(&s->mu, nullptr);
    pthread_cond_init(&s->cv, nullptr);
    s->count = initial;
    s->max = max;
    return s;
}

// Blocks while count is 0. The count is tested again after each wakeup, since another thread may
// have taken the unit or the wakeup may be spurious.
ULK_EXPORT void csem_p(csem *s) {
    if (!s) return;
    pthread_mutex_lock(&s->mu);
    while (s->count == 0) pthread_cond_wait(&s->cv, &s->mu);
    --s->count;
    pthread_mutex_unlock(&s->mu);
}

ULK_EXPORT void csem_v(csem *s) {
    if (!s) return;
    pthread_mutex_lock(&s->mu);
    // A release at the limit is dropped: with max 1, two calls in a row let one csem_p through,
    // not two.
    if (s->count < s->max) {
        ++s->count;
        pthread_cond_signal(&s->cv);
    }
    pthread_mutex_unlock(&s->mu);
}

// No thread may still be waiting in csem_p, since its condition and mutex are destroyed here.
ULK_EXPORT void csem_free(csem *s) {
    if (!s) return;
    pthread_cond_destroy(&s->cv);
    pthread_mutex_destroy(&s->mu);
    slab_cbcontext_free(s, __FILE__, __LINE__);
}

}  // extern "C"
