// vaskd's settings file: any content read line by line into the two records and the six
// interface lists, then looked up and printed as the settings report prints it.
#include "vaskd.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool init = false;
  if (!init) {
    // The report goes nowhere.
    if (freopen("/dev/null", "w", stdout) == nullptr)
      return 0;
    init = true;
  }
  FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
  if (fp == nullptr)
    return 0;
  vaskd_igmp_config igmp;
  vaskd_mld_config mld;
  memset(&igmp, 0, sizeof(igmp));
  memset(&mld, 0, sizeof(mld));
  vaskd_config_parse_file(fp, &igmp, &mld);
  fclose(fp);
  // Names of sixteen characters fill their slot without a terminator.
  for (int p = 0; p < 3; p++) {
    vaskd_upstream_interface_lookup("br0", p);
    vaskd_downstream_interface_lookup("0123456789abcdef", p);
    vaskd_mcast_interface_lookup("ppp0", p);
  }
  vaskd_config_display(&igmp, &mld);
  return 0;
}
