// vitalsd: hourly and daily health records of the gateway in the data model.
#pragma once

#include "orv.h"
#include "orv_owners.h"

#include <stdio.h>

#define VITALSD_LOCK_TIMEOUT_MS 100000
#define VITALSD_COLLECT_INTERVAL_SECS 3600
#define VITALSD_SNAPSHOTS_PER_DAY 24
#define VITALSD_MAX_HOURLY_RECORDS 24
#define VITALSD_LINK_TYPE_LEN 16

// One snapshot; every figure a 32-bit integer.
struct VitalsdCounters {
  UINT32 CPUUtilization;
  UINT32 TotalMemory;
  UINT32 FreeMemory;
  UINT32 wifiHostCount;
  UINT32 ethernetHostCount;
  char WanLinkType[VITALSD_LINK_TYPE_LEN];
  UINT32 MaxUpstream;
  UINT32 MaxDownStream;
  UINT32 bearerUpstream;
  UINT32 bearerDownstream;
  UINT32 WifiRxPkt;
  UINT32 WifiRxErr;
  UINT32 WifiRxDrop;
  UINT32 WifiTxPkt;
  UINT32 WifiTxErr;
  UINT32 WifiTxDrop;
};

struct VitalsdState {
  void *msgHandle = nullptr;
  UINT32 numberOfDailyCounters = 0;
  int snapshotCount = 0;
  UINT32 lastCollection = 0;
  VitalsdCounters counters = {};
};

// procfiles.cpp: the kernel's figures. Each reads the file under the root prefix when a test
// put one there, the kernel's own otherwise.
FILE *vitalsdOpenProc(const char *path);
void getCPUUtilization(VitalsdCounters *c);
void getAvailableMemory(VitalsdCounters *c);
void getWifiStats(VitalsdCounters *c);
// The parsers behind them, on text.
UINT32 vitalsdLoadFromLine(const char *line);
// One "/proc/net/dev" line: true when it is the Wi-Fi line, with its counters filled in.
bool vitalsdWifiFromDevLine(const char *line, VitalsdCounters *c);

// collect.cpp
void getConnectedDevicesCount(VitalsdCounters *c);
void getWanLinkStats(VitalsdCounters *c);
void collectVitalsdCounters(VitalsdCounters *c);
void azoVitalsdCollectCounters(VitalsdState *s);

// store.cpp
void azoVitalsdStoreHourlyCounters(const VitalsdCounters *c);
void azoVitalsdStoreDailyCounters(const VitalsdState *s);
void initialiseFromConfig(VitalsdState *s);
void updateConfigChange(VitalsdState *s);
// Removes records a store left without their values (it died between add and write).
void vitalsdRemoveUnwrittenRecords(void);

// loop.cpp
UINT32 vitalsdNow(void);
// The wait before the next collection, in seconds; re-anchors the collection time when the
// clock went back past it.
UINT32 vitalsdSecondsToNextCollection(VitalsdState *s, UINT32 now);
// Handles one received message; false when the bus is gone.
bool vitalsdHandleOneMessage(VitalsdState *s);
int vitalsdMainLoop(VitalsdState *s, int commFd);
