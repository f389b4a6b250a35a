// Whether an image is the one the active flash slot already holds, byte for byte: an image
// name offered by a server need not be the name in the image's own header, so only the bytes
// tell that an upgrade would write the same image again.
#include "img_format.h"
#include "orv_img.h"
#include "orv_root.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int orvImg_isInstalledImage(const char *imageBuf, unsigned int imageLen)
{
  if (imageBuf == nullptr || imageLen == 0)
    return 0;
  char rel[128], path[ORV_PATH_MAX];
  snprintf(rel, sizeof(rel), "%s/%s", ORV_IMG_FLASH_DIR, IMG_SLOT_ACTIVE);
  if (!orvRoot_path(rel, path, sizeof(path)))
    return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  struct stat st;
  bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size == imageLen;
  char chunk[65536];
  for (unsigned int at = 0; same && at < imageLen;) {
    ssize_t n = pread(fd, chunk, sizeof(chunk), (off_t)at);
    if (n <= 0 || memcmp(chunk, imageBuf + at, (size_t)n) != 0)
      same = false;
    else
      at += (unsigned int)n;
  }
  close(fd);
  return same ? 1 : 0;
}
