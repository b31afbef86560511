// tun/tap openers against the kernel in the test's own namespace: the device as `ip -j` sees it,
// packets the kernel routes into it, packets written into it reaching a local socket, the fallback
// device path and the failure texts; the ATM openers' failure path (no ATM here).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <ruzovivirevo/packetsock.h>
#include <ulkcsock.h>

#include "ruztest.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> g_packets;
int g_closes = 0;

void on_recv(csock *, Packet *p) {
    g_packets.emplace_back(p->data, p->data + p->len);
    PacketFree(p);
}
void on_close(csock *, const char *) { g_closes++; }

uint32_t ip(const char *text) { return inet_addr(text); }

void put16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// An IPv4 UDP datagram (UDP checksum 0: none) from src to dst:dport with payload.
Bytes udp4(const char *src, const char *dst, uint16_t dport, const std::string &payload) {
    Bytes b = {0x45, 0};
    put16(b, static_cast<uint16_t>(20 + 8 + payload.size()));
    put16(b, 1);
    put16(b, 0x4000);
    b.push_back(64);
    b.push_back(17);
    put16(b, 0);
    const uint32_t s = ip(src), d = ip(dst);
    b.insert(b.end(), reinterpret_cast<const uint8_t *>(&s), reinterpret_cast<const uint8_t *>(&s) + 4);
    b.insert(b.end(), reinterpret_cast<const uint8_t *>(&d), reinterpret_cast<const uint8_t *>(&d) + 4);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    b[10] = static_cast<uint8_t>(~sum >> 8);
    b[11] = static_cast<uint8_t>(~sum);
    put16(b, 4000);
    put16(b, dport);
    put16(b, static_cast<uint16_t>(8 + payload.size()));
    put16(b, 0);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes pi_header(uint16_t proto) { return {0, 0, static_cast<uint8_t>(proto >> 8), static_cast<uint8_t>(proto)}; }

Packet *packet_of(const Bytes &b) {
    Packet *p = PacketMalloc(static_cast<int>(b.size()));
    memcpy(p->data, b.data(), b.size());
    return p;
}

// A UDP socket bound to addr:port, non-blocking.
int udp_bound(const char *addr, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip(addr);
    a.sin_port = htons(port);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
    return fd;
}

// The first datagram that reaches socket fd while the loop runs (empty when none does in time).
std::string receive_one(int fd) {
    std::string got;
    ruztest::pump_until([&] {
        char buf[64];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) got.assign(buf, static_cast<size_t>(n));
        return !got.empty();
    });
    return got;
}

void send_udp(const char *dst, uint16_t port, const std::string &payload) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip(dst);
    a.sin_port = htons(port);
    EXPECT_EQ(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a),
              ssize_t(payload.size()))
        << strerror(errno);
    close(fd);
}

using Opener = csock *(*)(const char *, uint32_t, uint32_t, int, packetsock_recv_fn, packetsock_close_fn);

class Tun : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        g_packets.clear();
        g_closes = 0;
        packets_at_start_ = PacketsAllocated();
    }
    void TearDown() override {
        for (csock *s : open_) csock_fastclose(s);
        ruztest::pump_for(0);
        EXPECT_EQ(PacketsAllocated(), packets_at_start_);
    }
    csock *keep(csock *s) {
        if (s) open_.push_back(s);
        return s;
    }
    std::vector<csock *> open_;
    int packets_at_start_ = 0;
    ruztest::LogCapture log_;
};

// Each opener makes its device up, with address, netmask, broadcast and queue length (at least 10).
TEST_F(Tun, EachOpenerMakesItsDeviceUpWithAddressAndQueueLength) {
    struct Case {
        const char *name;
        Opener open;
        int qlen, want_qlen;
        const char *addr;  // null: neither address nor netmask
        const char *kind;  // link type ip reports
    };
    const Case cases[] = {
        {"rtap0", packetsock_open_tap, 0, 10, "10.9.1.1", "ether"},
        {"rtap2", packetsock_open_tap, 1000, 1000, "10.9.7.1", "ether"},
        {"rtun0", packetsock_open_tun, 5, 10, "10.9.2.1", "none"},
        {"rtunnopi0", packetsock_open_tun_nopi, 1000, 1000, "10.9.3.1", "none"},
        {"rtun1", packetsock_open_tun, 500, 500, nullptr, "none"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        csock *s = keep(c.open(c.name, c.addr ? ip(c.addr) : 0, c.addr ? ip("255.255.255.0") : 0, c.qlen, on_recv,
                               on_close));
        ASSERT_NE(s, nullptr) << log_.joined();
        EXPECT_STREQ(csock_desc(s), c.name);
        const auto link = ruztest::ip_json("link show dev " + std::string(c.name));
        ASSERT_EQ(link.size(), 1u);
        EXPECT_EQ(link[0]["link_type"], c.kind);
        EXPECT_EQ(link[0]["txqlen"], c.want_qlen);
        const auto &flags = link[0]["flags"];
        EXPECT_NE(std::find(flags.begin(), flags.end(), "UP"), flags.end()) << link.dump();
        const auto addr = ruztest::ip_json("-4 addr show dev " + std::string(c.name));
        if (!c.addr) {
            EXPECT_TRUE(addr.empty() || addr[0]["addr_info"].empty()) << addr.dump();
            continue;
        }
        ASSERT_EQ(addr.size(), 1u);
        const auto &info = addr[0]["addr_info"];
        ASSERT_EQ(info.size(), 1u) << addr.dump();
        EXPECT_EQ(info[0]["local"], c.addr);
        EXPECT_EQ(info[0]["prefixlen"], 24);
        // A tun is point-to-point: only the tap gets a broadcast address.
        std::string brd = c.addr;
        brd = brd.substr(0, brd.rfind('.')) + ".255";
        if (std::string(c.kind) == "ether")
            EXPECT_EQ(info[0]["broadcast"], brd);
        else
            EXPECT_FALSE(info[0].contains("broadcast")) << addr.dump();
    }
    // Only the checksum request may be refused by a kernel; nothing else is logged.
    for (const std::string &l : log_.lines()) EXPECT_NE(l.find("TUNSETNOCSUM"), std::string::npos) << l;
}

// Packets the kernel routes into a tun reach the receive callback behind the packet-information
// header (tun) or bare (tun_nopi); packets sent into it reach a local socket.
TEST_F(Tun, TunCarriesIpPacketsBothWays) {
    struct Case {
        const char *name;
        Opener open;
        const char *local, *peer;
        bool pi;
    };
    const Case cases[] = {
        {"rtun2", packetsock_open_tun, "10.9.4.1", "10.9.4.2", true},
        {"rtunnopi2", packetsock_open_tun_nopi, "10.9.5.1", "10.9.5.2", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_packets.clear();
        csock *s = keep(c.open(c.name, ip(c.local), ip("255.255.255.0"), 100, on_recv, on_close));
        ASSERT_NE(s, nullptr) << log_.joined();
        send_udp(c.peer, 7777, "to-the-tun");
        ASSERT_TRUE(ruztest::pump_until([&] {
            for (const Bytes &p : g_packets)
                if (p.size() > 10 && std::string(p.end() - 10, p.end()) == "to-the-tun") return true;
            return false;
        })) << g_packets.size();
        const Bytes &p = g_packets.back();
        const size_t off = c.pi ? 4 : 0;
        if (c.pi) {
            EXPECT_EQ(Bytes(p.begin(), p.begin() + 4), pi_header(0x0800));
        }
        ASSERT_GT(p.size(), off + 20);
        EXPECT_EQ(p[off], 0x45);
        EXPECT_EQ(p[off + 9], 17);
        EXPECT_EQ(Bytes(p.begin() + static_cast<long>(off) + 16, p.begin() + static_cast<long>(off) + 20),
                  (Bytes{10, 9, static_cast<uint8_t>(c.pi ? 4 : 5), 2}));

        const int rx = udp_bound(c.local, 7778);
        Bytes out = c.pi ? pi_header(0x0800) : Bytes{};
        const Bytes dgram = udp4(c.peer, c.local, 7778, "from-the-tun");
        out.insert(out.end(), dgram.begin(), dgram.end());
        EXPECT_EQ(packetsock_send(s, packet_of(out)), 0);
        EXPECT_EQ(receive_one(rx), "from-the-tun");
        close(rx);
    }
}

// A tap carries Ethernet frames behind the packet-information header: the kernel's ARP request
// for a neighbour arrives, and a frame written to the tap's own address reaches a local socket.
TEST_F(Tun, TapCarriesEthernetFramesBothWays) {
    csock *s = keep(packetsock_open_tap("rtap1", ip("10.9.6.1"), ip("255.255.255.0"), 100, on_recv, on_close));
    ASSERT_NE(s, nullptr) << log_.joined();
    send_udp("10.9.6.2", 7777, "needs-arp");
    ASSERT_TRUE(ruztest::pump_until([&] {
        for (const Bytes &p : g_packets)
            if (p.size() >= 4 + 14 && p[16] == 0x08 && p[17] == 0x06) return true;
        return false;
    })) << g_packets.size();
    const Bytes *arp = nullptr;
    for (const Bytes &p : g_packets)
        if (p.size() >= 4 + 14 && p[16] == 0x08 && p[17] == 0x06) arp = &p;
    EXPECT_EQ(Bytes(arp->begin(), arp->begin() + 4), pi_header(0x0806));
    EXPECT_EQ(Bytes(arp->begin() + 4, arp->begin() + 10), Bytes(6, 0xFF));  // broadcast request

    const std::string mac_text = ruztest::ip_json("link show dev rtap1")[0]["address"];
    uint8_t mac[6];
    ASSERT_EQ(sscanf(mac_text.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4],
                     &mac[5]),
              6);
    const int rx = udp_bound("10.9.6.1", 7779);
    Bytes out = pi_header(0x0800);
    out.insert(out.end(), mac, mac + 6);
    for (uint8_t b : std::initializer_list<uint8_t>{0x02, 0x00, 0x00, 0x00, 0x06, 0x02}) out.push_back(b);
    put16(out, 0x0800);
    const Bytes dgram = udp4("10.9.6.2", "10.9.6.1", 7779, "from-the-tap");
    out.insert(out.end(), dgram.begin(), dgram.end());
    EXPECT_EQ(packetsock_send(s, packet_of(out)), 0);
    EXPECT_EQ(receive_one(rx), "from-the-tap");
    close(rx);
}

TEST_F(Tun, RefusedDeviceNameIsReported) {
    EXPECT_EQ(packetsock_open_tun("bad/name", 0, 0, 10, on_recv, on_close), nullptr);
    EXPECT_EQ(log_.count_containing("tun_alloc: bad/name: ioctl(TUNSETIFF) failed"), 1) << log_.joined();
    EXPECT_EQ(packetsock_open_tap("lo", 0, 0, 10, on_recv, on_close), nullptr);
    EXPECT_EQ(log_.count_containing("tun_alloc: lo: ioctl(TUNSETIFF) failed"), 1) << log_.joined();
    EXPECT_EQ(csock_count(), 0);
}

// Without "/dev/net/tun" the opener tries "/dev/misc/net/tun" and names it when that is missing
// too; with only the second node the device is made through it. A private mount namespace (in a
// child process) gets a /dev of its own.
TEST_F(Tun, FallsBackToTheMiscDevicePath) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        csock_exit();
        ruztest::LogCapture log;
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(10);
        if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) _exit(11);
        if (packetsock_open_tun("rtun9", 0, 0, 10, on_recv, on_close) != nullptr) _exit(12);
        if (log.count_containing("tun_alloc: rtun9: open(/dev/misc/net/tun) failed") != 1) _exit(13);
        if (mkdir("/dev/misc", 0755) != 0 || mkdir("/dev/misc/net", 0755) != 0) _exit(14);
        if (mknod("/dev/misc/net/tun", S_IFCHR | 0600, makedev(10, 200)) != 0) _exit(15);
        csock *s = packetsock_open_tun("rtun9", ip("10.9.9.1"), ip("255.255.255.0"), 10, on_recv, on_close);
        if (!s) _exit(16);
        if (ruztest::ip_json("-4 addr show dev rtun9")[0]["addr_info"][0]["local"] != "10.9.9.1") _exit(17);
        csock_fastclose(s);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "failed step " << WEXITSTATUS(st);
}

// No ATM on these machines: the circuit cannot be opened, which is reported once, and the packet
// socket opener gives up before it looks at the encapsulation code.
TEST_F(Tun, AtmCircuitThatCannotBeOpenedIsReported) {
    const int probe = socket(AF_ATMPVC, SOCK_DGRAM, 0);
    if (probe >= 0) {
        close(probe);
        GTEST_SKIP() << "this kernel has ATM; the failure path cannot be shown here";
    }
    EXPECT_EQ(open_atmpvc("pvc0", 0, 35, 1, 1, 0, 0), -1);
    EXPECT_EQ(log_.count_containing("open_atmpvc: pvc0: socket(2) failed"), 1) << log_.joined();
    for (int code : {0, 1, 7}) {
        log_.clear();
        EXPECT_EQ(packetsock_open_atmpvc("pvc1", 8, 35, code, 2, 1000, 0, on_recv, nullptr, on_close), nullptr);
        EXPECT_EQ(log_.count_containing("open_atmpvc: pvc1: socket(2) failed"), 1) << log_.joined();
        EXPECT_EQ(log_.count_containing("illegal encap"), 0);
    }
    EXPECT_EQ(csock_count(), 0);
}

}  // namespace
