// speedsvc: UDP throughput, loss and loaded latency between two hosts.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

namespace speedsvc {

// What the client was asked to do, from its command line.
struct ClientArgs {
  bool search = false;   // bw rather than send
  bool upstream = true;  // us: the client sends
  const char *serverIp = nullptr;
  uint16_t tcpPort = 0;
  uint32_t duration = 0;
  uint32_t packetLength = 0;
  uint32_t kbps = 0;  // the rate, or the search's maximum
  const char *algorithm = nullptr;
  uint32_t maxSteps = 0;
  uint32_t lossPercentage = 0;
};

int client(const ClientArgs &args);
int server(uint16_t tcpPort, uint16_t udpPort, const char *lockFile);
void handleClient(int sock, const struct sockaddr_in &peer, uint16_t udpPort);

}  // namespace speedsvc
