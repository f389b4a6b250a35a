// Messages down from vaskd: the registration is acknowledged, the rest are recorded. What the
// snooping module would do for a purge or a clean-up is done by the snooping library inside
// vaskd, which holds the entries it made.
#include "channel.h"

#include "orv.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace snoopd {
namespace {

constexpr long kSendWaitUs = 50000;

bool rootedAddr(const char *wellKnown, sockaddr_un *sa)
{
  memset(sa, 0, sizeof(*sa));
  sa->sun_family = AF_UNIX;
  char path[ORV_PATH_MAX];
  if (orvRoot_path(wellKnown, path, sizeof(path)) == nullptr || strlen(path) >= sizeof(sa->sun_path))
    return false;
  memcpy(sa->sun_path, path, strlen(path) + 1);
  return true;
}

}  // namespace

Channel::~Channel()
{
  if (fd_ && ownPath_[0])
    unlink(ownPath_);
}

bool Channel::open()
{
  pid_ = (uint32_t)getpid();
  sockaddr_un own;
  if (!rootedAddr(kKernelPath, &own) || !rootedAddr(kDaemonPath, &daemon_)) {
    orvLog_error("channel path too long");
    return false;
  }
  orvFil_makeDirs("/var/snoop");
  // Blocking for sends (bounded by the time-out); receives never wait.
  fd_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd_) {
    orvLog_error("channel socket: %s", strerror(errno));
    return false;
  }
  timeval wait = {0, kSendWaitUs};
  setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
  unlink(own.sun_path);
  // Only processes of our own user may talk to the module.
  mode_t old = umask(0077);
  int r = bind(fd_.get(), (sockaddr *)&own, sizeof(own));
  umask(old);
  if (r != 0) {
    orvLog_error("bind %s: %s", own.sun_path, strerror(errno));
    fd_.reset();
    return false;
  }
  snprintf(ownPath_, sizeof(ownPath_), "%s", own.sun_path);
  return true;
}

bool Channel::sendUp(const uint8_t *msg, size_t len)
{
  // vaskd's queue holds few datagrams: a burst waits for room (up to the send time-out) rather
  // than being dropped, unless vaskd has stopped reading, when packets are dropped until it
  // takes one again.
  int flags = congested_ ? MSG_DONTWAIT : 0;
  if (sendto(fd_.get(), msg, len, flags, (sockaddr *)&daemon_, sizeof(daemon_)) == (ssize_t)len) {
    congested_ = false;
    warnedAbsent_ = false;
    return true;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK)
    congested_ = true;
  if (!warnedAbsent_)
    orvLog_notice("vaskd does not take packets: %s", strerror(errno));
  warnedAbsent_ = true;
  return false;
}

void Channel::acknowledge(const sockaddr_un *to, socklen_t toLen)
{
  uint8_t ack[kHeaderLen + 4] = {};
  putHeader(ack, kMsgRegister, 4, pid_, 4);
  // An unnamed sender gets the answer at vaskd's well-known end.
  if (toLen <= (socklen_t)offsetof(sockaddr_un, sun_path)) {
    to = &daemon_;
    toLen = sizeof(daemon_);
  }
  if (sendto(fd_.get(), ack, sizeof(ack), MSG_DONTWAIT, (const sockaddr *)to, toLen) < 0)
    orvLog_error("registration not acknowledged: %s", strerror(errno));
}

void Channel::handle(const uint8_t *msg, size_t len, const sockaddr_un *from, socklen_t fromLen)
{
  uint16_t nlType, type, payloadLen;
  if (len < kHeaderLen) {
    orvLog_debug("short message of %zu bytes ignored", len);
    return;
  }
  memcpy(&nlType, msg + 4, 2);
  memcpy(&type, msg + 16, 2);
  memcpy(&payloadLen, msg + 18, 2);
  if (nlType != kNetlinkType || kHeaderLen + (size_t)payloadLen > len) {
    orvLog_debug("malformed message (type %u, %u bytes of payload in %zu) ignored", type, payloadLen, len);
    return;
  }
  const uint8_t *p = msg + kHeaderLen;
  switch (type) {
  case kMsgRegister:
    orvLog_notice("vaskd registered");
    acknowledge(from, fromLen);
    break;
  case kMsgIfChange: {
    if (payloadLen < kNameLen)
      break;
    char name[kNameLen + 1] = "";
    memcpy(name, p, kNameLen);
    if (payloadLen >= kNameLen + 4) {
      uint32_t proto;
      memcpy(&proto, p + kNameLen, 4);
      orvLog_notice("interface %s cleaned (protocol %u)", name, proto);
    } else {
      orvLog_notice("interface %s changed", name);
    }
    break;
  }
  case kMsgMcCleanup: orvLog_notice("multicast clean-up"); break;
  case kMsgUplinkIndication: {
    if (payloadLen < 4)
      break;
    uint32_t up;
    memcpy(&up, p, 4);
    if (!uplinkKnown_ || up != uplink_)
      orvLog_notice("uplink %s", up ? "present" : "absent");
    else
      orvLog_debug("uplink %s", up ? "present" : "absent");
    uplink_ = up;
    uplinkKnown_ = true;
    break;
  }
  case kMsgIgmpPurgeReporter:
  case kMsgMldPurgeReporter: {
    bool v6 = type == kMsgMldPurgeReporter;
    if (payloadLen < (v6 ? 36 : 24))
      break;
    char name[kNameLen + 1] = "", addr[INET6_ADDRSTRLEN] = "?";
    memcpy(name, p, kNameLen);
    inet_ntop(v6 ? AF_INET6 : AF_INET, p + 20, addr, sizeof(addr));
    orvLog_notice("purge reporter %s on %s port %u", addr, name, p[16]);
    break;
  }
  default: orvLog_debug("message type %u ignored", type); break;
  }
}

bool Channel::receive()
{
  // The registration is the longest message: vaskd's whole buffer.
  alignas(8) uint8_t buf[kMaxMessage + 4];
  sockaddr_un from{};
  socklen_t fromLen = sizeof(from);
  ssize_t n = recvfrom(fd_.get(), buf, sizeof(buf), MSG_DONTWAIT | MSG_TRUNC, (sockaddr *)&from, &fromLen);
  if (n < 0)
    return false;
  if ((size_t)n > sizeof(buf)) {
    orvLog_debug("message of %zd bytes too long, ignored", n);
    return true;
  }
  handle(buf, (size_t)n, &from, fromLen);
  return true;
}

}  // namespace snoopd
