// Link modes: speed tables from mode masks, the speed limit of advertised modes, and the ethtool
// requests built for setting the link and EEE. The ioctls themselves are checked in the kernel
// suite (qemu does not translate SIOCETHTOOL).
#include <gtest/gtest.h>

#include <cstring>

#include "ifctl/link_modes.h"
#include "ruztest.h"
#include <ruzovivirevo/ethtool.h>

namespace {

using ruz::eee_settings_from_geee;
using ruz::eee_settings_to_seee;
using ruz::forced_link_mode;
using ruz::link_settings_from_gset;
using ruz::link_settings_to_sset;
using ruz::link_speed_table_fill;
using ruz::speed_mask_limit;

struct Flags {
    uint8_t full, half;
};

// Every row has to carry its speed in this fixed order, even where both flags are 0. A list with
// too many rows does not compile, but a short one is filled up with zeros.
void expect_table(const if_link_speed_table &t, const Flags (&want)[IF_LINK_SPEEDS]) {
    const uint32_t speeds[IF_LINK_SPEEDS] = {10, 100, 1000, 2500, 5000, 10000};
    for (int i = 0; i < IF_LINK_SPEEDS; i++) {
        SCOPED_TRACE(speeds[i]);
        EXPECT_EQ(t.entry[i].speed, speeds[i]);
        EXPECT_EQ(t.entry[i].full, want[i].full);
        EXPECT_EQ(t.entry[i].half, want[i].half);
    }
}

TEST(LinkSpeedTable, FromModeMasks) {
    struct Case {
        uint32_t mask;
        Flags want[IF_LINK_SPEEDS];
        uint32_t max;
    };
    // One bit stands for one mode: 0x1 and 0x2 are 10 half and full, 0x4 and 0x8 are 100, 0x10 and
    // 0x20 are 1000, 0x8000 is 2500 full. So 0x802F gives both flags for 10 and 100 but only full
    // for 1000 and 2500. The last number is the fastest row with a flag set, or 0 when there is
    // none.
    const Case cases[] = {
        {0x802F, {{1, 1}, {1, 1}, {1, 0}, {1, 0}, {0, 0}, {0, 0}}, 2500},
        {0x0, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, 0},
        {0x1, {{0, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, 10},
        {0x14, {{0, 0}, {0, 1}, {0, 1}, {0, 0}, {0, 0}, {0, 0}}, 1000},
        // Bits of other modes (Autoneg, TP, 10000baseT_Full) never reach the table.
        {0xFFFF0000u | 0x1000 | 0xC0, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mask);
        if_link_speed_table t;
        memset(&t, 0xA5, sizeof t);  // every entry is rewritten
        link_speed_table_fill(&t, c.mask);
        expect_table(t, c.want);
        EXPECT_EQ(if_link_speed_table_get_max_speed(&t), c.max);
    }
}

TEST(LinkSpeedTable, MaxSpeedCountsHalfDuplexAndIgnoresUnlistedFlags) {
    if_link_speed_table t;
    link_speed_table_fill(&t, 0x10);  // 1000 half only
    EXPECT_EQ(if_link_speed_table_get_max_speed(&t), 1000u);
    // The fill has already written speed 10000 into row 5 with both flags 0, so one flag is enough
    // to make the row count.
    t.entry[5].full = 1;  // a table filled by hand may list 10000
    EXPECT_EQ(if_link_speed_table_get_max_speed(&t), 10000u);
}

TEST(SpeedMaskLimit, DropsFasterModes) {
    struct Case {
        uint32_t speed, mask, want;
    };
    // A limit clears the bits of faster modes in the table and passes other bits through. For 10
    // it clears 0x803C, so 0xFFFFFFFF becomes 0xFFFF7FC3; for 100 it clears 0x8030, for 1000 only
    // 0x8000. A limit of 0, or one that is no listed speed such as 40, returns the mask whole.
    const Case cases[] = {
        {10, 0x802F, 0x3},    {10, 0xFFFFFFFF, 0xFFFF7FC3}, {100, 0x802F, 0xF},
        {100, 0xFFFFFFFF, 0xFFFF7FCF}, {1000, 0x802F, 0x2F}, {1000, 0xFFFFFFFF, 0xFFFF7FFF},
        {2500, 0x802F, 0x802F}, {0, 0x802F, 0x802F},       {40, 0x802F, 0x802F},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.speed);
        EXPECT_EQ(speed_mask_limit(c.speed, c.mask), c.want);
    }
}

ethtool_cmd gset(uint32_t supported, uint32_t advertising, uint16_t speed, uint16_t speed_hi, uint8_t duplex,
                 uint8_t autoneg) {
    ethtool_cmd cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.cmd = ETHTOOL_GSET;
    cmd.supported = supported;
    cmd.advertising = advertising;
    cmd.speed = speed;
    cmd.speed_hi = speed_hi;
    cmd.duplex = duplex;
    cmd.autoneg = autoneg;
    return cmd;
}

TEST(LinkSettings, FromGset) {
    struct Case {
        const char *what;
        ethtool_cmd cmd;
        uint32_t speed;
        uint8_t duplex, autoneg, autoneg_supported;
    };
    // A low half of 0xFFFF means an unknown speed and is read as 0, while duplex 0xFF passes
    // through as 255. autoneg_supported comes from bit 0x40 of the supported mask, not from the
    // autoneg field, so 0x802F gives 0 even with autoneg on. 100000 is 0x186A0: low half 34464,
    // high half 1.
    const Case cases[] = {
        {"link down", gset(0x802F, 0x2F, 0xFFFF, 0xFFFF, 0xFF, 1), 0, 255, 1, 0},
        {"low half unknown", gset(0x40, 0, 0xFFFF, 0, 1, 1), 0, 1, 1, 1},
        {"1000 full", gset(0x6F, 0x2F, 1000, 0, 1, 1), 1000, 1, 1, 1},
        {"100000 needs the high half", gset(0, 0, 100000 & 0xFFFF, 100000 >> 16, 1, 0), 100000, 1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if_link_mode_settings s;
        memset(&s, 0, sizeof s);
        s.ifindex = 7;
        link_settings_from_gset(&s, c.cmd);
        EXPECT_EQ(s.speed, c.speed);
        EXPECT_EQ(s.duplex, c.duplex);
        EXPECT_EQ(s.autoneg, c.autoneg);
        EXPECT_EQ(s.autoneg_supported, c.autoneg_supported);
        EXPECT_EQ(s.ifindex, 7);
    }
    if_link_mode_settings s;
    // This record is not cleared first, so every row checked below has to be written by the call.
    // Advertising 0x2F lacks 0x8000, hence 2500 shows up as supported only.
    link_settings_from_gset(&s, gset(0x802F, 0x2F, 1000, 0, 1, 1));
    expect_table(s.supported, {{1, 1}, {1, 1}, {1, 0}, {1, 0}, {0, 0}, {0, 0}});
    expect_table(s.advertised, {{1, 1}, {1, 1}, {1, 0}, {0, 0}, {0, 0}, {0, 0}});
}

TEST(LinkSettings, SsetRequest) {
    struct Case {
        const char *what;
        uint32_t speed;
        uint8_t duplex, autoneg;
        uint32_t advertising;  // from supported 0x802F and advertising 0x8000 as read
    };
    // With autoneg on and a speed given, advertising is rebuilt from the supported mask cut at
    // that speed, and the value read plays no part: 0x802F cut at 100 is 0x0F. In the other cases
    // the value read stays. 0x10064 has the low half 100, so it limits like 100 although speed_hi
    // becomes 1.
    const Case cases[] = {
        {"autoneg up to 100", 100, 1, 1, 0x0F},
        {"autoneg up to 10", 10, 0, 1, 0x03},
        {"autoneg up to 2500 keeps all", 2500, 1, 1, 0x802F},
        {"forced keeps what was read", 100, 0, 0, 0x8000},
        {"autoneg without speed keeps what was read", 0, 1, 1, 0x8000},
        {"only the low half picks the limit", 0x10064, 1, 1, 0x0F},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The request is built in place on the record that was read, so the call must turn GSET
        // into SSET and replace speed 10, duplex 1 and autoneg 0.
        ethtool_cmd cmd = gset(0x802F, 0x8000, 10, 0, 1, 0);
        cmd.phy_address = 3;  // fields the caller does not set keep the kernel's value
        if_link_mode_settings s;
        memset(&s, 0, sizeof s);
        s.speed = c.speed;
        s.duplex = c.duplex;
        s.autoneg = c.autoneg;
        link_settings_to_sset(&cmd, s);
        EXPECT_EQ(cmd.cmd, static_cast<uint32_t>(ETHTOOL_SSET));
        EXPECT_EQ(cmd.speed, c.speed & 0xFFFF);
        EXPECT_EQ(cmd.speed_hi, c.speed >> 16);
        EXPECT_EQ(cmd.duplex, c.duplex);
        EXPECT_EQ(cmd.autoneg, c.autoneg);
        EXPECT_EQ(cmd.advertising, c.advertising);
        EXPECT_EQ(cmd.supported, 0x802Fu);
        EXPECT_EQ(cmd.phy_address, 3);
    }
}

ethtool_eee geee(uint32_t supported, uint32_t advertised, uint32_t active, uint32_t enabled) {
    ethtool_eee e;
    memset(&e, 0, sizeof e);
    e.cmd = ETHTOOL_GEEE;
    e.supported = supported;
    e.advertised = advertised;
    e.eee_active = active;
    e.eee_enabled = enabled;
    // A marker: a SEEE request made from this record must still carry the 33, as the settings have
    // no timer of their own to put there.
    e.tx_lpi_timer = 33;
    return e;
}

TEST(EeeSettings, FromGeee) {
    if_link_mode_settings s;
    memset(&s, 0, sizeof s);
    // 0x2A is 0x2, 0x8 and 0x20, the full duplex bits of 10, 100 and 1000. The flags 4 and 9 count
    // as true and are reduced to 1.
    eee_settings_from_geee(&s, geee(0x2A, 0x8, 4, 9));
    EXPECT_EQ(s.eee.supported, 1);
    EXPECT_EQ(s.eee.active, 1);
    EXPECT_EQ(s.eee.enabled, 1);
    expect_table(s.eee.supported_speeds, {{1, 0}, {1, 0}, {1, 0}, {0, 0}, {0, 0}, {0, 0}});
    expect_table(s.eee.advertised_speeds, {{0, 0}, {1, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}});
    // A driver that answers with an empty supported mask does not support EEE.
    eee_settings_from_geee(&s, geee(0, 0, 0, 0));
    // The record still holds the ones of the first call, so these zeros show that the flags are
    // written both ways and not only raised.
    EXPECT_EQ(s.eee.supported, 0);
    EXPECT_EQ(s.eee.active, 0);
    EXPECT_EQ(s.eee.enabled, 0);
}

TEST(EeeSettings, SeeeRequest) {
    struct Case {
        const char *what;
        uint8_t enabled, active, autoneg;
        uint32_t speed;
        uint32_t advertised;  // from supported 0x2A, advertised 0x20 as read
    };
    // Turning EEE off clears the advertised mask whatever autoneg and speed say. With EEE and
    // autoneg on and speed 100, the supported 0x2A loses 0x20 and leaves 0x0A. Without autoneg, or
    // with speed 0, the mask read from the driver stays.
    const Case cases[] = {
        {"disabled advertises nothing", 0, 1, 1, 100, 0},
        {"enabled with autoneg and speed", 1, 0, 1, 100, 0x0A},
        {"enabled with autoneg, no speed", 1, 1, 1, 0, 0x20},
        {"enabled without autoneg", 1, 0, 0, 100, 0x20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if_link_mode_settings s;
        memset(&s, 0, sizeof s);
        s.eee.enabled = c.enabled;
        s.eee.active = c.active;
        s.autoneg = c.autoneg;
        s.speed = c.speed;
        ethtool_eee e = geee(0x2A, 0x20, 0, 1);
        eee_settings_to_seee(&e, s);
        EXPECT_EQ(e.cmd, static_cast<uint32_t>(ETHTOOL_SEEE));
        EXPECT_EQ(e.eee_enabled, c.enabled);
        EXPECT_EQ(e.tx_lpi_enabled, c.enabled);
        EXPECT_EQ(e.eee_active, c.active);
        EXPECT_EQ(e.advertised, c.advertised);
        EXPECT_EQ(e.supported, 0x2Au);
        EXPECT_EQ(e.tx_lpi_timer, 33u);
    }
}

TEST(ForcedLinkMode, Requests) {
    struct Case {
        int speed, half;
        uint16_t lo, hi;
        uint8_t duplex, autoneg;
        uint32_t advertising;
    };
    // Speed 0 asks for autoneg, and half then has no effect. The other speeds turn autoneg off and
    // advertise nothing, with duplex 1 unless half is set. 100000 is again split into 34464 and 1.
    const Case cases[] = {
        {0, 0, 0, 0, 0, 1, 0x7C},          {0, 1, 0, 0, 0, 1, 0x7C},
        {100, 0, 100, 0, 1, 0, 0},         {10, 1, 10, 0, 0, 0, 0},
        {100000, 0, 100000 & 0xFFFF, 1, 1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.speed * 10 + c.half);
        ethtool_cmd cmd = forced_link_mode(c.speed, c.half);
        EXPECT_EQ(cmd.cmd, static_cast<uint32_t>(ETHTOOL_SSET));
        EXPECT_EQ(cmd.speed, c.lo);
        EXPECT_EQ(cmd.speed_hi, c.hi);
        EXPECT_EQ(cmd.duplex, c.duplex);
        EXPECT_EQ(cmd.autoneg, c.autoneg);
        EXPECT_EQ(cmd.advertising, c.advertising);
        EXPECT_EQ(cmd.supported, 0u);
    }
}

TEST(LinkSettingsCalls, MissingNameOrRecordFailsQuietly) {
    ruztest::LogCapture log;
    if_link_mode_settings s;
    memset(&s, 0, sizeof s);
    EXPECT_EQ(if_get_link_mode_settings(nullptr, &s), -1);
    EXPECT_EQ(if_get_link_mode_settings("", &s), -1);
    EXPECT_EQ(if_get_link_mode_settings("lo", nullptr), -1);
    EXPECT_EQ(if_set_link_mode_settings("", &s), -1);
    EXPECT_EQ(if_set_link_mode_settings("lo", nullptr), -1);
    EXPECT_EQ(if_get_link_max_speed(nullptr), -1);
    EXPECT_EQ(if_get_max_link_advertised_speed(""), -1);
    EXPECT_TRUE(log.lines().empty()) << log.joined();
}

}  // namespace
