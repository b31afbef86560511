/* LAN policy checks and wake-on-LAN. The LAN is the interface named "lan". Every call is
 * blocking and reports through its result only. */
#ifndef RUZOVIVIREVO_LAN_H
#define RUZOVIVIREVO_LAN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sends one wake-on-LAN magic frame (EtherType 0x0842, to the broadcast address: six 0xFF bytes,
 * then mac sixteen times) out of ifname, from the interface's own address. 0 when sent; -1 on any
 * failure, and for an all-zero mac before anything is opened. */
int send_wake_on_lan(const char *ifname, const uint8_t *mac);

#ifdef __cplusplus
}
#endif

#endif
