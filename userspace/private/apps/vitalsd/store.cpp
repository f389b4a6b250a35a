// The hourly and daily records, and the configuration that bounds them.
#include "vitalsd.h"

#include <string.h>

namespace {

// Turns snapshots into persistent records and keeps their number bounded. Both stores follow one
// path under the lock: read the count from the head object, delete the oldest record if the limit
// is reached, add an instance, fill and set it, then save to flash. The daily store averages the
// hourly records present at that moment, so an hour must be stored before it can count in its day.
// An empty time stamp marks a record that was added but not written, and the start-up removal
// relies on that.
const InstanceIdStack kTop = EMPTY_INSTANCE_ID_STACK;

// A template because hourly and daily records carry the same field names. Passing false for
// withLinkType leaves WanLinkType alone, so the daily store can choose it from all the hours.
template <class R> void fillRecord(R *rec, const VitalsdCounters *c, bool withLinkType = true)
{
  char stamp[64] = "";
  // The stamp is the time of storing, not of collecting. It also marks the record as written:
  // removeUnwritten deletes records without one.
  orvTms_getXSIDateTime(0, stamp, sizeof(stamp));
  ORVMEM_REPLACE_STRING(rec->timeStamp, stamp);
  rec->CPUUtilization = c->CPUUtilization;
  rec->TotalMemory = c->TotalMemory;
  rec->FreeMemory = c->FreeMemory;
  rec->wifiHostCount = c->wifiHostCount;
  rec->ethernetHostCount = c->ethernetHostCount;
  if (withLinkType)
    ORVMEM_REPLACE_STRING(rec->WanLinkType, c->WanLinkType);
  rec->MaxUpstream = c->MaxUpstream;
  rec->MaxDownStream = c->MaxDownStream;
  rec->bearerUpstream = c->bearerUpstream;
  rec->bearerDownstream = c->bearerDownstream;
  rec->WifiRxPkt = c->WifiRxPkt;
  rec->WifiRxErr = c->WifiRxErr;
  rec->WifiRxDrop = c->WifiRxDrop;
  rec->WifiTxPkt = c->WifiTxPkt;
  rec->WifiTxErr = c->WifiTxErr;
  rec->WifiTxDrop = c->WifiTxDrop;
}

// The oldest record: the first of the walk.
template <class R> OrvRet firstRecord(InstanceIdStack *iid)
{
  OrvObject<R> rec;
  // From an empty stack getNext starts at the beginning, and on success iid names the record
  // found, ready to be passed to a delete. With no records the call fails, and the callers give up
  // their store.
  INIT_INSTANCE_ID_STACK(iid);
  return rec.getNext(iid);
}

// The record is persistent: keep the flash in step, so a restart finds every whole record.
void saveRecords()
{
  OrvRet ret = orvMgm_saveConfigToFlash();
  if (ret != ORVRET_SUCCESS)
    orvLog_error("could not save the records, ret=%d", ret);
}

template <class R> void removeUnwritten(const char *what)
{
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  OrvObject<R> rec;
  // iid still names the deleted instance on the next pass, and the walk goes on from there.
  while (rec.getNext(&iid) == ORVRET_SUCCESS) {
    if (rec->timeStamp == nullptr || rec->timeStamp[0] == '\0') {
      orvLog_notice("removing an unwritten %s record", what);
      orvObj_deleteInstance(OrvObject<R>::oid, &iid);
    }
  }
}

// The day's record from the hourly ones.
void fillDay(AzoDailyCountersObject *rec, const VitalsdState *s)
{
  // Averages over the hours the WAN was up; the link types over every hour.
  UINT64 cpu = 0, maxUp = 0, maxDown = 0, bearerUp = 0, bearerDown = 0;
  UINT32 counted = 0;
  bool sawDsl = false, sawWanoe = false;
  OrvInstanceWalk<AzoHourlyCountersObject> hours;
  for (auto &h : hours) {
    if (h->MaxUpstream && h->MaxDownStream && h->bearerUpstream && h->bearerDownstream) {
      counted++;
      cpu += h->CPUUtilization;
      maxUp += h->MaxUpstream;
      maxDown += h->MaxDownStream;
      bearerUp += h->bearerUpstream;
      bearerDown += h->bearerDownstream;
    }
    if (orvUtl_strcmp(h->WanLinkType, "DSL") == 0)
      sawDsl = true;
    else if (orvUtl_strcmp(h->WanLinkType, "WANOE") == 0)
      sawWanoe = true;
  }
  VitalsdCounters day = s->counters;
  // A day without one hour of WAN has nothing to average: its figures are 0.
  day.CPUUtilization = counted ? (UINT32)(cpu / counted) : 0;
  day.MaxUpstream = counted ? (UINT32)(maxUp / counted) : 0;
  day.MaxDownStream = counted ? (UINT32)(maxDown / counted) : 0;
  day.bearerUpstream = counted ? (UINT32)(bearerUp / counted) : 0;
  day.bearerDownstream = counted ? (UINT32)(bearerDown / counted) : 0;
  // Without either link type the record's default stays.
  fillRecord(rec, &day, false);
  if (sawDsl || sawWanoe)
    ORVMEM_REPLACE_STRING(rec->WanLinkType, sawDsl && sawWanoe ? "DSL/WANOE" : sawDsl ? "DSL" : "WANOE");
}

// The names a kind of record goes by in its log lines.
struct RecordNames {
  const char *head;            // the object that counts them
  const char *record;          // one record
  const char *countLine;       // the count as logged before the append, or null
  const char *deleteAfterSet;  // what follows "object" when a record that could not be set is deleted
};

// Appends one record under the lock, the oldest making room once `limit` are kept; a record
// that cannot be filled in is deleted again, so none is left half made. Logged as the caller.
template <class Head, class R, class Fill>
void appendRecord(const RecordNames &n, UINT32 limit, Fill fill, const char *caller = __builtin_FUNCTION())
{
  OrvLockGuard lock(VITALSD_LOCK_TIMEOUT_MS, caller);
  if (!lock) {
    log_log(LOG_LEVEL_ERR, caller, __LINE__, "failed to get lock, ret=%d", lock.ret());
    return;
  }
  OrvObject<Head> head;
  OrvRet ret = head.get(kTop);
  if (ret != ORVRET_SUCCESS) {
    log_log(LOG_LEVEL_ERR, caller, __LINE__, "get of %s object failed, ret=%d", n.head, ret);
    return;
  }
  if (n.countLine)
    log_log(LOG_LEVEL_DEBUG, caller, __LINE__, "%s = %d", n.countLine, (int)head->noOfCounters);
  if (head->noOfCounters >= limit) {
    InstanceIdStack oldest;
    ret = firstRecord<R>(&oldest);
    if (ret != ORVRET_SUCCESS) {
      log_log(LOG_LEVEL_ERR, caller, __LINE__, "Failed to get  %s object, returing ,  ret=%d", n.record, ret);
      return;
    }
    ret = orvObj_deleteInstance(OrvObject<R>::oid, &oldest);
    if (ret != ORVRET_SUCCESS) {
      log_log(LOG_LEVEL_ERR, caller, __LINE__, "Failed to Delete %s object , ret=%d", n.record, ret);
      return;
    }
  }
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  ret = orvObj_addInstance(OrvObject<R>::oid, &iid);
  if (ret != ORVRET_SUCCESS) {
    log_log(LOG_LEVEL_ERR, caller, __LINE__, "Failed to Add  %s object , ret=%d", n.record, ret);
    return;
  }
  OrvObject<R> rec;
  ret = rec.get(iid);
  if (ret != ORVRET_SUCCESS) {
    log_log(LOG_LEVEL_ERR, caller, __LINE__, "Failed to get  %s object,  ret=%d", n.record, ret);
    orvObj_deleteInstance(OrvObject<R>::oid, &iid);
    return;
  }
  fill(rec.get());
  ret = rec.set(iid);
  if (ret != ORVRET_SUCCESS) {
    log_log(LOG_LEVEL_ERR, caller, __LINE__, "failed to set  %s Object  ret=%d", n.record, ret);
    ret = orvObj_deleteInstance(OrvObject<R>::oid, &iid);
    if (ret != ORVRET_SUCCESS)
      log_log(LOG_LEVEL_ERR, caller, __LINE__, "Failed to Delete %s object%s, ret=%d", n.record, n.deleteAfterSet,
              ret);
    return;
  }
  saveRecords();
}

// The configuration's bound on daily records and, at start, its log settings; the caller holds
// the lock. Logged as the caller.
void readConfig(VitalsdState *s, bool withLog, const char *caller = __builtin_FUNCTION())
{
  OrvObject<AzoVitalsdCfgObject> cfg;
  OrvRet ret = cfg.get(kTop);
  if (ret != ORVRET_SUCCESS) {
    log_log(LOG_LEVEL_ERR, caller, __LINE__, "get of MDMOID_AZO_VITALSD_CFG object failed, ret=%d", ret);
    return;
  }
  if (withLog) {
    orvLog_setLevel(orvUtl_logLevelStringToEnum(cfg->logLevel));
    orvLog_setDestination(orvUtl_logDestinationStringToEnum(cfg->logDestination));
  }
  s->numberOfDailyCounters = cfg->numberOfDailyCounters;
}

}  // namespace

void azoVitalsdStoreHourlyCounters(const VitalsdCounters *c)
{
  orvLog_debug("Populate hourly counters");
  static const RecordNames names = {"MDMOID_AZO_VITALSD_HOURLY_COUNTERS", "MDMOID_AZO_HOURLY_COUNTERS",
                                    "hourlyCountersObj->noOfCounters", " "};
  appendRecord<AzoVitalsdHourlyCountersObject, AzoHourlyCountersObject>(names, VITALSD_MAX_HOURLY_RECORDS,
                                                                        [c](AzoHourlyCountersObject *rec) {
                                                                          fillRecord(rec, c);
                                                                        });
}

void azoVitalsdStoreDailyCounters(const VitalsdState *s)
{
  orvLog_debug("Populate Daily counters");
  static const RecordNames names = {"MDMOID_AZO_VITALSD_DAILY_COUNTERS", "MDMOID_AZO_DAILY_COUNTERS", nullptr,
                                    " after set failed"};
  appendRecord<AzoVitalsdDailyCountersObject, AzoDailyCountersObject>(names, s->numberOfDailyCounters,
                                                                      [s](AzoDailyCountersObject *rec) {
                                                                        fillDay(rec, s);
                                                                      });
}

void initialiseFromConfig(VitalsdState *s)
{
  OrvLockGuard lock(VITALSD_LOCK_TIMEOUT_MS);
  if (!lock) {
    orvLog_error("failed to get lock, ret=%d", lock.ret());
    return;
  }
  readConfig(s, true);
}

void updateConfigChange(VitalsdState *s)
{
  OrvLockGuard lock(VITALSD_LOCK_TIMEOUT_MS);
  if (!lock) {
    orvLog_error("failed to get lock, ret=%d", lock.ret());
    return;
  }
  readConfig(s, false);
  OrvObject<AzoVitalsdDailyCountersObject> head;
  OrvRet ret = head.get(kTop);
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("get of MDMOID_AZO_VITALSD_DAILY_COUNTERS object failed, ret=%d", ret);
    return;
  }
  if (head->noOfCounters <= s->numberOfDailyCounters)
    return;
  UINT32 surplus = head->noOfCounters - s->numberOfDailyCounters;
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  OrvObject<AzoDailyCountersObject> rec;
  bool deleted = false;
  while (surplus > 0 && rec.getNext(&iid) == ORVRET_SUCCESS) {
    ret = orvObj_deleteInstance(MDMOID_AZO_DAILY_COUNTERS, &iid);
    if (ret != ORVRET_SUCCESS) {
      orvLog_error("Failed to Delete MDMOID_AZO_DAILY_COUNTERS object , ret=%d", ret);
      continue;
    }
    surplus--;
    deleted = true;
  }
  if (deleted)
    saveRecords();
}

// Meant for start-up, before this process stores anything, to clear what an interrupted store left
// behind. If the lock cannot be had, nothing is removed and the daemon still starts.
void vitalsdRemoveUnwrittenRecords(void)
{
  OrvLockGuard lock(VITALSD_LOCK_TIMEOUT_MS);
  if (!lock) {
    orvLog_error("failed to get lock, ret=%d", lock.ret());
    return;
  }
  removeUnwritten<AzoHourlyCountersObject>("hourly");
  removeUnwritten<AzoDailyCountersObject>("daily");
}
