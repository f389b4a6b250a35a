// Stand-in for the wireless driver utility: `wl counters` prints the driver's frame counters,
// the settings answer as the driver does (nothing on success).
#include "toolstub.h"

#include <stdio.h>
#include <string.h>

static void printOwn(int argc, char **argv)
{
  if (argc < 2) {
    printf("Usage: wl [-a|i <adapter>] <command> [arguments]\n");
    return;
  }
  if (strcmp(argv[1], "counters") == 0) {
    printf("txframe 120437 txbyte 86230114 txretrans 812 txerror 3\n"
           "rxframe 98112 rxbyte 10245873 rxerror 7\n"
           "txfrag 120437 txmulti 1432 txfail 12 txnobuf 0\n"
           "rxfrag 98112 rxmulti 2233 rxcrc 41 rxnobuf 0\n");
  } else if (strcmp(argv[1], "ver") == 0) {
    printf("wl0: version 7.14.164.303\n");
  } else if (argc == 2) {
    // A query of a setting: its value.
    printf("0\n");
  }
}

int main(int argc, char **argv) { return toolstub_main("wl", argc, argv, printOwn); }
