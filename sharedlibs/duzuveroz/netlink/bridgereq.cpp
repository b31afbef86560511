// Bridge forwarding entry and multicast group requests.
#include <cstring>

#include <arpa/inet.h>
#include <linux/if_bridge.h>
#include <linux/if_ether.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include "export.h"
#include "netlink/change.h"
#include "nl/nlmsg.h"

namespace ruz {

namespace {

// Turns one exported call into one netlink message that adds or deletes a bridge forwarding entry
// or a multicast group membership. The exports fetch the context and choose message type and
// flags; fdb_modify or bridge_mdb_update then checks the arguments, fills header and attributes in
// a stack buffer, and goes through command_builder and command_send. The checks come before
// command_builder because that call already uses up a sequence number. A return of 0 means the
// request was sent; the kernel's verdict comes later on the command socket.
constexpr size_t kFdbRequestSize = 284;
constexpr size_t kMdbRequestSize = 1048;
// Both structures go into the message byte for byte, so a different layout has to stop the build
// rather than send shifted fields.
static_assert(sizeof(br_port_msg) == 8, "the multicast database message's family header");
static_assert(sizeof(br_mdb_entry) == 28, "the multicast database entry");

// One forwarding entry of a MAC on a bridge port (the kernel's index of the name), of the bridge
// (NTF_MASTER) or of the port itself (NTF_SELF). ifindex, when not 0, is sent as NDA_IFINDEX.
int fdb_modify(netlink_ctx *ctx, uint16_t type, uint16_t extra_flags, const char *port, int master, const uint8_t *mac,
               int permanent, uint32_t ifindex) {
    uint8_t buf[kFdbRequestSize] = {};
    if (!port) {
        errmsg("fdb_modify: port is required");
        return -1;
    }
    ndmsg nd{};
    nd.ndm_family = AF_BRIDGE;
    // This asks the kernel and not the cache, so a port the cache has not heard of yet can still
    // be used. 0 is the failure value, as real indexes start at 1.
    nd.ndm_ifindex = static_cast<int>(if_nametoindex(port));
    if (nd.ndm_ifindex == 0) {
        errmsg("Cannot find device for port %s", port);
        return -1;
    }
    if (!mac) {
        errmsg("fdb_modify: MAC address is required");
        return -1;
    }
    // NUD_NOARP is set either way, which keeps a bridge from ageing the entry out even when
    // permanent is 0.
    nd.ndm_state = static_cast<uint16_t>(NUD_NOARP | (permanent ? NUD_PERMANENT : NUD_REACHABLE));
    nd.ndm_flags = master ? NTF_MASTER : NTF_SELF;
    if (type != RTM_NEWNEIGH && type != RTM_DELNEIGH) return -1;
    nl::MsgBuilder b = command_builder(ctx, buf, type, static_cast<uint16_t>(extra_flags | NLM_F_REQUEST));
    b.put_body(&nd, sizeof nd);
    b.put_attr(NDA_LLADDR, mac, ETH_ALEN);
    if (ifindex) b.put(NDA_IFINDEX, ifindex);
    return command_send(ctx, b, "RTM_NEWNEIGH");
}

// One multicast group membership of a port on a bridge, both found in the cache.
int bridge_mdb_update(netlink_ctx *ctx, uint16_t type, uint16_t extra_flags, int permanent, const char *bridge,
                      const char *port, const inaddr *group) {
    uint8_t buf[kMdbRequestSize] = {};
    br_port_msg bpm{};
    bpm.family = AF_BRIDGE;
    // A null name becomes an empty one, so that the look-up and the log lines below get a string.
    const char *bname = bridge ? bridge : "", *pname = port ? port : "";
    int bi = find_ifindex(ctx, bname);
    if (bi < 0) {
        syserror("Cannot find bridge device %s", bname);
        return -1;
    }
    int pi = find_ifindex(ctx, pname);
    if (pi < 0) {
        syserror("Cannot find device %s", pname);
        return -1;
    }
    bpm.ifindex = static_cast<uint32_t>(bi);
    br_mdb_entry e{};
    e.ifindex = static_cast<uint32_t>(pi);
    e.state = permanent ? MDB_PERMANENT : MDB_TEMPORARY;
    // The union holds an address of either family and proto, in network byte order, tells the
    // kernel which. A null group or another family ends here, before a message is started.
    if (group && group->family == AF_INET) {
        std::memcpy(&e.addr.u.ip4, group->addr, 4);
        e.addr.proto = htons(ETH_P_IP);
    } else if (group && group->family == AF_INET6) {
        std::memcpy(&e.addr.u.ip6, group->addr, 16);
        e.addr.proto = htons(ETH_P_IPV6);
    } else {
        syserror("wrong inaddr");
        return -1;
    }
    // Only the interface look-ups above need the engine: without it the names are unknown, and
    // a command socket closed meanwhile sends nothing (command_send).
    nl::MsgBuilder b = command_builder(ctx, buf, type, static_cast<uint16_t>(extra_flags | NLM_F_REQUEST));
    b.put_body(&bpm, sizeof bpm);
    b.put(MDBA_SET_ENTRY, e);
    return command_send(ctx, b, type == RTM_NEWMDB ? "bridge_mdb_add" : "bridge_mdb_del");
}

}  // namespace

}  // namespace ruz

using namespace ruz;

// NLM_F_EXCL has the kernel refuse an entry that exists already; the refusal arrives with the
// acknowledgement, not in the return value.
extern "C" RUZ_EXPORT int netlink_fdb_add_entry(int master, const char *port, const uint8_t *mac, int permanent) {
    netlink_ctx *ctx = open_ctx(__func__);
    return ctx ? fdb_modify(ctx, RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, port, master, mac, permanent, 0) : -1;
}

// The last argument is ignored: the request goes out as for a permanent entry.
extern "C" RUZ_EXPORT int netlink_fdb_del_entry(int master, const char *port, const uint8_t *mac, int) {
    netlink_ctx *ctx = open_ctx(__func__);
    return ctx ? fdb_modify(ctx, RTM_DELNEIGH, 0, port, master, mac, 1, 0) : -1;
}

// Unlike the forwarding entry calls this does not ask for all three sockets; a closed command
// socket shows up as the -1 of command_send.
extern "C" RUZ_EXPORT int netlink_mdb_add_group(const char *bridge, const char *port, const inaddr *group,
                                                int permanent) {
    netlink_ctx *ctx = netlink_ctx_get();
    return ctx ? bridge_mdb_update(ctx, RTM_NEWMDB, NLM_F_CREATE | NLM_F_EXCL, permanent, bridge, port, group) : -1;
}

// The state goes out as MDB_TEMPORARY, however the membership was added.
extern "C" RUZ_EXPORT int netlink_mdb_del_group(const char *bridge, const char *port, const inaddr *group) {
    netlink_ctx *ctx = netlink_ctx_get();
    return ctx ? bridge_mdb_update(ctx, RTM_DELMDB, 0, 0, bridge, port, group) : -1;
}
