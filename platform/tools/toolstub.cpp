// The common part of the tool stand-ins.
#include "toolstub.h"

#include "orv_root.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

// Each run first logs its arguments, then waits, prints and exits as the optional files kept under
// the tool's name direct, so a log line exists even for a run that is later killed. Those files
// are looked up afresh every time, and a missing one selects the default: no delay, the tool's own
// printer, status 0. When the rooted path cannot be built the path comes back empty, and opening
// it fails like a missing file.
static std::string toolPath(const char *name, const char *suffix)
{
  char rel[128], buf[ORV_PATH_MAX];
  snprintf(rel, sizeof(rel), "/var/tools/%s%s", name, suffix);
  return orvRoot_path(rel, buf, sizeof(buf)) ? std::string(buf) : std::string();
}

static bool readText(const std::string &path, std::string *out)
{
  FILE *f = fopen(path.c_str(), "re");
  if (f == nullptr)
    return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
    out->append(buf, n);
  fclose(f);
  return true;
}

static void record(const char *name, int argc, char **argv)
{
  char dir[ORV_PATH_MAX];
  if (orvRoot_path("/var", dir, sizeof(dir)))
    mkdir(dir, 0755);
  if (orvRoot_path("/var/tools", dir, sizeof(dir)))
    mkdir(dir, 0755);
  std::string line;
  for (int i = 1; i < argc; i++) {
    if (i > 1)
      line += '\t';
    // Tabs inside an argument become \t and backslashes are doubled, so a raw tab in the log can
    // only separate arguments; byte 0xc3 is written as \xc3.
    for (const unsigned char *c = (const unsigned char *)argv[i]; *c; c++) {
      char esc[8];
      if (*c == '\\')
        line += "\\\\";
      else if (*c == '\t')
        line += "\\t";
      else if (*c == '\n')
        line += "\\n";
      else if (*c == '\r')
        line += "\\r";
      else if (*c < 0x20 || *c >= 0x7f) {
        snprintf(esc, sizeof(esc), "\\x%02x", *c);
        line += esc;
      } else
        line += (char)*c;
    }
  }
  line += '\n';
  FILE *f = fopen(toolPath(name, ".log").c_str(), "ae");
  if (f) {
    fputs(line.c_str(), f);
    fclose(f);
  }
}

int toolstub_main(const char *name, int argc, char **argv, void (*printOwn)(int, char **))
{
  record(name, argc, argv);
  std::string text;
  if (readText(toolPath(name, ".sleep"), &text)) {
    long ms = strtol(text.c_str(), nullptr, 10);
    if (ms > 0) {
      struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
      // An interrupting signal leaves the unslept time in ts, so the loop resumes instead of
      // restarting the full delay.
      while (nanosleep(&ts, &ts) != 0) {
      }
    }
  }
  text.clear();
  if (readText(toolPath(name, ".out"), &text))
    fwrite(text.data(), 1, text.size(), stdout);
  else
    printOwn(argc, argv);
  // Ending by a signal skips the stdio flush, so buffered output would be lost without this.
  fflush(stdout);
  text.clear();
  if (readText(toolPath(name, ".exit"), &text)) {
    int sig;
    if (sscanf(text.c_str(), "signal %d", &sig) == 1) {
      // The default action is restored first because an ignored signal stays ignored across exec.
      signal(sig, SIG_DFL);
      raise(sig);
    }
    return (int)strtol(text.c_str(), nullptr, 10);
  }
  return 0;
}
