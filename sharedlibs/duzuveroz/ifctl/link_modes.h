// Legacy ethtool link-mode bits and the translation between the kernel's settings structures and
// the library's link records. Pure code: the ioctls are in if_ioctl_link.cpp.
#pragma once

#include <stdint.h>
#include <netinet/in.h>
#include <net/if.h>
#include <linux/ethtool.h>

#include <ruzovivirevo/ethtool.h>

namespace ruz {

struct LinkSpeedBits {
    uint32_t speed;      // Mbit/s
    uint32_t full_bit;   // legacy SUPPORTED_/ADVERTISED_ bit of full duplex; 0: never
    uint32_t half_bit;   // the same for half duplex
    uint32_t above_bits; // modes faster than this speed, dropped when advertising up to it
};

// The rows of every link speed table, in table order.
constexpr LinkSpeedBits kLinkSpeeds[IF_LINK_SPEEDS] = {
    {10, 0x2, 0x1, 0xC | 0x30 | 0x8000},  // 10baseT_Full, 10baseT_Half
    {100, 0x8, 0x4, 0x30 | 0x8000},       // 100baseT_Full, 100baseT_Half
    {1000, 0x20, 0x10, 0x8000},           // 1000baseT_Full, 1000baseT_Half
    {2500, 0x8000, 0, 0},                 // 2500baseX_Full
    {5000, 0, 0, 0},
    {10000, 0, 0, 0},
};

constexpr uint32_t kModeAutoneg = 0x40;
// if_set_link_mode with speed 0: 100 and 1000 in both duplexes, and Autoneg.
constexpr uint32_t kForcedAutonegAdvertising = 0x7C;

// Rewrites all six entries of t from a mode mask.
void link_speed_table_fill(if_link_speed_table *t, uint32_t mask);
// mask without the modes faster than speed (unknown speeds: unchanged).
uint32_t speed_mask_limit(uint32_t speed, uint32_t mask);

// The link part of s from an ETHTOOL_GSET answer.
void link_settings_from_gset(if_link_mode_settings *s, const ethtool_cmd &cmd);
// Turns an ETHTOOL_GSET answer into the ETHTOOL_SSET request for s.
void link_settings_to_sset(ethtool_cmd *cmd, const if_link_mode_settings &s);
// The eee part of s from an ETHTOOL_GEEE answer.
void eee_settings_from_geee(if_link_mode_settings *s, const ethtool_eee &eee);
// Turns an ETHTOOL_GEEE answer into the ETHTOOL_SEEE request for s.
void eee_settings_to_seee(ethtool_eee *eee, const if_link_mode_settings &s);
// The ETHTOOL_SSET request of if_set_link_mode.
ethtool_cmd forced_link_mode(int speed, int half_duplex);

}  // namespace ruz
