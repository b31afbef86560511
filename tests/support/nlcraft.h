// Crafted route and generic netlink messages for the tests, built with the library's own builder.
#pragma once

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include <linux/genetlink.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include "nl/nlmsg.h"

namespace nlcraft {

using Bytes = std::vector<uint8_t>;

class Msg {
public:
    Msg(uint16_t type, uint16_t flags = 0, uint32_t seq = 0, uint32_t pid = 0)
        : buf_(4096), b_(buf_, type, flags, seq, pid) {}
    template <class T>
    Msg &body(const T &family) {
        b_.put_body(&family, sizeof family);
        return *this;
    }
    Msg &attr(uint16_t type, const void *data, size_t len) {
        b_.put_attr(type, data, len);
        return *this;
    }
    template <class T>
    Msg &put(uint16_t type, const T &v) {
        b_.put(type, v);
        return *this;
    }
    Msg &str(uint16_t type, const char *s) {
        b_.put_string(type, s);
        return *this;
    }
    // A nested attribute: begin returns where it starts, end closes it.
    size_t begin(uint16_t type) { return b_.begin_nest(type); }
    Msg &end(size_t at) {
        b_.end_nest(at);
        return *this;
    }
    Bytes bytes() const {
        auto s = b_.bytes();
        return Bytes(s.begin(), s.end());
    }

private:
    std::vector<uint8_t> buf_;
    ruz::nl::MsgBuilder b_;
};

inline Bytes link(uint16_t type, int ifindex, const char *name, uint32_t flags, bool wireless = false) {
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = ifindex;
    ifi.ifi_flags = flags;
    Msg m(type);
    m.body(ifi);
    if (name) m.str(IFLA_IFNAME, name);
    if (wireless) m.put(IFLA_WIRELESS, uint32_t{0});
    return m.bytes();
}

inline Bytes addr4(uint16_t type, int ifindex, const char *local, uint8_t prefixlen, const char *label = nullptr,
                   const char *broadcast = nullptr, uint8_t flags = IFA_F_PERMANENT) {
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = prefixlen;
    ifa.ifa_flags = flags;
    ifa.ifa_index = static_cast<uint32_t>(ifindex);
    uint32_t a = inet_addr(local);
    Msg m(type);
    m.body(ifa).put(IFA_ADDRESS, a).put(IFA_LOCAL, a);
    if (broadcast) m.put(IFA_BROADCAST, static_cast<uint32_t>(inet_addr(broadcast)));
    if (label) m.str(IFA_LABEL, label);
    return m.bytes();
}

inline Bytes addr6(uint16_t type, int ifindex, const char *address, uint8_t prefixlen, uint32_t preferred = 0,
                   uint32_t valid = 0, bool cacheinfo = true) {
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET6;
    ifa.ifa_prefixlen = prefixlen;
    ifa.ifa_flags = IFA_F_PERMANENT;
    ifa.ifa_index = static_cast<uint32_t>(ifindex);
    uint8_t a[16];
    inet_pton(AF_INET6, address, a);
    Msg m(type);
    m.body(ifa).attr(IFA_ADDRESS, a, 16);
    if (cacheinfo) {
        ifa_cacheinfo ci{};
        ci.ifa_prefered = preferred;
        ci.ifa_valid = valid;
        m.put(IFA_CACHEINFO, ci);
    }
    return m.bytes();
}

// A route of the cache's families: destination (null: none, a default route), prefix length,
// table and output interface (0: no RTA_OIF), metric, gateway (null: none), route type and
// protocol.
inline Bytes route4(uint16_t type, const char *dst, int len, uint8_t table, int oif = 0, uint32_t metric = 0,
                    const char *gateway = nullptr, uint8_t rtn = RTN_UNICAST, uint8_t protocol = RTPROT_BOOT) {
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    rt.rtm_dst_len = static_cast<uint8_t>(len);
    rt.rtm_table = table;
    rt.rtm_protocol = protocol;
    rt.rtm_type = rtn;
    Msg m(type);
    m.body(rt);
    if (dst) m.put(RTA_DST, static_cast<uint32_t>(inet_addr(dst)));
    if (gateway) m.put(RTA_GATEWAY, static_cast<uint32_t>(inet_addr(gateway)));
    if (oif) m.put(RTA_OIF, oif);
    if (metric) m.put(RTA_PRIORITY, metric);
    return m.bytes();
}
inline Bytes route6(uint16_t type, const uint8_t *dst, int len, uint8_t table, int oif = 0) {
    rtmsg rt{};
    rt.rtm_family = AF_INET6;
    rt.rtm_dst_len = static_cast<uint8_t>(len);
    rt.rtm_table = table;
    rt.rtm_protocol = RTPROT_BOOT;
    rt.rtm_type = RTN_UNICAST;
    Msg m(type);
    m.body(rt);
    if (dst) m.attr(RTA_DST, dst, 16);
    if (oif) m.put(RTA_OIF, oif);
    return m.bytes();
}

// NLMSG_ERROR carrying the request header (seq, pid, type) and error (0 = acknowledgement).
inline Bytes error(uint32_t seq, uint32_t pid, int err, uint16_t flags = 0, uint16_t request_type = RTM_NEWADDR) {
    nlmsgerr e{};
    e.error = err;
    e.msg.nlmsg_len = 16;
    e.msg.nlmsg_type = request_type;
    e.msg.nlmsg_seq = seq;
    e.msg.nlmsg_pid = pid;
    Msg m(NLMSG_ERROR, flags, seq, pid);
    m.body(e);
    return m.bytes();
}

// The end of a dump: error is the kernel's result of it (0, or minus an errno when it was cut
// short); flags may add NLM_F_DUMP_INTR (the tables changed while they were dumped).
inline Bytes done(uint32_t seq, uint32_t pid, int32_t error = 0, uint16_t flags = 0) {
    Msg m(NLMSG_DONE, static_cast<uint16_t>(NLM_F_MULTI | flags), seq, pid);
    m.body(error);
    return m.bytes();
}

// A multicast group of a generic netlink family announcement; id 0: the group carries no id.
struct GenlGroup {
    const char *name;
    uint32_t id;
};

// A controller message about a family (CTRL_CMD_NEWFAMILY or CTRL_CMD_DELFAMILY) with its five
// attributes, less the one of type omit, and its multicast groups.
inline Bytes genl_family(uint8_t cmd, uint16_t id, const char *name, std::initializer_list<GenlGroup> groups = {},
                         uint16_t omit = 0, uint32_t version = 1, uint32_t maxattr = 7) {
    genlmsghdr g{};
    g.cmd = cmd;
    g.version = 2;
    Msg m(GENL_ID_CTRL);
    m.body(g);
    if (omit != CTRL_ATTR_FAMILY_ID) m.put(CTRL_ATTR_FAMILY_ID, id);
    if (omit != CTRL_ATTR_FAMILY_NAME) m.str(CTRL_ATTR_FAMILY_NAME, name);
    if (omit != CTRL_ATTR_VERSION) m.put(CTRL_ATTR_VERSION, version);
    if (omit != CTRL_ATTR_HDRSIZE) m.put(CTRL_ATTR_HDRSIZE, uint32_t{0});
    if (omit != CTRL_ATTR_MAXATTR) m.put(CTRL_ATTR_MAXATTR, maxattr);
    if (groups.size()) {
        size_t list = m.begin(CTRL_ATTR_MCAST_GROUPS);
        uint16_t n = 0;
        for (const GenlGroup &gr : groups) {
            size_t one = m.begin(++n);
            if (gr.name) m.str(CTRL_ATTR_MCAST_GRP_NAME, gr.name);
            if (gr.id) m.put(CTRL_ATTR_MCAST_GRP_ID, gr.id);
            m.end(one);
        }
        m.end(list);
    }
    return m.bytes();
}

// A message of a generic netlink family: its header and command, no attributes.
inline Bytes genl_msg(uint16_t family, uint8_t cmd, uint32_t seq = 0, uint16_t flags = 0) {
    genlmsghdr g{};
    g.cmd = cmd;
    Msg m(family, flags, seq, 0);
    m.body(g);
    return m.bytes();
}

// Several messages in one datagram.
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace nlcraft
