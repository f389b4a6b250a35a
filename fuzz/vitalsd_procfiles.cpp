// Lines of the kernel's load average and interface counter files, whatever they hold.
#include "vitalsd.h"

#include <stdint.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // Lines as fgets hands them over: at most 1023 characters, terminated.
  char line[1024];
  size_t n = size < sizeof(line) - 1 ? size : sizeof(line) - 1;
  memcpy(line, data, n);
  line[n] = '\0';
  (void)vitalsdLoadFromLine(line);
  VitalsdCounters c = {};
  (void)vitalsdWifiFromDevLine(line, &c);
  return 0;
}
