// Switch layer: PHY probing, the port PHY calls, and the K710 family driver.
#include "uvo.h"
#include "vyt.h"
#include "zek_internal.h"
#include "zek_sim.h"

#include <string.h>

#include "shell_cmds.h"

// The PHY buses of the driver library, when it is linked in.
extern "C" const phy_bus_t phy_bus_kolo_miim_int __attribute__((weak));
// Being weak, the symbol has a null address when nothing defines it. The program still links, and
// the address must be tested before use.
extern "C" const phy_bus_t phy_bus_qvnk720_miim_reg_int __attribute__((weak));

namespace zek {
namespace {

// The PHY state of one unit. ctrl is indexed by switch port; chained holds, under the same port
// number, the PHY behind the front one, and the front entry's chained pointer leads to it. Entries
// stay zeroed, with no driver, until the unit's init sets them up.
struct UnitPhys {
  pthread_mutex_t lock;  // serialises the PHY calls of the unit
  bool attached;
  bool initialised;
  phy_ctrl_t ctrl[VYT_MAX_PORTS];
  phy_ctrl_t chained[VYT_MAX_PORTS];
};

UnitPhys g_units[VYT_MAX_UNITS] = {
    {PTHREAD_MUTEX_INITIALIZER, false, false, {}, {}},
    {PTHREAD_MUTEX_INITIALIZER, false, false, {}, {}},
    {PTHREAD_MUTEX_INITIALIZER, false, false, {}, {}},
    {PTHREAD_MUTEX_INITIALIZER, false, false, {}, {}},
};
static_assert(VYT_MAX_UNITS == 4, "one entry per unit");

// Guards the probe function and the driver list as a pair. It is released before a unit's lock is
// taken, so the two kinds of lock are never nested here.
pthread_mutex_t g_probeLock = PTHREAD_MUTEX_INITIALIZER;
uvo_phy_probe_f g_probe = nullptr;
const phy_driver_t *const *g_drivers = nullptr;

const phy_bus_t *busFor(int phyBus)
{
  const phy_bus_t *b = phyBus == PHY_BUS_K720 ? &phy_bus_qvnk720_miim_reg_int : &phy_bus_kolo_miim_int;
  return b;  // null when the driver library is not linked
}

bool validPort(int unit, int port) { return unit >= 0 && unit < VYT_MAX_UNITS && port >= 0 && port < VYT_MAX_PORTS; }

// Runs slot of the driver bound to unit/port under the unit's lock.
template <class Slot, class... Args> int dispatch(int unit, int port, Slot slot, Args... args)
{
  if (!validPort(unit, port))
    return VYT_E_PARAM;
  UnitPhys &u = g_units[unit];
  // Held until the driver's function returns. A driver must not call the uvo_phy functions for its
  // own unit from inside, as it would wait for a lock its own thread holds.
  Lock l(u.lock);
  phy_ctrl_t *pc = &u.ctrl[port];
  // True for a port that was not set up as well as for one where probing found no driver.
  if (pc->drv == nullptr)
    return VYT_E_INIT;
  // slot is a pointer to a member of phy_driver_t, so one template serves every operation. A
  // driver may leave a slot null, which is reported as unavailable.
  auto fn = pc->drv->*slot;
  if (fn == nullptr)
    return VYT_E_UNAVAIL;
  return fn(pc, args...);
}

void recordBinding(int unit, int port, const phy_ctrl_t &pc, const char *what)
{
  record("%s unit=%d port=%d addr=0x%x driver=%s", what, unit, port, pc.addr, pc.drv ? pc.drv->drv_name : "none");
}

}  // namespace

void uvoForget()
{
  {
    Lock l(g_probeLock);
    g_probe = nullptr;
    g_drivers = nullptr;
  }
  for (auto &u : g_units) {
    Lock l(u.lock);
    u.attached = u.initialised = false;
    // The arrays are cleared one by one because the mutex in the same struct is held at this
    // point. Both go together, since front entries point into chained.
    memset(u.ctrl, 0, sizeof(u.ctrl));
    memset(u.chained, 0, sizeof(u.chained));
  }
}

// Reaches a register through the port's bus without asking a driver. For a write, value is the
// input; for a read, it is set even when the bus reports an error, so callers have to check the
// result first.
int uvoPhyReg(int unit, int port, unsigned reg, bool write, unsigned *value)
{
  if (!validPort(unit, port) || reg > 31 || value == nullptr)
    return VYT_E_PARAM;
  UnitPhys &u = g_units[unit];
  Lock l(u.lock);
  phy_ctrl_t *pc = &u.ctrl[port];
  int rv = phy_ctrl_check(pc);
  if (rv != 0)
    return VYT_E_PORT;
  if (write)
    return pc->bus->write(unit, pc->addr, reg, *value);
  uint32_t v = 0;
  rv = pc->bus->read(unit, pc->addr, reg, &v);
  *value = v & 0xffff;
  return rv;
}

}  // namespace zek

using namespace zek;

extern "C" {

// Binds the first driver in the null-terminated list whose probe returns 0. Order decides: a
// generic driver placed ahead of a specific one takes the specific PHY too. Drivers without a
// probe function are passed over.
int uvo_phy_probe_default(int unit, int port, phy_ctrl_t *pc, const phy_driver_t *const *drivers)
{
  (void)unit;
  (void)port;
  if (pc == nullptr || drivers == nullptr)
    return VYT_E_PARAM;
  for (const phy_driver_t *const *d = drivers; *d; d++) {
    // Set before the call, so the driver's probe already sees itself bound. The next round
    // overwrites it, and the line after the loop clears it when nobody accepts.
    pc->drv = *d;
    if ((*d)->probe && (*d)->probe(pc) == 0)
      return 0;
  }
  pc->drv = nullptr;
  return VYT_E_NOT_FOUND;
}

// Keeps the pointers and not a copy of the list, so the array has to outlive every later unit
// init. Units already initialised keep their drivers.
int uvo_phy_probe_init(uvo_phy_probe_f probe, const phy_driver_t *const *drivers)
{
  if (probe == nullptr || drivers == nullptr)
    return VYT_E_PARAM;
  Lock l(g_probeLock);
  g_probe = probe;
  g_drivers = drivers;
  return 0;
}

// Gives a pointer into the static table without taking the unit's lock. It is null until the port
// has been set up.
phy_ctrl_t *uvo_phy_ctrl(int unit, int port)
{
  if (!validPort(unit, port))
    return nullptr;
  phy_ctrl_t *pc = &g_units[unit].ctrl[port];
  return pc->magic == PHY_CTRL_MAGIC ? pc : nullptr;
}

int uvo_phy_reset(int unit, int port) { return dispatch(unit, port, &phy_driver_t::reset); }
int uvo_phy_notify(int unit, int port, int event) { return dispatch(unit, port, &phy_driver_t::notify, event); }
int uvo_phy_link_get(int unit, int port, int *link, int *status2)
{
  return dispatch(unit, port, &phy_driver_t::link_get, link, status2);
}
int uvo_phy_duplex_set(int unit, int port, int full) { return dispatch(unit, port, &phy_driver_t::duplex_set, full); }
int uvo_phy_duplex_get(int unit, int port, int *full) { return dispatch(unit, port, &phy_driver_t::duplex_get, full); }
int uvo_phy_speed_set(int unit, int port, int speed) { return dispatch(unit, port, &phy_driver_t::speed_set, speed); }
int uvo_phy_speed_get(int unit, int port, int *speed) { return dispatch(unit, port, &phy_driver_t::speed_get, speed); }
int uvo_phy_autoneg_set(int unit, int port, int enable)
{
  return dispatch(unit, port, &phy_driver_t::autoneg_set, enable);
}
int uvo_phy_autoneg_get(int unit, int port, int *enabled)
{
  return dispatch(unit, port, &phy_driver_t::autoneg_get, enabled);
}
int uvo_phy_loopback_set(int unit, int port, int enable)
{
  return dispatch(unit, port, &phy_driver_t::loopback_set, enable);
}
int uvo_phy_loopback_get(int unit, int port, int *enabled)
{
  return dispatch(unit, port, &phy_driver_t::loopback_get, enabled);
}
int uvo_phy_ability_get(int unit, int port, uint32_t *ability)
{
  return dispatch(unit, port, &phy_driver_t::ability_get, ability);
}
int uvo_phy_config_set(int unit, int port, int item, uint32_t value)
{
  return dispatch(unit, port, &phy_driver_t::config_set, item, value);
}
int uvo_phy_config_get(int unit, int port, int item, uint32_t *value)
{
  return dispatch(unit, port, &phy_driver_t::config_get, item, value);
}

int qvnk710_a0_uvo_attach(int unit)
{
  if (!VYT_DEV_EXISTS(unit))
    return VYT_E_UNIT;
  {
    Lock l(g_units[unit].lock);
    g_units[unit].attached = true;
  }
  record("attach unit=%d", unit);
  return 0;
}

// Sets up and probes each port named in the unit's PHY bitmap. It needs the device created and the
// unit attached; the probe function should be registered before, or the ports stay without a
// driver. A port with no match does not fail the call.
int qvnk710_a0_uvo_init(int unit)
{
  if (!VYT_DEV_EXISTS(unit))
    return VYT_E_UNIT;
  uvo_phy_probe_f probe;
  const phy_driver_t *const *drivers;
  {
    // Copied out under the lock, so probe function and list belong together even if another thread
    // registers a new pair meanwhile.
    Lock l(g_probeLock);
    probe = g_probe;
    drivers = g_drivers;
  }
  UnitPhys &u = g_units[unit];
  Lock l(u.lock);
  if (!u.attached)
    return VYT_E_INIT;
  record("init unit=%d", unit);
  const BoardUnit &bu = board().units[unit];
  const phy_bus_t *bus = busFor(bu.phyBus);
  uint32_t pbmp = vyt_device[unit].phy_pbmp;
  for (int port = 0; port < VYT_MAX_PORTS; port++) {
    // One bit per port: a bitmap of 0x0f visits ports 0 to 3.
    if (!(pbmp & (1u << port)))
      continue;
    phy_ctrl_t &pc = u.ctrl[port];
    phy_ctrl_setup(&pc, unit, port, bus);
    // Without a bus or a driver list nothing can be probed, but the port is still set up and
    // recorded with driver "none".
    if (bus == nullptr || probe == nullptr || drivers == nullptr) {
      recordBinding(unit, port, pc, "probe");
      continue;
    }
    // The PHY behind comes first, so that the front PHY's driver finds it bound.
    const BoardPort &bp = bu.ports[port];
    if (bu.present && bp.chainKind != ZEK_PHY_NONE && bp.chainAddr >= 0) {
      phy_ctrl_t &ch = u.chained[port];
      // The chain address goes in the place of the port, because the PHY address is derived from
      // it: in the tests chain address 9 gives 0x19, while front port 3 gives 0x13.
      phy_ctrl_setup(&ch, unit, bp.chainAddr, bus);
      // Replaces the chain address again, so that both PHYs name the same switch port.
      ch.port = port;
      probe(unit, port, &ch, drivers);
      recordBinding(unit, port, ch, "probe-chained");
      pc.chained = &ch;
    }
    probe(unit, port, &pc, drivers);
    recordBinding(unit, port, pc, "probe");
    if (pc.drv && pc.drv->init)
      pc.drv->init(&pc);
  }
  u.initialised = true;
  return 0;
}

int qvnk710_a0_uvo_switching_init(int unit)
{
  if (!VYT_DEV_EXISTS(unit))
    return VYT_E_UNIT;
  record("switching_init unit=%d", unit);
  return 0;
}

int qvnk710_a0_uvo_port_mode_set(int unit, int port, int mode, int flags)
{
  // Checked before the device, so a unit out of range gives a parameter error, and a valid unit
  // that was not created gives a unit error.
  if (!validPort(unit, port))
    return VYT_E_PARAM;
  if (!VYT_DEV_EXISTS(unit))
    return VYT_E_UNIT;
  record("port_mode_set unit=%d port=%d mode=%d flags=%d", unit, port, mode, flags);
  return 0;
}

int qvnk710_a0_uvo_port_mode_update(int unit, int port)
{
  if (!validPort(unit, port))
    return VYT_E_PARAM;
  if (!VYT_DEV_EXISTS(unit))
    return VYT_E_UNIT;
  record("port_mode_update unit=%d port=%d", unit, port);
  return 0;
}

}  // extern "C"
