// The packet socket core over socket pairs and loopback UDP: the receive paths, the send results
// and the output queue, closing, and the texts of each failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <ruzovivirevo/packetsock.h>
#include <ulkcsock.h>

#include "packet/packetsock.h"
#include "ruztest.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ruz::packetsock_of;

// What the callbacks saw; reached through the packet socket's user data.
struct Seen {
    std::vector<Bytes> frames;
    // Filled by on_recv_from alone, so an empty vector beside a received frame shows that on_recv
    // was called instead.
    std::vector<uint32_t> fromlen;
    std::vector<int> fromfamily;
    std::vector<Bytes> dropped;             // handed to qdrop
    std::vector<std::pair<int, int>> caps;  // capture hook: (dir, status)
    std::vector<uint32_t> captypes;
    // A counter rather than a flag, so that a second close callback for the same stream is
    // noticed.
    int closes = 0;
    std::string close_desc;
};

// Gives null once TearDown has cleared the user data. on_close checks for that; the other
// callbacks dereference the result and need a live record.
Seen *seen(csock *s) { return static_cast<Seen *>(packetsock_get_userdata(s)); }

// Copies the payload, because the callbacks free the packet right after recording it.
Bytes bytes_of(const Packet *p) { return Bytes(p->data, p->data + p->len); }

// The receiver owns the packet. Without the PacketFree the packet count in TearDown would not
// return to its starting value.
void on_recv(csock *s, Packet *p) {
    seen(s)->frames.push_back(bytes_of(p));
    PacketFree(p);
}

void on_recv_from(csock *s, Packet *p, packetsock_addr *from) {
    Seen *v = seen(s);
    v->frames.push_back(bytes_of(p));
    v->fromlen.push_back(from->len);
    v->fromfamily.push_back(from->addr.ss_family);
    PacketFree(p);
}

// A socket whose record is gone (user data null) still closes quietly.
void on_close(csock *s, const char *desc) {
    if (Seen *v = seen(s)) {
        v->closes++;
        v->close_desc = desc;
    }
}

// The hook only looks at the packet and must not free it: the core goes on to write, queue or drop
// it afterwards.
void on_capture(csock *s, Packet *, int dir, uint32_t type, int status) {
    seen(s)->caps.emplace_back(dir, status);
    seen(s)->captypes.push_back(type);
}

// Unlike the capture hook, the drop hook takes over the packet, so it has to free it.
void on_qdrop(csock *s, Packet *p) {
    seen(s)->dropped.push_back(bytes_of(p));
    PacketFree(p);
}

Packet *make_packet(const Bytes &b) {
    Packet *p = PacketMalloc(static_cast<int>(b.size()));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes. A failed allocation is passed on as null.
    if (p && !b.empty()) memcpy(p->data, b.data(), b.size());
    return p;
}

// Byte i is seed + 7 * i modulo 256, so pattern(3, 1) is 1, 8, 15. Neighbouring bytes differ,
// which exposes a shifted or mixed-up frame that a constant fill would hide.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// An abstract Unix address private to this process.
sockaddr_un abstract(const char *name, socklen_t *len) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The name starts at the second byte; the zero before it makes the address abstract, so no
    // file has to be removed. The process id keeps parallel runs apart.
    snprintf(un.sun_path + 1, sizeof un.sun_path - 1, "%s-%d", name, getpid());
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + strlen(un.sun_path + 1));
    // The length ends with the last character of the name. In an abstract address every counted
    // byte belongs to the name, so passing sizeof un instead would denote a different address.
    return un;
}

// Every test ends with no packet left over and the loop empty.
class PacketsockCore : public ::testing::Test {
protected:
    void SetUp() override {
        // With the signal ignored, a write to a closed peer fails with EPIPE, which the broken
        // pipe test needs; by default it would kill the test process.
        signal(SIGPIPE, SIG_IGN);
        packets_at_start_ = PacketsAllocated();
        streams_at_start_ = csock_count();
    }
    void TearDown() override {
        // Some records lived in the test body: the close callbacks must not reach them.
        for (csock *s : open_) packetsock_set_userdata(s, nullptr);
        // Runs after the loop above has cleared every user data pointer, since on_close would
        // otherwise write into a Seen that went out of scope with the test body.
        for (csock *s : open_) csock_fastclose(s);
        // Gives the loop a turn after the closes and before the packets and streams are counted.
        ruztest::pump_for(0);
        for (int fd : peers_) close(fd);
        EXPECT_EQ(PacketsAllocated(), packets_at_start_);
        EXPECT_EQ(csock_count(), streams_at_start_);
    }
    // A socket pair of the given type; the packet socket gets one end, the test keeps the other.
    int pair(int type, int *peer) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, type, 0, sv), 0);
        *peer = sv[1];
        // The peer's end stays with the test and is closed in TearDown. The returned end passes to
        // the packet socket, so the test must not close it.
        peers_.push_back(sv[1]);
        return sv[0];
    }
    csock *keep(csock *s) {
        EXPECT_NE(s, nullptr);
        if (s) {
            // Points the stream at the fixture's record. A test with a record for each case calls
            // packetsock_set_userdata again afterwards; doing it before keep would be undone here.
            packetsock_set_userdata(s, &seen_);
            open_.push_back(s);
        }
        return s;
    }
    // The stream closed by the library: no longer ours to close.
    void forget(csock *s) { open_.erase(std::remove(open_.begin(), open_.end(), s), open_.end()); }

    Seen seen_;
    ruztest::LogCapture log_;
    // The streams TearDown has to close. One that was closed during the test must be taken out
    // with forget, or it would be closed a second time.
    std::vector<csock *> open_;
    std::vector<int> peers_;
    int packets_at_start_ = 0;
    int streams_at_start_ = 0;
};

// Does not block. The result is empty when nothing is waiting and also when recv fails, so callers
// can loop until it is empty; a frame longer than max is cut.
Bytes read_peer(int fd, size_t max = 4096) {
    Bytes b(max);
    ssize_t n = recv(fd, b.data(), b.size(), MSG_DONTWAIT);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
}

// Fills the peer's receive side (the peer never reads) so that the next write meets EAGAIN.
void fill(int fd) {
    int small = 1;
    // The kernel raises so small a value to its own minimum, which still leaves a buffer that a
    // few frames fill.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    Bytes b(64, 0xEE);
    // Ends when send returns -1 because nothing more fits. These frames bypass the packet socket
    // and so are absent from its counters, but they lie ahead of whatever it sends later.
    while (send(fd, b.data(), b.size(), MSG_DONTWAIT) > 0) {
    }
}

TEST_F(PacketsockCore, EveryReceivePathDeliversTheFrameAndCountsIt) {
    struct Case {
        const char *name;
        bool with_from;
        bool pktinfo;
        uint32_t fromlen;  // the record's length the receiver gets
    };
    // recvfrom gives the kernel's length of the peer's name (0 below: the peer's own); the recvmsg
    // path says 28 for every family but AF_INET, whatever the kernel reported.
    const Case cases[] = {
        {"read", false, false, 0},
        {"recvfrom", true, false, 0},
        {"recvmsg", true, true, 28},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Seen v;
        int peer;
        int fd = pair(SOCK_DGRAM, &peer);
        // With a sender wanted, both receivers are passed and on_recv_from is the one that gets
        // the frame; the length checks below would fail if on_recv were called.
        csock *s = c.with_from ? packetsock_creat_ex(fd, c.name, 1556, 0, nullptr, on_recv_from, on_recv, on_close, 7)
                               : packetsock_creat(fd, c.name, 1556, nullptr, on_recv, on_close, 7);
        keep(s);
        // Replaces the record set by keep, so every case starts with empty vectors. The record
        // dies with this loop turn while the stream stays open until TearDown.
        packetsock_set_userdata(s, &v);
        // Selects the recvmsg path; without it the choice between read and recvfrom follows from
        // the receiver that was registered.
        s->pktinfo = c.pktinfo;
        socklen_t peerlen;
        sockaddr_un peername = abstract(c.name, &peerlen);
        // An end of a socket pair has no name by itself, so the peer is bound to give the kernel a
        // sender address to report.
        ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr *>(&peername), peerlen), 0);
        // A 0 in the table stands for the bound name's own length, which depends on the process id
        // and cannot be written there.
        const uint32_t want_len = c.fromlen ? c.fromlen : peerlen;
        const Bytes frame = pattern(300, 1);
        ASSERT_EQ(send(peer, frame.data(), frame.size(), 0), 300);
        ASSERT_TRUE(ruztest::pump_until([&] { return !v.frames.empty(); }));
        EXPECT_EQ(v.frames[0], frame);
        if (c.with_from) {
            ASSERT_EQ(v.fromlen.size(), 1u);
            EXPECT_EQ(v.fromlen[0], want_len);
            EXPECT_EQ(v.fromfamily[0], AF_UNIX);
        }
        EXPECT_EQ(s->rx_packets, 1u);
        EXPECT_EQ(s->rx_bytes, 300u);
    }
    EXPECT_EQ(log_.lines().size(), 0u) << log_.joined();
}

// UDP over loopback, IPv4 and IPv6: the packet information of the datagram lands in the stream,
// and the sender's record says 16 for IPv4 and 28 for the rest.
TEST_F(PacketsockCore, RecvmsgOverUdpFillsPacketInformation) {
    struct Case {
        int family;
        int level, option;
        uint32_t fromlen;
    };
    const Case cases[] = {{AF_INET, IPPROTO_IP, IP_PKTINFO, 16}, {AF_INET6, IPPROTO_IPV6, IPV6_2292PKTINFO, 28}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.family);
        Seen v;
        int fd = socket(c.family, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_storage a{};
        socklen_t al;
        if (c.family == AF_INET) {
            auto *in = reinterpret_cast<sockaddr_in *>(&a);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            al = sizeof *in;
        } else {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&a);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            al = sizeof *in6;
        }
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), al) != 0) {
            close(fd);
            ASSERT_EQ(c.family, AF_INET6) << "loopback IPv4 must bind";
            continue;  // a host without IPv6 on lo
        }
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &al), 0);
        const int on = 1;
        ASSERT_EQ(setsockopt(fd, c.level, c.option, &on, sizeof on), 0);
        csock *s = keep(packetsock_creat_ex(fd, "udp", 1556, 0, nullptr, on_recv_from, nullptr, on_close, 0));
        packetsock_set_userdata(s, &v);
        s->pktinfo = 1;

        int tx = socket(c.family, SOCK_DGRAM, 0);
        peers_.push_back(tx);
        const Bytes msg = pattern(40, 9);
        ASSERT_EQ(sendto(tx, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&a), al), 40);
        ASSERT_TRUE(ruztest::pump_until([&] { return !v.frames.empty(); }));
        EXPECT_EQ(v.frames[0], msg);
        EXPECT_EQ(v.fromlen[0], c.fromlen);
        EXPECT_EQ(v.fromfamily[0], c.family);
        EXPECT_EQ(s->pi_family, static_cast<uint32_t>(c.family));
        EXPECT_EQ(s->pi_dst.family, static_cast<uint32_t>(c.family));
        if (c.family == AF_INET) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(&a);
            EXPECT_EQ(s->pi_port, ntohs(in->sin_port));
            EXPECT_EQ(memcmp(s->pi_dst.addr, &in->sin_addr, 4), 0);
        } else {
            const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&a);
            EXPECT_EQ(s->pi_port, ntohs(in6->sin6_port));
            EXPECT_EQ(memcmp(s->pi_dst.addr, &in6->sin6_addr, 16), 0);
        }
        // User-mode qemu hands the packet information on untranslated, so the big-endian guest
        // reads the index byte-swapped; the field is checked natively and on a MIPS kernel.
        if (!ruztest::kUnderQemu) {
            EXPECT_EQ(s->pi_ifindex, 1);  // lo
            if (c.family == AF_INET6) {
                EXPECT_EQ(s->pi_scope, 1u);
            }
        }
    }
    EXPECT_EQ(log_.lines().size(), 0u) << log_.joined();
}

TEST_F(PacketsockCore, UnknownControlMessageIsLoggedAndTheFrameStillDelivered) {
    int peer;
    int fd = pair(SOCK_DGRAM, &peer);
    const int on = 1;
    // Makes the kernel attach a receive time, a control message at SOL_SOCKET level that carries
    // no packet information.
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on), 0);
    csock *s = keep(packetsock_creat(fd, "ts", 1556, nullptr, on_recv, on_close, 0));
    // Control messages reach the core through recvmsg alone; with plain read the timestamp would
    // go unnoticed and nothing would be logged.
    s->pktinfo = 1;
    ASSERT_EQ(send(peer, "abcd", 4, 0), 4);
    ASSERT_TRUE(ruztest::pump_until([&] { return !seen_.frames.empty(); }));
    EXPECT_EQ(seen_.frames[0], (Bytes{'a', 'b', 'c', 'd'}));
    EXPECT_EQ(log_.count("packetsock_handle_one_packet: ts: got cmsg_level " + std::to_string(SOL_SOCKET) +
                         " cmsg_type " + std::to_string(SO_TIMESTAMP) + " ???"),
              1)
        << log_.joined();
}

// A datagram longer than the buffer is cut to the bytes that were received, on every path: the
// receiver never sees bytes that were not written.
TEST_F(PacketsockCore, LongerFrameIsCutToTheBytesReceived) {
    struct Case {
        const char *name;
        bool with_from;
        bool pktinfo;
    };
    // The recvmsg row uses the plain receiver, so this path is also covered without a sender
    // address being asked for.
    const Case cases[] = {{"read", false, false}, {"recvfrom", true, false}, {"recvmsg", false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Seen v;
        int peer;
        int fd = pair(SOCK_DGRAM, &peer);
        // rxsize 100, reserve 4: a 224-byte buffer whose data starts at 68, so 156 bytes of room.
        csock *s = keep(packetsock_creat_ex(fd, c.name, 100, 4, nullptr, c.with_from ? on_recv_from : nullptr,
                                            on_recv, on_close, 0));
        packetsock_set_userdata(s, &v);
        s->pktinfo = c.pktinfo;
        const Bytes frame = pattern(1000, 3);
        ASSERT_EQ(send(peer, frame.data(), frame.size(), 0), 1000);
        // Sent behind the long frame to show that its cut-off tail is gone and does not turn up as
        // the next frame.
        const Bytes small = pattern(120, 5);
        ASSERT_EQ(send(peer, small.data(), small.size(), 0), 120);
        ASSERT_TRUE(ruztest::pump_until([&] { return v.frames.size() == 2; }));
        // The room is 224 - 68 = 156 bytes, so the last 844 of the 1000 are lost; a datagram's
        // rest cannot be read later.
        EXPECT_EQ(v.frames[0], Bytes(frame.begin(), frame.begin() + 156));
        EXPECT_EQ(v.frames[1], small);  // longer than rxsize - reserve, but it fits the buffer
    }
}

TEST_F(PacketsockCore, OneFramePerReadinessReport) {
    int peer;
    csock *s = keep(packetsock_creat(pair(SOCK_DGRAM, &peer), "one", 1556, nullptr, on_recv, on_close, 0));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(send(peer, "x", 1, 0), 1);
    // The direct call returns 1 for the frame it delivered and leaves the other two in the kernel.
    // Each turn of the loop below then takes one more.
    EXPECT_EQ(packetsock_handle_one_packet(s), 1);
    EXPECT_EQ(seen_.frames.size(), 1u);
    csock_select_timeout(100);
    EXPECT_EQ(seen_.frames.size(), 2u);
    csock_select_timeout(100);
    EXPECT_EQ(seen_.frames.size(), 3u);
    EXPECT_EQ(packetsock_handle_one_packet(s), 0);  // nothing to read: EAGAIN, no message
    EXPECT_EQ(log_.lines().size(), 0u) << log_.joined();
}

TEST_F(PacketsockCore, EndOfFileClosesOnceAndFreesTheQueue) {
    int peer;
    // A sequenced-packet pair keeps frame borders like a datagram pair, but the peer's shutdown
    // shows up as a 0-byte read that means end of file.
    int fd = pair(SOCK_SEQPACKET, &peer);
    csock *s = keep(packetsock_creat(fd, "eof", 1556, nullptr, on_recv, on_close, 0));
    packetsock_set_outqueue(s, 10, nullptr);
    int small = 1;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    int queued = 0;
    // Sends until three packets were not written at once. The first ones go straight to the kernel
    // and return 0; the bound of 200 keeps the loop from running on if the buffer never fills.
    for (int i = 0; i < 200 && queued < 3; ++i) {
        if (packetsock_send(s, make_packet(pattern(512, 1))) == 1) ++queued;
    }
    ASSERT_EQ(queued, 3);
    // Proves that the queue really holds packets, without which the equal count at the end would
    // say nothing about freeing them.
    ASSERT_GT(PacketsAllocated(), packets_at_start_);
    // Ends the peer's sending side only, so end of file arrives while packets still wait in the
    // output queue.
    shutdown(peer, SHUT_WR);
    ASSERT_TRUE(ruztest::pump_until([&] { return seen_.closes > 0; }));
    forget(s);
    // Keeps the loop running after the close so that a second callback would have time to appear
    // and raise the count.
    ruztest::pump_for(50);
    EXPECT_EQ(seen_.closes, 1);
    EXPECT_EQ(seen_.close_desc, "eof");
    EXPECT_EQ(PacketsAllocated(), packets_at_start_);
}

// An empty datagram is no end of file: it is dropped and counted, and the socket goes on receiving
// over every receive path. Before, one empty datagram to a UDP port closed the daemon's socket.
TEST_F(PacketsockCore, EmptyDatagramIsDroppedAndTheSocketKeepsReceiving) {
    struct Case {
        const char *name;
        int family;  // AF_INET: loopback UDP; AF_UNIX: a datagram socket pair
        bool with_from;
        bool pktinfo;
    };
    const Case cases[] = {
        {"udp recv", AF_INET, false, false},
        {"udp recvfrom", AF_INET, true, false},
        {"udp recvmsg", AF_INET, true, true},
        {"unix dgram read", AF_UNIX, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Seen v;
        int fd, tx;
        if (c.family == AF_INET) {
            fd = socket(AF_INET, SOCK_DGRAM, 0);
            ASSERT_GE(fd, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t al = sizeof a;
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), al), 0);
            ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &al), 0);
            tx = socket(AF_INET, SOCK_DGRAM, 0);
            ASSERT_GE(tx, 0);
            peers_.push_back(tx);
            // A connected sender can use plain send, so the code below is the same for UDP and for
            // the socket pair.
            ASSERT_EQ(connect(tx, reinterpret_cast<sockaddr *>(&a), al), 0);
            if (c.pktinfo) {
                const int on = 1;
                ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);
            }
        } else {
            fd = pair(SOCK_DGRAM, &tx);
        }
        csock *s = keep(c.with_from ? packetsock_creat_ex(fd, c.name, 1556, 0, nullptr, on_recv_from, nullptr, on_close, 0)
                                    : packetsock_creat(fd, c.name, 1556, nullptr, on_recv, on_close, 0));
        packetsock_set_userdata(s, &v);
        s->pktinfo = c.pktinfo;
        // The empty datagram goes first: receiving "abc" afterwards is the proof that the socket
        // outlived it.
        ASSERT_EQ(send(tx, "", 0, 0), 0);
        ASSERT_EQ(send(tx, "abc", 3, 0), 3);
        // Also stops on a close, so that a stream which ends wrongly is reported by the next check
        // and not by a long wait.
        ASSERT_TRUE(ruztest::pump_until([&] { return !v.frames.empty() || v.closes > 0; }));
        EXPECT_EQ(v.closes, 0);
        ASSERT_EQ(v.frames.size(), 1u);
        EXPECT_EQ(v.frames[0], (Bytes{'a', 'b', 'c'}));
        // The empty datagram has its own counter and is left out of rx_packets, which counts the
        // 3-byte frame alone.
        EXPECT_EQ(packetsock_of(s)->rxempty, 1u);
        EXPECT_EQ(s->rx_packets, 1u);
        EXPECT_GE(csock_fileno(s), 0);
    }
    EXPECT_EQ(log_.lines().size(), 0u) << log_.joined();
}

// A stream descriptor (a pipe, like a tun device read after its end) still ends at a 0-byte read.
TEST_F(PacketsockCore, EndOfFileOfAPipeStillCloses) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The read end now belongs to the packet socket. The write end is not in peers_, so the test
    // closes it itself, and that close produces the end of file.
    csock *s = keep(packetsock_creat(p[0], "pipe", 1556, nullptr, on_recv, on_close, 0));
    ASSERT_EQ(write(p[1], "xy", 2), 2);
    ASSERT_TRUE(ruztest::pump_until([&] { return !seen_.frames.empty(); }));
    close(p[1]);
    ASSERT_TRUE(ruztest::pump_until([&] { return seen_.closes > 0; }));
    forget(s);
    EXPECT_EQ(seen_.closes, 1);
    // Still one frame: the 0-byte read is not handed to the receiver as an empty packet.
    EXPECT_EQ(seen_.frames.size(), 1u);
}

TEST_F(PacketsockCore, SendWritesAtOnceWithCaptureAndCounters) {
    int peer;
    // The last argument is the type that the capture hook is given with each packet; it comes back
    // in captypes below.
    csock *s = keep(packetsock_creat(pair(SOCK_DGRAM, &peer), "tx", 1556, nullptr, on_recv, on_close, 5));
    packetsock_set_rawcapture(s, on_capture);
    const Bytes frame = pattern(200, 2);
    EXPECT_EQ(packetsock_send(s, make_packet(frame)), 0);
    // Read without turning the loop first, which shows that the send wrote the frame before it
    // returned.
    EXPECT_EQ(read_peer(peer), frame);
    // Direction 1 is output and status 0 means the packet was written; packets that were dropped
    // or failed are recorded with status 1.
    EXPECT_EQ(seen_.caps, (std::vector<std::pair<int, int>>{{1, 0}}));
    EXPECT_EQ(seen_.captypes, (std::vector<uint32_t>{5}));
    EXPECT_EQ(s->tx_packets, 1u);
    EXPECT_EQ(s->tx_bytes, 200u);
}

TEST_F(PacketsockCore, SendToAnAddressUsesAndFreesTheSavedCopy) {
    int peer;
    csock *s = keep(packetsock_creat(pair(SOCK_DGRAM, &peer), "to", 1556, nullptr, on_recv, on_close, 0));
    // A named receiver the packet socket's end is not connected to.
    int rx = socket(AF_UNIX, SOCK_DGRAM, 0);
    peers_.push_back(rx);
    socklen_t unlen;
    sockaddr_un un = abstract("ruz-psock-to", &unlen);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&un), unlen), 0);
    packetsock_addr to{};
    to.len = unlen;
    memcpy(&to.addr, &un, unlen);
    // Taken before the send, so an unchanged number afterwards shows that the saved address was
    // freed along with everything else the send allocated.
    const long blocks = slab_blocks_in_use(nullptr);
    EXPECT_EQ(packetsock_send_to(s, make_packet(pattern(30, 4)), &to), 0);
    EXPECT_EQ(read_peer(rx), pattern(30, 4));
    // The given address overrides the connection of the socket pair, so the connected peer must
    // get nothing.
    EXPECT_EQ(read_peer(peer).size(), 0u);
    EXPECT_EQ(slab_blocks_in_use(nullptr), blocks);

    // A destination nobody listens on: the write fails, is logged, the stream is aborted.
    sockaddr_un none = un;
    // Changes the first character of the name and keeps its length, so unlen still fits while no
    // socket is bound to the result.
    none.sun_path[1] = 'X';
    EXPECT_EQ(packetsock_sendto(s, make_packet(pattern(30, 4)), reinterpret_cast<sockaddr *>(&none), unlen), -1);
    EXPECT_EQ(log_.count_containing("to: packetsock_writepkt: write failed: "), 1) << log_.joined();
    // The failed send returns before the close callback has necessarily run, so the loop is turned
    // until it has.
    ASSERT_TRUE(ruztest::pump_until([&] { return seen_.closes == 1; }));
    forget(s);
}

TEST_F(PacketsockCore, FullSocketWithoutQueueDropsAtOnce) {
    int peer;
    int fd = pair(SOCK_DGRAM, &peer);
    csock *s = keep(packetsock_creat(fd, "full", 1556, nullptr, on_recv, on_close, 1));
    packetsock_set_rawcapture(s, on_capture);
    fill(fd);
    // The result 1 means not written but no error: the stream stays open, and the packet is freed
    // here because no queue was set.
    EXPECT_EQ(packetsock_send(s, make_packet(pattern(64, 1))), 1);
    EXPECT_EQ(seen_.caps, (std::vector<std::pair<int, int>>{{1, 1}}));
    EXPECT_EQ(packetsock_of(s)->qcount, 0);
    EXPECT_EQ(log_.lines().size(), 0u) << log_.joined();
}

TEST_F(PacketsockCore, QueueKeepsItsLimitDropsFromTheHeadAndDrainsWhenWritable) {
    int peer;
    int fd = pair(SOCK_DGRAM, &peer);
    csock *s = keep(packetsock_creat(fd, "q", 1556, nullptr, on_recv, on_close, 1));
    packetsock_set_rawcapture(s, on_capture);
    packetsock_set_outqueue(s, 2, on_qdrop);
    fill(fd);
    // The lengths 64, 65 and 66 differ so that the byte count of the queue tells which packets are
    // in it.
    const Bytes a = pattern(64, 10), b = pattern(65, 20), c = pattern(66, 30);
    EXPECT_EQ(packetsock_send(s, make_packet(a)), 1);
    EXPECT_EQ(packetsock_send(s, make_packet(b)), 1);
    // The third packet exceeds the limit of 2, so the oldest, a, is dropped and c takes its place
    // at the end. The send still returns 1, which does not tell queued from dropped.
    EXPECT_EQ(packetsock_send(s, make_packet(c)), 1);
    ruz::packetsock *ps = packetsock_of(s);
    EXPECT_EQ(ps->qcount, 2);
    EXPECT_EQ(ps->qbytes, 65u + 66u);
    EXPECT_EQ(seen_.dropped, std::vector<Bytes>{a});
    // The one record is for the dropped packet a. The packets still queued have no outcome yet and
    // are not captured.
    EXPECT_EQ(seen_.caps, (std::vector<std::pair<int, int>>{{1, 1}}));

    // The peer reads: the queue goes out in order once the descriptor is writable.
    while (!read_peer(peer).empty()) {
    }
    // The loop above removed the filler frames. The queue waits for a turn of the loop, so b is
    // the first frame that can arrive here.
    std::vector<Bytes> got;
    ASSERT_TRUE(ruztest::pump_until([&] {
        // Reading inside the condition empties the peer between turns, so there is room for the
        // next queued packet.
        for (Bytes r = read_peer(peer); !r.empty(); r = read_peer(peer)) got.push_back(r);
        return ps->qcount == 0 && got.size() == 2;
    }));
    EXPECT_EQ(got, (std::vector<Bytes>{b, c}));
    EXPECT_EQ(ps->qbytes, 0u);
    // Counts b and c when they are written; the dropped a and the filler sent directly on the
    // descriptor are not included.
    EXPECT_EQ(s->tx_packets, 2u);
}

TEST_F(PacketsockCore, LoweringTheLimitDropsQueuedPacketsNow) {
    struct Case {
        int limit;
        size_t left;
    };
    // A limit equal to the queue length drops nothing, and a negative one acts like 0.
    const Case cases[] = {{2, 2}, {1, 1}, {0, 0}, {-5, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.limit);
        Seen v;
        int peer;
        int fd = pair(SOCK_DGRAM, &peer);
        csock *s = keep(packetsock_creat(fd, "lower", 1556, nullptr, on_recv, on_close, 0));
        packetsock_set_userdata(s, &v);
        packetsock_set_rawcapture(s, on_capture);
        // No drop hook yet: the call below installs it together with the new limit, and the
        // packets it drops at once already go to that hook.
        packetsock_set_outqueue(s, 3, nullptr);
        fill(fd);
        for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(packetsock_send(s, make_packet(pattern(70, i))), 1);
        packetsock_set_outqueue(s, c.limit, on_qdrop);
        ruz::packetsock *ps = packetsock_of(s);
        EXPECT_EQ(ps->qcount, static_cast<int32_t>(c.left));
        EXPECT_EQ(ps->qbytes, 70u * c.left);
        // With a limit of 1, two packets go. They are the oldest, pattern 0 before pattern 1, and
        // the 70 bytes of the last one remain in qbytes.
        ASSERT_EQ(v.dropped.size(), 3 - c.left);
        for (size_t i = 0; i < v.dropped.size(); ++i) EXPECT_EQ(v.dropped[i], pattern(70, static_cast<uint8_t>(i)));
        // Each dropped packet also passes the capture hook once, in addition to the drop hook.
        EXPECT_EQ(v.caps.size(), 3 - c.left);
    }
}

TEST_F(PacketsockCore, DiscardingTheOutputFreesTheQueueWithoutHooks) {
    int peer;
    int fd = pair(SOCK_DGRAM, &peer);
    csock *s = keep(packetsock_creat(fd, "discard", 1556, nullptr, on_recv, on_close, 0));
    packetsock_set_rawcapture(s, on_capture);
    packetsock_set_outqueue(s, 5, on_qdrop);
    fill(fd);
    for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(packetsock_send(s, make_packet(pattern(70, i))), 1);
    // The queued packets are thrown away with the stream. Unlike drops caused by the limit, they
    // reach neither the capture hook nor the drop hook.
    csock_abort(s, 0);
    ASSERT_TRUE(ruztest::pump_until([&] { return seen_.closes == 1; }));
    forget(s);
    EXPECT_TRUE(seen_.caps.empty());
    EXPECT_TRUE(seen_.dropped.empty());
    EXPECT_EQ(PacketsAllocated(), packets_at_start_);
}

TEST_F(PacketsockCore, PartialWriteIsLoggedAndTheStreamStaysOpen) {
    int peer;
    // A stream socket is needed because it can accept part of a write; a datagram goes out whole
    // or not at all.
    int fd = pair(SOCK_STREAM, &peer);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    csock *s = keep(packetsock_creat(fd, "part", 1556, nullptr, on_recv, on_close, 0));
    packetsock_set_rawcapture(s, on_capture);
    const Bytes big = pattern(200000, 1);
    Packet *p = make_packet(big);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(packetsock_send(s, p), -1);
    ASSERT_EQ(log_.lines().size(), 1u) << log_.joined();
    unsigned written = 0;
    // The split point depends on the kernel, so the number is read from the message and checked to
    // lie strictly between nothing and everything.
    ASSERT_EQ(sscanf(log_.lines()[0].c_str(), "part: packetsock_writepkt: incomplete write (%u of 200000)", &written), 1)
        << log_.lines()[0];
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, 200000u);
    // A packet written in part is captured with status 1, like one that was not written.
    EXPECT_EQ(seen_.caps, (std::vector<std::pair<int, int>>{{1, 1}}));
    ruztest::pump_for(20);
    EXPECT_EQ(seen_.closes, 0);
    EXPECT_GE(s->fd, 0);
}

// Leaves a mark in close_desc and does not touch closes, so the test can tell this handler from
// the ordinary close callback.
void count_epipe(csock *s, const char *desc) {
    seen(s)->close_desc = std::string("epipe:") + desc;
}

TEST_F(PacketsockCore, BrokenPipeClosesOrCallsItsHandlerWithoutMessage) {
    for (bool handler : {false, true}) {
        SCOPED_TRACE(handler);
        Seen v;
        int peer;
        int fd = pair(SOCK_STREAM, &peer);
        csock *s = keep(packetsock_creat(fd, "pipe", 1556, nullptr, on_recv, on_close, 0));
        packetsock_set_userdata(s, &v);
        packetsock_set_rawcapture(s, on_capture);
        if (handler) packetsock_of(s)->on_epipe = count_epipe;
        // Once the peer has shut down its reading side, a write on our end of the stream pair
        // fails with EPIPE.
        shutdown(peer, SHUT_RD);
        EXPECT_EQ(packetsock_send(s, make_packet(pattern(10, 1))), -1);
        EXPECT_EQ(v.caps, (std::vector<std::pair<int, int>>{{1, 1}}));
        ruztest::pump_for(20);
        // The handler takes the place of the close, so the stream stays open and TearDown still
        // has to close it; without a handler the stream is gone and must be forgotten.
        if (handler) {
            EXPECT_EQ(v.close_desc, "epipe:pipe");
            EXPECT_EQ(v.closes, 0);
        } else {
            EXPECT_EQ(v.closes, 1);
            forget(s);
        }
    }
    EXPECT_EQ(log_.lines().size(), 0u) << log_.joined();
}

// A capture hook that closes the stream in the middle of a send; a send from inside the hook then
// finds the packet socket gone.
struct CloseInHook {
    // Starts at a value that the sends in these tests do not return, so the check for -1 fails if
    // the hook was not reached.
    static inline int late_result = 99;
    static void hook(csock *s, Packet *, int, uint32_t, int) {
        Seen *v = seen(s);
        v->caps.emplace_back(1, 0);
        csock_fastclose(s);
        // The send takes over the packet even though it fails, so nothing is freed here; the
        // packet count at the end of the test checks that.
        late_result = packetsock_send(s, make_packet(Bytes(20, 1)));
    }
};

TEST_F(PacketsockCore, SendOnAClosedStreamFailsAndFreesThePacket) {
    int peer;
    csock *s = keep(packetsock_creat(pair(SOCK_DGRAM, &peer), "gone", 1556, nullptr, on_recv, on_close, 0));
    packetsock_set_rawcapture(s, CloseInHook::hook);
    // The outer send still reports 0, although the hook closed the stream while it was running.
    EXPECT_EQ(packetsock_send(s, make_packet(pattern(20, 2))), 0);
    forget(s);
    EXPECT_EQ(CloseInHook::late_result, -1);
    EXPECT_EQ(seen_.closes, 1);
    EXPECT_EQ(log_.count("packetsock_sendto: psock not longer valid"), 1) << log_.joined();
    EXPECT_EQ(PacketsAllocated(), packets_at_start_);
}

TEST_F(PacketsockCore, MisuseAndShortMemoryAreReportedWithTheirTexts) {
    // A failed send frees its packet as well, which the packet count in TearDown confirms.
    EXPECT_EQ(packetsock_send(nullptr, make_packet(Bytes(8, 1))), -1);
    EXPECT_TRUE(log_.has("packetsock_sendto called with NULL socket"));
    EXPECT_EQ(packetsock_handle_one_packet(nullptr), 0);
    EXPECT_TRUE(log_.has("packetsock_handle_one_packet: cbctx not found"));

    int peer;
    int fd = pair(SOCK_DGRAM, &peer);
    // The creation takes over the descriptor even when it fails, so the caller must not close it
    // again after a null return.
    EXPECT_EQ(packetsock_creat(fd, "norecv", 1556, nullptr, nullptr, on_close, 0), nullptr);
    EXPECT_TRUE(log_.has("packetsock_creat: no receive callback"));
    EXPECT_FALSE(fd_is_open(fd));

    struct Case {
        long nth;
        const char *text;
    };
    // Creating a packet socket allocates its own record first and the stream second; failing the
    // first or the second allocation picks the message.
    const Case cases[] = {{1, "packetsock_creat: alloc packetsock failed"}, {2, "packetsock_creat: csock_add_fd failed"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        fd = pair(SOCK_DGRAM, &peer);
        slab_fail_nth(c.nth);
        EXPECT_EQ(packetsock_creat(fd, "nomem", 1556, nullptr, on_recv, on_close, 0), nullptr);
        slab_fail_nth(0);
        EXPECT_TRUE(log_.has(c.text)) << log_.joined();
        EXPECT_FALSE(fd_is_open(fd));
    }

    csock *s = keep(packetsock_creat(pair(SOCK_DGRAM, &peer), "mem", 1556, nullptr, on_recv, on_close, 0));
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    // Made before the failure is armed, so that the allocation which fails is the copy of the
    // address and not the packet.
    Packet *p = make_packet(Bytes(8, 1));
    slab_fail_nth(1);
    EXPECT_EQ(packetsock_sendto(s, p, reinterpret_cast<sockaddr *>(&to), sizeof to), -1);
    slab_fail_nth(0);
    EXPECT_TRUE(log_.has("packetsock_sendto cannot save toaddr"));

    // A failed packet allocation leaves the frame in the kernel for the next report.
    ASSERT_EQ(send(peer, "abc", 3, 0), 3);
    slab_fail_nth(1);
    // The packet is allocated before the descriptor is read, which is why the datagram can still
    // be delivered further down.
    EXPECT_EQ(packetsock_handle_one_packet(s), 0);
    slab_fail_nth(0);
    EXPECT_TRUE(log_.has("mem: packetsock_handle_one_packet: packet alloc failed"));
    ASSERT_TRUE(ruztest::pump_until([&] { return seen_.frames.size() == 1; }));
    EXPECT_EQ(seen_.frames[0], (Bytes{'a', 'b', 'c'}));
}

// An encapsulation step that gives up frees the packet; the send also frees the saved
// destination and fails.
Packet *refuse(csock *, Packet *p, int) {
    // On a null return the caller has no packet left to free, so a step that refuses has to free
    // it here.
    PacketFree(p);
    return nullptr;
}

TEST_F(PacketsockCore, FailingStepsAndRoomAreReportedAndFreeEverything) {
    int peer;
    csock *s = keep(packetsock_creat(pair(SOCK_DGRAM, &peer), "step", 1556, refuse, on_recv, on_close, 0));
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    const long blocks = slab_blocks_in_use(nullptr);
    // Passes an address so that a saved copy exists when the step refuses; the block count on the
    // next line shows whether it was freed.
    EXPECT_EQ(packetsock_sendto(s, make_packet(Bytes(8, 1)), reinterpret_cast<sockaddr *>(&to), sizeof to), -1);
    EXPECT_EQ(slab_blocks_in_use(nullptr), blocks);
    EXPECT_TRUE(log_.has("step: packetsock_sendto: packet trim failed")) << log_.joined();
    ASSERT_EQ(send(peer, "abc", 3, 0), 3);
    // The same step runs on received packets: the frame is read, refused and freed, and the
    // receiver is not called.
    EXPECT_EQ(packetsock_handle_one_packet(s), 0);
    EXPECT_TRUE(log_.has("step: packetsock_handle_one_packet: packet trim failed")) << log_.joined();

    // A reserve larger than the packet it is taken from: nothing is read.
    csock *r = keep(packetsock_creat_ex(pair(SOCK_DGRAM, &peer), "room", 0, 6, nullptr, nullptr, on_recv, on_close, 0));
    ASSERT_EQ(send(peer, "abc", 3, 0), 3);
    EXPECT_EQ(packetsock_handle_one_packet(r), 0);
    EXPECT_TRUE(log_.has("room: packetsock_handle_one_packet: packet resize failed")) << log_.joined();
    EXPECT_TRUE(seen_.frames.empty());
}

TEST_F(PacketsockCore, ReadErrorIsLoggedAndAbortsTheStream) {
    // An unconnected stream socket: reading it fails with ENOTCONN.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    socklen_t unlen;
    sockaddr_un un = abstract("ruz-psock-listen", &unlen);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&un), unlen), 0);
    csock *s = keep(packetsock_creat(fd, "err", 1556, nullptr, on_recv, on_close, 0));
    // Called directly rather than through the loop, so the failure seen is that of the read
    // itself; the close then follows from the loop.
    EXPECT_EQ(packetsock_handle_one_packet(s), 0);
    EXPECT_EQ(log_.count_containing("err: packetsock_handle_one_packet: read failed: "), 1) << log_.joined();
    ASSERT_TRUE(ruztest::pump_until([&] { return seen_.closes == 1; }));
    forget(s);
}

// The peer closes with our data unread: the pending error is reported as an exception, and the
// read that fails with ECONNRESET closes the stream without a message of its own.
TEST_F(PacketsockCore, ConnectionResetAbortsWithoutReadMessage) {
    int peer;
    csock *s = keep(packetsock_creat(pair(SOCK_SEQPACKET, &peer), "reset", 1556, nullptr, on_recv, on_close, 0));
    // The peer never reads these ten bytes, which is what turns its close into a reset instead of
    // a plain end of file.
    EXPECT_EQ(packetsock_send(s, make_packet(pattern(10, 1))), 0);
    // The test closes this descriptor itself. Left in the list, its number would be closed again
    // in TearDown, when it may belong to another descriptor.
    peers_.erase(std::find(peers_.begin(), peers_.end(), peer));
    close(peer);
    ASSERT_TRUE(ruztest::pump_until([&] { return seen_.closes == 1; }));
    forget(s);
    EXPECT_TRUE(seen_.frames.empty());
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"reset: execption"});
}

// A UDP socket whose datagram met a closed port: the pending error is an exception report, and
// the read that follows fails with the error and closes the stream.
TEST_F(PacketsockCore, SocketErrorIsAnExceptionAndAReadFailure) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    int closed_port = socket(AF_INET, SOCK_DGRAM, 0);  // bound, then closed: nobody listens there
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(closed_port, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t al = sizeof a;
    ASSERT_EQ(getsockname(closed_port, reinterpret_cast<sockaddr *>(&a), &al), 0);
    close(closed_port);
    // Connecting ties the socket to the dead port, so the kernel reports the refusal of a datagram
    // back to this socket.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    csock *s = keep(packetsock_creat(fd, "icmp", 1556, nullptr, on_recv, on_close, 0));
    // The send itself succeeds, because the refusal comes back after the datagram has left.
    EXPECT_EQ(packetsock_send(s, make_packet(pattern(10, 1))), 0);
    ASSERT_TRUE(ruztest::pump_until([&] { return seen_.closes == 1; }));
    forget(s);
    EXPECT_EQ(log_.count("icmp: execption"), 1) << log_.joined();
    EXPECT_EQ(log_.count_containing("icmp: packetsock_handle_one_packet: read failed: "), 1) << log_.joined();
}

TEST_F(PacketsockCore, TraceFlagDumpsEveryPacketBothWays) {
    ASSERT_EQ(debug_set("packetsocktrace", 1), 0);
    int peer;
    csock *s = keep(packetsock_creat(pair(SOCK_DGRAM, &peer), "trace", 1556, nullptr, on_recv, on_close, 0));
    ASSERT_EQ(send(peer, "\x01\x02\x03", 3, 0), 3);
    ASSERT_TRUE(ruztest::pump_until([&] { return !seen_.frames.empty(); }));
    EXPECT_EQ(packetsock_send(s, make_packet(Bytes(5, 0xAB))), 0);
    // The flag is set by name and outlives the stream, so it has to be cleared here to keep later
    // tests that count log lines undisturbed.
    debug_set("packetsocktrace", 0);
    EXPECT_EQ(log_.count_containing("trace: received 3 bytes\n0000: 01 02 03"), 1) << log_.joined();
    EXPECT_EQ(log_.count_containing("trace: sending 5 bytes\n0000: ab ab ab ab ab"), 1) << log_.joined();
    // Sent with the flag off again: the log keeps its two lines, one for each direction.
    EXPECT_EQ(packetsock_send(s, make_packet(Bytes(5, 0xAB))), 0);
    EXPECT_EQ(log_.lines().size(), 2u);
}

TEST_F(PacketsockCore, UserDataAndRecvFromReplacesRecv) {
    int peer;
    csock *s = keep(packetsock_creat_ex(pair(SOCK_DGRAM, &peer), "ud", 1556, 0, nullptr, on_recv_from, on_recv,
                                        on_close, 0));
    EXPECT_EQ(packetsock_get_userdata(s), &seen_);
    // Giving both receivers clears the plain one, so the core has a single place to deliver to.
    EXPECT_EQ(packetsock_of(s)->recv, nullptr);
    ASSERT_EQ(send(peer, "z", 1, 0), 1);
    ASSERT_TRUE(ruztest::pump_until([&] { return !seen_.frames.empty(); }));
    EXPECT_EQ(seen_.fromlen.size(), 1u);  // went to recv_from
}

}  // namespace
