// tools/ruzmon in the test's own namespace: the lines and JSON objects it prints for a dozen
// changes made with ip, its one-shot dump and check, and a difference it must find: changes lost
// while it could not read (its monitor socket overflowed) are reported against a fresh dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "ruztest.h"

namespace {

using nlohmann::json;

std::string ruzmon() { return std::string(std::getenv("RUZ_BUILD_DIR")) + "/tools/ruzmon/ruzmon"; }

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A ruzmon running in the background, its output in files.
class Monitor {
public:
    explicit Monitor(const std::string &args) {
        char tmpl[] = "/tmp/ruz_ruzmon_XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
        out_ = dir_ + "/out";
        err_ = dir_ + "/err";
        const ruztest::CmdResult r = ruztest::sh(ruzmon() + " " + args + " >" + out_ + " 2>" + err_ + " & echo $!");
        pid_ = std::atoi(r.out.c_str());
    }
    ~Monitor() {
        if (pid_ > 0) kill(pid_, SIGKILL);
        unlink(out_.c_str());
        unlink(err_.c_str());
        rmdir(dir_.c_str());
    }
    pid_t pid() const { return pid_; }
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }
    // Waits (up to 60 s) until pred holds for the output and the standard error.
    bool wait_for(const std::function<bool(const std::string &, const std::string &)> &pred) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            if (pred(out(), err())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return pred(out(), err());
    }
    bool wait_out(const std::string &text) const {
        return wait_for([&](const std::string &o, const std::string &) { return o.find(text) != std::string::npos; });
    }
    bool wait_ready() const {
        return wait_for([](const std::string &, const std::string &e) { return e.find("ruzmon: watching") != std::string::npos; });
    }

private:
    std::string dir_, out_, err_;
    pid_t pid_ = -1;
};

int count_line(const std::vector<std::string> &lines, const std::string &line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

int ifindex(const std::string &name) { return ruztest::ip_json("link show dev " + name)[0]["ifindex"].get<int>(); }

// ip monitor's line for a change, in ruzmon's words: the interface name without its "@peer", the
// flag the peer's state adds (M-DOWN) left out, blanks for tabs. ruzmon leaves out what the cache
// does not hold (mtu, qdisc, src, pref): its words must come in ip's line in the same order.
std::vector<std::string> words(std::string line) {
    std::replace(line.begin(), line.end(), '\t', ' ');
    for (size_t at; (at = line.find(",M-DOWN")) != std::string::npos;) line.erase(at, 7);
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) {
        const size_t at = w.find('@');
        if (at != std::string::npos && w.back() == ':') w = w.substr(0, at) + ":";
        out.push_back(w);
    }
    return out;
}

// Whether ip monitor printed ruzmon's line: the same removal or not, ruzmon's words (without its
// kind, a rule's family and a rename's note) in order among ip's.
bool ip_printed(const std::vector<std::string> &ip_lines, const std::string &ruzmon_line) {
    std::vector<std::string> mine = words(ruzmon_line.substr(0, ruzmon_line.find(" (renamed from ")));
    const bool deleted = mine.front() == "Deleted";
    if (deleted) mine.erase(mine.begin());
    const bool rule = mine.front() == "rule";
    mine.erase(mine.begin());
    if (rule) mine.erase(mine.begin());
    for (const std::string &l : ip_lines) {
        std::vector<std::string> theirs = words(l);
        if (theirs.empty() || (theirs.front() == "Deleted") != deleted) continue;
        if (deleted) theirs.erase(theirs.begin());
        size_t k = 0;
        for (const std::string &w : theirs)
            if (k < mine.size() && w == mine[k]) k++;
        if (k == mine.size()) return true;
    }
    return false;
}

TEST(Ruzmon, ReportsEachChangeAsIpMonitorDoesAndChecksClean) {
    ASSERT_NE(std::getenv("RUZ_BUILD_DIR"), nullptr);
    Monitor text(""), js("--json"), links("-t link");
    ASSERT_TRUE(text.wait_ready()) << text.err();
    ASSERT_TRUE(js.wait_ready()) << js.err();
    ASSERT_TRUE(links.wait_ready()) << links.err();
    // ip monitor itself, for the same changes.
    char ip_out[] = "/tmp/ruz_ipmon_XXXXXX";
    const int fd = mkstemp(ip_out);
    ASSERT_GE(fd, 0);
    close(fd);
    const int ip_pid = std::atoi(
        ruztest::sh(std::string("ip monitor link address route rule >") + ip_out + " 2>&1 & echo $!").out.c_str());
    ASSERT_GT(ip_pid, 0);
    // ip monitor has joined its groups once it sees a change: one it must print before the others.
    ruztest::sh_ok("ip route add unreachable 10.74.0.0/24");
    const auto ip_printed_soon = [&](const std::string &what) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (read_file(ip_out).find(what) == std::string::npos && std::chrono::steady_clock::now() < end) usleep(10000);
        return read_file(ip_out).find(what) != std::string::npos;
    };
    ASSERT_TRUE(ip_printed_soon("10.74.0.0/24")) << read_file(ip_out);

    ruztest::sh_ok("ip link add rm0 type veth peer name rm1");
    ruztest::sh_ok("ip link set rm0 up");
    ruztest::sh_ok("ip link set rm1 up");
    ruztest::sh_ok("ip addr add 10.60.0.1/24 dev rm0");
    ruztest::sh_ok("ip addr add 10.61.0.1/16 dev rm1");
    ruztest::sh_ok("ip route add 10.70.0.0/16 via 10.60.0.2 dev rm0 metric 7");
    ruztest::sh_ok("ip route add 10.71.0.0/24 dev rm1 table 100 proto static");
    ruztest::sh_ok("ip route add unreachable 10.72.0.0/24 metric 3");
    ruztest::sh_ok("ip rule add from 10.80.0.0/16 lookup 100 prio 50");
    ruztest::sh_ok("ip route del 10.70.0.0/16 via 10.60.0.2 dev rm0 metric 7");
    ruztest::sh_ok("ip addr del 10.61.0.1/16 dev rm1");
    ruztest::sh_ok("ip rule del prio 50");
    ruztest::sh_ok("ip link set rm1 down");
    ruztest::sh_ok("ip link set rm1 name rmx");
    ruztest::wait_kernel_settled();
    const std::string i0 = std::to_string(ifindex("rm0")), i1 = std::to_string(ifindex("rmx"));

    // Each change in the order made (the kernel's own consequences, local routes, besides): an
    // added link with its index and flags, carrier gained on both ends and lost on one, names for
    // scopes, tables, protocols and types, a rename.
    const std::vector<std::string> want = {
        "link " + i0 + ": rm0: <BROADCAST,MULTICAST>",
        "link " + i0 + ": rm0: <NO-CARRIER,BROADCAST,MULTICAST,UP>",
        "link " + i1 + ": rm1: <BROADCAST,MULTICAST,UP,LOWER_UP>",
        "link " + i0 + ": rm0: <BROADCAST,MULTICAST,UP,LOWER_UP>",
        "addr " + i0 + ": rm0 inet 10.60.0.1/24 scope global",
        "addr " + i1 + ": rm1 inet 10.61.0.1/16 scope global",
        "route 10.70.0.0/16 via 10.60.0.2 dev rm0 metric 7",
        "route 10.71.0.0/24 dev rm1 table 100 proto static",
        "route unreachable 10.72.0.0/24 metric 3",
        "rule inet 50: from 10.80.0.0/16 lookup 100",
        "Deleted route 10.70.0.0/16 via 10.60.0.2 dev rm0 metric 7",
        "Deleted addr " + i1 + ": rm1 inet 10.61.0.1/16 scope global",
        "Deleted rule inet 50: from 10.80.0.0/16 lookup 100",
        "link " + i1 + ": rm1: <BROADCAST,MULTICAST>",
        "link " + i0 + ": rm0: <NO-CARRIER,BROADCAST,MULTICAST,UP>",
        "link " + i1 + ": rmx: <BROADCAST,MULTICAST> (renamed from rm1)",
    };
    ASSERT_TRUE(text.wait_out(want.back() + "\n")) << text.out();
    const std::vector<std::string> got = lines_of(text.out());
    EXPECT_TRUE(ip_printed_soon("rmx@")) << read_file(ip_out);
    const std::vector<std::string> ip_lines = lines_of(read_file(ip_out));
    kill(ip_pid, SIGTERM);
    unlink(ip_out);
    size_t at = 0;
    for (const std::string &w : want) {
        SCOPED_TRACE(w);
        const auto it = std::find(got.begin() + static_cast<long>(at), got.end(), w);
        EXPECT_NE(it, got.end()) << "missing or out of order:\n" << text.out();
        if (it != got.end()) at = static_cast<size_t>(it - got.begin()) + 1;
        std::string ip_text;
        for (const std::string &l : ip_lines) ip_text += l + "\n";
        EXPECT_TRUE(ip_printed(ip_lines, w)) << ip_text;
    }

    // -t link: only interfaces, each line after its time stamp.
    ASSERT_TRUE(links.wait_out("(renamed from rm1)\n")) << links.out();
    const std::vector<std::string> timed = lines_of(links.out());
    ASSERT_EQ(timed.size() % 2, 0u) << links.out();
    for (size_t i = 0; i < timed.size(); i += 2) {
        SCOPED_TRACE(timed[i + 1]);
        EXPECT_EQ(timed[i].rfind("Timestamp: ", 0), 0u);
        EXPECT_EQ(timed[i + 1].rfind("link ", 0), 0u);
    }
    EXPECT_EQ(std::count(timed.begin(), timed.end(), want.back()), 1) << links.out();

    // The same events as objects, read back with a JSON parser.
    ASSERT_TRUE(js.wait_for([](const std::string &o, const std::string &) {
        return o.find("\"old_ifname\":\"rm1\"") != std::string::npos;
    })) << js.out();
    std::vector<json> objs;
    for (const std::string &l : lines_of(js.out())) {
        json j = json::parse(l, nullptr, false);
        ASSERT_TRUE(j.is_object()) << l;
        objs.push_back(j);
    }
    EXPECT_EQ(objs.size(), got.size());
    const json want_objs[] = {
        {{"event", "added"}, {"kind", "addr"}, {"ifindex", std::stoi(i0)}, {"ifname", "rm0"}, {"family", "inet"},
         {"local", "10.60.0.1"}, {"prefixlen", 24}, {"scope", 0}, {"scope_name", "global"}, {"flags", 0x80}},
        {{"event", "added"}, {"kind", "route"}, {"dst", "10.70.0.0/16"}, {"gateway", "10.60.0.2"}, {"dev", "rm0"},
         {"table", 254}, {"table_name", "main"}, {"metric", 7}, {"protocol", 3}, {"protocol_name", "boot"},
         {"type", 1}, {"type_name", "unicast"}},
        {{"event", "deleted"}, {"kind", "route"}, {"dst", "10.70.0.0/16"}, {"gateway", "10.60.0.2"}, {"dev", "rm0"},
         {"table", 254}, {"table_name", "main"}, {"metric", 7}, {"protocol", 3}, {"protocol_name", "boot"},
         {"type", 1}, {"type_name", "unicast"}},
        {{"event", "added"}, {"kind", "rule"}, {"family", "inet"}, {"priority", 50}, {"src", "10.80.0.0/16"},
         {"dst", "all"}, {"action", "lookup"}, {"table", 100}},
        {{"event", "changed"}, {"kind", "link"}, {"ifindex", std::stoi(i1)}, {"ifname", "rmx"}, {"flags", 0x1002},
         {"up", false}, {"carrier", false}, {"old_ifname", "rm1"}},
    };
    for (const json &w : want_objs) {
        SCOPED_TRACE(w.dump());
        EXPECT_EQ(std::count(objs.begin(), objs.end(), w), 1) << js.out();
    }

    // After settling the cache equals a fresh dump: while following (SIGUSR1) and once (--check),
    // over as many records as --dump prints.
    const ruztest::CmdResult dump = ruztest::sh(ruzmon() + " --dump");
    EXPECT_EQ(dump.status, 0);
    const size_t records = lines_of(dump.out).size();
    EXPECT_GT(records, 20u);
    EXPECT_EQ(count_line(lines_of(dump.out), "route 10.60.0.0/24 dev rm0 proto kernel"), 1) << dump.out;
    // The result of SIGUSR1 goes to standard error, apart from the changes.
    ASSERT_EQ(kill(text.pid(), SIGUSR1), 0);
    ASSERT_TRUE(text.wait_for([](const std::string &, const std::string &e) { return e.find("check: ") != std::string::npos; }))
        << text.err();
    EXPECT_NE(text.err().find("check: the cache equals the kernel (" + std::to_string(records) + " records)\n"),
              std::string::npos)
        << text.err();
    EXPECT_EQ(text.out().find("check:"), std::string::npos) << text.out();
    const ruztest::CmdResult once = ruztest::sh(ruzmon() + " --check");
    EXPECT_EQ(once.status, 0);
    EXPECT_EQ(once.out, "check: the cache equals the kernel (" + std::to_string(records) + " records)\n");
    ruztest::sh_ok("ip link del rm0");
    ruztest::sh_ok("ip route del unreachable 10.72.0.0/24 metric 3");
    ruztest::sh_ok("ip route del unreachable 10.74.0.0/24");
}

// Changes the monitor could not read because its socket overflowed while it was stopped are read
// again from the kernel (the engine counts the overrun and resynchronises): a check once the
// monitor runs again finds the cache equal to the kernel, every new route in it.
TEST(Ruzmon, CacheHealsAfterAnOverrunAndTheCheckSaysSo) {
    ASSERT_NE(std::getenv("RUZ_BUILD_DIR"), nullptr);
    Monitor mon("");
    ASSERT_TRUE(mon.wait_ready()) << mon.err();
    ASSERT_EQ(kill(mon.pid(), SIGSTOP), 0);
    std::string batch;
    for (int i = 0; i < 80; i++)
        for (int j = 0; j < 250; j++) batch += "route add 10.200." + std::to_string(i) + "." + std::to_string(j) + "/32 dev lo\n";
    const std::string path = "/tmp/ruz_ruzmon_batch_" + std::to_string(getpid());
    std::ofstream(path) << batch;
    ruztest::sh_ok("ip -batch " + path);
    unlink(path.c_str());
    ASSERT_EQ(kill(mon.pid(), SIGCONT), 0);
    ASSERT_TRUE(mon.wait_for([](const std::string &, const std::string &e) {
        return e.find("recvmsg: No buffer space available") != std::string::npos;
    })) << mon.err();
    const size_t records = lines_of(ruztest::sh(ruzmon() + " --dump").out).size();
    const std::string healed = "check: the cache equals the kernel (" + std::to_string(records) + " records)";
    // The resynchronisation runs from the monitor's loop after the overrun; ask until it has.
    bool equal = false;
    for (int asked = 0; asked < 20 && !equal; asked++) {
        const size_t seen = lines_of(mon.err()).size();
        ASSERT_EQ(kill(mon.pid(), SIGUSR1), 0);
        ASSERT_TRUE(mon.wait_for([&](const std::string &, const std::string &e) {
            const std::vector<std::string> l = lines_of(e);
            return l.size() > seen && l.back().rfind("check: ", 0) == 0;
        })) << mon.err();
        equal = lines_of(mon.err()).back() == healed;
        if (!equal) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_TRUE(equal) << lines_of(mon.err()).back();
    long kernel_routes = 0;
    for (const json &r : ruztest::ip_json("route show table main"))
        kernel_routes += r.value("dst", "").rfind("10.200.", 0) == 0;
    EXPECT_EQ(kernel_routes, 20000);
    ruztest::sh_ok("ip route flush 10.200.0.0/16");
}

// A saved dump compared with the kernel later: a record planted in the file and one taken out of
// it are reported, as is a change the kernel made since; an untouched dump compares equal.
TEST(Ruzmon, DiffReportsWhatDiffersFromASavedDump) {
    ASSERT_NE(std::getenv("RUZ_BUILD_DIR"), nullptr);
    ruztest::sh_ok("ip link add df0 type veth peer name df1");
    ruztest::sh_ok("ip route add unreachable 10.73.0.0/24 metric 5");
    const std::string path = "/tmp/ruz_ruzmon_saved_" + std::to_string(getpid());
    const ruztest::CmdResult dumped = ruztest::sh(ruzmon() + " --dump");
    ASSERT_EQ(dumped.status, 0);
    std::vector<std::string> saved = lines_of(dumped.out);
    ASSERT_GT(saved.size(), 2u);
    std::ofstream(path) << dumped.out;
    const ruztest::CmdResult same = ruztest::sh(ruzmon() + " --diff " + path);
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.out, "check: the saved dump equals the kernel (" + std::to_string(saved.size()) + " records)\n");

    // Plant a record in the file and take one out (not the route deleted below).
    const size_t kernel_records = saved.size() - 1;  // after the deletion below
    size_t take = saved.size() - 1;
    while (take > 0 && saved[take].find("10.73.0.0/24") != std::string::npos) take--;
    const std::string removed = saved[take];
    saved.erase(saved.begin() + static_cast<long>(take));
    const std::string planted = "route 10.99.99.0/24 dev lo table 254 metric 1";
    std::string text = planted + "\n";
    for (const std::string &l : saved) text += l + "\n";
    std::ofstream(path) << text;
    // And change the kernel since the dump.
    ruztest::sh_ok("ip route del unreachable 10.73.0.0/24 metric 5");
    std::string gone;
    for (const std::string &l : saved)
        if (l.find("10.73.0.0/24") != std::string::npos) gone = l;
    ASSERT_FALSE(gone.empty()) << dumped.out;
    const ruztest::CmdResult diff = ruztest::sh(ruzmon() + " --diff " + path);
    EXPECT_EQ(diff.status, 1);
    const std::vector<std::string> out = lines_of(diff.out);
    EXPECT_EQ(count_line(out, "-" + planted), 1) << diff.out;
    EXPECT_EQ(count_line(out, "-" + gone), 1) << diff.out;
    EXPECT_EQ(count_line(out, "+" + removed), 1) << diff.out;
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "check: 3 differences (" + std::to_string(kernel_records) + " records in the kernel)");
    // Its own JSON dump is not a saved dump: refused, nothing compared.
    std::ofstream(path) << ruztest::sh(ruzmon() + " --dump --json").out;
    const ruztest::CmdResult refused = ruztest::sh(ruzmon() + " --diff " + path + " 2>/dev/null");
    EXPECT_EQ(refused.status, 64);
    EXPECT_EQ(refused.out, "");
    unlink(path.c_str());
    ruztest::sh_ok("ip link del df0");
}

// Every field a record's line shows is compared: an address that became dynamic, an IPv6 route
// whose mtu changed and a multicast membership gone (its database followed when named) are each
// reported against a saved dump; before the changes the followed cache equals the kernel with the
// membership in it.
TEST(Ruzmon, ComparesFlagsMtuAndMulticastMemberships) {
    ASSERT_NE(std::getenv("RUZ_BUILD_DIR"), nullptr);
    ruztest::sh_ok("ip link add fcb type bridge mcast_snooping 1");
    ruztest::sh_ok("ip link add fc0 type veth peer name fc1");
    ruztest::sh_ok("ip link set fc0 master fcb");
    for (const char *dev : {"fcb", "fc0", "fc1"}) ruztest::sh_ok(std::string("ip link set ") + dev + " up");
    ruztest::sh_ok("bridge mdb add dev fcb port fc0 grp 239.2.2.2 permanent");
    ruztest::sh_ok("ip addr add 10.75.0.1/24 dev lo");
    ruztest::sh_ok("ip -6 route add 2001:db8:5::/64 dev lo mtu 1400");
    ruztest::wait_kernel_settled();
    // A forwarding entry as it comes and goes, the only kind followed.
    {
        Monitor fdb("fdb");
        ASSERT_TRUE(fdb.wait_ready()) << fdb.err();
        ruztest::sh_ok("bridge fdb add 02:00:00:00:00:05 dev fc0 master static");
        ruztest::sh_ok("bridge fdb del 02:00:00:00:00:05 dev fc0 master");
        const std::string entry = "fdb 02:00:00:00:00:05 dev fc0 master fcb";
        ASSERT_TRUE(fdb.wait_out("Deleted " + entry + "\n")) << fdb.out();
        // Entries the bridge learns meanwhile from the peer's own frames may come besides.
        const std::vector<std::string> got = lines_of(fdb.out());
        EXPECT_EQ(count_line(got, entry), 1) << fdb.out();
        EXPECT_EQ(count_line(got, "Deleted " + entry), 1) << fdb.out();
        EXPECT_LT(std::find(got.begin(), got.end(), entry), std::find(got.begin(), got.end(), "Deleted " + entry));
        for (const std::string &l : got) EXPECT_TRUE(l.rfind("fdb ", 0) == 0 || l.rfind("Deleted fdb ", 0) == 0) << l;
    }
    const std::string addr = "addr 1: lo inet 10.75.0.1/24 scope global", route = "route 2001:db8:5::/64 dev lo metric 1024",
                      member = "mdb dev fcb port fc0 grp 239.2.2.2 permanent";
    const ruztest::CmdResult dumped = ruztest::sh(ruzmon() + " --dump mdb");
    ASSERT_EQ(dumped.status, 0);
    const std::vector<std::string> saved = lines_of(dumped.out);
    for (const std::string &l : {addr, route + " mtu 1400", member}) EXPECT_EQ(count_line(saved, l), 1) << l << "\n" << dumped.out;
    const ruztest::CmdResult settled = ruztest::sh(ruzmon() + " --check mdb");
    EXPECT_EQ(settled.status, 0) << settled.out;
    EXPECT_EQ(settled.out, "check: the cache equals the kernel (" + std::to_string(saved.size()) + " records)\n");
    const std::string path = "/tmp/ruz_ruzmon_fields_" + std::to_string(getpid());
    std::ofstream(path) << dumped.out;

    ruztest::sh_ok("ip addr change 10.75.0.1/24 dev lo valid_lft 1000 preferred_lft 1000");
    ruztest::sh_ok("ip -6 route change 2001:db8:5::/64 dev lo mtu 1300");
    ruztest::sh_ok("bridge mdb del dev fcb port fc0 grp 239.2.2.2");
    const ruztest::CmdResult diff = ruztest::sh(ruzmon() + " --diff " + path + " mdb");
    EXPECT_EQ(diff.status, 1);
    std::vector<std::string> differences;
    for (const std::string &l : lines_of(diff.out))
        if (l[0] == '-' || l[0] == '+') differences.push_back(l);
    std::sort(differences.begin(), differences.end());
    std::vector<std::string> want = {"-" + addr, "+" + addr + " dynamic", "-" + route + " mtu 1400",
                                     "+" + route + " mtu 1300", "-" + member};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(differences, want) << diff.out;
    unlink(path.c_str());
    ruztest::sh_ok("ip -6 route del 2001:db8:5::/64 dev lo");
    ruztest::sh_ok("ip addr del 10.75.0.1/24 dev lo");
    ruztest::sh_ok("ip link del fc0");
    ruztest::sh_ok("ip link del fcb");
}

}  // namespace
