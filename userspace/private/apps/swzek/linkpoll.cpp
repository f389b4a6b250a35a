// Link poll thread: tells the kernel switch driver each port's link, speed
// and duplex, once at start for the fixed links and on every change for the PHYs.
#include "swzek.h"

#include <stdio.h>
#include <unistd.h>

#include "qvn_board.h"
#include "uvo.h"
#include "vyt.h"

namespace {

constexpr int kPorts = 8;

struct FixedLink {
  int link;
  int speed;
  int full;
  int mode;
};

// Board link mode (bits 0x700 of the configuration word) of a fixed port.
bool fixedLink(uint32_t bits, FixedLink *f)
{
  switch (bits) {
  case 0x100: *f = {0, 1000, 1, 0}; return true;
  case 0x200: *f = {1, 10, 0, 2}; return true;
  case 0x300: *f = {1, 10, 1, 3}; return true;
  case 0x400: *f = {1, 100, 0, 4}; return true;
  case 0x500: *f = {1, 100, 1, 5}; return true;
  case 0x600: *f = {1, 1000, 1, 8}; return true;
  case 0x700: *f = {1, 200, 1, 7}; return true;
  default: return false;
  }
}

// Ports that are configured but have no PHY get their state from the board, once.
void setFixedPorts(const LinkPollArg *a)
{
  for (int port = 0; port < kPorts; port++) {
    uint32_t bit = 1u << port;
    if (!(a->config_pbmp & bit) || (a->phy_pbmp & bit))
      continue;
    uint32_t cfg = 0;
    qvn_phy_config_get(a->unit, port, &cfg);
    if (!(cfg & QVN_PHY_CFG_FIXED_LINK))
      continue;
    FixedLink f;
    uint32_t bits = cfg & QVN_PHY_CFG_LINK_MODE;
    if (!fixedLink(bits, &f))
      continue;
    if (a->unit == 0 && bits == 0x700) {
      f.speed = 100;
      f.mode = 5;
      printf("WARNING : SWZEK : Internal switch does not support 200 link speed; Overwriting to 100M\n ");
      fflush(stdout);  // the text ends past its line end
    }
    qvn_set_linkstatus(a->unit, port, f.link, f.speed, f.full);
    qvnk710_a0_uvo_port_mode_set(a->unit, port, f.mode, 0);
  }
}

void changeNote(bool duplexChanged, bool speedChanged)
{
  printf("AutoNeg is disabled");
  if (duplexChanged)
    printf("and Duplex has changed\n");
  if (speedChanged)
    printf("and Speed has changed\n");
  printf("\n");
}

}  // namespace

void *link_poll_function(void *arg)
{
  const LinkPollArg *a = static_cast<const LinkPollArg *>(arg);
  printf("Switch ZEK link poll thread: unit=%d; phypbmp=0x%x config_pbmp=0x%x\n", a->unit, a->phy_pbmp,
         a->config_pbmp);
  setFixedPorts(a);

  uint8_t linkMask = 0, duplexMask = 0;
  int lastSpeed[kPorts] = {};
  int lastAn[kPorts] = {};
  bool force = false;
  uint32_t lastCounter = 0;
  while (__atomic_load_n(&thread_lock, __ATOMIC_RELAXED)) {
    for (int port = 0; port < kPorts; port++) {
      uint8_t bit = (uint8_t)(1u << port);
      if (!(a->phy_pbmp & bit))
        continue;
      int link = 0, status2 = 0, an = 0, duplex = 0, speed = 0;
      bool readOk = uvo_phy_link_get(a->unit, port, &link, &status2) == VYT_E_NONE;
      readOk = uvo_phy_autoneg_get(a->unit, port, &an) == VYT_E_NONE && readOk;
      readOk = uvo_phy_duplex_get(a->unit, port, &duplex) == VYT_E_NONE && readOk;
      readOk = uvo_phy_speed_get(a->unit, port, &speed) == VYT_E_NONE && readOk;
      if (!readOk) {
        // A failed read says nothing about the port: keep its last reading, or one bus
        // error would drop the carrier the driver sees.
        link = (linkMask & bit) != 0;
        duplex = (duplexMask & bit) != 0;
        speed = lastSpeed[port];
        an = lastAn[port];
      }
      lastAn[port] = an;
      bool linkChanged = (link != 0) != ((linkMask & bit) != 0);
      bool duplexChanged = (duplex != 0) != ((duplexMask & bit) != 0);
      bool speedChanged = speed != lastSpeed[port];
      bool report = false;
      if (force) {
        report = true;
      } else if (linkChanged) {
        if (!an)
          changeNote(duplexChanged, speedChanged);
        report = true;
      } else if (!an && (duplexChanged || speedChanged)) {
        changeNote(duplexChanged, speedChanged);
        report = true;
      }
      if (!report)
        continue;
      qvn_set_linkstatus(a->unit, port, link, speed, duplex);
      if (a->chip_id == VYT_K710_DEVICE_ID)
        qvnk710_a0_uvo_port_mode_update(a->unit, port);
      linkMask = (uint8_t)(link ? (linkMask | bit) : (linkMask & ~bit));
      duplexMask = (uint8_t)(duplex ? (duplexMask | bit) : (duplexMask & ~bit));
      lastSpeed[port] = speed;
    }
    force = false;
    uint32_t counter = 0;
    if (qvn_ethsw_kernel_poll(&counter) == 0) {
      if (counter > lastCounter)
        force = true;
      lastCounter = counter;
    }
    sleep(1);
  }
  printf("link poll exiting... ");
  fflush(stdout);
  return nullptr;
}
