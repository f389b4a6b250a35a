// The simulated switch devices and their clause-22 PHYs.
#include "zek_internal.h"
#include "zek_sim.h"

#include "orv_root.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// The daemon that runs the kit exports these; absent elsewhere.
extern "C" int thread_lock __attribute__((weak));

namespace zek {
namespace {

// Keeps the simulated devices and PHYs in one global state behind one mutex. Register accesses
// enter through simDevAccess(), which serves the plain registers itself and sends PHY accesses to
// phyAccess(); that function applies planned failures, calls phyRead() or phyWrite() and fills the
// trace. Simulation commands come from zek_sim_command() or from the file that simPollFile()
// watches, and both end in command(). The helpers in the unnamed namespace do not lock; their
// callers must hold g_simLock.
constexpr int kMiiAddrs = 32;
constexpr int kTraceMax = 4096;
constexpr uint16_t kShadow28ModeSel = 0x1f;
// The fixedgig command flips this bit. The simulation only stores it and shows it through register
// 28; link and speed do not depend on it.
constexpr uint16_t kShadow28FixedGig = 0x0040;

// A record of zeros is an absent PHY. regs is not the full picture of what a driver reads:
// phyRead() works out status, partner ability and similar registers from link, speed and full.
struct SimPhy {
  bool present;
  bool gig;
  uint16_t regs[32];
  uint16_t shadow28[32];
  uint8_t sel28;
  uint16_t shadow24[8];
  uint8_t sel24;
  uint16_t exp[16];  // expansion registers through 23/21
  bool link;         // partner connected
  bool latchedDown;  // status link bit held low until read
  int speed;         // link partner's (and forced) mode
  bool full;
  // Reads and writes of a register draw on the same count.
  uint16_t fail[32];  // accesses still to fail, per register
};

// miimData and miimStatus hold the last MII transfer between separate register accesses. created
// is independent of the PHYs, which can be attached to a unit that has no device yet.
struct SimUnit {
  bool created;
  uint32_t regs[ZEK_REG_SCRATCH_COUNT];
  uint32_t miimData;
  uint32_t miimStatus;
  SimPhy phys[kMiiAddrs];
};

// All zeros has to remain a valid starting state, since simForget() simply clears the whole
// structure.
struct Sim {
  SimUnit units[VYT_MAX_UNITS];
  uint32_t kernelCounter;
  bool tracing;
  int traceCount;
  zek_sim_access_t trace[kTraceMax];
  // Identity of the simulation file last applied.
  bool fileSeen;
  dev_t fileDev;
  ino_t fileIno;
  off_t fileSize;
  struct timespec fileMtime;
};

pthread_mutex_t g_simLock = PTHREAD_MUTEX_INITIALIZER;
Sim g_sim;

uint16_t defaultId1(int kind)
{
  switch (kind) {
  case ZEK_PHY_P380: return 0x0362;
  case ZEK_PHY_P290: return 0x0020;
  default: return 0x0143;
  }
}

uint16_t defaultId2(int kind)
{
  switch (kind) {
  case ZEK_PHY_P380: return 0x5d11;
  case ZEK_PHY_P290: return 0x60b1;
  case ZEK_PHY_FE: return 0xbc10;
  default: return 0xbc30;
  }
}

uint16_t defaultBmcr(const SimPhy &p)
{
  return p.gig ? (BMCR_ANENABLE | BMCR_FULLDPLX | BMCR_SPEED1000) : (BMCR_ANENABLE | BMCR_FULLDPLX | BMCR_SPEED100);
}

// Registers after a reset; identifiers and the link partner stay.
void resetRegs(SimPhy &p)
{
  // These three survive the memset because they describe the part itself. The shadow and expansion
  // registers and the planned failures are not touched by a reset either.
  uint16_t id1 = p.regs[MII_PHYID1], id2 = p.regs[MII_PHYID2], esr = p.regs[MII_ESR];
  memset(p.regs, 0, sizeof(p.regs));
  p.regs[MII_PHYID1] = id1;
  p.regs[MII_PHYID2] = id2;
  p.regs[MII_ESR] = esr;
  p.regs[MII_BMCR] = defaultBmcr(p);
  p.regs[MII_ANAR] = ADVERTISE_100FULL | ADVERTISE_100HALF | ADVERTISE_10FULL | ADVERTISE_10HALF | ADVERTISE_CSMA;
  p.regs[MII_GBCR] = p.gig ? (GBCR_1000FULL | GBCR_1000HALF) : 0;
}

// The order matters: gig must be set before resetRegs() picks the default control bits, and the
// identifiers and MII_ESR must be in place because resetRegs() carries them over.
void initPhy(SimPhy &p, int kind, uint16_t id1, uint16_t id2)
{
  memset(&p, 0, sizeof(p));
  p.present = true;
  p.gig = kind != ZEK_PHY_FE;
  p.regs[MII_PHYID1] = id1 ? id1 : defaultId1(kind);
  p.regs[MII_PHYID2] = id2 ? id2 : defaultId2(kind);
  p.regs[MII_ESR] = p.gig ? (ESR_1000T_FULL | ESR_1000T_HALF) : 0;
  resetRegs(p);
  p.link = true;
  p.speed = p.gig ? 1000 : 100;
  p.full = true;
}

// A powered-down PHY has no link even while the partner is connected; clearing the power-down bit
// brings the link back.
bool linkOk(const SimPhy &p) { return p.link && !(p.regs[MII_BMCR] & BMCR_PDOWN); }
bool anOn(const SimPhy &p) { return (p.regs[MII_BMCR] & BMCR_ANENABLE) != 0; }
bool anDone(const SimPhy &p) { return linkOk(p) && anOn(p); }

// Runs a change of the PHY and latches a link loss, as the status register does.
template <class F> void change(SimPhy &p, F f)
{
  bool was = linkOk(p);
  f();
  // Comparing before and after catches every cause of a loss, whether a link command or a
  // power-down write. The flag stays set when the link returns, so a short drop is still seen.
  if (was && !linkOk(p))
    p.latchedDown = true;
}

// 10 Mbit/s is expressed by leaving both speed bits clear.
uint16_t forcedBits(int speed, bool full)
{
  uint16_t b = full ? BMCR_FULLDPLX : 0;
  if (speed == 1000)
    b |= BMCR_SPEED1000;
  else if (speed == 100)
    b |= BMCR_SPEED100;
  return b;
}

void setMode(SimPhy &p, int speed, bool full)
{
  // A 10/100 PHY asked for 1000 falls back to 100 instead of failing.
  if (!p.gig && speed == 1000)
    speed = 100;
  p.speed = speed;
  p.full = full;
  uint16_t &bmcr = p.regs[MII_BMCR];
  // Only the speed and duplex bits are replaced; autonegotiation and power-down stay as they were.
  // For example 0x1140 (autonegotiation, 1000, full) set to 100 half becomes 0x3000.
  bmcr = (uint16_t)((bmcr & ~(BMCR_SPEED1000 | BMCR_SPEED100 | BMCR_FULLDPLX)) | forcedBits(speed, full));
}

uint16_t partnerAbility(const SimPhy &p)
{
  if (!anDone(p))
    return 0;
  // At 1000 no speed bit is added here, because gigabit ability is reported through MII_GBSR
  // instead.
  uint16_t a = LPA_LPACK | ADVERTISE_CSMA;
  if (p.speed == 100)
    a |= p.full ? ADVERTISE_100FULL : ADVERTISE_100HALF;
  else if (p.speed == 10)
    a |= p.full ? ADVERTISE_10FULL : ADVERTISE_10HALF;
  return a;
}

uint16_t phyRead(SimPhy &p, int reg)
{
  switch (reg) {
  case MII_BMSR: {
    uint16_t v = BMSR_100FULL | BMSR_100HALF | BMSR_10FULL | BMSR_10HALF | BMSR_ANEGCAPABLE | BMSR_ERCAP;
    if (p.gig)
      v |= BMSR_ESTATEN;
    // After a link loss the first read shows the link down even if it is back already; that read
    // clears the latch, and the second one shows the current state.
    if (linkOk(p) && !p.latchedDown)
      v |= BMSR_LSTATUS;
    if (anDone(p))
      v |= BMSR_ANCOMPLETE;
    p.latchedDown = false;
    return v;
  }
  case MII_ANLPAR: return partnerAbility(p);
  case MII_ANER: return anDone(p) ? 0x0001 : 0;
  case MII_GBCR: return p.gig ? p.regs[MII_GBCR] : 0;
  case MII_GBSR:
    if (!p.gig || !anDone(p) || p.speed != 1000)
      return 0;
    return p.full ? GBSR_LP1000FULL : GBSR_LP1000HALF;
  // Register 23 holds the index and register 21 is the data port; only the low four bits of the
  // index count.
  case 21: return p.exp[p.regs[23] & 0xf];
  case 24: return p.shadow24[p.sel24];
  // The selector goes into bits 10-14 and the data into the low ten bits: selector 0x1f holding
  // 0x0040 reads as 0x7c40.
  case 28: return (uint16_t)((p.sel28 << 10) | p.shadow28[p.sel28]);
  default: return p.regs[reg];
  }
}

void phyWrite(SimPhy &p, int reg, uint16_t v)
{
  switch (reg) {
  case MII_BMCR:
    // Runs inside change() because this write can power the PHY down, which must latch a link
    // loss.
    change(p, [&] {
      // Neither the reset bit nor the restart bit is ever stored, so both read back as 0 at once
      // and a driver waiting for them to clear finishes on its first read.
      if (v & BMCR_RESET)
        resetRegs(p);
      else
        p.regs[MII_BMCR] = (uint16_t)(v & ~BMCR_ANRESTART);
    });
    return;
  case MII_BMSR:
  case MII_PHYID1:
  case MII_PHYID2:
  case MII_ANLPAR:
  case MII_ANER:
  case MII_GBSR:
  case MII_ESR: return;  // read-only
  case 21: p.exp[p.regs[23] & 0xf] = v; return;
  case 24: {
    // The low three bits name the shadow register to write. Value 7 is special: bits 12-14 choose
    // which shadow later reads return, and bit 15 also stores the value in shadow 7. So 0x2007
    // selects shadow 2 for reading and stores nothing.
    unsigned sel = v & 7;
    if (sel == 7) {
      p.sel24 = (uint8_t)((v >> 12) & 7);
      if (v & 0x8000)
        p.shadow24[7] = v;
    } else {
      p.shadow24[sel] = v;
    }
    return;
  }
  case 28: {
    // Bit 15 decides between storing and merely selecting. 0xfc40 stores 0x040 in shadow 0x1f,
    // while 0x7c40 only makes the next read return that shadow.
    uint8_t sel = (uint8_t)((v >> 10) & 0x1f);
    if (v & 0x8000)
      p.shadow28[sel] = v & 0x3ff;
    p.sel28 = sel;
    return;
  }
  default: p.regs[reg] = v; return;
  }
}

// Null stands for both an address out of range and an address with no PHY.
SimPhy *phyAt(int unit, int addr)
{
  if (unit < 0 || unit >= VYT_MAX_UNITS || addr < 0 || addr >= kMiiAddrs)
    return nullptr;
  SimPhy *p = &g_sim.units[unit].phys[addr];
  return p->present ? p : nullptr;
}

// One MII transfer to the PHY at addr (0-31) of a unit's internal bus.
int phyAccess(int unit, int addr, int reg, bool write, uint32_t *value)
{
  // reg is used as an index unchecked, so callers must pass 0-31; simDevAccess() ensures this by
  // its window size and its mask.
  SimPhy *p = phyAt(unit, addr);
  int rv = 0;
  uint16_t v;
  if (p == nullptr) {
    // An absent PHY is not an error: reads give 0xffff, writes vanish, and both return 0.
    v = write ? (uint16_t)*value : 0xffff;  // nobody drives the bus
  } else {
    // One planned failure is used up per access. A failed read still goes through phyRead(), with
    // its side effects such as clearing the link latch.
    bool failed = p->fail[reg] > 0;
    if (failed) {
      p->fail[reg]--;
      rv = VYT_E_TIMEOUT;
    }
    if (write) {
      v = (uint16_t)*value;
      if (!failed)
        phyWrite(*p, reg, v);
    } else {
      v = phyRead(*p, reg);
    }
  }
  if (!write)
    *value = v;
  // Once the trace is full, further accesses are dropped and the oldest ones are kept.
  if (g_sim.tracing && g_sim.traceCount < kTraceMax)
    g_sim.trace[g_sim.traceCount++] = zek_sim_access_t{(uint8_t)unit,  (uint8_t)addr,      (uint8_t)reg,
                                                       (uint8_t)write, (uint8_t)(rv != 0), v};
  return rv;
}

// Applies one simulation command; output lines go to out.
int command(char *line, char *out, size_t outsize)
{
  // Emptied up front, so a command without output leaves an empty string.
  if (out && outsize)
    out[0] = '\0';
  char *tok[8];
  int n = 0;
  char *save = nullptr;
  for (char *t = strtok_r(line, " \t\r\n", &save); t && n < 8; t = strtok_r(nullptr, " \t\r\n", &save))
    tok[n++] = t;
  if (n == 0 || tok[0][0] == '#')
    return 0;
  const char *cmd = tok[0];
  if (strcmp(cmd, "kpoll") == 0) {
    uint32_t v;
    if (n != 2)
      return VYT_E_PARAM;
    // With the counter at 10, "kpoll +5" makes it 15 and "kpoll 5" makes it 5.
    if (tok[1][0] == '+') {
      if (!parseU32(tok[1] + 1, &v))
        return VYT_E_PARAM;
      g_sim.kernelCounter += v;
    } else {
      if (!parseU32(tok[1], &v))
        return VYT_E_PARAM;
      g_sim.kernelCounter = v;
    }
    return 0;
  }
  if (strcmp(cmd, "stop") == 0) {
    // The weak symbol has a null address when the host program does not export it, so this test
    // has to precede the store.
    if (&thread_lock == nullptr)
      return VYT_E_UNAVAIL;
    __atomic_store_n(&thread_lock, 0, __ATOMIC_SEQ_CST);
    return 0;
  }
  int unit, addr;
  if (n < 3 || !parseInt(tok[1], &unit) || !parseInt(tok[2], &addr))
    return VYT_E_PARAM;
  SimPhy *p = phyAt(unit, addr);
  if (p == nullptr)
    return VYT_E_NOT_FOUND;
  const char *arg = n > 3 ? tok[3] : "";
  if (strcmp(cmd, "show") == 0 && n == 3) {
    if (out)
      snprintf(out, outsize, "unit %d addr %d: link %s speed %d %s-duplex autoneg %s bmcr 0x%04x\n", unit, addr,
               p->link ? "up" : "down", p->speed, p->full ? "full" : "half", anOn(*p) ? "on" : "off",
               p->regs[MII_BMCR]);
    return 0;
  }
  // From here on each command takes exactly one value, except reg and fail, which take a register
  // and a value.
  if (n != 4 && !(n == 5 && (strcmp(cmd, "reg") == 0 || strcmp(cmd, "fail") == 0)))
    return VYT_E_PARAM;
  if (strcmp(cmd, "link") == 0) {
    bool up = strcmp(arg, "up") == 0;
    if (!up && strcmp(arg, "down") != 0)
      return VYT_E_PARAM;
    change(*p, [&] { p->link = up; });
    return 0;
  }
  if (strcmp(cmd, "speed") == 0) {
    uint32_t s;
    if (!parseU32(arg, &s) || (s != 10 && s != 100 && s != 1000))
      return VYT_E_PARAM;
    setMode(*p, (int)s, p->full);
    return 0;
  }
  if (strcmp(cmd, "duplex") == 0) {
    bool full = strcmp(arg, "full") == 0;
    if (!full && strcmp(arg, "half") != 0)
      return VYT_E_PARAM;
    setMode(*p, p->speed, full);
    return 0;
  }
  if (strcmp(cmd, "autoneg") == 0 || strcmp(cmd, "fixedgig") == 0) {
    bool on = strcmp(arg, "on") == 0;
    if (!on && strcmp(arg, "off") != 0)
      return VYT_E_PARAM;
    if (cmd[0] == 'a') {
      uint16_t &bmcr = p->regs[MII_BMCR];
      // Speed and duplex bits are left alone, so turning autonegotiation off keeps the PHY in the
      // mode it had.
      bmcr = (uint16_t)(on ? (bmcr | BMCR_ANENABLE) : (bmcr & ~BMCR_ANENABLE));
    } else {
      uint16_t &m = p->shadow28[kShadow28ModeSel];
      m = (uint16_t)(on ? (m | kShadow28FixedGig) : (m & ~kShadow28FixedGig));
    }
    return 0;
  }
  uint32_t reg, val;
  if ((strcmp(cmd, "reg") == 0 || strcmp(cmd, "fail") == 0) && n == 5 && parseU32(tok[3], &reg) && reg < 32 &&
      parseU32(tok[4], &val) && val <= 0xffff) {
    // Writes the register file directly, past phyWrite(): read-only registers can be changed and
    // no link loss is latched. A fail count replaces the earlier one, so 0 cancels it.
    if (cmd[0] == 'r')
      p->regs[reg] = (uint16_t)val;
    else
      p->fail[reg] = (uint16_t)val;
    return 0;
  }
  return VYT_E_PARAM;
}

void applyFile(const char *path)
{
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  char buf[8192];
  size_t len = 0;
  ssize_t r;
  // Loops because read may return less than was asked for, and leaves one byte for the terminator.
  while (len < sizeof(buf) - 1 && (r = read(fd, buf + len, sizeof(buf) - 1 - len)) > 0)
    len += (size_t)r;
  close(fd);
  buf[len] = '\0';
  char *save = nullptr;
  for (char *line = strtok_r(buf, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
    // Copied beforehand because command() cuts the line into words, and the message should show it
    // whole.
    char copy[128];
    snprintf(copy, sizeof(copy), "%s", line);
    int rv = command(line, nullptr, 0);
    // A bad line is reported and the lines after it still run.
    if (rv != 0)
      fprintf(stderr, "zek: %s: \"%s\": %s\n", ZEK_SIM_FILE, copy, vyt_errmsg(rv));
  }
}

}  // namespace

void simCreateUnit(int unit, const BoardUnit *bu)
{
  Lock l(g_simLock);
  SimUnit &u = g_sim.units[unit];
  // Clears everything the unit had, including PHYs attached before the device was created. The
  // unit number is not checked here, so the caller must pass a valid one.
  memset(&u, 0, sizeof(u));
  u.created = true;
  if (bu == nullptr || !bu->present)
    return;
  for (int port = 0; port < VYT_MAX_PORTS; port++) {
    const BoardPort &bp = bu->ports[port];
    if (bp.kind != ZEK_PHY_NONE) {
      SimPhy &p = u.phys[port];
      initPhy(p, bp.kind, bp.id1, bp.id2);
      // Follows initPhy(), which sets the top speed. The link is then assigned directly, without
      // change(), so a port that starts down has no loss latched and shows up on the first read
      // after the link rises.
      setMode(p, bp.speed, bp.full);
      p.link = bp.link;
      if (!bp.autoneg)
        p.regs[MII_BMCR] &= (uint16_t)~BMCR_ANENABLE;
    }
    // A port's own PHY wins over a chained one at the same address in either order: an existing
    // PHY is kept here, and a later port's initPhy() overwrites the chained one.
    if (bp.chainKind != ZEK_PHY_NONE && bp.chainAddr >= 0 && !u.phys[bp.chainAddr].present)
      initPhy(u.phys[bp.chainAddr], bp.chainKind, 0, 0);
  }
}

bool simUnitCreated(int unit)
{
  Lock l(g_simLock);
  return unit >= 0 && unit < VYT_MAX_UNITS && g_sim.units[unit].created;
}

int simDevAccess(int unit, uint32_t addr, bool write, uint32_t *value)
{
  Lock l(g_simLock);
  if (unit < 0 || unit >= VYT_MAX_UNITS || !g_sim.units[unit].created)
    return VYT_E_UNIT;
  SimUnit &u = g_sim.units[unit];
  if (addr < ZEK_REG_SCRATCH_COUNT) {
    if (write)
      u.regs[addr] = *value;
    else
      *value = u.regs[addr];
    return 0;
  }
  // The window spans 32 registers times 16 addresses. 0x80000013 has offset 0x13, which means PHY
  // address 3, register 1.
  if (addr >= ZEK_REG_PHY_WINDOW && addr < ZEK_REG_PHY_WINDOW + 0x200) {
    uint32_t off = addr - ZEK_REG_PHY_WINDOW;
    if (write) {
      uint32_t v = *value & 0xffff;
      return phyAccess(unit, (int)(off & 0xf), (int)(off >> 4), true, &v);
    }
    return phyAccess(unit, (int)(off & 0xf), (int)(off >> 4), false, value);
  }
  switch (addr) {
  case ZEK_REG_MIIM_DATA:
    if (write)
      u.miimData = *value & 0xffff;
    else
      *value = u.miimData;
    return 0;
  case ZEK_REG_MIIM_STATUS:
    // Writes to the status register are accepted and ignored.
    if (!write)
      *value = u.miimStatus;
    return 0;
  case ZEK_REG_MIIM_CMD: {
    if (!write) {
      *value = 0;
      return 0;
    }
    // 0x80020100 splits into operation 2 (read), MII address 2 and register 1.
    uint32_t op = *value >> 30, mii = (*value >> 16) & 0x3f, reg = (*value >> 8) & 0x1f;
    if (op != ZEK_MIIM_OP_READ && op != ZEK_MIIM_OP_WRITE)
      return VYT_E_PARAM;
    int rv = 0;
    if (mii & VYT_MIIM_INTERNAL) {
      // The data register is the transfer buffer. A write needs MIIM_DATA filled before the
      // command, and a read leaves its result there to be fetched afterwards.
      rv = phyAccess(unit, (int)(mii & 0x1f), (int)reg, op == ZEK_MIIM_OP_WRITE, &u.miimData);
    } else if (op == ZEK_MIIM_OP_READ) {
      u.miimData = 0xffff;  // nothing on the external bus
    }
    // A failed transfer does not fail this access; the caller has to read the status register to
    // learn of it.
    u.miimStatus = rv != 0 ? 1 : 0;
    return 0;
  }
  default: return VYT_E_PARAM;
  }
}

void simPollFile()
{
  char path[ORV_PATH_MAX];
  if (!rooted(ZEK_SIM_FILE, path, sizeof(path)))
    return;
  struct stat st;
  if (stat(path, &st) != 0)
    return;
  Lock l(g_simLock);
  // Comparing device, inode, size and nanosecond time notices both an edited file and one replaced
  // by a rename.
  if (g_sim.fileSeen && st.st_dev == g_sim.fileDev && st.st_ino == g_sim.fileIno && st.st_size == g_sim.fileSize &&
      st.st_mtim.tv_sec == g_sim.fileMtime.tv_sec && st.st_mtim.tv_nsec == g_sim.fileMtime.tv_nsec)
    return;
  // Remembered before the commands run, so a bad line is reported once per change and not on every
  // poll. A change runs the whole file again from the top, so a "kpoll +5" in it adds 5 each time.
  g_sim.fileSeen = true;
  g_sim.fileDev = st.st_dev;
  g_sim.fileIno = st.st_ino;
  g_sim.fileSize = st.st_size;
  g_sim.fileMtime = st.st_mtim;
  applyFile(path);
}

uint32_t simKernelCounter()
{
  Lock l(g_simLock);
  return g_sim.kernelCounter;
}

void simForget()
{
  Lock l(g_simLock);
  // This also clears fileSeen, so the next poll applies the simulation file again even when it has
  // not changed.
  memset(&g_sim, 0, sizeof(g_sim));
}

}  // namespace zek

using namespace zek;

extern "C" {

void zek_sim_reset(void)
{
  uvoForget();
  devForget();
  simForget();
  boardForget();
}

int zek_sim_phy_attach(int unit, int addr, int kind, uint16_t id1, uint16_t id2)
{
  if (unit < 0 || unit >= VYT_MAX_UNITS || addr < 0 || addr >= kMiiAddrs || kind <= ZEK_PHY_NONE || kind > ZEK_PHY_FE)
    return VYT_E_PARAM;
  Lock l(g_simLock);
  // Replaces any PHY already at this address, along with its planned failures. The unit need not
  // be created yet.
  initPhy(g_sim.units[unit].phys[addr], kind, id1, id2);
  return 0;
}

int zek_sim_phy_detach(int unit, int addr)
{
  Lock l(g_simLock);
  SimPhy *p = phyAt(unit, addr);
  if (p == nullptr)
    return VYT_E_NOT_FOUND;
  memset(p, 0, sizeof(*p));
  return 0;
}

// Returns the stored word, not what a driver would read: the computed status bits are missing and
// the link latch is not cleared.
int zek_sim_phy_reg_get(int unit, int addr, int reg, uint16_t *value)
{
  Lock l(g_simLock);
  SimPhy *p = phyAt(unit, addr);
  if (p == nullptr || reg < 0 || reg >= 32 || value == nullptr)
    return VYT_E_PARAM;
  *value = p->regs[reg];
  return 0;
}

int zek_sim_phy_reg_set(int unit, int addr, int reg, uint16_t value)
{
  Lock l(g_simLock);
  SimPhy *p = phyAt(unit, addr);
  if (p == nullptr || reg < 0 || reg >= 32)
    return VYT_E_PARAM;
  p->regs[reg] = value;
  return 0;
}

int zek_sim_phy_shadow_get(int unit, int addr, int sel, uint16_t *value)
{
  Lock l(g_simLock);
  SimPhy *p = phyAt(unit, addr);
  if (p == nullptr || sel < 0 || sel >= 32 || value == nullptr)
    return VYT_E_PARAM;
  *value = p->shadow28[sel];
  return 0;
}

int zek_sim_phy_shadow_set(int unit, int addr, int sel, uint16_t value)
{
  Lock l(g_simLock);
  SimPhy *p = phyAt(unit, addr);
  if (p == nullptr || sel < 0 || sel >= 32)
    return VYT_E_PARAM;
  // Shadow registers hold ten bits; more would run into the selector when register 28 is read.
  p->shadow28[sel] = value & 0x3ff;
  return 0;
}

int zek_sim_command(const char *line, char *out, size_t outsize)
{
  char buf[256];
  // Works on a copy because command() modifies its input; a line too long for the buffer is
  // refused, not shortened.
  if (line == nullptr || snprintf(buf, sizeof(buf), "%s", line) >= (int)sizeof(buf))
    return VYT_E_PARAM;
  Lock l(g_simLock);
  return command(buf, out, outsize);
}

void zek_sim_trace(int on)
{
  Lock l(g_simLock);
  g_sim.tracing = on != 0;
  // Stopping keeps the entries, so they can still be fetched; only a new start clears them.
  if (on)
    g_sim.traceCount = 0;
}

int zek_sim_trace_get(zek_sim_access_t *out, int max)
{
  Lock l(g_simLock);
  int n = g_sim.traceCount < max ? g_sim.traceCount : max;
  if (out && n > 0)
    memcpy(out, g_sim.trace, (size_t)n * sizeof(*out));
  // Returns the total rather than the number copied, so a null out or a max of 0 can be used to
  // ask for the size first.
  return g_sim.traceCount;
}

}  // extern "C"
