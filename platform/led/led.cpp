// The front-panel LED stand-in: the firmware LED's state is kept in a file under the root,
// where tests and people read it, with one history line per change.
//   /var/led/state     the current state: "normal", "upgrading" or "upgrade-failed"
//   /var/led/saved     the state the upgrade started from, for the restore
//   /var/led/history   every call, one per line
#include "orv_dal.h"
#include "orv_root.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define LED_DIR "/var/led"
#define LED_STATE_NORMAL "normal"
#define LED_STATE_UPGRADING "upgrading"
#define LED_STATE_FAILED "upgrade-failed"

namespace {

bool ledPath(const char *name, char *buf, size_t size)
{
  char rel[64];
  snprintf(rel, sizeof(rel), "%s/%s", LED_DIR, name);
  return orvRoot_path(rel, buf, size) != nullptr;
}

void readWord(const char *name, char *out, size_t size, const char *fallback)
{
  snprintf(out, size, "%s", fallback);
  char path[ORV_PATH_MAX];
  if (!ledPath(name, path, sizeof(path)))
    return;
  FILE *f = fopen(path, "re");
  if (f == nullptr)
    return;
  char line[32];
  if (fgets(line, sizeof(line), f)) {
    line[strcspn(line, "\r\n")] = '\0';
    if (line[0])
      snprintf(out, size, "%s", line);
  }
  fclose(f);
}

// Replaced whole, so a reader never sees half a word.
void writeWord(const char *name, const char *word)
{
  char dir[ORV_PATH_MAX], path[ORV_PATH_MAX], tmp[ORV_PATH_MAX + 8];
  if (!orvRoot_path(LED_DIR, dir, sizeof(dir)) || !ledPath(name, path, sizeof(path)))
    return;
  mkdir(dir, 0755);
  snprintf(tmp, sizeof(tmp), "%s.new", path);
  FILE *f = fopen(tmp, "we");
  if (f == nullptr)
    return;
  fprintf(f, "%s\n", word);
  if (fclose(f) == 0)
    rename(tmp, path);
}

void appendHistory(const char *what)
{
  char path[ORV_PATH_MAX];
  if (!ledPath("history", path, sizeof(path)))
    return;
  FILE *f = fopen(path, "ae");
  if (f == nullptr)
    return;
  fprintf(f, "%s\n", what);
  fclose(f);
}

}  // namespace

extern "C" {

void azoLed_setFirmwareUpgradeStart(void)
{
  char cur[32];
  readWord("state", cur, sizeof(cur), LED_STATE_NORMAL);
  // A second start keeps the state the first one saved.
  if (strcmp(cur, LED_STATE_UPGRADING) != 0)
    writeWord("saved", cur);
  writeWord("state", LED_STATE_UPGRADING);
  appendHistory("upgrade-start");
}

void azoLed_setFirmwareUpgradeFail(void)
{
  writeWord("state", LED_STATE_FAILED);
  appendHistory("upgrade-fail");
}

void azoLed_restoreLEDState(void)
{
  char saved[32];
  readWord("saved", saved, sizeof(saved), LED_STATE_NORMAL);
  writeWord("state", saved);
  appendHistory("restore");
}

}  // extern "C"
