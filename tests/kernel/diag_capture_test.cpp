// Ethernet trace against the real kernel: frames sent over a veth pair are captured through a
// file write function and read back with tshark and tcpdump (same frames, lengths and types); the
// file header only comes with the first frame; a kernel filter; jumbo frames; a stream trace that
// closes itself on a short write, leaving whole records; open failures; and the filter printer
// against what tcpdump -dd compiles and the openers' nine programs.
#include <gtest/gtest.h>
#include <iterator>
#include <fstream>

#include <cstdio>
#include <dirent.h>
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

struct PcapFile {
    uint32_t snaplen = 0;
    std::vector<std::string> frames;  // "len caplen ethertype", as tshark prints them
};

PcapFile read_pcap(const std::string &path) {
    PcapFile out;
    std::ifstream in(path, std::ios::binary);
    std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u32 = [&](size_t at, bool big) {
        const auto *b = reinterpret_cast<const uint8_t *>(d.data() + at);
        return big ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]
                   : uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
    };
    if (d.size() < 24) return out;
    // The standard format or the extended one (records with interface, protocol and packet type
    // after the lengths), in the writer's byte order.
    auto magic = [](uint32_t m) { return m == 0xa1b2c3d4 || m == 0xa1b2cd34; };
    const bool big = magic(u32(0, true));
    if (!big && !magic(u32(0, false))) return out;
    const size_t header = u32(0, big) == 0xa1b2cd34 ? 24 : 16;
    const bool ethernet = u32(20, big) == 1;
    out.snaplen = u32(16, big);
    for (size_t at = 24; at + header <= d.size();) {
        const uint32_t caplen = u32(at + 8, big), len = u32(at + 12, big);
        at += header;
        if (caplen > d.size() - at) break;
        const auto *f = reinterpret_cast<const uint8_t *>(d.data() + at);
        char type[8] = "";
        if (ethernet && caplen >= 14) std::snprintf(type, sizeof type, "0x%02x%02x", f[12], f[13]);
        out.frames.push_back(std::to_string(len) + "\t" + std::to_string(caplen) + "\t" + type);
        at += caplen;
    }
    return out;
}

// The frames of a capture file as tshark reads them: "len caplen ethertype" per line.
std::vector<std::string> tshark_frames(const std::string &path) {
    if (!have_tool("tshark")) return read_pcap(path).frames;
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
    EXPECT_EQ(read_pcap(sink.path).frames, want) << "the test's own reader, used where tshark is missing";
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

// The field tool captures COUNT frames into a file and ends by itself.
TEST_F(Capture, ToolCapturesCountFramesIntoAFile) {
    const std::string path = temp_path("tool.pcap");
    const std::string bin = tool();
    const pid_t pid = fork();
    if (pid == 0) {
        execl(bin.c_str(), bin.c_str(), "capture", "ct1", path.c_str(), "3", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Frames until the tool has its three (it may start after the first ones).
    int status = -1;
    uint8_t id = 0;
    EXPECT_TRUE(pump_until([&] {
        peer_->send(frame(++id, {}, 0x88b5, Bytes(100, id)));
        pump_for(20);
        return waitpid(pid, &status, WNOHANG) == pid;
    }, 20000));
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(tshark_frames(path), (std::vector<std::string>(3, "114\t114\t0x88b5")));
    std::remove(path.c_str());
}

TEST(Tool, PingsAndSaysWhatCameBack) {
    const ruztest::CmdResult ok = ruztest::sh(tool() + " ping 127.0.0.1 2 2000");
    EXPECT_EQ(ok.status, 0);
    EXPECT_NE(ok.out.find("127.0.0.1: seq 1: got reply, "), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("127.0.0.1: 2 sent, 2 replies"), std::string::npos) << ok.out;
    // No route: nothing is sent, and no reply is exit status 1.
    const ruztest::CmdResult none = ruztest::sh(tool() + " ping 192.0.2.1 1 100 2>/dev/null");
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.out.find("192.0.2.1: seq 1: not sent"), std::string::npos) << none.out;
    EXPECT_EQ(ruztest::sh(tool() + " ping nohost 2>/dev/null").status, 2);
    EXPECT_EQ(ruztest::sh(tool() + " capture nosuch0 /dev/null 2>/dev/null").status, 2);
}

}  // namespace
