// Start of the library. The loop, timers and streams start lazily or through their own init
// calls; what must exist before any of them is the flag the logger reads.
#include <pthread.h>

#include <ulkcsock/base.h>
#include <ulkcsock/log.h>

#include "export.h"

namespace {

pthread_once_t once = PTHREAD_ONCE_INIT;

void start_once() { debug_init_handles(); }

}  // namespace

extern "C" ULK_EXPORT int libulkcsock_init(void) {
    pthread_once(&once, start_once);
    return 0;
}
