// Emptying the volatile folders for a reboot.
#include "volatile.h"

#include "orv_fd.h"
#include "orv_log.h"
#include "orv_root.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace pivd {

namespace {

// Empties the folder open as dfd (path for the log), keeping the entries of keep (full paths) and
// every folder one of them lies in. Never follows a link nor leaves the file system.
size_t emptyDir(OrvFd dfd, const std::string &path, dev_t dev, const std::string &keepA, const std::string &keepB)
{
  size_t removed = 0;
  DIR *d = fdopendir(dfd.get());
  if (d == nullptr)
    return 0;
  dfd.release();  // the stream closes it
  std::vector<std::string> names;
  while (struct dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  for (const std::string &n : names) {
    std::string full = path + "/" + n;
    if (full == keepA || full == keepB)
      continue;
    struct stat st;
    if (fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    bool holdsKept = (keepA.compare(0, full.size() + 1, full + "/") == 0) ||
                     (keepB.compare(0, full.size() + 1, full + "/") == 0);
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev != dev)
        continue;  // another file system mounted here is not ours to empty
      OrvFd sub(openat(dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub)
        removed += emptyDir(std::move(sub), full, dev, keepA, keepB);
      if (!holdsKept && unlinkat(dirfd(d), n.c_str(), AT_REMOVEDIR) == 0)
        removed++;
    } else if (unlinkat(dirfd(d), n.c_str(), 0) == 0) {
      removed++;
    } else {
      orvLog_error("reboot: cannot remove %s: %s", full.c_str(), strerror(errno));
    }
  }
  closedir(d);
  return removed;
}

}  // namespace

size_t clearVolatile(const std::string &keepA, const std::string &keepB)
{
  const char *root = getenv("ORV_ROOT");
  if (root == nullptr || root[0] == '\0') {
    orvLog_notice("reboot: no root prefix: /var and /tmp are left to the machine's own reboot");
    return 0;
  }
  size_t removed = 0;
  for (const char *dir : {"/var", "/tmp"}) {
    char path[ORV_PATH_MAX];
    if (!orvRoot_path(dir, path, sizeof(path)))
      continue;
    OrvFd dfd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!dfd || fstat(dfd.get(), &st) != 0)
      continue;
    removed += emptyDir(std::move(dfd), path, st.st_dev, keepA, keepB);
  }
  orvLog_notice("reboot: volatile folders emptied (%zu entries)", removed);
  return removed;
}

}  // namespace pivd
