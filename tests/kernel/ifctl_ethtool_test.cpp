// Link settings, EEE and driver statistics on veth and tap devices, checked against "ethtool"
// and "ethtool -S". Neither driver has EEE, so its error path is what the kernel gives here. A
// network card's driver is met where RUZ_TEST_CARD names one (the MIPS system's e1000).
#include <gtest/gtest.h>
#include <ulkcsock.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "ruztest.h"
#include <ruzovivirevo/ethtool.h>
#include <ruzovivirevo/ifctl.h>

namespace {

using ruztest::sh_ok;

// "Key: value" lines of "ethtool <dev>", keyed by the trimmed key.
std::map<std::string, std::string> ethtool_settings(const std::string &dev) {
    std::map<std::string, std::string> out;
    std::istringstream in(sh_ok("ethtool " + dev));
    std::string line;
    // Header and value lines go through the same split. "\tSpeed: 10000Mb/s" has its colon at 6
    // and its first non-blank at 1, so it becomes "Speed" -> "10000Mb/s". A line ending in its
    // colon gives an empty value, and a key seen twice keeps the later one.
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        // A line without a colon has no key of its own, so it is dropped and not joined to the
        // line before.
        if (colon == std::string::npos) continue;
        const size_t k = line.find_first_not_of(" \t");
        const size_t v = line.find_first_not_of(' ', colon + 1);
        out[line.substr(k, colon - k)] = v == std::string::npos ? "" : line.substr(v);
    }
    return out;
}

// The counters of "ethtool -S <dev>" in their order.
std::vector<std::pair<std::string, uint64_t>> ethtool_stats(const std::string &dev) {
    std::vector<std::pair<std::string, uint64_t>> out;
    std::istringstream in(sh_ok("ethtool -S " + dev));
    std::string line;
    while (std::getline(in, line)) {
        // The last ": " is the split point, so a counter name that itself contains ": " stays
        // whole.
        const size_t colon = line.rfind(": ");
        // Counter lines are indented by five spaces. This drops the heading line, which would
        // otherwise shift the positions compared with the driver's order.
        if (line.rfind("     ", 0) != 0 || colon == std::string::npos) continue;
        // For "     peer_ifindex: 5" the colon is at 17, so the name is the 12 characters from 5
        // on and the number starts at 19. std::stoull throws on text that is not a number, which
        // fails the test.
        out.emplace_back(line.substr(5, colon - 5), std::stoull(line.substr(colon + 2)));
    }
    return out;
}

// Collects what the library's print functions write. print is static so that it can be passed as a
// plain function pointer; the object to append to comes back through ctx, so the caller must pass
// the Printer's own address.
struct Printer {
    std::string text;
    static int print(void *ctx, const char *fmt, ...) {
        // One call can add at most 511 characters to text, while the return value is the full
        // formatted length, as with printf. Expected lines in these tests stay well below that.
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        static_cast<Printer *>(ctx)->text += buf;
        return n;
    }
};

// The devices are created once and shared by the tests of this suite, so link settings made on et0
// outlast the test that made them. The statistics cache, by contrast, is emptied after each test.
class Ethtool : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sh_ok("ip link add ev0 type veth peer name ev1");
        sh_ok("ip tuntap add dev et0 mode tap");
    }
    // Uses sh, not sh_ok, and separates the commands with ";" so that the tap is removed even if
    // the veth is already gone. Deleting ev0 takes its peer ev1 with it.
    static void TearDownTestSuite() { ruztest::sh("ip link del ev0; ip tuntap del dev et0 mode tap"); }
    // Drops this thread's cache entries. The allocation tests depend on it: they count blocks from
    // a state without entries and need the first read of ev0 to build a new one.
    void TearDown() override { if_clear_ethtool_gstats(); }
};

// Both devices are expected to be full duplex here, so a test that leaves et0 at half duplex must
// not run before this one.
TEST_F(Ethtool, LinkSettingsMatchEthtool) {
    for (const char *dev : {"ev0", "et0"}) {
        SCOPED_TRACE(dev);
        // Not const, because the lookups below use operator[]. A key that ethtool did not print
        // then reads as an empty string and fails its comparison instead of throwing.
        auto want = ethtool_settings(dev);
        if_link_mode_settings s;
        memset(&s, 0, sizeof s);
        s.eee.enabled = 1;  // stays as it was: only supported is cleared when EEE cannot be read
        ruztest::LogCapture log;
        // Neither driver has EEE: the link part is read, the result says EEE was not.
        ASSERT_EQ(if_get_link_mode_settings(dev, &s), 1);
        EXPECT_TRUE(log.lines().empty()) << log.joined();
        EXPECT_EQ(std::to_string(s.speed) + "Mb/s", want["Speed"]);
        EXPECT_EQ(s.duplex == 1 ? "Full" : s.duplex == 0 ? "Half" : "Unknown! (255)", want["Duplex"]);
        EXPECT_EQ(s.autoneg ? "on" : "off", want["Auto-negotiation"]);
        EXPECT_EQ(s.autoneg_supported ? "Yes" : "No", want["Supports auto-negotiation"]);
        EXPECT_EQ(s.ifindex, if_index(dev));
        EXPECT_EQ(s.eee.supported, 0);
        EXPECT_EQ(s.eee.enabled, 1);
        // Modes "Not reported": no speed in either table.
        EXPECT_EQ(want["Supported link modes"], "Not reported");
        // An empty mode table has a maximum of 0. The two lookups by name below pass that on as 0,
        // which differs from the -1 they return when the settings cannot be read.
        EXPECT_EQ(if_link_speed_table_get_max_speed(&s.supported), 0u);
        EXPECT_EQ(if_get_link_max_speed(dev), 0);
        EXPECT_EQ(if_get_max_link_advertised_speed(dev), 0);

        // half starts at 7, which is neither answer the call can give, so the later check for 0
        // shows that it was really written.
        int speed = 0, half = 7;
        EXPECT_EQ(if_get_link_mode(dev, &speed, &half), 0);
        EXPECT_EQ(static_cast<uint32_t>(speed), s.speed);
        EXPECT_EQ(half, 0);
        // Both outputs are optional; the result alone tells whether the link could be read.
        EXPECT_EQ(if_get_link_mode(dev, nullptr, nullptr), 0);

        Printer eee;
        // enabled is still 1 here, yet the text ends after the "Supported" line: without support
        // the other EEE fields are not printed.
        if_print_eee_settings(&s.eee, Printer::print, &eee);
        EXPECT_EQ(eee.text, "EEE status: \n\t Supported:             no\n");
        Printer all;
        if_print_link_mode_settings(&s, Printer::print, &all);
        // rfind with position 0 matches only at the start of the text, so this compares the first
        // three lines and leaves the remaining ones open.
        EXPECT_EQ(all.text.rfind(std::string("Link settings for ") + dev + "\n\t speed                   " +
                                     std::to_string(s.speed) + "\n\t duplex                  DUPLEX_FULL\n",
                                 0),
                  0u)
            << all.text;
    }
}

// The tap is used because it accepts new link settings; veth refuses them, which LinkErrors
// checks.
TEST_F(Ethtool, SettingTheLinkOfATap) {
    struct Case {
        uint32_t speed;
        uint8_t duplex;
        const char *want_speed, *want_duplex;
    };
    const Case cases[] = {{100, 0, "100Mb/s", "Half"}, {1000, 1, "1000Mb/s", "Full"}, {10, 1, "10Mb/s", "Full"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want_speed);
        if_link_mode_settings s;
        // Zeroing also leaves autoneg at 0, and that is what makes ethtool report "off" below.
        memset(&s, 0, sizeof s);
        s.speed = c.speed;
        s.duplex = c.duplex;
        ruztest::LogCapture log;
        EXPECT_EQ(if_set_link_mode_settings("et0", &s), 1);  // link set, EEE not
        EXPECT_TRUE(log.lines().empty()) << log.joined();
        // The caller left ifindex at 0; the set call fills it in from the name.
        EXPECT_EQ(s.ifindex, if_index("et0"));
        auto got = ethtool_settings("et0");
        EXPECT_EQ(got["Speed"], c.want_speed);
        EXPECT_EQ(got["Duplex"], c.want_duplex);
        EXPECT_EQ(got["Auto-negotiation"], "off");
    }
    // The last argument means half duplex, so 1 is "Half" here, the opposite sense of the duplex
    // field, where 0 is "Half". The loop ended at 10Mb/s full, so both values have to change.
    ASSERT_EQ(if_set_link_mode("et0", 100, 1), 0);
    auto got = ethtool_settings("et0");
    EXPECT_EQ(got["Speed"], "100Mb/s");
    EXPECT_EQ(got["Duplex"], "Half");
    int speed = 0, half = 0;
    EXPECT_EQ(if_get_link_mode("et0", &speed, &half), 0);
    EXPECT_EQ(speed, 100);
    EXPECT_EQ(half, 1);
    // Speed 0 asks for auto-negotiation instead of a fixed speed.
    ASSERT_EQ(if_set_link_mode("et0", 0, 0), 0);
    EXPECT_EQ(ethtool_settings("et0")["Auto-negotiation"], "on");
}

// The checks compare the complete list of captured lines, so each case runs in its own block with
// its own LogCapture and sees no messages of the one before.
TEST_F(Ethtool, LinkErrors) {
    {
        ruztest::LogCapture log;
        if_link_mode_settings s;
        memset(&s, 0, sizeof s);
        EXPECT_EQ(if_get_link_mode_settings("nosuch0", &s), -1);
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"if_get_link_mode_settings: 'nosuch0' not a valid interface: No such device"});
    }
    {
        ruztest::LogCapture log;
        if_link_mode_settings s;
        memset(&s, 0, sizeof s);
        EXPECT_EQ(if_set_link_mode_settings("nosuch0", &s), -1);
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"if_set_link_mode_settings: 'nosuch0' not a valid interface: No such device"});
    }
    {
        ruztest::LogCapture log;
        EXPECT_EQ(if_get_link_max_speed("nosuch0"), -1);
        EXPECT_EQ(if_get_max_link_advertised_speed("nosuch0"), -1);
        // count looks for this one message and, unlike a comparison of lines(), allows other
        // messages in the same capture.
        EXPECT_EQ(log.count("if_get_link_max_speed: failed to get link settings (ifname = nosuch0, ret = -1)"), 1)
            << log.joined();
        EXPECT_EQ(log.count("if_get_max_link_advertised_speed: failed to get link settings (ifname = nosuch0, ret = -1)"), 1);
    }
    {
        // The loopback driver has no link settings at all.
        ruztest::LogCapture log;
        if_link_mode_settings s;
        memset(&s, 0, sizeof s);
        EXPECT_EQ(if_get_link_mode_settings("lo", &s), -1);
        // The name is resolved before the driver is asked, so ifindex is filled in even though the
        // read as a whole fails.
        EXPECT_EQ(s.ifindex, 1);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"_if_modify_link_mode_settings_legacy: lo: SIOCETHTOOL "
                                                        "(ETHTOOL_GSET) failed with -1: Operation not supported"});
    }
    {
        // veth reports its link but cannot change it.
        ruztest::LogCapture log;
        if_link_mode_settings s;
        memset(&s, 0, sizeof s);
        s.speed = 100;
        EXPECT_EQ(if_set_link_mode_settings("ev0", &s), -1);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"_if_modify_link_mode_settings_legacy: ev0: SIOCETHTOOL "
                                                        "(ETHTOOL_SSET) failed with -1: Operation not supported"});
        // The refused request for 100 must leave the device as it was.
        EXPECT_EQ(ethtool_settings("ev0")["Speed"], "10000Mb/s");
    }
    {
        ruztest::LogCapture log;
        // Both start values differ from what is expected after the failure: speed must become -1
        // and half 0, so a caller that ignores the result does not go on with its old values.
        int speed = 0, half = 1;
        EXPECT_EQ(if_get_link_mode("nosuch0", &speed, &half), -1);
        EXPECT_EQ(speed, -1);
        EXPECT_EQ(half, 0);
        EXPECT_EQ(if_set_link_mode("ev0", 100, 0), -1);
        // The messages carry the prefixes if_get_status and if_set_status, not the names of the
        // functions called here. One capture covers both calls, so their order is checked too.
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   "if_get_status: nosuch0: SIOCETHTOOL failed with -1: No such device",
                                   "if_set_status: ev0: SIOCETHTOOL failed with -1: Operation not supported"}));
    }
}

TEST_F(Ethtool, StatisticsMatchEthtool) {
    const auto want = ethtool_stats("ev0");
    ASSERT_FALSE(want.empty());
    if_ethtool_stats v;
    ASSERT_EQ(if_get_ethtool_gstats("ev0", &v), 0);
    EXPECT_STREQ(v.name, "ev0");
    // Must stop the test on a mismatch, because the loop below uses v.count to index want.
    ASSERT_EQ(v.count, want.size());
    ASSERT_NE(v.values, nullptr);
    for (uint32_t i = 0; i < v.count; i++) {
        SCOPED_TRACE(want[i].first);
        EXPECT_EQ(v.names[i], want[i].first);
        EXPECT_EQ(v.values[i], want[i].second);
    }
    // names has one element more than count: a null pointer ends it, so it can be walked without
    // the count.
    EXPECT_EQ(v.names[v.count], nullptr);
    // peer_ifindex is the one counter that is not 0 on an idle veth.
    EXPECT_EQ(v.values[0], static_cast<uint64_t>(if_index("ev1")));

    // A second read reuses the cache and refreshes the values in place.
    if_ethtool_stats again;
    ASSERT_EQ(if_get_ethtool_gstats("ev0", &again), 0);
    // Equal pointers, not just equal contents: v and again are views of one cache entry, so a
    // later read of the device also changes the values seen through v.
    EXPECT_EQ(again.names, v.names);
    EXPECT_EQ(again.values, v.values);

    Printer p;
    // With 1 as the second argument, counters that are 0 are left out. The heading still gives the
    // full number, but only peer_ifindex follows it.
    if_print_ethtool_gstats(&v, 1, Printer::print, &p);
    char line[128];
    snprintf(line, sizeof line, "   %-32s %20d\n", "peer_ifindex", if_index("ev1"));
    EXPECT_EQ(p.text, "ev0: " + std::to_string(want.size()) + " counters available\n" + line);
}

// Having no counters is a success with count 0, not an error. names is still a valid list holding
// only its closing null, so a loop over the names needs no special case.
TEST_F(Ethtool, DriverWithoutStatistics) {
    if_ethtool_stats v;
    ASSERT_EQ(if_get_ethtool_gstats("et0", &v), 0);
    EXPECT_STREQ(v.name, "et0");
    EXPECT_EQ(v.count, 0u);
    EXPECT_EQ(v.values, nullptr);
    ASSERT_NE(v.names, nullptr);
    EXPECT_EQ(v.names[0], nullptr);
    Printer p;
    if_print_ethtool_gstats(&v, 0, Printer::print, &p);
    EXPECT_EQ(p.text, "et0:\n   no stats available\n");
    // The empty answer is cached: a second read gives the same entry.
    if_ethtool_stats again;
    ASSERT_EQ(if_get_ethtool_gstats("et0", &again), 0);
    EXPECT_EQ(again.names, v.names);
    EXPECT_EQ(again.count, 0u);
}

TEST_F(Ethtool, StatisticsErrors) {
    ruztest::LogCapture log;
    if_ethtool_stats v;
    // Filled with a pattern so that the null and zero checks below can pass only if the failing
    // call itself resets the structure.
    memset(&v, 0xA5, sizeof v);
    EXPECT_EQ(if_get_ethtool_gstats("nosuch0", &v), -1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"if_get_ethtool_gstats: nosuch0: Device not found"});
    EXPECT_EQ(v.name, nullptr);
    EXPECT_EQ(v.count, 0u);
    EXPECT_EQ(v.names, nullptr);
    EXPECT_EQ(v.values, nullptr);
}

// Each allocation of a new cache entry can fail; the entry is then dropped whole and the next
// read starts over.
TEST_F(Ethtool, AllocationFailuresCacheNothing) {
    // Listed in the order in which a new entry allocates its parts, so that messages[nth - 1]
    // belongs to the nth allocation.
    const char *const messages[] = {
        "if_get_ethtool_gstats: TYPEALLOC(struct if_ethtool_ifinfo) failed",
        "if_get_ethtool_gstats: malloc(stats) failed",
        "if_get_ethtool_gstats: malloc(gstrings) failed",
        "if_get_ethtool_gstats: calloc(names) failed",
    };
    if_ethtool_stats v;
    // Reading et0 first gets the one-time allocations out of the way. Otherwise they would be
    // counted by slab_fail_nth and would also raise the block count above before.
    ASSERT_EQ(if_get_ethtool_gstats("et0", &v), 0);  // the thread record and socket exist from here on
    const long before = slab_blocks_in_use(nullptr);
    for (int nth = 1; nth <= 4; nth++) {
        SCOPED_TRACE(messages[nth - 1]);
        ruztest::LogCapture log;
        slab_fail_nth(nth);
        // Running out of memory gives -2, distinct from the -1 for a device that does not exist.
        EXPECT_EQ(if_get_ethtool_gstats("ev0", &v), -2);
        // Switched off before the checks, so that the injected failure cannot hit a later
        // allocation.
        slab_fail_nth(0);
        ASSERT_EQ(log.lines().size(), 1u) << log.joined();
        EXPECT_EQ(log.lines()[0].rfind(messages[nth - 1], 0), 0u) << log.lines()[0];
        EXPECT_EQ(v.count, 0u);
        EXPECT_EQ(v.names, nullptr);
        // At nth = 4 the first three blocks already exist when the names array fails, so all three
        // have to be freed to get back to before.
        EXPECT_EQ(slab_blocks_in_use(nullptr), before);
    }
    ASSERT_EQ(if_get_ethtool_gstats("ev0", &v), 0);
    EXPECT_EQ(v.count, ethtool_stats("ev0").size());
}

// The kernel writes as many counters as the driver has now, whatever the buffer holds: a driver
// whose count grew (here veth given more queues) must get a buffer of the new size.
TEST_F(Ethtool, CounterCountChangesRebuildTheEntry) {
    sh_ok("ip link add cq0 numrxqueues 4 numtxqueues 4 type veth peer name cq1 numrxqueues 4 numtxqueues 4");
    // Starts with one queue each way, so the first cached entry is small and the step to four
    // makes the counter list grow.
    sh_ok("ethtool -L cq0 rx 1 tx 1");
    if_ethtool_stats v;
    ASSERT_EQ(if_get_ethtool_gstats("cq0", &v), 0);
    const uint32_t small = v.count;
    EXPECT_EQ(small, ethtool_stats("cq0").size());
    // The first step grows the list and the second shrinks it from there. "rx 2 tx 1" still
    // differs from the initial "rx 1 tx 1", so both steps can be compared with small.
    for (const char *channels : {"rx 4 tx 4", "rx 2 tx 1"}) {
        SCOPED_TRACE(channels);
        sh_ok(std::string("ethtool -L cq0 ") + channels);
        const auto want = ethtool_stats("cq0");
        // Without a different count the reads below would not exercise the rebuild at all.
        ASSERT_NE(want.size(), small);
        ASSERT_EQ(if_get_ethtool_gstats("cq0", &v), 0);
        // Values written past the end of a buffer kept at the old size would damage the zone
        // behind the block, which this check detects even when the returned counters look right.
        EXPECT_EQ(slab_check_redzone_with_why("after a counter read"), 0);
        ASSERT_EQ(v.count, want.size());
        for (uint32_t i = 0; i < v.count; i++) EXPECT_EQ(v.names[i], want[i].first);
    }
    ruztest::sh("ip link del cq0");
}

TEST_F(Ethtool, LongNamesFindTheirCacheEntry) {
    sh_ok("ip link add abcdefghijklmno type veth peer name lg1");
    const long before = slab_blocks_in_use(nullptr);
    if_ethtool_stats v;
    ASSERT_EQ(if_get_ethtool_gstats("abcdefghijklmnoXYZ", &v), 0);
    EXPECT_GT(v.count, 0u);
    const long cached = slab_blocks_in_use(nullptr);
    EXPECT_GT(cached, before);
    // If the lookup compared the full 18 characters with the shortened name in the entry, it would
    // miss and add an entry on each read. The unchanged block count shows that it finds the first
    // one.
    for (int i = 0; i < 5; i++) ASSERT_EQ(if_get_ethtool_gstats("abcdefghijklmnoXYZ", &v), 0);
    EXPECT_EQ(slab_blocks_in_use(nullptr), cached);
    // The entry keeps 16 characters of the name, one more than the 15 a device name can have, so
    // the X is still there although the device was found without it.
    EXPECT_STREQ(v.name, "abcdefghijklmnoX");
    if_clear_ethtool_gstats();
    EXPECT_EQ(slab_blocks_in_use(nullptr), before);
    ruztest::sh("ip link del abcdefghijklmno");
}

TEST_F(Ethtool, ClearingEmptiesTheCache) {
    const long before = slab_blocks_in_use(nullptr);
    if_ethtool_stats v;
    ASSERT_EQ(if_get_ethtool_gstats("ev0", &v), 0);
    ASSERT_EQ(if_get_ethtool_gstats("et0", &v), 0);
    // Two devices are cached here, so the clear below has to release more than a single entry.
    EXPECT_GT(slab_blocks_in_use(nullptr), before);
    if_clear_ethtool_gstats();
    EXPECT_EQ(slab_blocks_in_use(nullptr), before);
    // The next read opens a new socket and fetches the names again.
    ASSERT_EQ(if_get_ethtool_gstats("ev0", &v), 0);
    EXPECT_EQ(v.count, ethtool_stats("ev0").size());
    EXPECT_STREQ(v.names[0], "peer_ifindex");
}

// Carries results out of the thread. result starts at 1, which is not a success, so a thread
// function that did not run cannot pass.
struct ThreadRun {
    long blocks_before_read = 0;
    long blocks_after_read = 0;
    int result = 1;
    // Points into the thread's cache, which is gone once the thread has ended. It may be compared
    // as an address but not followed.
    const char *const *names = nullptr;
};

void *read_in_thread(void *arg) {
    auto *run = static_cast<ThreadRun *>(arg);
    // Both counts are taken inside the thread, since its cache no longer exists by the time the
    // creator could look.
    run->blocks_before_read = slab_blocks_in_use(nullptr);
    if_ethtool_stats v;
    run->result = if_get_ethtool_gstats("ev0", &v);
    run->names = v.names;
    run->blocks_after_read = slab_blocks_in_use(nullptr);
    return nullptr;
}

// Each thread has its own cache, released when the thread ends.
TEST_F(Ethtool, EachThreadHasItsOwnCache) {
    if_ethtool_stats mine;
    ASSERT_EQ(if_get_ethtool_gstats("ev0", &mine), 0);
    // Taken after this thread's own read, so that its entry is part of the baseline and only the
    // other thread's blocks can make a difference.
    const long before = slab_blocks_in_use(nullptr);
    ThreadRun run;
    cthread *t = cthread_create_with_name(read_in_thread, &run, "gstats");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(cthread_start(t), 0);
    // run lives on this stack and is filled by the thread, so the wait must come before its fields
    // are read and before t is destroyed.
    ASSERT_EQ(cthread_wait(t), 0);
    cthread_destroy(t);
    EXPECT_EQ(run.result, 0);
    // This thread's entry is still alive while the other one reads, so separate caches cannot end
    // up with the same address.
    EXPECT_NE(run.names, mine.names);
    EXPECT_GT(run.blocks_after_read, run.blocks_before_read);
    EXPECT_EQ(slab_blocks_in_use(nullptr), before);
    // This thread's view is untouched by the other thread's end.
    EXPECT_STREQ(mine.names[0], "peer_ifindex");
}

// A real driver: link modes the card reports, its EEE answer and its statistics, against ethtool.
// The card lives in the system's first namespace; the test takes it into its own (it goes back
// when the namespace ends) and leaves it down, so no frame leaves and the counters stay still.
TEST(EthtoolCard, LinkModesEeeAndStatisticsOfTheDriver) {
    const char *card = std::getenv("RUZ_TEST_CARD");
    if (!card || !*card) GTEST_SKIP() << "no network card named by RUZ_TEST_CARD (the MIPS system's runner names its e1000)";
    sh_ok(std::string("nsenter -t 1 -n ip link set dev ") + card + " netns " + std::to_string(getpid()));
    auto want = ethtool_settings(card);
    const std::string modes = sh_ok(std::string("ethtool ") + card);
    ruztest::LogCapture log;
    if_link_mode_settings s;
    memset(&s, 0, sizeof s);
    const int rc = if_get_link_mode_settings(card, &s);
    // Where the driver has no EEE (an emulated e1000) the link part is read and the result says so.
    const bool eee = ruztest::sh(std::string("ethtool --show-eee ") + card + " >/dev/null 2>&1").status == 0;
    EXPECT_EQ(rc, eee ? 0 : 1);
    if (!eee) {
        EXPECT_EQ(s.eee.supported, 0);
    }
    EXPECT_TRUE(log.lines().empty()) << log.joined();
    EXPECT_EQ(s.ifindex, if_index(card));
    EXPECT_EQ(s.autoneg_supported ? "Yes" : "No", want["Supports auto-negotiation"]);
    EXPECT_EQ(s.autoneg ? "on" : "off", want["Auto-negotiation"]);
    // The highest mode ethtool lists is the highest of the supported table.
    uint32_t top = 0;
    for (uint32_t speed : {10u, 100u, 1000u, 2500u, 5000u, 10000u})
        if (modes.find(std::to_string(speed) + "baseT/") != std::string::npos) top = speed;
    ASSERT_GT(top, 0u) << modes;
    EXPECT_EQ(if_link_speed_table_get_max_speed(&s.supported), top);
    EXPECT_EQ(if_get_link_max_speed(card), static_cast<int>(top));
    EXPECT_GT(if_get_max_link_advertised_speed(card), 0);

    const auto stats = ethtool_stats(card);
    ASSERT_FALSE(stats.empty());
    if_ethtool_stats v;
    ASSERT_EQ(if_get_ethtool_gstats(card, &v), 0);
    ASSERT_EQ(v.count, stats.size());
    for (uint32_t i = 0; i < v.count; i++) {
        SCOPED_TRACE(stats[i].first);
        EXPECT_EQ(v.names[i], stats[i].first);
        EXPECT_EQ(v.values[i], stats[i].second);
    }
    if_clear_ethtool_gstats();
}

}  // namespace
