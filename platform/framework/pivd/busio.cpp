// Bus connections: accepting, the introduction, reading messages, and each receiver's queue.
//
// A receiver's queue is bounded in messages and bytes, and all queues together in bytes. What
// does not fit is dropped for that receiver alone (counted, reported once per interval), so
// that a receiver that stops reading never holds up its senders or anybody else.
#include "bushub.h"

#include "orv_log.h"
#include "orv_wire.h"

#include <errno.h>
#include <malloc.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

using namespace orvwire;

namespace pivd {

namespace {

constexpr size_t kMaxClients = 256;      // per socket
constexpr unsigned kHelloWaitMs = 5000;  // a connection must introduce itself by then
constexpr int kReadBatch = 64;           // messages read from one client per wake-up
constexpr size_t kTrimAbove = 1u << 20;  // queues this big give memory back once drained
constexpr unsigned kSlots = 8;           // datagrams taken by one receive call
constexpr size_t kSlotBytes = (kMaxDatagram + 4095) & ~(size_t)4095;
constexpr size_t kSlotKeep = 16384;  // what a slot keeps of a long datagram's pages

// The loop's receive buffers, reused for every client: one call takes up to kSlots datagrams,
// and one that returns fewer says the socket is empty without another call.
struct ReadSlots {
  UINT8 *mem = nullptr;
  struct mmsghdr hdr[kSlots];
  struct iovec iov[kSlots];
  bool ready()
  {
    if (mem)
      return true;
    void *p = mmap(nullptr, kSlots * kSlotBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
      return false;
    mem = (UINT8 *)p;
    return true;
  }
  UINT8 *slot(unsigned i) { return mem + i * kSlotBytes; }
  // Receives up to n datagrams without waiting; msg_len is each one's whole length (MSG_TRUNC).
  int receive(int fd, unsigned n)
  {
    for (unsigned i = 0; i < n; i++) {
      iov[i] = {slot(i), kMaxDatagram};
      hdr[i] = {};
      hdr[i].msg_hdr.msg_iov = &iov[i];
      hdr[i].msg_hdr.msg_iovlen = 1;
    }
    return recvmmsg(fd, hdr, n, MSG_DONTWAIT | MSG_TRUNC, nullptr);
  }
  // A long datagram's pages are given back, so that a burst of them leaves nothing resident.
  void release(unsigned i, size_t len)
  {
    if (len > kSlotKeep)
      madvise(slot(i) + kSlotKeep, kSlotBytes - kSlotKeep, MADV_DONTNEED);
  }
};
ReadSlots g_slots;

}  // namespace

void BusHub::accept()
{
  poller_.acceptAll(
      listen_.get(), K_BUS, "bus", [this] { return clients_.size() >= kMaxClients; },
      [this](OrvFd &&sock) {
        int fd = sock.get();
        auto c = std::make_unique<BusClient>();
        c->fd = std::move(sock);
        c->helloTimer = std::make_unique<Timer>(timers_, [this, fd](unsigned long long) {
          auto it = clients_.find(fd);
          if (it != clients_.end())
            drop(*it->second, "never introduced itself");
        });
        c->helloTimer->at(monoMs() + kHelloWaitMs);
        c->dropReport = std::make_unique<Timer>(timers_, [this, fd](unsigned long long now) {
          auto it = clients_.find(fd);
          if (it != clients_.end())
            reportDrops(*it->second, now);
        });
        clients_[fd] = std::move(c);
      });
}

BusClient *BusHub::byEid(UINT32 eid)
{
  auto it = eidFd_.find(eid);
  if (it == eidFd_.end())
    return nullptr;
  auto c = clients_.find(it->second);
  return c == clients_.end() || c->second->dead ? nullptr : c->second.get();
}

void BusHub::drop(BusClient &c, const char *why)
{
  int fd = c.fd.get();
  if (c.hello) {
    if (c.droppedTotal)
      orvLog_notice("%s (entity %u, pid %d) left the bus: %s (%llu messages for it were dropped)", c.name.c_str(),
                    c.eid, (int)c.pid, why, c.droppedTotal);
    else
      orvLog_notice("%s (entity %u, pid %d) left the bus: %s", c.name.c_str(), c.eid, (int)c.pid, why);
    auto it = eidFd_.find(c.eid);
    if (it != eidFd_.end() && it->second == fd)
      eidFd_.erase(it);
    router_.left(c.eid);
    if (left_)
      left_(c.eid);
  }
  allOutBytes_ -= c.outBytes;
  poller_.unwatch(fd);
  clients_.erase(fd);  // closes it
  if (allOutBytes_ == 0)
    queuesDrained();
}

bool BusHub::introduce(BusClient &c)
{
  BusHello hello;
  ssize_t n = recv(c.fd.get(), &hello, sizeof(hello), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR))
    return false;
  if (n != (ssize_t)sizeof(hello) || hello.magic != kBusMagic) {
    orvLog_error("bus client sent a bad introduction (%zd bytes): disconnected", n);
    drop(c, "bad introduction");
    return false;
  }
  hello.name[sizeof(hello.name) - 1] = '\0';
  HelloReply r = {kBusMagic, ORVRET_SUCCESS};
  bool multi = (hello.eid >> 16) != 0;
  if (hello.eid == 0 || hello.eid == EID_PIVD || (!multi && hello.eid > 0xFFFF) ||
      (multi && (hello.eid >> 16) != ((UINT32)hello.pid & 0xFFFF))) {
    r.result = ORVRET_INVALID_ARGUMENTS;
  } else if (byEid(hello.eid)) {
    orvLog_error("entity %u is already connected: %s (pid %d) refused", hello.eid, hello.name, hello.pid);
    r.result = ORVRET_RESOURCE_EXCEEDED;
  }
  send(c.fd.get(), &r, sizeof(r), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (r.result != ORVRET_SUCCESS) {
    if (r.result == ORVRET_INVALID_ARGUMENTS)
      orvLog_error("%s (pid %d) claimed entity %u, which no client may have: disconnected", hello.name, hello.pid,
                   hello.eid);
    drop(c, "refused");
    return false;
  }
  c.hello = true;
  c.helloTimer->cancel();
  c.eid = hello.eid;
  c.pid = hello.pid;
  c.name = hello.name;
  eidFd_[c.eid] = c.fd.get();
  orvLog_debug("%s (entity %u, pid %d) joined the bus", c.name.c_str(), c.eid, (int)c.pid);
  router_.joined(c.eid);
  return true;
}

void BusHub::onEvent(int fd, UINT32 events)
{
  auto it = clients_.find(fd);
  if (it == clients_.end())
    return;
  BusClient &c = *it->second;
  if (events & EPOLLOUT)
    onWritable(c);
  // Always read when the socket says so: a hang-up is only seen, and handled, by reading.
  if (!c.dead && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
    onReadable(c);
}

void BusHub::onReadable(BusClient &c)
{
  if (!c.hello) {
    introduce(c);
    return;
  }
  if (!g_slots.ready()) {
    drop(c, "out of memory");
    return;
  }
  // A bounded batch per wake-up, so that one busy client cannot starve the others.
  for (int batch = 0; batch < kReadBatch && !c.dead;) {
    unsigned want = (unsigned)std::min<int>(kSlots, kReadBatch - batch);
    int got = g_slots.receive(c.fd.get(), want);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
      return;
    if (got <= 0) {
      drop(c, got == 0 ? "closed" : strerror(errno));
      return;
    }
    // Long datagrams' pages are given back once the batch is done with, whichever way it ends.
    struct Release {
      int n;
      ~Release()
      {
        for (int i = 0; i < n; i++)
          g_slots.release((unsigned)i, g_slots.hdr[i].msg_len);
      }
    } release{got};
    for (int i = 0; i < got; i++) {
      ssize_t len = (ssize_t)g_slots.hdr[i].msg_len;
      const UINT8 *raw = g_slots.slot((unsigned)i);
      if (len == 0) {
        drop(c, "closed");
        return;
      }
      if ((size_t)len > kMaxDatagram) {
        orvLog_error("%s (entity %u) sent an oversized message (%zd bytes): disconnected", c.name.c_str(), c.eid, len);
        drop(c, "oversized message");
        return;
      }
      if ((size_t)len < kMsgHeaderSize) {
        orvLog_error("%s (entity %u) sent a malformed message (%zd bytes): disconnected", c.name.c_str(), c.eid, len);
        drop(c, "malformed message");
        return;
      }
      OrvMsgHeader h;
      decodeMsgHeader(raw, &h);
      if (h.dataLength != (UINT32)len - kMsgHeaderSize) {
        orvLog_error("%s (entity %u) sent a malformed message (length %u in %zd bytes): disconnected", c.name.c_str(),
                     c.eid, h.dataLength, len);
        drop(c, "malformed message");
        return;
      }
      std::string dgram((const char *)raw, (size_t)len);
      // A client speaks only for itself.
      if ((UINT32)h.src != c.eid) {
        h.src = (OrvEntityId)c.eid;
        rewriteHeader(dgram, h);
      }
      router_.route(c.eid, h, std::move(dgram), monoMs());
      if (c.dead)
        return;
    }
    batch += got;
    // Fewer than asked for: the socket is empty now.
    if ((unsigned)got < want)
      return;
  }
}

void BusHub::onWritable(BusClient &c)
{
  while (!c.outq.empty()) {
    std::string &d = c.outq.front();
    ssize_t w = send(c.fd.get(), d.data(), d.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && (errno == EAGAIN || errno == EINTR))
      break;
    if (w < 0) {
      c.dead = true;
      return;
    }
    size_t cost = d.size() + kQueueOverhead;
    c.outBytes -= cost;
    allOutBytes_ -= cost;
    c.outq.pop_front();
  }
  if (c.outq.empty()) {
    // A deque keeps its blocks: give them back.
    std::deque<std::string>().swap(c.outq);
    if (c.wantOut) {
      c.wantOut = false;
      poller_.rewatch(c.fd.get(), K_BUS, EPOLLIN);
    }
    if (allOutBytes_ == 0)
      queuesDrained();
  }
}

bool BusHub::queueFor(BusClient &dst, std::string &&dgram)
{
  if (dst.dead)
    return false;
  if (dst.outq.empty()) {
    ssize_t w = send(dst.fd.get(), dgram.data(), dgram.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w == (ssize_t)dgram.size())
      return true;
    if (w < 0 && errno != EAGAIN && errno != EINTR) {
      dst.dead = true;
      return false;
    }
  }
  size_t cost = dgram.size() + kQueueOverhead;
  if (dst.outq.size() >= lim_.outMessages || dst.outBytes + cost > lim_.outBytes ||
      allOutBytes_ + cost > lim_.allOutBytes) {
    noteDrop(dst, monoMs());
    return false;
  }
  dst.outq.push_back(std::move(dgram));
  dst.outBytes += cost;
  allOutBytes_ += cost;
  peakOutBytes_ = std::max(peakOutBytes_, allOutBytes_);
  if (!dst.wantOut) {
    dst.wantOut = true;
    poller_.rewatch(dst.fd.get(), K_BUS, EPOLLIN | EPOLLOUT);
  }
  return true;
}

void BusHub::noteDrop(BusClient &dst, unsigned long long now)
{
  if (dst.dropped == 0 && now - dst.lastDropLog >= lim_.dropLogMs) {
    orvLog_error("%s (entity %u) does not read its messages: dropping what does not fit its queue", dst.name.c_str(),
                 dst.eid);
    dst.lastDropLog = now;
  }
  dst.dropped++;
  dst.droppedTotal++;
  if (dst.dropReport->due() == 0)
    dst.dropReport->at(dst.lastDropLog + lim_.dropLogMs);
}

void BusHub::reportDrops(BusClient &c, unsigned long long now)
{
  if (c.dropped == 0)
    return;
  orvLog_error("%s (entity %u) does not read its messages: %llu dropped in the last %u s", c.name.c_str(), c.eid,
               c.dropped, lim_.dropLogMs / 1000);
  c.dropped = 0;
  c.lastDropLog = now;
}

void BusHub::queuesDrained()
{
  if (peakOutBytes_ >= kTrimAbove)
    malloc_trim(0);
  peakOutBytes_ = 0;
}

bool BusHub::listen(OrvFd fd)
{
  listen_ = std::move(fd);
  return poller_.watch(listen_.get(), K_BUS_LISTEN, EPOLLIN);
}

void BusHub::dropDead()
{
  std::vector<int> dead;
  for (auto &kv : clients_)
    if (kv.second->dead)
      dead.push_back(kv.first);
  for (int fd : dead)
    drop(*clients_[fd], "connection lost");
}

bool BusHub::enqueue(UINT32 eid, std::string &&dgram)
{
  BusClient *c = byEid(eid);
  return c && queueFor(*c, std::move(dgram));
}

}  // namespace pivd
