// Test support: network namespaces made and removed by a test.
#pragma once

#include <string>

namespace orvtest {

// True when this process may create network namespaces (root with CAP_SYS_ADMIN).
bool canUseNetns();
// The reason to give GTEST_SKIP() when canUseNetns() is false.
const char *netnsSkipReason();
// True when the named program is on PATH.
bool haveProgram(const std::string &name);

// A network namespace with a unique name; loopback is brought up. Deleted,
// with every process still inside it killed, on destruction.
class NetNs {
public:
  explicit NetNs(const std::string &prefix = "orvt");
  ~NetNs();
  NetNs(const NetNs &) = delete;
  NetNs &operator=(const NetNs &) = delete;
  bool ok() const { return ok_; }
  const std::string &name() const { return name_; }
  // "ip netns exec <name> " to put in front of a command line.
  std::string exec() const { return "ip netns exec " + name_ + " "; }
  // Runs a shell command line inside the namespace; returns its status.
  int run(const std::string &cmd, std::string *output = nullptr) const;
  // The hosts file programs run with "ip netns exec" see (/etc/netns/<name>/hosts); removed
  // with the namespace.
  bool setHosts(const std::string &lines) const;

private:
  std::string name_;
  bool ok_ = false;
};

// Joins a and b with a veth pair: ifA in a with addrA (CIDR), ifB in b with addrB. b may be null: the host side.
bool vethPair(const NetNs &a, const std::string &ifA, const std::string &addrA, const NetNs *b, const std::string &ifB,
              const std::string &addrB);

}  // namespace orvtest

namespace orvtest {

// Moves the calling thread into a namespace until destruction: programs it starts, and the
// sockets it opens, are then inside it.
class EnterNetNs {
public:
  explicit EnterNetNs(const NetNs &ns);
  ~EnterNetNs();
  EnterNetNs(const EnterNetNs &) = delete;
  EnterNetNs &operator=(const EnterNetNs &) = delete;
  bool ok() const { return ok_; }

private:
  int home_ = -1;
  bool ok_ = false;
};

}  // namespace orvtest
