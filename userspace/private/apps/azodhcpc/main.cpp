// azodhcpc start-up and the main loop: one bus message a second.
#include "azodhcpc.h"
#include "orv_daemon.h"
#include "orv_clock.h"
#include "orv_owners.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Signals are turned into bytes on this pipe and handled by the main loop, where taking the
// data-model lock and logging are safe.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, so it does nothing but write, which is allowed there. errno is restored
// because the interrupted code may be about to read it.
void onSignal(int sig)
{
  int saved = errno;
  unsigned char b = (unsigned char)sig;
  // A full pipe makes the write fail at once and the byte is dropped; a handler has no way to wait
  // or report.
  if (write(g_signalPipe[1], &b, 1) < 0) {
  }
  errno = saved;
}

void installSignals()
{
  // Non-blocking mode keeps the handler from hanging and ends the read loop of handleSignals once
  // the pipe is empty. If creation fails, both ends stay -1 and main leaves the pipe out of its
  // select.
  if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    orvLog_error("signal pipe failed: %s", strerror(errno));
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGPIPE, &sa, nullptr);
}

// Empties the pipe, one byte per signal, in arrival order. SIGTERM stops the DHCPv6 clients before
// the process exits.
void handleSignals()
{
  unsigned char b;
  while (read(g_signalPipe[0], &b, 1) == 1) {
    if (b == SIGTERM) {
      orvLog_error("Received SIGTERM");
      terminateDhcpv6Clients();
      exit(0);
    }
    if (b == SIGPIPE) {
      orvLog_debug("Received SIGPIPE");
      // During a shutdown broken pipes are ignored, and reading goes on so that a SIGTERM queued
      // behind is still seen.
      if (orvFil_isFilePresent("/tmp/pivd_shutdown_in_progress"))
        continue;
      orvLog_error("Exit due to SIGPIPE error");
      exit(0);
    }
  }
}

void busLost()
{
  orvLog_error("detected exit of pivd, ovk will also exit");
  exit(1);
}

// The second between two passes. A signal may land on any thread, so the pause waits on the
// signal pipe rather than sleeping; and pivd's end is looked for under messages still queued,
// which this loop would otherwise take one a second before it saw the loss.
void pauseOnePass(int busFd)
{
  uint64_t end = orvClock_monoMs() + 1000;
  bool busWaiting = false;
  for (;;) {
    uint64_t now = orvClock_monoMs();
    if (now >= end)
      return;
    struct pollfd p[2] = {{g_signalPipe[0], POLLIN, 0}, {busFd, POLLIN, 0}};
    // A waiting message keeps the bus readable: then a look every 200 ms instead.
    int wait = (int)(end - now);
    if (busWaiting && wait > 200)
      wait = 200;
    int n = poll(p, busWaiting ? 1 : 2, wait);
    if (n > 0 && (p[0].revents & POLLIN))
      handleSignals();
    if (!busWaiting && n > 0 && p[1].revents)
      busWaiting = true;
    if (busWaiting && orvMsg_isBusLost(g_msgHandle))
      busLost();
  }
}

// Fields joined by '|' into one identification text: 63 bytes with the terminator, so at
// most 62 characters.
void joinFields(char *out, const char *const *fields, int n)
{
  constexpr size_t kSize = AZO_OPTION_TEXT_SIZE - 1;
  memset(out, 0, AZO_OPTION_TEXT_SIZE);
  size_t used = 0;
  for (int i = 0; i < n && used < kSize - 1; i++) {
    int w = snprintf(out + used, kSize - used, "%s%s", i ? "|" : "", fields[i] ? fields[i] : "");
    if (w < 0)
      break;
    used += (size_t)w;
  }
}

// Reads all that start-up needs under one hold of the data-model lock and returns the WAN mode.
// Without the lock or either of the two objects the process ends.
int readStartupState()
{
  OrvLockGuard lock(OrvLockGuard::kForever);
  if (!lock) {
    orvLog_error("!!could not acquire lock, ret=%d", lock.ret());
    exit(-1);
  }
  // The variant without locking is used because this function already holds the lock.
  int mode = getWANmode_withoutOrvLock();
  orvLog_debug("\nAZODHCPC: WAN mode: %d\n", mode);
  InstanceIdStack top = EMPTY_INSTANCE_ID_STACK;
  OrvObject<FactoryObject> factory;
  OrvRet ret = factory.get(top);
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("Could not get factory object, ret=%d", ret);
    exit(-1);
  }
  OrvObject<IGDDeviceInfoObject> info;
  ret = info.get(top);
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("Could not get device info object, ret=%d", ret);
    exit(-1);
  }
  const char *f60[] = {info->softwareVersion, factory->hardwareVersion, factory->model, factory->serialNumber};
  joinFields(azoOption60, f60, 4);
  const char *f61[] = {factory->ADSLUsername, factory->ADSLPassword};
  joinFields(azoOption61, f61, 2);
  // The arrays above point into these objects, so they are let go only after both texts are
  // joined.
  factory.reset();
  info.reset();

  OrvInstanceWalk<LanEthIntfObject> ports;
  for (auto &port : ports) {
    orvLog_debug("IfName=%s, status=%s", port->X_QUORIN_IfName ? port->X_QUORIN_IfName : "",
                 port->status ? port->status : "");
    if (port->status && strcmp(port->status, "Up") == 0)
      setEthLinkStatus(port->X_QUORIN_IfName, ETH_LINK_UP);
  }
  return mode;
}

void startForMode(int mode)
{
  if (mode == WAN_MODE_DSL)
    return;
  for (int i = 0; i < 4; i++) {
    if (ethLinkStatus[i] != ETH_LINK_UP)
      continue;
    if (mode == WAN_MODE_ETH) {
      if (i != 0)
        continue;
      snprintf(ethernetInterfaceData.interface, sizeof(ethernetInterfaceData.interface), "eth0");
      ethernetInterfaceData.requireOption43 = 1;
      ethernetInterfaceData.isDSL = 0;
      sendDHCPeventMessage("eth0", 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0);
      return;
    }
    if (mode == WAN_MODE_AUTO) {
      if (!stopDiscoveryUnlessFound())
        return;
      startDiscoveryThread();
      return;
    }
    return;
  }
}

const OrvStartTexts kStartTexts = {
    {"\nAZODHCPC orvMsg_init FAILED!\n", TRUE, 1},
    {"\nAZODHCPC orvMsg_getEventHandle FAILED!", FALSE, 1},
    "",
};

}  // namespace

int main(int argc, char **argv)
{
  openlog("azodhcpd", LOG_PID, LOG_DAEMON);
  int busFd = -1;
  orvDaemon_joinBus(EID_AZODHCPC, &g_msgHandle, &busFd, &kStartTexts);
  orvLog_notice("azo dhcpc client (v%s) started", "0.0.1");

  SINT32 shmId = 0;
  orvDaemon_readOptions(argc, argv, &shmId);
  orvDaemon_joinDataModel(EID_AZODHCPC, &g_msgHandle, &shmId, &kStartTexts);
  OrvRet ret = ORVRET_SUCCESS;
  orvLog_setLevel(LOG_LEVEL_ERR);
  installSignals();

  registerORVmessageOfInterestDelay(ORV_MSG_WAN_LINK_UP, "Wan Link UP", false);
  registerORVmessageOfInterestDelay(ORV_MSG_WAN_LINK_DOWN, "Wan Link DOWN", false);
  registerORVmessageOfInterestDelay(ORV_MSG_ETH_LINK_UP, "LAN Ethernet UP", false);
  registerORVmessageOfInterestDelay(ORV_MSG_ETH_LINK_DOWN, "LAN Ethernet DOWN", false);
  registerORVmessageOfInterestDelay(ORV_MSG_WAN_MODE_CHANGED, "Wan Mode Changed", false);
  registerORVmessageOfInterestDelay(ORV_MSG_DHCP6C_PPP_START, "Dhcp6c PPP Start", false);

  dslInterfaceData.socketFD = dslInterfaceData.kernelSocketFD = -1;
  ethernetInterfaceData.socketFD = ethernetInterfaceData.kernelSocketFD = -1;
  azodhcp6c_options_file_init();

  startForMode(readStartupState());

  for (;;) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(busFd, &set);
    int maxFd = busFd;
    if (g_signalPipe[0] >= 0) {
      FD_SET(g_signalPipe[0], &set);
      if (g_signalPipe[0] > maxFd)
        maxFd = g_signalPipe[0];
    }
    int n = select(maxFd + 1, &set, nullptr, nullptr, nullptr);
    if (n >= 0) {
      if (g_signalPipe[0] >= 0 && FD_ISSET(g_signalPipe[0], &set))
        handleSignals();
      if (!FD_ISSET(busFd, &set)) {
        if (n > 0)
          continue;  // only a signal: no pass used up
        orvLog_debug("\nAZODHCPC: %d select returned %d - unhandled by us!\n", (int)getpid(), n);
      } else {
        OrvMsgOwner msg;
        ret = orvMsg_receive(g_msgHandle, msg.out());
        if (ret == ORVRET_DISCONNECTED)
          busLost();
        if (ret == ORVRET_SUCCESS) {
          orvLog_debug("\nAZODHCPC: Message received: type:%X length%d, src: %d\n", msg->type, msg->dataLength,
                       msg->src);
          processMessage(msg.get());
        }
      }
      if (ret == ORVRET_SUCCESS)
        orvLog_debug("\nAZODHCP loop\n");
    }
    pauseOnePass(busFd);
  }
}
