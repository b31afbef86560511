// Callback contexts and callback data: an answer that arrives after its object was freed finds
// the slot empty, and an object freed from inside its own callback keeps its memory until the
// caller leaves it.
#include <gtest/gtest.h>
#include <ulkcsock.h>

#include <string>
#include <vector>

namespace {

// Tags the blocks that make() allocates, so that counting blocks under this tag leaves out what
// other code has allocated.
constexpr char kTag[] = "unit/cbcontext";

// Collects log lines while it is in scope. The sink receives this object's address, so the object
// must stay in place until its destructor has removed the sink.
struct Lines {
    std::vector<std::string> v;
    Lines() { ulklog_set_sink(&Lines::sink, this, 1); }
    ~Lines() { ulklog_set_sink(nullptr, nullptr, 0); }
    static void sink(int, const char *line, void *ctx) { static_cast<Lines *>(ctx)->v.emplace_back(line); }
};

// A stream-like owner: its user slot names an object and is guarded.
struct Owner {
    // Callers pass the address of this slot, not the object. That lets a guard set the slot to
    // null when the object is freed.
    void *user = nullptr;
};

struct Object {
    int value;
};

class CbContext : public ::testing::Test {
protected:
    // Runs after each test, so a cbcontext_set without its restore, or an object never freed,
    // fails the test that caused it.
    void TearDown() override {
        EXPECT_EQ(cbcontext_current(), nullptr);
        EXPECT_EQ(slab_blocks_in_use(kTag), 0);
    }
    // The new block is written at once, so call this before slab_fail_nth arms a failure.
    static Object *make(int value) {
        auto *o = static_cast<Object *>(slab_dcalloc(1, sizeof(Object), kTag, __LINE__));
        o->value = value;
        return o;
    }
};

TEST_F(CbContext, ObjectFreedInsideItsCallbackLivesUntilRestore) {
    Owner s;
    s.user = make(7);
    ASSERT_EQ(slab_guard_add(&s.user), 0);
    // Freeing the object empties s.user, so this second pointer is needed to look at the held
    // memory afterwards.
    Object *seen = static_cast<Object *>(s.user);

    ASSERT_EQ(cbcontext_set(&s.user), 1);
    EXPECT_EQ(cbcontext_current(), seen);
    // The free takes effect in two steps: the guarded slot becomes null now, while the block stays
    // counted because the context still holds it.
    slab_cbcontext_free(s.user, kTag, __LINE__);  // the callback closes its own object
    EXPECT_EQ(s.user, nullptr);
    EXPECT_EQ(seen->value, 7);  // the caller may still read it
    EXPECT_EQ(slab_blocks_in_use(kTag), 1);
    // The restore is matched by the slot's address, so it works although the slot is null by now.
    // It drops the last hold, and the block count goes from 1 to 0.
    cbcontext_restore(&s.user);
    EXPECT_EQ(slab_blocks_in_use(kTag), 0);

    EXPECT_EQ(cbcontext_set(&s.user), 0);  // a later answer finds the slot empty
    EXPECT_EQ(cbcontext_current(), nullptr);
}

TEST_F(CbContext, NestedContextsAndTheCurrentObject) {
    Owner a, b;
    a.user = make(1);
    b.user = make(2);
    // Contexts form a stack: with a entered and then b, b's object is current, and restoring b
    // makes a's object current again. Restores must run in the reverse order of entry.
    ASSERT_EQ(cbcontext_set(&a.user), 1);
    ASSERT_EQ(cbcontext_set(&b.user), 1);
    EXPECT_EQ(cbcontext_current(), b.user);
    cbcontext_restore(&b.user);
    EXPECT_EQ(cbcontext_current(), a.user);
    cbcontext_restore(&a.user);
    EXPECT_EQ(cbcontext_current(), nullptr);
    // No context holds the objects here, so each free releases its block at once; TearDown would
    // count one left behind.
    slab_cbcontext_free(a.user, kTag, __LINE__);
    slab_cbcontext_free(b.user, kTag, __LINE__);
}

TEST_F(CbContext, ObjectThatIsNoBlockIsEnteredWithoutHold) {
    // This object does not come from the slab allocator, so there is no block to hold. It is
    // static and therefore outlives the context that names it.
    static Object fixed{3};
    Owner s;
    s.user = &fixed;
    ASSERT_EQ(cbcontext_set(&s.user), 1);
    EXPECT_EQ(cbcontext_current(), &fixed);
    cbcontext_restore(&s.user);
    // A null slot address gives 0, the same answer as a slot that has been emptied.
    EXPECT_EQ(cbcontext_set(nullptr), 0);
}

TEST_F(CbContext, SetupBindsToTheCurrentObjectAndIsEmptiedWhenItGoes) {
    Owner s;
    s.user = make(5);
    void *obj = s.user;
    cbcontext ctx;
    ASSERT_EQ(cbcontext_set(&s.user), 1);
    // A null object argument means the current object, so this has to run between set and restore
    // to bind to obj.
    ASSERT_EQ(cbcontext_setup(&ctx, nullptr), 0);  // inside the callback: bound to its object
    cbcontext_restore(&s.user);
    EXPECT_EQ(ctx.obj, obj);

    // The context's own address now stands where a slot's address stood before, and is entered and
    // restored in the same way.
    ASSERT_EQ(cbcontext_set(&ctx), 1);  // the later answer enters it
    EXPECT_EQ(cbcontext_current(), obj);
    cbcontext_restore(&ctx);

    // The context is bound but not entered, so it does not keep the block. The free only empties
    // ctx.obj, which makes the next set return 0.
    slab_cbcontext_free(obj, kTag, __LINE__);
    EXPECT_EQ(ctx.obj, nullptr);
    EXPECT_EQ(cbcontext_set(&ctx), 0);
    cbcontext_unsetup(&ctx);
}

TEST_F(CbContext, SetupOutsideEveryCallbackStaysValid) {
    cbcontext ctx;
    ASSERT_EQ(cbcontext_setup(&ctx, nullptr), 0);
    // With no current object the context is still bound to something non-null. An empty one would
    // make cbcontext_set return 0, as if the owner had gone.
    ASSERT_NE(ctx.obj, nullptr);
    // Entering twice shows that a restore does not use up the binding.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(cbcontext_set(&ctx), 1);
        cbcontext_restore(&ctx);
    }
    cbcontext_unsetup(&ctx);
    EXPECT_EQ(ctx.obj, nullptr);
}

TEST_F(CbContext, SetupOnAnObjectFreedInsideItsCallbackIsEmpty) {
    Owner s;
    s.user = make(9);
    ASSERT_EQ(cbcontext_set(&s.user), 1);
    // The object is freed while it is still current. Setup then succeeds but leaves the context
    // empty, so a later answer is not delivered to an object that is going away.
    slab_cbcontext_free(s.user, kTag, __LINE__);
    cbcontext ctx;
    EXPECT_EQ(cbcontext_setup(&ctx, nullptr), 0);
    EXPECT_EQ(ctx.obj, nullptr);
    cbcontext_restore(&s.user);
    EXPECT_EQ(cbcontext_set(&ctx), 0);
    cbcontext_unsetup(&ctx);
}

TEST_F(CbContext, UnsetupStopsTheGuard) {
    Object *obj = make(1);
    cbcontext ctx;
    ASSERT_EQ(cbcontext_setup(&ctx, obj), 0);
    cbcontext_unsetup(&ctx);
    // A non-null value of the test's own: had the guard survived cbcontext_unsetup, freeing obj
    // would have overwritten it with null.
    static Object marker;
    ctx.obj = &marker;  // the context's memory is the caller's again
    slab_cbcontext_free(obj, kTag, __LINE__);
    EXPECT_EQ(ctx.obj, &marker);
}

TEST_F(CbContext, RebindingForgetsTheFormerObject) {
    Object *first = make(1);
    Object *second = make(2);
    cbcontext ctx;
    ASSERT_EQ(cbcontext_setup(&ctx, first), 0);
    // No unsetup comes in between, so setup itself must drop the guard on first. Otherwise freeing
    // first would empty a context that already names second.
    ASSERT_EQ(cbcontext_setup(&ctx, second), 0);
    slab_cbcontext_free(first, kTag, __LINE__);
    EXPECT_EQ(ctx.obj, second);
    slab_cbcontext_free(second, kTag, __LINE__);
    EXPECT_EQ(ctx.obj, nullptr);
    cbcontext_unsetup(&ctx);
}

TEST_F(CbContext, SetupFailsWhenMemoryIsShort) {
    Object *obj = make(1);
    cbcontext ctx;
    // The argument 1 makes the next allocation fail and 0 disarms it. It is armed afresh before
    // each call under test.
    slab_fail_nth(1);
    EXPECT_NE(cbcontext_setup(&ctx, obj), 0);
    EXPECT_EQ(ctx.obj, nullptr);
    slab_fail_nth(1);
    void *slot = obj;
    EXPECT_EQ(slab_guard_add(&slot), -1);
    slab_fail_nth(0);
    slab_cbcontext_free(obj, kTag, __LINE__);
    EXPECT_EQ(slot, obj);  // never guarded
}

TEST_F(CbContext, CbdataLockKeepsDataReadableAndTellsItIsGone) {
    Object *data = make(11);
    EXPECT_EQ(cbdata_valid(data), 1);
    ASSERT_EQ(cbdata_lock(data), 0);
    // The lock splits validity from lifetime: after this free cbdata_valid answers 0, yet the
    // value 11 can be read until cbdata_unlock. The read must therefore come before the unlock.
    slab_cbcontext_free(data, kTag, __LINE__);
    EXPECT_EQ(cbdata_valid(data), 0);
    EXPECT_EQ(data->value, 11);
    cbdata_unlock(data);
    EXPECT_EQ(cbdata_valid(data), 0);

    static Object fixed;
    // Unlike cbcontext_set, cbdata_lock refuses an object that is not a slab block.
    EXPECT_NE(cbdata_lock(&fixed), 0);
    EXPECT_NE(cbdata_lock(nullptr), 0);
}

TEST_F(CbContext, NestingIsBounded) {
    Lines lines;
    // One more than the limit: indexes 0 to 31 are entered and index 32 is refused. The refused
    // set leaves s[31] current, so only 32 restores follow.
    Owner s[33];
    for (auto &o : s) o.user = make(0);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(cbcontext_set(&s[i].user), 1) << i;
    EXPECT_EQ(cbcontext_set(&s[32].user), 0);
    EXPECT_EQ(cbcontext_current(), s[31].user);
    for (int i = 31; i >= 0; --i) cbcontext_restore(&s[i].user);
    for (auto &o : s) slab_cbcontext_free(o.user, kTag, __LINE__);
    EXPECT_EQ(lines.v, (std::vector<std::string>{"cbcontext_set: contexts nested deeper than 32"}));
}

TEST_F(CbContext, MisuseIsReportedAsABug) {
    Lines lines;
    Object *data = make(1);
    cbdata_unlock(data);
    Owner a, b;
    // Both slots hold the same object, so the reports can tell the contexts apart only by slot
    // address.
    a.user = data;
    b.user = data;
    cbcontext_restore(&a.user);
    ASSERT_EQ(cbcontext_set(&a.user), 1);
    ASSERT_EQ(cbcontext_set(&b.user), 1);
    cbcontext_restore(&a.user);  // out of order: a is still left, b stays entered
    EXPECT_EQ(cbcontext_current(), data);
    // Reports that b is still entered but does not remove it: the restore of b that follows logs
    // nothing, and neither does the second exit.
    cbcontext_exit();
    cbcontext_restore(&b.user);
    cbcontext_exit();
    slab_cbcontext_free(data, kTag, __LINE__);

    // Formats a pointer with %p to build the address text expected in the log lines.
    auto hex = [](const void *p) {
        char buf[32];
        snprintf(buf, sizeof buf, "%p", p);
        return std::string(buf);
    };
    const std::vector<std::string> want = {
        "cbdata_unlock: " + hex(data) + " is not locked",
        "cbcontext_restore: " + hex(&a.user) + " is not entered",
        "cbcontext_restore: " + hex(&a.user) + " is not the context entered last",
        "cbcontext_exit: 1 contexts still entered",
    };
    EXPECT_EQ(lines.v, want);
}

}  // namespace
