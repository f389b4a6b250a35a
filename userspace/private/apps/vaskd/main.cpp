// vaskd start-up: settings, router, kernel channels, timers, real-time priority, then the loop.
#include "vaskd.h"

#include "orv.h"

#include <sched.h>
#include <string.h>

// Brings the daemon up step by step, then stays in vaskd_run until it returns and cleans up. A
// failed step is logged and start-up goes on, so later steps cannot assume that earlier ones
// succeeded.
int main(int, char **)
{
  // Must come before the settings are read, because they are stored inside router.
  memset(&router, 0, sizeof(router));
  vaskd_config_read(&router.igmp_config, &router.mld_config);
  if (vaskd_router_init() != 0)
    orvLog_error("vaskd_router_init failed\n");
  if (vaskd_netlink_init() != 0)
    orvLog_error("vaskd_netlink_init failed\n");
  if (vaskd_igmp_proxy_init() != 0)
    orvLog_error("vaskd_igmp_proxy_init failed\n");
  if (vaskd_igmp_snooping_init() != 0)
    orvLog_error("vaskd_igmp_snooping_init failed\n");
  if (vaskd_mld_proxy_init() != 0)
    orvLog_error("vaskd_mld_proxy_init failed\n");
  if (vaskd_mld_snooping_init() != 0)
    orvLog_error("vaskd_mld_snooping_init failed\n");
  if (orvTmr_init(&tmrHandle) != ORVRET_SUCCESS)
    orvLog_error("orvTmr_init failed");
  else if (orvTmr_getNumberOfEvents(tmrHandle) != 0)
    orvTmr_dumpEvents(tmrHandle);
  sched_param sp;
  memset(&sp, 0, sizeof(sp));
  sp.sched_priority = 5;
  if (sched_setscheduler(0, SCHED_RR, &sp) != 0)
    orvLog_error("Failed to make vaskd as realtime process");
  vaskd_run();
  vaskd_cleanup();
  return 0;
}
