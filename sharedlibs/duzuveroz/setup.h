// The library's process-wide set-up: per-thread storage keys created at load time.
#pragma once

#include <ulkcsock.h>

namespace ruz {

// The per-thread keys; valid between load-time set-up and unload.
extern cthreadmem_key netlink_key;    // one netlink_ctx (netlink/ctx.cpp)
extern cthreadmem_key genetlink_key;  // one genetlink_ctx (genetlink/ctx.h)
extern cthreadmem_key shell_key;      // head of the thread's list of running shells
extern cthreadmem_key ethtool_key;    // ethtool socket and statistics cache (ifctl/ethtool_thread.cpp)

}  // namespace ruz
