// What the callback contexts need from the allocator beyond its public calls: holds that keep a
// freed block's memory until the last release, and binding a guard slot to whatever it names.
#pragma once

namespace ulk {

enum class BlockState { none, live, freed };

// Where p stands: not a block of the allocator (none), live, or freed but still held.
BlockState slab_state(const void *p);
// Holds p when it is live; returns its state either way (none and freed take no hold). A live
// pooled block takes no hold and answers freed.
BlockState slab_hold(const void *p);
// Ends one hold of p (live or freed); a freed block goes with its last hold. false when p holds
// nothing.
bool slab_release(const void *p);

enum class GuardBind { attached, not_block, emptied, no_memory, refused };
// Registers *slot as a guard slot of the block it names. A slot naming a freed block is emptied
// at once (emptied); a slot naming something else is left alone (not_block); a pooled block
// takes no guard slots (refused).
GuardBind slab_guard_bind(void **slot);

}  // namespace ulk
