// Register access and chained-PHY helpers shared by the drivers.
#pragma once

#include "phy.h"
#include "vyt.h"

#define PHYDRV_LOCAL __attribute__((visibility("hidden")))

namespace phydrv {

// One register read through the control's bus; v is 0 when nothing was read.
PHYDRV_LOCAL inline int rd(phy_ctrl_t *pc, uint32_t reg, uint32_t *v)
{
  *v = 0;
  return pc->bus->read(pc->unit, pc->addr, reg, v);
}

PHYDRV_LOCAL inline int wr(phy_ctrl_t *pc, uint32_t reg, uint32_t v)
{
  return pc->bus->write(pc->unit, pc->addr, reg, v);
}

// Hands an operation to the chained PHY: none → 0, no driver → -17, no slot → -16.
template <class Slot, class... Args> PHYDRV_LOCAL inline int passToChained(phy_ctrl_t *pc, Slot slot, Args... args)
{
  phy_ctrl_t *ch = pc->chained;
  if (ch == nullptr)
    return VYT_E_NONE;
  if (ch->drv == nullptr)
    return VYT_E_INIT;
  auto fn = ch->drv->*slot;
  if (fn == nullptr)
    return VYT_E_UNAVAIL;
  return fn(ch, args...);
}

// Calls a slot of the control's own driver; no driver or no slot → -16.
template <class Slot, class... Args> PHYDRV_LOCAL inline int ownSlot(phy_ctrl_t *pc, Slot slot, Args... args)
{
  if (pc->drv == nullptr || pc->drv->*slot == nullptr)
    return VYT_E_UNAVAIL;
  return (pc->drv->*slot)(pc, args...);
}

// Reads identifiers 1 and 2 (registers 2 and 3); returns the sum of the access results.
PHYDRV_LOCAL inline int readIds(phy_ctrl_t *pc, uint32_t *id1, uint32_t *id2)
{
  return rd(pc, MII_PHYID1, id1) + rd(pc, MII_PHYID2, id2);
}

}  // namespace phydrv
