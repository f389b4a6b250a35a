// Command line: client send, client bw, or server.
#include "speedsvc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using namespace speedsvc;

static void usage(const char *prog)
{
  fprintf(stderr, "Quorin Speed Service (build: %s, %s)\n", __DATE__, __TIME__);
  fprintf(stderr, "USAGE:\n");
  fprintf(stderr, "       %s client send <us/ds> <server_ip> <tcp_port> <duration_sec> <packet_length> <kbps>\n",
          prog);
  fprintf(stderr,
          "       %s client bw <us/ds> <server_ip> <tcp_port> <duration_sec> <packet_length> <max_kbps> <fast/bin> "
          "<max_steps> <loss_percentage>\n",
          prog);
  fprintf(stderr, "       %s server <tcp_port> <udp_port (0 for any port)> <lock_file (optional)>\n", prog);
}

int main(int argc, char **argv)
{
  // Lines reach a pipe or a file as they are printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Leaves out the program name, so argv[args] is the last argument; with at least three, argv[1]
  // to argv[3] can be read below.
  const int args = argc - 1;
  if (args < 3) {
    usage(argv[0]);
    return 1;
  }
  if (strcmp(argv[1], "client") == 0) {
    ClientArgs a;
    a.search = strcmp(argv[2], "bw") == 0;
    bool send = strcmp(argv[2], "send") == 0;
    // Counted from the word client: send takes 8 arguments and bw three more, 11, so argv[9] to
    // argv[11] exist whenever search is set.
    if ((!send && !a.search) || (send && args != 8) || (a.search && args != 11)) {
      usage(argv[0]);
      return 1;
    }
    if (strcmp(argv[3], "us") != 0 && strcmp(argv[3], "ds") != 0) {
      usage(argv[0]);
      return 1;
    }
    a.upstream = strcmp(argv[3], "us") == 0;
    a.serverIp = argv[4];
    a.tcpPort = (uint16_t)atoi(argv[5]);
    a.duration = (uint32_t)atoi(argv[6]);
    a.packetLength = (uint32_t)atoi(argv[7]);
    a.kbps = (uint32_t)atoi(argv[8]);
    if (a.search) {
      a.algorithm = argv[9];
      a.maxSteps = (uint32_t)atoi(argv[10]);
      a.lossPercentage = (uint32_t)atoi(argv[11]);
    }
    return client(a);
  }
  if (strcmp(argv[1], "server") == 0) {
    if (args != 3 && args != 4) {
      usage(argv[0]);
      return 1;
    }
    return server((uint16_t)atoi(argv[2]), (uint16_t)atoi(argv[3]), args == 4 ? argv[4] : nullptr);
  }
  return 0;
}
