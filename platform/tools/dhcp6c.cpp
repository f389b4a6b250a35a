// Stand-in for the DHCPv6 client: records how it was started and stopped and the options it
// was given, and waits.
//   dhcp6c -i IFNAME [-N] [-P] [-T]    (-N address, -P prefix delegation, -T dynamic tunnel)
#include "orv_root.h"

#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t g_stop = 0;
static void onTerm(int) { g_stop = 1; }

static void record(const char *line)
{
  char path[ORV_PATH_MAX];
  if (!orvRoot_path("/var/dhcp6c.log", path, sizeof(path)))
    return;
  FILE *f = fopen(path, "a");
  if (f) {
    fprintf(f, "%s\n", line);
    fclose(f);
  }
}

int main(int argc, char **argv)
{
  const char *ifName = nullptr;
  int na = 0, pd = 0, tunnel = 0, c;
  while ((c = getopt(argc, argv, "i:NPT")) != -1) {
    switch (c) {
    case 'i': ifName = optarg; break;
    case 'N': na = 1; break;
    case 'P': pd = 1; break;
    case 'T': tunnel = 1; break;
    default: fprintf(stderr, "usage: %s -i IFNAME [-N] [-P] [-T]\n", argv[0]); return 2;
    }
  }
  if (ifName == nullptr) {
    fprintf(stderr, "usage: %s -i IFNAME [-N] [-P] [-T]\n", argv[0]);
    return 2;
  }
  // Ready for a stop before saying it started: whoever reads "started" may stop it at once.
  // The stop is held back between the check and the wait, so that it cannot fall in between.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGINT);
  sigprocmask(SIG_BLOCK, &term, &old);
  struct sigaction sa = {};
  sa.sa_handler = onTerm;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // It has no bus of its own to lose: when pivd, which started it, dies, that is its stop too.
  pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent)
    g_stop = 1;
  char line[256];
  // The options file azodhcpc writes: user class (line 1) and vendor class (line 2). The first
  // holds the line password, so only its length is recorded.
  char path[ORV_PATH_MAX];
  FILE *opts = orvRoot_path("/var/azodhcp6_options.txt", path, sizeof(path)) ? fopen(path, "r") : nullptr;
  if (opts) {
    char userClass[512] = "", vendorClass[512] = "";
    if (fgets(userClass, sizeof(userClass), opts) && fgets(vendorClass, sizeof(vendorClass), opts)) {
      vendorClass[strcspn(vendorClass, "\n")] = '\0';
      snprintf(line, sizeof(line), "options pid=%d user-class=%zu bytes vendor-class=%.180s", (int)getpid(),
               strcspn(userClass, "\n"), vendorClass);
      record(line);
    }
    fclose(opts);
  }
  snprintf(line, sizeof(line), "started pid=%d if=%s address=%d prefix=%d tunnel=%d", (int)getpid(), ifName, na, pd,
           tunnel);
  record(line);
  while (!g_stop)
    sigsuspend(&old);
  snprintf(line, sizeof(line), "stopped pid=%d if=%s", (int)getpid(), ifName);
  record(line);
  return 0;
}
