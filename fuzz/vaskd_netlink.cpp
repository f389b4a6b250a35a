// vaskd's netlink receive path: one datagram as the snooping channel delivers it, handed to
// the message dispatch with a bridge and an upstream interface in place.
#include "vaskd_fuzz_bed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool init = false;
  if (!init) {
    vaskdfuzz::startRouter();
    router.netlink_buf = (uint8_t *)calloc(1, VASKD_NL_BUF_LEN);
    init = true;
  }
  // What recvmsg leaves: a zeroed buffer holding the datagram; longer ones arrive truncated
  // and are dropped before the dispatch.
  if (size > VASKD_NL_BUF_LEN)
    return 0;
  memset(router.netlink_buf, 0, VASKD_NL_BUF_LEN);
  memcpy(router.netlink_buf, data, size);
  vaskd_netlink_dispatch(router.netlink_buf, size);
  orvTmr_executeExpiredEvents(tmrHandle);
  return 0;
}
