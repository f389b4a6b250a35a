// In-process fixture for vaskd's parts: a fresh router record, a clock the test moves, the
// multicast-routing calls recorded, the snooping channel's kernel end played by the test, and
// network namespaces the test thread can step into.
#pragma once

#include "netns.h"
#include "process.h"
#include "vaskd.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vaskdtest {

// Puts the calling thread into a namespace and back again (sockets keep the namespace they
// were made in; /proc/sys/net and /proc/thread-self/net show the thread's).
class InNs {
public:
  explicit InNs(const orvtest::NetNs &ns);
  ~InNs();
  bool ok() const { return ok_; }

private:
  int home_ = -1;
  bool ok_ = false;
};

// One call of pair 3 (the snooping update), as the recorder saw it.
struct SnoopCall {
  int proto;
  std::string iface, port;
  int action;
  std::vector<uint8_t> grp, src, rep;
};

struct MrtCall {
  int level, name;
  std::vector<uint8_t> val;
};

class VaskdTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // The test clock, in ms.
  static void advance(uint32_t ms);
  // Runs the timers that are due.
  void runTimers();

  // A record pushed at the head of the interface list, as discovery would leave it.
  vaskd_interface_obj *addInterface(const char *name, uint16_t ifindex, uint32_t dir, uint32_t mode,
                                    uint32_t flags = 0, const char *ipv4 = nullptr);

  // Kernel end of the snooping channel: binds it and opens vaskd's end.
  void openChannel();
  // The next datagram vaskd sent (empty after timeoutMs).
  std::vector<uint8_t> kernelReceive(int timeoutMs = 1000);
  // Sends a datagram to vaskd's end.
  void kernelSend(const std::vector<uint8_t> &msg);

  std::vector<MrtCall> &mrt();
  // Pair 3 is recorded, never sent to a bridge, unless a test puts the real one back.
  std::vector<SnoopCall> &snoops();
  // errno the recorder answers with (0: success).
  static void mrtFails(int err);

  std::unique_ptr<orvtest::TempDir> root;
  int kernelFd = -1;
};

// IPv4 text to 4 bytes / IPv6 text to 16 bytes.
std::vector<uint8_t> a4(const char *text);
std::vector<uint8_t> a6(const char *text);
// A netlink message as the kernel sends it: header, then payload.
std::vector<uint8_t> nlMessage(uint16_t type, const std::vector<uint8_t> &payload, uint16_t payloadLenField);
// Packet information for bridge/port names, port number and receiving ifindex.
vaskd_pkt_info pktInfo(const char *bridge, const char *port, uint32_t portNo, uint32_t ifindex, uint32_t len);

}  // namespace vaskdtest
