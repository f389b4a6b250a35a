/* ZEK switch driver kit: switch layer (PHY probing and port PHY calls) and the K710 family driver. */
#ifndef ZEK_UVO_H
#define ZEK_UVO_H

#include <stdint.h>

#include "phy.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Binds a driver to the PHY of unit/port: tries drivers (null-terminated) in
 * order and keeps the first whose probe succeeds. Returns 0 or VYT_E_NOT_FOUND. */
typedef int (*uvo_phy_probe_f)(int unit, int port, phy_ctrl_t *pc, const phy_driver_t *const *drivers);
int uvo_phy_probe_default(int unit, int port, phy_ctrl_t *pc, const phy_driver_t *const *drivers);

/* Sets the probe function and the driver list used when a unit is initialised.
 * The list is kept by reference: it must outlive the kit. */
int uvo_phy_probe_init(uvo_phy_probe_f probe, const phy_driver_t *const *drivers);

/* Port PHY calls, dispatched to the bound driver's slot. No PHY at the port or
 * no driver bound: VYT_E_INIT; the driver lacks the slot: VYT_E_UNAVAIL.
 * Calls on one unit are serialised. */
int uvo_phy_reset(int unit, int port);
int uvo_phy_notify(int unit, int port, int event);
int uvo_phy_link_get(int unit, int port, int *link, int *status2);
int uvo_phy_duplex_set(int unit, int port, int full);
int uvo_phy_duplex_get(int unit, int port, int *full);
int uvo_phy_speed_set(int unit, int port, int speed);
int uvo_phy_speed_get(int unit, int port, int *speed);
int uvo_phy_autoneg_set(int unit, int port, int enable);
int uvo_phy_autoneg_get(int unit, int port, int *enabled);
int uvo_phy_loopback_set(int unit, int port, int enable);
int uvo_phy_loopback_get(int unit, int port, int *enabled);
int uvo_phy_ability_get(int unit, int port, uint32_t *ability);
int uvo_phy_config_set(int unit, int port, int item, uint32_t value);
int uvo_phy_config_get(int unit, int port, int item, uint32_t *value);
/* The control record of a port (for the kit's shell and tests); null when none. */
phy_ctrl_t *uvo_phy_ctrl(int unit, int port);

/* K710 family driver. */
int qvnk710_a0_uvo_attach(int unit);
/* Probes every PHY port of the unit and initialises the bound drivers. */
int qvnk710_a0_uvo_init(int unit);
int qvnk710_a0_uvo_switching_init(int unit);
int qvnk710_a0_uvo_port_mode_set(int unit, int port, int mode, int flags);
int qvnk710_a0_uvo_port_mode_update(int unit, int port);

#ifdef __cplusplus
}
#endif
#endif
