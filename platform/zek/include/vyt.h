/* ZEK switch driver kit: device layer.
 *
 * A device is a switch unit reached over one bus (UBUS, SPI or MDIO). Its
 * register space is addressed by register number; every register is 32 bits
 * wide and travels most significant byte first in the caller's buffer. */
#ifndef ZEK_VYT_H
#define ZEK_VYT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of every kit call: 0 success, a negative code on failure. */
#define VYT_E_NONE 0
#define VYT_E_INTERNAL -1
#define VYT_E_MEMORY -2
#define VYT_E_UNIT -3
#define VYT_E_PARAM -4
#define VYT_E_EMPTY -5
#define VYT_E_FULL -6
#define VYT_E_NOT_FOUND -7
#define VYT_E_EXISTS -8
#define VYT_E_TIMEOUT -9
#define VYT_E_BUSY -10
#define VYT_E_FAIL -11
#define VYT_E_DISABLED -12
#define VYT_E_BADID -13
#define VYT_E_RESOURCE -14
#define VYT_E_CONFIG -15
#define VYT_E_UNAVAIL -16
#define VYT_E_INIT -17
#define VYT_E_PORT -18
#define VYT_E_IO -19
#define VYT_E_LIMIT 20 /* entries 0..19 are the codes above, 20 is any other */

/* Message of a result code: 21 texts indexed by the negated code, the last one for any other code. */
extern const char *const vyt_errmsg_table[VYT_E_LIMIT + 1];
#define vyt_errmsg(rv) vyt_errmsg_table[((rv) <= 0 && (rv) > -VYT_E_LIMIT) ? -(rv) : VYT_E_LIMIT]

/* Chip ids the kit has drivers for. */
#define VYT_K710_DEVICE_ID 0x0710
#define VYT_K720_DEVICE_ID 0x0720
#define VYT_K721_DEVICE_ID 0x0721
#define VYT_K750_DEVICE_ID 0x0750 /* the family shares the upper 12 bits */
#define VYT_K750_FAMILY_MASK 0xfff0

#define VYT_MAX_UNITS 4
#define VYT_MAX_PORTS 16

/* Identifier of the device to create. */
typedef struct vyt_dev_id_s {
  uint16_t vendor_id;
  uint16_t chip_id;
  uint16_t rev_id;
  uint32_t extra[3]; /* board words, kept with the device as given */
} vyt_dev_id_t;

/* Bus functions: unit, bus data (the SPI location pair, else null), register
 * address, data buffer, length in bytes (4). */
typedef int (*vyt_bus_read_f)(int unit, const void *bus_data, uint32_t addr, void *buf, uint32_t len);
typedef int (*vyt_bus_write_f)(int unit, const void *bus_data, uint32_t addr, const void *buf, uint32_t len);

typedef struct vyt_dev_bus_s {
  const void *bus_data; /* SPI: pointer to two uint32_t (SPI id, chip select); else null */
  uint32_t reserved[3];
  vyt_bus_read_f read;
  vyt_bus_write_f write;
} vyt_dev_bus_t;

/* Creation flags: one bus flag, plus the switch-device flag. */
#define VYT_DEV_BUS_UBUS 0x100
#define VYT_DEV_BUS_SPI 0x200
#define VYT_DEV_BUS_MDIO 0x400
#define VYT_DEV_BUS_MASK 0x700
#define VYT_DEV_F_SWITCH 0x10000

/* The kit's user-space bus layer. */
int linux_user_ubus_read(int unit, const void *bus_data, uint32_t addr, void *buf, uint32_t len);
int linux_user_ubus_write(int unit, const void *bus_data, uint32_t addr, const void *buf, uint32_t len);
int linux_user_spi_read(int unit, const void *bus_data, uint32_t addr, void *buf, uint32_t len);
int linux_user_spi_write(int unit, const void *bus_data, uint32_t addr, const void *buf, uint32_t len);
int linux_user_mdio_read(int unit, const void *bus_data, uint32_t addr, void *buf, uint32_t len);
int linux_user_mdio_write(int unit, const void *bus_data, uint32_t addr, const void *buf, uint32_t len);

/* Device table: 64 bytes per unit. */
#define VYT_DEV_F_EXISTS 0x1
typedef struct vyt_device_s {
  uint32_t flags;
  uint16_t vendor_id;
  uint16_t chip_id;
  uint16_t rev_id;
  uint16_t reserved0;
  uint32_t dev_flags; /* creation flags */
  uint32_t cfg_pbmp;  /* configured ports */
  uint32_t phy_pbmp;  /* ports with a PHY */
  uint32_t extra[3];
  uint32_t reserved[7];
} vyt_device_t;

extern vyt_device_t vyt_device[VYT_MAX_UNITS];
#define VYT_DEV_EXISTS(unit) \
  ((unit) >= 0 && (unit) < VYT_MAX_UNITS && (vyt_device[(unit)].flags & VYT_DEV_F_EXISTS) != 0)

/* Creates the device of a unit; returns the unit, or a negative code. */
int vyt_dev_create_id(int unit, const vyt_dev_id_t *id, const vyt_dev_bus_t *bus, uint32_t flags);
/* Register-space access; len must be 4. */
int vyt_dev_read(int unit, uint32_t addr, void *buf, uint32_t len);
int vyt_dev_write(int unit, uint32_t addr, const void *buf, uint32_t len);

/* MII management through the managed switch. Address bit 0x20 selects the
 * switch's internal MII bus, the low 5 bits the PHY on it. */
#define VYT_MIIM_INTERNAL 0x20
int vyt_kolo_miim_read(int unit, uint32_t phy_addr, uint32_t reg, uint32_t *value);
int vyt_kolo_miim_write(int unit, uint32_t phy_addr, uint32_t reg, uint32_t value);

uint32_t vyt_util_swap32(uint32_t value);

#ifdef __cplusplus
}
#endif
#endif
