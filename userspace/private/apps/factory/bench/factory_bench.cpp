// factory's figures: GETSWV requests per second as the test station works (one request per
// connection) and over one connection, beside a raw TCP ping-pong in the same namespace; the
// service's private memory (RssAnon) after the load.
#include "qvnboard_sim.h"
#include "testbed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

using namespace orvtest;

namespace {

// The monotonic clock is used so that a change of the system time cannot distort a rate.
double nowS()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Runs fn with this thread in the namespace (sockets made there stay there).
template <class F> auto inNs(const NetNs &ns, F fn)
{
  int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  setns(target, CLONE_NEWNET);
  // The result is kept while the thread switches back, so fn must return a value.
  auto r = fn();
  setns(self, CLONE_NEWNET);
  close(self);
  close(target);
  return r;
}

int connectTo(const NetNs &ns, int port)
{
  return inNs(ns, [&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&a, sizeof(a)) != 0) {
      close(fd);
      return -1;
    }
    int one = 1;
    // Small requests go out at once and do not wait for earlier data to be acknowledged, which
    // would otherwise colour the figures.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
  });
}

bool ask(int fd, const char *req, size_t len)
{
  char buf[256];
  if (write(fd, req, len) != (ssize_t)len)
    return false;
  // One read is taken as the whole reply, and the newline at its end is the proof. A reply that
  // came in pieces or filled the buffer without a newline counts as a failure.
  ssize_t n = read(fd, buf, sizeof(buf));
  return n > 0 && buf[n - 1] == '\n';
}

// Requests per second: n connections with one request each, or one connection with n.
double rate(const NetNs &ns, int port, int n, bool perConnection)
{
  const char req[] = "GETSWV\n";
  // The clock starts before the first connect, so connection setup is part of the figure in both
  // modes.
  double t0 = nowS();
  int fd = perConnection ? -1 : connectTo(ns, port);
  for (int i = 0; i < n; i++) {
    if (perConnection)
      fd = connectTo(ns, port);
    // One failed request spoils the whole run: -1 is returned and not a rate over fewer requests.
    if (fd < 0 || !ask(fd, req, sizeof(req) - 1))
      return -1;
    if (perConnection) {
      close(fd);
      fd = -1;
    }
  }
  if (fd >= 0)
    close(fd);
  return n / (nowS() - t0);
}

// The reference: a server that answers each read with the same reply, one client at a time.
void rawServer(const NetNs &ns, int port, int *listening)
{
  int l = inNs(ns, [&] {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (struct sockaddr *)&a, sizeof(a));
    listen(s, 5);
    return s;
  });
  *listening = l;
  for (;;) {
    // Blocks until a client comes. It fails once main() shuts the listener down, and that ends the
    // thread.
    int c = accept(l, nullptr, nullptr);
    if (c < 0)
      return;
    char buf[8192];
    ssize_t n;
    while ((n = read(c, buf, sizeof(buf) - 1)) > 0)
      if (write(c, "1.0.0\n", 6) != 6)
        break;
    close(c);
  }
}

std::string statusField(pid_t pid, const char *field)
{
  std::string s = readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = s.find(std::string(field) + ":");
  if (at == std::string::npos)
    return "?";
  size_t end = s.find('\n', at);
  // Skips the name and its colon, then the blanks before the value: a line "RssAnon:", a tab and
  // "400 kB" gives "400 kB". A field that is not there gives "?".
  std::string v = s.substr(at + strlen(field) + 1, end - at - strlen(field) - 1);
  return v.substr(v.find_first_not_of(" \t"));
}

}  // namespace

int main()
{
  if (!canUseNetns()) {
    printf("factory: skipped: %s\n", netnsSkipReason());
    return 0;
  }
  TestBed bed(readFile(sourcePath("etc/defaults.json")));
  NetNs ns("orvfb");
  if (!bed.start() || !ns.ok() || !qvnboard_sim::enable()) {
    printf("factory: the test bed did not start\n");
    return 1;
  }
  auto daemon = bed.run("factory", {"-m", "0"}, &ns);
  bool up = false;
  for (int i = 0; i < 500 && !up; i++) {
    int fd = connectTo(ns, 9901);
    if (fd >= 0) {
      up = ask(fd, "GETSWV\n", 7);
      close(fd);
    }
    if (!up)
      usleep(10000);
  }
  if (!up) {
    printf("factory: the service did not answer\n%s\n", daemon->err().c_str());
    return 1;
  }
  int rawListen = -1;
  std::thread raw(rawServer, std::cref(ns), 9902, &rawListen);
  while (rawListen < 0)
    usleep(1000);
  printf("rss before the load: RssAnon %s, VmRSS %s\n", statusField(daemon->pid(), "RssAnon").c_str(),
         statusField(daemon->pid(), "VmRSS").c_str());
  const int n = 5000;
  for (bool perConnection : {true, false}) {
    double f = rate(ns, 9901, n, perConnection), r = rate(ns, 9902, n, perConnection);
    printf("GETSWV %s: %.0f requests/s (raw TCP ping-pong %.0f/s, %.1fx)\n",
           perConnection ? "one request per connection" : "over one connection", f, r, f > 0 ? r / f : 0);
  }
  printf("private memory after %d requests: RssAnon %s (goal below 512 kB), VmRSS %s\n", 2 * n,
         statusField(daemon->pid(), "RssAnon").c_str(), statusField(daemon->pid(), "VmRSS").c_str());
  shutdown(rawListen, SHUT_RDWR);
  close(rawListen);
  raw.join();
  daemon->stop();
  return 0;
}
