// Stand-in for the second throughput test tool: prints a transfer report.
#include "toolstub.h"

#include <stdio.h>

static void printOwn(int, char **)
{
  printf("epi_ttcp: 33554432 bytes in 2.87 real seconds = 93.54 Mbit/sec\n");
  printf("epi_ttcp: 4096 I/O calls, 0.70 msec/call\n");
}

int main(int argc, char **argv) { return toolstub_main("epi_ttcp", argc, argv, printOwn); }
