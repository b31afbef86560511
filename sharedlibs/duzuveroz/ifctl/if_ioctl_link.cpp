// Link settings and EEE through the legacy ethtool commands (ETHTOOL_GSET/SSET, GEEE/SEEE).
#include <atomic>
#include <errno.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>

#include <ulkcsock.h>

#include "export.h"
#include "ifctl/ifsock.h"
#include "ifctl/link_modes.h"
#include <ruzovivirevo/ethtool.h>

namespace ruz {

// Entry i always takes its speed from row i of kLinkSpeeds, even when mask has neither mode. A
// nonzero speed therefore says nothing about support; readers must test full and half.
void link_speed_table_fill(if_link_speed_table *t, uint32_t mask) {
    for (int i = 0; i < IF_LINK_SPEEDS; i++) {
        const LinkSpeedBits &row = kLinkSpeeds[i];
        t->entry[i].speed = row.speed;
        t->entry[i].full = (row.full_bit & mask) ? 1 : 0;
        t->entry[i].half = (row.half_bit & mask) ? 1 : 0;
    }
}

// Drops from mask the modes listed in above_bits of the row for speed. The match is exact: a speed
// without a row of its own, zero included, returns the mask unchanged.
uint32_t speed_mask_limit(uint32_t speed, uint32_t mask) {
    for (const LinkSpeedBits &row : kLinkSpeeds)
        if (row.speed == speed) return mask & ~row.above_bits;
    return mask;
}

// The speed arrives as two 16-bit halves: 100000 comes as speed_hi 1 and speed 34464, and 1 *
// 65536 + 34464 restores it. An unknown speed is reported as 0, so callers need not know the
// kernel's marker.
void link_settings_from_gset(if_link_mode_settings *s, const ethtool_cmd &cmd) {
    // 0xFFFF in either half is SPEED_UNKNOWN (link down) as the legacy call splits it.
    if (cmd.speed == 0xFFFF || cmd.speed_hi == 0xFFFF)
        s->speed = 0;
    else
        s->speed = static_cast<uint32_t>(cmd.speed_hi) << 16 | cmd.speed;
    s->duplex = cmd.duplex;
    s->autoneg = cmd.autoneg;
    // Whether autonegotiation is possible is a bit of the supported mask, separate from
    // cmd.autoneg, which tells whether it is in use.
    s->autoneg_supported = (cmd.supported & kModeAutoneg) ? 1 : 0;
    link_speed_table_fill(&s->supported, cmd.supported);
    link_speed_table_fill(&s->advertised, cmd.advertising);
}

// cmd must hold the result of ETHTOOL_GSET. The fields not assigned here go back to the driver as
// they were read, and the supported mask is needed to work out what to advertise.
void link_settings_to_sset(ethtool_cmd *cmd, const if_link_mode_settings &s) {
    cmd->cmd = ETHTOOL_SSET;
    // The same split as in link_settings_from_gset, the other way round: 1000 gives 1000 and 0,
    // 100000 gives 34464 and 1.
    cmd->speed = static_cast<uint16_t>(s.speed & 0xFFFF);
    cmd->speed_hi = static_cast<uint16_t>(s.speed >> 16);
    cmd->autoneg = s.autoneg;
    cmd->duplex = s.duplex;
    // Autonegotiating towards a speed: advertise every supported mode up to it.
    if ((s.speed & 0xFFFF) != 0 && s.autoneg) cmd->advertising = speed_mask_limit(s.speed & 0xFFFF, cmd->supported);
}

void eee_settings_from_geee(if_link_mode_settings *s, const ethtool_eee &eee) {
    link_speed_table_fill(&s->eee.supported_speeds, eee.supported);
    link_speed_table_fill(&s->eee.advertised_speeds, eee.advertised);
    // There is no separate support field in the reply, so a nonzero mask of supported modes stands
    // for it.
    s->eee.supported = eee.supported != 0;
    s->eee.enabled = eee.eee_enabled != 0;
    s->eee.active = eee.eee_active != 0;
}

// eee must hold the result of ETHTOOL_GEEE, for its supported mask and for the fields that are
// written back unchanged, such as the low-power idle timer.
void eee_settings_to_seee(ethtool_eee *eee, const if_link_mode_settings &s) {
    eee->cmd = ETHTOOL_SEEE;
    eee->eee_active = s.eee.active;
    eee->eee_enabled = s.eee.enabled;
    eee->tx_lpi_enabled = s.eee.enabled;
    // Three cases: disabled advertises nothing; enabled with autonegotiation and a speed
    // advertises the supported modes up to that speed; otherwise the advertised mask stays as the
    // driver reported it.
    if (!s.eee.enabled)
        eee->advertised = 0;
    else if (s.autoneg && s.speed)
        eee->advertised = speed_mask_limit(s.speed, eee->supported);
}

// Builds a complete ETHTOOL_SSET request from zero, without the driver's current settings. Speed 0
// selects autonegotiation with a fixed set of advertised modes and ignores half_duplex; 1000 with
// half_duplex 0 gives speed 1000, speed_hi 0, full duplex and autonegotiation off.
ethtool_cmd forced_link_mode(int speed, int half_duplex) {
    ethtool_cmd cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.cmd = ETHTOOL_SSET;
    if (speed != 0) {
        const uint32_t sp = static_cast<uint32_t>(speed);
        cmd.speed = static_cast<uint16_t>(sp & 0xFFFF);
        cmd.speed_hi = static_cast<uint16_t>(sp >> 16);
        cmd.duplex = half_duplex ? DUPLEX_HALF : DUPLEX_FULL;
        cmd.autoneg = AUTONEG_DISABLE;
    } else {
        cmd.autoneg = AUTONEG_ENABLE;
        cmd.advertising = kForcedAutonegAdvertising;
    }
    return cmd;
}

namespace {

// The kernel reads and writes these structures as raw memory, so a different size would mean a
// different field layout.
static_assert(sizeof(ethtool_cmd) == 44, "struct ethtool_cmd is 44 bytes on every target");
static_assert(sizeof(ethtool_eee) == 40, "struct ethtool_eee is 40 bytes on every target");

// Negative means no handle has been obtained yet. It is atomic because callers on different
// threads can reach register_debug_handle at the same time.
std::atomic<int> debug_handle{-1};

void register_debug_handle() {
    // A negative result is stored as it is, so the next call asks again.
    if (debug_handle.load(std::memory_order_relaxed) < 0)
        debug_handle.store(debug_gethandle("if_ioctl"), std::memory_order_relaxed);
}

// The function name used in messages about the socket and the ethtool commands; a bad interface
// name is logged under the exported function's own name instead.
constexpr const char *kLegacy = "_if_modify_link_mode_settings_legacy";

// data must start with the ethtool command word; the kernel writes the reply into the same buffer.
// The request is rebuilt on every call, so successive commands share nothing but data. Logging is
// left to the caller.
int ethtool_ioctl(const UniqueFd &s, const char *ifname, void *data) {
    ifreq ifr = make_ifreq(ifname);
    ifr.ifr_data = static_cast<char *>(data);
    return ioctl(s.get(), SIOCETHTOOL, &ifr);
}

// Reads EEE, and with set also writes it; a failure is no error of the link operation.
int eee_step(bool set, const UniqueFd &s, const char *ifname, if_link_mode_settings *st) {
    ethtool_eee eee;
    memset(&eee, 0, sizeof eee);
    eee.cmd = ETHTOOL_GEEE;
    int rc = ethtool_ioctl(s, ifname, &eee);
    if (rc < 0) {
        // Marks EEE as unsupported for the caller, on a read as well as on a write; the other EEE
        // fields keep what the caller had in them.
        st->eee.supported = 0;
        return rc;
    }
    if (!set) {
        eee_settings_from_geee(st, eee);
        return 0;
    }
    // Writes into the structure just read, so the driver gets its own values back for everything
    // the settings do not cover.
    eee_settings_to_seee(&eee, *st);
    rc = ethtool_ioctl(s, ifname, &eee);
    return rc < 0 ? rc : 0;
}

// Shared body of the get and set calls. The result is 0 when everything worked, 1 when the link
// part worked but EEE did not, and negative when the link part failed, so callers have to test for
// less than zero.
int modify_link_mode_settings(bool set, const char *fn, const char *ifname, if_link_mode_settings *st) {
    register_debug_handle();
    if (!cstr_is_set(ifname) || !st) return -1;
    // if_nametoindex returns 0 for an unknown name, as valid indexes start at 1. The index is
    // stored on a set as well, and if_print_link_mode_settings later turns it back into a name.
    st->ifindex = static_cast<int32_t>(if_nametoindex(ifname));
    if (st->ifindex == 0) {
        syserror("%s: '%s' not a valid interface", fn, ifname);
        return -1;
    }
    UniqueFd s = ioctl_socket();
    if (!s) {
        syserror("%s: %s: socket() failed ", kLegacy, ifname);
        return -1;
    }
    ethtool_cmd cmd;
    memset(&cmd, 0, sizeof cmd);
    // A set reads first too, because link_settings_to_sset changes only some fields of the current
    // settings.
    cmd.cmd = ETHTOOL_GSET;
    int rc = ethtool_ioctl(s, ifname, &cmd);
    if (rc < 0) {
        syserror("%s: %s: SIOCETHTOOL (ETHTOOL_GSET) failed with %d", kLegacy, ifname, rc);
        return rc;
    }
    if (set) {
        link_settings_to_sset(&cmd, *st);
        rc = ethtool_ioctl(s, ifname, &cmd);
        if (rc < 0) {
            syserror("%s: %s: SIOCETHTOOL (ETHTOOL_SSET) failed with %d", kLegacy, ifname, rc);
            return rc;
        }
    } else {
        link_settings_from_gset(st, cmd);
    }
    // EEE comes last, so a driver without it still has its link settings read or applied.
    return eee_step(set, s, ifname, st) < 0 ? 1 : 0;
}

const char *yes_no(uint8_t v) { return v ? "yes" : "no"; }

void print_speeds(const if_link_speed_table &t, ulk_printf_fn print, void *ctx) {
    // The full test also skips the table rows whose mode is absent, since those carry a speed as
    // well.
    for (const if_link_speed &e : t.entry)
        if (e.full) print(ctx, "\t\t speed %umbit, supports half-duplex = %s\n", e.speed, yes_no(e.half));
}

const char *duplex_name(uint8_t duplex) {
    switch (duplex) {
    case DUPLEX_HALF: return "DUPLEX_HALF";
    case DUPLEX_FULL: return "DUPLEX_FULL";
    case DUPLEX_UNKNOWN: return "DUPLEX_UNKNOWN";
    default: return "DUPLEX_INVALID";
    }
}

// Basename of this source, for the argument check message.
constexpr const char *source_name(const char *path) {
    // Starts as the whole path, so a path without a slash is returned unchanged; "a/b/c.cpp" gives
    // "c.cpp".
    const char *base = path;
    for (const char *p = path; *p; p++)
        if (*p == '/') base = p + 1;
    return base;
}

}  // namespace
}  // namespace ruz

using namespace ruz;

extern "C" {

RUZ_EXPORT int if_get_link_mode_settings(const char *ifname, if_link_mode_settings *s) {
    return modify_link_mode_settings(false, __func__, ifname, s);
}

// Takes speed, duplex, autoneg and the EEE enabled state from s. It is not const, because the
// interface index and, when EEE cannot be read, eee.supported are written back.
RUZ_EXPORT int if_set_link_mode_settings(const char *ifname, if_link_mode_settings *s) {
    return modify_link_mode_settings(true, __func__, ifname, s);
}

// Half-duplex-only rows count as well. The result is 0 when no mode is present, and the table need
// not be sorted.
RUZ_EXPORT uint32_t if_link_speed_table_get_max_speed(const if_link_speed_table *t) {
    uint32_t max = 0;
    for (const if_link_speed &e : t->entry)
        if ((e.full || e.half) && e.speed > max) max = e.speed;
    return max;
}

RUZ_EXPORT int if_get_link_max_speed(const char *ifname) {
    if (!cstr_is_set(ifname)) return -1;
    if_link_mode_settings s;
    memset(&s, 0, sizeof s);
    int rc = if_get_link_mode_settings(ifname, &s);
    // A result of 1 only means that EEE failed; the speed tables are filled by then and can be
    // used.
    if (rc < 0) {
        errmsg("if_get_link_max_speed: failed to get link settings (ifname = %s, ret = %d)", ifname, rc);
        return rc;
    }
    return static_cast<int>(if_link_speed_table_get_max_speed(&s.supported));
}

RUZ_EXPORT int if_get_max_link_advertised_speed(const char *ifname) {
    if (!cstr_is_set(ifname)) return -1;
    if_link_mode_settings s;
    memset(&s, 0, sizeof s);
    int rc = if_get_link_mode_settings(ifname, &s);
    if (rc < 0) {
        errmsg("%s: failed to get link settings (ifname = %s, ret = %d)", __func__, ifname, rc);
        return rc;
    }
    // Differs from if_get_link_max_speed only in the table: what the port offers its partner now,
    // not what the hardware can do.
    return static_cast<int>(if_link_speed_table_get_max_speed(&s.advertised));
}

RUZ_EXPORT void if_print_link_mode_settings(const if_link_mode_settings *s, ulk_printf_fn print, void *ctx) {
    if (!s || !print) {
        errmsg("[%s:%d] %s(): args not ok (settings = %p, print_func = %p, arg = %p", source_name(__FILE__), __LINE__,
               __func__, static_cast<const void *>(s), reinterpret_cast<void *>(print), ctx);
        return;
    }
    char name[IFNAMSIZ] = "???";
    char found[IFNAMSIZ];
    if (if_indextoname(static_cast<unsigned>(s->ifindex), found)) copy_name(name, found, sizeof name);
    print(ctx, "Link settings for %s\n", name);
    print(ctx, "\t speed                   %u\n", s->speed);
    print(ctx, "\t duplex                  %s\n", duplex_name(s->duplex));
    print(ctx, "\t autoneg                 %s\n", s->autoneg ? "on" : "off");
    print(ctx, "\t supports autoneg        %s\n", yes_no(s->autoneg_supported));
    print(ctx, "\t supported link speeds:  \n");
    print_speeds(s->supported, print, ctx);
    print(ctx, "\t advertised link speeds: \n");
    print_speeds(s->advertised, print, ctx);
    print(ctx, "\t eee supported         : %s \n", yes_no(s->eee.supported));
    print(ctx, "\t eee enabled           : %s \n", yes_no(s->eee.enabled));
    print(ctx, "\t eee active            : %s \n", yes_no(s->eee.active));
    print(ctx, "\t eee supported speeds  :  \n");
    print_speeds(s->eee.supported_speeds, print, ctx);
    print(ctx, "\t eee advertised speeds :  \n");
    print_speeds(s->eee.advertised_speeds, print, ctx);
}

RUZ_EXPORT void if_print_eee_settings(const if_eee_settings *e, ulk_printf_fn print, void *ctx) {
    print(ctx, "EEE status: \n");
    print(ctx, "\t Supported:             %s\n", yes_no(e->supported));
    // Without EEE support the remaining fields carry no information, so the output ends here.
    if (!e->supported) return;
    print(ctx, "\t Enabled:               %s\n", e->enabled ? "enabled" : "disabled");
    print(ctx, "\t Active:                %s\n", e->active ? "active" : "inactive");
    print(ctx, "\t Supported EEE speeds:  \n");
    print_speeds(e->supported_speeds, print, ctx);
    print(ctx, "\t Advertised EEE speeds: \n");
    print_speeds(e->advertised_speeds, print, ctx);
}

RUZ_EXPORT int if_get_link_mode(const char *ifname, int *speed, int *half_duplex) {
    UniqueFd s = ioctl_socket();
    if (!s) return -1;
    ethtool_cmd cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.cmd = ETHTOOL_GSET;
    int rc = ethtool_ioctl(s, ifname, &cmd);
    if (rc < 0) {
        syserror("%s: %s: SIOCETHTOOL failed with %d", "if_get_status", ifname, rc);
        // A failed query gives speed -1 and half_duplex 0. When the socket itself cannot be
        // opened, the outputs are left untouched.
        if (speed) *speed = -1;
        if (half_duplex) *half_duplex = 0;
        return rc;
    }
    if (speed) *speed = static_cast<int>(static_cast<uint32_t>(cmd.speed_hi) << 16 | cmd.speed);
    // Only DUPLEX_HALF gives 1, so an unknown duplex reads as 0, just like full.
    if (half_duplex) *half_duplex = cmd.duplex == DUPLEX_HALF ? 1 : 0;
    return rc;
}

RUZ_EXPORT int if_set_link_mode(const char *ifname, int speed, int half_duplex) {
    UniqueFd s = ioctl_socket();
    if (!s) return -1;
    // Speed 0 returns the interface to autonegotiation; any other speed forces that mode.
    ethtool_cmd cmd = forced_link_mode(speed, half_duplex);
    int rc = ethtool_ioctl(s, ifname, &cmd);
    if (rc < 0) {
        syserror("%s: %s: SIOCETHTOOL failed with %d", "if_set_status", ifname, rc);
        return -1;
    }
    return 0;
}

}  // extern "C"
