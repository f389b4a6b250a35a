// Scripted peers for speedsvc's tests: a TCP side that speaks canned
// lines, a UDP socket, and a namespace of the test's own.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace sptest {

// Moves this test process into a new network namespace with lo up, so the
// programs it starts and the engine's sockets see only its traffic.
bool enterOwnNetns(std::string *why);

class Conn {
public:
  explicit Conn(int fd = -1) : fd_(fd) {}
  ~Conn();
  Conn(Conn &&o) noexcept : fd_(o.fd_), pending_(std::move(o.pending_)) { o.fd_ = -1; }
  Conn &operator=(Conn &&o) noexcept;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(const std::string &bytes) const;
  // The next line with its line feed, or "" when none came in time.
  std::string readLine(int timeoutMs = 3000);
  // True when the peer closes (or resets) within the time.
  bool closedByPeer(int timeoutMs = 3000);
  void close();

private:
  int fd_;
  std::string pending_;
};

class Listener {
public:
  explicit Listener(const char *addr = "127.0.0.1");
  ~Listener();
  uint16_t port() const { return port_; }
  Conn accept(int timeoutMs = 5000);
  // True when a connection arrives within the time (and is then dropped).
  bool anyConnection(int timeoutMs);

private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Connects to 127.0.0.1:port, retrying until the server listens.
Conn connectTo(uint16_t port, int timeoutMs = 5000);
// A TCP port nobody listens on right now.
uint16_t freeTcpPort();

struct Datagram {
  std::string data;
  struct sockaddr_in from;
};

class Udp {
public:
  explicit Udp(const char *addr = "127.0.0.1", int rcvbuf = 0);
  ~Udp();
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  bool sendTo(const struct sockaddr_in &to, const std::string &data) const;
  bool sendTo(const char *addr, uint16_t port, const std::string &data) const;
  bool recv(Datagram *d, int timeoutMs = 3000) const;
  // Everything that arrives until the line has been quiet for quietMs.
  std::vector<Datagram> drain(int quietMs = 300) const;

private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A datagram of the engine's flow (first word the flow tag), len bytes.
std::string flowDatagram(size_t len);
// Words of a start packet.
uint32_t word(const std::string &data, int i);
// A number in a message line after the given number of words.
uint32_t field(const std::string &line, int index);

}  // namespace sptest
