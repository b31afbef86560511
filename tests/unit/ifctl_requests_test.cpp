// Request records of the VLAN, ATM, route and bridge ioctls, and the /proc/sys/net paths of the
// per-interface settings. The VLAN module and ATM are not available on the test machines, so
// their requests are checked here and only their error paths in the kernel suite.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include <linux/sockios.h>

#include "ifctl/requests.h"
#include <linux/atmdev.h>

namespace {

TEST(VlanRequest, Commands) {
    struct Case {
        int cmd;
        const char *device;
        uint32_t arg;
        uint16_t qos;
        int vid;                // expected in the union for ADD_VLAN_CMD
        unsigned skb_priority;  // expected for the priority commands
        short vlan_qos;
    };
    // VID and skb_priority share storage in the union, so one argument is seen through both: 7
    // reads as 7 twice, and 0xFFFFFFFF reads as -1 in the signed VID. Deleting passes no number,
    // because the device name eth0.7 already picks the VLAN.
    const Case cases[] = {
        {ADD_VLAN_CMD, "eth0", 7, 0, 7, 7, 0},
        {DEL_VLAN_CMD, "eth0.7", 0, 0, 0, 0, 0},
        {SET_VLAN_INGRESS_PRIORITY_CMD, "eth0.7", 5, 3, 5, 5, 3},
        {SET_VLAN_EGRESS_PRIORITY_CMD, "eth0.7", 0xFFFFFFFF, 7, -1, 0xFFFFFFFF, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        vlan_ioctl_args req = ruz::vlan_request(c.cmd, c.device, c.arg, c.qos);
        EXPECT_EQ(req.cmd, c.cmd);
        EXPECT_STREQ(req.device1, c.device);
        EXPECT_EQ(req.u.VID, c.vid);
        EXPECT_EQ(req.u.skb_priority, c.skb_priority);
        EXPECT_EQ(req.vlan_qos, c.vlan_qos);
    }
    // These numbers are part of the kernel's interface, so headers that disagree stop the build
    // instead of sending a different command.
    static_assert(ADD_VLAN_CMD == 0 && DEL_VLAN_CMD == 1 && SET_VLAN_INGRESS_PRIORITY_CMD == 2 &&
                  SET_VLAN_EGRESS_PRIORITY_CMD == 3);
    static_assert(SIOCSIFVLAN == 0x8983);
}

TEST(VlanRequest, NamesAreCutToTheField) {
    char name[24];
    ruz::vlan_name(name, sizeof name, "eth0", 7);
    EXPECT_STREQ(name, "eth0.7");
    ruz::vlan_name(name, sizeof name, "eth0", 4094);
    EXPECT_STREQ(name, "eth0.4094");
    // The field takes 23 characters and a NUL. The cut applies to the finished text, so a name of
    // 30 characters loses its VLAN number altogether.
    const std::string longname(30, 'p');
    ruz::vlan_name(name, sizeof name, longname.c_str(), 1);
    EXPECT_EQ(std::string(name), std::string(23, 'p'));
    vlan_ioctl_args req = ruz::vlan_request(ADD_VLAN_CMD, longname.c_str(), 1, 0);
    EXPECT_EQ(std::string(req.device1), std::string(23, 'p'));
}

uint32_t ip(const char *text) { return inet_addr(text); }

void expect_inet(const sockaddr &sa, const char *addr) {
    sockaddr_in sin;
    memcpy(&sin, &sa, sizeof sin);
    EXPECT_EQ(sin.sin_family, AF_INET);
    EXPECT_EQ(sin.sin_port, 0);
    EXPECT_EQ(sin.sin_addr.s_addr, ip(addr));
}

TEST(RouteRequest, Fields) {
    struct Case {
        const char *dst, *mask, *gw;
        int metric;
        const char *dev;
        unsigned short flags;
        short rt_metric;
    };
    // RTF_GATEWAY is set only when the gateway is not 0.0.0.0. The kernel takes rt_metric as the
    // metric plus one, so 0 becomes 1, 5 becomes 6 and 100 becomes 101. The default route is
    // simply destination and mask 0.0.0.0.
    const Case cases[] = {
        {"10.2.0.0", "255.255.0.0", "0.0.0.0", 0, nullptr, RTF_UP, 1},
        {"10.2.0.0", "255.255.0.0", "10.1.0.2", 5, "veth0", RTF_UP | RTF_GATEWAY, 6},
        {"0.0.0.0", "0.0.0.0", "192.168.1.1", 100, "wan", RTF_UP | RTF_GATEWAY, 101},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dst + std::string("/") + c.gw);
        rtentry rt = ruz::route_request(ip(c.dst), ip(c.mask), ip(c.gw), c.metric, c.dev);
        expect_inet(rt.rt_dst, c.dst);
        expect_inet(rt.rt_genmask, c.mask);
        expect_inet(rt.rt_gateway, c.gw);
        EXPECT_EQ(rt.rt_flags, c.flags);
        EXPECT_EQ(rt.rt_metric, c.rt_metric);
        // This compares pointers, not text: the record borrows the caller's device name, which
        // must stay alive until the ioctl is done. A null name stays null and leaves the choice of
        // interface to the kernel.
        EXPECT_EQ(rt.rt_dev, c.dev);
    }
    static_assert(SIOCADDRT == 0x890B && SIOCDELRT == 0x890C);
}

TEST(Br2684Request, BridgedEthernetWithLlc) {
    atm_newif_br2684 n = ruz::br2684_newif("nas0");
    EXPECT_EQ(n.backend_num, ATM_BACKEND_BR2684);
    EXPECT_EQ(n.backend_num, 2);
    EXPECT_EQ(n.media, 0);
    EXPECT_STREQ(n.ifname, "nas0");
    EXPECT_EQ(n.mtu, 1500);

    // The first record creates the interface; this one ties an ATM connection to it and finds it
    // by name, so both need the same name.
    atm_backend_br2684 b = ruz::br2684_backend("nas0");
    EXPECT_EQ(b.backend_num, 2);
    EXPECT_EQ(b.ifspec.method, 2);  // by interface name
    EXPECT_STREQ(b.ifspec.spec.ifname, "nas0");
    EXPECT_EQ(b.fcs_in, 0);
    EXPECT_EQ(b.fcs_out, 0);
    EXPECT_EQ(b.fcs_auto, 0);
    EXPECT_EQ(b.encaps, 1);  // LLC
    EXPECT_EQ(b.has_vpiid, 0);
    const uint8_t zero[7] = {};
    EXPECT_EQ(memcmp(b.vpn_id, zero, sizeof zero), 0);
    EXPECT_EQ(b.send_padding, 0);
    EXPECT_EQ(b.min_size, 0);

    atm_newif_br2684 cut = ruz::br2684_newif("a_name_far_too_long");
    EXPECT_STREQ(cut.ifname, "a_name_far_too_");
}

TEST(Br2684Request, IoctlNumbersOfThePlatform) {
#if defined(__mips__)
    // The number is built from direction, argument size, type and command: 0x4002, 0x61 and 0xF3
    // here mean write, 2 bytes, 'a', 0xF3. MIPS codes the write direction as 0x8 at the top where
    // the generic layout has 0x4. The size of 2 is that of the backend number alone, not of the
    // whole record.
    EXPECT_EQ(static_cast<unsigned long>(ATM_NEWBACKENDIF), 0x800261F3ul);
    EXPECT_EQ(static_cast<unsigned long>(ATM_SETBACKEND), 0x800261F2ul);
#else
    EXPECT_EQ(static_cast<unsigned long>(ATM_NEWBACKENDIF), 0x400261F3ul);
    EXPECT_EQ(static_cast<unsigned long>(ATM_SETBACKEND), 0x400261F2ul);
#endif
}

TEST(FdbEntry, FromKernel) {
    __fdb_entry k;
    memset(&k, 0, sizeof k);
    const uint8_t mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    memcpy(k.mac_addr, mac, 6);
    k.port_no = 3;
    k.is_local = 1;
    k.ageing_timer_value = 1234;
    k.port_hi = 1;
    br_forward_entry e = ruz::fdb_entry_from_kernel(k);
    EXPECT_EQ(memcmp(e.mac, mac, 6), 0);
    EXPECT_EQ(e.port_no, 3);
    EXPECT_EQ(e.is_local, 1);
    // The kernel's entry knows the port by number only, so the conversion leaves the name as an
    // empty string.
    EXPECT_STREQ(e.ifname, "");
}

TEST(ConfPath, GoodNames) {
    struct Case {
        const char *family, *ifname, *setting, *path;
    };
    // Dots inside a name are allowed, and so is "...", which is an ordinary file name unlike "."
    // and "..". Fifteen characters is the longest interface name, as the kernel's field of 16
    // includes the NUL.
    const Case cases[] = {
        {"ipv4", "eth0", "forwarding", "/proc/sys/net/ipv4/conf/eth0/forwarding"},
        {"ipv4", "all", "rp_filter", "/proc/sys/net/ipv4/conf/all/rp_filter"},
        {"ipv6", "default", "accept_ra", "/proc/sys/net/ipv6/conf/default/accept_ra"},
        {"ipv4", "br-lan.100", "proxy_arp", "/proc/sys/net/ipv4/conf/br-lan.100/proxy_arp"},
        {"ipv4", "abcdefghijklmno", "...", "/proc/sys/net/ipv4/conf/abcdefghijklmno/..."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        char buf[4096];
        ASSERT_TRUE(ruz::conf_path(buf, sizeof buf, c.family, c.ifname, c.setting));
        EXPECT_STREQ(buf, c.path);
    }
}

TEST(ConfPath, NamesThatWouldLeaveTheDirectory) {
    struct Case {
        const char *ifname, *setting;
    };
    const std::string long_setting(5000, 'x');
    // Null, empty, "." and ".." are refused for both parts, and so is a slash anywhere. The
    // setting of 5000 characters is refused because the path would not fit the 4096 bytes of the
    // buffer.
    const Case cases[] = {
        {nullptr, "forwarding"}, {"", "forwarding"},  {".", "forwarding"},   {"..", "ip_forward"},
        {"a/b", "forwarding"},   {"/", "forwarding"}, {"../../ipv4", "ip_forward"},
        {"abcdefghijklmnop", "forwarding"},  // 16 characters: no interface has that name
        {"eth0", nullptr},       {"eth0", ""},        {"eth0", "."},         {"eth0", ".."},
        {"eth0", "../../ip_forward"}, {"eth0", "x/"}, {"eth0", long_setting.c_str()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ifname ? c.ifname : "(null)") + " " + std::string(c.setting ? c.setting : "(null)").substr(0, 40));
        char buf[4096] = "untouched";
        EXPECT_FALSE(ruz::conf_path(buf, sizeof buf, "ipv4", c.ifname, c.setting));
    }
}

}  // namespace
