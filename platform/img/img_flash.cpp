// The flash stand-in: the active image replaced atomically, the one before it kept as the
// fallback slot. At every instant the active slot holds a whole image, old or new.
#include "img_format.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool syncDir(const char *dir)
{
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

bool writeAll(int fd, const uint8_t *buf, size_t len)
{
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    buf += n;
    len -= (size_t)n;
  }
  return true;
}

bool makeDirs(const char *dir)
{
  char path[512];
  if (snprintf(path, sizeof(path), "%s", dir) >= (int)sizeof(path))
    return false;
  for (char *p = path + 1; *p; p++) {
    if (*p != '/')
      continue;
    *p = '\0';
    if (mkdir(path, 0755) != 0 && errno != EEXIST)
      return false;
    *p = '/';
  }
  return mkdir(path, 0755) == 0 || errno == EEXIST;
}

}  // namespace

bool imgFlashWrite(const char *dir, const uint8_t *buf, size_t len)
{
  if (dir == nullptr || buf == nullptr || !makeDirs(dir))
    return false;
  char active[512], previous[512], tmp[512], prevTmp[512];
  if (snprintf(active, sizeof(active), "%s/%s", dir, IMG_SLOT_ACTIVE) >= (int)sizeof(active) ||
      snprintf(previous, sizeof(previous), "%s/%s", dir, IMG_SLOT_PREVIOUS) >= (int)sizeof(previous) ||
      snprintf(tmp, sizeof(tmp), "%s/.%s.new", dir, IMG_SLOT_ACTIVE) >= (int)sizeof(tmp) ||
      snprintf(prevTmp, sizeof(prevTmp), "%s/.%s.new", dir, IMG_SLOT_PREVIOUS) >= (int)sizeof(prevTmp))
    return false;

  // A temporary file left by a write that was cut short is simply replaced.
  unlink(tmp);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0)
    return false;
  bool ok = writeAll(fd, buf, len) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(tmp);
    return false;
  }

  // The running image becomes the fallback: a second name first, so the active name never
  // goes missing.
  struct stat st;
  if (lstat(active, &st) == 0 && S_ISREG(st.st_mode)) {
    unlink(prevTmp);
    if (link(active, prevTmp) != 0 || rename(prevTmp, previous) != 0 || !syncDir(dir)) {
      unlink(prevTmp);
      unlink(tmp);
      return false;
    }
  }
  if (rename(tmp, active) != 0) {
    unlink(tmp);
    return false;
  }
  return syncDir(dir);
}
