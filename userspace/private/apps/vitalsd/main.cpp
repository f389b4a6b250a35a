// vitalsd start-up: join the framework, read the configuration, then one snapshot an hour.
#include "vitalsd.h"
#include "orv_daemon.h"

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

const OrvStartTexts kStartTexts = {
    {"AzoVitalsd: orvMsg_init FAILED!\n", FALSE, -1},
    {" AzoVitalsd: orvMsg_getEventHandle FAILED!\n", TRUE, -1},
    "AzoVitalsd; ",
};

}  // namespace

int main(int argc, char **argv)
{
  SINT32 shmId = -1;
  orvDaemon_readOptions(argc, argv, &shmId);
  static VitalsdState state;
  int commFd = -1;
  orvDaemon_joinBus(EID_VITALSD, &state.msgHandle, &commFd, &kStartTexts);
  orvDaemon_joinDataModel(EID_VITALSD, &state.msgHandle, &shmId, &kStartTexts);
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
