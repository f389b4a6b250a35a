// Files: rooted well-known paths, /proc writes, atomic replacement.
#include "orv_fil.h"
#include "orv_root.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {

const char *orvFil_rootPath(const char *path, char *buf, UINT32 size) { return orvRoot_path(path, buf, size); }

// Only stat decides, so a directory counts as present too.
UBOOL8 orvFil_isFilePresent(const char *filename)
{
  char path[ORV_PATH_MAX];
  struct stat st;
  return orvRoot_path(filename, path, sizeof(path)) && stat(path, &st) == 0 ? TRUE : FALSE;
}

// The path is used as given, without orvRoot_path, and the file must already exist.
OrvRet orvFil_writeToProc(const char *procFilename, const char *s)
{
  if (procFilename == nullptr || s == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  int fd = open(procFilename, O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return ORVRET_OPEN_FILE_ERROR;
  size_t len = strlen(s);
  // A /proc handler acts on each write call separately, so the text goes out in one piece and a
  // short write is an error, not continued.
  ssize_t w = write(fd, s, len);
  close(fd);
  return w == (ssize_t)len ? ORVRET_SUCCESS : ORVRET_INTERNAL_ERROR;
}

// *bufSize is the capacity on entry and the number of bytes read on return. No terminating zero is
// added.
OrvRet orvFil_copyToBuffer(const char *filename, UINT8 *buf, UINT32 *bufSize)
{
  char path[ORV_PATH_MAX];
  if (buf == nullptr || bufSize == nullptr || !orvRoot_path(filename, path, sizeof(path)))
    return ORVRET_INVALID_ARGUMENTS;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return ORVRET_OPEN_FILE_ERROR;
  UINT32 total = 0;
  // A read may return less than asked, hence the loop. A 100-byte file with a 64-byte buffer
  // yields its first 64 bytes and success.
  while (total < *bufSize) {
    ssize_t r = read(fd, buf + total, *bufSize - total);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    total += (UINT32)r;
  }
  close(fd);
  *bufSize = total;
  return ORVRET_SUCCESS;
}

OrvRet orvFil_makeDirs(const char *dirname)
{
  char path[ORV_PATH_MAX];
  if (!orvRoot_path(dirname, path, sizeof(path)))
    return ORVRET_INVALID_FILENAME;
  // Starting at the second character avoids an mkdir of "" for a leading slash. For "/a/b" the
  // loop creates "/a", and the call after it creates "/a/b".
  for (char *p = path + 1; *p; p++) {
    if (*p != '/')
      continue;
    *p = '\0';
    if (mkdir(path, 0755) != 0 && errno != EEXIST)
      return ORVRET_INTERNAL_ERROR;
    *p = '/';
  }
  if (mkdir(path, 0755) != 0 && errno != EEXIST)
    return ORVRET_INTERNAL_ERROR;
  return ORVRET_SUCCESS;
}

OrvRet orvFil_writeAtomically(const char *filename, const void *data, UINT32 len, UINT32 mode)
{
  char path[ORV_PATH_MAX], tmp[ORV_PATH_MAX + 16], dir[ORV_PATH_MAX];
  if (data == nullptr && len)
    return ORVRET_INVALID_ARGUMENTS;
  if (!orvRoot_path(filename, path, sizeof(path)))
    return ORVRET_INVALID_FILENAME;
  // The temporary file sits beside the target, since rename cannot cross file systems.
  snprintf(tmp, sizeof(tmp), "%s.tmp", path);
  // O_TRUNC discards what an interrupted run left behind; O_NOFOLLOW makes the open fail if the
  // temporary name is a symbolic link.
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0)
    return ORVRET_OPEN_FILE_ERROR;
  const char *p = (const char *)data;
  UINT32 left = len;
  bool ok = true;
  while (left) {
    ssize_t w = write(fd, p, left);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    p += w;
    left -= (UINT32)w;
  }
  // The new content must be on the medium before it takes the old one's name.
  if (ok && fsync(fd) != 0)
    ok = false;
  // Some file systems report a failed write only at close, so its result counts as well.
  if (close(fd) != 0)
    ok = false;
  if (!ok || rename(tmp, path) != 0) {
    // The target still has its old content here; only the temporary file is removed.
    unlink(tmp);
    return ORVRET_INTERNAL_ERROR;
  }
  // dirname may modify its argument, so it works on a copy.
  snprintf(dir, sizeof(dir), "%s", path);
  int dfd = open(dirname(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // Syncing the directory makes the rename itself survive a power loss. Its result is ignored
    // because the file has already been replaced.
    fsync(dfd);
    close(dfd);
  }
  return ORVRET_SUCCESS;
}

}  // extern "C"
