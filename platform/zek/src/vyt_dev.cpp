// Device layer: the device table, device creation, register and MII access.
#include "vyt.h"
#include "zek_internal.h"
#include "zek_sim.h"

#include <stdio.h>
#include <string.h>

// Starts out zeroed, which means no device. Creation fills an entry under g_devLock, and
// VYT_DEV_F_EXISTS in flags marks it as present.
vyt_device_t vyt_device[VYT_MAX_UNITS];

// Indexed by the negated error code: -7 finds "Entry not found". The order must therefore follow
// the codes, and the last entry serves codes outside the table.
const char *const vyt_errmsg_table[VYT_E_LIMIT + 1] = {
    "Ok",
    "Internal error",
    "Out of memory",
    "Invalid unit",
    "Invalid parameter",
    "Table empty",
    "Table full",
    "Entry not found",
    "Entry exists",
    "Operation timed out",
    "Operation still running",
    "Operation failed",
    "Operation disabled",
    "Invalid identifier",
    "No resources for operation",
    "Invalid configuration",
    "Feature unavailable",
    "Feature not initialized",
    "Invalid port",
    "Register access failed",
    "Unknown error",
};

static_assert(sizeof(vyt_device_t) == 64, "device table entries are 64 bytes");

namespace zek {
namespace {

// BUS_NONE has to stay zero: a zeroed Device then counts as a free slot, both at start and after
// devForget().
enum BusKind { BUS_NONE, BUS_UBUS, BUS_SPI, BUS_MDIO };

// What is kept of a created unit. For SPI, bus.bus_data points at spiLoc in this same entry, so an
// entry must stay in place while in use.
struct Device {
  vyt_dev_bus_t bus;
  uint32_t spiLoc[2];  // own copy of the caller's location pair
  BusKind kind;
};

// Guards g_dev and the writes to vyt_device. It is dropped before a bus function runs, so a slow
// transfer does not hold up other units.
pthread_mutex_t g_devLock = PTHREAD_MUTEX_INITIALIZER;
Device g_dev[VYT_MAX_UNITS];
// One MII transfer at a time per unit: the engine's registers are shared.
pthread_mutex_t g_miimLock[VYT_MAX_UNITS] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                             PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};
static_assert(VYT_MAX_UNITS == 4, "one MII lock per unit");

// Recognises a bus by its pair of functions. Both must belong to the same bus; a ubus read with an
// mdio write counts as none and is refused at creation.
BusKind busKindOf(const vyt_dev_bus_t *bus)
{
  if (bus->read == linux_user_ubus_read && bus->write == linux_user_ubus_write)
    return BUS_UBUS;
  if (bus->read == linux_user_spi_read && bus->write == linux_user_spi_write)
    return BUS_SPI;
  if (bus->read == linux_user_mdio_read && bus->write == linux_user_mdio_write)
    return BUS_MDIO;
  return BUS_NONE;
}

const char *busName(BusKind k)
{
  switch (k) {
  case BUS_UBUS: return "ubus";
  case BUS_SPI: return "spi";
  case BUS_MDIO: return "mdio";
  default: return "other";
  }
}

uint32_t flagOf(BusKind k)
{
  switch (k) {
  case BUS_UBUS: return VYT_DEV_BUS_UBUS;
  case BUS_SPI: return VYT_DEV_BUS_SPI;
  case BUS_MDIO: return VYT_DEV_BUS_MDIO;
  default: return 0;
  }
}

// Register bytes travel with the highest first: 12 34 56 78 becomes 0x12345678 on any host. The
// copy allows buffers that are not aligned, and the casts keep the top shift out of signed
// arithmetic.
uint32_t fromWire(const void *buf)
{
  uint8_t b[4];
  memcpy(b, buf, 4);
  return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

void toWire(uint32_t v, void *buf)
{
  uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
  memcpy(buf, b, 4);
}

// The bus functions all reach the simulated device; SPI also needs the
// location pair the board gives for the unit.
int busAccess(int unit, const void *busData, bool spi, uint32_t addr, void *buf, uint32_t len, bool write)
{
  // Registers are moved as whole 32-bit words; other lengths are refused before the device is
  // touched.
  if (buf == nullptr || len != 4)
    return VYT_E_PARAM;
  if (spi) {
    if (unit < 0 || unit >= VYT_MAX_UNITS || busData == nullptr)
      return VYT_E_PARAM;
    uint32_t loc[2];
    memcpy(loc, busData, sizeof(loc));
    const BoardUnit &bu = board().units[unit];
    // With a board location of 3,1 a caller that passes 3,2 gets a timeout, as it would on a bus
    // where nobody is selected.
    if (loc[0] != bu.loc[0] || loc[1] != bu.loc[1])
      return VYT_E_TIMEOUT;  // no chip answers at that select
  }
  uint32_t v = write ? fromWire(buf) : 0;
  int rv = simDevAccess(unit, addr, write, &v);
  // The buffer is filled even when the access failed, so its content counts only if the result is
  // 0.
  if (!write)
    toWire(v, buf);
  return rv;
}

}  // namespace

void devForget()
{
  Lock l(g_devLock);
  memset(g_dev, 0, sizeof(g_dev));
  memset(vyt_device, 0, sizeof(vyt_device));
}

}  // namespace zek

using namespace zek;

extern "C" {

int linux_user_ubus_read(int unit, const void *d, uint32_t addr, void *buf, uint32_t len)
{
  return busAccess(unit, d, false, addr, buf, len, false);
}
int linux_user_ubus_write(int unit, const void *d, uint32_t addr, const void *buf, uint32_t len)
{
  // Dropping const is allowed here because busAccess() only reads the buffer when write is true.
  return busAccess(unit, d, false, addr, const_cast<void *>(buf), len, true);
}
int linux_user_spi_read(int unit, const void *d, uint32_t addr, void *buf, uint32_t len)
{
  return busAccess(unit, d, true, addr, buf, len, false);
}
int linux_user_spi_write(int unit, const void *d, uint32_t addr, const void *buf, uint32_t len)
{
  return busAccess(unit, d, true, addr, const_cast<void *>(buf), len, true);
}
int linux_user_mdio_read(int unit, const void *d, uint32_t addr, void *buf, uint32_t len)
{
  return busAccess(unit, d, false, addr, buf, len, false);
}
int linux_user_mdio_write(int unit, const void *d, uint32_t addr, const void *buf, uint32_t len)
{
  return busAccess(unit, d, false, addr, const_cast<void *>(buf), len, true);
}

// Checks the request, claims the slot and then creates the simulated device. Returns the unit
// number on success, so 0 is a good result for unit 0 and errors are negative.
int vyt_dev_create_id(int unit, const vyt_dev_id_t *id, const vyt_dev_bus_t *bus, uint32_t flags)
{
  if (unit < 0 || unit >= VYT_MAX_UNITS)
    return VYT_E_UNIT;
  if (id == nullptr || bus == nullptr || bus->read == nullptr || bus->write == nullptr)
    return VYT_E_PARAM;
  const BoardUnit &bu = board().units[unit];
  // An error set in the board description comes before the ID and bus checks, so a test can make
  // an otherwise valid creation fail.
  if (bu.present && bu.createError < 0)
    return bu.createError;
  if (id->chip_id == 0 || id->vendor_id == 0)
    return VYT_E_BADID;
  BusKind kind = busKindOf(bus);
  // The flags must name the same bus as the functions. With ubus functions 0x10100 passes, 0x10200
  // names SPI and fails, and 0x00100 lacks the switch flag.
  if (kind == BUS_NONE || (flags & VYT_DEV_BUS_MASK) != flagOf(kind) || !(flags & VYT_DEV_F_SWITCH))
    return VYT_E_PARAM;
  if (kind == BUS_SPI && bus->bus_data == nullptr)
    return VYT_E_PARAM;
  {
    Lock l(g_devLock);
    // Both are tested because a unit described with exists=0 has its slot taken but never gets the
    // exists flag.
    if (vyt_device[unit].flags & VYT_DEV_F_EXISTS || g_dev[unit].kind != BUS_NONE)
      return VYT_E_EXISTS;
    Device &d = g_dev[unit];
    d.bus = *bus;
    d.kind = kind;
    if (kind == BUS_SPI) {
      memcpy(d.spiLoc, bus->bus_data, sizeof(d.spiLoc));
      // Redirected to the copy, so the caller may change or free its pair after this call.
      d.bus.bus_data = d.spiLoc;
    }
    vyt_device_t &t = vyt_device[unit];
    memset(&t, 0, sizeof(t));
    t.vendor_id = id->vendor_id;
    t.chip_id = id->chip_id;
    t.rev_id = id->rev_id;
    t.dev_flags = flags;
    memcpy(t.extra, id->extra, sizeof(t.extra));
    if (bu.present) {
      t.cfg_pbmp = bu.cfgPbmp;
      t.phy_pbmp = bu.phyPbmp;
    }
    // A unit the board does not describe still counts as existing, only with empty port bitmaps.
    if (!bu.present || bu.exists)
      t.flags |= VYT_DEV_F_EXISTS;
  }
  simCreateUnit(unit, &bu);
  char loc[32] = "-";
  if (kind == BUS_SPI)
    snprintf(loc, sizeof(loc), "%u,%u", g_dev[unit].spiLoc[0], g_dev[unit].spiLoc[1]);
  record("create unit=%d vendor=0x%04x chip=0x%04x rev=0x%x extra=0x%x,0x%x,0x%x bus=%s loc=%s flags=0x%x", unit,
         id->vendor_id, id->chip_id, id->rev_id, id->extra[0], id->extra[1], id->extra[2], busName(kind), loc, flags);
  return unit;
}

int vyt_dev_read(int unit, uint32_t addr, void *buf, uint32_t len)
{
  if (unit < 0 || unit >= VYT_MAX_UNITS)
    return VYT_E_UNIT;
  vyt_dev_bus_t bus;
  {
    // The bus is copied under the lock and called after it. For SPI the copied data pointer still
    // leads into the static table, so it stays valid.
    Lock l(g_devLock);
    if (g_dev[unit].kind == BUS_NONE)
      return VYT_E_UNIT;
    bus = g_dev[unit].bus;
  }
  return bus.read(unit, bus.bus_data, addr, buf, len);
}

int vyt_dev_write(int unit, uint32_t addr, const void *buf, uint32_t len)
{
  if (unit < 0 || unit >= VYT_MAX_UNITS)
    return VYT_E_UNIT;
  vyt_dev_bus_t bus;
  {
    Lock l(g_devLock);
    if (g_dev[unit].kind == BUS_NONE)
      return VYT_E_UNIT;
    bus = g_dev[unit].bus;
  }
  return bus.write(unit, bus.bus_data, addr, buf, len);
}

// An MII transfer: command, then status and data, through the device's own registers.
static int miimTransfer(int unit, uint32_t phyAddr, uint32_t reg, bool write, uint32_t *value)
{
  if (unit < 0 || unit >= VYT_MAX_UNITS)
    return VYT_E_UNIT;
  if (phyAddr > 0x3f || reg > 0x1f || value == nullptr)
    return VYT_E_PARAM;
  // Held over the whole sequence, as another thread's command in between would replace the status
  // and data. g_devLock is taken inside it by each register access.
  Lock l(g_miimLock[unit]);
  uint8_t buf[4];
  int rv = 0;
  if (write) {
    toWire(*value & 0xffff, buf);
    // Data goes first, since writing the command register starts the transfer.
    rv = vyt_dev_write(unit, ZEK_REG_MIIM_DATA, buf, 4);
    if (rv != 0)
      return rv;
  }
  uint32_t op = write ? ZEK_MIIM_OP_WRITE : ZEK_MIIM_OP_READ;
  // Operation in the top two bits, PHY address from bit 16, register from bit 8. PHY 0x22 with
  // register 3 gives 0x00220300 below the operation, which is why larger addresses and registers
  // are refused above.
  toWire(op << 30 | phyAddr << 16 | reg << 8, buf);
  rv = vyt_dev_write(unit, ZEK_REG_MIIM_CMD, buf, 4);
  if (rv != 0)
    return rv;
  rv = vyt_dev_read(unit, ZEK_REG_MIIM_STATUS, buf, 4);
  if (rv != 0)
    return rv;
  // Taken out now because buf is used again for the data. On a failed read value is still set
  // before the timeout is returned.
  bool failed = fromWire(buf) & 1;
  if (!write) {
    rv = vyt_dev_read(unit, ZEK_REG_MIIM_DATA, buf, 4);
    if (rv != 0)
      return rv;
    *value = fromWire(buf) & 0xffff;
  }
  return failed ? VYT_E_TIMEOUT : 0;
}

int vyt_kolo_miim_read(int unit, uint32_t phy_addr, uint32_t reg, uint32_t *value)
{
  return miimTransfer(unit, phy_addr, reg, false, value);
}

int vyt_kolo_miim_write(int unit, uint32_t phy_addr, uint32_t reg, uint32_t value)
{
  return miimTransfer(unit, phy_addr, reg, true, &value);
}

}  // extern "C"
