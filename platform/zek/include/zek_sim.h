/* The simulated switch behind the ZEK kit stand-in.
 *
 * Files (all under ORV_ROOT):
 *   /etc/zek/board.conf  board description, read once (qvn_get_switch_info,
 *                        qvn_phy_config_get, the PHYs of each unit). Without
 *                        it: one internal switch, unit 0, PHYs on ports 0-3
 *                        and a fixed 1000 Mbit/s link on port 4.
 *   /var/zek/sim         simulation commands, one a line (the "sim" command
 *                        set below without the word "sim"); re-read whenever
 *                        the file changes, checked on every qvn_ethsw_kernel_poll.
 *   /var/zek/record      one line appended per recorded call: device creation,
 *                        PHY binding, the qvnk710_a0_uvo_* calls, qvn_set_linkstatus.
 *
 * Board description lines:
 *   switch U [vendor=N] [chip=N] [rev=N] [bus=N] [loc=A,B] [extra=A,B,C]
 *            [ports=MASK] [phys=MASK] [phybus=miim|k720] [create=ERR] [exists=0|1]
 *   port U P [phy=p380|p290|generic|fe|none] [id=ID1:ID2] [config=N]
 *            [link=up|down] [speed=N] [duplex=full|half] [autoneg=on|off]
 *            [chain=KIND@ADDR]
 * A port with a phy is added to the unit's PHY and configured masks, a port
 * with a config word to its configured mask. A unit without a switch line has
 * bus type -1.
 *
 * Simulation commands (U unit, A the PHY's MII address, which is the port
 * number for a port's own PHY):
 *   link U A up|down       speed U A 10|100|1000     duplex U A full|half
 *   autoneg U A on|off     fixedgig U A on|off (the P380's fixed-gigabit mode bit)
 *   reg U A R V            fail U A R N (the next N accesses to register R fail)
 *   kpoll N | kpoll +N     kernel poll counter set / raised
 *   stop                   ends the link poll of the daemon that runs the kit
 *   show U A               PHY state
 * speed and duplex set the link partner's mode (what autonegotiation resolves
 * to) and the PHY's forced mode alike.
 *
 * A failed read still delivers the register's value; a failed write is not applied. */
#ifndef ZEK_SIM_H
#define ZEK_SIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZEK_BOARD_FILE "/etc/zek/board.conf"
#define ZEK_SIM_FILE "/var/zek/sim"
#define ZEK_RECORD_FILE "/var/zek/record"

/* Register space of a simulated device (register numbers). */
#define ZEK_REG_SCRATCH_COUNT 0x400 /* 0x000-0x3ff plain registers */
#define ZEK_REG_MIIM_CMD 0x400      /* op << 30 | address << 16 | register << 8 */
#define ZEK_REG_MIIM_DATA 0x401
#define ZEK_REG_MIIM_STATUS 0x402 /* bit 0: the last transfer failed */
#define ZEK_MIIM_OP_WRITE 1u
#define ZEK_MIIM_OP_READ 2u
#define ZEK_REG_PHY_WINDOW 0x80000000u /* + register << 4 + PHY address (0-15) */

/* PHY kinds of the board description. */
#define ZEK_PHY_NONE 0
#define ZEK_PHY_P380 1
#define ZEK_PHY_P290 2
#define ZEK_PHY_GENERIC 3
#define ZEK_PHY_FE 4 /* 10/100 only */

/* Forgets devices, PHYs, bindings, the board and the simulation file, so that the next call starts afresh. */
void zek_sim_reset(void);
/* Places a PHY of kind at MII address addr of unit (ids 0: the kind's own), link up at its top speed. */
int zek_sim_phy_attach(int unit, int addr, int kind, uint16_t id1, uint16_t id2);
int zek_sim_phy_detach(int unit, int addr);
/* Raw register file, no side effects, not traced. */
int zek_sim_phy_reg_get(int unit, int addr, int reg, uint16_t *value);
int zek_sim_phy_reg_set(int unit, int addr, int reg, uint16_t value);
/* Register 28's shadow registers. */
int zek_sim_phy_shadow_get(int unit, int addr, int sel, uint16_t *value);
int zek_sim_phy_shadow_set(int unit, int addr, int sel, uint16_t value);
/* Runs one simulation command; its output (if any) goes to out. 0 or a negative code. */
int zek_sim_command(const char *line, char *out, size_t outsize);

/* One PHY register access as the PHY saw it. */
typedef struct zek_sim_access_s {
  uint8_t unit;
  uint8_t addr;
  uint8_t reg;
  uint8_t write;
  uint8_t failed;
  uint16_t value; /* read result or written value */
} zek_sim_access_t;

/* Starts (clearing) or stops the access trace. */
void zek_sim_trace(int on);
/* Copies up to max traced accesses, oldest first; returns how many there are. */
int zek_sim_trace_get(zek_sim_access_t *out, int max);

#ifdef __cplusplus
}
#endif
#endif
