// Logging: one line per call, to standard error, syslog or the log file.
#include "orv_log.h"
#include "orv_root.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

namespace {
struct LogState {
  char name[32] = "orv";
  OrvEntityId eid = EID_INVALID;
  OrvLogLevel level = DEFAULT_LOG_LEVEL;
  OrvLogDestination dest = DEFAULT_LOG_DESTINATION;
  int fileFd = -1;
  bool syslogOpen = false;
};
LogState g_log;

const char *levelName(OrvLogLevel l)
{
  switch (l) {
  case LOG_LEVEL_ERR: return "error";
  case LOG_LEVEL_NOTICE: return "notice";
  case LOG_LEVEL_DEBUG: return "debug";
  }
  return "?";
}

void closeFile()
{
  if (g_log.fileFd >= 0) {
    close(g_log.fileFd);
    g_log.fileFd = -1;
  }
}
}  // namespace

extern "C" {

void orvLog_initWithName(OrvEntityId eid, const char *name)
{
  g_log.eid = eid;
  if (name && *name)
    snprintf(g_log.name, sizeof(g_log.name), "%s", name);
  else
    snprintf(g_log.name, sizeof(g_log.name), "eid%d", (int)eid);
  g_log.level = DEFAULT_LOG_LEVEL;
}

void orvLog_init(OrvEntityId eid)
{
  // The name is the program's own; the entity id alone does not say it.
  orvLog_initWithName(eid, program_invocation_short_name);
}

void orvLog_cleanup(void)
{
  closeFile();
  if (g_log.syslogOpen) {
    closelog();
    g_log.syslogOpen = false;
  }
  g_log.dest = DEFAULT_LOG_DESTINATION;
}

void orvLog_setLevel(OrvLogLevel level) { g_log.level = level; }
OrvLogLevel orvLog_getLevel(void) { return g_log.level; }

OrvLogLevel orvLog_levelFromVerbosity(int verbosity)
{
  return verbosity == 0 ? LOG_LEVEL_ERR : verbosity == 1 ? LOG_LEVEL_NOTICE : LOG_LEVEL_DEBUG;
}
OrvLogDestination orvLog_getDestination(void) { return g_log.dest; }

OrvRet orvLog_setDestination(OrvLogDestination dest)
{
  switch (dest) {
  case LOG_DEST_STDERR:
    break;
  case LOG_DEST_SYSLOG:
    if (!g_log.syslogOpen) {
      openlog(g_log.name, LOG_PID | LOG_NDELAY, LOG_DAEMON);
      g_log.syslogOpen = true;
    }
    break;
  case LOG_DEST_TELNET: {
    char path[ORV_PATH_MAX];
    if (!orvRoot_path(ORV_LOG_FILE, path, sizeof(path)))
      return ORVRET_INVALID_FILENAME;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
      return ORVRET_OPEN_FILE_ERROR;
    closeFile();
    g_log.fileFd = fd;
    break;
  }
  default:
    return ORVRET_INVALID_ARGUMENTS;
  }
  if (dest != LOG_DEST_TELNET)
    closeFile();
  g_log.dest = dest;
  return ORVRET_SUCCESS;
}

void log_log(OrvLogLevel level, const char *func, int lineNum, const char *fmt, ...)
{
  if (level > g_log.level)
    return;
  int savedErrno = errno;
  char buf[1024];
  int n = snprintf(buf, sizeof(buf), "%s:%s:%s:%d:", g_log.name, levelName(level), func ? func : "", lineNum);
  if (n < 0)
    n = 0;
  size_t off = (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1;
  size_t prefix = off;
  va_list ap;
  va_start(ap, fmt);
  int m = vsnprintf(buf + off, sizeof(buf) - off, fmt, ap);
  va_end(ap);
  if (m > 0)
    off += ((size_t)m < sizeof(buf) - off) ? (size_t)m : sizeof(buf) - off - 1;
  // One line per call: terminate with a line end unless the text has one.
  if (off == 0 || buf[off - 1] != '\n') {
    if (off >= sizeof(buf) - 1)
      off = sizeof(buf) - 2;
    buf[off++] = '\n';
    buf[off] = '\0';
  }
  switch (g_log.dest) {
  case LOG_DEST_SYSLOG: {
    int pri = level == LOG_LEVEL_ERR ? LOG_ERR : level == LOG_LEVEL_NOTICE ? LOG_NOTICE : LOG_DEBUG;
    syslog(pri, "%s", buf + prefix);
    break;
  }
  case LOG_DEST_TELNET:
    if (g_log.fileFd >= 0 && write(g_log.fileFd, buf, off) >= 0)
      break;
    [[fallthrough]];
  default: {
    // A single write keeps lines of concurrent threads and processes whole.
    ssize_t r = write(STDERR_FILENO, buf, off);
    (void)r;
  }
  }
  errno = savedErrno;
}

}  // extern "C"
