// Stand-in for the throughput test tool: prints a transmitter's or receiver's report.
#include "toolstub.h"

#include <stdio.h>
#include <string.h>

// Builds a report with fixed figures, in which the arguments decide just the side (-r for the
// receiver), the protocol word and the host shown by a transmitter.
static void printOwn(int argc, char **argv)
{
  bool rx = false, udp = false;
  const char *host = "localhost";
  // The last argument without a leading dash wins as host: in "-t -l 8192 lab", 8192 is taken
  // first and lab then replaces it.
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-r") == 0)
      rx = true;
    else if (strcmp(argv[i], "-u") == 0)
      udp = true;
    else if (argv[i][0] != '-')
      host = argv[i];
  }
  const char *side = rx ? "ttcp-r" : "ttcp-t";
  if (rx)
    printf("%s: buflen=8192, nbuf=2048, align=16384/0, port=5001  %s\n", side, udp ? "udp" : "tcp");
  else
    printf("%s: buflen=8192, nbuf=2048, align=16384/0, port=5001  %s  -> %s\n", side, udp ? "udp" : "tcp", host);
  printf("%s: 16777216 bytes in 1.43 real seconds = 11457.34 KB/sec +++\n", side);
  printf("%s: 2048 I/O calls, msec/call = 0.72, calls/sec = 1432.17\n", side);
}

int main(int argc, char **argv) { return toolstub_main("ttcp", argc, argv, printOwn); }
