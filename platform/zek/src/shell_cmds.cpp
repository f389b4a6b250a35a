// The kit shell's command sets: device commands and port/PHY commands.
#include "shell_cmds.h"
#include "uvo.h"
#include "vyt.h"
#include "vyt_shell.h"
#include "zek_internal.h"
#include "zek_sim.h"

#include <stdio.h>
#include <string.h>

namespace zek {
namespace {

// Implements the shell's commands as handlers and registers them through two tables, one for the
// device commands and one for the port and PHY commands. A handler receives the selected unit and
// the words of the line, with the command's own name in argv[0]. It returns 0, SHELL_USAGE when
// the arguments do not fit, or an error code from the layer it called. Results are printed with
// vyt_printf, so they reach the print hook.
bool num(const char *s, uint32_t *v) { return parseU32(s, v); }

int cmdHelp(int, int, char **)
{
  // Walks the registered table rather than the arrays below, so the list shows just the command
  // sets that were added.
  for (int i = 0; i < shellCommandCount(); i++) {
    const ShellCommand *c = shellCommandAt(i);
    vyt_printf("%-8s %-22s %s\n", c->name, c->usage, c->help);
  }
  return 0;
}

int cmdUnit(int unit, int argc, char **argv)
{
  // argc counts the command name, so 1 means that no unit was given and the current one is shown.
  if (argc == 1) {
    vyt_printf("unit %d\n", unit);
    return 0;
  }
  uint32_t u;
  if (argc != 2 || !num(argv[1], &u))
    return SHELL_USAGE;
  // Checked before selecting, so that a mistyped number leaves the current unit in place.
  if (!VYT_DEV_EXISTS((int)u))
    return VYT_E_UNIT;
  return vyt_shell_unit_set((int)u);
}

int cmdGetreg(int unit, int argc, char **argv)
{
  uint32_t addr;
  if (argc != 2 || !num(argv[1], &addr))
    return SHELL_USAGE;
  uint8_t b[4];
  int rv = vyt_dev_read(unit, addr, b, 4);
  if (rv != 0)
    return rv;
  // The device delivers the most significant byte first: bytes 12 34 56 78 (hex) print as
  // 0x12345678. cmdSetreg() splits its value in the same order.
  vyt_printf("0x%08x: 0x%08x\n", addr, (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3]);
  return 0;
}

int cmdSetreg(int unit, int argc, char **argv)
{
  uint32_t addr, v;
  if (argc != 3 || !num(argv[1], &addr) || !num(argv[2], &v))
    return SHELL_USAGE;
  uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
  return vyt_dev_write(unit, addr, b, 4);
}

// The number of words picks the direction: three read, four write. v is filled by parsing for a
// write and by the bus for a read, and it is printed only when the read succeeded.
int cmdMiim(int unit, int argc, char **argv)
{
  uint32_t addr, reg, v;
  if ((argc != 3 && argc != 4) || !num(argv[1], &addr) || !num(argv[2], &reg) || (argc == 4 && !num(argv[3], &v)))
    return SHELL_USAGE;
  if (argc == 4)
    return vyt_kolo_miim_write(unit, addr, reg, v);
  int rv = vyt_kolo_miim_read(unit, addr, reg, &v);
  if (rv == 0)
    vyt_printf("miim 0x%02x reg %u: 0x%04x\n", addr, reg, v);
  return rv;
}

// One status line of a port, from its driver.
void portLine(int unit, int port)
{
  int link = 0, s2 = 0, speed = 0, full = 0, an = 0;
  phy_ctrl_t *pc = uvo_phy_ctrl(unit, port);
  const char *drv = pc && pc->drv ? pc->drv->drv_name : "none";
  // When the link state cannot be read, the line shows dashes but still names the driver, which
  // helps to tell a missing driver from a failing PHY.
  if (uvo_phy_link_get(unit, port, &link, &s2) != 0) {
    vyt_printf("%4d  %-5s %5s  %-6s %-7s %s\n", port, "-", "-", "-", "-", drv);
    return;
  }
  // The results of these three calls are not checked; the variables start at 0, so an output that
  // a call leaves alone prints as speed 0, half or off.
  uvo_phy_speed_get(unit, port, &speed);
  uvo_phy_duplex_get(unit, port, &full);
  uvo_phy_autoneg_get(unit, port, &an);
  vyt_printf("%4d  %-5s %5d  %-6s %-7s %s\n", port, link ? "up" : "down", speed, full ? "full" : "half",
             an ? "on" : "off", drv);
}

int cmdPs(int unit, int argc, char **argv)
{
  uint32_t port = 0;
  if (argc > 2 || (argc == 2 && (!num(argv[1], &port) || port >= VYT_MAX_PORTS)))
    return SHELL_USAGE;
  if (!VYT_DEV_EXISTS(unit))
    return VYT_E_UNIT;
  vyt_printf("port  link  speed  duplex autoneg driver\n");
  // A port named on the command line is shown even when its bit in phy_pbmp is clear; the loop
  // below shows only ports whose bit is set.
  if (argc == 2) {
    portLine(unit, (int)port);
    return 0;
  }
  for (int p = 0; p < VYT_MAX_PORTS; p++)
    if (vyt_device[unit].phy_pbmp & (1u << p))
      portLine(unit, p);
  return 0;
}

int cmdPhy(int unit, int argc, char **argv)
{
  // v carries data both ways through uvoPhyReg(): the value to write, or the value read. Register
  // numbers end at 31 because a clause-22 PHY has 32 registers, each 16 bits wide.
  uint32_t port, reg, v = 0;
  if ((argc != 3 && argc != 4) || !num(argv[1], &port) || !num(argv[2], &reg) || reg > 31 ||
      (argc == 4 && (!num(argv[3], &v) || v > 0xffff)))
    return SHELL_USAGE;
  int rv = uvoPhyReg(unit, (int)port, reg, argc == 4, &v);
  if (rv == 0 && argc == 3)
    vyt_printf("port %u reg %u: 0x%04x\n", port, reg, v);
  return rv;
}

// Accepts a control block without a driver and prints placeholder texts for it.
void ctrlLine(const char *what, int port, const phy_ctrl_t *pc)
{
  vyt_printf("%s %d: %s (%s) addr 0x%x flags 0x%x\n", what, port, pc->drv ? pc->drv->drv_name : "none",
             pc->drv ? pc->drv->drv_desc : "no driver", pc->addr, pc->flags);
}

int cmdPhyinfo(int unit, int argc, char **)
{
  if (argc != 1)
    return SHELL_USAGE;
  if (!VYT_DEV_EXISTS(unit))
    return VYT_E_UNIT;
  for (int p = 0; p < VYT_MAX_PORTS; p++) {
    // Ports without a control block are left out. A chained PHY follows on its own line, under the
    // number of the port it belongs to.
    phy_ctrl_t *pc = uvo_phy_ctrl(unit, p);
    if (pc == nullptr)
      continue;
    ctrlLine("port", p, pc);
    if (pc->chained)
      ctrlLine("  chained", p, pc->chained);
  }
  return 0;
}

int cmdSim(int, int argc, char **argv)
{
  if (argc < 2)
    return SHELL_USAGE;
  // Puts the words back together with single spaces, since zek_sim_command() takes one string:
  // "sim link 0 1 down" passes on "link 0 1 down".
  char line[200] = "";
  size_t len = 0;
  for (int i = 1; i < argc; i++) {
    int n = snprintf(line + len, sizeof(line) - len, "%s%s", i > 1 ? " " : "", argv[i]);
    // snprintf returns the length it needed, so a result equal to the space left already means the
    // text was cut; a shortened command is refused rather than run.
    if (n < 0 || (size_t)n >= sizeof(line) - len)
      return VYT_E_PARAM;
    len += (size_t)n;
  }
  char out[200];
  int rv = zek_sim_command(line, out, sizeof(out));
  // rv has to be tested first: zek_sim_command() can refuse the line before it writes anything to
  // out.
  if (rv == 0 && out[0])
    vyt_printf("%s", out);
  return rv;
}

const ShellCommand kCoreCommands[] = {
    {"help", "", "list the commands", cmdHelp},
    {"unit", "[unit]", "show or select the unit", cmdUnit},
    {"getreg", "<addr>", "read a device register", cmdGetreg},
    {"setreg", "<addr> <value>", "write a device register", cmdSetreg},
    {"miim", "<addr> <reg> [value]", "MII register read or write", cmdMiim},
};

const ShellCommand kUvoCommands[] = {
    {"ps", "[port]", "port status", cmdPs},
    {"phy", "<port> <reg> [value]", "PHY register read or write", cmdPhy},
    {"phyinfo", "", "PHY drivers bound to the ports", cmdPhyinfo},
    {"sim", "<command...>",
     "simulation: link|speed|duplex|autoneg|fixedgig|reg|fail U A V, kpoll N|+N, show U A, stop", cmdSim},
};

}  // namespace
}  // namespace zek

using namespace zek;

extern "C" {

// The count comes from the array itself, so a new command only needs a table entry.
int vyt_shell_add_kolo_core_cmds(void)
{
  shellAdd(kCoreCommands, (int)(sizeof(kCoreCommands) / sizeof(kCoreCommands[0])));
  return 0;
}

int uvo_shell_add_uvo_cmds(void)
{
  shellAdd(kUvoCommands, (int)(sizeof(kUvoCommands) / sizeof(kUvoCommands[0])));
  return 0;
}

}  // extern "C"
