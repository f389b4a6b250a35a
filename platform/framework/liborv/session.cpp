// The root of this thread's framework connections.
#include "orv_session.h"
#include "orv_root.h"

#include <stdio.h>
#include <string.h>

namespace {
// Keeps an optional path prefix per thread, which orvSession_path puts before absolute paths;
// threads without one fall back to orvRoot_path.
thread_local bool t_hasRoot = false;
thread_local char t_root[ORV_PATH_MAX];
}  // namespace

extern "C" {

void orvSession_setThreadRoot(const char *root)
{
  // A root too long for the buffer is dropped like a null one, so a cut path is never used.
  if (root == nullptr || snprintf(t_root, sizeof(t_root), "%s", root) >= (int)sizeof(t_root)) {
    t_hasRoot = false;
    t_root[0] = '\0';
    return;
  }
  t_hasRoot = true;
}

const char *orvSession_threadRoot(void) { return t_hasRoot ? t_root : nullptr; }

const char *orvSession_path(const char *path, char *buf, UINT32 size)
{
  if (!t_hasRoot)
    return orvRoot_path(path, buf, size);
  if (buf == nullptr || size == 0 || path == nullptr || path[0] != '/')
    return nullptr;
  int n = snprintf(buf, size, "%s%s", t_root, path);
  if (n < 0 || (UINT32)n >= size) {
    buf[0] = '\0';
    return nullptr;
  }
  return buf;
}

}  // extern "C"
