// Runtime helpers of the LAN device monitor: running commands and telling Wi-Fi stations.
#include "orv_dal.h"
#include "orv_log.h"
#include "orv_owners.h"
#include "orv_prctl.h"
#include "orv_root.h"
#include "orv_utl.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Lock wait for the helpers that take it themselves.
constexpr UINT32 kLockTimeoutMs = 60000;

int waitChild(pid_t pid)
{
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

extern "C" {

int rut_doSystemAction(const char *from, const char *cmd)
{
  if (cmd == nullptr || *cmd == '\0')
    return -1;
  orvLog_debug("%s: %s", from ? from : "", cmd);
  return prctl_runCommandInShellBlocking(cmd);
}

int rut_doSystemActionArgv(const char *from, const char *const argv[], const char *outPath)
{
  if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0')
    return -1;
  // Everything the child needs is made before the fork: a threaded parent may hold malloc's lock.
  char prog[ORV_PATH_MAX];
  if (argv[0][0] == '/') {
    if (orvRoot_path(argv[0], prog, sizeof(prog)) == nullptr)
      return -1;
  } else {
    orvUtl_strncpy(prog, argv[0], sizeof(prog));
  }
  char out[ORV_PATH_MAX] = "";
  if (outPath && orvRoot_path(outPath, out, sizeof(out)) == nullptr)
    return -1;
  orvLog_debug("%s: %s", from ? from : "", prog);

  pid_t pid = fork();
  if (pid < 0)
    return -1;
  if (pid == 0) {
    // The daemon may ignore these; the tool should not inherit that.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) {
      dup2(in, 0);
      if (in > 2)
        close(in);
    }
    if (out[0]) {
      int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0)
        _exit(126);
      dup2(fd, 1);
    }
    if (prog[0] == '/')
      execv(prog, const_cast<char *const *>(argv));
    else
      execvp(prog, const_cast<char *const *>(argv));
    _exit(127);
  }
  return waitChild(pid);
}

int rut_whetherWirelessDevice(const char *macAddr)
{
  if (macAddr == nullptr || *macAddr == '\0')
    return 0;
  OrvLockGuard lock(OrvLockGuard::ReuseHeld{}, kLockTimeoutMs);
  if (!lock) {
    orvLog_error("failed to get lock, ret=%d", lock.ret());
    return 0;
  }
  OrvInstanceWalk<LanWlanAssociatedDeviceEntryObject> walk;
  for (auto &sta : walk) {
    // MAC texts come from several sources in either letter case.
    if (orvUtl_strcasecmp(sta->associatedDeviceMACAddress, macAddr) == 0)
      return 1;
  }
  return 0;
}

}  // extern "C"
