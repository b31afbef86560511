// The per-thread ethtool record: the socket of the thread's ethtool ioctls and its cache of driver
// statistics per interface.
#pragma once

#include <net/if.h>
#include <stddef.h>
#include <stdint.h>

namespace ruz {

// One cached interface of the driver-statistics cache.
struct if_ethtool_ifinfo {
    if_ethtool_ifinfo *next;
    char name[17];
    struct ifreq request;
    uint32_t count;    // number of counters; 0: none, or the driver could not tell
    void *strings;     // struct ethtool_gstrings with count 32-byte names
    void *stats;       // struct ethtool_stats with count 64-bit counters; null when count is 0
    const char **names;  // count + 1 pointers into strings, the last null
};

struct ethtool_thread {
    int fd;                   // -1: not open
    if_ethtool_ifinfo *list;  // in the order first asked for
};

// Constructor and destructor of the per-thread key (setup.cpp).
void *ethtool_thread_create(size_t size);
void ethtool_thread_destroy(void *block);
// Frees one cached interface with its three arrays.
void ethtool_ifinfo_free(if_ethtool_ifinfo *info);

}  // namespace ruz
