// Logging: one line per call, to standard error, syslog or the log file. The state is shared by
// the threads of a process (one may change the destination while others write), so every line
// is written under one mutex; the level alone is read without it. write(), syslog() and close()
// are cancellation points, and a thread cancelled inside one would leave the mutex taken for
// good (a forced unwind runs no destructor here): cancellation waits while the mutex is held.
#include "orv_log.h"
#include "orv_root.h"
#include "orv_tms.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

// One call site's window of the rate limit.
struct SiteWindow {
  const char *func = nullptr;
  int line = 0;
  OrvLogLevel level = LOG_LEVEL_ERR;
  UINT64 startMs = 0;
  UINT32 logged = 0;
  UINT32 suppressed = 0;
};
constexpr int kSites = 64;

struct LogState {
  std::mutex m;
  char name[32] = "orv";
  OrvEntityId eid = EID_INVALID;
  std::atomic<int> level{DEFAULT_LOG_LEVEL};
  OrvLogDestination dest = DEFAULT_LOG_DESTINATION;
  int fileFd = -1;
  bool syslogOpen = false;
  UINT32 burst = ORV_LOG_DEFAULT_BURST;
  UINT32 intervalMs = ORV_LOG_DEFAULT_INTERVAL_MS;
  SiteWindow sites[kSites];
};
LogState g_log;

// A fork while another thread writes a line must not leave the child's mutex taken.
struct ForkGuard {
  ForkGuard()
  {
    pthread_atfork([] { g_log.m.lock(); }, [] { g_log.m.unlock(); }, [] { g_log.m.unlock(); });
  }
} g_forkGuard;

const char *levelName(OrvLogLevel l)
{
  switch (l) {
  case LOG_LEVEL_ERR: return "error";
  case LOG_LEVEL_NOTICE: return "notice";
  case LOG_LEVEL_DEBUG: return "debug";
  }
  return "?";
}

UINT64 nowMs()
{
  OrvTimestamp t;
  orvTms_get(&t);
  return (UINT64)t.sec * 1000u + t.nsec / 1000000u;
}

// Holds off the cancellation of the calling thread for its lifetime, restoring the state it had.
class CancelHold {
public:
  CancelHold() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
  ~CancelHold() { pthread_setcancelstate(old_, nullptr); }
  CancelHold(const CancelHold &) = delete;
  CancelHold &operator=(const CancelHold &) = delete;
  bool wasEnabled() const { return old_ == PTHREAD_CANCEL_ENABLE; }

private:
  int old_ = PTHREAD_CANCEL_ENABLE;
};

// Caller holds m.
void closeFile()
{
  if (g_log.fileFd >= 0) {
    close(g_log.fileFd);
    g_log.fileFd = -1;
  }
}

// Writes one finished line (prefix bytes, then text). Caller holds m.
void emit(OrvLogLevel level, const char *buf, size_t len, size_t prefix)
{
  switch (g_log.dest) {
  case LOG_DEST_SYSLOG: {
    int pri = level == LOG_LEVEL_ERR ? LOG_ERR : level == LOG_LEVEL_NOTICE ? LOG_NOTICE : LOG_DEBUG;
    syslog(pri, "%s", buf + prefix);
    return;
  }
  case LOG_DEST_TELNET:
    if (g_log.fileFd >= 0 && write(g_log.fileFd, buf, len) >= 0)
      return;
    [[fallthrough]];
  default: {
    // A single write keeps lines of concurrent processes whole.
    ssize_t r = write(STDERR_FILENO, buf, len);
    (void)r;
  }
  }
}

// Formats and writes a line. Caller holds m.
void writeLine(OrvLogLevel level, const char *func, int lineNum, const char *fmt, va_list ap)
{
  char buf[1024];
  int n = snprintf(buf, sizeof(buf), "%s:%s:%s:%d:", g_log.name, levelName(level), func ? func : "", lineNum);
  if (n < 0)
    n = 0;
  size_t off = (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1;
  size_t prefix = off;
  int m = vsnprintf(buf + off, sizeof(buf) - off, fmt, ap);
  if (m > 0)
    off += ((size_t)m < sizeof(buf) - off) ? (size_t)m : sizeof(buf) - off - 1;
  // One line per call: terminate with a line end unless the text has one.
  if (off == 0 || buf[off - 1] != '\n') {
    if (off >= sizeof(buf) - 1)
      off = sizeof(buf) - 2;
    buf[off++] = '\n';
    buf[off] = '\0';
  }
  emit(level, buf, off, prefix);
}

void writeLinef(OrvLogLevel level, const char *func, int lineNum, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void writeLinef(OrvLogLevel level, const char *func, int lineNum, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  writeLine(level, func, lineNum, fmt, ap);
  va_end(ap);
}

// Reports what a site's window held back, and empties the slot's count. Caller holds m.
void reportSuppressed(SiteWindow &w)
{
  if (w.suppressed == 0)
    return;
  writeLinef(w.level, w.func, w.line, "suppressed %u repeated lines", (unsigned)w.suppressed);
  w.suppressed = 0;
}

// Windows that ended with lines held back are reported at the next line of any site. Caller holds m.
void reportEndedWindows(UINT64 now)
{
  for (SiteWindow &w : g_log.sites)
    if (w.func && w.suppressed && now - w.startMs >= g_log.intervalMs)
      reportSuppressed(w);
}

// TRUE when the line of this site may be written now. Caller holds m.
bool admit(OrvLogLevel level, const char *func, int lineNum)
{
  if (g_log.burst == 0)
    return true;
  UINT64 now = nowMs();
  reportEndedWindows(now);
  SiteWindow *slot = nullptr, *oldest = &g_log.sites[0];
  for (SiteWindow &w : g_log.sites) {
    if (w.func == func && w.line == lineNum) {
      slot = &w;
      break;
    }
    if (w.func == nullptr || (oldest->func != nullptr && w.startMs < oldest->startMs))
      oldest = &w;
  }
  if (slot == nullptr) {
    // A new site takes a free slot, or the one whose window began first.
    reportSuppressed(*oldest);
    slot = oldest;
    slot->func = func;
    slot->line = lineNum;
    slot->startMs = now;
    slot->logged = 0;
  } else if (now - slot->startMs >= g_log.intervalMs) {
    reportSuppressed(*slot);
    slot->startMs = now;
    slot->logged = 0;
  }
  slot->level = level;
  if (slot->logged < g_log.burst) {
    slot->logged++;
    return true;
  }
  slot->suppressed++;
  return false;
}

}  // namespace

extern "C" {

void orvLog_initWithName(OrvEntityId eid, const char *name)
{
  CancelHold hold;
  std::lock_guard<std::mutex> lk(g_log.m);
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
  CancelHold hold;
  std::lock_guard<std::mutex> lk(g_log.m);
  for (SiteWindow &w : g_log.sites) {
    reportSuppressed(w);
    w = SiteWindow();
  }
  closeFile();
  if (g_log.syslogOpen) {
    closelog();
    g_log.syslogOpen = false;
  }
  g_log.dest = DEFAULT_LOG_DESTINATION;
}

void orvLog_setLevel(OrvLogLevel level) { g_log.level = level; }
OrvLogLevel orvLog_getLevel(void) { return (OrvLogLevel)g_log.level.load(); }

OrvLogLevel orvLog_levelFromVerbosity(int verbosity)
{
  return verbosity == 0 ? LOG_LEVEL_ERR : verbosity == 1 ? LOG_LEVEL_NOTICE : LOG_LEVEL_DEBUG;
}

OrvLogDestination orvLog_getDestination(void)
{
  CancelHold hold;
  std::lock_guard<std::mutex> lk(g_log.m);
  return g_log.dest;
}

void orvLog_setRateLimit(UINT32 burst, UINT32 intervalMs)
{
  CancelHold hold;
  std::lock_guard<std::mutex> lk(g_log.m);
  g_log.burst = burst;
  g_log.intervalMs = intervalMs ? intervalMs : ORV_LOG_DEFAULT_INTERVAL_MS;
}

OrvRet orvLog_setDestination(OrvLogDestination dest)
{
  char path[ORV_PATH_MAX];
  int fd = -1;
  if (dest == LOG_DEST_TELNET) {
    // Opened before the lock is taken: writers are not held up by the file system.
    if (!orvRoot_path(ORV_LOG_FILE, path, sizeof(path)))
      return ORVRET_INVALID_FILENAME;
    fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
      return ORVRET_OPEN_FILE_ERROR;
  } else if (dest != LOG_DEST_STDERR && dest != LOG_DEST_SYSLOG) {
    return ORVRET_INVALID_ARGUMENTS;
  }
  CancelHold hold;
  std::lock_guard<std::mutex> lk(g_log.m);
  closeFile();
  if (dest == LOG_DEST_TELNET)
    g_log.fileFd = fd;
  if (dest == LOG_DEST_SYSLOG && !g_log.syslogOpen) {
    openlog(g_log.name, LOG_PID | LOG_NDELAY, LOG_DAEMON);
    g_log.syslogOpen = true;
  }
  g_log.dest = dest;
  return ORVRET_SUCCESS;
}

void log_log(OrvLogLevel level, const char *func, int lineNum, const char *fmt, ...)
{
  if (level > g_log.level.load(std::memory_order_relaxed))
    return;
  int savedErrno = errno;
  bool cancellable;
  {
    CancelHold hold;
    cancellable = hold.wasEnabled();
    std::lock_guard<std::mutex> lk(g_log.m);
    if (admit(level, func, lineNum)) {
      va_list ap;
      va_start(ap, fmt);
      writeLine(level, func, lineNum, fmt, ap);
      va_end(ap);
    }
  }
  errno = savedErrno;
  // A cancellation asked for while the line was written takes effect here, as it did in write().
  if (cancellable)
    pthread_testcancel();
}

}  // extern "C"
