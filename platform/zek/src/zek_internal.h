// Shared between the parts of the kit stand-in; not installed.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "phy.h"
#include "vyt.h"

namespace zek {

class Lock {
public:
  explicit Lock(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
  ~Lock() { pthread_mutex_unlock(&m_); }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

private:
  pthread_mutex_t &m_;
};

enum PhyBus { PHY_BUS_MIIM = 0, PHY_BUS_K720 = 1 };

struct BoardPort {
  int kind;
  uint16_t id1, id2;  // 0: the kind's own
  bool hasConfig;
  uint32_t config;
  bool link;
  int speed;
  bool full;
  bool autoneg;
  int chainKind;
  int chainAddr;
};

struct BoardUnit {
  bool present;
  unsigned vendor, chip, rev;
  int busType;
  unsigned loc[2];
  unsigned extra[3];
  uint32_t cfgPbmp, phyPbmp;
  int phyBus;
  int createError;
  bool exists;
  BoardPort ports[VYT_MAX_PORTS];
};

struct Board {
  BoardUnit units[VYT_MAX_UNITS];
};

// Board description (parsed once, until forgotten).
const Board &board();
void boardForget();

// Simulated devices.
void simCreateUnit(int unit, const BoardUnit *bu);
bool simUnitCreated(int unit);
// One register of a device's space, value in host order.
int simDevAccess(int unit, uint32_t addr, bool write, uint32_t *value);
// Re-reads the simulation file when it changed.
void simPollFile();
uint32_t simKernelCounter();
void simForget();

// Kit state reset between tests.
void devForget();
void uvoForget();

// Appends one line to the record file.
void record(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Rooted path of a well-known file, null when it does not fit.
const char *rooted(const char *path, char *buf, size_t size);
// Parses a whole unsigned number (any base prefix); false on junk or overflow.
bool parseU32(const char *s, uint32_t *out);
bool parseInt(const char *s, int *out);

const char *kindName(int kind);
int kindFromName(const char *name);

}  // namespace zek
