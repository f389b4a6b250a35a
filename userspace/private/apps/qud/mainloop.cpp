// The main loop: one bus wait of a second, the current action, the date check.
#include "qud.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

// 18 hours plus a random part below 6, so between 18 and 24 hours for a non-negative qudRandom().
uint64_t qudLongSleepMs(void) { return 64800000ULL + (uint64_t)(qudRandom() % 21600000); }
// Between 1 and 10 minutes.
uint64_t qudShortSleepMs(void) { return 60000ULL + (uint64_t)(qudRandom() % 540000); }
// Between 5 and 10 minutes.
uint64_t qudFailureSleepMs(void) { return 300000ULL + (uint64_t)(qudRandom() % 300000); }

// Does not block. It only records when the sleep began, how long it lasts and which action
// follows; the main loop keeps serving the bus meanwhile. A second call replaces the first.
void qudSleep(QudContext *ctx, int wakeupAction, uint64_t durationMs)
{
  ctx->currentAction = QUD_ACTION_SLEEP;
  ctx->wakeupAction = wakeupAction;
  ctx->sleepStartMs = qudNowMs();
  ctx->sleepDurationMs = durationMs;
}

// TRUE when the WAN is up and the action may go on; otherwise sleeps: three retries with a
// doubling interval, then about a day.
bool retryWANConnection(QudContext *ctx, int nextAction)
{
  if (ctx->wanConnectionEstablished) {
    ctx->wanRetryIntervalMs = 60000;
    ctx->wanRetryCount = 0;
    return true;
  }
  ctx->wanRetryCount++;
  uint64_t duration;
  int wake;
  // From an interval of 60000 the three retries wait about 60, 120 and 240 seconds, each plus up
  // to 10, and then repeat the action that was asked for.
  if (ctx->wanRetryCount <= 3) {
    wake = nextAction;
    duration = ctx->wanRetryIntervalMs + (uint64_t)(qudRandom() % 10000);
    ctx->wanRetryIntervalMs *= 2;
  } else {
    // The interval is 480000 by now, so half of it, the last 240 seconds, is taken off the long
    // sleep. It is not doubled here, so later failures wait equally long until the WAN comes up
    // and resets both values.
    wake = QUD_ACTION_GET_TTC;
    duration = 64800000ULL - ctx->wanRetryIntervalMs / 2 + (uint64_t)(qudRandom() % 21600000);
  }
  qudSleep(ctx, wake, duration);
  orvLog_notice("Connection is down, sleeping for %llu ms for active connection (attempt %lu)",
                (unsigned long long)duration, ctx->wanRetryCount);
  return false;
}

namespace {

void actionEntry(QudContext *ctx)
{
  // The flag is cleared and saved at once so that the upgrade is reported a single time.
  if (ctx->qud->upgradePerformed) {
    orvLog_notice("Upgrade completed");
    ctx->qud->upgradePerformed = FALSE;
    qudSaveObject(ctx);
  }
  // Until one of the two conditions holds the action stays the same and is tried again on the next
  // pass; the 90 seconds keep a missing time sync from blocking the program.
  if (ctx->sntpState == 2 || qudNowMs() - ctx->sleepStartMs >= 90000) {
    orvLog_notice("Waking up, going to state %d", QUD_ACTION_GET_TTC);
    ctx->currentAction = QUD_ACTION_GET_TTC;
  }
}

void actionGetTTC(QudContext *ctx)
{
  // Checked before the WAN, so a used-up day costs no connection retries. qudCheckDate() sets the
  // counter back when the date changes.
  if (ctx->qud->dailyChecksCount >= MAX_CHECKS) {
    uint64_t d = qudLongSleepMs();
    qudSleep(ctx, QUD_ACTION_GET_TTC, d);
    orvLog_notice("Daily checks > MAX_CHECKS, sleeping for %llu milliseconds", (unsigned long long)d);
    return;
  }
  if (!retryWANConnection(ctx, QUD_ACTION_GET_TTC))
    return;
  int outcome = qudGetTTC(ctx);
  // A request whose command failed is not counted against the daily limit; other outcomes are,
  // even those without a usable answer.
  if (outcome != QUD_SERVER_REQUEST_COMMAND_FAILED) {
    ctx->qud->dailyChecksCount++;
    qudSaveObject(ctx);
  }
  if (outcome != QUD_SERVER_REQUEST_OK) {
    uint64_t d = qudLongSleepMs();
    qudSleep(ctx, QUD_ACTION_GET_TTC, d);
    orvLog_notice("No TTC available, Daily count %u sleeping for %llu milliseconds", ctx->qud->dailyChecksCount,
                  (unsigned long long)d);
    return;
  }
  // Text that does not start with a number gives 0, which means fetching the FVC at once.
  long t = strtol(ctx->info.timetocheck, nullptr, 10);
  // A negative time is taken as "now", as 0 is: there is no earlier time to wait for.
  if (t < 0)
    t = 0;
  orvLog_notice("Time to check = %ld", t);
  orvLog_notice("Setting daily check counter to %u", ctx->qud->dailyChecksCount);
  if (t == 0) {
    orvLog_notice("Time to check = %ld, going to GET FVC state", t);
    ctx->fvcAttemptCount = 0;
    ctx->currentAction = QUD_ACTION_GET_FVC;
  } else {
    orvLog_notice("Time to check = %ld, going to SLEEP state", t);
    // The time is in seconds. Up to 1500 the FVC is fetched straight after the wait, while a
    // longer wait ends in a new TTC request: 900 leads to GET_FVC after 900000 ms, 3600 to GET_TTC
    // after 3600000 ms.
    qudSleep(ctx, t <= 1500 ? QUD_ACTION_GET_FVC : QUD_ACTION_GET_TTC, (uint64_t)t * 1000);
  }
}

bool containsRepair(const char *image)
{
  for (const char *p = image; *p; p++) {
    if (strncasecmp(p, "repair", 6) == 0)
      return true;
  }
  return false;
}

void actionGetFVC(QudContext *ctx)
{
  if (!retryWANConnection(ctx, QUD_ACTION_GET_FVC))
    return;
  int outcome = qudGetFVC(ctx);
  if (outcome != QUD_SERVER_REQUEST_OK) {
    orvLog_notice("No FVC available");
    // Counting from 0, the first failure tries the FVC again after a short sleep and the second
    // goes back to GET_TTC.
    if (ctx->fvcAttemptCount == 1) {
      qudSleep(ctx, QUD_ACTION_GET_TTC, qudShortSleepMs());
    } else {
      qudSleep(ctx, QUD_ACTION_GET_FVC, qudShortSleepMs());
      ctx->fvcAttemptCount++;
    }
    return;
  }
  const char *running = ctx->qud->FVCName ? ctx->qud->FVCName : "";
  orvLog_notice("Image name from qud object [%s] actual image name in FVC[%s]\n", running, ctx->info.image);
  // The names have to match exactly, case included. An image with "repair" in its name, in any
  // case, is also reported as complete and is not downloaded from here.
  if (strcmp(ctx->info.image, running) == 0 || containsRepair(ctx->info.image)) {
    orvLog_notice("Firmware is already up to date, posting ok");
    postResult(ctx, QUD_RESULT_UPGRADE_COMPLETE);
    uint64_t d = qudLongSleepMs();
    qudSleep(ctx, QUD_ACTION_GET_TTC, d);
    orvLog_notice("Firmware already up to date, sleeping for %llu milliseconds", (unsigned long long)d);
    return;
  }
  orvLog_debug("Got FVC file, going to GET FIRMWARE state");
  ctx->currentAction = QUD_ACTION_GET_FIRMWARE;
}

void actionSleep(QudContext *ctx)
{
  // Tested once per pass, so a wake-up can be late by about the length of one bus wait.
  if (qudNowMs() - ctx->sleepStartMs >= ctx->sleepDurationMs) {
    orvLog_debug("Waking up, going to state %d", ctx->wakeupAction);
    ctx->currentAction = ctx->wakeupAction;
  }
}

// Saves the object before leaving. As it never returns, its case in the main loop needs no break.
[[noreturn]] void actionExit(QudContext *ctx)
{
  orvLog_notice("QUD shutting down...");
  qudSaveObject(ctx);
  orvLog_notice("exiting");
  exit(0);
}

}  // namespace

// Compares the local date with the stored one and starts a new daily count when they differ. Only
// equality matters, so a clock set back to an earlier day resets the counter too. A date that was
// never stored counts as different.
void qudCheckDate(QudContext *ctx)
{
  time_t now = (time_t)qudWallTime();
  struct tm tm;
  char date[32] = "";
  if (localtime_r(&now, &tm))
    strftime(date, sizeof(date), "%d/%m/%Y", &tm);
  orvLog_debug("Current date = %s", date);
  if (strcmp(date, ctx->qud->currentDate ? ctx->qud->currentDate : "") != 0) {
    orvLog_notice("Resetting daily checks counter to 0");
    orvLog_notice("Setting currentDate to %s", date);
    ctx->qud->dailyChecksCount = 0;
    qudReplaceString(&ctx->qud->currentDate, date);
    qudSaveObject(ctx);
  }
}

// Each pass serves the bus, runs one step of the current action and checks the date. An action
// changes state by setting currentAction, which takes effect on the next pass, so bus messages are
// handled between any two steps.
void qudMainLoop(QudContext *ctx)
{
  for (;;) {
    qudServeBus(ctx, 1000);
    switch (ctx->currentAction) {
    case QUD_ACTION_ENTRY: actionEntry(ctx); break;
    case QUD_ACTION_GET_TTC: actionGetTTC(ctx); break;
    case QUD_ACTION_GET_FVC: actionGetFVC(ctx); break;
    case QUD_ACTION_GET_FIRMWARE: qudGetFirmware(ctx); break;
    case QUD_ACTION_SLEEP: actionSleep(ctx); break;
    case QUD_ACTION_EXIT: actionExit(ctx);
    // An unknown value restarts the sequence from the entry action instead of stalling the loop.
    default:
      orvLog_notice("Unknown QUD_ACTION!");
      ctx->currentAction = QUD_ACTION_ENTRY;
      break;
    }
    qudCheckDate(ctx);
  }
}
