/* PHY drivers and PHY buses for the ZEK switch driver kit. */
#ifndef PHY_DRIVERS_H
#define PHY_DRIVERS_H

#include "phy.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const phy_driver_t qvnp380_drv;
extern const phy_driver_t qvnp290_drv;
extern const phy_driver_t qvn_generic_drv;

/* Through the K720 switch's register space. */
extern const phy_bus_t phy_bus_qvnk720_miim_reg_int;
/* Through the managed switch's MII management interface. */
extern const phy_bus_t phy_bus_kolo_miim_int;

#ifdef __cplusplus
}
#endif
#endif
