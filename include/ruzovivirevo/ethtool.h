/* Ethernet link settings, Energy Efficient Ethernet and driver statistics through the kernel's
 * ethtool ioctl. Link calls open their own socket and may run in any thread; the statistics live
 * in a cache of the calling thread. */
#ifndef RUZOVIVIREVO_ETHTOOL_H
#define RUZOVIVIREVO_ETHTOOL_H

#include <stdint.h>

#include <ulkcsock/base.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One speed of a link speed table: available in full and/or half duplex. */
typedef struct if_link_speed {
    uint32_t speed; /* Mbit/s */
    uint8_t full;
    uint8_t half;
} if_link_speed;

/* Six entries, always in the order 10, 100, 1000, 2500, 5000, 10000 Mbit/s. */
#define IF_LINK_SPEEDS 6
typedef struct if_link_speed_table {
    if_link_speed entry[IF_LINK_SPEEDS];
} if_link_speed_table;

typedef struct if_eee_settings {
    uint8_t supported; /* the EEE read worked and the driver supports some mode */
    uint8_t enabled;
    uint8_t active;
    if_link_speed_table supported_speeds;
    if_link_speed_table advertised_speeds;
} if_eee_settings;

typedef struct if_link_mode_settings {
    uint32_t speed;            /* Mbit/s; 0 when unknown */
    uint8_t duplex;            /* 0 half, 1 full, 255 unknown */
    uint8_t autoneg;           /* 1 on, 0 off */
    uint8_t autoneg_supported; /* 1 if the driver can autonegotiate */
    int32_t ifindex;           /* filled by the get and set calls */
    if_link_speed_table supported;
    if_link_speed_table advertised;
    if_eee_settings eee;
} if_link_mode_settings;

/* Reads speed, duplex, autonegotiation, link modes and EEE into *s. 0: all read; 1: link read but
 * EEE not (eee.supported is then 0, the rest of eee unchanged); negative: failure (logged). */
int if_get_link_mode_settings(const char *ifname, if_link_mode_settings *s);
/* Writes s->speed, duplex, autoneg and the eee flags; with autonegotiation and a speed, every
 * supported mode up to that speed is advertised. Fills s->ifindex. 0: all set; 1: link set but EEE
 * not; negative: failure (logged). */
int if_set_link_mode_settings(const char *ifname, if_link_mode_settings *s);
/* Highest speed of the table with a full or half flag; 0 when none. */
uint32_t if_link_speed_table_get_max_speed(const if_link_speed_table *t);
/* Highest supported / advertised speed of the interface, or a negative failure (logged). */
int if_get_link_max_speed(const char *ifname);
int if_get_max_link_advertised_speed(const char *ifname);
/* Readable dump of the settings / of the EEE part through print(ctx, ...). */
void if_print_link_mode_settings(const if_link_mode_settings *s, ulk_printf_fn print, void *ctx);
void if_print_eee_settings(const if_eee_settings *e, ulk_printf_fn print, void *ctx);

/* Speed (Mbit/s) and half-duplex flag (1 = half) of the link; each pointer may be null. On failure
 * (logged) *speed is -1 and *half_duplex 0. Returns 0 or negative. */
int if_get_link_mode(const char *ifname, int *speed, int *half_duplex);
/* Forces speed (Mbit/s) and duplex with autonegotiation off, or with speed 0 turns
 * autonegotiation on (advertising 100 and 1000 Mbit/s); 0 or -1 (logged). */
int if_set_link_mode(const char *ifname, int speed, int half_duplex);

/* A view of an interface's driver counters; everything it points to belongs to the calling
 * thread's cache and stays valid until the interface is read again (the values are refreshed in
 * place, or everything is made anew when the driver's number of counters changed), until
 * if_clear_ethtool_gstats, or until the thread ends. */
typedef struct if_ethtool_stats {
    const char *name;
    uint32_t count;
    const char *const *names; /* count names, then null */
    const uint64_t *values;   /* count counters; null when count is 0 */
} if_ethtool_stats;

/* Reads the driver counters of ifname into *stats (zeroed first). 0: filled; -1: no such
 * interface; -2: socket, memory or names failed; -3: the counters could not be read. Logged. */
int if_get_ethtool_gstats(const char *ifname, if_ethtool_stats *stats);
/* Empties the calling thread's cache and closes its ethtool socket. */
void if_clear_ethtool_gstats(void);
/* Prints the counters (only_nonzero: skip those at 0) through print(ctx, ...). */
void if_print_ethtool_gstats(const if_ethtool_stats *stats, uint8_t only_nonzero, ulk_printf_fn print, void *ctx);

#ifdef __cplusplus
}
#endif

#endif
