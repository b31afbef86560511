// Bridges through the old bridge ioctls, checked with "ip -j link" and "bridge -j".
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <ulkcsock.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ruztest.h"
#include <ruzovivirevo/brvlan.h>

// close(2) of this process. While close_fails is set it closes and then reports EIO, as Linux may
// after a descriptor is gone: a call that gave up on an ioctl must still return that ioctl's errno.
bool close_fails = false;

// Defined in the executable under its unmangled C name, this is found ahead of libc's close, so
// calls from the linked archive and from an object loaded with dlopen both land here.
extern "C" int close(int fd) {
    // RTLD_NEXT looks past this object for the next definition; a plain lookup would find this
    // function again and recurse.
    static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
    const int rc = real(fd);
    // A close that really failed keeps its own errno; EIO replaces success alone, and the
    // descriptor is gone by then.
    if (rc == 0 && close_fails) {
        errno = EIO;
        return -1;
    }
    return rc;
}

namespace {

using ruztest::ip_json;
using ruztest::sh_ok;

// "ip -j" prints an array, of which the first element is the link. An empty array becomes an empty
// object, because value() with a default throws on anything that is not an object.
nlohmann::json details(const std::string &name) {
    nlohmann::json j = ip_json("-d link show dev " + name);
    return j.empty() ? nlohmann::json::object() : j[0];
}

bool exists(const std::string &name) { return ruztest::sh("ip link show dev " + name + " >/dev/null 2>&1").status == 0; }

// UP is the administrative flag, not the carrier: a veth end set up while its peer is down still
// counts as up.
bool is_up(const std::string &name) {
    const nlohmann::json link = details(name);
    for (const auto &f : link["flags"])
        if (f == "UP") return true;
    return false;
}

std::string master_of(const std::string &name) {
    const nlohmann::json link = details(name);
    return link.value("master", "");
}

// Takes over the n names a listing call stored, freeing each so that TearDown's block count
// balances. Sorting makes the result independent of the kernel's order. With n zero or negative
// the loop does not run and the result is empty.
std::vector<std::string> take(char **names, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) {
        out.emplace_back(names[i]);
        slab_cbcontext_free(names[i], __FILE__, __LINE__);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string mac_text(const uint8_t *m) {
    char buf[18];
    snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        // Counted before the first library call of the test, so whatever that call or a later one
        // leaves allocated shows up in TearDown.
        blocks_ = slab_blocks_in_use(nullptr);
        sh_ok("ip link add bp0 type veth peer name bq0");
        sh_ok("ip link add bp1 type veth peer name bq1");
        ASSERT_EQ(br_create("brt"), 0);
    }
    void TearDown() override {
        // Deleting one end of a veth pair removes its peer as well. sh, unlike sh_ok in SetUp, is
        // used here because a test may already have deleted brt.
        ruztest::sh("ip link del bp0; ip link del bp1; ip link del brt 2>/dev/null");
        EXPECT_EQ(slab_blocks_in_use(nullptr), blocks_) << "blocks leaked";
    }
    long blocks_ = 0;
};

TEST_F(Bridge, CreateAndDelete) {
    EXPECT_EQ(details("brt")["linkinfo"]["info_kind"], "bridge");
    EXPECT_EQ(br_create("brt"), 0);  // it exists: fine
    EXPECT_EQ(br_is_bridge("brt"), 1);
    // An interface that is no bridge and one that does not exist both answer 0, not an error.
    EXPECT_EQ(br_is_bridge("bp0"), 0);
    EXPECT_EQ(br_is_bridge("nosuch0"), 0);

    // The kernel refuses to delete a bridge that is up, so this exercises the step that takes it
    // down.
    sh_ok("ip link set dev brt up");
    ASSERT_EQ(br_delete("brt"), 0);  // taken down first
    EXPECT_FALSE(exists("brt"));
    EXPECT_EQ(br_delete("brt"), 0);  // gone: fine
    EXPECT_EQ(br_is_bridge("brt"), 0);
    // Not a bridge: the kernel refuses.
    EXPECT_EQ(br_delete("bq1"), -1);
    EXPECT_TRUE(exists("bq1"));
}

TEST_F(Bridge, Ports) {
    ASSERT_EQ(br_add_if("brt", "bp0"), 0);
    EXPECT_EQ(master_of("bp0"), "brt");
    EXPECT_TRUE(is_up("bp0"));
    ASSERT_EQ(br_add_if_no_up("brt", "bp1"), 0);
    EXPECT_EQ(master_of("bp1"), "brt");
    EXPECT_FALSE(is_up("bp1"));

    std::set<std::string> ports;
    for (const auto &l : ip_json("link", "bridge"))
        if (l.value("master", "") == "brt") ports.insert(l["ifname"].get<std::string>());
    EXPECT_EQ(ports, (std::set<std::string>{"bp0", "bp1"}));

    char *names[8];
    // The listing fills names while take's arguments are evaluated, so the array is complete
    // before take reads it.
    EXPECT_EQ(take(names, br_get_interfaces("brt", names, 8)), (std::vector<std::string>{"bp0", "bp1"}));
    // Two ports but room for one: the call stops at the limit and returns 1. That one name still
    // belongs to the caller and has to be freed.
    EXPECT_EQ(br_get_interfaces("brt", names, 1), 1);
    take(names, 1);
    EXPECT_EQ(br_get_interfaces("brt", names, 0), 0);
    EXPECT_LT(br_get_interfaces("bp0", names, 8), 0);

    EXPECT_EQ(br_is_interface_in_bridge("brt", "bp0"), 1);
    // "bp" is a prefix of both port names, so a comparison that stopped at the shorter length
    // would wrongly match.
    EXPECT_EQ(br_is_interface_in_bridge("brt", "bp"), 0);
    EXPECT_EQ(br_is_interface_in_bridge("brt", "bq0"), 0);
    EXPECT_EQ(br_is_interface_in_bridge("bp0", "bp0"), 0);

    ASSERT_EQ(br_del_if("brt", "bp1"), 0);
    EXPECT_EQ(master_of("bp1"), "");
    EXPECT_EQ(take(names, br_get_interfaces("brt", names, 8)), (std::vector<std::string>{"bp0"}));
    EXPECT_EQ(br_del_if("brt", "bp1"), -1);  // not a port any more
}

// The bridge calls under test, from the linked archive or from the shipped shared object: the
// object is where a second, errno-losing descriptor owner once won the link.
struct BridgeCalls {
    int (*add_if)(const char *, const char *);
    int (*del_if)(const char *, const char *);
    int (*del_bridge)(const char *);
    int (*set_forward_delay)(const char *, unsigned long);
};

template <typename F>
F symbol(void *lib, const char *name) {
    // dlsym gives null for a missing name; the caller checks all four pointers before using them.
    return reinterpret_cast<F>(dlsym(lib, name));
}

// Each call fails on an ioctl and then closes its socket on the way out.
void expect_errno_kept(const BridgeCalls &br) {
    struct Case {
        const char *name;
        // Lambdas without captures convert to plain function pointers, so the calls come in as an
        // argument and one table serves both the archive and the shared object.
        int (*call)(const BridgeCalls &);
    };
    const Case cases[] = {
        {"br_add_if of a missing port", [](const BridgeCalls &b) { return b.add_if("brt", "nosuch0"); }},
        {"br_add_if to a non-bridge", [](const BridgeCalls &b) { return b.add_if("bq0", "bp0"); }},
        {"br_del_if of a non-port", [](const BridgeCalls &b) { return b.del_if("brt", "bp1"); }},
        {"br_delete of a non-bridge", [](const BridgeCalls &b) { return b.del_bridge("bp0"); }},
        {"br_set_forward_delay of a non-bridge", [](const BridgeCalls &b) { return b.set_forward_delay("bp0", 100); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared first, so a nonzero value afterwards must come from the call.
        errno = 0;
        ASSERT_EQ(c.call(br), -1);
        const int want = errno;
        ASSERT_NE(want, 0);
        // The first run learned the ioctl's errno with close working normally. The same call now
        // runs again with close reporting EIO: if the library let that through, got would be EIO
        // instead of want.
        close_fails = true;
        errno = 0;
        const int rc = c.call(br);
        // errno is copied before anything else can change it, and the flag is dropped before the
        // checks so that later closes behave normally.
        const int got = errno;
        close_fails = false;
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(got, want) << strerror(got) << " instead of " << strerror(want);
    }
}

TEST_F(Bridge, FailureKeepsErrnoAcrossTheClose) {
    expect_errno_kept({br_add_if, br_del_if, br_delete, br_set_forward_delay});
}

TEST_F(Bridge, SharedObjectKeepsErrnoAcrossTheClose) {
    const char *build = std::getenv("RUZ_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "RUZ_BUILD_DIR names the build tree";
    const std::string path = std::string(build) + "/sharedlibs/duzuveroz/ruzovivirevo.so.2";
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // Which allocator the object's calls reach depends on the platform's linking: where the
    // executable exports its symbols (a MIPS PIE) the object binds to this executable's copy,
    // elsewhere to the platform's shared one. Blocks are counted in both, from after the
    // object's load-time set-up, so a call that leaks shows in one of them either way.
    const auto object_blocks = symbol<long (*)(const char *)>(lib, "slab_blocks_in_use");
    ASSERT_NE(object_blocks, nullptr);
    blocks_ = slab_blocks_in_use(nullptr);
    const long object_before = object_blocks(nullptr);
    const BridgeCalls br{symbol<int (*)(const char *, const char *)>(lib, "br_add_if"),
                         symbol<int (*)(const char *, const char *)>(lib, "br_del_if"),
                         symbol<int (*)(const char *)>(lib, "br_delete"),
                         symbol<int (*)(const char *, unsigned long)>(lib, "br_set_forward_delay")};
    ASSERT_TRUE(br.add_if && br.del_if && br.del_bridge && br.set_forward_delay);
    expect_errno_kept(br);
    EXPECT_EQ(object_blocks(nullptr), object_before) << "blocks leaked in the object's allocator";
    // The object stays loaded: what its load-time set-up holds is released with the process.
}

TEST_F(Bridge, PortErrors) {
    EXPECT_EQ(br_add_if("brt", "nosuch0"), -1);
    EXPECT_EQ(br_add_if("nosuch0", "bp0"), -1);
    EXPECT_EQ(br_add_if("bq0", "bp0"), -1);  // not a bridge
    EXPECT_EQ(br_add_if("brt", "brt"), -1);  // the kernel refuses a bridge in itself
    // After the failed attempts bp0 must be as before: in no bridge and not brought up.
    EXPECT_EQ(master_of("bp0"), "");
    EXPECT_FALSE(is_up("bp0"));
    EXPECT_EQ(br_add_if_no_up("brt", "nosuch0"), -1);
    EXPECT_EQ(br_del_if("brt", "nosuch0"), -1);
}

// A macvlan cannot come up with the address of another macvlan of its link that is up.
TEST_F(Bridge, PortThatCannotComeUpIsTakenOutAgain) {
    sh_ok("ip link add link bp0 name bm1 type macvlan");
    sh_ok("ip link add link bp0 name bm2 type macvlan");
    const std::string mac = details("bm1")["address"];
    // bm2 gets bm1's address while both are down. bm1 then comes up first and holds the address,
    // which leaves bm2 able to join a bridge but not to come up.
    sh_ok("ip link set dev bm2 address " + mac);
    sh_ok("ip link set dev bp0 up");
    sh_ok("ip link set dev bm1 up");
    EXPECT_EQ(br_add_if("brt", "bm2"), -1);
    EXPECT_EQ(master_of("bm2"), "");
    EXPECT_FALSE(is_up("bm2"));
    EXPECT_EQ(br_is_interface_in_bridge("brt", "bm2"), 0);
    // Without bringing it up the port joins.
    EXPECT_EQ(br_add_if_no_up("brt", "bm2"), 0);
    EXPECT_EQ(master_of("bm2"), "brt");
}

TEST_F(Bridge, ForwardDelay) {
    // The unit is hundredths of a second, so 500 is 5 s. The later 1234 is 12.34 s, which rounding
    // to whole seconds would alter.
    ASSERT_EQ(br_set_forward_delay("brt", 500), 0);
    EXPECT_EQ(details("brt")["linkinfo"]["info_data"]["forward_delay"], 500);
    ASSERT_EQ(br_set_forward_delay("brt", 1234), 0);
    EXPECT_EQ(details("brt")["linkinfo"]["info_data"]["forward_delay"], 1234);
    EXPECT_EQ(br_set_forward_delay("bp0", 500), -1);
}

TEST_F(Bridge, List) {
    ASSERT_EQ(br_create("brs"), 0);
    char *names[8];
    // The list is compared exactly, so the test needs a network namespace with no other bridges.
    EXPECT_EQ(take(names, br_get_list(names, 8)), (std::vector<std::string>{"brs", "brt"}));
    EXPECT_EQ(br_get_list(names, 1), 1);
    take(names, 1);
    EXPECT_EQ(br_get_list(names, 0), 0);
    ASSERT_EQ(br_delete("brs"), 0);
    EXPECT_EQ(take(names, br_get_list(names, 8)), (std::vector<std::string>{"brt"}));
}

TEST_F(Bridge, ForwardEntries) {
    ASSERT_EQ(br_add_if("brt", "bp0"), 0);
    ASSERT_EQ(br_add_if("brt", "bp1"), 0);
    sh_ok("ip link set dev brt up");
    sh_ok("bridge fdb add 02:00:5e:00:00:99 dev bp1 master static");
    sh_ok("bridge fdb add 02:00:5e:00:00:98 dev bp0 master static");

    // What "bridge fdb" lists for the bridge's ports. A kernel with VLAN filtering built in keeps
    // each local and static entry once without a VLAN and once per VLAN of the port (the default
    // PVID 1), even on a bridge that does not filter; the kernel's table lists each of them.
    std::multiset<std::string> want;
    for (const auto &f : ip_json("fdb show br brt", "bridge")) {
        if (f.value("master", "") != "brt") continue;
        want.insert(f["mac"].get<std::string>() + " " + f["ifname"].get<std::string>() + " " +
                    (f["flags"].empty() && f.value("state", "") == "permanent" ? "local" : "remote"));
    }
    // Two port addresses, two static entries.
    ASSERT_EQ(std::set<std::string>(want.begin(), want.end()).size(), 4u);
    const int all = static_cast<int>(want.size());

    br_forward_entry entries[16];
    memset(entries, 0xA5, sizeof entries);
    const int n = br_get_forward_entries("brt", entries, 0, 16);
    ASSERT_EQ(n, all);
    std::multiset<std::string> got;
    for (int i = 0; i < n; i++) {
        EXPECT_TRUE(entries[i].port_no == 1 || entries[i].port_no == 2) << entries[i].port_no;
        got.insert(mac_text(entries[i].mac) + " " + entries[i].ifname + " " + (entries[i].is_local ? "local" : "remote"));
    }
    EXPECT_EQ(got, want);

    // An offset skips entries of the kernel's table; a limit stops early.
    br_forward_entry rest[16];
    ASSERT_EQ(br_get_forward_entries("brt", rest, 1, 16), all - 1);
    for (int i = 0; i < all - 1; i++) EXPECT_EQ(0, memcmp(&rest[i], &entries[i + 1], sizeof rest[i]));
    ASSERT_EQ(br_get_forward_entries("brt", rest, 0, 2), 2);
    EXPECT_EQ(br_get_forward_entries("brt", rest, all, 16), 0);
    EXPECT_EQ(br_get_forward_entries("brt", rest, 0, 0), 0);
    EXPECT_LT(br_get_forward_entries("bp0", rest, 0, 16), 0);
}

}  // namespace
