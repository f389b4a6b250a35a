// Supervision of the DHCPv6 client: one per WAN interface kind, started by the framework,
// stopped by pivd, its pid kept here and in the WAN connection objects.
#include "azodhcpc.h"
#include "orv_owners.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

interfaceInfo dhcpcv6InterfaceInfo[3] = {{AZO_DHCPC_INTERFACE_TYPE_DSL, 0},
                                         {AZO_DHCPC_INTERFACE_TYPE_ETH, 0},
                                         {AZO_DHCPC_INTERFACE_TYPE_BRIDGE, 0}};
// Set to 1 at load and cleared by the first successful launch or by azo_resetDhcp6cWaitState;
// nothing here sets it again, so a start can be put off only before that point.
volatile uint8_t systemBootup = 1;

// Texts cut to their buffers on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#define CUT_TEXT_BEGIN _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wformat-truncation\"")
#define CUT_TEXT_END _Pragma("GCC diagnostic pop")
#else
#define CUT_TEXT_BEGIN
#define CUT_TEXT_END
#endif

// EXIT is not automatic: each return after an ENTER has to call it first, or the trace shows a
// function that was never left.
#define ENTER() orvLog_debug("Enter %s", __FUNCTION__)
#define EXIT() orvLog_debug("Exit %s", __FUNCTION__)

namespace {

// Sends pivd a request about one DHCPv6 client and blocks for the answer, which comes back as the
// return code. The word carries the pid in its upper 16 bits and the entity id below: pid 1234
// gives 1234 * 65536 + EID_DHCP6C.
OrvRet askPivd(OrvMsgType type, uint32_t pid)
{
  OrvMsgHeader msg = EMPTY_MSG_HEADER;
  msg.type = type;
  msg.src = EID_AZODHCPC;
  msg.dst = EID_PIVD;
  msg.flags.request = 1;
  msg.wordData = (pid << 16) + EID_DHCP6C;
  return orvMsg_sendAndGetReply(g_msgHandle, &msg);
}

bool startsWith(const char *s, const char *prefix) { return s && prefix && strncmp(s, prefix, strlen(prefix)) == 0; }

// Turns null into an empty text, because handing a null to a %s conversion is undefined.
const char *text(const char *s) { return s ? s : ""; }

// The settings of the client from the connection that matched.
struct Dhcp6Settings {
  UBOOL8 address = 0;
  UBOOL8 prefix = 1;
  UBOOL8 tunnel = 0;
  // Stays false until a connection matches; startDhcpv6ClientOnInterface returns before using the
  // other fields in that case, so their initial values never reach the client.
  bool found = false;
};

}  // namespace

// Looks the kind up by value instead of using it as an index, so the order of the table does not
// matter. On failure *index is left untouched.
OrvRet getIndexOfInterface(uint32_t type, int *index)
{
  ENTER();
  OrvRet ret = ORVRET_INVALID_ARGUMENTS;
  if (type >= 3 || index == nullptr) {
    orvLog_error("Invalid input argument");
  } else {
    ret = ORVRET_INVALID_ARGUMENTS;
    for (int i = 0; i < 3; i++) {
      if ((uint32_t)dhcpcv6InterfaceInfo[i].type == type) {
        *index = i;
        ret = ORVRET_SUCCESS;
        break;
      }
    }
    if (ret != ORVRET_SUCCESS)
      orvLog_error("Unsupported interface [%d]", (int)type);
  }
  EXIT();
  return ret;
}

// Reads only the table in memory; a success with *pid equal to 0 means that no client is recorded,
// so callers have to test the value too.
OrvRet getDhcpcv6PidForInterface(uint32_t type, uint32_t *pid)
{
  ENTER();
  int i = 0;
  OrvRet ret = ORVRET_INVALID_ARGUMENTS;
  if (pid == nullptr || getIndexOfInterface(type, &i) != ORVRET_SUCCESS) {
    orvLog_error("Invalid input argument");
  } else {
    *pid = dhcpcv6InterfaceInfo[i].dhcpcv6Pid;
    ret = ORVRET_SUCCESS;
  }
  EXIT();
  return ret;
}

// Updates the table first and the connection objects second, the latter under the lock. A pid of 0
// clears the record. Since the table is written before the lock is taken, it holds the new pid
// even when the lock fails and an error is returned.
OrvRet setDhcpcv6PidForInterface(uint32_t type, uint32_t pid)
{
  ENTER();
  int i = 0;
  if (type >= 3)
    orvLog_error("Invalid input argument");
  else if (getIndexOfInterface(type, &i) == ORVRET_SUCCESS)
    dhcpcv6InterfaceInfo[i].dhcpcv6Pid = pid;
  OrvLockGuard lock(OrvLockGuard::kForever);
  if (!lock) {
    orvLog_error("could not acquire lock, ret=%d", lock.ret());
    EXIT();
    return (OrvRet)-1;
  }
  OrvRet ret = ORVRET_SUCCESS;
  bool anyIp = false, anyPpp = false;
  {
    // The walk has its own block so that it ends before the PPP walk begins and before the lock is
    // released.
    OrvInstanceWalk<WanIpConnObject> walk;
    for (auto &c : walk) {
      anyIp = true;
      orvLog_debug("Found IP Connection object");
      orvLog_debug("Existing dhcpv6 pid: %d -> new pid:%d", c->X_QUORIN_Dhcp6cPid, (int)pid);
      c->X_QUORIN_Dhcp6cPid = (SINT32)pid;
      ret = c.obj.set(c.iidStack);
      if (ret != ORVRET_SUCCESS)
        orvLog_error("%s: could not set pid in ipConn object, ret=%d", __FUNCTION__, ret);
    }
  }
  // PPP objects are visited only when there is no IP connection object at all, not when writing to
  // one has failed.
  if (!anyIp) {
    OrvInstanceWalk<WanPppConnObject> walk;
    for (auto &c : walk) {
      anyPpp = true;
      orvLog_debug("Found PPP Connection object");
      orvLog_debug("Existing dhcpv6 pid: %d -> new pid:%d", c->X_QUORIN_Dhcp6cPid, (int)pid);
      c->X_QUORIN_Dhcp6cPid = (SINT32)pid;
      ret = c.obj.set(c.iidStack);
      if (ret != ORVRET_SUCCESS)
        orvLog_error("%s: could not set pid in pppConn object, ret=%d", __FUNCTION__, ret);
    }
  }
  lock.release();
  if (!anyIp && !anyPpp) {
    orvLog_error("No WAN connection object found");
    ret = ORVRET_OBJECT_NOT_FOUND;
  }
  EXIT();
  return ret;
}

// True only when pivd confirms the recorded pid. With pid 0 pivd is not asked, and a failed query
// also yields false after logging.
bool isDhcpv6ClientRunningOnInterface(uint32_t type)
{
  ENTER();
  bool running = false;
  uint32_t pid = 0;
  if (type >= 3) {
    orvLog_error("Invalid input argument: %d", (int)type);
  } else if (getDhcpcv6PidForInterface(type, &pid) != ORVRET_SUCCESS) {
    orvLog_error("Unable to get DHCPv6 client PID for interface %d", (int)type);
  } else if (pid != 0) {
    OrvRet ret = askPivd(ORV_MSG_IS_APP_RUNNING, pid);
    if (ret == ORVRET_SUCCESS)
      running = true;
    else if (ret != ORVRET_OBJECT_NOT_FOUND)
      orvLog_error("could not send ORV_MSG_IS_APP_RUNNING msg to pivd, ret=%d", ret);
  }
  EXIT();
  return running;
}

// Stopping a client that is not running is a success. The pid is cleared only after pivd has
// accepted the stop, so a failed stop can be tried again with the same pid.
OrvRet stopDhcpv6ClientOnInterface(uint32_t type)
{
  ENTER();
  OrvRet ret = ORVRET_SUCCESS;
  uint32_t pid = 0;
  if (type >= 3) {
    orvLog_error("Invalid input argument: %d", (int)type);
    ret = ORVRET_INVALID_ARGUMENTS;
  } else if (!isDhcpv6ClientRunningOnInterface(type)) {
    orvLog_debug("DHCPv6 client for interface %d is already stopped", (int)type);
  } else if ((ret = getDhcpcv6PidForInterface(type, &pid)) != ORVRET_SUCCESS) {
    orvLog_error("Unable to get DHCPv6 client PID for interface %d", (int)type);
  } else {
    orvLog_debug("Stopping DHCPv6 client for interface %d with pid %d.\n", (int)type, (int)pid);
    ret = askPivd(ORV_MSG_STOP_APP, pid);
    if (ret != ORVRET_SUCCESS) {
      orvLog_error("Failed to send ORV_MSG_STOP_APP! \n");
    } else {
      orvLog_debug("Stopped DHCPv6 client for interface %d with pid %d", (int)type, (int)pid);
      if (setDhcpcv6PidForInterface(type, 0) != ORVRET_SUCCESS) {
        orvLog_error("Failed to reset PID of DHCPv6 client for interface %d", (int)type);
        ret = ORVRET_INTERNAL_ERROR;
      }
    }
  }
  EXIT();
  return ret;
}

// The results are not looked at, so a failure on one kind does not keep the others from being
// stopped.
void stopDhcpv6Clients()
{
  ENTER();
  for (int i = 0; i < 3; i++)
    stopDhcpv6ClientOnInterface(dhcpcv6InterfaceInfo[i].type);
  EXIT();
}

// The flag becomes 1 only when both hold: no client has been started since load and a prefix
// validity other than 0 is stored. It is cleared before the validity is read, so a failed read
// leaves it at 0.
OrvRet azo_getDhcp6cWaitState(uint8_t *flag)
{
  if (flag == nullptr) {
    orvLog_error("Invalid input argument");
    return ORVRET_INVALID_ARGUMENTS;
  }
  *flag = 0;
  UINT32 validity = 0;
  OrvRet ret = azo_getPrefixValidity(&validity);
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("Failed to retrieve prefix validity time, err: %d", ret);
    return ret;
  }
  *flag = systemBootup && validity != 0;
  return ORVRET_SUCCESS;
}

OrvRet azo_resetDhcp6cWaitState()
{
  ENTER();
  systemBootup = 0;
  EXIT();
  return ORVRET_SUCCESS;
}

OrvRet startDhcpv6ClientOnInterface(uint32_t type, const char *ifName)
{
  ENTER();
  if (type >= 3 || ifName == nullptr) {
    orvLog_error("Invalid input argument");
    EXIT();
    return ORVRET_INVALID_ARGUMENTS;
  }
  if (isDhcpv6ClientRunningOnInterface(type)) {
    orvLog_debug("DHCPv6 client for interface %d is already running. Don't start again.", (int)type);
    EXIT();
    return ORVRET_SUCCESS;
  }
  char clientName[BUFLEN_32];
  snprintf(clientName, sizeof(clientName), "%s", ifName);
  char l2Name[BUFLEN_32];
  memset(l2Name, 0, sizeof(l2Name));
  Dhcp6Settings set;
  OrvRet ret = ORVRET_SUCCESS;
  {
    OrvLockGuard lock(OrvLockGuard::kForever);
    if (!lock) {
      orvLog_error("could not acquire lock, ret=%d", lock.ret());
      EXIT();
      return lock.ret();
    }
    uint8_t wait = 0;
    OrvRet r = azo_getDhcp6cWaitState(&wait);
    if (r != ORVRET_SUCCESS) {
      orvLog_error("Failed to get the Dhcp6c Wait state, ret: %d", r);
      wait = 0;
    }
    if (wait) {
      orvLog_notice("DHCPv6: Pend on NTP update");
      lock.release();
      registerORVmessageOfInterestDelay(AZODHCPC_MSG_DHCP6C_INIT_START, "Dhcp6c Init Start", true);
      EXIT();
      return ORVRET_SUCCESS;
    }
    size_t nameLen = strlen(ifName);
    {
      OrvInstanceWalk<WanIpConnObject> walk;
      for (auto &c : walk) {
        orvLog_debug("Found IP Connection object");
        bool match = (rutWl2_getL2IfName(MDMOID_WAN_IP_CONN, &c.iidStack, l2Name) == ORVRET_SUCCESS &&
                      strncmp(l2Name, ifName, nameLen) == 0) ||
                     startsWith(c->X_QUORIN_IfName, ifName);
        if (match) {
          orvLog_debug("MFlag: %d, IA_NA:%d, IA_PD:%d", c->X_QUORIN_MFlag, c->X_QUORIN_Dhcp6cForAddress,
                       c->X_QUORIN_Dhcp6cForPrefixDelegation);
          set.tunnel = (UBOOL8)(rutTunnel_containDynamicTunnel(text(c->X_QUORIN_IfName), 0) & 0xff);
          set.address = c->X_QUORIN_Dhcp6cForAddress || c->X_QUORIN_MFlag;
          set.prefix = c->X_QUORIN_Dhcp6cForPrefixDelegation;
          set.found = true;
        } else {
          orvLog_debug("Given ifname: %s, l2IfName: %s, IPConn IfName:%s", ifName, l2Name, text(c->X_QUORIN_IfName));
        }
      }
    }
    if (!set.found) {
      orvLog_debug("IP Conn object not found. Check PPP");
      OrvInstanceWalk<WanPppConnObject> walk;
      for (auto &c : walk) {
        orvLog_debug("Found PPP Connection object");
        bool match = (rutWl2_getL2IfName(MDMOID_WAN_PPP_CONN, &c.iidStack, l2Name) == ORVRET_SUCCESS &&
                      strncmp(l2Name, ifName, nameLen) == 0) ||
                     startsWith(c->X_QUORIN_IfName, ifName);
        if (!match) {
          orvLog_error("Given ifname: %s, l2IfName: %s, PPPConn IfName: %s", ifName, l2Name, text(c->X_QUORIN_IfName));
          continue;
        }
        if (!c->X_QUORIN_IPv6PppUp) {
          orvLog_debug("No valid IPv6 PPP connection available. So don't start Dhcp6c.");
          EXIT();
          return ORVRET_SUCCESS;
        }
        orvLog_debug("MFlag: %d, IA_NA:%d, IA_PD:%d", c->X_QUORIN_MFlag, c->X_QUORIN_Dhcp6cForAddress,
                     c->X_QUORIN_Dhcp6cForPrefixDelegation);
        char pppName[BUFLEN_32];
        snprintf(pppName, sizeof(pppName), "%s", text(c->X_QUORIN_IfName));
        set.tunnel = (UBOOL8)(rutTunnel_containDynamicTunnel(pppName, 0) & 0xff);
        set.address = c->X_QUORIN_Dhcp6cForAddress || c->X_QUORIN_MFlag;
        set.prefix = c->X_QUORIN_Dhcp6cForPrefixDelegation;
        orvLog_debug("PPP connection - change interface name [ifname: %s]", pppName);
        // The client name is cut to its buffer on purpose.
        CUT_TEXT_BEGIN
        snprintf(clientName, sizeof(clientName), "%s__%s", pppName, l2Name);
        CUT_TEXT_END
        set.found = true;
        break;
      }
    }
  }
  if (!set.found) {
    orvLog_error("IP/PPP Connection object not found, given intf name: %s", ifName);
    EXIT();
    return ORVRET_SUCCESS;
  }
  UINT32 pid;
  {
    OrvLockGuard lock(OrvLockGuard::kForever);
    if (!lock) {
      orvLog_error("could not acquire lock, ret=%d", lock.ret());
      EXIT();
      return lock.ret();
    }
    orvLog_debug("Start dhcp6c client on interface [%s]", clientName);
    pid = rutWan_restartDhcp6c(clientName, set.address, set.prefix, set.tunnel);
  }
  if (pid == 0) {
    orvLog_error("Failed to send ORV_MSG_START_APP! \n");
    EXIT();
    return ORVRET_INTERNAL_ERROR;
  }
  orvLog_debug("Started process pid = %lu.\n", (unsigned long)pid);
  if (setDhcpcv6PidForInterface(type, pid) != ORVRET_SUCCESS) {
    orvLog_error("Failed to update PID of DHCPv6 client for interface %d", (int)type);
    ret = ORVRET_INTERNAL_ERROR;
  }
  systemBootup = 0;
  EXIT();
  return ret;
}

// Shifts the stored validity by the clock correction and then lets the clients start. The cast
// relies on unsigned wraparound for negative corrections: 1000 with -200 gives 800. The wait flag
// is reset before the start, because azo_getDhcp6cWaitState could otherwise put it off again.
void handleSntpTimeSync(int32_t correction)
{
  ENTER();
  UINT32 validity = 0;
  OrvRet ret = azo_getPrefixValidity(&validity);
  if (ret != ORVRET_SUCCESS)
    orvLog_error("Failed to retrieve prefix validity time, err: %d", ret);
  ret = azo_updatePrefixValidity(validity + (UINT32)correction);
  if (ret != ORVRET_SUCCESS)
    orvLog_error("Failed to update prefix validity time, err: %d", ret);
  azo_resetDhcp6cWaitState();
  startActiveDhcpv6Client();
  EXIT();
}

// Ends the recorded processes directly, without asking pivd. Storing a validity of 0 also makes
// azo_getDhcp6cWaitState report that there is nothing to wait for.
void terminateDhcpv6Clients()
{
  ENTER();
  for (int i = 0; i < 3; i++)
    if (dhcpcv6InterfaceInfo[i].dhcpcv6Pid != 0)
      prctl_terminateProcessForcefully((pid_t)dhcpcv6InterfaceInfo[i].dhcpcv6Pid);
  OrvRet ret = azo_updatePrefixValidity(0);
  if (ret != ORVRET_SUCCESS)
    orvLog_error("Failed to reset prefix validity time, err: %d", ret);
  EXIT();
}

// Writes without the terminator and treats a short write as a failure. The caller keeps ownership
// of the file, and since the stream is buffered, success means only that the stream took the text.
OrvRet writeToFile(const char *textToWrite, FILE *file)
{
  ENTER();
  if (textToWrite == nullptr || file == nullptr) {
    orvLog_error("Invalid arguments");
    EXIT();
    return ORVRET_INVALID_ARGUMENTS;
  }
  size_t len = strlen(textToWrite);
  if (fwrite(textToWrite, 1, len, file) != len) {
    orvLog_error("Failed to write buffer into file");
    EXIT();
    return ORVRET_INTERNAL_ERROR;
  }
  EXIT();
  return ORVRET_SUCCESS;
}

void formatDhcp6OptionLines(const char *user, const char *password, const char *sw, const char *hw, const char *model,
                            const char *serial, char *line15, char *line16)
{
  // At most 286 characters, line feed included, and the terminator; longer text is cut.
  constexpr size_t kLine = AZO_DHCP6_LINE_SIZE - 1;
  CUT_TEXT_BEGIN
  snprintf(line16, kLine, "%s|%s|%s|%s\n", text(sw), text(hw), text(model), text(serial));
  snprintf(line15, kLine, "%s|%s\n", text(user), text(password));
  CUT_TEXT_END
}

void azodhcp6c_options_file_init()
{
  ENTER();
  char line15[AZO_DHCP6_LINE_SIZE], line16[AZO_DHCP6_LINE_SIZE];
  OrvLockGuard lock(OrvLockGuard::kForever);
  if (!lock) {
    orvLog_error("Could not lock MDM to read factory & IGD objects,orvLck_acquireLock() returned %d!\n", lock.ret());
    EXIT();
    return;
  }
  orvLog_debug("azodhcp6c_get_options: acquired lock\n");
  InstanceIdStack top = EMPTY_INSTANCE_ID_STACK;
  OrvObject<FactoryObject> factory;
  OrvObject<IGDDeviceInfoObject> info;
  OrvRet ret = factory.get(top);
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("Could not get factory object, orvObj_get() returned %d!\n", ret);
    EXIT();
    return;
  }
  ret = info.get(top);
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("Could not get device info object, orvObj_get() returned %d!\n", ret);
    EXIT();
    return;
  }
  orvLog_debug("sw version:%s, hw version:%s, model:%s, serial num:%s\n", text(info->softwareVersion),
               text(factory->hardwareVersion), text(factory->model), text(factory->serialNumber));
  formatDhcp6OptionLines(factory->ADSLUsername, factory->ADSLPassword, info->softwareVersion, factory->hardwareVersion,
                         factory->model, factory->serialNumber, line15, line16);
  orvLog_debug("option 16: %s\n", line16);
  char path[ORV_PATH_MAX];
  orvRoot_path(AZO_DHCP6_OPTIONS_FILE, path, sizeof(path));
  // It holds the line password: owner only, and never through a link someone planted.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (f == nullptr) {
    orvLog_error("Unable to open %s - error:%s", AZO_DHCP6_OPTIONS_FILE, strerror(errno));
    if (fd >= 0)
      close(fd);
    EXIT();
    return;
  }
  fchmod(fd, 0600);
  if (writeToFile(line15, f) == ORVRET_SUCCESS)
    writeToFile(line16, f);
  fclose(f);
  memset(line15, 0, sizeof(line15));
  EXIT();
}
