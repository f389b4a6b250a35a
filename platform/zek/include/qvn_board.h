/* Board and kernel switch driver calls. */
#ifndef ZEK_QVN_BOARD_H
#define ZEK_QVN_BOARD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Board description of a switch unit; bus_type is -1 when the unit has no
 * switch. Always returns 0. */
int qvn_get_switch_info(int unit, unsigned int *vendor_id, unsigned int *chip_id, unsigned int *rev_id, int *bus_type,
                        unsigned int *spi_id, unsigned int *chip_sel, unsigned int *extra1, unsigned int *extra2,
                        unsigned int *extra3);
/* Board configuration word of a port (0 and VYT_E_NOT_FOUND when the board gives none). */
int qvn_phy_config_get(int unit, int port, uint32_t *config);
/* Tells the kernel switch driver the state of a port. */
int qvn_set_linkstatus(int unit, int port, int link, int speed, int duplex);
/* Counter of the kernel switch driver's requests for every port state. */
int qvn_ethsw_kernel_poll(uint32_t *counter);

/* Board configuration word bits. */
#define QVN_PHY_CFG_FIXED_LINK 0x800
#define QVN_PHY_CFG_LINK_MODE 0x700

#ifdef __cplusplus
}
#endif
#endif
