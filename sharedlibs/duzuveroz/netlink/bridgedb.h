// Bridge forwarding and multicast database records of the cache and their watcher contexts
// (bridgedb.cpp).
#pragma once

#include <ruzovivirevo/netlink.h>

#include "netlink/ctx.h"
#include "netlink/watcher.h"

// Watcher contexts: magic and list link first, as every guarded record of the engine.
inline constexpr int kFdbCtxLine = __LINE__ + 1;
struct netlink_br_fdb_ctx {
    uint32_t magic;
    netlink_br_fdb_ctx *next;
    uint16_t active;
    uint32_t bridge_filter;  // 0 = any
    uint32_t port_filter;    // 0 = any
    void *user;
    br_fdb_watch_fn entry_added, entry_deleted;
    uint8_t exited;  // exit called during a notification; freed when it ends
};

inline constexpr int kMdbCtxLine = __LINE__ + 1;
struct netlink_br_mdb_ctx {
    uint32_t magic;
    netlink_br_mdb_ctx *next;
    uint16_t active;
    uint32_t bridge_filter;
    uint32_t port_filter;
    uint32_t family_filter;  // 0 = any
    void *user;
    br_mdb_watch_fn entry_added, entry_deleted;
    uint8_t exited;
};

namespace ruz {

inline constexpr RecordType kFdbCtx{"netlink_br_fdb_ctx_validate",
                                    "netlink: netlink_br_fdb_ctx magic overwritten 0x%lx: %s", kFdbCtxLine};
inline constexpr RecordType kMdbCtx{"netlink_br_mdb_ctx_validate",
                                    "netlink: netlink_br_mdb_ctx magic overwritten 0x%lx: %s", kMdbCtxLine};

// Database watchers hear the entries their filters pass (0: any); each callback gets the bridge
// name, the port name, the entry and the watcher's user pointer.
struct BridgeWatcherKind : WatcherKindBase {
    static bool passes(const netlink_br_fdb_ctx &w, const rtm_fdb_info &e) {
        return (!w.bridge_filter || w.bridge_filter == e.master) && (!w.port_filter || w.port_filter == e.ifindex);
    }
    static bool passes(const netlink_br_mdb_ctx &w, const rtm_mdb_info &e) {
        return (!w.bridge_filter || w.bridge_filter == e.bridge) && (!w.port_filter || w.port_filter == e.port) &&
               (!w.family_filter || w.family_filter == e.group.family);
    }
    template <class W, class Info>
    static bool hears(const W &w, const char *, const char *, const Info *e) {
        return passes(w, *e);
    }
    template <class W, class Fn, class Info>
    static void deliver(const W &w, Fn fn, const char *bridge, const char *port, const Info *e) {
        fn(bridge, port, e, w.user);
    }
};
template <>
struct WatcherKind<netlink_br_fdb_ctx> : BridgeWatcherKind {
    static constexpr const RecordType &type = kFdbCtx;
};
template <>
struct WatcherKind<netlink_br_mdb_ctx> : BridgeWatcherKind {
    static constexpr const RecordType &type = kMdbCtx;
};

// Beside the public part, what else the kernel tells forwarding entries apart by: the VLAN, whose
// table the entry is in (the bridge's, NTF_MASTER, or the port device's own, NTF_SELF) and, on
// VXLAN ports, the remote destination and VNI.
struct rtm_fdb : rtm_call {
    rtm_fdb_info pub;
    uint16_t vlan;    // NDA_VLAN, 0 when absent
    uint8_t owner;    // ndm_flags & (NTF_SELF | NTF_MASTER)
    uint8_t dst_len;  // bytes of NDA_DST: 0, 4 or 16
    uint8_t dst[16];
    uint32_t vni;     // NDA_VNI, 0 when absent
    uint32_t mark;    // generation that last confirmed it (ctx.h)
};
inline constexpr RecordType kRtmFdb{"rtm_fdb_validate", "netlink: rtm_fdb magic overwritten 0x%lx: %s", __LINE__};
struct rtm_mdb : rtm_call {
    rtm_mdb_info pub;
    uint16_t vid;  // br_mdb_entry vid: 0 for the entry without a VLAN
    uint32_t mark;
};
inline constexpr RecordType kRtmMdb{"rtm_mdb_validate", "netlink: rtm_mdb magic overwritten 0x%lx: %s", __LINE__};

}  // namespace ruz
