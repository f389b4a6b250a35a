// Scripted peers: plain sockets with time-outs on every wait.
#include "peer.h"

#include "process.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

namespace sptest {

// Gives the tests a private network and small socket peers that talk to the program under test.
// enterOwnNetns has to run before sockets are opened or programs started, since both belong to the
// namespace in force when they are made. Conn owns one TCP stream and keeps bytes read past a line
// in pending_, which readLine and closedByPeer share. Listener and Udp bind to a port the kernel
// picks and report it through port().
bool enterOwnNetns(std::string *why)
{
  if (geteuid() != 0) {
    *why = "needs root: network namespaces and the engine's raw sockets";
    return false;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
    return false;
  }
  if (orvtest::sh("ip link set lo up") != 0) {
    *why = "cannot bring lo up";
    return false;
  }
  return true;
}

Conn::~Conn() { close(); }

Conn &Conn::operator=(Conn &&o) noexcept
{
  if (this != &o) {
    close();
    fd_ = o.fd_;
    pending_ = std::move(o.pending_);
    // Ownership has moved: o's destructor must not close the descriptor again.
    o.fd_ = -1;
  }
  return *this;
}

void Conn::close()
{
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

bool Conn::send(const std::string &bytes) const
{
  // With MSG_NOSIGNAL, writing to a peer that has gone fails with EPIPE instead of killing the
  // test with SIGPIPE.
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
}

// Serves lines from pending_ first and reads the socket only when no line feed is there. The
// deadline is set once, so bytes that trickle in do not extend the wait.
std::string Conn::readLine(int timeoutMs)
{
  uint64_t end = orvtest::nowMs() + (uint64_t)timeoutMs;
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl + 1);
      pending_.erase(0, nl + 1);
      return line;
    }
    uint64_t now = orvtest::nowMs();
    if (now >= end || fd_ < 0)
      return "";
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, (int)(end - now)) <= 0)
      return "";
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0)
      return "";
    pending_.append(buf, (size_t)n);
  }
}

bool Conn::closedByPeer(int timeoutMs)
{
  uint64_t end = orvtest::nowMs() + (uint64_t)timeoutMs;
  for (;;) {
    uint64_t now = orvtest::nowMs();
    if (now >= end)
      return false;
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, (int)(end - now)) <= 0)
      return false;
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0)
      return true;
    // Kept for readLine, so a test can wait for the close first and then see whether a reply came
    // before it.
    pending_.append(buf, (size_t)n);
  }
}

static struct sockaddr_in inAddr(const char *addr, uint16_t port)
{
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(addr);
  a.sin_port = htons(port);
  return a;
}

static uint16_t localPort(int fd)
{
  struct sockaddr_in a = {};
  socklen_t l = sizeof(a);
  getsockname(fd, (struct sockaddr *)&a, &l);
  return ntohs(a.sin_port);
}

Listener::Listener(const char *addr)
{
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = inAddr(addr, 0);
  // With port 0 the kernel picks a free port at bind, so the number must be read back; port_ stays
  // 0 when bind or listen fails.
  if (bind(fd_, (struct sockaddr *)&a, sizeof(a)) == 0 && listen(fd_, 5) == 0)
    port_ = localPort(fd_);
}

Listener::~Listener()
{
  if (fd_ >= 0)
    ::close(fd_);
}

Conn Listener::accept(int timeoutMs)
{
  struct pollfd p = {fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0)
    return Conn();
  return Conn(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

bool Listener::anyConnection(int timeoutMs) { return accept(timeoutMs).ok(); }

Conn connectTo(uint16_t port, int timeoutMs)
{
  uint64_t end = orvtest::nowMs() + (uint64_t)timeoutMs;
  do {
    // Each attempt takes a new socket, because the state of one whose connect failed is
    // unspecified.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = inAddr("127.0.0.1", port);
    if (connect(fd, (struct sockaddr *)&a, sizeof(a)) == 0)
      return Conn(fd);
    ::close(fd);
    orvtest::sleepMs(20);
  } while (orvtest::nowMs() < end);
  return Conn();
}

uint16_t freeTcpPort()
{
  // l closes on return, which leaves the port free for the caller to hand to a server.
  Listener l;
  return l.port();
}

Udp::Udp(const char *addr, int rcvbuf)
{
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The FORCE form may exceed the system's rmem_max limit, which needs CAP_NET_ADMIN.
  if (rcvbuf)
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf));
  struct sockaddr_in a = inAddr(addr, 0);
  if (bind(fd_, (struct sockaddr *)&a, sizeof(a)) == 0)
    port_ = localPort(fd_);
}

Udp::~Udp()
{
  if (fd_ >= 0)
    ::close(fd_);
}

bool Udp::sendTo(const struct sockaddr_in &to, const std::string &data) const
{
  return sendto(fd_, data.data(), data.size(), 0, (const struct sockaddr *)&to, sizeof(to)) == (ssize_t)data.size();
}

bool Udp::sendTo(const char *addr, uint16_t port, const std::string &data) const
{
  return sendTo(inAddr(addr, port), data);
}

bool Udp::recv(Datagram *d, int timeoutMs) const
{
  struct pollfd p = {fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0)
    return false;
  char buf[65536];
  socklen_t l = sizeof(d->from);
  ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, (struct sockaddr *)&d->from, &l);
  if (n < 0)
    return false;
  d->data.assign(buf, (size_t)n);
  return true;
}

std::vector<Datagram> Udp::drain(int quietMs) const
{
  std::vector<Datagram> out;
  Datagram d;
  // quietMs starts again with each datagram, so it bounds the gap and not the total time.
  while (recv(&d, quietMs))
    out.push_back(d);
  return out;
}

std::string flowDatagram(size_t len)
{
  std::string d(len, '\0');
  const char tag[4] = {'f', 'a', 'p', 'f'};
  memcpy(&d[0], tag, len < 4 ? len : 4);
  return d;
}

uint32_t word(const std::string &data, int i)
{
  uint32_t w = 0;
  if (data.size() >= (size_t)(i + 1) * 4)
    memcpy(&w, data.data() + i * 4, 4);
  return ntohl(w);
}

uint32_t field(const std::string &line, int index)
{
  std::istringstream in(line);
  std::string w;
  for (int i = 0; i <= index && in >> w; i++) {
  }
  return (uint32_t)strtoul(w.c_str(), nullptr, 10);
}

}  // namespace sptest
