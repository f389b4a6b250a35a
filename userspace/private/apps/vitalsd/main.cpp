// vitalsd start-up: join the framework, read the configuration, then one snapshot an hour.
#include "vitalsd.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

// Brings the daemon up in order: the message handle comes first, because the event descriptor and
// orvMdm_init both take it, then the configuration, the removal of unfinished records and the
// signal handlers. SIGTERM and SIGINT share one handler that sets the loop's flag, so the loop
// returns normally and the clean-up calls still run.
extern volatile sig_atomic_t g_vitalsdTerminate;

namespace {

void sigTermHandler(int)
{
  static const char text[] = "AzoVitalsd Monitor Received SIGTERM \n";
  // write may be called from a signal handler, where printf may not; the - 1 leaves out the
  // terminating NUL.
  ssize_t r = write(STDOUT_FILENO, text, sizeof(text) - 1);
  (void)r;
  g_vitalsdTerminate = 1;
}

}  // namespace

int main(int argc, char **argv)
{
  SINT32 shmId = -1;
  int c;
  // Stops getopt from printing its own message about an unknown option.
  opterr = 0;
  while ((c = getopt(argc, argv, "m:")) != -1) {
    if (c == 'm')
      shmId = atoi(optarg);
    else
      orvLog_error("Invalid option");
  }
  static VitalsdState state;
  if (orvMsg_init(EID_VITALSD, &state.msgHandle) != ORVRET_SUCCESS) {
    printf("AzoVitalsd: orvMsg_init FAILED!\n");
    exit(-1);
  }
  orvLog_init(EID_VITALSD);
  int commFd = -1;
  if (orvMsg_getEventHandle(state.msgHandle, &commFd) != ORVRET_SUCCESS) {
    orvLog_error(" AzoVitalsd: orvMsg_getEventHandle FAILED!\n");
    exit(-1);
  }
  OrvRet ret = orvMdm_init(EID_VITALSD, state.msgHandle, &shmId);
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("AzoVitalsd; orvMdm_init failed, ret=%d", ret);
    orvMsg_cleanup(&state.msgHandle);
    orvLog_cleanup();
    exit(-1);
  }
  initialiseFromConfig(&state);
  vitalsdRemoveUnwrittenRecords();
  orvLog_debug(" AzoVitalsd Initialization Complete \n");
  struct sigaction sa = {};
  sa.sa_handler = sigTermHandler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  // The first snapshot comes an hour after start.
  state.lastCollection = vitalsdNow();
  int status = vitalsdMainLoop(&state, commFd);
  orvMdm_cleanup();
  orvMsg_cleanup(&state.msgHandle);
  orvLog_cleanup();
  return status;
}
