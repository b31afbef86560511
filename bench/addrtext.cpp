// Address texts and patterns against the C library, in the same run: IPv6 text out (inet_ntop)
// and in (inet_pton), IPv4 text out, and an interface-name pattern (fnmatch).
#include <arpa/inet.h>
#include <fnmatch.h>
#include <ulkcsock.h>

#include <chrono>
#include <cstdio>

namespace {

constexpr int kRounds = 500000;

// The figure includes the loop and the call through f, the same for both sides. A total of 50 ms
// over 500,000 rounds comes out as 100 ns.
template <typename F>
double ns_per_call(F f) {
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) f(r);
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / kRounds;
}

// Every round adds its result here; being volatile, it keeps the compiler from dropping the
// measured calls.
volatile unsigned sink;

void report(const char *what, double lib_ns, double ours_ns) {
    printf("%-28s libc %6.1f ns, ours %6.1f ns, ratio %.2f\n", what, lib_ns, ours_ns, ours_ns / lib_ns);
}

}  // namespace

int main() {
    uint8_t a6[16];
    inet_pton(AF_INET6, "2001:db8:0:1::42", a6);
    char buf[64];
    // C++ leaves open which of the two measurements runs first. They share a6 and buf, so each
    // lambda sets the byte it varies itself.
    report("IPv6 address to text", ns_per_call([&](int r) {
               a6[15] = static_cast<uint8_t>(r);
               sink = sink + static_cast<unsigned>(inet_ntop(AF_INET6, a6, buf, sizeof buf)[0]);
           }),
           ns_per_call([&](int r) {
               a6[15] = static_cast<uint8_t>(r);
               sink = sink + static_cast<unsigned>(csock_addr2str6(a6)[0]);
           }));
    report("IPv6 text to address", ns_per_call([&](int) {
               sink = sink + static_cast<unsigned>(inet_pton(AF_INET6, "2001:db8:0:1::42", a6));
           }),
           ns_per_call([&](int) {
               sink = sink + static_cast<unsigned>(csock_str2addr6("2001:db8:0:1::42", a6));
           }));
    report("IPv4 address to text", ns_per_call([&](int r) {
               const uint32_t v = htonl(0xC0A80000u + static_cast<uint32_t>(r));
               sink = sink + static_cast<unsigned>(inet_ntop(AF_INET, &v, buf, sizeof buf)[0]);
           }),
           ns_per_call([&](int r) {
               sink = sink + static_cast<unsigned>(csock_addr2str(htonl(0xC0A80000u + static_cast<uint32_t>(r)))[0]);
           }));
    // The argument orders differ: fnmatch takes the pattern first, shmatch is given the text
    // first.
    report("pattern \"eth[0-3].*\"", ns_per_call([&](int) {
               sink = sink + static_cast<unsigned>(fnmatch("eth[0-3].*", "eth2.100", 0));
           }),
           ns_per_call([&](int) { sink = sink + static_cast<unsigned>(shmatch("eth2.100", "eth[0-3].*")); }));
    return 0;
}
