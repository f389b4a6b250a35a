// Stand-in for the DSL line utility: `adslctl info ...` prints a line in showtime.
#include "toolstub.h"

#include <stdio.h>
#include <string.h>

// Only the first argument decides the output: `info` gets the fixed report whatever follows it, no
// argument gets the usage line, and another command prints nothing here. main hands this function
// to toolstub_main as a callback.
static void printOwn(int argc, char **argv)
{
  if (argc >= 2 && strcmp(argv[1], "info") == 0) {
    printf("adslctl: ADSL driver and PHY status\n"
           "Status: Showtime\n"
           "Retrain Reason:\t0\n"
           "Max:\tUpstream rate = 1181 Kbps, Downstream rate = 24396 Kbps\n"
           "Channel:\tFAST, Upstream rate = 1021 Kbps, Downstream rate = 20480 Kbps\n"
           "Link Power State:\tL0\n"
           "Mode:\t\t\tADSL2+\n");
  } else if (argc < 2) {
    printf("Usage: adslctl start|stop|connection|configure|info|profile ...\n");
  }
}

int main(int argc, char **argv) { return toolstub_main("adslctl", argc, argv, printOwn); }
