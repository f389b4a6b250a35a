// azozintuupnp start-up and main loop: the bus, the SSDP socket and the statistics pacing.
#include "azozintuupnp.h"
#include "orv_daemon.h"
#include "fcctl.h"
#include "orv_root.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

namespace {

// Runs the daemon: main writes the pid file, joins the message bus and the data model, and opens
// the SSDP socket on the LAN address. mainLoop then waits in a single select on the bus and SSDP
// descriptors, passing bus messages to handleMessage and announcements to upnpReceiveSSDPMessages.
// The loop ends when a signal handler sets this flag or the bus reports a disconnect, and main
// then cleans up. Without a LAN address the process still serves the bus, with no SSDP socket.
volatile sig_atomic_t g_terminate = 0;

void sigSIGTERMhandler(int)
{
  // Only async-signal-safe calls may run in a handler, hence write and not printf. The size less
  // one leaves out the terminating NUL.
  static const char text[] = "azozintuupnp Received SIGTERM \n";
  ssize_t r = write(STDOUT_FILENO, text, sizeof(text) - 1);
  (void)r;
  g_terminate = 1;
}

// The empty body still matters: SIGUSR1 would by default end the process, while with a handler it
// just interrupts select, so the loop goes round early and reaches the statistics check.
void sigSIGUSR1handler(int) {}

void installSignals()
{
  struct sigaction sa = {};
  sa.sa_handler = sigSIGTERMhandler;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: the loop's select must see the signal.
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = sigSIGUSR1handler;
  sigaction(SIGUSR1, &sa, nullptr);
}

bool writePidFile()
{
  char path[ORV_PATH_MAX];
  FILE *f = orvRoot_path(ZINTU_PID_FILE, path, sizeof(path)) ? fopen(path, "w") : nullptr;
  if (f == nullptr)
    return false;
  fprintf(f, "%d\n", (int)getpid());
  fclose(f);
  return true;
}

void registerForDummyEvents(void *msgHandle)
{
  static const OrvInterest interest = {ORV_MSG_WAN_MODE_CHANGED, "WAN mode changed"};
  OrvRet ret = orvMsg_registerInterests(msgHandle, &interest, 1, FALSE);
  if (ret != ORVRET_SUCCESS)
    orvLog_error("could not register for event message ret=%d", ret);
}

// The LAN address of "br0"; the last matching interface wins.
void getRouterIPAddress(char *routerIp, int size)
{
  // Set first so that a failed lock or a missing br0 leaves an empty string, which main takes as
  // having no LAN address.
  routerIp[0] = '\0';
  OrvLockGuard lock(OrvLockGuard::kForever);
  if (!lock) {
    orvLog_error("!!could not acquire lock, ret=%d", lock.ret());
    return;
  }
  OrvInstanceWalk<LanIpIntfObject> walk(OGF_NO_VALUE_UPDATE);
  for (auto &intf : walk) {
    if (orvUtl_strcmp(intf->X_QUORIN_IfName, "br0") == 0)
      orvUtl_strncpy(routerIp, intf->IPInterfaceIPAddress, size);
  }
}

UINT32 nowSecs()
{
  OrvTimestamp t;
  orvTms_get(&t);
  return t.sec;
}

void replyOrLog(void *msgHandle, const OrvMsgHeader *msg, OrvRet result = ORVRET_SUCCESS)
{
  OrvRet ret = orvMsg_sendReply(msgHandle, msg, result);
  if (ret != ORVRET_SUCCESS)
    orvLog_error("send response for msg 0x%x failed, ret=%d", msg->type, ret);
}

void handleMessage(void *msgHandle, const OrvMsgHeader *msg)
{
  switch (msg->type) {
  case ORV_MSG_SET_LOG_LEVEL:
    orvLog_notice("got set log level  to %d", (int)msg->wordData);
    orvLog_setLevel((OrvLogLevel)msg->wordData);
    replyOrLog(msgHandle, msg);
    break;
  case ORV_MSG_SET_LOG_DESTINATION:
    orvLog_notice("got set log destination to %d", (int)msg->wordData);
    // a destination that cannot be taken is answered as refused, not as done
    replyOrLog(msgHandle, msg, orvLog_setDestination((OrvLogDestination)msg->wordData));
    break;
  default: break;
  }
}

int mainLoop(void *msgHandle, int commFd, int ssdpFd, const char *routerIp)
{
  UINT32 lastStats = nowSecs();
  bool poll = false;
  while (!g_terminate) {
    fd_set readFds;
    FD_ZERO(&readFds);
    FD_SET(commFd, &readFds);
    int maxFd = commFd;
    if (ssdpFd >= 0) {
      FD_SET(ssdpFd, &readFds);
      if (ssdpFd > maxFd)
        maxFd = ssdpFd;
    }
    // Built anew each round because select on Linux overwrites the time-out with the time left,
    // just as it overwrites readFds with the ready descriptors.
    struct timeval tv = {ZINTU_STATS_INTERVAL_SECS, 0};
    int n = select(maxFd + 1, &readFds, nullptr, nullptr, poll ? &tv : nullptr);
    // Tested before n, since the signal that set the flag makes select return -1 and there is
    // nothing to read.
    if (g_terminate)
      break;
    if (n > 0) {
      if (FD_ISSET(commFd, &readFds)) {
        OrvMsgOwner msg;
        OrvRet ret = orvMsg_receive(msgHandle, msg.out());
        if (ret == ORVRET_DISCONNECTED) {
          orvLog_error("detected exit of pivd, we also exit");
          return 0;
        }
        // The SSDP descriptor is skipped for this round too; if it has data, the next select
        // reports it again.
        if (ret != ORVRET_SUCCESS)
          continue;
        handleMessage(msgHandle, msg.get());
      }
      if (ssdpFd >= 0 && FD_ISSET(ssdpFd, &readFds))
        upnpReceiveSSDPMessages(ssdpFd, routerIp, &g_zintuOps);
    }
    // Statistics at most every 5 seconds, and a time-out only while some box is connected.
    UINT32 now = nowSecs();
    // Counts whole seconds since the last update: with lastStats 100, a pass at 104 gives 4 and
    // skips the update, while 105 gives 5 and runs it.
    if (now - lastStats < ZINTU_STATS_INTERVAL_SECS) {
      poll = orvDal_zintuDevicesConnected() == 0;
    } else {
      poll = orvDal_updateZintuStats() != 0;
      lastStats = now;
    }
  }
  return 0;
}

const OrvStartTexts kStartTexts = {
    {"AZOZINTUUPNP  orvMsg_init FAILED!\n", FALSE, -1},
    {" AZOZINTUUPNP orvMsg_getEventHandle FAILED!\n", TRUE, -1},
    "",
};

}  // namespace

int main(int argc, char **argv)
{
  SINT32 shmId = -1;
  orvDaemon_readOptions(argc, argv, &shmId);
  if (!writePidFile()) {
    printf("error opening file /var/zintuupnp.pid \n");
    exit(-1);
  }
  void *msgHandle = nullptr;
  int commFd = -1;
  orvDaemon_joinBus(EID_AZOZINTUUPNP, &msgHandle, &commFd, &kStartTexts);
  orvDaemon_joinDataModel(EID_AZOZINTUUPNP, &msgHandle, &shmId, &kStartTexts);
  orvLog_setLevel(LOG_LEVEL_ERR);
  orvLog_debug(" AZOZINTUUPNP Initialization Complete \n");
  installSignals();
  registerForDummyEvents(msgHandle);
  orvDal_initialiseFlowStatsFunctions(fcCtlCreateFlwStatsQuery, fcCtlGetFlwStatsQuery, fcCtlDeleteFlwStatsQuery);

  char routerIp[ZINTU_IP_TEXT_LEN + 1];
  getRouterIPAddress(routerIp, sizeof(routerIp));
  int ssdpFd = -1;
  if (routerIp[0] != '\0') {
    ssdpFd = OpenAndConfSSDPReceiveSocket(routerIp);
    if (ssdpFd < 0) {
      orvLog_error("Error Opening SSDP socket  ret=%d", ssdpFd);
      orvMsg_cleanup(&msgHandle);
      orvLog_cleanup();
      exit(-1);
    }
  } else {
    orvLog_error(" AZO ZINTU Listener : Cant get Router IP address  \n");
  }
  fflush(stdout);

  int status = mainLoop(msgHandle, commFd, ssdpFd, routerIp);
  if (ssdpFd >= 0)
    close(ssdpFd);
  orvDal_initialiseFlowStatsFunctions(nullptr, nullptr, nullptr);
  orvMdm_cleanup();
  orvMsg_cleanup(&msgHandle);
  orvLog_cleanup();
  return status;
}
