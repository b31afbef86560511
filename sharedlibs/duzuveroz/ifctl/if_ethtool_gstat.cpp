// Driver statistics: per thread, one cache entry per interface with the counter names read once
// and a counter buffer that each read refills with one ETHTOOL_GSTATS, once the driver's number
// of counters is seen unchanged.
#include "ifctl/if_ethtool_gstat.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <netinet/in.h>
#include <net/if.h>
#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/sockios.h>

#include <ulkcsock.h>

#include "export.h"
#include "ifctl/ethtool_thread.h"
#include "ifctl/ifsock.h"
#include "setup.h"
#include <ruzovivirevo/ethtool.h>
#include <ruzovivirevo/ifctl.h>

namespace ruz {

void gstat_name_trim(char *name) {
    name[kGstringLen - 1] = '\0';
    for (unsigned i = kGstringLen - 2; i > 0 && name[i] == ' '; i--) name[i] = '\0';
}

namespace {

constexpr const char *kFn = "if_get_ethtool_gstats";

// struct ethtool_sset_info with room for the one set asked for.
struct SsetInfo {
    uint32_t cmd;
    uint32_t reserved;
    uint64_t sset_mask;
    uint32_t data[1];
};
static_assert(offsetof(SsetInfo, data) == sizeof(ethtool_sset_info), "sset_info layout");
static_assert(sizeof(ethtool_stats) == 8 && sizeof(ethtool_gstrings) == 12, "ethtool buffer headers");

int ethtool_ioctl(int fd, if_ethtool_ifinfo *info, void *data) {
    info->request.ifr_data = static_cast<char *>(data);
    return ioctl(fd, SIOCETHTOOL, &info->request);
}

int open_ethtool_socket(ethtool_thread *t) {
    if (t->fd >= 0) return 0;
    t->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (t->fd < 0) t->fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    if (t->fd < 0) {
        syserror("%s: socket(2) failed", "init_ethtool_socket");
        return -1;
    }
    return 0;
}

// Number of counters the driver reports; 0 when it has none or cannot tell.
uint32_t read_count(int fd, if_ethtool_ifinfo *info) {
    SsetInfo sset;
    memset(&sset, 0, sizeof sset);
    sset.cmd = ETHTOOL_GSSET_INFO;
    sset.sset_mask = 1ull << ETH_SS_STATS;
    if (ethtool_ioctl(fd, info, &sset) == 0) return sset.sset_mask ? sset.data[0] : 0;
    if (errno != EOPNOTSUPP) {
        syserror("%s: ethtool_ioctl(ETHTOOL_GSSET_INFO) failed", kFn);
        return 0;
    }
    ethtool_drvinfo drv;
    memset(&drv, 0, sizeof drv);
    drv.cmd = ETHTOOL_GDRVINFO;
    if (ethtool_ioctl(fd, info, &drv) != 0) {
        syserror("%s: ethtool_ioctl(ETHTOOL_GDRVINFO) failed", kFn);
        return 0;
    }
    return drv.n_stats;
}

// Builds the names and buffers of a new entry; false (logged) when memory or the names fail.
bool load_names(int fd, if_ethtool_ifinfo *info) {
    const uint32_t count = read_count(fd, info);
    info->count = count;
    if (count > 0) {
        auto *stats = static_cast<ethtool_stats *>(slab_dcalloc(size_t{count} + 1, sizeof(uint64_t), __FILE__, __LINE__));
        if (!stats) {
            syserror("%s: malloc(stats) failed", kFn);
            return false;
        }
        stats->cmd = ETHTOOL_GSTATS;
        stats->n_stats = count;
        info->stats = stats;
    }
    // One name's room more than the 12-byte header needs, so that the allocator's overflow check
    // covers the size on a 32-bit target.
    auto *strings = static_cast<ethtool_gstrings *>(slab_dcalloc(size_t{count} + 1, kGstringLen, __FILE__, __LINE__));
    if (!strings) {
        syserror("%s: malloc(gstrings) failed", kFn);
        return false;
    }
    strings->cmd = ETHTOOL_GSTRINGS;
    strings->string_set = ETH_SS_STATS;
    strings->len = count;
    info->strings = strings;
    if (count > 0 && ethtool_ioctl(fd, info, strings) != 0) {
        syserror("%s: ethtool_ioctl(ETHTOOL_GSTRINGS) failed", kFn);
        return false;
    }
    auto *names = static_cast<const char **>(slab_dcalloc(size_t{count} + 1, sizeof(char *), __FILE__, __LINE__));
    if (!names) {
        syserror("%s: calloc(names) failed", kFn);
        return false;
    }
    for (uint32_t i = 0; i < count; i++) {
        char *name = reinterpret_cast<char *>(strings->data) + size_t{i} * kGstringLen;
        gstat_name_trim(name);
        names[i] = name;
    }
    info->names = names;
    return true;
}

// A new cache entry for ifname with its names read; null (logged) on failure.
if_ethtool_ifinfo *new_entry(int fd, const char *key, size_t key_size, const char *ifname) {
    auto *info = static_cast<if_ethtool_ifinfo *>(slab_dcalloc(1, sizeof(if_ethtool_ifinfo), __FILE__, __LINE__));
    if (!info) {
        syserror("%s: TYPEALLOC(struct if_ethtool_ifinfo) failed", kFn);
        return nullptr;
    }
    memcpy(info->name, key, key_size);
    copy_name(info->request.ifr_name, ifname, sizeof info->request.ifr_name);
    if (!load_names(fd, info)) {
        ethtool_ifinfo_free(info);
        return nullptr;
    }
    return info;
}

void fill_view(const if_ethtool_ifinfo *info, if_ethtool_stats *view) {
    view->name = info->name;
    view->count = info->count;
    view->names = info->names;
    // The buffer is count + 1 64-bit words: the 8-byte header, then the counters.
    view->values = info->count ? static_cast<const uint64_t *>(info->stats) + 1 : nullptr;
}

}  // namespace
}  // namespace ruz

using namespace ruz;

extern "C" {

RUZ_EXPORT int if_get_ethtool_gstats(const char *ifname, if_ethtool_stats *view) {
    auto *t = static_cast<ethtool_thread *>(cthreadmem_get_specific(&ethtool_key));
    memset(view, 0, sizeof *view);
    if (!if_exists(ifname)) {
        errmsg("%s: %s: Device not found", kFn, ifname);
        return -1;
    }
    if (!t || open_ethtool_socket(t) != 0) return -2;
    // Names are kept as the cache stores them (16 characters), so a longer name finds its entry
    // again instead of adding a new one on every call.
    char key[sizeof t->list->name];
    snprintf(key, sizeof key, "%s", ifname);
    if_ethtool_ifinfo **link = &t->list;
    if_ethtool_ifinfo *info = t->list;
    for (; info; link = &info->next, info = info->next)
        if (strcmp(info->name, key) == 0) break;
    if (!info) {
        info = new_entry(t->fd, key, sizeof key, ifname);
        if (!info) return -2;
        *link = info;
    } else if (info->count != 0 && read_count(t->fd, info) != info->count) {
        // The kernel writes as many counters as the driver has now, whatever the buffer holds:
        // a driver whose count changed (channels added, say) needs an entry of the new size.
        if_ethtool_ifinfo *fresh = new_entry(t->fd, key, sizeof key, ifname);
        if (fresh) fresh->next = info->next;
        *link = fresh ? fresh : info->next;
        ethtool_ifinfo_free(info);
        if (!fresh) return -2;
        info = fresh;
    }
    if (info->count == 0) {
        fill_view(info, view);
        return 0;
    }
    if (ethtool_ioctl(t->fd, info, info->stats) != 0) {
        syserror("%s: ethtool_ioctl(ETHTOOL_GSTATS) failed", kFn);
        return -3;
    }
    fill_view(info, view);
    return 0;
}

RUZ_EXPORT void if_clear_ethtool_gstats(void) {
    auto *t = static_cast<ethtool_thread *>(cthreadmem_get_specific(&ethtool_key));
    if (!t) return;
    while (if_ethtool_ifinfo *info = t->list) {
        t->list = info->next;
        ethtool_ifinfo_free(info);
    }
    if (t->fd >= 0) {
        close(t->fd);
        t->fd = -1;
    }
}

RUZ_EXPORT void if_print_ethtool_gstats(const if_ethtool_stats *view, uint8_t only_nonzero, ulk_printf_fn print,
                                        void *ctx) {
    if (view->count == 0) {
        print(ctx, "%s:\n", view->name);
        print(ctx, "   no stats available\n");
        return;
    }
    if (only_nonzero)
        print(ctx, "%s: %lu counters available\n", view->name, static_cast<unsigned long>(view->count));
    else
        print(ctx, "%s:\n", view->name);
    for (uint32_t i = 0; i < view->count; i++) {
        if (only_nonzero && view->values[i] == 0) continue;
        print(ctx, "   %-*.*s %20llu\n", 32, 32, view->names[i], static_cast<unsigned long long>(view->values[i]));
    }
}

}  // extern "C"
