/* ZEK switch driver kit: PHY layer records and the generic clause-22 operations. */
#ifndef ZEK_PHY_H
#define ZEK_PHY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct phy_ctrl_s;
typedef struct phy_ctrl_s phy_ctrl_t;

/* How to reach a PHY's management registers. */
typedef struct phy_bus_s {
  uint32_t (*phy_addr)(int port);
  int (*read)(int unit, uint32_t addr, uint32_t reg, uint32_t *value);
  int (*write)(int unit, uint32_t addr, uint32_t reg, uint32_t value);
} phy_bus_t;

/* A PHY driver: 21 pointer-sized words. A null slot is an operation the driver does not provide. */
typedef struct phy_driver_s {
  const char *drv_name;
  const char *drv_desc;
  unsigned long flags;
  int (*probe)(phy_ctrl_t *pc);
  int (*notify)(phy_ctrl_t *pc, int event);
  int (*reset)(phy_ctrl_t *pc);
  int (*init)(phy_ctrl_t *pc);
  int (*link_get)(phy_ctrl_t *pc, int *link, int *status2);
  int (*duplex_set)(phy_ctrl_t *pc, int full);
  int (*duplex_get)(phy_ctrl_t *pc, int *full);
  int (*speed_set)(phy_ctrl_t *pc, int speed);
  int (*speed_get)(phy_ctrl_t *pc, int *speed);
  int (*autoneg_set)(phy_ctrl_t *pc, int enable);
  int (*autoneg_get)(phy_ctrl_t *pc, int *enabled);
  int (*loopback_set)(phy_ctrl_t *pc, int enable);
  int (*loopback_get)(phy_ctrl_t *pc, int *enabled);
  int (*ability_get)(phy_ctrl_t *pc, uint32_t *ability);
  int (*config_set)(phy_ctrl_t *pc, int item, uint32_t value);
  int (*config_get)(phy_ctrl_t *pc, int item, uint32_t *value);
  void *reserved[2];
} phy_driver_t;

/* Driver flag: the driver handles any clause-22 PHY. */
#define PHY_DRV_F_GENERIC 0x1

/* Control flags a driver may keep in its PHY control. */
#define PHY_F_PASSTHRU 0x2  /* operations handed to the chained PHY */
#define PHY_F_FIXED_GIG 0x4 /* the link runs at 1000 full duplex, whatever the registers say */

#define PHY_CTRL_MAGIC 0x5048594bu

/* One PHY as the kit keeps it. */
struct phy_ctrl_s {
  phy_ctrl_t *chained;     /* the PHY behind this one, or null */
  const phy_driver_t *drv; /* bound driver, null until probed */
  const phy_bus_t *bus;
  int unit;
  int port;
  uint32_t addr; /* bus address of the PHY */
  uint32_t flags;
  uint32_t magic; /* PHY_CTRL_MAGIC once the kit filled the record */
};

/* 0 when pc is usable (bus with both accessors, a valid unit, filled in), else VYT_E_PARAM. */
int phy_ctrl_check(const phy_ctrl_t *pc);
/* Fills a control for unit/port on bus; the address comes from bus->phy_addr(port). */
void phy_ctrl_setup(phy_ctrl_t *pc, int unit, int port, const phy_bus_t *bus);

/* IEEE 802.3 clause 22 registers and bits. */
#define MII_BMCR 0
#define MII_BMSR 1
#define MII_PHYID1 2
#define MII_PHYID2 3
#define MII_ANAR 4
#define MII_ANLPAR 5
#define MII_ANER 6
#define MII_GBCR 9
#define MII_GBSR 10
#define MII_ESR 15

#define BMCR_RESET 0x8000
#define BMCR_LOOPBACK 0x4000
#define BMCR_SPEED100 0x2000
#define BMCR_ANENABLE 0x1000
#define BMCR_PDOWN 0x0800
#define BMCR_ISOLATE 0x0400
#define BMCR_ANRESTART 0x0200
#define BMCR_FULLDPLX 0x0100
#define BMCR_SPEED1000 0x0040

#define BMSR_100FULL 0x4000
#define BMSR_100HALF 0x2000
#define BMSR_10FULL 0x1000
#define BMSR_10HALF 0x0800
#define BMSR_ESTATEN 0x0100
#define BMSR_ANCOMPLETE 0x0020
#define BMSR_ANEGCAPABLE 0x0008
#define BMSR_LSTATUS 0x0004
#define BMSR_ERCAP 0x0001

#define ADVERTISE_100FULL 0x0100
#define ADVERTISE_100HALF 0x0080
#define ADVERTISE_10FULL 0x0040
#define ADVERTISE_10HALF 0x0020
#define ADVERTISE_CSMA 0x0001
#define LPA_LPACK 0x4000

#define GBCR_1000FULL 0x0200
#define GBCR_1000HALF 0x0100
#define GBSR_LP1000FULL 0x0800
#define GBSR_LP1000HALF 0x0400

#define ESR_1000X_FULL 0x8000
#define ESR_1000X_HALF 0x4000
#define ESR_1000T_FULL 0x2000
#define ESR_1000T_HALF 0x1000

/* Generic operations on the standard registers. Access failures give VYT_E_IO. */
int ge_phy_reset(phy_ctrl_t *pc);
/* link: current link (latched-low status read twice); status2: autonegotiation complete. */
int ge_phy_link_get(phy_ctrl_t *pc, int *link, int *status2);
int ge_phy_duplex_set(phy_ctrl_t *pc, int full);
/* With autonegotiation on, the resolved duplex (0 until resolved); else the forced one. */
int ge_phy_duplex_get(phy_ctrl_t *pc, int *full);
/* 10, 100 or 1000; anything else gives VYT_E_PARAM. */
int ge_phy_speed_set(phy_ctrl_t *pc, int speed);
/* With autonegotiation on, the resolved speed (0 until resolved); else the forced one. */
int ge_phy_speed_get(phy_ctrl_t *pc, int *speed);
/* Enabling also restarts autonegotiation. */
int ge_phy_autoneg_set(phy_ctrl_t *pc, int enable);
int ge_phy_autoneg_get(phy_ctrl_t *pc, int *enabled);
int ge_phy_loopback_set(phy_ctrl_t *pc, int enable);
int ge_phy_loopback_get(phy_ctrl_t *pc, int *enabled);

#ifdef __cplusplus
}
#endif
#endif
