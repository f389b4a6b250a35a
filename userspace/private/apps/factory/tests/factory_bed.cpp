#include "factory_bed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace factorytest {

FactoryBed::FactoryBed(const std::string &defaults, bool simulatedBoard)
    : bed(defaults.empty() ? orvtest::readFile(orvtest::sourcePath("etc/defaults.json")) : defaults)
{
  if (simulatedBoard) {
    std::string setting = bed.path(BOARD_SIM_SETTING);
    orvtest::sh("mkdir -p '" + setting.substr(0, setting.rfind('/')) + "'");
    if (!orvtest::writeFile(setting, ""))
      ADD_FAILURE() << "cannot write " << setting;
  }
}

FactoryBed::~FactoryBed()
{
  // The service is stopped before its output is read, so that findings reported at its exit are
  // included.
  if (daemon && daemon->running())
    daemon->stop(2000);
  // Under the sanitizers the service's own findings show in its output.
  std::string out = log();
  if (out.find("Sanitizer") != std::string::npos || out.find("runtime error:") != std::string::npos)
    ADD_FAILURE() << "factory reported an error:\n" << out;
}

bool FactoryBed::start(const std::vector<std::string> &args, bool waitListening)
{
  if (!ns.ok() || !startPivd())
    return false;
  std::string bin = orvtest::binPath("");
  bin.pop_back();
  const char *path = getenv("PATH");
  daemon = bed.run("factory", args, &ns, {"PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin")});
  if (!daemon)
    return false;
  return !waitListening ||
         (orvtest::eventually([&] { return listening() || !daemon->running(); }, 10000) && listening());
}

bool FactoryBed::listening()
{
  if (!daemon || !daemon->running())
    return false;
  // The process's own view of the network: its namespace's sockets.
  for (const char *f : {"tcp", "tcp6"}) {
    std::string text = orvtest::readFile("/proc/" + std::to_string(daemon->pid()) + "/net/" + f);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      char local[64], remote[64], state[8];
      // A table row begins like "0: 0100007F:26AD 00000000:0000 0A". The heading line has no
      // leading number and fails the match. 26AD is 9901 in hexadecimal and state 0A is a
      // listening socket. Both tables are read because an IPv6 listener appears only in tcp6.
      if (sscanf(line.c_str(), "%*d: %63s %63s %7s", local, remote, state) == 3) {
        const char *colon = strrchr(local, ':');
        if (colon && strcmp(colon + 1, "26AD") == 0 && strcmp(state, "0A") == 0)
          return true;
      }
    }
  }
  return false;
}

bool FactoryBed::waitForLog(const std::string &text, int timeoutMs) const
{
  return orvtest::eventually([&] { return log().find(text) != std::string::npos; }, timeoutMs);
}

int FactoryBed::connect()
{
  int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  int fd = -1;
  if (self >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0) {
    // The socket belongs to the namespace it was made in, whatever this thread does next.
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // setns moves only the calling thread, and it has to go back before anything else is opened.
    // The connect below still reaches the service's namespace through the socket.
    setns(self, CLONE_NEWNET);
  }
  if (self >= 0)
    close(self);
  if (target >= 0)
    close(target);
  if (fd < 0)
    return -1;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(9901);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, (struct sockaddr *)&a, sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Empty bytes send nothing and only wait, which lets a test collect a late reply or see the
// connection close. The time-out covers the whole reply and not each read. Whatever arrived before
// a time-out or a close is returned as it is, and the markers appear only when nothing came.
std::string FactoryBed::ask(int fd, const std::string &bytes, int timeoutMs)
{
  if (!bytes.empty() && send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != (ssize_t)bytes.size())
    return "<send failed>";
  std::string out;
  uint64_t end = orvtest::nowMs() + (uint64_t)timeoutMs;
  while (out.empty() || out.back() != '\n') {
    int left = (int)(end - orvtest::nowMs());
    struct pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0)
      return out.empty() ? "<timeout>" : out;
    char buf[8192];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0)
      return out.empty() ? "<closed>" : out;
    out.append(buf, (size_t)n);
  }
  return out;
}

std::string FactoryBed::request(const std::string &line)
{
  int fd = connect();
  if (fd < 0)
    return "<refused>";
  std::string r = ask(fd, line);
  close(fd);
  return r;
}

std::vector<std::string> FactoryBed::runs(const std::string &tool) const
{
  std::vector<std::string> out;
  std::istringstream in(orvtest::readFile(bed.path("/var/tools/" + tool + ".log")));
  std::string line;
  while (std::getline(in, line))
    out.push_back(line);
  return out;
}

void FactoryBed::tool(const std::string &name, const std::string &suffix, const char *content)
{
  orvtest::sh("mkdir -p '" + bed.path("/var/tools") + "'");
  std::string p = bed.path("/var/tools/" + name + suffix);
  if (content)
    orvtest::writeFile(p, content);
  else
    unlink(p.c_str());
}

OrvRet FactoryBed::setFactory(const std::string &field, const std::string &value)
{
  OrvRet r = bed.setField(MDMOID_FACTORY, orvtest::iid(), field, value);
  // Saving makes the value survive a restart of the framework; a field that could not be set is
  // not followed by a save.
  return r == ORVRET_SUCCESS ? bed.save() : r;
}

std::vector<std::string> childrenOf(pid_t pid)
{
  std::vector<std::string> out;
  std::istringstream in(orvtest::readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                                          "/children"));
  std::string c;
  while (in >> c) {
    std::string stat = orvtest::readFile("/proc/" + c + "/stat");
    size_t rp = stat.rfind(')');
    out.push_back(c + " " + (rp != std::string::npos && rp + 2 < stat.size() ? stat.substr(rp + 2, 1) : "?"));
  }
  return out;
}

}  // namespace factorytest
