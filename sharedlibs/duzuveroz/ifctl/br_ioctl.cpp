// Bridges through the kernel's old bridge ioctls: deviceless commands with SIOCGIFBR, commands on
// one bridge with SIOCDEVPRIVATE and an argument array behind ifr_data.
#include <errno.h>
#include <net/if.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <netinet/in.h>
#include <linux/if_bridge.h>
#include <linux/sockios.h>

#include <ulkcsock.h>

#include "export.h"
#include "ifctl/ifsock.h"
#include "ifctl/requests.h"
#include <ruzovivirevo/brvlan.h>

namespace ruz {

br_forward_entry fdb_entry_from_kernel(const __fdb_entry &k) {
    br_forward_entry e;
    memset(&e, 0, sizeof e);
    memcpy(e.mac, k.mac_addr, sizeof e.mac);
    e.port_no = k.port_no;
    e.is_local = k.is_local;
    return e;
}

namespace {

// The kernel answers a port list with one slot per port number: 256 interface indexes.
constexpr int kPortSlots = 256;
// Bridges listed at most.
constexpr int kMaxBridges = 32;
// Names compared by br_is_interface_in_bridge.
constexpr int kMaxPortsCompared = 64;
// A forwarding table read that keeps changing under us is given up after this many tries.
constexpr int kFdbAttempts = 10;

static_assert(sizeof(__fdb_entry) == 16, "the kernel's forwarding entry is 16 bytes");

int dev_private(const UniqueFd &s, const char *brname, unsigned long *args) {
    ifreq ifr = make_ifreq(brname);
    ifr.ifr_data = reinterpret_cast<char *>(args);
    return ioctl(s.get(), SIOCDEVPRIVATE, &ifr);
}

unsigned long ptr_arg(const void *p) { return reinterpret_cast<unsigned long>(p); }

// Adds or removes a bridge by name with the deviceless command.
int bridge_command(const UniqueFd &s, unsigned long cmd, const char *brname) {
    char name[IFNAMSIZ];
    memset(name, 0, sizeof name);
    copy_name(name, brname, sizeof name);
    unsigned long args[3] = {cmd, ptr_arg(name), 0};
    return ioctl(s.get(), SIOCGIFBR, args);
}

int port_index(const UniqueFd &s, const char *ifname) {
    ifreq ifr = make_ifreq(ifname);
    if (ioctl(s.get(), SIOCGIFINDEX, &ifr) != 0) return -1;
    return ifr.ifr_ifindex;
}

// Name of interface ifindex into name[IFNAMSIZ]; false when the kernel does not know it.
bool index_name(const UniqueFd &s, int32_t ifindex, char *name) {
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_ifindex = ifindex;
    if (ioctl(s.get(), SIOCGIFNAME, &ifr) != 0) return false;
    copy_name(name, ifr.ifr_name, IFNAMSIZ);
    return true;
}

int read_port_table(const UniqueFd &s, const char *brname, int32_t (&table)[kPortSlots]) {
    memset(table, 0, sizeof table);
    unsigned long args[4] = {BRCTL_GET_PORT_LIST, ptr_arg(table), 0, 0};
    return dev_private(s, brname, args);
}

int add_port(const char *brname, const char *ifname, bool bring_up) {
    UniqueFd s = ioctl_socket();
    if (!s) return -1;
    const int ifindex = port_index(s, ifname);
    if (ifindex < 0) return -1;
    unsigned long args[4] = {BRCTL_ADD_IF, static_cast<unsigned long>(ifindex), 0, 0};
    if (dev_private(s, brname, args) != 0) return -1;
    if (!bring_up) return 0;
    ifreq ifr = make_ifreq(ifname);
    if (ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return -1;
    if (ifr.ifr_flags & IFF_UP) return 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(s.get(), SIOCSIFFLAGS, &ifr) == 0) return 0;
    // A port that cannot carry traffic is no use in the bridge.
    unsigned long del[4] = {BRCTL_DEL_IF, static_cast<unsigned long>(ifindex), 0, 0};
    dev_private(s, brname, del);
    return -1;
}

}  // namespace
}  // namespace ruz

using namespace ruz;

extern "C" {

RUZ_EXPORT int br_create(const char *brname) {
    UniqueFd s = ioctl_socket();
    if (!s) return -1;
    if (bridge_command(s, BRCTL_ADD_BRIDGE, brname) != 0 && errno != EEXIST) return -1;
    return 0;
}

RUZ_EXPORT int br_delete(const char *brname) {
    UniqueFd s = ioctl_socket();
    if (!s) return -1;
    ifreq ifr = make_ifreq(brname);
    if (ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return errno == ENODEV ? 0 : -1;
    if (ifr.ifr_flags & IFF_UP) {
        // The kernel refuses to delete a bridge that is up.
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
        if (ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) return -1;
    }
    return bridge_command(s, BRCTL_DEL_BRIDGE, brname) == 0 ? 0 : -1;
}

RUZ_EXPORT int br_set_forward_delay(const char *brname, unsigned long delay) {
    UniqueFd s = ioctl_socket();
    if (!s) return -1;
    unsigned long args[4] = {BRCTL_SET_BRIDGE_FORWARD_DELAY, delay, 0, 0};
    return dev_private(s, brname, args) == 0 ? 0 : -1;
}

RUZ_EXPORT int br_add_if(const char *brname, const char *ifname) { return add_port(brname, ifname, true); }

RUZ_EXPORT int br_add_if_no_up(const char *brname, const char *ifname) { return add_port(brname, ifname, false); }

RUZ_EXPORT int br_del_if(const char *brname, const char *ifname) {
    UniqueFd s = ioctl_socket();
    if (!s) return -1;
    const int ifindex = port_index(s, ifname);
    if (ifindex < 0) return -1;
    unsigned long args[4] = {BRCTL_DEL_IF, static_cast<unsigned long>(ifindex), 0, 0};
    return dev_private(s, brname, args) == 0 ? 0 : -1;
}

RUZ_EXPORT int br_is_bridge(const char *name) {
    UniqueFd s = ioctl_socket();
    if (!s) return -1;
    int32_t table[kPortSlots];
    // The kernel answers with the size of the port table it wrote.
    return read_port_table(s, name, table) >= 0 ? 1 : 0;
}

RUZ_EXPORT int br_get_interfaces(const char *brname, char **names, int size) {
    UniqueFd s = ioctl_socket();
    if (!s) return -1;
    int32_t table[kPortSlots];
    const int rc = read_port_table(s, brname, table);
    if (rc < 0) return rc;
    int n = 0;
    for (int i = 0; i < kPortSlots && n < size; i++) {
        char name[IFNAMSIZ];
        if (table[i] == 0 || !index_name(s, table[i], name)) continue;
        char *copy = slab_dstrdup(name, __FILE__, __LINE__);
        if (copy) names[n++] = copy;
    }
    return n;
}

RUZ_EXPORT int br_get_list(char **names, int size) {
    UniqueFd s = ioctl_socket();
    if (!s) return -1;
    int32_t table[kMaxBridges];
    memset(table, 0, sizeof table);
    unsigned long args[3] = {BRCTL_GET_BRIDGES, ptr_arg(table), kMaxBridges};
    const int found = ioctl(s.get(), SIOCGIFBR, args);
    if (found < 0) return -1;
    int n = 0;
    for (int step = 0; step < found && step < size && step < kMaxBridges; step++) {
        char name[IFNAMSIZ];
        if (table[step] == 0 || !index_name(s, table[step], name)) continue;
        char *copy = slab_dstrdup(name, __FILE__, __LINE__);
        if (copy) names[n++] = copy;
    }
    return n;
}

RUZ_EXPORT int br_is_interface_in_bridge(const char *brname, const char *ifname) {
    if (br_is_bridge(brname) != 1) return 0;
    char *names[kMaxPortsCompared];
    const int n = br_get_interfaces(brname, names, kMaxPortsCompared);
    int found = 0;
    for (int i = 0; i < n; i++) {
        if (strcmp(names[i], ifname) == 0) found = 1;
        slab_cbcontext_free(names[i], __FILE__, __LINE__);
    }
    return found;
}

RUZ_EXPORT int br_get_forward_entries(const char *brname, br_forward_entry *entries, unsigned long offset, int max) {
    UniqueFd s = ioctl_socket();
    if (!s) return -1;
    int32_t table[kPortSlots];
    if (read_port_table(s, brname, table) < 0) return -1;
    if (max <= 0) return 0;
    auto *buf = static_cast<__fdb_entry *>(slab_dcalloc(static_cast<size_t>(max), sizeof(__fdb_entry), __FILE__, __LINE__));
    if (!buf) return -1;
    unsigned long args[4] = {BRCTL_GET_FDB_ENTRIES, ptr_arg(buf), static_cast<unsigned long>(max), offset};
    int rc = -1;
    for (int attempt = 1; attempt <= kFdbAttempts; attempt++) {
        rc = dev_private(s, brname, args);
        // EAGAIN: the table changed while the kernel walked it.
        if (rc >= 0 || errno != EAGAIN) break;
        if (attempt < kFdbAttempts) sleep(0);
    }
    for (int i = 0; i < rc; i++) {
        entries[i] = fdb_entry_from_kernel(buf[i]);
        const uint16_t port = entries[i].port_no;
        // A port the table does not know, or whose name cannot be read, leaves the name empty.
        if (port >= 1 && port < kPortSlots && table[port] != 0) index_name(s, table[port], entries[i].ifname);
    }
    slab_cbcontext_free(buf, __FILE__, __LINE__);
    return rc;
}

}  // extern "C"
