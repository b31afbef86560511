// Ethernet test frames and a veth pair in the test's own namespace: crafted frames (tags, IPv4 with
// UDP or TCP, fragments), a raw sender bound to one end, and a collector for packet socket
// receive callbacks.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <ruzovivirevo/packetsock.h>

#include "ruztest.h"

namespace ethframes {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// A frame from 02:00:00:00:00:<id> to 02:00:00:00:01:01 (nobody's address: the receiving kernel
// leaves it alone), behind the given (TPID, TCI) tags, padded to at least 60 bytes.
inline Bytes frame(uint8_t id, const std::vector<std::pair<uint16_t, uint16_t>> &tags, uint16_t type,
                   const Bytes &payload) {
    Bytes b = {0x02, 0x00, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, id};
    for (const auto &t : tags) {
        put16(b, t.first);
        put16(b, t.second);
    }
    put16(b, type);
    b.insert(b.end(), payload.begin(), payload.end());
    if (b.size() < 60) b.resize(60, 0);
    return b;
}

// The id a frame() carries.
inline uint8_t frame_id(const Bytes &b) { return b.size() > 11 ? b[11] : 0; }

// An IPv4 packet: proto, the flags-and-offset word, ihl in 32-bit words (5 or more), then 8 bytes
// of transport header with destination port dport, then filler.
inline Bytes ipv4(uint8_t proto, uint16_t frag, int ihl, uint16_t dport, size_t filler = 16) {
    Bytes b = {static_cast<uint8_t>(0x40 | ihl), 0, 0, 0, 0, 1};
    put16(b, frag);
    b.push_back(64);
    b.push_back(proto);
    b.insert(b.end(), {0, 0, 10, 0, 0, 1, 10, 0, 0, 2});
    for (int i = 5; i < ihl; ++i) b.insert(b.end(), {1, 1, 1, 0});  // NOP options
    put16(b, 1000);
    put16(b, dport);
    b.insert(b.end(), {0, 8, 0, 0});
    b.resize(b.size() + filler, 0x5A);
    const uint16_t total = static_cast<uint16_t>(b.size());
    b[2] = static_cast<uint8_t>(total >> 8);
    b[3] = static_cast<uint8_t>(total);
    return b;
}

// The frame as a receiver sees it once the kernel took its outer tag off.
inline Bytes strip_outer_tag(const Bytes &b) {
    Bytes r(b.begin(), b.begin() + 12);
    r.insert(r.end(), b.begin() + 16, b.end());
    return r;
}

inline bool has_outer_tag(const Bytes &b) {
    const uint16_t t = static_cast<uint16_t>(b[12] << 8 | b[13]);
    return t == 0x8100 || t == 0x88A8;
}

inline int ifindex(const char *name) { return static_cast<int>(if_nametoindex(name)); }

// A raw packet socket that only sends, bound to one interface.
class Sender {
public:
    explicit Sender(const char *ifname) {
        fd_ = socket(AF_PACKET, SOCK_RAW, 0);
        EXPECT_GE(fd_, 0);
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_ifindex = ifindex(ifname);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&sll), sizeof sll), 0) << ifname;
    }
    ~Sender() { close(fd_); }
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;
    void send(const Bytes &b) const {
        EXPECT_EQ(::send(fd_, b.data(), b.size(), 0), static_cast<ssize_t>(b.size())) << std::strerror(errno);
    }

private:
    int fd_ = -1;
};

// Whether the kernel has finished bringing name up: operationally up, and its queueing discipline
// attached. Until then (the link watcher runs later, and late on a busy machine) a frame sent on
// it is dropped without an error.
inline bool link_ready(const std::string &name) {
    const nlohmann::json l = ruztest::ip_json("link show dev " + name);
    return l.size() == 1 && l[0].value("operstate", "") == "UP" && l[0].value("qdisc", "noop") != "noop";
}

// Makes veth pair a <-> b, IPv6 off (no neighbour discovery or router solicitations of the kernel's
// own), both ends up with the given MTU and ready to carry frames.
inline void make_veth(const std::string &a, const std::string &b, int mtu = 1500) {
    ruztest::sh_ok("echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6; "
                   "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6");
    ruztest::sh_ok("ip link add " + a + " mtu " + std::to_string(mtu) + " type veth peer name " + b + " mtu " +
                   std::to_string(mtu));
    ruztest::sh_ok("ip link set " + a + " up && ip link set " + b + " up");
    EXPECT_TRUE(ruztest::pump_until([&] { return link_ready(a) && link_ready(b); }, 30000))
        << a << " or " << b << " not ready";
}

inline void del_veth(const std::string &a) { ruztest::sh("ip link del " + a + " 2>/dev/null"); }

// Receive side: every packet a packet socket delivers, with where its data sat in the buffer.
struct Collector {
    std::vector<Bytes> frames;
    std::vector<long> headroom;
    int closes = 0;

    static Collector *of(csock *s) { return static_cast<Collector *>(packetsock_get_userdata(s)); }
    static void recv(csock *s, Packet *p) {
        Collector *c = of(s);
        c->frames.emplace_back(p->data, p->data + p->len);
        c->headroom.push_back(p->data - p->buf);
        PacketFree(p);
    }
    // A socket whose collector is gone (user data null) still closes quietly.
    static void close(csock *s, const char *) {
        if (Collector *c = of(s)) c->closes++;
    }
};

// Bytes waiting in the kernel for the socket (0: none).
inline int waiting(const csock *s) {
    int n = 0;
    return ioctl(s->fd, FIONREAD, &n) == 0 ? n : -1;
}

}  // namespace ethframes
