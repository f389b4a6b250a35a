// pivd: the system management daemon. Routes the bus, serves the data model, runs the applications.
#include "server.h"

#include "orv_log.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/prctl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void usage(const char *prog)
{
  fprintf(stderr,
          "usage: %s [-d defaults.json] [-l launch.conf] [-b program-dir] [-v 0|1|2] [-R fd]\n"
          "  paths are under $ORV_ROOT; programs are looked for beside pivd by default\n"
          "  -R: write \"ready\\n\" to fd and close it once both sockets listen\n",
          prog);
}

int main(int argc, char **argv)
{
  pivd::Options opt;
  int level = 1;
  int c;
  while ((c = getopt(argc, argv, "d:l:b:v:R:h")) != -1) {
    switch (c) {
    case 'd': opt.defaultsPath = optarg; break;
    case 'l': opt.launchPath = optarg; break;
    case 'b': opt.programDir = optarg; break;
    case 'v': level = atoi(optarg); break;
    case 'R': {
      char *end = nullptr;
      long fd = strtol(optarg, &end, 10);
      if (*optarg == '\0' || *end != '\0' || fd < 0 || fd > INT_MAX) {
        usage(argv[0]);
        return 2;
      }
      opt.readyFd = (int)fd;
      // Applications must not inherit it.
      fcntl(opt.readyFd, F_SETFD, FD_CLOEXEC);
      break;
    }
    default: usage(argv[0]); return c == 'h' ? 0 : 2;
    }
  }
  if (opt.programDir.empty()) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
      self[n] = '\0';
      opt.programDir = dirname(self);
    } else {
      opt.programDir = ".";
    }
  }
  // Daemons that fork themselves into the background stay pivd's children, so that pivd can
  // still stop them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  orvLog_initWithName(EID_PIVD, "pivd");
  orvLog_setLevel(level <= 0 ? LOG_LEVEL_ERR : level == 1 ? LOG_LEVEL_NOTICE : LOG_LEVEL_DEBUG);
  pivd::Server server(opt);
  if (!server.start())
    return 1;
  return server.run();
}
