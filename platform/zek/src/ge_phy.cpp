// Generic PHY operations on the IEEE 802.3 clause 22 registers.
#include "phy.h"
#include "vyt.h"

#include <string.h>
#include <unistd.h>

// Runs PHY reset, link, speed, duplex, autonegotiation and loopback operations through the read
// and write callbacks of a control block's bus. phy_ctrl_setup fills the block first; the ge_phy
// functions then refuse a block that phy_ctrl_check rejects before they touch the bus. Setters
// read a register, change bits and write it back without taking a lock, so callers must serialise
// access to one PHY. Getters store their outputs only on success. Speed and duplex come from the
// control register when forced and from both sides' advertisements when autonegotiated.
extern "C" void _usleep(unsigned int usec) __attribute__((weak));

namespace {

// The value is zeroed before the call and cut to 16 bits after it, so it is defined even if the
// callback fails without storing anything.
int rd(phy_ctrl_t *pc, uint32_t reg, uint32_t *v)
{
  *v = 0;
  int rv = pc->bus->read(pc->unit, pc->addr, reg, v);
  *v &= 0xffff;
  return rv;
}

int wr(phy_ctrl_t *pc, uint32_t reg, uint32_t v) { return pc->bus->write(pc->unit, pc->addr, reg, v & 0xffff); }

// Sets or clears bits of a register.
int modify(phy_ctrl_t *pc, uint32_t reg, uint32_t bits, bool set)
{
  uint32_t v;
  int rv = phy_ctrl_check(pc);
  if (rv != 0)
    return rv;
  if (rd(pc, reg, &v) != 0)
    return VYT_E_IO;
  v = set ? (v | bits) : (v & ~bits);
  return wr(pc, reg, v) != 0 ? VYT_E_IO : 0;
}

int bitGet(phy_ctrl_t *pc, uint32_t reg, uint32_t bit, int *out)
{
  uint32_t v;
  int rv = phy_ctrl_check(pc);
  if (rv != 0 || out == nullptr)
    return rv != 0 ? rv : VYT_E_PARAM;
  if (rd(pc, reg, &v) != 0)
    return VYT_E_IO;
  *out = (v & bit) ? 1 : 0;
  return 0;
}

// Highest common mode of both sides' advertisements; speed 0 until resolved.
int resolve(phy_ctrl_t *pc, int *speed, int *full)
{
  uint32_t gbcr, gbsr, anar, anlpar;
  // The 1000 Mbit/s abilities sit in a register pair of their own, hence four reads for one
  // answer.
  int sum = rd(pc, MII_GBCR, &gbcr) + rd(pc, MII_GBSR, &gbsr) + rd(pc, MII_ANAR, &anar) + rd(pc, MII_ANLPAR, &anlpar);
  if (sum != 0)
    return VYT_E_IO;
  uint32_t common = anar & anlpar;
  *speed = 0;
  *full = 0;
  // Tested from best to worst, so the first match wins: with 100 full and 10 half common to both
  // sides and no gigabit match, the result is speed 100, full 1. With no match the call still
  // returns 0 and speed stays 0.
  if ((gbcr & GBCR_1000FULL) && (gbsr & GBSR_LP1000FULL)) {
    *speed = 1000;
    *full = 1;
  } else if ((gbcr & GBCR_1000HALF) && (gbsr & GBSR_LP1000HALF)) {
    *speed = 1000;
  } else if (common & ADVERTISE_100FULL) {
    *speed = 100;
    *full = 1;
  } else if (common & ADVERTISE_100HALF) {
    *speed = 100;
  } else if (common & ADVERTISE_10FULL) {
    *speed = 10;
    *full = 1;
  } else if (common & ADVERTISE_10HALF) {
    *speed = 10;
  }
  return 0;
}

// Speed and duplex the PHY runs at: resolved with autonegotiation, forced without.
int mode(phy_ctrl_t *pc, int *speed, int *full)
{
  uint32_t bmcr;
  int rv = phy_ctrl_check(pc);
  if (rv != 0)
    return rv;
  if (rd(pc, MII_BMCR, &bmcr) != 0)
    return VYT_E_IO;
  // While autonegotiation is on, the speed and duplex bits of BMCR do not decide the mode, so they
  // are not looked at.
  if (bmcr & BMCR_ANENABLE)
    return resolve(pc, speed, full);
  *speed = (bmcr & BMCR_SPEED1000) ? 1000 : (bmcr & BMCR_SPEED100) ? 100 : 10;
  *full = (bmcr & BMCR_FULLDPLX) ? 1 : 0;
  return 0;
}

}  // namespace

extern "C" {

int phy_ctrl_check(const phy_ctrl_t *pc)
{
  // The order matters: pc and then bus must be known non-null before their members are read.
  if (pc == nullptr || pc->magic != PHY_CTRL_MAGIC || pc->bus == nullptr || pc->bus->read == nullptr ||
      pc->bus->write == nullptr || pc->unit < 0 || pc->unit >= VYT_MAX_UNITS)
    return VYT_E_PARAM;
  return 0;
}

// The magic is stored after the memset, which would wipe it. Without a phy_addr callback the port
// number itself serves as the PHY address. The bus pointer is kept, so the bus must outlive the
// block.
void phy_ctrl_setup(phy_ctrl_t *pc, int unit, int port, const phy_bus_t *bus)
{
  memset(pc, 0, sizeof(*pc));
  pc->unit = unit;
  pc->port = port;
  pc->bus = bus;
  pc->addr = (bus && bus->phy_addr) ? bus->phy_addr(port) : (uint32_t)port;
  pc->magic = PHY_CTRL_MAGIC;
}

// Polls up to 100 times with 1 ms pauses, so a PHY that never clears the bit costs about 100 ms
// before VYT_E_TIMEOUT.
int ge_phy_reset(phy_ctrl_t *pc)
{
  int rv = modify(pc, MII_BMCR, BMCR_RESET, true);
  if (rv != 0)
    return rv;
  // The bit clears itself when the reset is done.
  for (int i = 0; i < 100; i++) {
    uint32_t v;
    if (rd(pc, MII_BMCR, &v) != 0)
      return VYT_E_IO;
    if (!(v & BMCR_RESET))
      return 0;
    if (_usleep)
      _usleep(1000);
    else
      usleep(1000);
  }
  return VYT_E_TIMEOUT;
}

int ge_phy_link_get(phy_ctrl_t *pc, int *link, int *status2)
{
  uint32_t v;
  int rv = phy_ctrl_check(pc);
  if (rv != 0)
    return rv;
  // The link bit latches low: the first read tells the past, the second the present.
  if (rd(pc, MII_BMSR, &v) != 0 || rd(pc, MII_BMSR, &v) != 0)
    return VYT_E_IO;
  if (link)
    *link = (v & BMSR_LSTATUS) ? 1 : 0;
  if (status2)
    *status2 = (v & BMSR_ANCOMPLETE) ? 1 : 0;
  return 0;
}

int ge_phy_duplex_set(phy_ctrl_t *pc, int full) { return modify(pc, MII_BMCR, BMCR_FULLDPLX, full != 0); }

int ge_phy_duplex_get(phy_ctrl_t *pc, int *full)
{
  int speed, fd;
  if (full == nullptr)
    return VYT_E_PARAM;
  int rv = mode(pc, &speed, &fd);
  if (rv == 0)
    *full = fd;
  return rv;
}

int ge_phy_speed_set(phy_ctrl_t *pc, int speed)
{
  uint32_t bits;
  switch (speed) {
  case 10: bits = 0; break;
  case 100: bits = BMCR_SPEED100; break;
  case 1000: bits = BMCR_SPEED1000; break;
  default: return VYT_E_PARAM;
  }
  uint32_t v;
  int rv = phy_ctrl_check(pc);
  if (rv != 0)
    return rv;
  if (rd(pc, MII_BMCR, &v) != 0)
    return VYT_E_IO;
  // Both speed bits are cleared first, since a leftover one would select another speed: 0x3100
  // (autonegotiation, 100, full) set to 1000 becomes 0x1140. The autonegotiation bit survives, and
  // while it is on ge_phy_speed_get reports the resolved speed instead.
  v = (v & ~(uint32_t)(BMCR_SPEED100 | BMCR_SPEED1000)) | bits;
  return wr(pc, MII_BMCR, v) != 0 ? VYT_E_IO : 0;
}

int ge_phy_speed_get(phy_ctrl_t *pc, int *speed)
{
  int s, fd;
  if (speed == nullptr)
    return VYT_E_PARAM;
  int rv = mode(pc, &s, &fd);
  if (rv == 0)
    *speed = s;
  return rv;
}

// Enabling also restarts negotiation in the same write; disabling leaves the PHY on the forced
// speed and duplex bits already in BMCR.
int ge_phy_autoneg_set(phy_ctrl_t *pc, int enable)
{
  if (!enable)
    return modify(pc, MII_BMCR, BMCR_ANENABLE, false);
  return modify(pc, MII_BMCR, BMCR_ANENABLE | BMCR_ANRESTART, true);
}

int ge_phy_autoneg_get(phy_ctrl_t *pc, int *enabled) { return bitGet(pc, MII_BMCR, BMCR_ANENABLE, enabled); }

int ge_phy_loopback_set(phy_ctrl_t *pc, int enable) { return modify(pc, MII_BMCR, BMCR_LOOPBACK, enable != 0); }

int ge_phy_loopback_get(phy_ctrl_t *pc, int *enabled) { return bitGet(pc, MII_BMCR, BMCR_LOOPBACK, enabled); }

}  // extern "C"
