// Ethernet trace against the real kernel: frames sent over a veth pair are captured through a
// file write function and read back with tshark and tcpdump (same frames, lengths and types); the
// file header only comes with the first frame; a kernel filter; jumbo frames; a stream trace that
// closes itself on a short write, leaving whole records; open failures; the filter printer
// against what tcpdump -dd compiles and the openers' nine programs; and the field tool ruzdiag
// (capture COUNT, snap length, signals, a vanishing interface, the pipe, file rules, ping).
#include <gtest/gtest.h>
#include <iterator>
#include <fstream>

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <linux/filter.h>
#include <map>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <regex>
#include <sstream>
#include <unistd.h>

#include <ruzovivirevo/ethertrace.h>
#include <ulkcsock.h>

#include "diag/ethertrace.h"
#include "ethframes.h"
#include "nlevents.h"
#include "packet/packetsock.h"
#include "ruztest.h"

namespace {

using namespace ethframes;
using ruz::packetsock_fprogs;
using ruztest::pump_for;
using ruztest::pump_until;
using ruztest::sh_ok;

// A pcap file written through the trace's write function; counts the records, and stops taking
// bytes after limit.
// Test files carry the process id: several builds' suites may run at once on one machine.
std::string temp_path(const std::string &name) {
    return ::testing::TempDir() + std::to_string(getpid()) + "-" + name;
}

struct FileSink {
    FILE *f = nullptr;
    std::string path;
    int records = 0;
    int header_writes = 0;
    size_t limit = SIZE_MAX;
    size_t total = 0;
    int closed = 0;
    explicit FileSink(const std::string &name) : path(temp_path(name)) { f = std::fopen(path.c_str(), "wb"); }
    ~FileSink() {
        if (f) std::fclose(f);
        std::remove(path.c_str());
    }
    void flush() { std::fflush(f); }
    static int write(void *ctx, const void *data, int len, int kind) {
        auto *s = static_cast<FileSink *>(ctx);
        size_t n = static_cast<size_t>(len);
        if (n > s->limit - s->total) n = s->limit - s->total;
        n = std::fwrite(data, 1, n, s->f);
        s->total += n;
        if (kind == ETHERTRACE_FILE_HEADER) ++s->header_writes;
        if (kind == ETHERTRACE_PACKET_DATA && n == static_cast<size_t>(len)) ++s->records;
        return static_cast<int>(n);
    }
    static void on_closed(csock *, void *ctx) { ++static_cast<FileSink *>(ctx)->closed; }
};

// tshark and tcpdump read the capture files where they are installed; the MIPS system has
// neither, and there the file's records are read here (either byte order of the file header).
bool have_tool(const char *name) { return ruztest::sh(std::string("command -v ") + name + " >/dev/null 2>&1").status == 0; }

// A pcap file as its bytes say: file header fields and each record's wire length and data.
struct PcapFile {
    uint32_t magic = 0, snaplen = 0, linktype = 0;
    std::vector<std::pair<uint32_t, Bytes>> records;
    bool whole = false;  // the file ends at a record's end
};

PcapFile read_pcap(const std::string &path) {
    PcapFile p;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return p;
    uint32_t fh[6];
    if (std::fread(fh, sizeof fh, 1, f) == 1) {
        p.magic = fh[0];
        p.snaplen = fh[4];
        p.linktype = fh[5];
        const size_t reclen = p.magic == ruz::kPcapMagicExtended ? 24 : 16;
        uint8_t h[24];
        for (;;) {
            const size_t got = std::fread(h, 1, reclen, f);
            if (got == 0) {
                p.whole = true;
                break;
            }
            uint32_t cap, len;
            std::memcpy(&cap, h + 8, 4);
            std::memcpy(&len, h + 12, 4);
            Bytes data(cap);
            if (got != reclen || std::fread(data.data(), 1, cap, f) != cap) break;
            p.records.emplace_back(len, data);
        }
    }
    std::fclose(f);
    return p;
}

// The frames of a capture file as tshark prints them: "len caplen ethertype".
std::vector<std::string> pcap_frames(const std::string &path) {
    const PcapFile p = read_pcap(path);
    std::vector<std::string> out;
    for (const auto &[len, data] : p.records) {
        char type[8] = "";
        if (p.linktype == 1 && data.size() >= 14) std::snprintf(type, sizeof type, "0x%02x%02x", data[12], data[13]);
        out.push_back(std::to_string(len) + "\t" + std::to_string(data.size()) + "\t" + type);
    }
    return out;
}

// The frames of a capture file as tshark reads them: "len caplen ethertype" per line.
std::vector<std::string> tshark_frames(const std::string &path) {
    if (!have_tool("tshark")) return pcap_frames(path);
    const std::string out =
        sh_ok("tshark -r " + path + " -T fields -e frame.len -e frame.cap_len -e eth.type 2>/dev/null");
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

std::string hex16(uint16_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%04x", v);
    return b;
}

class Capture : public ::testing::Test {
protected:
    void SetUp() override {
        blocks_ = slab_blocks_in_use(ruz::kTraceSource);
        csock_select_timeout(0);
        fds_ = ruztest::open_fds();
        make_veth("ct0", "ct1", 1500);
        peer_ = std::make_unique<Sender>("ct0");
    }
    void TearDown() override {
        peer_.reset();
        del_veth("ct0");
        pump_for(0);
        EXPECT_EQ(ruztest::open_fds(), fds_);
        EXPECT_EQ(slab_blocks_in_use(ruz::kTraceSource), 0);
    }
    // Frames of various lengths and types.
    static std::vector<Bytes> mixed_frames() {
        std::vector<Bytes> fs;
        fs.push_back(frame(1, {}, 0x0800, ipv4(17, 0, 5, 4711)));
        fs.push_back(frame(2, {}, 0x0806, Bytes(28, 0x11)));
        fs.push_back(frame(3, {}, 0x88cc, Bytes(200, 0x22)));
        fs.push_back(frame(4, {}, 0x8902, Bytes(1486, 0x33)));  // 1500 bytes of payload
        fs.push_back(frame(5, {}, 0x0800, ipv4(6, 0, 5, 80, 900)));
        return fs;
    }
    std::unique_ptr<Sender> peer_;
    long blocks_ = 0;
    int fds_ = 0;
};

TEST_F(Capture, StreamTraceWritesAFileThatTsharkAndTcpdumpRead) {
    FileSink sink("capture.pcap");
    csock *s = ethertrace_csock("ct1", nullptr, FileSink::write, FileSink::on_closed, &sink);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(csock_getsockname(s), "ct1");
    pump_for(20);
    EXPECT_EQ(sink.header_writes, 0);  // not before the first frame
    const std::vector<Bytes> fs = mixed_frames();
    for (const Bytes &f : fs) peer_->send(f);
    ASSERT_TRUE(pump_until([&] { return sink.records >= static_cast<int>(fs.size()); })) << sink.records;
    pump_for(20);
    EXPECT_EQ(sink.records, static_cast<int>(fs.size()));
    EXPECT_EQ(sink.header_writes, 1);
    csock_close(s, 0);
    ASSERT_TRUE(pump_until([&] { return sink.closed == 1; }));
    sink.flush();

    std::vector<std::string> want;
    for (const Bytes &f : fs)
        want.push_back(std::to_string(f.size()) + "\t" + std::to_string(f.size()) + "\t" +
                       hex16(static_cast<uint16_t>(f[12] << 8 | f[13])));
    EXPECT_EQ(tshark_frames(sink.path), want);
    EXPECT_EQ(pcap_frames(sink.path), want) << "the test's own reader, used where tshark is missing";
    // tcpdump reads the same frames with their addresses; the bytes match what was sent.
    if (!have_tool("tcpdump")) {
        std::printf("tcpdump is not on this system: the file's records were read by the test alone\n");
        return;
    }
    const std::string td = sh_ok("tcpdump -r " + sink.path + " -nn -e -xx 2>/dev/null");
    EXPECT_NE(td.find("02:00:00:00:00:01 > 02:00:00:00:01:01, ethertype IPv4 (0x0800), length 60"), std::string::npos) << td;
    EXPECT_NE(td.find("(0x8902), length 1500"), std::string::npos) << td;
    const std::string tail = sh_ok("tcpdump -r " + sink.path + " -nn -c 2 -xx 2>/dev/null | tail -n 2");
    EXPECT_NE(tail.find("1111 1111"), std::string::npos) << tail;
}

TEST_F(Capture, OpenedTraceRecordsInOrderWithTheFileHeaderOnce) {
    FileSink sink("open.pcap");
    ethertrace *t = ethertrace_open("ct1", nullptr, FileSink::write, &sink);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ethertrace_recv(t), 0);
    EXPECT_EQ(sink.total, 0u);
    const std::vector<Bytes> fs = mixed_frames();
    for (int round = 0; round < 3; ++round)
        for (const Bytes &f : fs) peer_->send(f);
    const int want = 3 * static_cast<int>(fs.size());
    ASSERT_TRUE(pump_until([&] {
        pollfd p{ethertrace_fileno(t), POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            EXPECT_EQ(ethertrace_recv(t), 0);
        }
        return sink.records >= want;
    }));
    EXPECT_EQ(sink.header_writes, 1);
    ethertrace_close(t);
    sink.flush();
    const std::vector<std::string> got = tshark_frames(sink.path);
    ASSERT_EQ(got.size(), static_cast<size_t>(want));
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].substr(0, got[i].find('\t')), std::to_string(fs[i % fs.size()].size())) << i;
}

TEST_F(Capture, KernelFilterKeepsOnlyItsFrames) {
    FileSink sink("filter.pcap");
    // The openers' CFM program: 0x8902 only.
    csock *s = ethertrace_csock("ct1", &packetsock_fprogs[2], FileSink::write, FileSink::on_closed, &sink);
    ASSERT_NE(s, nullptr);
    for (const Bytes &f : mixed_frames()) peer_->send(f);
    peer_->send(frame(9, {}, 0x8902, Bytes(50, 0x44)));
    ASSERT_TRUE(pump_until([&] { return sink.records >= 2; }));
    pump_for(50);
    csock_close(s, 0);
    ASSERT_TRUE(pump_until([&] { return sink.closed == 1; }));
    sink.flush();
    EXPECT_EQ(tshark_frames(sink.path), (std::vector<std::string>{"1500\t1500\t0x8902", "64\t64\t0x8902"}));
}

TEST_F(Capture, JumboFramesWithTheMtuAsSnapLength) {
    sh_ok("ip link set ct0 mtu 9000 && ip link set ct1 mtu 9000");
    FileSink sink("jumbo.pcap");
    ethertrace *t = ethertrace_open("ct1", nullptr, FileSink::write, &sink);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->snaplen, 9000);
    EXPECT_EQ(t->frame_size, 16384u);
    peer_->send(frame(1, {}, 0x88b5, Bytes(8986, 0x55)));
    ASSERT_TRUE(pump_until([&] {
        EXPECT_EQ(ethertrace_recv(t), 0);
        return sink.records >= 1;
    }));
    ethertrace_close(t);
    sink.flush();
    EXPECT_EQ(tshark_frames(sink.path), (std::vector<std::string>{"9000\t9000\t0x88b5"}));
    if (have_tool("tcpdump"))
        EXPECT_NE(sh_ok("tcpdump -r " + sink.path + " 2>&1 >/dev/null").find("snapshot length 90"), std::string::npos);
    else
        EXPECT_EQ(read_pcap(sink.path).snaplen, 9000u);
}

// The stream's reader gets whole records only: the stream closes at the first short write and
// nothing is written after it.
TEST_F(Capture, ShortWriteClosesTheStreamTrace) {
    FileSink sink("short.pcap");
    // Room for the file header, two whole 60-byte records and part of the third.
    sink.limit = 24 + 2 * (24 + 60) + 30;
    csock *s = ethertrace_csock("ct1", nullptr, FileSink::write, FileSink::on_closed, &sink);
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 6; ++i) peer_->send(frame(static_cast<uint8_t>(i), {}, 0x0806, Bytes(28, 0)));
    ASSERT_TRUE(pump_until([&] { return sink.closed == 1; }));
    pump_for(20);
    EXPECT_EQ(sink.closed, 1);
    EXPECT_EQ(sink.records, 2);
    EXPECT_EQ(sink.total, sink.limit);
}

// The pcap records of path, byte for byte.
std::vector<Bytes> file_records(const std::string &path);

// Frames enough to fill several blocks of the block ring, of all lengths up to the MTU, come back
// in order and byte for byte, read by tshark too.
TEST_F(Capture, BlockRingKeepsEveryFrameAcrossBlocks) {
    FileSink sink("blocks.pcap");
    ethertrace *t = ethertrace_open("ct1", nullptr, FileSink::write, &sink);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->version, 3);
    EXPECT_EQ(t->block_size, 65536u);
    EXPECT_EQ(t->ring_len, 32u * 65536u);
    std::vector<Bytes> fs;
    for (int i = 0; i < 600; ++i)
        fs.push_back(frame(static_cast<uint8_t>(i), {}, 0x88b5, Bytes(static_cast<size_t>(46 + (i * 37) % 1455), static_cast<uint8_t>(i))));
    size_t sent = 0;
    ASSERT_TRUE(pump_until([&] {
        // A few at a time: the ring is emptied between them, nothing is dropped.
        for (int n = 0; n < 50 && sent < fs.size(); ++n) peer_->send(fs[sent++]);
        pollfd p{ethertrace_fileno(t), POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            EXPECT_EQ(ethertrace_recv(t), 0);
        }
        return sink.records >= static_cast<int>(fs.size());
    }, 30000)) << sink.records;
    tpacket_stats_v3 st{};
    socklen_t len = sizeof st;
    ASSERT_EQ(getsockopt(ethertrace_fileno(t), SOL_PACKET, PACKET_STATISTICS, &st, &len), 0);
    EXPECT_EQ(st.tp_drops, 0u);
    ethertrace_close(t);
    sink.flush();
    EXPECT_EQ(file_records(sink.path), fs);
    EXPECT_EQ(tshark_frames(sink.path).size(), fs.size());
}

// A tun device carries bare IP packets: link type 101 (raw IP), which tshark decodes as IP.
TEST_F(Capture, TunDeviceCapturesAsRawIp) {
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strcpy(ifr.ifr_name, "ctun0");
    ASSERT_EQ(ioctl(fd, TUNSETIFF, &ifr), 0) << strerror(errno);
    sh_ok("ip link set ctun0 up");
    FileSink sink("tun.pcap");
    ethertrace *t = ethertrace_open("ctun0", nullptr, FileSink::write, &sink);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->linktype, 101);
    // UDP 10.7.0.1 -> 10.7.0.2, port 4711, written into the device as if it came from the far end.
    Bytes ip = ipv4(17, 0, 5, 4711);
    const uint8_t src[] = {10, 7, 0, 1}, dst[] = {10, 7, 0, 2};
    std::memcpy(&ip[12], src, 4);
    std::memcpy(&ip[16], dst, 4);
    ASSERT_TRUE(pump_until([&] {
        EXPECT_EQ(write(fd, ip.data(), ip.size()), static_cast<ssize_t>(ip.size()));
        pollfd p{ethertrace_fileno(t), POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            EXPECT_EQ(ethertrace_recv(t), 0);
        }
        return sink.records >= 1;
    }));
    ethertrace_close(t);
    close(fd);
    sink.flush();
    const std::vector<Bytes> recs = file_records(sink.path);
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs[0], ip);
    // tshark decodes it too, where it is installed (the record's bytes are compared above).
    if (have_tool("tshark")) {
        const std::string out =
            sh_ok("tshark -r " + sink.path + " -c 1 -T fields -e ip.src -e ip.dst -e udp.dstport 2>/dev/null");
        EXPECT_EQ(out, "10.7.0.1\t10.7.0.2\t4711\n");
    }
}

#ifdef __NR_setsockopt
// Where the kernel refuses TPACKET version 3 (user-mode qemu does) the trace runs on the version 1
// frame ring with the same records. A seccomp filter refuses the version request in a child.
void capture_on_frame_ring() {
    // Each argument is a 64-bit field; the filter reads its low 32 bits, the second word on a
    // big-endian machine.
    constexpr uint32_t kLow = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0;
    constexpr uint32_t kOptNameArg = offsetof(seccomp_data, args) + 2 * sizeof(uint64_t) + kLow;
    constexpr uint32_t kLevelArg = offsetof(seccomp_data, args) + 1 * sizeof(uint64_t) + kLow;
    sock_filter insns[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setsockopt, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kLevelArg),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOL_PACKET, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kOptNameArg),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_VERSION, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOPROTOOPT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof insns / sizeof insns[0]), insns};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) _exit(2);
    FileSink sink("v1.pcap");
    ethertrace *t = ethertrace_open("ct1", nullptr, FileSink::write, &sink);
    if (!t) _exit(3);
    if (t->version != 1 || t->ring_len != 32u * 4096u) _exit(4);
    Sender peer("ct0");
    std::vector<Bytes> fs;
    for (uint8_t i = 0; i < 40; ++i) fs.push_back(frame(i, {}, 0x88b5, Bytes(60u + i, i)));
    size_t sent = 0;
    pump_until([&] {
        for (int n = 0; n < 10 && sent < fs.size(); ++n) peer.send(fs[sent++]);
        pollfd p{ethertrace_fileno(t), POLLIN, 0};
        if (poll(&p, 1, 10) > 0 && ethertrace_recv(t) != 0) _exit(5);
        return sink.records >= static_cast<int>(fs.size());
    });
    ethertrace_close(t);
    sink.flush();
    _exit(file_records(sink.path) == fs ? 0 : 6);
}

TEST_F(Capture, FrameRingWhereVersionThreeIsRefused) {
    EXPECT_EXIT(capture_on_frame_ring(), testing::ExitedWithCode(0), "");
}
#endif

// A stream trace whose interface goes away (or down) closes itself instead of being woken by the
// socket's error on every pass.
TEST_F(Capture, StreamTraceClosesWhenItsInterfaceGoes) {
    for (const char *how : {"ip link set ct1 down", "ip link del ct0"}) {
        SCOPED_TRACE(how);
        sh_ok("ip link set ct1 up");
        ASSERT_TRUE(pump_until([] { return link_ready("ct1"); }));
        FileSink sink("gone.pcap");
        csock *s = ethertrace_csock("ct1", nullptr, FileSink::write, FileSink::on_closed, &sink);
        ASSERT_NE(s, nullptr);
        pump_for(20);
        sh_ok(how);
        ASSERT_TRUE(pump_until([&] { return sink.closed == 1; }));
        EXPECT_EQ(sink.records, 0);
    }
}

TEST_F(Capture, OpenFailuresLeaveNothing) {
    ruztest::LogCapture log;
    int ctx = 0;
    EXPECT_EQ(ethertrace_open("nosuch0", nullptr, FileSink::write, &ctx), nullptr);
    EXPECT_EQ(ethertrace_open("ct1", nullptr, nullptr, &ctx), nullptr);
    EXPECT_EQ(ethertrace_csock("nosuch0", nullptr, FileSink::write, FileSink::on_closed, &ctx), nullptr);
    sock_filter bad[] = {{0x06, 0, 0, 0xffff}, {0xc7, 0, 0, 0}};
    sock_fprog badprog{2, bad};
    EXPECT_EQ(ethertrace_open("ct1", &badprog, FileSink::write, &ctx), nullptr);
    for (long n = 1; n <= 2; ++n) {
        slab_fail_nth(n);
        EXPECT_EQ(ethertrace_open("ct1", nullptr, FileSink::write, &ctx), nullptr) << n;
        slab_fail_nth(0);
    }
    EXPECT_TRUE(log.lines().empty()) << log.joined();
}

// One printed line parsed back into the instruction it shows: the names OR'ed into the opcode (the
// jumps against X print BPF_K, their comment names X), jump targets made relative again.
struct Parsed {
    bool ok = false;
    bool has_k = false;
    sock_filter f{};
};

Parsed parse_line(const std::string &line, int index) {
    static const std::map<std::string, uint16_t> names = {
        {"BPF_LD", 0x00},  {"BPF_LDX", 0x01}, {"BPF_ST", 0x02},  {"BPF_STX", 0x03}, {"BPF_ALU", 0x04},
        {"BPF_JMP", 0x05}, {"BPF_RET", 0x06}, {"BPF_MISC", 0x07}, {"BPF_W", 0x00},  {"BPF_H", 0x08},
        {"BPF_B", 0x10},   {"BPF_IMM", 0x00}, {"BPF_ABS", 0x20}, {"BPF_IND", 0x40}, {"BPF_MEM", 0x60},
        {"BPF_LEN", 0x80}, {"BPF_MSH", 0xa0}, {"BPF_ADD", 0x00}, {"BPF_SUB", 0x10}, {"BPF_MUL", 0x20},
        {"BPF_DIV", 0x30}, {"BPF_OR", 0x40},  {"BPF_AND", 0x50}, {"BPF_LSH", 0x60}, {"BPF_RSH", 0x70},
        {"BPF_NEG", 0x80}, {"BPF_K", 0x00},   {"BPF_X", 0x08},   {"BPF_JA", 0x00},  {"BPF_JEQ", 0x10},
        {"BPF_JGT", 0x20}, {"BPF_JGE", 0x30}, {"BPF_JSET", 0x40}, {"BPF_A", 0x10},  {"BPF_TAX", 0x00},
        {"BPF_TXA", 0x80},
    };
    static const std::regex re(R"(^(\d+): \{ ([A-Z_|]+)(?:, (\d+), (\d+)(?:, (0x[0-9a-f]+|-?\d+))?)? \},\t/\* (.*) \*/\n$)");
    std::smatch m;
    Parsed p;
    if (!std::regex_match(line, m, re) || std::stoi(m[1]) != index) return p;
    uint16_t code = 0;
    std::istringstream parts(m[2]);
    for (std::string n; std::getline(parts, n, '|');) {
        auto it = names.find(n);
        if (it == names.end()) return p;
        code = static_cast<uint16_t>(code | it->second);
    }
    const std::string comment = m[6];
    const bool x_jump = (code & 0x07) == 0x05 && comment.find(" X)") != std::string::npos;
    if (x_jump) code = static_cast<uint16_t>(code | 0x08);
    p.f.code = code;
    if (m[3].matched) {
        p.f.jt = static_cast<uint8_t>(std::stoi(m[3]));
        p.f.jf = static_cast<uint8_t>(std::stoi(m[4]));
    }
    if (m[5].matched) {
        const std::string k = m[5];
        long long v = k.rfind("0x", 0) == 0 ? std::stoll(k.substr(2), nullptr, 16) : std::stoll(k);
        if (code == 0x05) v -= index + 1;  // the unconditional jump shows its target
        p.f.k = static_cast<uint32_t>(v);
        p.has_k = true;
    }
    p.ok = true;
    return p;
}

// The lines of a show call's text.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> v;
    for (size_t a = 0, b; (b = text.find('\n', a)) != std::string::npos; a = b + 1) v.push_back(text.substr(a, b - a + 1));
    return v;
}

void expect_round_trip(const sock_fprog &prog) {
    std::string text;
    sock_fprog_show(&prog, nlevents::print_to_string, &text);
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), prog.len);
    for (int i = 0; i < prog.len; ++i) {
        SCOPED_TRACE(lines[static_cast<size_t>(i)]);
        const sock_filter &f = prog.filter[i];
        const Parsed p = parse_line(lines[static_cast<size_t>(i)], i);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.f.code, f.code);
        EXPECT_EQ(p.f.jt, f.jt);
        EXPECT_EQ(p.f.jf, f.jf);
        // Instructions that do not use k print none.
        if (p.has_k) {
            EXPECT_EQ(p.f.k, f.k);
        }
        // Conditional jumps print absolute targets.
        if ((f.code & 0x07) == 0x05 && f.code != 0x05) {
            const std::string targets = "? " + std::to_string(i + 1 + f.jt) + " : " + std::to_string(i + 1 + f.jf);
            EXPECT_NE(lines[static_cast<size_t>(i)].find(targets), std::string::npos);
        }
    }
}

TEST(FilterPrinter, OpenersProgramsPrintAsWhatTheyAre) {
    for (int n = 0; n < 9; ++n) {
        SCOPED_TRACE(n);
        expect_round_trip(packetsock_fprogs[n]);
    }
}

// tcpdump -dd prints the instructions it compiles as "{ code, jt, jf, k },": the printer shows
// the same opcodes, offsets and constants.
TEST(FilterPrinter, MatchesWhatTcpdumpCompiles) {
    if (!have_tool("tcpdump")) GTEST_SKIP() << "tcpdump is not on this system: the printer is compared with it natively";
    for (const char *expr : {"ether proto 0x8902", "udp dst port 4711", "vlan 100", "ip[6:2] & 0x1fff = 0",
                             "ether[12:2] = 0x8809 and ether[14] = 3", "len > 100", "ip6 and tcp"}) {
        SCOPED_TRACE(expr);
        const std::string out = sh_ok(std::string("tcpdump -dd -y EN10MB '") + expr + "' 2>/dev/null");
        std::vector<sock_filter> insns;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) {
            unsigned code, jt, jf, k;
            ASSERT_EQ(std::sscanf(l.c_str(), "{ 0x%x, %u, %u, 0x%x },", &code, &jt, &jf, &k), 4) << l;
            insns.push_back({static_cast<uint16_t>(code), static_cast<uint8_t>(jt), static_cast<uint8_t>(jf), k});
        }
        ASSERT_FALSE(insns.empty());
        const sock_fprog prog{static_cast<unsigned short>(insns.size()), insns.data()};
        expect_round_trip(prog);
        std::string text;
        sock_fprog_show(&prog, nlevents::print_to_string, &text);
        for (const std::string &line : lines_of(text)) EXPECT_EQ(line.find("ILLEGAL"), std::string::npos) << line;
    }
}

}  // namespace

namespace {

std::string tool() {
    const char *build = std::getenv("RUZ_BUILD_DIR");
    return std::string(build ? build : ".") + "/tools/ruzdiag/ruzdiag";
}

std::vector<Bytes> file_records(const std::string &path) {
    std::vector<Bytes> v;
    for (auto &r : read_pcap(path).records) v.push_back(r.second);
    return v;
}

// The field tool in a child process, its standard error in a file; its standard output goes to
// the pipe command when one is given.
class ToolRun {
public:
    explicit ToolRun(const std::string &args, const std::string &pipe = "")
        : err_(temp_path("tool.err")) {
        const std::string cmd = pipe.empty() ? "exec " + tool() + " " + args + " 2>" + err_
                                             : tool() + " " + args + " 2>" + err_ + " | " + pipe;
        pid_ = fork();
        if (pid_ == 0) {
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        EXPECT_GT(pid_, 0);
    }
    ~ToolRun() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::remove(err_.c_str());
    }
    // Until the tool says it listens (its ring is set up).
    bool listening() {
        return pump_until([&] { return err().find("listening on") != std::string::npos || ended(); }, 20000) && !ended();
    }
    bool ended() {
        if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
        return pid_ < 0;
    }
    // Its exit status once it ended within the deadline (tick runs meanwhile), else -1.
    int wait(const std::function<void()> &tick = [] {}, int timeout_ms = 20000) {
        if (!pump_until([&] {
                tick();
                return ended();
            }, timeout_ms))
            return -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    void signal(int sig) const { kill(pid_, sig); }
    std::string err() const {
        std::ifstream in(err_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    std::string err_;
};

// Eight distinct frames, sent in one burst so that they reach the tool in one ring pass.
std::vector<Bytes> burst() {
    std::vector<Bytes> fs;
    for (uint8_t i = 1; i <= 8; ++i) fs.push_back(frame(i, {}, 0x88b5, Bytes(40 + 100 * i, i)));
    return fs;
}

// COUNT is exact even when more frames arrive in the same pass; the file is standard pcap by
// default and the extended format with --extended, each record byte for byte the frame sent,
// with the positional COUNT and -c alike.
TEST_F(Capture, ToolWritesExactlyCountFramesByteForByte) {
    const struct {
        const char *opts;
        long count;
        uint32_t magic;
    } cases[] = {
        {"%s 3", 3, ruz::kPcapMagicStandard},
        {"-c 1 %s", 1, ruz::kPcapMagicStandard},
        {"--extended %s -c 5", 5, ruz::kPcapMagicExtended},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opts);
        const std::string path = temp_path("count.pcap");
        char args[256];
        std::snprintf(args, sizeof args, c.opts, ("ct1 " + path).c_str());
        ToolRun run(std::string("capture ") + args);
        ASSERT_TRUE(run.listening()) << run.err();
        const std::vector<Bytes> fs = burst();
        for (const Bytes &f : fs) peer_->send(f);
        EXPECT_EQ(run.wait(), 0) << run.err();
        EXPECT_NE(run.err().find(std::to_string(c.count) + " frames captured, 0 dropped by the kernel"), std::string::npos)
            << run.err();
        const PcapFile p = read_pcap(path);
        EXPECT_EQ(p.magic, c.magic);
        EXPECT_EQ(p.linktype, 1u);
        EXPECT_EQ(p.snaplen, 2048u);
        EXPECT_TRUE(p.whole);
        ASSERT_EQ(p.records.size(), static_cast<size_t>(c.count));
        for (size_t i = 0; i < p.records.size(); ++i) {
            EXPECT_EQ(p.records[i].first, fs[i].size()) << i;
            EXPECT_EQ(p.records[i].second, fs[i]) << i;
        }
        // tshark and tcpdump read both formats (where they are installed; the records are
        // compared byte for byte above).
        EXPECT_EQ(tshark_frames(path).size(), static_cast<size_t>(c.count));
        if (have_tool("tcpdump")) {
            EXPECT_NE(sh_ok("tcpdump -r " + path + " -nn -e 2>/dev/null").find("ethertype Unknown (0x88b5), length 154"),
                      std::string::npos);
        }
        std::remove(path.c_str());
    }
}

// -s cuts each record to SNAPLEN, keeps the length on the wire and says it in the file header.
TEST_F(Capture, ToolSnapLengthCutsRecords) {
    const std::string path = temp_path("snap.pcap");
    ToolRun run("capture -s 100 -c 2 ct1 " + path);
    ASSERT_TRUE(run.listening()) << run.err();
    const Bytes big = frame(1, {}, 0x88b5, Bytes(500, 7)), small = frame(2, {}, 0x88b5, Bytes(30, 8));
    peer_->send(big);
    peer_->send(small);
    EXPECT_EQ(run.wait(), 0) << run.err();
    const PcapFile p = read_pcap(path);
    EXPECT_EQ(p.snaplen, 100u);
    ASSERT_EQ(p.records.size(), 2u);
    EXPECT_EQ(p.records[0].first, big.size());
    EXPECT_EQ(p.records[0].second, Bytes(big.begin(), big.begin() + 100));
    EXPECT_EQ(p.records[1].second, small);
    EXPECT_EQ(tshark_frames(path), (std::vector<std::string>{"514\t100\t0x88b5", "60\t60\t0x88b5"}));
    std::remove(path.c_str());
}

// The first SIGINT or SIGTERM ends the capture at once, on an idle interface too, with what was
// captured whole and the summary.
TEST_F(Capture, ToolEndsAtTheFirstSignal) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        const std::string path = temp_path("signal.pcap");
        ToolRun run("capture ct1 " + path);
        ASSERT_TRUE(run.listening()) << run.err();
        peer_->send(frame(1, {}, 0x88b5, Bytes(60, 1)));
        // The frame is in the file once its block is handed over (within the block time-out).
        ASSERT_TRUE(pump_until([&] { return read_pcap(path).records.size() == 1; })) << run.err();
        run.signal(sig);
        EXPECT_EQ(run.wait(), 0) << run.err();
        EXPECT_NE(run.err().find("1 frames captured, 0 dropped by the kernel"), std::string::npos) << run.err();
        EXPECT_TRUE(read_pcap(path).whole);
        std::remove(path.c_str());
    }
}

// When its interface goes away the capture ends with status 1 and says so.
TEST_F(Capture, ToolEndsWhenTheInterfaceGoesAway) {
    const std::string path = temp_path("gone.pcap");
    ToolRun run("capture ct1 " + path);
    ASSERT_TRUE(run.listening()) << run.err();
    sh_ok("ip link del ct0");
    EXPECT_EQ(run.wait(), 1) << run.err();
    EXPECT_NE(run.err().find("ruzdiag: capture: ct1: the interface went away"), std::string::npos) << run.err();
    std::remove(path.c_str());
}

// Standard output into tshark reading standard input, as the help text shows.
TEST_F(Capture, ToolPipesIntoTshark) {
    if (!have_tool("tshark")) GTEST_SKIP() << "tshark is not on this system: the pipe into it is tested natively";
    const std::string out = temp_path("pipe.txt");
    ToolRun run("capture -c 4 ct1 -", "tshark -r - -T fields -e frame.len -e eth.type >" + out + " 2>/dev/null");
    ASSERT_TRUE(run.listening()) << run.err();
    for (const Bytes &f : burst()) peer_->send(f);
    EXPECT_EQ(run.wait(), 0) << run.err();
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "154\t0x88b5\n254\t0x88b5\n354\t0x88b5\n454\t0x88b5\n");
    std::remove(out.c_str());
}

// FILE is opened only after the interface, never through a symbolic link and never when another
// user owns it; a new capture file is 0600 whatever the umask.
TEST_F(Capture, ToolCaptureFileRules) {
    const std::string dir = temp_path("files");
    sh_ok("rm -rf " + dir + " && mkdir -p " + dir + " && chmod 1777 " + dir + " && echo secret > " + dir +
          "/target && chmod 600 " + dir + "/target && ln -s " + dir + "/target " + dir + "/link && echo theirs > " +
          dir + "/theirs && chown 65534 " + dir + "/theirs && echo mine > " + dir + "/kept");
    const struct {
        const char *what, *args, *message;
        const char *file, *content;
    } cases[] = {
        {"symbolic link", "ct1", "link: is a symbolic link: refused", "link", "secret\n"},
        {"another user's file", "ct1", "theirs: belongs to another user: refused", "theirs", "theirs\n"},
        {"missing interface", "nosuch0", "ruzdiag: capture: nosuch0: no such interface", "kept", "mine\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ToolRun run(std::string("capture -c 1 ") + c.args + " " + dir + "/" + c.file);
        EXPECT_EQ(run.wait(), 2);
        EXPECT_NE(run.err().find(c.message), std::string::npos) << run.err();
        EXPECT_EQ(sh_ok("cat " + dir + "/" + c.file), c.content);
    }
    EXPECT_EQ(sh_ok("stat -c %a " + dir + "/target"), "600\n");
    {
        const mode_t old = umask(0);
        ToolRun run("capture -c 1 ct1 " + dir + "/new.pcap");
        umask(old);
        ASSERT_TRUE(run.listening()) << run.err();
        peer_->send(frame(1, {}, 0x88b5, Bytes(60, 1)));
        EXPECT_EQ(run.wait(), 0) << run.err();
    }
    EXPECT_EQ(sh_ok("stat -c %a " + dir + "/new.pcap"), "600\n");
    EXPECT_EQ(read_pcap(dir + "/new.pcap").records.size(), 1u);
    sh_ok("rm -rf " + dir);
}

// Frames the kernel could not put into the ring of a stopped tool are counted and shown; with
// the ones captured they make up all that were sent.
TEST_F(Capture, ToolShowsTheKernelsDrops) {
    const std::string path = temp_path("drops.pcap");
    ToolRun run("capture ct1 " + path);
    ASSERT_TRUE(run.listening()) << run.err();
    run.signal(SIGSTOP);
    const Bytes f = frame(1, {}, 0x88b5, Bytes(46, 1));
    constexpr int kSent = 40000;  // more than the 2 MiB ring holds
    for (int i = 0; i < kSent; ++i) peer_->send(f);
    run.signal(SIGCONT);
    // Everything the ring held is written (its last block once the block time-out hands it over).
    long captured = 0;
    ASSERT_TRUE(pump_until([&] {
        const long n = static_cast<long>(read_pcap(path).records.size());
        const bool still = n > 0 && n == captured;
        captured = n;
        return still;
    }, 20000));
    pump_for(200);
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(), 0) << run.err();
    captured = static_cast<long>(read_pcap(path).records.size());
    std::smatch m;
    const std::string err = run.err();
    ASSERT_TRUE(std::regex_search(err, m, std::regex(R"((\d+) frames captured, (\d+) dropped by the kernel)"))) << err;
    EXPECT_EQ(std::stol(m[1]), captured);
    EXPECT_GT(std::stol(m[2]), 0);
    EXPECT_EQ(std::stol(m[1]) + std::stol(m[2]), kSent);
    std::remove(path.c_str());
}

TEST(Tool, PingsWithTheSummaryAndStatusOfPing) {
    const ruztest::CmdResult ok = ruztest::sh(tool() + " ping -c 3 -i 0.2 -W 2 127.0.0.1");
    EXPECT_EQ(ok.status, 0);
    EXPECT_NE(ok.out.find("PING 127.0.0.1 (127.0.0.1) 68(96) bytes of data.\n"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("76 bytes from 127.0.0.1: icmp_seq=3 time="), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("--- 127.0.0.1 ping statistics ---\n3 packets transmitted, 3 received, 0% packet loss, time "),
              std::string::npos) << ok.out;
    EXPECT_TRUE(std::regex_search(ok.out, std::regex(R"(rtt min/avg/max/mdev = [0-9.]+/[0-9.]+/[0-9.]+/[0-9.]+ ms)")))
        << ok.out;
    // SIGINT ends it with the summary of what was sent so far.
    {
        const std::string out = temp_path("ping.out");
        ToolRun run("ping -c 1000 -i 0.05 127.0.0.1 >" + out);
        const auto text = [&] {
            std::ifstream in(out);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        ASSERT_TRUE(pump_until([&] { return text().find("icmp_seq=2 ") != std::string::npos; }, 20000)) << text();
        run.signal(SIGINT);
        EXPECT_EQ(run.wait(), 0);
        // The request sent last may still be on its way when the signal comes.
        std::smatch m;
        const std::string t = text();
        ASSERT_TRUE(std::regex_search(t, m, std::regex(R"(--- 127.0.0.1 ping statistics ---\n(\d+) packets transmitted, (\d+) received, )")))
            << t;
        EXPECT_GE(std::stol(m[2]), 2);
        EXPECT_LE(std::stol(m[1]) - std::stol(m[2]), 1);
        EXPECT_NE(t.find("rtt min/avg/max/mdev = "), std::string::npos) << t;
        std::remove(out.c_str());
    }
    // A host name, and the positional form.
    const ruztest::CmdResult named = ruztest::sh(tool() + " ping localhost 1 2000");
    EXPECT_EQ(named.status, 0);
    EXPECT_NE(named.out.find("PING localhost (127.0.0.1)"), std::string::npos) << named.out;
    EXPECT_NE(named.out.find("1 packets transmitted, 1 received"), std::string::npos) << named.out;
    // No reply: status 1; no route, a bad name or bad arguments: status 2.
    // 10.77.0.9 is routed out of a veth whose far end has no address: nothing answers.
    make_veth("pt0", "pt1");
    sh_ok("ip addr add 10.77.0.1/24 dev pt0");
    const struct {
        const char *args;
        int status;
        const char *text;
    } cases[] = {
        {"ping -c 1 -W 0.3 10.77.0.9", 1, "1 packets transmitted, 0 received, 100% packet loss"},
        {"ping -c 1 -W 0.3 192.0.2.1", 2, "ruzdiag: ping: 192.0.2.1: Network is unreachable"},
        {"ping -c 1 nohost.invalid", 2, "ruzdiag: ping: nohost.invalid: "},
        {"ping -c 0 127.0.0.1", 2, "usage: ruzdiag capture"},
        {"ping -x 127.0.0.1", 2, "usage: ruzdiag capture"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const ruztest::CmdResult r = ruztest::sh(tool() + " " + c.args + " 2>&1");
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    }
    del_veth("pt0");
}

}  // namespace
