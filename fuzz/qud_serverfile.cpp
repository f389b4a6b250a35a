// qud's reading of the firmware server's time-to-check and version control files.
#include "qud.h"

#include <stdint.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool quiet = [] {
    orvLog_setLevel(LOG_LEVEL_ERR);
    return true;
  }();
  (void)quiet;
  if (size < 1)
    return 0;
  QudFileKind kind = (data[0] & 1) ? QUD_FILE_FVC : QUD_FILE_TTC;
  QudMemSource src = {(const char *)data + 1, size - 1, 0};
  QudServerInfo info;
  memset(&info, 0, sizeof(info));
  if (qudParseServerFile(kind, "AZO-GW-16", qudMemLineReader, &src, &info) == 0) {
    // Every buffer stays terminated inside its size.
    if (strnlen(info.downloadHost, sizeof(info.downloadHost)) == sizeof(info.downloadHost) ||
        strnlen(info.timetocheck, sizeof(info.timetocheck)) == sizeof(info.timetocheck) ||
        strnlen(info.image_size, sizeof(info.image_size)) == sizeof(info.image_size))
      __builtin_trap();
  }
  return 0;
}
