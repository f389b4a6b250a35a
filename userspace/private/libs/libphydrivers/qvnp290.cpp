// P290 gigabit PHY driver. A P290 usually sits in front of a second PHY (a
// SerDes) chained behind it; in the pass-through state autonegotiation and
// loopback belong to that PHY.
#include "phy_access.h"
#include "phy_drivers.h"

using namespace phydrv;

namespace {

constexpr uint32_t kP290Id1 = 0x0020;
constexpr uint32_t kP290Id2 = 0x60b0;
constexpr uint32_t kChainedFiber = 0x80;  // ability bit of the chained PHY: register bank switching
constexpr uint32_t kChainedFiberHd = 0x100;

int p290_probe(phy_ctrl_t *pc)
{
  uint32_t id1, id2;
  if (phy_ctrl_check(pc) < 0)
    return VYT_E_INTERNAL;
  int sum = readIds(pc, &id1, &id2);
  // The low four bits of identifier 2 are masked off, so 0x60b0 to 0x60bf match. The comparison
  // comes before the access result is looked at: a failed read at a PHY of another kind gives "not
  // found", and VYT_E_IO needs matching identifiers.
  if (id1 != kP290Id1 || (id2 & 0xfff0) != kP290Id2)
    return VYT_E_NOT_FOUND;
  return sum != 0 ? VYT_E_IO : VYT_E_NONE;
}

// Event 0 leaves the fixed-gigabit and pass-through states, event 1 enters
// both; the event goes on to the chained PHY, and on 0 and 1 the chained PHY
// takes over this PHY's autonegotiation setting.
int p290_notify(phy_ctrl_t *pc, int event)
{
  if (phy_ctrl_check(pc) < 0)
    return VYT_E_INTERNAL;
  // The flags change before the chained PHY is told and stay changed when its notify fails.
  if (event == 0)
    pc->flags &= ~(uint32_t)(PHY_F_FIXED_GIG | PHY_F_PASSTHRU);
  else if (event == 1)
    pc->flags |= PHY_F_FIXED_GIG | PHY_F_PASSTHRU;
  int rv = passToChained(pc, &phy_driver_t::notify, event);
  // With nothing chained, passToChained gives 0, so this PHY's own autonegotiation state is still
  // read. An error from the chained notify ends the call here.
  if ((event == 0 || event == 1) && rv >= 0) {
    int an = 0;
    rv = ownSlot(pc, &phy_driver_t::autoneg_get, &an);
    if (rv >= 0)
      rv = passToChained(pc, &phy_driver_t::autoneg_set, an);
  }
  return rv;
}

int p290_reset(phy_ctrl_t *pc) { return ge_phy_reset(pc); }

int p290_init(phy_ctrl_t *pc)
{
  uint32_t v;
  // Access results are added up instead of being checked one by one, so the sequence runs to its
  // end after a failure and a nonzero sum becomes VYT_E_IO at the return.
  int sum = 0;
  if (phy_ctrl_check(pc) < 0)
    return VYT_E_INTERNAL;
  sum += rd(pc, 9, &v);
  sum += wr(pc, 9, v | 0x0400);
  // Stays 0 when there is no chained PHY, no driver or no ability slot, which skips the block
  // below.
  uint32_t a = 0;
  if (pc->chained && pc->chained->drv && pc->chained->drv->ability_get)
    pc->chained->drv->ability_get(pc->chained, &a);
  if (a & kChainedFiber) {
    // Register 0 is changed once between the writes of 0xfc05 and 0xfc04, and once more after
    // them. With abilities 0x180, a first value of 0x0940 loses 0x0800, gains 0x1000 and is
    // written as 0x1140.
    sum += wr(pc, 28, 0xfc05);
    sum += rd(pc, 0, &v);
    v &= ~(uint32_t)0x0800;
    if (a & kChainedFiberHd)
      v |= 0x1000;
    else
      v &= ~(uint32_t)0x1000;
    sum += wr(pc, 0, v);
    sum += wr(pc, 28, 0xfc04);
    sum += rd(pc, 0, &v);
    sum += wr(pc, 0, v & ~(uint32_t)0x0800);
    sum += wr(pc, 28, 0x7800);
    sum += rd(pc, 28, &v);
    // Replaces the low five bits and keeps the others as read: 0x7800 becomes 0xf805.
    sum += wr(pc, 28, (v & ~(uint32_t)0x001f) | 0xf805);
  }
  sum += wr(pc, 28, 0x6c00);
  // The write before this read selects what register 28 returns, so the pair must stay together. A
  // value of 0x6c00 is written back as 0xec04.
  sum += rd(pc, 28, &v);
  sum += wr(pc, 28, v | 0xec04);
  sum += rd(pc, 16, &v);
  sum += wr(pc, 16, v | 0x0021);
  sum += wr(pc, 24, 0x0007);
  sum += rd(pc, 24, &v);
  sum += wr(pc, 24, v | 0x4000);
  sum += wr(pc, 28, 0xb410);
  sum += wr(pc, 28, 0xb863);
  sum += wr(pc, 28, 0xa408);
  sum += wr(pc, 23, 0x0f04);
  sum += wr(pc, 21, 0x0000);
  sum += wr(pc, 23, 0x0000);
  // The chained PHY is initialised after this PHY's registers are written, even if some accesses
  // failed. Event 0 follows only when that went well; it clears both state flags and hands over
  // the autonegotiation setting, and its own result is dropped.
  int rv = passToChained(pc, &phy_driver_t::init);
  if (rv >= 0)
    ownSlot(pc, &phy_driver_t::notify, 0);
  // A failed register access takes precedence over the chained PHY's result.
  return sum != 0 ? VYT_E_IO : rv;
}

int p290_link_get(phy_ctrl_t *pc, int *link, int *status2) { return ge_phy_link_get(pc, link, status2); }

int p290_duplex_set(phy_ctrl_t *pc, int full)
{
  if (phy_ctrl_check(pc) < 0)
    return VYT_E_INTERNAL;
  // The chained PHY goes first, so its failure leaves this PHY's registers untouched. In the
  // fixed-gigabit state its result is returned as it is, positive values included.
  int rv = passToChained(pc, &phy_driver_t::duplex_set, full);
  if (rv < 0 || (pc->flags & PHY_F_FIXED_GIG))
    return rv;
  return ge_phy_duplex_set(pc, full);
}

int p290_duplex_get(phy_ctrl_t *pc, int *full)
{
  if (phy_ctrl_check(pc) < 0)
    return VYT_E_INTERNAL;
  if (pc->flags & PHY_F_FIXED_GIG) {
    *full = 1;
    return VYT_E_NONE;
  }
  return ge_phy_duplex_get(pc, full);
}

int p290_speed_set(phy_ctrl_t *pc, int speed)
{
  if (phy_ctrl_check(pc) < 0)
    return VYT_E_INTERNAL;
  int rv = passToChained(pc, &phy_driver_t::speed_set, speed);
  if (rv < 0 || (pc->flags & PHY_F_FIXED_GIG))
    return rv;
  return ge_phy_speed_set(pc, speed);
}

int p290_speed_get(phy_ctrl_t *pc, int *speed)
{
  if (phy_ctrl_check(pc) < 0)
    return VYT_E_INTERNAL;
  // The flag answers for the registers here, so the fixed state costs no bus access.
  if (pc->flags & PHY_F_FIXED_GIG) {
    *speed = 1000;
    return VYT_E_NONE;
  }
  return ge_phy_speed_get(pc, speed);
}

int p290_autoneg_set(phy_ctrl_t *pc, int enable)
{
  if (phy_ctrl_check(pc) < 0)
    return VYT_E_INTERNAL;
  // The chained PHY must accept the setting before register 0 of this PHY changes; otherwise the
  // two could end up with different settings.
  if ((pc->flags & PHY_F_PASSTHRU) && pc->chained) {
    int rv = passToChained(pc, &phy_driver_t::autoneg_set, enable);
    if (rv < 0)
      return rv;
  }
  return ge_phy_autoneg_set(pc, enable);
}

int p290_autoneg_get(phy_ctrl_t *pc, int *enabled) { return ge_phy_autoneg_get(pc, enabled); }

int p290_loopback_set(phy_ctrl_t *pc, int enable)
{
  if (phy_ctrl_check(pc) < 0)
    return VYT_E_INTERNAL;
  if (!(pc->flags & PHY_F_PASSTHRU))
    return ge_phy_loopback_set(pc, enable);
  return passToChained(pc, &phy_driver_t::loopback_set, enable);
}

int p290_loopback_get(phy_ctrl_t *pc, int *enabled)
{
  if (phy_ctrl_check(pc) < 0)
    return VYT_E_INTERNAL;
  if (!(pc->flags & PHY_F_PASSTHRU))
    return ge_phy_loopback_get(pc, enabled);
  return passToChained(pc, &phy_driver_t::loopback_get, enabled);
}

int p290_ability_get(phy_ctrl_t *pc, uint32_t *ability)
{
  if (phy_ctrl_check(pc) < 0)
    return VYT_E_INTERNAL;
  *ability = 0x003f0011;
  return VYT_E_NONE;
}

// Items: 0 (nothing to set), 9 (values 3 and 4 accepted as they are), 2 (the
// chained PHY's link mode through the auxiliary control shadow 4).
int p290_config_set(phy_ctrl_t *pc, int item, uint32_t value)
{
  if (phy_ctrl_check(pc) < 0)
    return VYT_E_INTERNAL;
  switch (item) {
  case 0: return VYT_E_NONE;
  case 9: return (value == 3 || value == 4) ? VYT_E_NONE : VYT_E_UNAVAIL;
  case 2: {
    uint32_t a = 0;
    int sum = 0;
    // The chained PHY's abilities are asked for on every call, not remembered. Without the 0x80
    // bit the register 28 write is left out and register 24 alone carries the mode.
    if (pc->chained && pc->chained->drv && pc->chained->drv->ability_get)
      pc->chained->drv->ability_get(pc->chained, &a);
    if (value != 0) {
      if (a & kChainedFiber)
        sum += wr(pc, 28, 0xfc00);
      sum += wr(pc, 24, 0x8804);
    } else {
      if (a & kChainedFiber)
        sum += wr(pc, 28, 0xfc04);
      sum += wr(pc, 24, 0x0004);
    }
    return sum != 0 ? VYT_E_IO : VYT_E_NONE;
  }
  default: return VYT_E_UNAVAIL;
  }
}

int p290_config_get(phy_ctrl_t *pc, int item, uint32_t *value)
{
  if (phy_ctrl_check(pc) < 0)
    return VYT_E_INTERNAL;
  switch (item) {
  case 0: *value = 1; return VYT_E_NONE;
  case 9: *value = 3; return VYT_E_NONE;
  case 2: {
    uint32_t v;
    // Selects what the next read of register 24 returns. After config_set with value 1 it reads
    // 0x8804, whose bit 15 gives 1; after value 0 it reads 0x0004 and gives 0.
    int sum = wr(pc, 24, 0x4007);
    sum += rd(pc, 24, &v);
    *value = (v >> 15) & 1;
    return sum != 0 ? VYT_E_IO : VYT_E_NONE;
  }
  default: return VYT_E_UNAVAIL;
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const phy_driver_t qvnp290_drv = {
    "qvnp290",
    "QVNP290 Gigabit PHY Driver",
    0,
    p290_probe,
    p290_notify,
    p290_reset,
    p290_init,
    p290_link_get,
    p290_duplex_set,
    p290_duplex_get,
    p290_speed_set,
    p290_speed_get,
    p290_autoneg_set,
    p290_autoneg_get,
    p290_loopback_set,
    p290_loopback_get,
    p290_ability_get,
    p290_config_set,
    p290_config_get,
    {nullptr, nullptr},
};
