// Callback contexts: a per-thread stack of entered objects, each held in the allocator so a
// callback may free its own object while the caller still stands inside it.
#include <ulkcsock/cbcontext.h>
#include <ulkcsock/log.h>
#include <ulkcsock/slab.h>

#include "export.h"
#include "slab_internal.h"

namespace ulk {
namespace {

constexpr unsigned kMaxDepth = 32;

struct Entered {
    void *slot;
    void *obj;
    bool held;  // obj is an allocator block and this entry holds it
};

struct ContextStack {
    unsigned depth;
    Entered e[kMaxDepth];
};

thread_local ContextStack stack;

// What a context set up outside every callback is bound to: never freed, so always valid.
char forever;

}  // namespace
}  // namespace ulk

using namespace ulk;

extern "C" {

// An object that is not an allocator block (a static record, or the "forever" context) is
// entered without a hold; a freed block still held by someone else counts as gone.
ULK_EXPORT int cbcontext_set(void *slot) {
    if (!slot) return 0;
    void *obj = *static_cast<void **>(slot);
    if (!obj) return 0;
    if (stack.depth == kMaxDepth) {
        bugmsg("cbcontext_set: contexts nested deeper than %u", kMaxDepth);
        return 0;
    }
    BlockState s = slab_hold(obj);
    if (s == BlockState::freed) return 0;
    stack.e[stack.depth++] = Entered{slot, obj, s == BlockState::live};
    return 1;
}

ULK_EXPORT void cbcontext_restore(void *slot) {
    unsigned i = stack.depth;
    while (i > 0 && stack.e[i - 1].slot != slot) --i;
    if (i == 0) {
        bugmsg("cbcontext_restore: %p is not entered", slot);
        return;
    }
    if (i != stack.depth) bugmsg("cbcontext_restore: %p is not the context entered last", slot);
    Entered e = stack.e[i - 1];
    for (; i < stack.depth; ++i) stack.e[i - 1] = stack.e[i];
    --stack.depth;
    if (e.held) slab_release(e.obj);
}

ULK_EXPORT void *cbcontext_current(void) { return stack.depth ? stack.e[stack.depth - 1].obj : nullptr; }

ULK_EXPORT int cbcontext_setup(cbcontext *ctx, void *obj) {
    if (!ctx) return -1;
    if (!obj) obj = cbcontext_current();
    ctx->obj = obj ? obj : &forever;
    GuardBind b = slab_guard_bind(&ctx->obj);
    if (b != GuardBind::no_memory && b != GuardBind::refused) return 0;
    ctx->obj = nullptr;  // never left naming an object it would not see go
    return -1;
}

ULK_EXPORT void cbcontext_unsetup(cbcontext *ctx) {
    if (!ctx) return;
    slab_guard_remove(&ctx->obj);
    ctx->obj = nullptr;
}

ULK_EXPORT int cbdata_lock(void *data) { return slab_hold(data) == BlockState::live ? 0 : -1; }

ULK_EXPORT void cbdata_unlock(void *data) {
    if (!slab_release(data)) bugmsg("cbdata_unlock: %p is not locked", data);
}

ULK_EXPORT int cbdata_valid(const void *data) { return slab_state(data) == BlockState::live; }

ULK_EXPORT int cbcontext_init(void) { return 0; }

ULK_EXPORT void cbcontext_exit(void) {
    if (stack.depth) bugmsg("cbcontext_exit: %u contexts still entered", stack.depth);
}

}  // extern "C"
