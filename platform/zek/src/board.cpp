// Board description and the board and kernel switch driver calls.
#include "qvn_board.h"
#include "zek_internal.h"
#include "zek_sim.h"

#include "orv_root.h"

#include <stdio.h>
#include <string.h>

namespace zek {
namespace {

// Loads the board description on the first board() call and answers the switch driver calls from
// that cached copy. load() uses the built-in board when the file cannot be opened; otherwise it
// marks the units absent and lets parseLine() pass each key to switchKey() or portKey(). One mutex
// guards the board and its loaded flag, and boardForget() makes the next board() call load again.
// The link status call only writes a record line, and the kernel poll applies a changed simulation
// file before it reads the counter.
pthread_mutex_t g_boardLock = PTHREAD_MUTEX_INITIALIZER;
Board g_board;
bool g_boardLoaded = false;

// The link settings are filled in although the port has no PHY, so a later phy= key alone gives a
// working gigabit link. The chain address of -1 lies outside the range that the chain key accepts.
BoardPort defaultPort()
{
  BoardPort p{};
  p.kind = ZEK_PHY_NONE;
  p.link = true;
  p.speed = 1000;
  p.full = true;
  p.autoneg = true;
  p.chainKind = ZEK_PHY_NONE;
  p.chainAddr = -1;
  return p;
}

BoardUnit defaultUnit()
{
  BoardUnit u{};
  u.present = true;
  u.vendor = 0x0143;
  u.chip = VYT_K710_DEVICE_ID;
  u.busType = 3;
  u.phyBus = PHY_BUS_MIIM;
  u.exists = true;
  for (auto &p : u.ports)
    p = defaultPort();
  return u;
}

// Absent units still get default ports, because port lines may come before the unit's switch line
// and only change the keys they name.
void setAbsent(Board &b)
{
  for (auto &u : b.units) {
    u = defaultUnit();
    u.present = false;
    u.busType = -1;
  }
}

// One internal switch: PHYs on ports 0-3 (two P380s with a link, two generic
// PHYs without), a fixed 1000 Mbit/s full-duplex link on port 4.
void setDefault(Board &b)
{
  setAbsent(b);
  BoardUnit &u = b.units[0];
  // Replaces the absent entry, which also restores a real bus type in place of -1.
  u = defaultUnit();
  // 0x1f covers ports 0-4 and 0x0f ports 0-3, so port 4 counts as configured without having a PHY.
  u.cfgPbmp = 0x1f;
  u.phyPbmp = 0x0f;
  u.ports[0].kind = u.ports[1].kind = ZEK_PHY_P380;
  u.ports[2].kind = u.ports[3].kind = ZEK_PHY_GENERIC;
  u.ports[2].link = u.ports[3].link = false;
  u.ports[4].hasConfig = true;
  u.ports[4].config = QVN_PHY_CFG_FIXED_LINK | 0x600;
}

// Leaves *out alone when v is neither word, so a rejected value does not disturb the setting
// already there.
bool onOff(const char *v, bool *out, const char *on, const char *off)
{
  if (strcmp(v, on) == 0)
    *out = true;
  else if (strcmp(v, off) == 0)
    *out = false;
  else
    return false;
  return true;
}

// Accepts exactly n numbers: with n = 2, "1,2" passes while "1" and "1,2,3" fail. It works on a
// copy because strtok_r writes into the string it splits.
bool parseList(const char *v, unsigned *out, int n)
{
  char buf[96];
  if (snprintf(buf, sizeof(buf), "%s", v) >= (int)sizeof(buf))
    return false;
  char *save = nullptr;
  char *tok = strtok_r(buf, ",", &save);
  for (int i = 0; i < n; i++) {
    uint32_t x;
    if (tok == nullptr || !parseU32(tok, &x))
      return false;
    out[i] = x;
    tok = strtok_r(nullptr, ",", &save);
  }
  return tok == nullptr;
}

bool switchKey(BoardUnit &u, const char *k, const char *v)
{
  uint32_t x;
  if (strcmp(k, "vendor") == 0 || strcmp(k, "chip") == 0 || strcmp(k, "rev") == 0) {
    // The three identifiers are 16 bits wide. Their first letters differ, so one letter is enough
    // to pick the field below.
    if (!parseU32(v, &x) || x > 0xffff)
      return false;
    (k[0] == 'v' ? u.vendor : k[0] == 'c' ? u.chip : u.rev) = x;
    return true;
  }
  if (strcmp(k, "bus") == 0)
    return parseInt(v, &u.busType);
  if (strcmp(k, "loc") == 0)
    return parseList(v, u.loc, 2);
  if (strcmp(k, "extra") == 0)
    return parseList(v, u.extra, 3);
  if (strcmp(k, "ports") == 0 || strcmp(k, "phys") == 0) {
    // Refuses a mask with a bit for a port number of VYT_MAX_PORTS or above. The value is then
    // ORed in, so bits set by earlier port lines survive; the second letter tells "ports" from
    // "phys".
    if (!parseU32(v, &x) || (x >> VYT_MAX_PORTS) != 0)
      return false;
    (k[1] == 'o' ? u.cfgPbmp : u.phyPbmp) |= x;
    return true;
  }
  if (strcmp(k, "phybus") == 0) {
    bool k720;
    if (!onOff(v, &k720, "k720", "miim"))
      return false;
    u.phyBus = k720 ? PHY_BUS_K720 : PHY_BUS_MIIM;
    return true;
  }
  // Only zero or a negative value fits, in line with the kit's error codes.
  if (strcmp(k, "create") == 0)
    return parseInt(v, &u.createError) && u.createError <= 0;
  if (strcmp(k, "exists") == 0)
    return onOff(v, &u.exists, "1", "0");
  return false;
}

bool portKey(BoardUnit &u, int port, const char *k, const char *v)
{
  BoardPort &p = u.ports[port];
  uint32_t x;
  if (strcmp(k, "phy") == 0) {
    p.kind = kindFromName(v);
    if (p.kind < 0)
      return false;
    if (p.kind != ZEK_PHY_NONE) {
      u.phyPbmp |= 1u << port;
      u.cfgPbmp |= 1u << port;
      // Keys apply from left to right, so this only replaces a speed given earlier: "phy=fe
      // speed=10" ends at 10, "speed=10 phy=fe" at 100.
      if (p.kind == ZEK_PHY_FE)
        p.speed = 100;
    }
    return true;
  }
  if (strcmp(k, "id") == 0) {
    char buf[32];
    if (snprintf(buf, sizeof(buf), "%s", v) >= (int)sizeof(buf))
      return false;
    // Splits ID1:ID2 in the local copy; "100:200" gives id1 = 100 and id2 = 200. An identifier
    // left at 0 makes initPhy() use the default of the PHY kind.
    char *colon = strchr(buf, ':');
    if (colon == nullptr)
      return false;
    *colon = '\0';
    uint32_t a, b;
    if (!parseU32(buf, &a) || !parseU32(colon + 1, &b) || a > 0xffff || b > 0xffff)
      return false;
    p.id1 = (uint16_t)a;
    p.id2 = (uint16_t)b;
    return true;
  }
  if (strcmp(k, "config") == 0) {
    if (!parseU32(v, &x))
      return false;
    // Kept apart from the value so that config=0 still counts as a config word; without the flag
    // qvn_phy_config_get() reports the port as not found.
    p.hasConfig = true;
    p.config = x;
    u.cfgPbmp |= 1u << port;
    return true;
  }
  if (strcmp(k, "link") == 0)
    return onOff(v, &p.link, "up", "down");
  if (strcmp(k, "speed") == 0) {
    if (!parseU32(v, &x) || (x != 10 && x != 100 && x != 1000))
      return false;
    p.speed = (int)x;
    return true;
  }
  if (strcmp(k, "duplex") == 0)
    return onOff(v, &p.full, "full", "half");
  if (strcmp(k, "autoneg") == 0)
    return onOff(v, &p.autoneg, "on", "off");
  if (strcmp(k, "chain") == 0) {
    char buf[32];
    if (snprintf(buf, sizeof(buf), "%s", v) >= (int)sizeof(buf))
      return false;
    char *at = strchr(buf, '@');
    if (at == nullptr)
      return false;
    *at = '\0';
    int kind = kindFromName(buf);
    int addr;
    // kindFromName() gives a negative value for an unknown name, so this one comparison refuses
    // both unknown kinds and "none". Addresses stop at 15, the highest one the PHY register window
    // can reach.
    if (kind <= ZEK_PHY_NONE || !parseInt(at + 1, &addr) || addr < 0 || addr > 15)
      return false;
    p.chainKind = kind;
    p.chainAddr = addr;
    return true;
  }
  return false;
}

// One line of the description; false when it is not understood.
bool parseLine(Board &b, char *line)
{
  char *tok[24];
  int n = 0;
  char *save = nullptr;
  for (char *t = strtok_r(line, " \t\r\n", &save); t; t = strtok_r(nullptr, " \t\r\n", &save)) {
    // A line may hold 24 words including the keyword; one more rejects it before any key is
    // applied.
    if (n == 24)
      return false;
    tok[n++] = t;
  }
  if (n == 0 || tok[0][0] == '#')
    return true;
  bool isSwitch = strcmp(tok[0], "switch") == 0;
  bool isPort = strcmp(tok[0], "port") == 0;
  // first is the index of the first key=value word: 2 after "switch U", 3 after "port U P".
  int unit, port = 0, first = 2;
  if ((!isSwitch && !isPort) || n < 2 || !parseInt(tok[1], &unit) || unit < 0 || unit >= VYT_MAX_UNITS)
    return false;
  if (isPort) {
    if (n < 3 || !parseInt(tok[2], &port) || port < 0 || port >= VYT_MAX_PORTS)
      return false;
    first = 3;
  }
  BoardUnit &u = b.units[unit];
  // The first switch line makes the unit present but keeps what earlier port lines stored: after
  // "port 0 2 phy=p380", a following "switch 0" retains port 2 and its mask bits. A repeated
  // switch line skips this and only changes the keys it names. Port lines never set present.
  if (isSwitch && !u.present) {
    BoardUnit fresh = defaultUnit();
    memcpy(fresh.ports, u.ports, sizeof(fresh.ports));
    fresh.cfgPbmp = u.cfgPbmp;
    fresh.phyPbmp = u.phyPbmp;
    u = fresh;
  }
  // Keys take effect as they are met. A bad one ends the line, while those before it stay applied.
  for (int i = first; i < n; i++) {
    char *eq = strchr(tok[i], '=');
    if (eq == nullptr)
      return false;
    *eq = '\0';
    bool ok = isSwitch ? switchKey(u, tok[i], eq + 1) : portKey(u, port, tok[i], eq + 1);
    if (!ok)
      return false;
  }
  return true;
}

void load(Board &b)
{
  char path[ORV_PATH_MAX];
  FILE *f = rooted(ZEK_BOARD_FILE, path, sizeof(path)) ? fopen(path, "re") : nullptr;
  if (f == nullptr) {
    setDefault(b);
    return;
  }
  setAbsent(b);
  char line[512];
  int lineNo = 0;
  while (fgets(line, sizeof(line), f)) {
    lineNo++;
    size_t len = strlen(line);
    // A full buffer without a newline means the line goes on. The rest is read and dropped, or the
    // next fgets would deliver the tail as a line of its own.
    if (len == sizeof(line) - 1 && line[len - 1] != '\n') {
      fprintf(stderr, "zek: %s:%d: line too long\n", ZEK_BOARD_FILE, lineNo);
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {
      }
      continue;
    }
    if (!parseLine(b, line))
      fprintf(stderr, "zek: %s:%d: not understood\n", ZEK_BOARD_FILE, lineNo);
  }
  fclose(f);
}

}  // namespace

// Callers go on reading the reference after the lock is released. That relies on the board staying
// unchanged between its loading and a boardForget() call.
const Board &board()
{
  Lock l(g_boardLock);
  if (!g_boardLoaded) {
    load(g_board);
    g_boardLoaded = true;
  }
  return g_board;
}

// The old contents stay in memory until the next board() call, where load() overwrites every unit
// before it applies anything.
void boardForget()
{
  Lock l(g_boardLock);
  g_boardLoaded = false;
}

}  // namespace zek

using namespace zek;

extern "C" {

// Returns 0 for any unit. A caller recognises an absent or out-of-range unit by bus type -1 and
// zeros in the other outputs; null output pointers are skipped.
int qvn_get_switch_info(int unit, unsigned int *vendor_id, unsigned int *chip_id, unsigned int *rev_id, int *bus_type,
                        unsigned int *spi_id, unsigned int *chip_sel, unsigned int *extra1, unsigned int *extra2,
                        unsigned int *extra3)
{
  BoardUnit none{};
  none.busType = -1;
  const BoardUnit &u = (unit >= 0 && unit < VYT_MAX_UNITS) ? board().units[unit] : none;
  // outs and vals are matched by index, so a new output needs its entry at the same position in
  // both.
  unsigned int *outs[] = {vendor_id, chip_id, rev_id, spi_id, chip_sel, extra1, extra2, extra3};
  unsigned int vals[] = {u.vendor, u.chip, u.rev, u.loc[0], u.loc[1], u.extra[0], u.extra[1], u.extra[2]};
  for (size_t i = 0; i < sizeof(outs) / sizeof(outs[0]); i++)
    if (outs[i])
      *outs[i] = u.present ? vals[i] : 0;
  if (bus_type)
    *bus_type = u.present ? u.busType : -1;
  return 0;
}

// The output is zeroed before the unit and port are checked, so the caller reads 0 after any
// failure that follows.
int qvn_phy_config_get(int unit, int port, uint32_t *config)
{
  if (config == nullptr)
    return VYT_E_PARAM;
  *config = 0;
  if (unit < 0 || unit >= VYT_MAX_UNITS || port < 0 || port >= VYT_MAX_PORTS)
    return VYT_E_PARAM;
  const BoardUnit &u = board().units[unit];
  if (!u.present || !u.ports[port].hasConfig)
    return VYT_E_NOT_FOUND;
  *config = u.ports[port].config;
  return 0;
}

int qvn_set_linkstatus(int unit, int port, int link, int speed, int duplex)
{
  record("linkstatus unit=%d port=%d link=%d speed=%d duplex=%d", unit, port, link, speed, duplex);
  return 0;
}

int qvn_ethsw_kernel_poll(uint32_t *counter)
{
  if (counter == nullptr)
    return VYT_E_PARAM;
  // Comes first so that a kpoll command in a changed file already shows in the counter returned by
  // this call.
  simPollFile();
  *counter = simKernelCounter();
  return 0;
}

}  // extern "C"
