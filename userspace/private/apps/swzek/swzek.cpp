// swzek start-up: fork into the background, create the switch devices, install
// the PHY drivers, start the poll threads and the shell, release the launcher.
#include "swzek.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orv_log.h"
#include "orv_prctl.h"
#include "phy_drivers.h"
#include "qvn_board.h"
#include "uvo.h"
#include "vyt.h"

extern "C" {
// Must be non-zero before a poll thread starts, as link_poll_function tests it ahead of its first
// pass. Clearing it lets the loops return, which is what main's joins wait for.
int thread_lock = 1;
void _usleep(unsigned int usec) { usleep(usec); }
}

pid_t swzek_ppid;
int zeksh_sock_conn = -1;

namespace {

constexpr int kMaxSwitches = 2;

OrvLogLevel g_logLevel = LOG_LEVEL_ERR;

// Drivers tried, in order, on every PHY port.
const phy_driver_t *const g_phyDrivers[] = {&qvnp380_drv, &qvn_generic_drv, nullptr};

// Unit numbers that createUnit accepted, packed from index 0. With a switch only at unit 1,
// g_units[0] is 1 and g_unitCount is 1, so loops must take the unit from here and not from their
// index.
int g_units[kMaxSwitches] = {-1, -1};
int g_unitCount = 0;
// bus.bus_data points at a unit's pair, and static storage keeps that pointer good after
// createUnit returns.
uint32_t g_spiLoc[kMaxSwitches][2];
LinkPollArg g_pollArgs[kMaxSwitches];
pthread_t g_pollThreads[kMaxSwitches];
int g_pollCount = 0;

volatile sig_atomic_t g_released = 0;
volatile sig_atomic_t g_childEnded = 0;

void onRelease(int) { g_released = 1; }
void onChild(int) { g_childEnded = 1; }

void setHandler(int sig, void (*fn)(int), int flags)
{
  struct sigaction sa = {};
  sa.sa_handler = fn;
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

// The launcher's side: exits 0 once the child says it is ready, or with the
// child's own status when the child ends first.
[[noreturn]] void waitForRelease(pid_t child)
{
  // The flag comes first, then a waitpid that does not block, then a sleep that a caught signal
  // cuts short. A signal that lands between the test and the sleep costs a second at most.
  for (;;) {
    if (g_released)
      exit(0);
    int status;
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child) {
      // The release may have arrived after the test at the top of the loop; a child that ended
      // after it still counts as a good start.
      if (g_released)
        exit(0);
      if (WIFEXITED(status))
        exit(WEXITSTATUS(status));
      exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 255);
    }
    if (r < 0 && errno == ECHILD)
      exit(g_released ? 0 : 255);
    sleep(1);
  }
}

void readOptions(int argc, char **argv)
{
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "v:m:")) != -1) {
    if (c != 'v')
      continue;  // -m and unknown options mean nothing here
    char *end = nullptr;
    long v = strtol(optarg, &end, 10);
    if (end == optarg || *end != '\0')
      continue;
    // 0 gives errors only, 1 adds notices, and every other number, negative ones too, gives debug.
    // Text such as "2x" was skipped above and leaves the level as it was.
    g_logLevel = v == 0 ? LOG_LEVEL_ERR : v == 1 ? LOG_LEVEL_NOTICE : LOG_LEVEL_DEBUG;
  }
}

// The kit has drivers for a few chips only; others are loaded with the nearest one.
void mapChipId(int unit, unsigned int *vendor, unsigned int *chip)
{
  if ((*chip & VYT_K750_FAMILY_MASK) == (VYT_K750_DEVICE_ID & VYT_K750_FAMILY_MASK)) {
    fprintf(stderr, "Note: Loading K750 ZEK driver for %X chip \n", *chip);
    *chip = VYT_K750_DEVICE_ID;
  } else if (*chip == VYT_K721_DEVICE_ID) {
    fprintf(stderr, "Note: Loading K720 ZEK driver for K721 chip \n");
    *chip = VYT_K720_DEVICE_ID;
  }
  // Runs before the two R410 tests, so on unit 0 chip 0x5ed4 becomes the K710 here, no longer
  // matches below and keeps vendor 0x0362. Unit 1 skips this step and can reach them.
  if (unit == 0 && *chip != VYT_K750_DEVICE_ID && *chip != VYT_K720_DEVICE_ID) {
    fprintf(stderr, "Note: Loading K710 ZEK (default) driver for %X chip \n", *chip);
    *chip = VYT_K710_DEVICE_ID;
  }
  if (*chip == 0x5f24 && *vendor == 0x0362) {
    fprintf(stderr, "Note: Forcing R410 driver for R412 \n");
    *chip = 0xbf80;
    *vendor = 0x0143;
  } else if (*chip == 0x5ed4 && *vendor == 0x0362) {
    fprintf(stderr, "Note: Forcing R410 driver for R405 \n");
    *chip = 0xbf80;
    *vendor = 0x0143;
  }
}

// Creates the device of one unit; false when the board has no switch there.
bool createUnit(int unit)
{
  unsigned int vendor = 0, chip = 0, rev = 0, spiId = 0, chipSel = 0, extra[3] = {0, 0, 0};
  int busType = -1;
  qvn_get_switch_info(unit, &vendor, &chip, &rev, &busType, &spiId, &chipSel, &extra[0], &extra[1], &extra[2]);
  if (rev != 0) {
    fprintf(stderr, "Note: forcing rev_id to zero for now \n");
    rev = 0;
  }
  mapChipId(unit, &vendor, &chip);
  if (busType == -1)
    return false;

  vyt_dev_id_t id = {};
  id.vendor_id = (uint16_t)vendor;
  id.chip_id = (uint16_t)chip;
  id.rev_id = (uint16_t)rev;
  id.extra[0] = extra[0];
  id.extra[1] = extra[1];
  id.extra[2] = extra[2];
  vyt_dev_bus_t bus = {};
  uint32_t busFlag;
  // Types 1 and 4 go over SPI, 2 over MDIO, and whatever else is left, such as 0, 3 or 7, over
  // UBUS.
  if (busType == 1 || busType == 4) {
    g_spiLoc[unit][0] = spiId;
    g_spiLoc[unit][1] = chipSel;
    bus.bus_data = g_spiLoc[unit];
    bus.read = linux_user_spi_read;
    bus.write = linux_user_spi_write;
    busFlag = VYT_DEV_BUS_SPI;
  } else if (busType == 2) {
    bus.read = linux_user_mdio_read;
    bus.write = linux_user_mdio_write;
    busFlag = VYT_DEV_BUS_MDIO;
  } else {
    bus.read = linux_user_ubus_read;
    bus.write = linux_user_ubus_write;
    busFlag = VYT_DEV_BUS_UBUS;
  }
  int rv = vyt_dev_create_id(unit, &id, &bus, busFlag | VYT_DEV_F_SWITCH);
  if (rv < 0) {
    fprintf(stderr, "vyt_dev_create: could not create device 0x%x:0x%x:0x%x @ 0x%x: %s (%d)\n", vendor, chip, rev, 0,
            vyt_errmsg(rv), rv);
    // Ends the child before it has sent the release signal, so the launcher collects this 1 and
    // exits with it.
    exit(1);
  }
  return true;
}

// Once the launcher is gone the daemon's parent is the framework's launcher daemon (pivd keeps
// what its applications leave in the background). swzek has no bus to see pivd go, so it ends
// with it: the death signal is SIGTERM, the end a stop gives it.
void endWithKeeper()
{
  for (int i = 0; i < 200 && getppid() == swzek_ppid; i++)
    usleep(10 * 1000);
  pid_t keeper = getppid();
  if (keeper == swzek_ppid || keeper == 1)
    return;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != keeper)
    raise(SIGTERM);
}

bool startThread(pthread_t *t, void *(*fn)(void *), void *arg, bool detached)
{
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, SWZEK_THREAD_STACK);
  if (detached)
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rv = pthread_create(t, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  return rv == 0;
}

}  // namespace

int main(int argc, char **argv)
{
  // Lines reach a log file as they are printed, as they would a console.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // The handlers are in place before the child can signal.
  swzek_ppid = getpid();
  setHandler(SIGHUP, onRelease, 0);
  setHandler(SIGCONT, onRelease, 0);
  setHandler(SIGCHLD, onChild, SA_NOCLDSTOP);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    printf("SWZEK could not fork!  Startup failed.");
    exit(255);
  }
  if (pid > 0)
    waitForRelease(pid);

  setHandler(SIGHUP, SIG_DFL, 0);
  setHandler(SIGCONT, SIG_DFL, 0);
  setHandler(SIGCHLD, SIG_DFL, 0);
  readOptions(argc, argv);

  for (int unit = 0; unit < kMaxSwitches; unit++)
    if (createUnit(unit))
      g_units[g_unitCount++] = unit;

  uvo_phy_probe_init(uvo_phy_probe_default, g_phyDrivers);
  printf("Switch ZEK: num_switches = %d\n", g_unitCount);

  for (int i = 0; i < g_unitCount; i++) {
    int unit = g_units[i];
    if (VYT_DEV_EXISTS(unit)) {
      qvnk710_a0_uvo_attach(unit);
      qvnk710_a0_uvo_init(unit);
    } else {
      fprintf(stderr, "VYT Device %d was created but VYT_DEV_EXISTS failed \n", unit);
    }
  }

  if (g_unitCount > 0) {
    for (int i = 0; i < g_unitCount; i++) {
      int unit = g_units[i];
      if (!VYT_DEV_EXISTS(unit) || vyt_device[unit].cfg_pbmp == 0)
        continue;
      LinkPollArg &a = g_pollArgs[g_pollCount];
      a.unit = unit;
      a.phy_pbmp = vyt_device[unit].phy_pbmp;
      a.config_pbmp = vyt_device[unit].cfg_pbmp;
      a.chip_id = vyt_device[unit].chip_id;
      if (startThread(&g_pollThreads[g_pollCount], link_poll_function, &a, false))
        g_pollCount++;
      else
        fprintf(stderr, "Switch ZEK: could not start the link poll thread of unit %d\n", unit);
    }

    if (g_unitCount > 1) {
      for (int i = 0; i < g_unitCount - 1; i++) {
        printf("Initializing unit %d in unmanaged mode \n", g_units[i]);
        qvnk710_a0_uvo_switching_init(g_units[i]);
      }
    }

    prctl_signalProcess(swzek_ppid, SIGHUP);
    orvLog_initWithName(EID_SWZEK, "swzek");
    orvLog_setLevel(g_logLevel);

    if (setsid() < 0) {
      orvLog_error("could not detach from terminal");
      for (int i = 0; i < g_pollCount; i++)
        pthread_cancel(g_pollThreads[i]);
      exit(255);
    }

    signal(SIGINT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    endWithKeeper();
    pthread_t shell;
    if (!startThread(&shell, zekshell_start, nullptr, true))
      orvLog_error("could not start the shell thread");
    for (int i = 0; i < g_pollCount; i++)
      pthread_join(g_pollThreads[i], nullptr);
  }

  orvLog_cleanup();
  return 0;
}
