/* Every well-known path of the system goes through here, so that a gateway
 * (or a test) can run in a directory of its own: ORV_ROOT, when set, is put
 * in front of the path. /proc and /sys are the kernel's and never moved.
 * Header-only so that the tools that link no framework can use it too. */
#ifndef ORV_ROOT_H
#define ORV_ROOT_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef ORV_PATH_MAX
#define ORV_PATH_MAX 512
#endif

/* Writes the rooted form of path into buf; returns buf, or NULL (buf empty)
 * when it does not fit. */
static inline const char *orvRoot_path(const char *path, char *buf, size_t size)
{
  if (buf == NULL || size == 0)
    return NULL;
  buf[0] = '\0';
  if (path == NULL)
    return NULL;
  const char *root = getenv("ORV_ROOT");
  if (root == NULL || path[0] != '/' || strncmp(path, "/proc/", 6) == 0 || strncmp(path, "/sys/", 5) == 0 ||
      strcmp(path, "/proc") == 0 || strcmp(path, "/sys") == 0)
    root = "";
  int n = snprintf(buf, size, "%s%s", root, path);
  if (n < 0 || (size_t)n >= size) {
    buf[0] = '\0';
    return NULL;
  }
  return buf;
}

#endif
