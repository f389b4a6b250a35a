// The server: one client at a time, each served to the end of its
// connection; the lock file says while one is.
#include "speedsvc.h"

#include "control.h"
#include "fapctl.h"
#include "orv_root.h"
#include "protocol.h"
#include "starttest.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace speedsvc {

namespace {

struct Connection {
  int sock;
  struct sockaddr_in peer;  // the client's control address
  uint16_t udpPort;         // configured: 0 lets the system choose
};

// Connection state kept across messages.
struct Session {
  OrvFd udp;
  struct sockaddr_in clientUdp = {};
  uint32_t ownAddr = 0;  // local address of the control connection
  uint16_t ownUdpPort = 0;
  TestParams params;
  uint32_t mode = 0;
  bool engineOn = false;
  uint64_t waitSec = kWaitSec;
};

void sendOrDie(bool sent, const char *what)
{
  if (!sent)
    fatal(what);
}

// DATA: open the UDP socket, tell the client where it is, and take the
// client's UDP address from its SPEED datagram.
void handleData(const Connection &c, Session &s)
{
  s.udp.reset();  // a repeated DATA replaces the socket (a second bind would fail)
  s.udp.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.udp.ok())
    fatal("Failed to create socket");
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(c.udpPort);
  if (bind(s.udp.get(), (struct sockaddr *)&a, sizeof(a)) != 0)
    fatal("Failed to bind server socket");
  struct sockaddr_in local = {};
  socklen_t len = sizeof(local);
  if (getsockname(c.sock, (struct sockaddr *)&local, &len) != 0)
    fatal("Could not getsockname");
  s.ownAddr = local.sin_addr.s_addr;
  len = sizeof(a);
  if (getsockname(s.udp.get(), (struct sockaddr *)&a, &len) != 0)
    fatal("Could not getsockname");
  s.ownUdpPort = ntohs(a.sin_port);
  char text[16];
  addrText(s.ownAddr, text);
  printf("Server UDP Socket: %s:%u\n", text, s.ownUdpPort);
  sendOrDie(sendMessage(c.sock, CMD_DATA_ACK_FMT, text, s.ownUdpPort), "Failed to send bytes to client");

  // Only the connected client's host may name the flow's destination:
  // a datagram from elsewhere is not taken, so no one else can aim the
  // server's traffic at a third party.
  char dgram[kMsgSize];
  struct sockaddr_in from;
  uint64_t end = monotonicMs() + kWaitSec * 1000;
  for (;;) {
    uint64_t now = monotonicMs();
    int r = recvDatagram(s.udp.get(), dgram, &from, now >= end ? 0 : (int)(end - now));
    if (r == 0 || r == -1) {
      if (r == 0)
        errno = ETIMEDOUT;
      fatal("UDP Recv Timeout");
    }
    if (r == -2)
      fatal("Failed to receive UDP message");
    if (from.sin_addr.s_addr == c.peer.sin_addr.s_addr)
      break;
  }
  s.clientUdp = from;
  addrText(from.sin_addr.s_addr, text);
  printf("Client UDP Socket: %s:%u\n", text, ntohs(from.sin_port));
  char word[kWordSize];
  if (!proto_firstWord(dgram, word) || strcmp(word, CMD_SPEED) != 0)
    fatalInvalid("Invalid UDP Command");
  char ack[kMsgSize];
  int n = proto_format(ack, CMD_SPEED_ACK_FMT, kServerRunId);
  ssize_t sent = sendto(s.udp.get(), ack, (size_t)n, 0, (struct sockaddr *)&from, sizeof(from));
  if (sent < 0)
    fatal("Failed to send bytes to client");
  if (sent != n)
    fatal("Mismatch in number of sent bytes");
}

void handlePrepare(const Connection &c, Session &s, const char *msg)
{
  uint32_t v[6];
  if (!proto_numbers(msg, v, 6))
    fatalInvalid("PREPARE");
  // v[0] is the run id, never checked
  s.mode = v[1];
  s.params.packetCount = v[2];
  s.params.packetLength = v[3];
  s.params.rate = v[4];
  s.params.duration = v[5];
  if (fapCtlPerf_enable() != 0)
    fatal("fapCtlPerf_enable");
  s.engineOn = true;
  uint32_t clientAddr = s.clientUdp.sin_addr.s_addr;
  uint16_t clientPort = ntohs(s.clientUdp.sin_port);
  if (fapCtlPerf_rxConfig(clientAddr, clientPort, s.ownAddr, s.ownUdpPort) != 0)
    fatal("fapCtlPerf_rxConfig");
  if (fapCtlPerf_txConfig(s.ownAddr, s.ownUdpPort, clientAddr, clientPort) != 0)
    fatal("fapCtlPerf_txConfig");
  sendOrDie(sendMessage(c.sock, CMD_PREPARE_ACK_FMT), "PREPARE_ACK");
}

void handleStart(const Connection &c, Session &s)
{
  sendOrDie(sendMessage(c.sock, CMD_START_ACK_FMT), "START_ACK");
  int64_t t = __startTest(s.udp.get(), &s.clientUdp, s.params, mode_serverSends(s.mode));
  if (t < 0)
    fatal("__startTest");
  s.waitSec = (uint64_t)t + kWaitSec;
}

void handleLatency(const Connection &c, const char *msg)
{
  fapCtlPerfResults_t r;
  if (fapCtlPerf_getResults(&r) != 0)
    fatal("fapCtlPerf_getResults");
  uint32_t clock;
  if (!proto_numbers(msg, &clock, 1))
    fatalInvalid("LATENCY");
  sendOrDie(sendMessage(c.sock, CMD_LATENCY_ACK_FMT, clock, (unsigned)r.running), "LATENCY_ACK");
}

void handleReady(const Connection &c, Session &s)
{
  fapCtlPerfResults_t r;
  if (fapCtlPerf_getResults(&r) != 0)
    fatal("fapCtlPerf_getResults");
  if (fapCtlPerf_disable() != 0)
    fatal("fapCtlPerf_disable");
  s.engineOn = false;
  sendOrDie(sendMessage(c.sock, CMD_READY_ACK_FMT, kServerRunId, r.rxPackets, r.rxBytes), "READY_ACK");
  s.waitSec = kWaitSec;
}

}  // namespace

void handleClient(int sock, const struct sockaddr_in &peer, uint16_t udpPort)
{
  Connection c = {sock, peer, udpPort};
  Session s;
  char msg[kMsgSize];
  char word[kWordSize];
  for (;;) {
    if (__recvMessage(sock, msg, s.waitSec) < 0) {
      fprintf(stderr, "ERROR[%s, %d]: Could not receive Message from Client\n", __func__, __LINE__);
      break;
    }
    if (!proto_firstWord(msg, word))
      fatalInvalid("Invalid Message Format");
    if (strcmp(word, CMD_DATA) == 0) {
      handleData(c, s);
    } else if (strcmp(word, CMD_PREPARE) == 0) {
      handlePrepare(c, s, msg);
    } else if (strcmp(word, CMD_START) == 0) {
      handleStart(c, s);
    } else if (strcmp(word, CMD_LATENCY) == 0) {
      handleLatency(c, msg);
    } else if (strcmp(word, CMD_READY) == 0) {
      handleReady(c, s);
    } else if (strcmp(word, CMD_END) == 0) {
      sendOrDie(sendMessage(sock, CMD_END_ACK_FMT, kServerRunId), "END_ACK");
      break;
    } else {
      fprintf(stderr, "ERROR[%s, %d]: Invalid Command: %s\n", __func__, __LINE__, msg);
      break;
    }
  }
  // A client that leaves mid-test must not leave the engine sending at it.
  if (s.engineOn && fapCtlPerf_disable() != 0)
    fatal("fapCtlPerf_disable");
  close(sock);
}

namespace {

// The lock file while it says a client is served: removed on every way out of the program
// (a fatal error, a signal), or the next reader would wait for a client that is gone.
char g_heldLock[ORV_PATH_MAX];
volatile sig_atomic_t g_lockHeld = 0;

void dropHeldLock()
{
  if (g_lockHeld) {
    g_lockHeld = 0;
    unlink(g_heldLock);
  }
}

void onFatalSignal(int sig)
{
  dropHeldLock();
  signal(sig, SIG_DFL);
  raise(sig);
}

void guardLockFile()
{
  static bool done = false;
  if (done)
    return;
  done = true;
  atexit(dropHeldLock);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
    signal(sig, onFatalSignal);
}

// Created without following a link: a link planted where the lock file goes must not have
// the server write through it. A file left by an earlier run is reused only when it is a
// plain file of ours with no other name.
int openLock(const char *path)
{
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0 || errno != EEXIST)
    return fd;
  fd = open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  if (ftruncate(fd, 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void writeLock(const char *lockFile, const char *line)
{
  char path[ORV_PATH_MAX];
  if (!orvRoot_path(lockFile, path, sizeof(path))) {
    errno = ENAMETOOLONG;
    fatal("fopen");
  }
  guardLockFile();
  int fd = openLock(path);
  if (fd < 0)
    fatal("fopen");
  snprintf(g_heldLock, sizeof(g_heldLock), "%s", path);
  g_lockHeld = 1;
  FILE *f = fdopen(fd, "w");
  if (f == nullptr) {
    close(fd);
    fatal("fopen");
  }
  fputs(line, f);
  if (fclose(f) != 0)
    fatal("fclose");
}

void removeLock(const char *lockFile)
{
  char path[ORV_PATH_MAX];
  if (!orvRoot_path(lockFile, path, sizeof(path))) {
    errno = ENAMETOOLONG;
    fatal("remove");
  }
  g_lockHeld = 0;
  if (remove(path) != 0)
    fatal("remove");
}

// Errors that belong to one pending connection, not to the listening socket.
bool acceptAgain(int err)
{
  switch (err) {
  case EINTR:
  case ECONNABORTED:
  case EPROTO:
  case ENETDOWN:
  case ENOPROTOOPT:
  case EHOSTDOWN:
  case ENONET:
  case EHOSTUNREACH:
  case EOPNOTSUPP:
  case ENETUNREACH: return true;
  default: return false;
  }
}

}  // namespace

int server(uint16_t tcpPort, uint16_t udpPort, const char *lockFile)
{
  OrvFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.ok())
    fatal("Failed to create socket");
  int on = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(tcpPort);
  if (bind(listener.get(), (struct sockaddr *)&a, sizeof(a)) != 0)
    fatal("Failed to bind the server socket");
  if (listen(listener.get(), 5) != 0)
    fatal("Failed to listen on server socket");

  for (;;) {
    struct sockaddr_in peer = {};
    socklen_t len = sizeof(peer);
    int sock = accept4(listener.get(), (struct sockaddr *)&peer, &len, SOCK_CLOEXEC);
    if (sock < 0) {
      if (acceptAgain(errno))
        continue;
      fatal("Failed to accept client connection");
    }
    char text[16], line[64];
    addrText(peer.sin_addr.s_addr, text);
    snprintf(line, sizeof(line), "Client connected: %s:%u\n", text, ntohs(peer.sin_port));
    if (lockFile != nullptr)
      writeLock(lockFile, line);
    fputs(line, stdout);
    handleClient(sock, peer, udpPort);
    printf("Client disconnected: %s:%u\n", text, ntohs(peer.sin_port));
    if (lockFile != nullptr)
      removeLock(lockFile);
  }
}

}  // namespace speedsvc
