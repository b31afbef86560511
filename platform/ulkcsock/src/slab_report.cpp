// What the allocator tells about its blocks: the description of one block or slot, the damage
// found in a block's red zones, the check of every block, and the counters per source tag.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <ulkcsock/log.h>
#include <ulkcsock/slab.h>

#include "export.h"
#include "slab_state.h"

namespace ulk::alloc {

// Null when the red zones and magic are intact, else what is wrong.
const char *damage_of(Fields *f) {
    if (f->magic != kMagicLive && f->magic != kMagicFreed) return "header overwritten";
    if (memcmp(header_of(f)->front, kFrontPattern.b, kFrontZone)) return "front red zone overwritten";
    if (memcmp(user_of(f) + f->size, kBackPattern.b, kBackZone)) return "back red zone overwritten";
    return nullptr;
}

void describe(char *buf, size_t size, Fields *f, const char *what) {
    // With the magic gone the rest of the header is not to be trusted either.
    if (f->magic != kMagicLive && f->magic != kMagicFreed) {
        snprintf(buf, size, "block %p: header overwritten (magic 0x%08x)", static_cast<void *>(user_of(f)),
                 static_cast<unsigned>(f->magic));
        return;
    }
    snprintf(buf, size, "block %p size %zu from %s:%d%s%s", static_cast<void *>(user_of(f)), f->size,
             f->tag->text(), f->line, what ? ": " : "", what ? what : "");
}

void describe_slot(char *buf, size_t size, Chunk *c, uint32_t i, const char *what) {
    snprintf(buf, size, "block %p size %zu from %s:%d%s%s", static_cast<void *>(slot_at(c, i)), c->pool->size,
             c->pool->tag->text(), c->pool->line, what ? ": " : "", what ? what : "");
}

namespace {

// The sum of one counter over the tags named tag (null: all of them).
template <class T>
T tag_total(const char *tag, T Tag::*counter) {
    std::lock_guard<std::mutex> lock(st.mu);
    T n = 0;
    for (Tag *t = st.tags; t; t = t->next)
        if (!tag || !strcmp(t->text(), tag)) n += t->*counter;
    return n;
}

}  // namespace

}  // namespace ulk::alloc

using namespace ulk;
using namespace ulk::alloc;

extern "C" {

ULK_EXPORT char *slab_object_info(const void *p, char *buf, size_t size) {
    if (!buf || !size) return buf;
    std::lock_guard<std::mutex> lock(st.mu);
    if (Chunk *c = chunk_of_locked(p)) {
        uint32_t i = slot_index(c, p);
        if (i == kNoSlot)
            snprintf(buf, size, "%p: not a slab block", p);
        else
            describe_slot(buf, size, c, i, in_use(c, i) ? nullptr : "freed");
        return buf;
    }
    Fields *f = find_locked(p);
    if (!f)
        snprintf(buf, size, "%p: not a slab block", p);
    else
        describe(buf, size, f, f->magic == kMagicLive ? nullptr : "freed");
    return buf;
}

// Logs under the allocator's lock: a log sink must not allocate from this allocator.
ULK_EXPORT int slab_check_redzone_with_why(const char *why) {
    std::lock_guard<std::mutex> lock(st.mu);
    int bad = 0;
    char text[256];
    for (size_t i = 0; i < st.blocks.n; ++i) {
        Fields *f = st.blocks.v[i];
        if (!f) continue;
        if (const char *damage = damage_of(f)) {
            describe(text, sizeof text, f, damage);
            errmsg("slab_check_redzone(%s): %s", why ? why : "", text);
            ++bad;
        }
    }
    return bad;
}

ULK_EXPORT void slab_dump_for_debug(const char *name) {
    std::lock_guard<std::mutex> lock(st.mu);
    const char *n = name ? name : "";
    long blocks = 0;
    size_t bytes = 0;
    for (Tag *t = st.tags; t; t = t->next) {
        blocks += t->blocks;
        bytes += t->bytes;
    }
    debugmsg("%s: slab: %ld blocks, %zu bytes in use", n, blocks, bytes);
    for (Tag *t = st.tags; t; t = t->next)
        if (t->blocks) debugmsg("%s: slab: %s: %ld blocks, %zu bytes", n, t->text(), t->blocks, t->bytes);
}

ULK_EXPORT long slab_blocks_in_use(const char *tag) { return tag_total(tag, &Tag::blocks); }

ULK_EXPORT size_t slab_bytes_in_use(const char *tag) { return tag_total(tag, &Tag::bytes); }

}  // extern "C"
