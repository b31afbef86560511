// Process-wide registry of the command trees offered by loaded libraries.
#pragma once

#include <ulkipc.h>

namespace ipc {

// Calls fn(tree, ctx) for every registered tree in registration order, under the registry's lock
// (fn must not register or unregister).
void registry_for_each(void (*fn)(const aicmd_library *tree, void *ctx), void *ctx);
// The registered tree called name, or null.
const aicmd_library *registry_find(const char *name);

}  // namespace ipc
