// A network namespace with DNS servers in it, for running azonslookup
// against: dnsmasq, scripted responders of the test's own, and addresses
// where nothing answers. Everything stays on the namespace's loopback.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netns.h"
#include "process.h"

namespace azltest {

// Addresses on the namespace's loopback.
constexpr const char *kDnsmasq1 = "127.53.0.1";
constexpr const char *kDnsmasq2 = "127.53.0.2";
constexpr const char *kScripted1 = "127.53.0.5";
constexpr const char *kScripted2 = "127.53.0.6";
constexpr const char *kDead = "127.53.0.9";  // nothing listens: queries are refused at once
// A name the namespace's own hosts file gives kDnsmasq1.
constexpr const char *kServerName = "dns1.lab";

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

class DnsLab {
public:
  DnsLab();
  ~DnsLab();
  DnsLab(const DnsLab &) = delete;
  DnsLab &operator=(const DnsLab &) = delete;
  bool ok() const { return ok_; }
  const orvtest::NetNs &ns() const { return ns_; }
  const std::string &root() const { return root_.path(); }
  // Writes $ORV_ROOT/var/dnsinfo.conf.
  void writeDnsinfo(const std::string &content) const;
  // Runs azonslookup inside the namespace with ORV_ROOT set.
  RunResult run(const std::vector<std::string> &args, int timeoutMs = 60000) const;
  // Rejects (ICMP port unreachable) the queries of type qtype for host sent to addr.
  bool rejectQueries(const std::string &host, unsigned qtype, const std::string &addr) const;

private:
  orvtest::NetNs ns_;
  orvtest::TempDir root_;
  std::string etcDir_;
  bool ok_ = false;
};

// dnsmasq serving a hosts file and CNAMEs on kDnsmasq1 and kDnsmasq2, answering
// only from what it is given.
class Dnsmasq {
public:
  Dnsmasq(const DnsLab &lab, const std::string &hosts, const std::vector<std::string> &options);
  bool ok() const { return ok_; }
  // Queries it logged, as "query[A] name".
  int queries(const std::string &type, const std::string &name) const;
  std::string log() const { return orvtest::readFile(logPath_); }

private:
  orvtest::Process proc_;
  std::string logPath_;
  bool ok_ = false;
};

// A UDP socket on port 53 inside the namespace, answering each query with
// whatever the handler returns (nothing: the query goes unanswered).
class ScriptedServer {
public:
  using Handler = std::function<std::vector<std::string>(const std::string &query)>;
  ScriptedServer(const DnsLab &lab, const std::string &addr, Handler handler);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer &) = delete;
  ScriptedServer &operator=(const ScriptedServer &) = delete;
  bool ok() const { return fd_ >= 0; }
  std::vector<std::string> queries() const;

private:
  void serve();
  int fd_ = -1;
  Handler handler_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> queries_;
  std::thread thread_;
};

}  // namespace azltest
