// The kernel's end of vaskd's snooping channel: a UNIX datagram socket under the root that
// carries the same messages the snooping netlink family would.
#pragma once

#include "frame.h"

#include "orv_fd.h"

#include <sys/un.h>

namespace snoopd {

// The two ends, as vaskd names them.
constexpr const char *kKernelPath = "/var/snoop/kernel.sock";
constexpr const char *kDaemonPath = "/var/snoop/vaskd.sock";

class Channel {
public:
  ~Channel();
  // Binds the kernel's end (a stale socket file of an earlier run is replaced).
  bool open();
  int fd() const { return fd_.get(); }
  uint32_t pid() const { return pid_; }
  // One message to vaskd; false when it could not take it (not running, queue full).
  bool sendUp(const uint8_t *msg, size_t len);
  // Handles one message vaskd sent down, if one waits; false when none did.
  bool receive();
  // The last uplink indication (1 when vaskd has an upstream interface).
  uint32_t uplink() const { return uplink_; }

  // What one message from vaskd asks for (the whole message, header first). Exposed for tests.
  void handle(const uint8_t *msg, size_t len, const sockaddr_un *from, socklen_t fromLen);

private:
  void acknowledge(const sockaddr_un *to, socklen_t toLen);

  OrvFd fd_;
  sockaddr_un daemon_{};
  char ownPath_[sizeof(sockaddr_un::sun_path)] = "";
  uint32_t pid_ = 0;
  uint32_t uplink_ = 0;
  bool uplinkKnown_ = false;
  bool warnedAbsent_ = false;
  bool congested_ = false;
};

}  // namespace snoopd
