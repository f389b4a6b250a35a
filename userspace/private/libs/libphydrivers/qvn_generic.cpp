// Driver for any IEEE clause-22 PHY: the kit's generic operations.
#include "phy_access.h"
#include "phy_drivers.h"

using namespace phydrv;

namespace {

int generic_probe(phy_ctrl_t *pc)
{
  uint32_t id1, id2;
  if (phy_ctrl_check(pc) < 0)
    return VYT_E_INTERNAL;
  int sum = readIds(pc, &id1, &id2);
  // Nobody at the address reads as all zeros or all ones.
  if ((id1 & 0xffff) == 0x0000 || (id1 & 0xffff) == 0xffff)
    return VYT_E_NOT_FOUND;
  return sum != 0 ? VYT_E_IO : VYT_E_NONE;
}

int generic_notify(phy_ctrl_t *, int) { return VYT_E_NONE; }
int generic_init(phy_ctrl_t *) { return VYT_E_NONE; }

// 10/100 abilities, plus 1000 when the extended status names 1000BASE-T.
int generic_ability_get(phy_ctrl_t *pc, uint32_t *ability)
{
  if (phy_ctrl_check(pc) < 0)
    return VYT_E_INTERNAL;
  uint32_t v;
  *ability = 0x000f000b;
  int sum = rd(pc, MII_ESR, &v);
  if (v & 0x3000)
    *ability |= 0x00300010;
  return sum != 0 ? VYT_E_IO : VYT_E_NONE;
}

int generic_config_set(phy_ctrl_t *, int, uint32_t) { return VYT_E_UNAVAIL; }
int generic_config_get(phy_ctrl_t *, int, uint32_t *) { return VYT_E_UNAVAIL; }

}  // namespace

extern "C" __attribute__((visibility("default"))) const phy_driver_t qvn_generic_drv = {
    "qvn_generic",       "qvn_generic PHY Driver", PHY_DRV_F_GENERIC,
    generic_probe,       generic_notify,           ge_phy_reset,
    generic_init,        ge_phy_link_get,          ge_phy_duplex_set,
    ge_phy_duplex_get,   ge_phy_speed_set,         ge_phy_speed_get,
    ge_phy_autoneg_set,  ge_phy_autoneg_get,       ge_phy_loopback_set,
    ge_phy_loopback_get, generic_ability_get,      generic_config_set,
    generic_config_get,  {nullptr, nullptr},
};
