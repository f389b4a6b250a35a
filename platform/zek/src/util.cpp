// Small helpers of the kit stand-in: rooted paths, numbers, the record file.
#include "zek_internal.h"
#include "zek_sim.h"

#include "orv_root.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zek {

const char *rooted(const char *path, char *buf, size_t size) { return orvRoot_path(path, buf, size); }

// Stores a value only when the whole string is a number that fits 32 bits; on failure out keeps
// what it held. Base 0 lets the prefix choose the base, so "0x10" gives 16 and "010" gives 8.
bool parseU32(const char *s, uint32_t *out)
{
  // strtoul takes a sign and wraps a negative number round to a large one, so a leading sign is
  // refused beforehand.
  if (s == nullptr || *s == '\0' || *s == '-' || *s == '+')
    return false;
  char *end = nullptr;
  errno = 0;
  unsigned long v = strtoul(s, &end, 0);
  if (errno != 0 || *end != '\0' || v > 0xffffffffUL)
    return false;
  *out = (uint32_t)v;
  return true;
}

bool parseInt(const char *s, int *out)
{
  if (s == nullptr || *s == '\0')
    return false;
  char *end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 0);
  if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX)
    return false;
  *out = (int)v;
  return true;
}

const char *kindName(int kind)
{
  switch (kind) {
  case ZEK_PHY_P380: return "p380";
  case ZEK_PHY_P290: return "p290";
  case ZEK_PHY_GENERIC: return "generic";
  case ZEK_PHY_FE: return "fe";
  default: return "none";
  }
}

// Searches by way of kindName(), so a new kind needs a case there and an entry in this list. The
// name must not be null; an unknown one gives -1.
int kindFromName(const char *name)
{
  static const int kinds[] = {ZEK_PHY_NONE, ZEK_PHY_P380, ZEK_PHY_P290, ZEK_PHY_GENERIC, ZEK_PHY_FE};
  for (int k : kinds)
    if (strcmp(name, kindName(k)) == 0)
      return k;
  return -1;
}

// Creates the folders of a rooted file path.
static void makeParents(const char *path)
{
  char buf[ORV_PATH_MAX];
  snprintf(buf, sizeof(buf), "%s", path);
  // Skips the leading slash and cuts the path at each later one: "/a/b/f" makes "/a", then "/a/b",
  // and leaves "f" to open().
  for (char *p = buf + 1; *p; p++) {
    if (*p != '/')
      continue;
    *p = '\0';
    if (mkdir(buf, 0755) != 0 && errno != EEXIST)
      return;
    *p = '/';
  }
}

void record(const char *fmt, ...)
{
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof(line) - 1, fmt, ap);
  va_end(ap);
  if (n < 0)
    return;
  // vsnprintf returns the length before truncation. A text of 300 characters leaves 254 in the
  // buffer, the newline takes index 254 and 255 bytes are written.
  size_t len = (size_t)n < sizeof(line) - 1 ? (size_t)n : sizeof(line) - 2;
  line[len++] = '\n';
  char path[ORV_PATH_MAX];
  if (!rooted(ZEK_RECORD_FILE, path, sizeof(path)))
    return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ENOENT) {
    makeParents(path);
    fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  if (fd < 0)
    return;
  // One write per line keeps lines of concurrent threads whole.
  ssize_t w = write(fd, line, len);
  (void)w;
  close(fd);
}

}  // namespace zek

extern "C" uint32_t vyt_util_swap32(uint32_t v) { return __builtin_bswap32(v); }
