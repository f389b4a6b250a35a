// pivd's event loop.
#include "server.h"

#include "orv_fil.h"
#include "orv_log.h"
#include "orv_mem.h"
#include "orv_root.h"
#include "orv_wire.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

using namespace orvwire;

namespace pivd {

namespace {

enum Kind : UINT32 { K_BUS_LISTEN = 1, K_MDM_LISTEN, K_SIGNAL, K_BUS, K_MDM };

constexpr size_t kMaxClients = 256;          // per socket
constexpr size_t kHighWater = 1024;          // queued messages that pause the sender
constexpr size_t kLowWater = 256;            // ... and resume it
constexpr size_t kHardCap = 16384;           // beyond this a destination loses messages
constexpr size_t kMaxPendingPerEid = 64;     // messages held for an application being launched
constexpr unsigned kLaunchWaitMs = 10000;    // how long they are held
constexpr unsigned kHelloWaitMs = 5000;      // a connection must introduce itself by then
constexpr size_t kMaxDelayed = 1024;
constexpr size_t kMaxInterestsPerType = 256;
constexpr char kShutdownMarker[] = "/tmp/pivd_shutdown_in_progress";

UINT64 tagOf(UINT32 kind, int fd) { return ((UINT64)kind << 32) | (UINT32)fd; }

std::string readWhole(const char *path, bool &ok)
{
  std::string s;
  ok = false;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return s;
  char buf[8192];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof(buf));
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0) {
      close(fd);
      return s;
    }
    if (r == 0)
      break;
    s.append(buf, (size_t)r);
    if (s.size() > (8u << 20)) {  // no configuration is that big
      close(fd);
      return std::string();
    }
  }
  close(fd);
  ok = true;
  return s;
}

void setHeader(std::string &dgram, const OrvMsgHeader &h)
{
  UINT8 raw[kMsgHeaderSize];
  encodeMsgHeader(&h, raw);
  memcpy(&dgram[0], raw, kMsgHeaderSize);
}

std::string makeDatagram(const OrvMsgHeader &h, const void *data, UINT32 len)
{
  std::string d(kMsgHeaderSize, '\0');
  OrvMsgHeader c = h;
  c.dataLength = len;
  setHeader(d, c);
  if (len)
    d.append((const char *)data, len);
  return d;
}

}  // namespace

unsigned long long monoMs()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (unsigned long long)ts.tv_sec * 1000u + (unsigned long long)ts.tv_nsec / 1000000u;
}

Server::~Server()
{
  for (auto &kv : bus_)
    close(kv.first);
  for (auto &kv : mdm_)
    close(kv.first);
  for (int fd : {ep_, busListen_, mdmListen_, sigFd_})
    if (fd >= 0)
      close(fd);
  if (!busPath_.empty())
    unlink(busPath_.c_str());
  if (!mdmPath_.empty())
    unlink(mdmPath_.c_str());
}

bool Server::loadDataModel()
{
  char path[ORV_PATH_MAX];
  bool ok;
  std::string err;
  store_.clear();
  const char *defaults = orvRoot_path(opt_.defaultsPath.c_str(), path, sizeof(path));
  std::string text = defaults ? readWhole(defaults, ok) : std::string();
  if (!defaults || !ok || !store_.load(text, false, err)) {
    orvLog_error("cannot load the factory defaults %s: %s", path, err.empty() ? strerror(errno) : err.c_str());
    return false;
  }
  store_.repair();
  const char *flash = orvRoot_path(ORV_FLASH_FILE, path, sizeof(path));
  text = flash ? readWhole(flash, ok) : std::string();
  if (flash && ok) {
    if (store_.load(text, true, err)) {
      store_.repair();
      orvLog_notice("configuration loaded from %s", path);
    } else {
      // Keep the damaged file for a look, and boot on the defaults.
      char bad[ORV_PATH_MAX + 8];
      snprintf(bad, sizeof(bad), "%s.bad", path);
      rename(path, bad);
      orvLog_error("flash file %s is damaged (%s): booting on the factory defaults", path, err.c_str());
    }
  } else {
    orvLog_notice("no flash file: booting on the factory defaults");
  }
  return true;
}

bool Server::listenOn(const char *wellKnown, std::string &path, int &fd)
{
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  if (!orvRoot_path(wellKnown, sa.sun_path, sizeof(sa.sun_path))) {
    orvLog_error("socket path for %s is too long", wellKnown);
    return false;
  }
  fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return false;
  // A socket file that still answers belongs to another pivd on this root.
  int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (probe >= 0 && connect(probe, (struct sockaddr *)&sa, sizeof(sa)) == 0) {
    close(probe);
    orvLog_error("another pivd is serving %s", sa.sun_path);
    return false;
  }
  if (probe >= 0)
    close(probe);
  unlink(sa.sun_path);
  if (bind(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0 || listen(fd, 64) != 0) {
    orvLog_error("cannot listen on %s: %s", sa.sun_path, strerror(errno));
    return false;
  }
  chmod(sa.sun_path, 0600);
  path = sa.sun_path;
  return true;
}

UINT32 Server::busEvents(const BusClient &c)
{
  UINT32 ev = 0;
  if (!c.paused)
    ev |= EPOLLIN;
  if (c.wantOut)
    ev |= EPOLLOUT;
  return ev;
}

void Server::watch(int fd, UINT32 kind, UINT32 events)
{
  struct epoll_event ev = {};
  ev.events = events;
  ev.data.u64 = tagOf(kind, fd);
  epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
}

void Server::rewatch(int fd, UINT32 kind, UINT32 events)
{
  struct epoll_event ev = {};
  ev.events = events;
  ev.data.u64 = tagOf(kind, fd);
  epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
}

bool Server::start()
{
  orvFil_makeDirs("/var/orv");
  orvFil_makeDirs("/flash");
  orvFil_makeDirs("/tmp");
  char path[ORV_PATH_MAX];
  if (orvRoot_path("/var/orv", path, sizeof(path)))
    chmod(path, 0700);
  if (orvRoot_path(kShutdownMarker, path, sizeof(path)))
    unlink(path);
  if (!loadDataModel())
    return false;
  bool ok;
  const char *launch = orvRoot_path(opt_.launchPath.c_str(), path, sizeof(path));
  std::string table = launch ? readWhole(launch, ok) : std::string();
  if (launch && ok)
    apps_.loadTable(table);
  else
    orvLog_notice("no launch table at %s: no applications", path);
  apps_.setProgramDir(opt_.programDir);
  // Test seam: event types whose registration is refused, to show how daemons meet a refusal.
  if (const char *r = getenv("PIVD_REFUSE_INTEREST")) {
    for (const char *p = r; *p;) {
      char *end = nullptr;
      unsigned long t = strtoul(p, &end, 0);
      if (end == p)
        break;
      refusedInterest_.insert((UINT32)t);
      p = *end == ',' ? end + 1 : end;
    }
  }

  ep_ = epoll_create1(EPOLL_CLOEXEC);
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
    sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sigFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (ep_ < 0 || sigFd_ < 0 || !listenOn(ORV_BUS_SOCKET, busPath_, busListen_) ||
      !listenOn(ORV_MDM_SOCKET, mdmPath_, mdmListen_))
    return false;
  watch(busListen_, K_BUS_LISTEN, EPOLLIN);
  watch(mdmListen_, K_MDM_LISTEN, EPOLLIN);
  watch(sigFd_, K_SIGNAL, EPOLLIN);
  if (opt_.readyFd >= 0) {
    static const char kReady[] = "ready\n";
    if (write(opt_.readyFd, kReady, sizeof(kReady) - 1) != (ssize_t)sizeof(kReady) - 1)
      orvLog_error("cannot signal readiness on descriptor %d: %s", opt_.readyFd, strerror(errno));
    close(opt_.readyFd);
    opt_.readyFd = -1;
  }
  orvLog_notice("pivd ready: %zu object instances, %zu applications in the launch table", store_.instanceCount(),
                apps_.table().size());
  apps_.startBootApps();
  return true;
}

long long Server::nextTimeout(unsigned long long now)
{
  long long t = -1;
  auto consider = [&](unsigned long long when) {
    long long d = when > now ? (long long)(when - now) : 0;
    if (t < 0 || d < t)
      t = d;
  };
  for (const Delayed &d : delayed_)
    consider(d.due);
  for (const Waiter &w : waiters_)
    if (w.deadline)
      consider(w.deadline);
  if (!pending_.empty())
    consider(pending_.front().deadline);
  for (auto &kv : bus_)
    if (!kv.second->hello)
      consider(kv.second->helloDeadline);
  for (auto &kv : mdm_)
    if (!kv.second->hello)
      consider(kv.second->helloDeadline);
  long long k = apps_.killDue(now);
  if (k >= 0 && (t < 0 || k < t))
    t = k;
  return t;
}

void Server::runTimers(unsigned long long now)
{
  // Delayed messages, in due order.
  std::stable_sort(delayed_.begin(), delayed_.end(), [](const Delayed &a, const Delayed &b) { return a.due < b.due; });
  while (!delayed_.empty() && delayed_.front().due <= now) {
    Delayed d = delayed_.front();
    delayed_.erase(delayed_.begin());
    sendFromPivd(d.eid, ORV_MSG_DELAYED_MSG, d.id);
  }
  // Lock waits that ran out.
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->deadline && it->deadline <= now) {
      auto c = mdm_.find(it->fd);
      if (c != mdm_.end()) {
        Writer w;
        w.str(holderName().c_str());
        auto h = mdm_.find(holderFd_);
        w.s32(h != mdm_.end() ? h->second->pid : 0);
        w.u32((UINT32)(now - holderSince_));
        mdmReply(*c->second, MDM_LOCK, ORVRET_TIMED_OUT, w.data());
      }
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
  // Messages for applications that never came up.
  while (!pending_.empty() && pending_.front().deadline <= now) {
    Pending p = pending_.front();
    pending_.pop_front();
    OrvMsgHeader h;
    decodeMsgHeader((const UINT8 *)p.datagram.data(), &h);
    orvLog_error("entity %u did not come up: message 0x%x from %u dropped", p.dst, h.type, (unsigned)h.src);
    if (h.flags.request) {
      auto it = eidFd_.find((UINT32)h.src);
      if (it != eidFd_.end())
        reply(bus_[it->second].get(), (UINT32)h.src, h, ORVRET_MSG_BOUNCED);
    }
  }
  std::vector<int> late;
  for (auto &kv : bus_)
    if (!kv.second->hello && kv.second->helloDeadline <= now)
      late.push_back(kv.first);
  for (int fd : late)
    dropBus(*bus_[fd], "never introduced itself");
  late.clear();
  for (auto &kv : mdm_)
    if (!kv.second->hello && kv.second->helloDeadline <= now)
      late.push_back(kv.first);
  for (int fd : late)
    dropMdm(*mdm_[fd], "never introduced itself");
}

int Server::run()
{
  struct epoll_event evs[64];
  while (!quit_) {
    unsigned long long now = monoMs();
    long long t = nextTimeout(now);
    int n = epoll_wait(ep_, evs, 64, t < 0 ? -1 : (int)std::min<long long>(t, 3600000));
    if (n < 0 && errno != EINTR) {
      orvLog_error("epoll_wait: %s", strerror(errno));
      return 1;
    }
    for (int i = 0; i < n; i++) {
      UINT32 kind = (UINT32)(evs[i].data.u64 >> 32);
      int fd = (int)(UINT32)evs[i].data.u64;
      switch (kind) {
      case K_BUS_LISTEN: acceptBus(); break;
      case K_MDM_LISTEN: acceptMdm(); break;
      case K_SIGNAL: {
        struct signalfd_siginfo si;
        while (read(sigFd_, &si, sizeof(si)) == sizeof(si)) {
          if (si.ssi_signo == SIGCHLD) {
            apps_.reap();
          } else {
            orvLog_notice("signal %u: shutting down", si.ssi_signo);
            quit_ = true;
          }
        }
        break;
      }
      case K_BUS: {
        auto it = bus_.find(fd);
        if (it == bus_.end())
          break;
        BusClient &c = *it->second;
        if (evs[i].events & EPOLLOUT)
          onBusWritable(c);
        if (!c.dead && (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !c.paused)
          onBusReadable(c);
        break;
      }
      case K_MDM: {
        auto it = mdm_.find(fd);
        if (it != mdm_.end())
          onMdmReadable(*it->second);
        break;
      }
      }
    }
    // Clients that failed while serving others are closed here, outside their handlers.
    std::vector<int> dead;
    for (auto &kv : bus_)
      if (kv.second->dead)
        dead.push_back(kv.first);
    for (int fd : dead)
      dropBus(*bus_[fd], "connection lost");
    runTimers(monoMs());
    if (rebootPending_) {
      rebootPending_ = false;
      reboot();
    }
  }
  char path[ORV_PATH_MAX];
  if (orvRoot_path(kShutdownMarker, path, sizeof(path))) {
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
      close(fd);
  }
  apps_.stopAllAndWait(3000);
  return 0;
}

// ---------------------------------------------------------------- bus

void Server::acceptBus()
{
  for (;;) {
    int fd = accept4(busListen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
      return;
    if (bus_.size() >= kMaxClients) {
      orvLog_error("too many bus clients: connection refused");
      close(fd);
      continue;
    }
    auto c = std::make_unique<BusClient>();
    c->fd = fd;
    c->helloDeadline = monoMs() + kHelloWaitMs;
    watch(fd, K_BUS, EPOLLIN);
    bus_[fd] = std::move(c);
  }
}

void Server::dropBus(BusClient &c, const char *why)
{
  int fd = c.fd;
  if (c.hello) {
    orvLog_notice("%s (entity %u, pid %d) left the bus: %s", c.name.c_str(), c.eid, (int)c.pid, why);
    auto it = eidFd_.find(c.eid);
    if (it != eidFd_.end() && it->second == fd)
      eidFd_.erase(it);
    for (auto &kv : interest_)
      kv.second.erase(std::remove(kv.second.begin(), kv.second.end(), c.eid), kv.second.end());
    delayed_.erase(std::remove_if(delayed_.begin(), delayed_.end(), [&](const Delayed &d) { return d.eid == c.eid; }),
                   delayed_.end());
  }
  for (int s : c.blockedSenders) {
    auto it = bus_.find(s);
    if (it != bus_.end() && it->second->paused) {
      it->second->paused = false;
      rewatch(s, K_BUS, busEvents(*it->second));
    }
  }
  epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  bus_.erase(fd);
}

bool Server::busHello(BusClient &c)
{
  BusHello hello;
  ssize_t n = recv(c.fd, &hello, sizeof(hello), MSG_DONTWAIT);
  if (n != (ssize_t)sizeof(hello) || hello.magic != kBusMagic) {
    orvLog_error("bus client sent a bad introduction (%zd bytes): disconnected", n);
    dropBus(c, "bad introduction");
    return false;
  }
  hello.name[sizeof(hello.name) - 1] = '\0';
  HelloReply r = {kBusMagic, ORVRET_SUCCESS};
  bool multi = (hello.eid >> 16) != 0;
  if (hello.eid == 0 || hello.eid == EID_PIVD || (!multi && hello.eid > 0xFFFF) ||
      (multi && (hello.eid >> 16) != ((UINT32)hello.pid & 0xFFFF))) {
    r.result = ORVRET_INVALID_ARGUMENTS;
  } else if (eidFd_.count(hello.eid)) {
    orvLog_error("entity %u is already connected: %s (pid %d) refused", hello.eid, hello.name, hello.pid);
    r.result = ORVRET_RESOURCE_EXCEEDED;
  }
  send(c.fd, &r, sizeof(r), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (r.result != ORVRET_SUCCESS) {
    if (r.result == ORVRET_INVALID_ARGUMENTS)
      orvLog_error("%s (pid %d) claimed entity %u, which no client may have: disconnected", hello.name, hello.pid,
                   hello.eid);
    dropBus(c, "refused");
    return false;
  }
  c.hello = true;
  c.eid = hello.eid;
  c.pid = hello.pid;
  c.name = hello.name;
  eidFd_[c.eid] = c.fd;
  orvLog_debug("%s (entity %u, pid %d) joined the bus", c.name.c_str(), c.eid, (int)c.pid);
  flushPending(c.eid);
  return true;
}

void Server::onBusReadable(BusClient &c)
{
  if (!c.hello) {
    busHello(c);
    return;
  }
  // A bounded batch per wake-up, so that one busy client cannot starve the others.
  for (int batch = 0; batch < 64 && !c.paused && !c.dead; batch++) {
    UINT8 raw[kMsgHeaderSize];
    ssize_t len = recv(c.fd, raw, sizeof(raw), MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (len < 0 && (errno == EAGAIN || errno == EINTR))
      return;
    if (len <= 0) {
      dropBus(c, len == 0 ? "closed" : strerror(errno));
      return;
    }
    if ((size_t)len > kMaxDatagram) {
      orvLog_error("%s (entity %u) sent an oversized message (%zd bytes): disconnected", c.name.c_str(), c.eid, len);
      dropBus(c, "oversized message");
      return;
    }
    std::string dgram((size_t)len, '\0');
    if (recv(c.fd, &dgram[0], dgram.size(), MSG_DONTWAIT) != len) {
      dropBus(c, "short read");
      return;
    }
    OrvMsgHeader h;
    if ((size_t)len < kMsgHeaderSize) {
      orvLog_error("%s (entity %u) sent a malformed message (%zd bytes): disconnected", c.name.c_str(), c.eid, len);
      dropBus(c, "malformed message");
      return;
    }
    decodeMsgHeader((const UINT8 *)dgram.data(), &h);
    if (h.dataLength != (UINT32)len - kMsgHeaderSize) {
      orvLog_error("%s (entity %u) sent a malformed message (length %u in %zd bytes): disconnected", c.name.c_str(),
                   c.eid, h.dataLength, len);
      dropBus(c, "malformed message");
      return;
    }
    // A client speaks only for itself.
    if ((UINT32)h.src != c.eid) {
      h.src = (OrvEntityId)c.eid;
      setHeader(dgram, h);
    }
    route(&c, h, dgram);
  }
}

void Server::onBusWritable(BusClient &c)
{
  while (!c.outq.empty()) {
    const std::string &d = c.outq.front();
    ssize_t w = send(c.fd, d.data(), d.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && (errno == EAGAIN || errno == EINTR))
      break;
    if (w < 0) {
      c.dead = true;
      return;
    }
    c.outq.pop_front();
  }
  if (c.outq.empty() && c.wantOut) {
    c.wantOut = false;
    rewatch(c.fd, K_BUS, busEvents(c));
  }
  if (c.outq.size() <= kLowWater && !c.blockedSenders.empty()) {
    for (int s : c.blockedSenders) {
      auto it = bus_.find(s);
      if (it != bus_.end() && it->second->paused) {
        it->second->paused = false;
        rewatch(s, K_BUS, busEvents(*it->second));
      }
    }
    c.blockedSenders.clear();
  }
}

void Server::enqueue(BusClient &dst, BusClient *from, std::string dgram)
{
  if (dst.dead)
    return;
  if (dst.outq.empty()) {
    ssize_t w = send(dst.fd, dgram.data(), dgram.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w == (ssize_t)dgram.size())
      return;
    if (w < 0 && errno != EAGAIN && errno != EINTR) {
      dst.dead = true;
      return;
    }
  }
  if (dst.outq.size() >= kHardCap) {
    orvLog_error("%s (entity %u) does not read its messages: one dropped", dst.name.c_str(), dst.eid);
    return;
  }
  dst.outq.push_back(std::move(dgram));
  if (!dst.wantOut) {
    dst.wantOut = true;
    rewatch(dst.fd, K_BUS, busEvents(dst));
  }
  if (from && from != &dst && !from->paused && dst.outq.size() >= kHighWater) {
    // Slow reader: stop taking messages from this sender until the queue drains.
    from->paused = true;
    rewatch(from->fd, K_BUS, busEvents(*from));
    dst.blockedSenders.push_back(from->fd);
  }
}

void Server::reply(BusClient *to, UINT32 toEid, const OrvMsgHeader &req, UINT32 result, const void *data, UINT32 len)
{
  if (to == nullptr)
    return;
  OrvMsgHeader r = EMPTY_MSG_HEADER;
  r.type = req.type;
  r.src = req.dst;
  r.dst = (OrvEntityId)toEid;
  r.flags.response = 1;
  r.sequenceNumber = req.sequenceNumber;
  r.wordData = result;
  enqueue(*to, nullptr, makeDatagram(r, data, len));
}

void Server::sendFromPivd(UINT32 dst, OrvMsgType type, UINT32 wordData)
{
  OrvMsgHeader h = EMPTY_MSG_HEADER;
  h.type = type;
  h.src = EID_PIVD;
  h.dst = (OrvEntityId)dst;
  h.flags.event = 1;
  h.wordData = wordData;
  std::string d = makeDatagram(h, nullptr, 0);
  deliver(nullptr, dst, h, d);
}

void Server::route(BusClient *from, OrvMsgHeader &h, std::string &dgram)
{
  if ((UINT32)h.dst == EID_PIVD) {
    if (h.flags.request && from)
      handleRequest(*from, h, dgram);
    else if (h.flags.event)
      forwardEvent(from, h, dgram);
    else if (!h.flags.response)
      orvLog_debug("message 0x%x to pivd with no kind: dropped", h.type);
    return;
  }
  deliver(from, (UINT32)h.dst, h, dgram);
}

void Server::forwardEvent(BusClient *from, OrvMsgHeader &h, std::string &dgram)
{
  auto it = interest_.find(h.type);
  if (it == interest_.end())
    return;
  std::vector<UINT32> targets = it->second;
  for (UINT32 eid : targets) {
    std::string copy = dgram;
    OrvMsgHeader c = h;
    c.dst = (OrvEntityId)eid;
    setHeader(copy, c);
    deliver(from, eid, c, copy);
  }
}

void Server::deliver(BusClient *from, UINT32 dst, OrvMsgHeader &h, std::string &dgram)
{
  auto it = eidFd_.find(dst);
  if (it != eidFd_.end()) {
    enqueue(*bus_[it->second], from, std::move(dgram));
    return;
  }
  const AppEntry *e = (dst >> 16) == 0 ? apps_.entry(dst) : nullptr;
  bool launchable = e && e->mode != StartMode::Multi && !h.flags.response;
  if (h.flags.request && h.flags.bounceIfNotRunning) {
    orvLog_debug("entity %u is not running: message 0x%x bounced", dst, h.type);
    reply(from, from ? from->eid : 0, h, ORVRET_MSG_BOUNCED);
    return;
  }
  if (launchable) {
    size_t queued = 0;
    for (const Pending &p : pending_)
      queued += p.dst == dst;
    if (queued >= kMaxPendingPerEid) {
      orvLog_error("too many messages wait for entity %u: message 0x%x dropped", dst, h.type);
      if (h.flags.request)
        reply(from, from ? from->eid : 0, h, ORVRET_RESOURCE_EXCEEDED);
      return;
    }
    if (apps_.byEid(dst) == nullptr && apps_.start(*e) == 0) {
      if (h.flags.request)
        reply(from, from ? from->eid : 0, h, ORVRET_MSG_BOUNCED);
      return;
    }
    pending_.push_back(Pending{dst, std::move(dgram), monoMs() + kLaunchWaitMs});
    return;
  }
  if (h.flags.request) {
    orvLog_notice("request 0x%x for entity %u, which is not running: answered with an error", h.type, dst);
    reply(from, from ? from->eid : 0, h, ORVRET_MSG_BOUNCED);
  } else {
    orvLog_debug("message 0x%x for entity %u, which is not running: dropped", h.type, dst);
  }
}

void Server::flushPending(UINT32 eid)
{
  auto it = eidFd_.find(eid);
  if (it == eidFd_.end())
    return;
  BusClient &c = *bus_[it->second];
  for (auto p = pending_.begin(); p != pending_.end();) {
    if (p->dst == eid) {
      enqueue(c, nullptr, std::move(p->datagram));
      p = pending_.erase(p);
    } else {
      ++p;
    }
  }
}

// wordData of is-running and stop: (pid << 16) | entity id, or the entity id alone.
bool Server::matchApp(UINT32 wordData, pid_t &pid)
{
  UINT32 eid = wordData & 0xFFFF;
  pid_t want = (pid_t)(wordData >> 16);
  if (want) {
    for (auto &kv : apps_.running())
      if ((kv.first & 0xFFFF) == want && kv.second.eid == eid && !kv.second.stopping) {
        pid = kv.first;
        return true;
      }
    return false;
  }
  const RunningApp *r = apps_.byEid(eid);
  if (r && !r->stopping) {
    pid = r->pid;
    return true;
  }
  auto it = eidFd_.find(eid);
  if (it != eidFd_.end()) {
    pid = bus_[it->second]->pid;
    return true;
  }
  return false;
}

void Server::handleRequest(BusClient &from, const OrvMsgHeader &h, const std::string &dgram)
{
  const char *data = dgram.data() + kMsgHeaderSize;
  UINT32 len = h.dataLength;
  switch (h.type) {
  case ORV_MSG_REGISTER_EVENT_INTEREST: {
    if (refusedInterest_.count(h.wordData)) {
      orvLog_notice("registration of entity %u for event 0x%x refused (PIVD_REFUSE_INTEREST)", from.eid, h.wordData);
      reply(&from, from.eid, h, ORVRET_REQUEST_DENIED);
      return;
    }
    orvLog_debug("entity %u registered for event 0x%x", from.eid, h.wordData);
    auto &v = interest_[h.wordData];
    if (std::find(v.begin(), v.end(), from.eid) == v.end()) {
      if (v.size() >= kMaxInterestsPerType) {
        reply(&from, from.eid, h, ORVRET_RESOURCE_EXCEEDED);
        return;
      }
      v.push_back(from.eid);
    }
    reply(&from, from.eid, h, ORVRET_SUCCESS);
    return;
  }
  case ORV_MSG_UNREGISTER_EVENT_INTEREST: {
    auto &v = interest_[h.wordData];
    auto it = std::find(v.begin(), v.end(), from.eid);
    bool had = it != v.end();
    if (had)
      v.erase(it);
    orvLog_debug("entity %u unregistered for event 0x%x", from.eid, h.wordData);
    reply(&from, from.eid, h, had ? ORVRET_SUCCESS : ORVRET_OBJECT_NOT_FOUND);
    return;
  }
  case ORV_MSG_REGISTER_DELAYED_MSG: {
    RegisterDelayedMsgBody body;
    if (len != sizeof(body)) {
      reply(&from, from.eid, h, ORVRET_INVALID_ARGUMENTS);
      return;
    }
    memcpy(&body, data, sizeof(body));
    delayed_.erase(std::remove_if(delayed_.begin(), delayed_.end(),
                                  [&](const Delayed &d) { return d.eid == from.eid && d.id == h.wordData; }),
                   delayed_.end());
    if (delayed_.size() >= kMaxDelayed) {
      reply(&from, from.eid, h, ORVRET_RESOURCE_EXCEEDED);
      return;
    }
    delayed_.push_back(Delayed{monoMs() + body.delayMs, from.eid, h.wordData});
    reply(&from, from.eid, h, ORVRET_SUCCESS);
    return;
  }
  case ORV_MSG_UNREGISTER_DELAYED_MSG: {
    size_t before = delayed_.size();
    delayed_.erase(std::remove_if(delayed_.begin(), delayed_.end(),
                                  [&](const Delayed &d) { return d.eid == from.eid && d.id == h.wordData; }),
                   delayed_.end());
    reply(&from, from.eid, h, before != delayed_.size() ? ORVRET_SUCCESS : ORVRET_OBJECT_NOT_FOUND);
    return;
  }
  case ORV_MSG_IS_APP_RUNNING: {
    pid_t pid;
    reply(&from, from.eid, h, matchApp(h.wordData, pid) ? ORVRET_SUCCESS : ORVRET_OBJECT_NOT_FOUND);
    return;
  }
  case ORV_MSG_STOP_APP: {
    pid_t pid;
    bool found = matchApp(h.wordData, pid);
    if (found && apps_.byPid(pid)) {
      orvLog_notice("stopping %s (pid %d) at the request of %s", apps_.byPid(pid)->name.c_str(), (int)pid,
                    from.name.c_str());
      apps_.stop(pid, monoMs());
    } else if (found) {
      // Not ours to kill: ask it to end.
      OrvMsgHeader t = EMPTY_MSG_HEADER;
      t.type = ORV_MSG_TERMINATE;
      t.src = EID_PIVD;
      t.dst = (OrvEntityId)(h.wordData & 0xFFFF);
      t.flags.request = 1;
      std::string d = makeDatagram(t, nullptr, 0);
      deliver(nullptr, h.wordData & 0xFFFF, t, d);
    }
    reply(&from, from.eid, h, found ? ORVRET_SUCCESS : ORVRET_OBJECT_NOT_FOUND);
    return;
  }
  case ORV_MSG_START_APP: {
    const AppEntry *e = apps_.entry(h.wordData);
    pid_t pid = 0;
    if (e) {
      const RunningApp *r = e->mode == StartMode::Multi ? nullptr : apps_.byEid(e->eid);
      if (r) {
        pid = r->pid;
      } else {
        // Arguments are words: no shell ever sees them.
        std::vector<std::string> args;
        std::string text(data, strnlen(data, len));
        size_t i = 0;
        while (i < text.size()) {
          while (i < text.size() && text[i] == ' ')
            i++;
          size_t j = i;
          while (j < text.size() && text[j] != ' ')
            j++;
          if (j > i)
            args.push_back(text.substr(i, j - i));
          i = j;
        }
        pid = apps_.start(*e, args);
      }
    } else {
      orvLog_error("%s asked to start entity %u, which is not in the launch table", from.name.c_str(), h.wordData);
    }
    reply(&from, from.eid, h, (UINT32)pid);
    return;
  }
  case ORV_MSG_GET_APP_LIST: {
    std::vector<OrvAppInfo> rows;
    for (auto &kv : apps_.running()) {
      OrvAppInfo a = {};
      a.eid = kv.second.eid;
      a.pid = kv.first;
      a.connected = eidFd_.count(kv.second.eid) ? 1 : 0;
      snprintf(a.name, sizeof(a.name), "%s", kv.second.name.c_str());
      rows.push_back(a);
    }
    for (auto &kv : bus_) {
      const BusClient &c = *kv.second;
      if (!c.hello || apps_.byPid(c.pid))
        continue;
      OrvAppInfo a = {};
      a.eid = c.eid;
      a.pid = c.pid;
      a.connected = 1;
      snprintf(a.name, sizeof(a.name), "%s", c.name.c_str());
      rows.push_back(a);
    }
    if (rows.size() * sizeof(OrvAppInfo) > ORV_MSG_MAX_DATA)
      rows.resize(ORV_MSG_MAX_DATA / sizeof(OrvAppInfo));
    reply(&from, from.eid, h, ORVRET_SUCCESS, rows.data(), (UINT32)(rows.size() * sizeof(OrvAppInfo)));
    return;
  }
  case ORV_MSG_REBOOT_SYSTEM:
    orvLog_notice("reboot requested by %s (entity %u)", from.name.c_str(), from.eid);
    reply(&from, from.eid, h, ORVRET_SUCCESS);
    rebootPending_ = true;
    return;
  case ORV_MSG_SET_LOG_LEVEL:
    orvLog_setLevel((OrvLogLevel)h.wordData);
    reply(&from, from.eid, h, ORVRET_SUCCESS);
    return;
  default:
    reply(&from, from.eid, h, ORVRET_METHOD_NOT_SUPPORTED);
  }
}

void Server::reboot()
{
  orvLog_notice("reboot: stopping every application");
  apps_.stopAllAndWait(3000);
  // Connections of the stopped applications are gone or going; their lock goes with them.
  pending_.clear();
  if (!loadDataModel()) {
    orvLog_error("reboot: no data model: stopping");
    quit_ = true;
    return;
  }
  orvLog_notice("reboot: starting the applications on the saved configuration");
  apps_.startBootApps();
}

// ---------------------------------------------------------------- data model

void Server::acceptMdm()
{
  for (;;) {
    int fd = accept4(mdmListen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
      return;
    if (mdm_.size() >= kMaxClients) {
      orvLog_error("too many data-model clients: connection refused");
      close(fd);
      continue;
    }
    auto c = std::make_unique<MdmClient>();
    c->fd = fd;
    c->helloDeadline = monoMs() + kHelloWaitMs;
    watch(fd, K_MDM, EPOLLIN);
    mdm_[fd] = std::move(c);
  }
}

std::string Server::holderName() const
{
  auto h = mdm_.find(holderFd_);
  if (h == mdm_.end())
    return std::string();
  return h->second->prog + ":" + holderCaller_;
}

void Server::dropMdm(MdmClient &c, const char *why)
{
  int fd = c.fd;
  waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(), [&](const Waiter &w) { return w.fd == fd; }),
                 waiters_.end());
  if (holderFd_ == fd) {
    orvLog_notice("lock holder %s (pid %d) went away (%s): lock released", holderName().c_str(), (int)c.pid, why);
    holderFd_ = -1;
    grantNext(monoMs());
  }
  epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  mdm_.erase(fd);
}

void Server::mdmReply(MdmClient &c, UINT32 op, UINT32 ret, const std::string &payload)
{
  std::string d(8, '\0');
  memcpy(&d[0], &op, 4);
  memcpy(&d[4], &ret, 4);
  d += payload;
  // The client waits for this answer, so its buffer has room; if not, it is broken.
  if (send(c.fd, d.data(), d.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != (ssize_t)d.size())
    orvLog_error("data-model reply to %s (pid %d) failed: %s", c.prog.c_str(), (int)c.pid, strerror(errno));
}

void Server::grantNext(unsigned long long now)
{
  while (holderFd_ < 0 && !waiters_.empty()) {
    Waiter w = waiters_.front();
    waiters_.pop_front();
    auto it = mdm_.find(w.fd);
    if (it == mdm_.end())
      continue;
    holderFd_ = w.fd;
    holderCaller_ = w.caller;
    holderSince_ = now;
    mdmReply(*it->second, MDM_LOCK, ORVRET_SUCCESS);
  }
}

void Server::onMdmReadable(MdmClient &c)
{
  for (int batch = 0; batch < 16; batch++) {
    char peek[4];
    ssize_t len = recv(c.fd, peek, sizeof(peek), MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (len < 0 && (errno == EAGAIN || errno == EINTR))
      return;
    if (len <= 0) {
      dropMdm(c, len == 0 ? "closed" : strerror(errno));
      return;
    }
    if ((size_t)len > kMaxDatagram + 64 || len < 4) {
      orvLog_error("%s (pid %d) sent a malformed data-model request (%zd bytes): disconnected", c.prog.c_str(),
                   (int)c.pid, len);
      dropMdm(c, "malformed request");
      return;
    }
    std::string req((size_t)len, '\0');
    if (recv(c.fd, &req[0], req.size(), MSG_DONTWAIT) != len) {
      dropMdm(c, "short read");
      return;
    }
    int fd = c.fd;
    handleMdm(c, req);
    if (mdm_.find(fd) == mdm_.end())
      return;
  }
}

void Server::handleMdm(MdmClient &c, const std::string &req)
{
  Reader r(req.data(), req.size());
  UINT32 op = r.u32();
  if (!c.hello) {
    UINT32 magic = r.u32();
    c.eid = r.u32();
    c.pid = r.s32();
    c.tid = r.s32();
    char prog[64] = "";
    r.strInto(prog, sizeof(prog));
    if (op != MDM_HELLO || magic != kMdmMagic || !r.atEnd()) {
      orvLog_error("data-model client sent a bad introduction: disconnected");
      dropMdm(c, "bad introduction");
      return;
    }
    c.prog = prog;
    c.hello = true;
    mdmReply(c, MDM_HELLO, ORVRET_SUCCESS);
    return;
  }
  auto malformed = [&] {
    orvLog_error("%s (pid %d) sent a malformed data-model request %u: disconnected", c.prog.c_str(), (int)c.pid, op);
    dropMdm(c, "malformed request");
  };
  unsigned long long now = monoMs();
  bool needsLock = op == MDM_GET || op == MDM_GETNEXT || op == MDM_SET || op == MDM_ADD || op == MDM_DEL;
  if (needsLock && holderFd_ != c.fd) {
    static const char *const names[] = {"", "", "", "", "get", "getNext", "set", "addInstance", "deleteInstance"};
    orvLog_error("%s (pid %d) called %s without the data-model lock: refused", c.prog.c_str(), (int)c.pid,
                 op < 9 ? names[op] : "?");
    mdmReply(c, op, ORVRET_LOCK_REQUIRED);
    return;
  }
  // A release is not answered, so the holder may have sent one that is not read yet: read
  // the holder's queue first, and nobody is told the lock is taken after it was given back.
  if ((op == MDM_LOCK || op == MDM_LOCKINFO) && holderFd_ >= 0 && holderFd_ != c.fd) {
    auto h = mdm_.find(holderFd_);
    if (h != mdm_.end())
      onMdmReadable(*h->second);
  }
  switch (op) {
  case MDM_LOCK: {
    UINT32 timeout = r.u32();
    char caller[64] = "";
    r.strInto(caller, sizeof(caller));
    if (!r.atEnd())
      return malformed();
    if (holderFd_ == c.fd) {
      orvLog_error("%s:%s asked again for the lock it holds (taken by %s): refused", c.prog.c_str(), caller,
                   holderCaller_.c_str());
      mdmReply(c, op, ORVRET_REQUEST_DENIED);
      return;
    }
    for (const Waiter &w : waiters_)
      if (w.fd == c.fd)
        return malformed();  // one request at a time per connection
    waiters_.push_back(Waiter{c.fd, timeout == kLockForever ? 0 : now + timeout, caller});
    if (timeout == 0 && holderFd_ >= 0) {
      // Do not wait at all: answer now.
      waiters_.back().deadline = now;
      runTimers(now);
      return;
    }
    grantNext(now);
    return;
  }
  case MDM_UNLOCK: {
    char caller[64] = "";
    r.strInto(caller, sizeof(caller));
    if (!r.atEnd())
      return malformed();
    // Not answered: the client does not wait for it.
    if (holderFd_ != c.fd) {
      orvLog_error("%s:%s released a lock it does not hold", c.prog.c_str(), caller);
      return;
    }
    holderFd_ = -1;
    grantNext(now);
    return;
  }
  case MDM_LOCKINFO: {
    Writer w;
    auto h = mdm_.find(holderFd_);
    w.u8(h != mdm_.end());
    w.str(holderName().c_str());
    w.s32(h != mdm_.end() ? h->second->pid : 0);
    w.u32(h != mdm_.end() ? (UINT32)(now - holderSince_) : 0);
    mdmReply(c, op, ORVRET_SUCCESS, w.data());
    return;
  }
  case MDM_GET: {
    MdmObjectId oid = r.u16();
    InstanceIdStack iid;
    r.stack(&iid);
    UINT32 flags = r.u32();
    if (!r.atEnd())
      return malformed();
    if (orvMdm_getObjectInfo(oid) == nullptr) {
      mdmReply(c, op, ORVRET_INVALID_ARGUMENTS);
      return;
    }
    const void *rec = store_.find(oid, iid);
    if (rec == nullptr) {
      mdmReply(c, op, ORVRET_OBJECT_NOT_FOUND);
      return;
    }
    Writer w;
    if (flags & OGF_DEFAULT_VALUES) {
      void *fresh = newRecord(oid);
      encodeRecord(w, fresh);
      freeRecord(fresh);
    } else {
      encodeRecord(w, rec);
    }
    mdmReply(c, op, ORVRET_SUCCESS, w.data());
    return;
  }
  case MDM_GETNEXT: {
    MdmObjectId oid = r.u16();
    InstanceIdStack parent, iid;
    r.stack(&parent);
    r.stack(&iid);
    r.u32();
    if (!r.atEnd())
      return malformed();
    if (orvMdm_getObjectInfo(oid) == nullptr) {
      mdmReply(c, op, ORVRET_INVALID_ARGUMENTS);
      return;
    }
    const void *rec = store_.next(oid, parent, iid);
    if (rec == nullptr) {
      mdmReply(c, op, ORVRET_NO_MORE_INSTANCES);
      return;
    }
    Writer w;
    w.stack(&iid);
    encodeRecord(w, rec);
    mdmReply(c, op, ORVRET_SUCCESS, w.data());
    return;
  }
  case MDM_SET: {
    InstanceIdStack iid;
    r.stack(&iid);
    void *rec = decodeRecord(r);
    if (rec == nullptr || !r.atEnd()) {
      freeRecord(rec);
      return malformed();
    }
    OrvRet ret = store_.set(rec, iid);
    freeRecord(rec);
    mdmReply(c, op, ret);
    return;
  }
  case MDM_ADD: {
    MdmObjectId oid = r.u16();
    InstanceIdStack iid;
    r.stack(&iid);
    if (!r.atEnd())
      return malformed();
    OrvRet ret = store_.add(oid, iid);
    Writer w;
    w.stack(&iid);
    mdmReply(c, op, ret, ret == ORVRET_SUCCESS ? w.data() : std::string());
    return;
  }
  case MDM_DEL: {
    MdmObjectId oid = r.u16();
    InstanceIdStack iid;
    r.stack(&iid);
    if (!r.atEnd())
      return malformed();
    mdmReply(c, op, store_.del(oid, iid));
    return;
  }
  case MDM_SAVE:
    if (!r.atEnd())
      return malformed();
    mdmReply(c, op, saveFlash());
    return;
  default:
    malformed();
  }
}

OrvRet Server::saveFlash()
{
  std::string doc;
  if (!store_.save(doc))
    return ORVRET_INTERNAL_ERROR;
  OrvRet r = orvFil_writeAtomically(ORV_FLASH_FILE, doc.data(), (UINT32)doc.size(), 0600);
  if (r != ORVRET_SUCCESS)
    orvLog_error("saving the configuration failed (%d): the previous one stays", r);
  return r;
}

}  // namespace pivd
