// The DNS test namespace: servers, addresses and the program run inside it.
#include "dnslab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dnsmsg.h"

namespace azltest {

// Builds a private network namespace in which azonslookup, dnsmasq and scripted UDP responders
// meet on loopback addresses, and tears down what it put under /etc/netns. DnsLab comes first,
// since the servers are started inside its namespace and dnsmasq keeps its files in its root
// directory. Set-up failures are not thrown but leave ok() false, so callers check it before going
// on. Programs enter the namespace through "ip netns exec", while a scripted responder opens its
// socket there and serves it from a thread of the test process.
DnsLab::DnsLab() : ns_("azl"), root_("azonslookup")
{
  if (!ns_.ok() || root_.path().empty())
    return;
  std::string addrs;
  for (const char *a : {kDnsmasq1, kDnsmasq2, kScripted1, kScripted2, kDead})
    addrs += std::string("ip addr add ") + a + "/32 dev lo && ";
  if (ns_.run(addrs + "true") != 0)
    return;
  // ip netns exec lays these over /etc/hosts and /etc/resolv.conf, so that
  // the system's host lookups inside the namespace stay inside it.
  etcDir_ = "/etc/netns/" + ns_.name();
  if (orvtest::sh("mkdir -p " + etcDir_) != 0)
    return;
  orvtest::writeFile(etcDir_ + "/hosts", "127.0.0.1 localhost\n" + std::string(kDnsmasq1) + " " + kServerName + "\n");
  orvtest::writeFile(etcDir_ + "/resolv.conf",
                     std::string("nameserver ") + kDead + "\noptions timeout:1 attempts:1\n");
  ok_ = orvtest::sh("mkdir -p " + root_.path() + "/var") == 0;
}

DnsLab::~DnsLab()
{
  // The directory lies outside the temporary root and needs its own removal. It is empty as a
  // string when the constructor stopped before naming it.
  if (!etcDir_.empty())
    orvtest::sh("rm -rf '" + etcDir_ + "'");
}

void DnsLab::writeDnsinfo(const std::string &content) const
{
  orvtest::writeFile(root_.path() + "/var/dnsinfo.conf", content);
}

RunResult DnsLab::run(const std::vector<std::string> &args, int timeoutMs) const
{
  // "ip netns exec" replaces itself with the program, so the status waited for is the one
  // azonslookup ends with.
  std::vector<std::string> argv = {"/usr/bin/env", "ip", "netns", "exec", ns_.name(), orvtest::binPath("azonslookup")};
  argv.insert(argv.end(), args.begin(), args.end());
  orvtest::Process p;
  RunResult r;
  if (!p.start(argv, {"ORV_ROOT=" + root_.path()}))
    return r;
  r.status = p.wait(timeoutMs);
  // With no exit status to report, the child is stopped first, and the output gathered so far is
  // still handed back.
  if (r.status == -1)
    p.stop();
  r.out = p.out();
  r.err = p.err();
  return r;
}

bool DnsLab::rejectQueries(const std::string &host, unsigned qtype, const std::string &addr) const
{
  unsigned char name[300];
  // A host that cannot be encoded gives a negative length and no rule, since the length decides
  // where the query type lies.
  int len = ChangetoDnsNameFormat(name, sizeof(name), host.c_str());
  if (len < 0)
    return false;
  // The query type sits behind the UDP header, the DNS header and the name.
  unsigned bit = (8 + DNS_HEADER_LEN + (unsigned)len + 1) * 8;
  // For a len of 15 the type starts at bit (8 + 12 + 15 + 1) * 8 = 288 of the transport header,
  // and 16 bits are compared there. Adding a table or chain that exists is no error in nft, so
  // repeated calls pile up rules.
  std::string rules = "add table inet azl\n"
                      "add chain inet azl input { type filter hook input priority 0; }\n"
                      "add rule inet azl input ip daddr " +
                      addr + " udp dport 53 @th," + std::to_string(bit) + ",16 " + std::to_string(qtype) + " reject\n";
  std::string file = root_.path() + "/rules.nft";
  orvtest::writeFile(file, rules);
  return ns_.run("nft -f " + file) == 0;
}

Dnsmasq::Dnsmasq(const DnsLab &lab, const std::string &hosts, const std::vector<std::string> &options)
{
  std::string hostsPath = lab.root() + "/hosts";
  logPath_ = lab.root() + "/dnsmasq.log";
  // Written before the start, because dnsmasq reads its hosts file when it comes up.
  orvtest::writeFile(hostsPath, hosts);
  // The empty configuration, --no-resolv and --no-hosts keep the machine's own settings out of the
  // answers. --log-queries writes the lines that queries() counts.
  std::vector<std::string> argv = {"/usr/bin/env",
                                   "ip",
                                   "netns",
                                   "exec",
                                   lab.ns().name(),
                                   "dnsmasq",
                                   "--keep-in-foreground",
                                   "--conf-file=/dev/null",
                                   "--port=53",
                                   std::string("--listen-address=") + kDnsmasq1 + "," + kDnsmasq2,
                                   "--bind-interfaces",
                                   "--no-resolv",
                                   "--no-hosts",
                                   "--no-poll",
                                   "--addn-hosts=" + hostsPath,
                                   "--user=root",
                                   "--group=root",
                                   "--pid-file=",
                                   "--log-queries",
                                   "--log-facility=" + logPath_};
  argv.insert(argv.end(), options.begin(), options.end());
  if (!proc_.start(argv))
    return;
  // A started process may not be listening yet, so this waits up to 10 seconds for both addresses
  // to appear. The space after ":53" keeps a port such as 530 from matching.
  ok_ = orvtest::eventually(
      [&] {
        return lab.ns().run(std::string("ss -lnu | grep -q '") + kDnsmasq1 + ":53 ' && ss -lnu | grep -q '" +
                            kDnsmasq2 + ":53 '") == 0;
      },
      10000);
}

int Dnsmasq::queries(const std::string &type, const std::string &name) const
{
  std::string text = log();
  // The closing bracket keeps "A" from matching "AAAA", and the final space keeps a name from
  // matching a longer one that begins with it.
  std::string needle = "query[" + type + "] " + name + " ";
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    n++;
  return n;
}

ScriptedServer::ScriptedServer(const DnsLab &lab, const std::string &addr, Handler handler)
    : handler_(std::move(handler))
{
  // A socket belongs to the namespace it was made in: make it from a thread
  // that has entered the lab's namespace, then serve it from here.
  std::thread maker([&] {
    int nsfd = open(("/var/run/netns/" + lab.ns().name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0)
      return;
    if (setns(nsfd, CLONE_NEWNET) == 0) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in sa = {};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(53);
      inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
      // fd_ is set after a successful bind and not before, so ok() means the address is really
      // held.
      if (fd >= 0 && bind(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0)
        fd_ = fd;
      else if (fd >= 0)
        close(fd);
    }
    close(nsfd);
  });
  // Joining first makes fd_ final before it is read, and ends the use of the references the thread
  // captured.
  maker.join();
  if (fd_ >= 0)
    thread_ = std::thread(&ScriptedServer::serve, this);
}

ScriptedServer::~ScriptedServer()
{
  // The loop sees the flag within one 20 ms poll once it is idle. The socket is closed after the
  // join, so the thread cannot use a closed descriptor.
  stop_ = true;
  if (thread_.joinable())
    thread_.join();
  if (fd_ >= 0)
    close(fd_);
}

std::vector<std::string> ScriptedServer::queries() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_;
}

void ScriptedServer::serve()
{
  // Larger than a UDP payload can be, so no query is cut.
  std::vector<unsigned char> buf(65536);
  while (!stop_) {
    struct pollfd pfd = {fd_, POLLIN, 0};
    if (poll(&pfd, 1, 20) <= 0)
      continue;
    struct sockaddr_in from = {};
    socklen_t fromLen = sizeof(from);
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, (struct sockaddr *)&from, &fromLen);
    if (n < 0)
      continue;
    std::string query((const char *)buf.data(), (size_t)n);
    {
      // Recorded before the answer goes out, so a test that has seen the program finish on a reply
      // finds the query here. The handler runs outside the lock.
      std::lock_guard<std::mutex> lock(mutex_);
      queries_.push_back(query);
    }
    for (const std::string &reply : handler_(query))
      sendto(fd_, reply.data(), reply.size(), 0, (struct sockaddr *)&from, fromLen);
  }
}

}  // namespace azltest
