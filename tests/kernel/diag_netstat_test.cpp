// The connection table against the kernel: sockets the test opens (TCP listening and connected,
// UDP, both families) are found with their ports and states, and the whole table equals what
// ss -tuan shows.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include <ruzovivirevo/netstat.h>
#include <ulkcsock.h>

#include "diag/netstat.h"
#include "ruztest.h"

namespace {

// Closes its socket at the end of the scope, also when an ASSERT leaves the test early. The
// sockets therefore stay open while the tables are read. A negative descriptor, from a failed
// socket or accept, is not closed.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// A socket bound to addr (port chosen by the kernel); its port.
uint16_t bound(const Fd &s, int family, const char *addr) {
    // Zero-filled, so the port is 0 in either family and bind lets the kernel choose a free one.
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, addr, &a->sin_addr);
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, addr, &a->sin6_addr);
        len = sizeof *a;
    }
    EXPECT_EQ(bind(s.fd, reinterpret_cast<sockaddr *>(&ss), len), 0);
    // getsockname reads len as the size of the buffer and overwrites it with the length of the
    // address, so it is set to the whole storage first.
    len = sizeof ss;
    getsockname(s.fd, reinterpret_cast<sockaddr *>(&ss), &len);
    return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
}

std::string text(const netstat_connection *c) {
    char a[INET6_ADDRSTRLEN];
    inet_ntop(static_cast<int>(c->family), c->address, a, sizeof a);
    return std::string(c->protocol == IPPROTO_TCP ? "tcp" : "udp") + (c->file_family == AF_INET6 ? "6 " : " ") + a +
           " " + std::to_string(c->port) + " " + std::to_string(c->state);
}

// The lines are copies, so the list can be freed before returning. A multiset keeps equal lines
// apart: a socket listed twice by the library would show up as a difference.
std::multiset<std::string> library_view() {
    std::multiset<std::string> v;
    netstat_connection *all = netstat_get_all_connections();
    for (const netstat_connection *c = all; c; c = c->next) v.insert(text(c));
    netstat_free_connections(&all);
    return v;
}

// ss -tuan as the same lines; ss names the socket states, the tables number them.
std::multiset<std::string> ss_view() {
    // The numbers must match the state field of netstat_connection. A name that is not in the map
    // makes at() throw, which fails the test instead of dropping the line.
    static const std::map<std::string, int> states = {
        {"ESTAB", 1},     {"SYN-SENT", 2},  {"SYN-RECV", 3}, {"FIN-WAIT-1", 4}, {"FIN-WAIT-2", 5}, {"TIME-WAIT", 6},
        {"UNCONN", 7},    {"CLOSE-WAIT", 8}, {"LAST-ACK", 9}, {"LISTEN", 10},   {"CLOSING", 11},
    };
    std::multiset<std::string> v;
    std::istringstream in(ruztest::sh_ok("ss -tuanH"));
    for (std::string l; std::getline(in, l);) {
        std::istringstream f(l);
        std::string proto, state, rq, sq, local;
        // The peer address that follows on the line is left unread, since text() has no peer
        // either.
        f >> proto >> state >> rq >> sq >> local;
        // The last colon separates the port, because IPv6 addresses contain colons themselves:
        // "[::1]:631" splits into "[::1]" and "631", and the brackets are cut off below.
        const size_t colon = local.rfind(':');
        std::string addr = local.substr(0, colon);
        const bool v6 = addr.front() == '[';
        if (v6) addr = addr.substr(1, addr.size() - 2);
        const std::string port = local.substr(colon + 1);
        if (addr == "*") addr = v6 ? "::" : "0.0.0.0";
        v.insert(proto + (v6 ? "6 " : " ") + addr + " " + (port == "*" ? "0" : port) + " " +
                 std::to_string(states.at(state)));
    }
    return v;
}

TEST(Netstat, SocketsOfTheTestFoundAndTheTableEqualsSs) {
    Fd listen4(socket(AF_INET, SOCK_STREAM, 0)), udp4(socket(AF_INET, SOCK_DGRAM, 0));
    Fd listen6(socket(AF_INET6, SOCK_STREAM, 0)), udp6(socket(AF_INET6, SOCK_DGRAM, 0));
    Fd client(socket(AF_INET, SOCK_STREAM, 0));
    const uint16_t pl4 = bound(listen4, AF_INET, "127.0.0.1");
    const uint16_t pu4 = bound(udp4, AF_INET, "0.0.0.0");
    const uint16_t pl6 = bound(listen6, AF_INET6, "::1");
    const uint16_t pu6 = bound(udp6, AF_INET6, "::1");
    ASSERT_EQ(listen(listen4.fd, 4), 0);
    ASSERT_EQ(listen(listen6.fd, 4), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(pl4);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    // The accepted socket has the listener's local port, so the library must show two lines for
    // pl4 that differ only in state.
    Fd accepted(accept(listen4.fd, nullptr, nullptr));
    ASSERT_GE(accepted.fd, 0);
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(client.fd, reinterpret_cast<sockaddr *>(&me), &len);
    const uint16_t pc = ntohs(me.sin_port);

    const std::multiset<std::string> lib = library_view();
    // States here are 10 for listening, 1 for established and 7 for an unconnected UDP socket.
    // Each line must occur exactly once.
    for (const std::string &want : {"tcp 127.0.0.1 " + std::to_string(pl4) + " 10",
                                    "tcp 127.0.0.1 " + std::to_string(pl4) + " 1",  // accepted
                                    "tcp 127.0.0.1 " + std::to_string(pc) + " 1",
                                    "udp 0.0.0.0 " + std::to_string(pu4) + " 7",
                                    "tcp6 ::1 " + std::to_string(pl6) + " 10",
                                    "udp6 ::1 " + std::to_string(pu6) + " 7"})
        EXPECT_EQ(lib.count(want), 1u) << want;
    // Compared without regard to order, but a missing, extra or doubled line on either side fails.
    // The sockets above are still open for both readings.
    EXPECT_EQ(lib, ss_view());

    // The table order: tcp, tcp6, udp, udp6.
    netstat_connection *all = netstat_get_all_connections();
    // Collects each change of table while walking the list: tcp, tcp, tcp6, udp gives
    // ",tcp,tcp6,udp". A table that came back after another one would be added again and break the
    // comparison. The test's own sockets make sure that none of the four is empty.
    std::string order;
    for (const netstat_connection *c = all; c; c = c->next) {
        const std::string kind = text(c).substr(0, text(c).find(' '));
        if (order.empty() || order.substr(order.rfind(',') + 1) != kind) order += "," + kind;
    }
    EXPECT_EQ(order, ",tcp,tcp6,udp,udp6");
    netstat_free_connections(&all);
    // Both lists, this one and the one read by library_view, must have been given back.
    EXPECT_EQ(slab_blocks_in_use(ruz::kNetstatSource), 0);
}

}  // namespace
