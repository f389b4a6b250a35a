// P380 gigabit PHY driver. The PHY can come up in a fixed 1000 Mbit/s
// full-duplex mode (mode bit in shadow register 0x1f of register 28); while
// it is in that mode the standard registers do not tell the link's mode.
#include "phy_access.h"
#include "phy_drivers.h"

using namespace phydrv;

namespace {

constexpr uint32_t kP380Id1 = 0x0362;
constexpr uint32_t kP380Id2 = 0x5d10;
constexpr uint32_t kShadowSelMode = 0x7c00;    // select shadow 0x1f for reading
constexpr uint32_t kShadowWriteMode = 0xfc01;  // write shadow 0x1f
constexpr uint32_t kModeFixedGig = 0x40;

int p380_probe(phy_ctrl_t *pc)
{
  uint32_t id1, id2;
  if (phy_ctrl_check(pc) < 0)
    return VYT_E_INTERNAL;
  int sum = readIds(pc, &id1, &id2);
  if (id1 != kP380Id1 || (id2 & 0xfff0) != kP380Id2)
    return VYT_E_NOT_FOUND;
  return sum != 0 ? VYT_E_IO : VYT_E_NONE;
}

// Event 0 leaves the fixed-gigabit state, event 1 enters it.
int p380_notify(phy_ctrl_t *pc, int event)
{
  if (phy_ctrl_check(pc) < 0)
    return VYT_E_INTERNAL;
  if (event == 0)
    pc->flags &= ~(uint32_t)PHY_F_FIXED_GIG;
  else if (event == 1)
    pc->flags |= PHY_F_FIXED_GIG;
  return VYT_E_NONE;
}

int p380_reset(phy_ctrl_t *pc) { return ge_phy_reset(pc); }

int p380_init(phy_ctrl_t *pc)
{
  if (phy_ctrl_check(pc) < 0)
    return VYT_E_INTERNAL;
  ownSlot(pc, &phy_driver_t::notify, 0);
  return VYT_E_NONE;
}

// Follows the PHY's mode bit into the fixed-gigabit state, then reports the
// standard link state. Its own access failures are not reported.
int p380_link_get(phy_ctrl_t *pc, int *link, int *status2)
{
  if (phy_ctrl_check(pc) == 0) {
    uint32_t v;
    wr(pc, 28, kShadowSelMode);
    rd(pc, 28, &v);
    if (v & kModeFixedGig) {
      wr(pc, 28, v | kShadowWriteMode);
      if (!(pc->flags & PHY_F_FIXED_GIG))
        ownSlot(pc, &phy_driver_t::notify, 1);
    } else if (pc->flags & PHY_F_FIXED_GIG) {
      ownSlot(pc, &phy_driver_t::notify, 0);
    }
  }
  return ge_phy_link_get(pc, link, status2);
}

int p380_duplex_set(phy_ctrl_t *pc, int full)
{
  if (pc != nullptr && (pc->flags & PHY_F_FIXED_GIG))
    return VYT_E_NONE;
  return ge_phy_duplex_set(pc, full);
}

int p380_duplex_get(phy_ctrl_t *pc, int *full)
{
  if (phy_ctrl_check(pc) < 0)
    return VYT_E_INTERNAL;
  if (pc->flags & PHY_F_FIXED_GIG) {
    *full = 1;
    return VYT_E_NONE;
  }
  return ge_phy_duplex_get(pc, full);
}

int p380_speed_set(phy_ctrl_t *pc, int speed)
{
  if (phy_ctrl_check(pc) < 0)
    return VYT_E_INTERNAL;
  if (pc->flags & PHY_F_FIXED_GIG)
    return VYT_E_NONE;
  return ge_phy_speed_set(pc, speed);
}

int p380_speed_get(phy_ctrl_t *pc, int *speed)
{
  if (phy_ctrl_check(pc) < 0)
    return VYT_E_INTERNAL;
  if (pc->flags & PHY_F_FIXED_GIG) {
    *speed = 1000;
    return VYT_E_NONE;
  }
  return ge_phy_speed_get(pc, speed);
}

int p380_autoneg_set(phy_ctrl_t *pc, int enable)
{
  if (phy_ctrl_check(pc) < 0)
    return VYT_E_INTERNAL;
  if (pc->flags & PHY_F_FIXED_GIG)
    return VYT_E_NONE;
  return ge_phy_autoneg_set(pc, enable);
}

int p380_autoneg_get(phy_ctrl_t *pc, int *enabled)
{
  if (phy_ctrl_check(pc) < 0)
    return VYT_E_INTERNAL;
  if (pc->flags & PHY_F_FIXED_GIG) {
    *enabled = 1;
    return VYT_E_NONE;
  }
  return ge_phy_autoneg_get(pc, enabled);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const phy_driver_t qvnp380_drv = {
    "qvnp380",
    "QVNP380 Gigabit PHY Driver",
    0,
    p380_probe,
    p380_notify,
    p380_reset,
    p380_init,
    p380_link_get,
    p380_duplex_set,
    p380_duplex_get,
    p380_speed_set,
    p380_speed_get,
    p380_autoneg_set,
    p380_autoneg_get,
    nullptr,  // loopback set
    nullptr,  // loopback get
    nullptr,  // ability
    nullptr,  // config set
    nullptr,  // config get
    {nullptr, nullptr},
};
