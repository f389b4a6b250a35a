// Network labs of the DHCP client tests: dnsmasq in a namespace of its own, the wire seen by
// tcpdump, and the daemon under a real pivd with the test bed playing ovk.
#pragma once

#include "azo/azo_dhcpc.h"
#include "testbed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace dhcplab {

// dnsmasq serving DHCP only on one interface of a namespace.
class Dnsmasq {
public:
  // extra: further dnsmasq options ("--dhcp-option=43,AzoBB-DHCP", ...).
  Dnsmasq(const orvtest::NetNs &ns, const std::string &ifName, const std::string &range,
          const std::vector<std::string> &extra, const std::string &dir);
  ~Dnsmasq() { stop(); }
  bool ok() const { return ok_; }
  void stop();
  std::string log() const;

private:
  orvtest::Process proc_;
  std::string log_;
  bool ok_ = false;
};

// A DHCP server of the test's own, for replies no real server sends: it answers each DISCOVER
// and REQUEST that arrives on ifName of ns with what answer() gives, broadcast to port 68.
class FaultyServer {
public:
  struct Reply {
    bool send = true;
    uint32_t yiaddr = 0;           // host order
    std::vector<uint8_t> options;  // sent as given: END only where the test puts it
  };
  // type: 1 DISCOVER or 3 REQUEST.
  using Answer = std::function<Reply(int type)>;
  FaultyServer(const orvtest::NetNs &ns, const std::string &ifName, Answer answer);
  ~FaultyServer();
  bool ok() const { return ok_; }
  // Requests of each type answered so far.
  int discovers() const { return discovers_; }
  int requests() const { return requests_; }

private:
  void serve(int fd);
  Answer answer_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> discovers_{0}, requests_{0};
  bool ok_ = false;
};

// Option bytes: code, length, data.
std::vector<uint8_t> opt(int code, const std::vector<uint8_t> &data);
std::vector<uint8_t> opt32(int code, uint32_t value);
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b);

// One DHCP message as it crossed the wire.
struct WireDhcp {
  std::string srcIp, dstIp;
  int srcPort = 0, dstPort = 0;
  uint8_t dstMac[6] = {0};
  int type = 0;  // option 53
  uint32_t xid = 0;
  std::string ciaddr, yiaddr;
  std::vector<int> order;                       // option codes in order
  std::map<int, std::vector<uint8_t>> options;  // code -> data
  std::string text(int code) const;
};

// tcpdump on an interface of a namespace, DHCP ports only.
class Capture {
public:
  Capture(const orvtest::NetNs &ns, const std::string &ifName, const std::string &dir);
  ~Capture();
  bool ok() const { return ok_; }
  // Everything seen so far (the file is written packet by packet).
  std::vector<WireDhcp> messages() const;
  // Waits until a message of this type (and sent by the client when fromClient) was seen.
  bool waitFor(int type, int timeoutMs, size_t count = 1) const;

private:
  orvtest::Process proc_;
  std::string file_;
  bool ok_ = false;
};

std::vector<WireDhcp> parsePcap(const std::string &bytes);

// Link events as the framework raises them.
linkUpDownMsgBody linkBody(bool isDSL, bool dhcpcRequired, const std::string &name);

// A pivd test bed with ovk and the WAN side as test entities, and the daemon in a namespace.
class Gateway {
public:
  explicit Gateway(const std::string &defaults = "");
  ~Gateway();
  bool start(int wanMode);
  // Runs azodhcpc in ns and waits until its loop answers; debug when asked.
  bool startDaemon(const orvtest::NetNs *ns, bool debug = true);
  // Waits until the daemon has handled every message so far.
  bool settle(UINT32 level = LOG_LEVEL_DEBUG, UINT32 timeoutMs = 20000);
  OrvRet link(OrvMsgType type, bool isDSL, bool dhcpcRequired, const std::string &name);
  // The next status message to ovk, or false after timeoutMs.
  bool status(AzoDhcpcStateChangedMsgBody *body, int timeoutMs);
  std::string log() const { return daemon ? daemon->err() + daemon->out() : std::string(); }
  bool waitForLog(const std::string &text, int timeoutMs = 10000) const;
  void setWanMode(int mode);

  orvtest::TestBed bed;
  std::unique_ptr<orvtest::Entity> ovk, wan;
  std::unique_ptr<orvtest::Process> daemon;
};

// "10.0.0.1" of a host-order address.
std::string dotted(uint32_t a);
std::string defaultsWith(const std::string &from, const std::string &to);
size_t countOf(const std::string &text, const std::string &needle);

// A test with DHCP servers and captures in namespaces of its own: skipped where they cannot run.
class LabTest : public testing::Test {
protected:
  void SetUp() override
  {
    using namespace orvtest;
    if (!canUseNetns())
      GTEST_SKIP() << netnsSkipReason();
    if (!haveProgram("dnsmasq") || !haveProgram("tcpdump"))
      GTEST_SKIP() << "needs dnsmasq (dnsmasq-base) and tcpdump";
  }
};

}  // namespace dhcplab
