// Load-time set-up and unload of the library, and ruzovivirevo_init.
//
// Order matters: the event library is started before any key is made, the netlink key first, the
// command tree between the shell and ethtool keys, the ethtool key last, and the generic netlink key
// after the once-only part; unload undoes it in reverse.
#include "setup.h"

#include <pthread.h>

#include "diag/cmdtree.h"
#include "export.h"
#include "genetlink/ctx.h"
#include "ifctl/ethtool_thread.h"
#include "netlink/ctx.h"
#include <ruzovivirevo/setup.h>

namespace ruz {

cthreadmem_key netlink_key;
cthreadmem_key genetlink_key;
cthreadmem_key shell_key;
cthreadmem_key ethtool_key;

namespace {

pthread_once_t once = PTHREAD_ONCE_INIT;

// The shell list block holds one pointer; the storage makes it zero-filled, its destructor releases it.
void shell_list_destroy(void *block) { slab_cbcontext_free(block, __FILE__, __LINE__); }

void library_once_init() {
    libulkcsock_init();
    cthreadmem_create_key(&netlink_key, sizeof(void *), netlink_ctx_create, netlink_ctx_destroy);
    cthreadmem_create_key(&shell_key, sizeof(void *), nullptr, shell_list_destroy);
    aicmd_register_library(&command_tree);
    cthreadmem_create_key(&ethtool_key, sizeof(ethtool_thread), ethtool_thread_create, ethtool_thread_destroy);
}

__attribute__((constructor)) void library_load() {
    pthread_once(&once, library_once_init);
    libulkcsock_init();
    // Zero-filled by the storage, which also releases it: the client's state is gone by then
    // (a thread closes it with genetlink_exit).
    cthreadmem_create_key(&genetlink_key, sizeof(genetlink_ctx), nullptr, nullptr);
}

__attribute__((destructor)) void library_unload() {
    cthreadmem_delete_key(&genetlink_key);
    cthreadmem_delete_key(&ethtool_key);
    aicmd_unregister_library(&command_tree);
    cthreadmem_delete_key(&shell_key);
    cthreadmem_delete_key(&netlink_key);
}

}  // namespace
}  // namespace ruz

extern "C" RUZ_EXPORT int ruzovivirevo_init(void) { return pthread_once(&ruz::once, ruz::library_once_init); }
