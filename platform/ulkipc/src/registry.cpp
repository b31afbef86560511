// Libraries register their trees from load-time constructors, on whatever thread loads them and
// before any event loop exists, while endpoints read the registry from their loop threads: hence a
// fixed table under a statically initialised mutex (no allocation, no global constructor).
#include "registry.h"

#include <pthread.h>
#include <string.h>

#include "export.h"
#include <ulkcsock/log.h>

namespace ipc {
namespace {

constexpr int kMaxTrees = 32;

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
const aicmd_library *trees[kMaxTrees];
int tree_count;

class Locked {
public:
    Locked() { pthread_mutex_lock(&lock); }
    ~Locked() { pthread_mutex_unlock(&lock); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

}  // namespace

void registry_for_each(void (*fn)(const aicmd_library *tree, void *ctx), void *ctx) {
    Locked l;
    for (int i = 0; i < tree_count; i++) fn(trees[i], ctx);
}

const aicmd_library *registry_find(const char *name) {
    Locked l;
    for (int i = 0; i < tree_count; i++)
        if (strcmp(trees[i]->name, name) == 0) return trees[i];
    return nullptr;
}

}  // namespace ipc

using namespace ipc;

extern "C" ULK_EXPORT int aicmd_register_library(const aicmd_library *tree) {
    if (tree == nullptr || tree->name == nullptr || tree->name[0] == '\0') return -1;
    Locked l;
    for (int i = 0; i < tree_count; i++)
        if (trees[i] == tree) return 1;
    if (tree_count == kMaxTrees) {
        errmsg("aicmd_register_library: %s: registry full (%d trees)", tree->name, kMaxTrees);
        return -1;
    }
    trees[tree_count++] = tree;
    return 0;
}

extern "C" ULK_EXPORT int aicmd_unregister_library(const aicmd_library *tree) {
    Locked l;
    for (int i = 0; i < tree_count; i++) {
        if (trees[i] != tree) continue;
        memmove(&trees[i], &trees[i + 1], sizeof trees[0] * static_cast<size_t>(tree_count - i - 1));
        trees[--tree_count] = nullptr;
        return 0;
    }
    return -1;
}
