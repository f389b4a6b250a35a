// lanseer: the LAN device monitor daemon.
#include "lanseer.h"

int main(int argc, char **argv) { return azo_lanseerMain(argc, argv); }
