// The board simulator's control side from a shell (the lab, benchmarks, people):
//   qvnboardctl enable | press | gpio ID | flash | armed | requests | fail KIND COUNT | reset
#include "qvnboard_sim.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Maps one subcommand to one call of the simulator's control functions and prints the answer on
// stdout. A command runs only when both its name and its argument count match; anything else
// prints the usage text to stderr and exits with 2. Exit status 1 means that enabling failed or
// that the GPIO line asked for was never driven.
static int usage()
{
  fprintf(stderr,
          "usage: qvnboardctl enable | press | gpio ID | flash | armed | requests | fail KIND COUNT | reset\n");
  return 2;
}

int main(int argc, char **argv)
{
  if (argc < 2)
    return usage();
  const char *cmd = argv[1];
  if (strcmp(cmd, "enable") == 0 && argc == 2) {
    if (!qvnboard_sim::enable()) {
      perror("qvnboardctl: enable");
      return 1;
    }
  } else if (strcmp(cmd, "press") == 0 && argc == 2) {
    printf("%d\n", qvnboard_sim::press());
  } else if (strcmp(cmd, "gpio") == 0 && argc == 3) {
    int v;
    // Base 0 takes decimal, hex and octal, so 18 and 0x12 name the same line.
    if (!qvnboard_sim::gpio((unsigned)strtoul(argv[2], nullptr, 0), &v)) {
      printf("unset\n");
      return 1;
    }
    printf("%d\n", v);
  } else if (strcmp(cmd, "flash") == 0 && argc == 2) {
    int p = qvnboard_sim::flashProtected();
    printf("%s\n", p < 0 ? "unset" : p ? "protected" : "unprotected");
  } else if (strcmp(cmd, "armed") == 0 && argc == 2) {
    printf("%d\n", qvnboard_sim::armed());
  } else if (strcmp(cmd, "requests") == 0 && argc == 2) {
    fputs(qvnboard_sim::requests().c_str(), stdout);
  } else if (strcmp(cmd, "fail") == 0 && argc == 4) {
    // A count that is no number reads as 0, which ends the failures of that kind.
    qvnboard_sim::fail(argv[2], atoi(argv[3]));
  } else if (strcmp(cmd, "reset") == 0 && argc == 2) {
    qvnboard_sim::reset();
  } else {
    return usage();
  }
  return 0;
}
