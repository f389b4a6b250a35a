// The client: one test, or a search for the highest rate within the loss
// allowed; every step driven by the server's answers.
#include "speedsvc.h"

#include "control.h"
#include "fapctl.h"
#include "protocol.h"
#include "search.h"
#include "starttest.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

namespace speedsvc {

namespace {

// Measures a link by talking to the server over TCP while test traffic runs over UDP. After the
// opening DATA, client() reads one reply at a time and picks a handler by its first word, and the
// handler sends the next request. A round is PREPARE, START, LATENCY repeated while traffic runs,
// then READY. In a search, evaluate() then changes the rate and sends PREPARE again, or END. The
// handlers share one Run, and most failures end the process through fatal().
constexpr long kLatencyIntervalNs = 200000000;  // 200 ms between probes

// Holds args by reference, so the caller's ClientArgs must outlive the run. tcp is a borrowed
// descriptor owned by client(), while udp is owned here.
struct Run {
  Run(const ClientArgs &a, uint32_t m) : args(a), mode(m) {}
  const ClientArgs &args;
  uint32_t mode;
  int tcp = -1;
  OrvFd udp;
  struct sockaddr_in serverUdp = {};
  // Kept in network order, unlike ownPort, which is in host order.
  uint32_t ownAddr = 0;
  uint16_t ownPort = 0;
  uint32_t runId = 0;
  TestParams params;
  Search search;
  // Raised by onStartAck for the length of a test and put back by onLatencyAck when the traffic
  // has stopped.
  uint64_t waitSec = kWaitSec;
};

// Continue means the next request has already been sent; the other two make client() leave its
// loop.
enum class Next { Continue, End, BadAlgorithm };

void sendOrDie(bool sent, const char *what)
{
  if (!sent)
    fatal(what);
}

// The packet count is derived from the current rate, so a new rate must be stored in params before
// this is called.
void sendPrepare(Run &r)
{
  r.params.packetCount = search_packetCount(r.params.duration, r.params.rate, r.params.packetLength);
  sendOrDie(sendMessage(r.tcp, CMD_PREPARE_FMT, r.runId, r.mode, r.params.packetCount, r.params.packetLength,
                        r.params.rate, r.params.duration),
            "PREPARE");
}

// DATA_ACK: the UDP handshake with the server, then the first PREPARE.
void onDataAck(Run &r, const char *msg)
{
  char text[kWordSize];
  uint32_t port;
  if (!proto_dataAck(msg, text, &port))
    fatalInvalid("DATA");
  struct in_addr server;
  if (inet_aton(text, &server) == 0)
    fatalInvalid("Could not inet_aton");
  char shown[16];
  addrText(server.s_addr, shown);
  printf("Server UDP Socket: %s:%u (0x%08X)\n", shown, port, ntohl(server.s_addr));

  r.udp.reset();
  r.udp.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!r.udp.ok())
    fatal("Failed to create socket");
  r.serverUdp = {};
  r.serverUdp.sin_family = AF_INET;
  r.serverUdp.sin_addr = server;
  r.serverUdp.sin_port = htons((uint16_t)port);
  // The server learns the client's UDP address from the source of this datagram, so it has to go
  // out from the same socket the test will use.
  const size_t speedLen = strlen(CMD_SPEED_FMT);
  if (sendto(r.udp.get(), CMD_SPEED_FMT, speedLen, 0, (struct sockaddr *)&r.serverUdp, sizeof(r.serverUdp)) !=
      (ssize_t)speedLen)
    fatal("Mismatch in number of sent bytes");

  char dgram[kMsgSize];
  struct sockaddr_in from;
  int got = recvDatagram(r.udp.get(), dgram, &from, (int)kWaitSec * 1000);
  if (got == 0 || got == -1) {
    // A time-out leaves no errno of its own, and fatal() prints errno.
    if (got == 0)
      errno = ETIMEDOUT;
    fatal("UDP Recv Timeout");
  }
  if (got == -2)
    fatal("Failed to receive UDP message");
  if (from.sin_addr.s_addr != server.s_addr)  // the port is not compared
    fatalInvalid("Received a packet from an unexpected server");

  struct sockaddr_in local = {};
  socklen_t len = sizeof(local);
  // The UDP socket is neither bound to an address nor connected, so its own name would give no
  // usable address. The TCP connection has one, and only the port is taken from the UDP socket.
  if (getsockname(r.tcp, (struct sockaddr *)&local, &len) != 0)
    fatal("Could not getsockname");
  r.ownAddr = local.sin_addr.s_addr;
  len = sizeof(local);
  // The port is assigned by the first sendto, so asking before SPEED was sent would return 0.
  if (getsockname(r.udp.get(), (struct sockaddr *)&local, &len) != 0)
    fatal("Could not getsockname");
  r.ownPort = ntohs(local.sin_port);
  addrText(r.ownAddr, shown);
  printf("Client UDP Socket: %s:%u (0x%08X)\n", shown, r.ownPort, ntohl(r.ownAddr));

  char word[kWordSize];
  uint32_t id;
  if (!proto_firstWord(dgram, word) || strcmp(word, CMD_SPEED_ACK) != 0 || !proto_numbers(dgram, &id, 1))
    fatalInvalid("Invalid CMD_SPEED_ACK_FMT Format");
  // Echoed in PREPARE, START, READY and END; LATENCY carries a clock value instead.
  r.runId = id;
  sendPrepare(r);
}

void onPrepareAck(Run &r)
{
  if (fapCtlPerf_enable() != 0)
    fatal("fapCtlPerf_enable");
  uint32_t serverAddr = r.serverUdp.sin_addr.s_addr;
  uint16_t serverPort = ntohs(r.serverUdp.sin_port);
  // Both flows are given source first, then destination, with addresses in network order and ports
  // in host order. They must be set before START, since the server begins its test right after
  // answering it.
  if (fapCtlPerf_rxConfig(serverAddr, serverPort, r.ownAddr, r.ownPort) != 0)
    fatal("fapCtlPerf_rxConfig");
  if (fapCtlPerf_txConfig(r.ownAddr, r.ownPort, serverAddr, serverPort) != 0)
    fatal("fapCtlPerf_txConfig");
  sendOrDie(sendMessage(r.tcp, CMD_START_FMT, r.runId), "START");
}

void onStartAck(Run &r)
{
  int64_t t = __startTest(r.udp.get(), &r.serverUdp, r.params, mode_clientSends(r.mode));
  if (t < 0)
    fatal("__startTest");
  // A reply during the test may take the time returned by __startTest plus the usual 5 seconds: 10
  // gives 15.
  r.waitSec = (uint64_t)t + kWaitSec;
  sendOrDie(sendMessage(r.tcp, CMD_LATENCY_FMT, clock_us()), "LATENCY");
}

void onLatencyAck(Run &r, const char *msg)
{
  // Read before the message is parsed, so parsing is not counted as latency.
  uint32_t now = clock_us();
  uint32_t v[2];
  if (!proto_numbers(msg, v, 2))
    fatalInvalid("LATENCY_ACK");
  // v[0] is this client's own clock echoed back, so the difference is a round trip and needs no
  // agreement between the two clocks. Unsigned subtraction survives the 32-bit wrap: sent at
  // 4294967000 and back at 704 gives 1000 us.
  r.search.latencySum += (uint32_t)(now - v[0]);
  r.search.samples++;
  bool running;
  // The sending side knows whether traffic is still running: the server reports it in v[1],
  // otherwise the local engine is asked.
  if (mode_serverSends(r.mode)) {
    running = v[1] != 0;
  } else {
    fapCtlPerfResults_t res;
    if (fapCtlPerf_getResults(&res) != 0)
      fatal("fapCtlPerf_getResults");
    running = res.running != 0;
  }
  if (running) {
    struct timespec ts = {0, kLatencyIntervalNs};
    // The remaining time is written back into ts, so a signal does not restart or shorten the
    // interval.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    sendOrDie(sendMessage(r.tcp, CMD_LATENCY_FMT, clock_us()), "LATENCY");
  } else {
    r.waitSec = kWaitSec;
    sendOrDie(sendMessage(r.tcp, CMD_READY_FMT, r.runId), "READY");
  }
}

// Judges the test just run and starts the next step, or ends the run.
Next evaluate(Run &r, uint32_t rxPackets, uint32_t rxBytes)
{
  Search &s = r.search;
  const uint32_t count = r.params.packetCount;
  uint32_t avg = search_average(s.latencySum, s.samples);
  int32_t loss = search_loss(count, rxPackets);
  uint32_t allowed = search_allowedLoss(count, r.args.lossPercentage);
  if (!mode_isSearch(r.mode)) {
    printf("Done: rxPackets %u, rxBytes %u, loss %d, avgLatency %u us (%u samples)\n", rxPackets, rxBytes, loss, avg,
           s.samples);
    return Next::End;
  }
  bool passed = search_passed(loss, allowed);
  // Must run before search_move, which replaces the rate that this result belongs to.
  search_record(s, r.params.rate, loss, passed, avg);
  printf("[%02u] currKbps %7u, bestKbps %7u, packets %u, loss %d (max %u), avgLatency %u us (%u samples)\n", s.step,
         r.params.rate, s.best, count, loss, allowed, avg, s.samples);
  // The algorithm word is first checked here, after a test has run, and only in a search.
  Algorithm algo = search_algorithm(r.args.algorithm);
  if (algo == Algorithm::Invalid)
    return Next::BadAlgorithm;
  r.params.rate = search_move(s, algo, r.params.rate, count, loss, passed);
  // Cleared so that each test gets its own latency average.
  s.latencySum = 0;
  s.samples = 0;
  s.step++;
  // step already counts the test just judged, so a maxSteps of 3 ends the search after the third
  // test.
  if (search_finished(s, r.args.maxSteps)) {
    r.params.packetCount = search_packetCount(r.params.duration, r.params.rate, r.params.packetLength);
    printf("Goodput: %u Kbps, Loss: %d packets, Avg Latency: %u us\n", s.best, s.bestLoss, s.bestLatency);
    sendOrDie(sendMessage(r.tcp, CMD_END_FMT, r.runId), "END");
  } else {
    sendPrepare(r);
  }
  // Returned after END as well: client() leaves its loop when END_ACK arrives.
  return Next::Continue;
}

Next onReadyAck(Run &r, const char *msg)
{
  uint32_t rxPackets, rxBytes;
  if (mode_serverSends(r.mode)) {
    // The counts must come from the receiving side, here the local engine, and they are read
    // before it is disabled.
    fapCtlPerfResults_t res;
    if (fapCtlPerf_getResults(&res) != 0)
      fatal("fapCtlPerf_getResults");
    if (fapCtlPerf_disable() != 0)
      fatal("fapCtlPerf_disable");
    rxPackets = res.rxPackets;
    rxBytes = res.rxBytes;
  } else {
    uint32_t v[3];
    if (!proto_numbers(msg, v, 3))
      fatalInvalid("READY_ACK");
    // v[0] is the run id, so the counts start at v[1].
    rxPackets = v[1];
    rxBytes = v[2];
  }
  return evaluate(r, rxPackets, rxBytes);
}

}  // namespace

int client(const ClientArgs &args)
{
  if (args.packetLength > kMaxPacketLength)
    fatalInvalid("Invalid Packet length");
  // The mode also tells the server who sends: a search without upstream gives kModeBwDs, where the
  // server does.
  Run r(args, args.search ? (args.upstream ? kModeBwUs : kModeBwDs) : (args.upstream ? kModeSendUs : kModeSendDs));
  r.params.duration = args.duration;
  r.params.packetLength = args.packetLength;
  r.params.rate = args.kbps;
  // The first test runs at the highest rate allowed, which is also the upper bound.
  r.search = search_begin(args.kbps);

  OrvFd tcp(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!tcp.ok())
    fatal("Failed to create TCP Socket");
  r.tcp = tcp.get();
  struct sockaddr_in server = {};
  server.sin_family = AF_INET;
  server.sin_port = htons(args.tcpPort);
  if (inet_aton(args.serverIp, &server.sin_addr) == 0)
    fatalInvalid("Could not inet_aton");
  if (connect(r.tcp, (struct sockaddr *)&server, sizeof(server)) != 0)
    fatal("Failed to connect with server");
  sendOrDie(sendMessage(r.tcp, CMD_DATA_FMT), "DATA");

  char msg[kMsgSize];
  char word[kWordSize];
  for (;;) {
    if (__recvMessage(r.tcp, msg, r.waitSec) < 0) {
      fprintf(stderr, "ERROR[%s, %d]: Could not receive Message from Server\n", __func__, __LINE__);
      break;
    }
    if (!proto_firstWord(msg, word))
      fatalInvalid("Invalid Message Format");
    if (strcmp(word, CMD_DATA_ACK) == 0) {
      onDataAck(r, msg);
    } else if (strcmp(word, CMD_PREPARE_ACK) == 0) {
      onPrepareAck(r);
    } else if (strcmp(word, CMD_START_ACK) == 0) {
      onStartAck(r);
    } else if (strcmp(word, CMD_LATENCY_ACK) == 0) {
      onLatencyAck(r, msg);
    } else if (strcmp(word, CMD_READY_ACK) == 0) {
      Next n = onReadyAck(r, msg);
      if (n == Next::End)
        break;
      if (n == Next::BadAlgorithm) {
        fprintf(stderr, "ERROR[%s, %d]: Invalid algorithm: %s\n", __func__, __LINE__, args.algorithm);
        break;
      }
    } else if (strcmp(word, CMD_END_ACK) == 0) {
      break;
    } else {
      fprintf(stderr, "ERROR[%s, %d]: Invalid Command: %s\n", __func__, __LINE__, msg);
      break;
    }
  }
  return 0;
}

}  // namespace speedsvc
