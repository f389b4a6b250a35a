// PHY buses: through the K720's register space, or the managed switch's MII interface.
#include "phy_access.h"
#include "phy_drivers.h"

namespace {

// Added to the port in k720_phy_addr and set again as the base in k720_reg_addr, whose 4-bit mask
// drops it from the incoming address.
constexpr uint32_t kK720Window = 0x80000000u;
constexpr uint32_t kKoloInternal = 16;

uint32_t k720_phy_addr(int port) { return (uint32_t)port + kK720Window; }

// Packs the register into bits 4 to 8 and the address into bits 0 to 3. Address 0x80000003 with
// register 2 gives 0x80000023; register 0x23 wraps to 3.
uint32_t k720_reg_addr(uint32_t addr, uint32_t reg) { return kK720Window + ((reg & 0x1f) << 4) + (addr & 0xf); }

// The register space carries the value in the other byte order.
int k720_read(int unit, uint32_t addr, uint32_t reg, uint32_t *value)
{
  uint32_t raw = 0;
  int rv = vyt_dev_read(unit, k720_reg_addr(addr, reg), &raw, 4);
  *value = vyt_util_swap32(raw);
  return rv;
}

int k720_write(int unit, uint32_t addr, uint32_t reg, uint32_t value)
{
  uint32_t raw = vyt_util_swap32(value);
  return vyt_dev_write(unit, k720_reg_addr(addr, reg), &raw, 4);
}

uint32_t kolo_phy_addr(int port) { return (uint32_t)port + kKoloInternal; }

int kolo_read(int unit, uint32_t addr, uint32_t reg, uint32_t *value)
{
  // Adds 16 on top of the 16 from kolo_phy_addr: port 3 is address 19 and goes out as 35.
  return vyt_kolo_miim_read(unit, addr + kKoloInternal, reg, value);
}

int kolo_write(int unit, uint32_t addr, uint32_t reg, uint32_t value)
{
  return vyt_kolo_miim_write(unit, addr + kKoloInternal, reg, value);
}

}  // namespace

extern "C" __attribute__((visibility("default")))
const phy_bus_t phy_bus_qvnk720_miim_reg_int = {k720_phy_addr, k720_read, k720_write};

extern "C" __attribute__((visibility("default")))
const phy_bus_t phy_bus_kolo_miim_int = {kolo_phy_addr, kolo_read, kolo_write};
