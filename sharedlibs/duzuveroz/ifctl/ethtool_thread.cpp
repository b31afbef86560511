/*
 * Sets up and tears down a thread's ethtool record, which starts with no socket and an empty cache
 * and owns whatever is put in either until the destructor releases it.
 */
#include "ifctl/ethtool_thread.h"

#include <stdlib.h>
#include <unistd.h>

#include <ulkcsock.h>

namespace ruz {

void *ethtool_thread_create(size_t size) {
    auto *t = static_cast<ethtool_thread *>(slab_dmalloc(size, __FILE__, __LINE__));
    if (!t) {
        // Without it no ethtool call of this thread could work; the library has no way to report it.
        errmsg("Can't alloc thread local memory with length %zd, abort.", static_cast<ssize_t>(size));
        abort();
    }
    // 0 is a valid descriptor, so -1 marks a socket not open and the destructor skips close.
    t->fd = -1;
    t->list = nullptr;
    return t;
}

void ethtool_ifinfo_free(if_ethtool_ifinfo *info) {
    slab_cbcontext_free(info->names, __FILE__, __LINE__);
    slab_cbcontext_free(info->strings, __FILE__, __LINE__);
    slab_cbcontext_free(info->stats, __FILE__, __LINE__);
    slab_cbcontext_free(info, __FILE__, __LINE__);
}

void ethtool_thread_destroy(void *block) {
    auto *t = static_cast<ethtool_thread *>(block);
    while (if_ethtool_ifinfo *info = t->list) {
        // The list moves on first, since next lies inside the entry about to be freed.
        t->list = info->next;
        ethtool_ifinfo_free(info);
    }
    if (t->fd >= 0) {
        close(t->fd);
        t->fd = -1;
    }
    slab_cbcontext_free(t, __FILE__, __LINE__);
}

}  // namespace ruz
