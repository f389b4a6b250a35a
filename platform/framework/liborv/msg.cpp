// Bus client. One SOCK_SEQPACKET connection to pivd per handle; a datagram is one message.
// Messages that arrive while a thread waits for a reply are queued for later receives; the
// event handle is an epoll descriptor over the socket and a queue signal, so that select()
// also wakes for queued messages.
//
// Direct pairs (orvMsg_openDirect): a datagram socket pair between two entities, handed over
// by pivd. Only a request whose sender waits for the reply, and that reply, go on it; they go
// through pivd instead whenever order could tell: a request goes direct only once everything
// its sender put on the bus before is known to have reached the peer (the peer answered a
// later request of it), and a reply only when its sender put nothing on the bus since it read
// the request. A datagram pair shows a peer that went away only when a send to it fails (it
// never hangs up under a select), and that send then goes through pivd.
#include "orv_clock.h"
#include "orv_log.h"
#include "orv_mem.h"
#include "orv_direct.h"
#include "orv_msg.h"
#include "orv_root.h"
#include "orv_session.h"
#include "orv_spin.h"
#include "orv_wire.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

using namespace orvwire;

namespace {

// A reply is known by its type and sequence number, both exactly.
struct ReplyKey {
  OrvMsgType type;
  UINT16 seq;
  bool operator<(const ReplyKey &o) const { return type != o.type ? type < o.type : seq < o.seq; }
  bool operator==(const ReplyKey &o) const { return type == o.type && seq == o.seq; }
};

// Replies whose waiter gave up, remembered so that they are dropped when they come.
constexpr size_t kMaxLateReplies = 64;

struct Pair {
  int fd = -1;
  UINT32 peer = 0;
  std::atomic<bool> broken{false};
  // Guarded by the handle's m: how many of our bus sends are known to have reached the peer,
  // and whether a request of ours on it awaits its reply (one at a time).
  UINT64 syncedAt = 0;
  bool busy = false;
  ~Pair()
  {
    if (fd >= 0)
      close(fd);
  }
};
using PairRef = std::shared_ptr<Pair>;

// A request that came on a pair, for its reply to go back the same way.
struct PairRequest {
  UINT32 src;
  OrvMsgType type;
  UINT16 seq;
  UINT64 busSendsAtRead;
};
constexpr size_t kMaxPairRequests = 64;

struct MsgHandle {
  int fd = -1;
  int epfd = -1;
  int evfd = -1;
  OrvEntityId eid = EID_INVALID;
  UINT16 seq = 0;
  std::mutex m;
  std::condition_variable cv;
  bool reading = false;
  bool disconnected = false;
  bool evSignalled = false;
  // Once a second thread uses the handle, the socket is in the event handle only while no
  // thread waits for a reply: a reply must not wake a select whose receive has nothing to
  // take. While one thread alone uses it, it cannot select and wait at once, and the socket
  // stays in the set (two system calls fewer per request).
  bool socketWatched = true;
  bool ownerKnown = false;
  bool shared = false;
  pthread_t owner{};
  // The reading thread's buffer: a datagram is received whole, in one call.
  std::unique_ptr<UINT8[]> rbuf{new UINT8[kMaxDatagram]};
  std::deque<OrvMsgHeader *> queue;
  std::set<ReplyKey> awaited;
  std::deque<ReplyKey> late;
  // Direct pairs, guarded by m; only the reading thread adds them.
  std::vector<PairRef> pairs;
  std::atomic<size_t> pairCount{0};
  std::deque<PairRequest> pairRequests;
  // Messages sent through pivd so far.
  std::atomic<UINT64> busSends{0};
};

ReplyKey keyOf(const OrvMsgHeader *m) { return ReplyKey{m->type, m->sequenceNumber}; }

UINT64 monoMs() { return orvClock_monoMs(); }

// A message a receive may take: anything but a reply some thread waits for.
bool receivable(const MsgHandle *h, const OrvMsgHeader *m)
{
  return !(m->flags.response && h->awaited.count(keyOf(m)));
}

// Keeps the queue signal readable exactly while the queue holds a message a receive may take.
// Caller holds m.
void updateSignal(MsgHandle *h)
{
  bool want = false;
  for (const OrvMsgHeader *m : h->queue) {
    if (receivable(h, m)) {
      want = true;
      break;
    }
  }
  if (want == h->evSignalled)
    return;
  UINT64 v = 1;
  if (want) {
    if (write(h->evfd, &v, sizeof(v)) == sizeof(v))
      h->evSignalled = true;
  } else {
    if (read(h->evfd, &v, sizeof(v)) == sizeof(v))
      h->evSignalled = false;
  }
}

void watchFd(MsgHandle *h, int fd, bool watch)
{
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  epoll_ctl(h->epfd, watch ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd, &ev);
}

// Adds the socket (and the direct pairs) to the event handle or takes them out. Caller holds m.
void watchSocket(MsgHandle *h, bool watch)
{
  if (watch == h->socketWatched)
    return;
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.fd = h->fd;
  if (epoll_ctl(h->epfd, watch ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, h->fd, &ev) != 0)
    return;
  h->socketWatched = watch;
  for (const PairRef &p : h->pairs)
    watchFd(h, p->fd, watch);
}

// The working pair to a peer, if any. Caller holds m.
PairRef pairFor(MsgHandle *h, UINT32 peer)
{
  for (const PairRef &p : h->pairs)
    if (p->peer == peer && !p->broken.load())
      return p;
  return nullptr;
}

// Caller holds m.
void removePair(MsgHandle *h, const PairRef &p)
{
  for (auto it = h->pairs.begin(); it != h->pairs.end(); ++it) {
    if (*it == p) {
      if (h->socketWatched)
        watchFd(h, p->fd, false);
      h->pairs.erase(it);
      h->pairCount = h->pairs.size();
      return;
    }
  }
}

// The header of a datagram of len bytes; false for one of a size no sender makes.
bool decodeDatagram(const UINT8 *buf, size_t len, const char *from, OrvMsgHeader *hd)
{
  if (len < kMsgHeaderSize || len > kMaxDatagram) {
    // pivd never sends these, nor does our library on a pair; drop it rather than trust it.
    orvLog_error("dropped a malformed message of %zu bytes from %s", len, from);
    return false;
  }
  decodeMsgHeader(buf, hd);
  return true;
}

// Turns a datagram that came on a pair into a message from its peer (whatever the header
// says); null for one to drop, or with *err set when there is no memory for it.
OrvMsgHeader *pairMessage(const UINT8 *buf, size_t len, UINT32 peer, OrvRet *err)
{
  *err = ORVRET_SUCCESS;
  OrvMsgHeader hd;
  if (!decodeDatagram(buf, len, "a direct pair", &hd))
    return nullptr;
  UINT32 dataLen = (UINT32)len - kMsgHeaderSize;
  if (hd.dataLength != dataLen) {
    orvLog_error("dropped a malformed message of %zu bytes from a direct pair", len);
    return nullptr;
  }
  OrvMsgHeader *m = (OrvMsgHeader *)orvMem_alloc(sizeof(OrvMsgHeader) + dataLen, 0);
  if (m == nullptr) {
    *err = ORVRET_RESOURCE_EXCEEDED;
    return nullptr;
  }
  *m = hd;
  m->next = nullptr;
  m->src = (OrvEntityId)peer;
  memcpy(m + 1, buf + kMsgHeaderSize, dataLen);
  return m;
}

bool dropIfLate(MsgHandle *h, OrvMsgHeader *m);

// Gives up our end of a pair whose peer may still be sending on it (a refused or replaced
// pair): what the peer sent before is queued as if it came through pivd, and once reading is
// shut its sends fail, so that they go through pivd. A request the peer put on it would
// otherwise be lost with the descriptor, and its sender would wait for ever. Returns whether
// anything was queued. Caller holds m.
bool retirePair(MsgHandle *h, int fd, UINT32 peer)
{
  shutdown(fd, SHUT_RD);
  bool queued = false;
  std::unique_ptr<UINT8[]> buf;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
      break;
    if (!buf)
      buf.reset(new UINT8[kMaxDatagram]);
    ssize_t n = recv(fd, buf.get(), kMaxDatagram, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      break;
    // An empty datagram is a look at whether we are still there (below).
    if (n == 0)
      continue;
    OrvRet err;
    OrvMsgHeader *m = pairMessage(buf.get(), (size_t)n, peer, &err);
    if (m && !dropIfLate(h, m)) {
      h->queue.push_back(m);
      queued = true;
    }
  }
  if (queued)
    updateSignal(h);
  return queued;
}

// A pair handed over by pivd; one to the same peer replaces the old one. Returns whether
// messages from a pair given up were queued. Caller holds m.
bool addPair(MsgHandle *h, int fd, UINT32 peer)
{
  bool queued = false;
  for (const PairRef &p : h->pairs) {
    if (p->peer == peer) {
      PairRef old = p;
      removePair(h, old);
      queued = retirePair(h, old->fd, peer);
      break;
    }
  }
  if (h->pairs.size() >= kMaxDirectPairs) {
    // A peer that went away is seen only by a send: an empty datagram, which a live peer
    // ignores, tells which pairs can go.
    std::vector<PairRef> gone;
    for (const PairRef &p : h->pairs)
      if (p->broken.load() || (send(p->fd, "", 0, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN))
        gone.push_back(p);
    for (const PairRef &p : gone)
      removePair(h, p);
  }
  if (h->pairs.size() >= kMaxDirectPairs) {
    orvLog_error("direct pair from entity %u refused: %zu pairs open already", (unsigned)peer, h->pairs.size());
    // The peer may have sent on it already.
    queued = retirePair(h, fd, peer) || queued;
    close(fd);
    return queued;
  }
  auto p = std::make_shared<Pair>();
  p->fd = fd;
  p->peer = peer;
  if (h->socketWatched)
    watchFd(h, fd, true);
  h->pairs.push_back(std::move(p));
  h->pairCount = h->pairs.size();
  return queued;
}

// Notes the calling thread; the handle becomes shared when a second one appears. Caller holds m.
void noteThread(MsgHandle *h)
{
  if (h->shared)
    return;
  pthread_t self = pthread_self();
  if (!h->ownerKnown) {
    h->owner = self;
    h->ownerKnown = true;
    return;
  }
  if (pthread_equal(h->owner, self))
    return;
  h->shared = true;
  // The first thread may wait for a reply right now: from here on its select must not see it.
  if (!h->awaited.empty())
    watchSocket(h, false);
}

// A reply nobody waits for any more is dropped; anything else is kept. Caller holds m.
bool dropIfLate(MsgHandle *h, OrvMsgHeader *m)
{
  if (!m->flags.response)
    return false;
  ReplyKey k = keyOf(m);
  if (h->awaited.count(k))
    return false;
  for (auto it = h->late.begin(); it != h->late.end(); ++it) {
    if (*it == k) {
      h->late.erase(it);
      orvLog_debug("reply 0x%x (sequence %u) from %u came after its waiter gave up: dropped", m->type,
                   (unsigned)m->sequenceNumber, (unsigned)m->src);
      orvMem_free(m);
      return true;
    }
  }
  return false;
}

// A key taken again by a new request is no longer late. Caller holds m.
void forgetLate(MsgHandle *h, const ReplyKey &k)
{
  for (auto it = h->late.begin(); it != h->late.end(); ++it) {
    if (*it == k) {
      h->late.erase(it);
      return;
    }
  }
}

// What one receive brought: a datagram of len bytes in the handle's buffer, and the
// descriptors that came with it (only pivd can send them).
struct Received {
  ssize_t len = -1;
  int fds[4];
  int nfds = 0;
  ~Received()
  {
    for (int i = 0; i < nfds; i++)
      if (fds[i] >= 0)
        close(fds[i]);
  }
  int take()
  {
    int fd = fds[0];
    fds[0] = -1;
    return fd;
  }
};

void receiveOn(MsgHandle *h, int fd, int flags, Received &got)
{
  UINT8 *buf = h->rbuf.get();
  struct iovec iov = {buf, kMaxDatagram};
  alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * 4)];
  struct msghdr mh = {};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = ctl;
  mh.msg_controllen = sizeof(ctl);
  // MSG_TRUNC: the length of the whole datagram, even one too long for the buffer.
  got.len = recvmsg(fd, &mh, MSG_TRUNC | MSG_CMSG_CLOEXEC | flags);
  if (got.len < 0)
    return;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
      continue;
    size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n && got.nfds < 4; i++)
      memcpy(&got.fds[got.nfds++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
  }
}

// Turns a received datagram into a message; null for one to drop. from is the pair it came
// on (its peer is the source, whatever the header says), or null for the bus. *queued tells
// that messages of a pair given up went to the queue.
OrvMsgHeader *takeMessage(MsgHandle *h, Received &got, Pair *from, OrvRet *err, bool *offer, bool *queued)
{
  *err = ORVRET_SUCCESS;
  size_t len = (size_t)got.len;
  const UINT8 *buf = h->rbuf.get();
  if (from) {
    OrvMsgHeader *m = pairMessage(buf, len, from->peer, err);
    if (m && m->flags.request && !m->flags.response) {
      std::lock_guard<std::mutex> lk(h->m);
      if (h->pairRequests.size() >= kMaxPairRequests)
        h->pairRequests.pop_front();
      h->pairRequests.push_back(PairRequest{from->peer, m->type, m->sequenceNumber, h->busSends.load()});
    }
    return m;
  }
  OrvMsgHeader hd;
  if (!decodeDatagram(buf, len, "pivd", &hd))
    return nullptr;
  UINT32 dataLen = (UINT32)len - kMsgHeaderSize;
  if (hd.type == kMsgDirectOffer && !hd.flags.response) {
    if (got.nfds == 1 && dataLen == 0) {
      std::lock_guard<std::mutex> lk(h->m);
      *queued = addPair(h, got.take(), hd.wordData) || *queued;
      *offer = true;
    }
    return nullptr;
  } else if (hd.type == kMsgOpenDirect && hd.flags.response && got.nfds == 1 && dataLen == 4 &&
             hd.wordData == ORVRET_SUCCESS) {
    UINT32 peer;
    memcpy(&peer, buf + kMsgHeaderSize, 4);
    std::lock_guard<std::mutex> lk(h->m);
    *queued = addPair(h, got.take(), peer) || *queued;
  }
  OrvMsgHeader *m = (OrvMsgHeader *)orvMem_alloc(sizeof(OrvMsgHeader) + dataLen, 0);
  if (m == nullptr) {
    *err = ORVRET_RESOURCE_EXCEEDED;
    return nullptr;
  }
  *m = hd;
  m->next = nullptr;
  memcpy(m + 1, buf + kMsgHeaderSize, dataLen);
  m->dataLength = dataLen;
  return m;
}

// Reads one datagram (waiting at most timeoutMs, 0xFFFFFFFF for ever). Returns 0 with *out
// (null when it queued the messages of a pair given up instead),
// 9809 on time-out, 9810 when pivd is gone. Only the thread that has h->reading calls it.
// A receive without time-out (forReceive) that finds only a pair offer, with nothing more
// there, ends as a time-out: it was woken for it (a select said there was something), and it
// must not then hold up the caller's loop for ever. One with a time-out waits it out as usual.
OrvRet readOne(MsgHandle *h, UINT32 timeoutMs, OrvMsgHeader **out, bool forReceive)
{
  *out = nullptr;
  bool forever = timeoutMs == 0xFFFFFFFF;
  UINT64 end = forever ? 0 : monoMs() + timeoutMs;
  std::vector<PairRef> pairs;
  std::vector<struct pollfd> pfds;
  bool offered = false;
  for (;;) {
    pairs.clear();
    if (h->pairCount.load() != 0) {
      std::lock_guard<std::mutex> lk(h->m);
      pairs = h->pairs;
    }
    if (offered && forReceive && forever) {
      pfds.assign(1, pollfd{h->fd, POLLIN, 0});
      for (const PairRef &p : pairs)
        pfds.push_back(pollfd{p->fd, POLLIN, 0});
      if (poll(pfds.data(), pfds.size(), 0) == 0)
        return ORVRET_TIMED_OUT;
    }
    // Waiting for ever on the bus alone is the blocking receive itself; otherwise poll first.
    bool polled = !forever || !pairs.empty();
    PairRef from;
    int fd = h->fd;
    if (polled) {
      int wait = -1;
      if (!forever) {
        UINT64 now = monoMs();
        wait = now >= end ? 0 : (int)(end - now);
      }
      pfds.assign(1, pollfd{h->fd, POLLIN, 0});
      for (const PairRef &p : pairs)
        pfds.push_back(pollfd{p->fd, POLLIN, 0});
      int r = poll(pfds.data(), pfds.size(), wait);
      if (r < 0 && errno == EINTR)
        continue;
      if (r < 0)
        return ORVRET_INTERNAL_ERROR;
      if (r == 0)
        return ORVRET_TIMED_OUT;
      for (size_t i = 1; i < pfds.size() && from == nullptr; i++) {
        if (pfds[i].revents) {
          from = pairs[i - 1];
          fd = from->fd;
        }
      }
    }
    Received got;
    receiveOn(h, fd, polled ? MSG_DONTWAIT : 0, got);
    if (from && got.len <= 0) {
      // An empty datagram is a look at whether we are still there (addPair).
      if (got.len == 0 || errno == EAGAIN || errno == EINTR)
        continue;
      // A pair that fails to read is given up; the bus carries on.
      std::lock_guard<std::mutex> lk(h->m);
      removePair(h, from);
      continue;
    }
    if (got.len < 0 && errno == EAGAIN && !polled) {
      // The socket was made non-blocking behind our back: wait without spinning.
      struct pollfd p = {h->fd, POLLIN, 0};
      poll(&p, 1, -1);
      continue;
    }
    if (got.len < 0 && (errno == EAGAIN || errno == EINTR))
      continue;
    if (got.len <= 0)
      return ORVRET_DISCONNECTED;
    OrvRet err;
    bool queued = false;
    OrvMsgHeader *m = takeMessage(h, got, from.get(), &err, &offered, &queued);
    if (err != ORVRET_SUCCESS)
      return err;
    // Messages of a pair given up are in the queue now: the caller looks there.
    if (m == nullptr && queued)
      return ORVRET_SUCCESS;
    if (m == nullptr)
      continue;
    *out = m;
    return ORVRET_SUCCESS;
  }
}

// Waits until pick() chooses a queued message (and removes it), the time is up, or the bus is
// lost. With stopAfterLate, a wait that read only a late reply and finds the socket empty
// ends at once: the caller was woken by that reply and has nothing to wait for.
template <class Pick>
OrvRet waitFor(MsgHandle *h, UINT32 timeoutMs, Pick pick, OrvMsgHeader **out, bool stopAfterLate = false,
               bool forReceive = false)
{
  UINT64 end = timeoutMs == 0xFFFFFFFF ? 0 : monoMs() + timeoutMs;
  std::unique_lock<std::mutex> lk(h->m);
  noteThread(h);
  for (;;) {
    for (auto it = h->queue.begin(); it != h->queue.end(); ++it) {
      if (pick(*it)) {
        *out = *it;
        h->queue.erase(it);
        updateSignal(h);
        return ORVRET_SUCCESS;
      }
    }
    if (h->disconnected)
      return ORVRET_DISCONNECTED;
    UINT32 left = 0xFFFFFFFF;
    if (timeoutMs != 0xFFFFFFFF) {
      UINT64 now = monoMs();
      left = now >= end ? 0 : (UINT32)(end - now);
    }
    if (!h->reading) {
      // This thread reads the socket for everyone; the others wait for what it queues.
      h->reading = true;
      lk.unlock();
      OrvMsgHeader *m = nullptr;
      OrvRet r = readOne(h, left, &m, forReceive);
      lk.lock();
      h->reading = false;
      bool dropped = m && dropIfLate(h, m);
      if (dropped) {
        m = nullptr;
      } else if (m && pick(m)) {
        // Its own: taken without passing through the queue (and its signal).
        h->cv.notify_all();
        *out = m;
        return ORVRET_SUCCESS;
      } else if (m) {
        h->queue.push_back(m);
        updateSignal(h);
      }
      if (r == ORVRET_DISCONNECTED)
        h->disconnected = true;
      h->cv.notify_all();
      if (r == ORVRET_TIMED_OUT && m == nullptr && !dropped)
        return ORVRET_TIMED_OUT;
      if (r != ORVRET_SUCCESS && r != ORVRET_DISCONNECTED)
        return r;
      if (dropped && stopAfterLate && !h->evSignalled) {
        struct pollfd p = {h->fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 0)
          return ORVRET_TIMED_OUT;
      }
    } else {
      if (left == 0)
        return ORVRET_TIMED_OUT;
      if (left == 0xFFFFFFFF)
        h->cv.wait(lk);
      else
        h->cv.wait_for(lk, std::chrono::milliseconds(left));
    }
  }
}

// Sends one message on fd (the bus, or a pair without waiting).
OrvRet sendOn(int fd, const OrvMsgHeader *msg, const void *data, UINT32 len, int flags)
{
  if (len > ORV_MSG_MAX_DATA)
    return ORVRET_RESOURCE_EXCEEDED;
  UINT8 hdr[kMsgHeaderSize];
  OrvMsgHeader copy = *msg;
  copy.dataLength = len;
  encodeMsgHeader(&copy, hdr);
  struct iovec iov[2] = {{hdr, kMsgHeaderSize}, {const_cast<void *>(data), len}};
  struct msghdr mh = {};
  mh.msg_iov = iov;
  mh.msg_iovlen = len ? 2 : 1;
  for (;;) {
    ssize_t w = sendmsg(fd, &mh, MSG_NOSIGNAL | flags);
    if (w == (ssize_t)(kMsgHeaderSize + len))
      return ORVRET_SUCCESS;
    if (w < 0 && errno == EINTR)
      continue;
    if (w < 0 && (errno == EAGAIN || errno == ENOBUFS))
      return ORVRET_RESOURCE_EXCEEDED;
    return (w < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN || errno == ECONNREFUSED))
               ? ORVRET_DISCONNECTED
               : ORVRET_INTERNAL_ERROR;
  }
}

// Through pivd; *seq (when given) is this send's number among the handle's bus sends.
OrvRet sendRaw(MsgHandle *h, const OrvMsgHeader *msg, const void *data, UINT32 len, UINT64 *seq = nullptr)
{
  UINT64 n = ++h->busSends;
  if (seq)
    *seq = n;
  return sendOn(h->fd, msg, data, len, 0);
}

// On a pair, without waiting: false when it must go through pivd instead (the pair is full,
// or its peer went away: then the pair is given up).
bool sendDirect(MsgHandle *h, const PairRef &p, const OrvMsgHeader *msg, const void *data, UINT32 len)
{
  OrvRet r = sendOn(p->fd, msg, data, len, MSG_DONTWAIT);
  if (r == ORVRET_SUCCESS)
    return true;
  if (r == ORVRET_DISCONNECTED) {
    p->broken = true;
    std::lock_guard<std::mutex> lk(h->m);
    removePair(h, p);
  }
  return false;
}

void closeHandle(MsgHandle *h)
{
  if (h->fd >= 0)
    close(h->fd);
  if (h->epfd >= 0)
    close(h->epfd);
  if (h->evfd >= 0)
    close(h->evfd);
  for (OrvMsgHeader *m : h->queue)
    orvMem_free(m);
  delete h;
}

}  // namespace

int orvMsg_busSocket(const void *msgHandle)
{
  const MsgHandle *h = (const MsgHandle *)msgHandle;
  return h ? h->fd : -1;
}

extern "C" {

OrvRet orvMsg_initWithFlags(OrvEntityId eid, UINT32 flags, void **msgHandle)
{
  if (msgHandle == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  *msgHandle = nullptr;
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  if (!orvSession_path(ORV_BUS_SOCKET, sa.sun_path, sizeof(sa.sun_path)))
    return ORVRET_INVALID_FILENAME;
  MsgHandle *h = new MsgHandle;
  h->fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  h->epfd = epoll_create1(EPOLL_CLOEXEC);
  h->evfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (h->fd < 0 || h->epfd < 0 || h->evfd < 0 || connect(h->fd, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
    orvLog_error("could not connect to pivd at %s: %s", sa.sun_path, strerror(errno));
    closeHandle(h);
    return ORVRET_INTERNAL_ERROR;
  }
  if (flags & EIF_MULTIPLE_INSTANCES)
    eid = (OrvEntityId)(((UINT32)getpid() << 16) | ((UINT32)eid & 0xFFFF));
  BusHello hello = {};
  hello.magic = kBusMagic;
  hello.eid = (UINT32)eid;
  hello.pid = getpid();
  hello.flags = flags;
  snprintf(hello.name, sizeof(hello.name), "%s", program_invocation_short_name);
  HelloReply reply = {};
  if (send(h->fd, &hello, sizeof(hello), MSG_NOSIGNAL) != sizeof(hello) ||
      recv(h->fd, &reply, sizeof(reply), 0) != sizeof(reply) || reply.magic != kBusMagic) {
    closeHandle(h);
    return ORVRET_INTERNAL_ERROR;
  }
  if (reply.result != ORVRET_SUCCESS) {
    orvLog_error("pivd refused entity %u: %u", (unsigned)eid, reply.result);
    closeHandle(h);
    return (OrvRet)reply.result;
  }
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.fd = h->fd;
  epoll_ctl(h->epfd, EPOLL_CTL_ADD, h->fd, &ev);
  ev.data.fd = h->evfd;
  epoll_ctl(h->epfd, EPOLL_CTL_ADD, h->evfd, &ev);
  h->eid = eid;
  *msgHandle = h;
  return ORVRET_SUCCESS;
}

OrvRet orvMsg_init(OrvEntityId eid, void **msgHandle) { return orvMsg_initWithFlags(eid, 0, msgHandle); }

void orvMsg_cleanup(void **msgHandle)
{
  if (msgHandle == nullptr || *msgHandle == nullptr)
    return;
  closeHandle((MsgHandle *)*msgHandle);
  *msgHandle = nullptr;
}

OrvRet orvMsg_getEventHandle(const void *msgHandle, int *eventHandle)
{
  // Whoever asks for it may select on it.
  MsgHandle *h = (MsgHandle *)const_cast<void *>(msgHandle);
  if (h == nullptr || eventHandle == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  {
    std::lock_guard<std::mutex> lk(h->m);
    noteThread(h);
  }
  *eventHandle = h->epfd;
  return ORVRET_SUCCESS;
}

OrvEntityId orvMsg_getHandleEid(const void *msgHandle)
{
  const MsgHandle *h = (const MsgHandle *)msgHandle;
  return h ? h->eid : EID_INVALID;
}

OrvRet orvMsg_send(void *msgHandle, const OrvMsgHeader *buf)
{
  MsgHandle *h = (MsgHandle *)msgHandle;
  if (h == nullptr || buf == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  return sendRaw(h, buf, buf + 1, buf->dataLength);
}

OrvRet orvMsg_sendReplyWithData(void *msgHandle, const OrvMsgHeader *msg, OrvRet retCode, const void *data,
                                UINT32 dataLength)
{
  MsgHandle *h = (MsgHandle *)msgHandle;
  if (h == nullptr || msg == nullptr || (dataLength && data == nullptr))
    return ORVRET_INVALID_ARGUMENTS;
  OrvMsgHeader r = EMPTY_MSG_HEADER;
  r.type = msg->type;
  r.src = msg->dst;
  r.dst = msg->src;
  r.flags.response = 1;
  r.sequenceNumber = msg->sequenceNumber;
  r.wordData = (UINT32)retCode;
  // The answer to a request that came on a pair goes back on it, unless something went on the
  // bus since the request was read (which must reach the requester first).
  PairRef p;
  {
    std::lock_guard<std::mutex> lk(h->m);
    for (auto it = h->pairRequests.begin(); it != h->pairRequests.end(); ++it) {
      if (it->src == (UINT32)r.dst && it->type == r.type && it->seq == r.sequenceNumber) {
        if (it->busSendsAtRead == h->busSends.load())
          p = pairFor(h, (UINT32)r.dst);
        h->pairRequests.erase(it);
        break;
      }
    }
  }
  if (p && sendDirect(h, p, &r, data, dataLength))
    return ORVRET_SUCCESS;
  return sendRaw(h, &r, data, dataLength);
}

OrvRet orvMsg_sendReply(void *msgHandle, const OrvMsgHeader *msg, OrvRet retCode)
{
  return orvMsg_sendReplyWithData(msgHandle, msg, retCode, nullptr, 0);
}

// Replies often come back within microseconds: look for one for a moment before sleeping,
// which saves a wake-up on a short exchange (when there is a second CPU to answer on).
static void spinForReply(int fd)
{
  UINT64 end = 0;
  char c;
  for (int i = 0;; i++) {
    if (recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 || (errno != EAGAIN && errno != EINTR))
      return;
    if ((i & 15) == 0) {
      UINT64 now = orvClock_monoNs();
      if (end == 0)
        end = now + 40000;
      else if (now > end)
        return;
    }
  }
}

static OrvRet sendAndWait(MsgHandle *h, const OrvMsgHeader *buf, UINT32 timeoutMs, OrvMsgHeader **replyOut,
                          UINT64 *busSeqOut = nullptr)
{
  if (h == nullptr || buf == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  OrvMsgHeader req = *buf;
  req.flags.request = 1;
  req.flags.response = 0;
  ReplyKey key;
  PairRef pair;
  bool direct = false;
  {
    std::lock_guard<std::mutex> lk(h->m);
    // A sequence number still awaited (after a wrap) is skipped: every key is unique.
    do
      req.sequenceNumber = ++h->seq;
    while (h->awaited.count(ReplyKey{req.type, req.sequenceNumber}));
    key = keyOf(&req);
    h->awaited.insert(key);
    forgetLate(h, key);
    noteThread(h);
    if (h->shared)
      watchSocket(h, false);
    pair = pairFor(h, (UINT32)req.dst);
    direct = pair && !pair->busy && pair->syncedAt == h->busSends.load();
    if (direct)
      pair->busy = true;
  }
  OrvRet r = ORVRET_SUCCESS;
  UINT64 busSeq = 0;
  if (direct && !sendDirect(h, pair, &req, buf + 1, buf->dataLength)) {
    std::lock_guard<std::mutex> lk(h->m);
    pair->busy = false;
    direct = false;
  }
  if (!direct)
    r = sendRaw(h, &req, buf + 1, buf->dataLength, &busSeq);
  if (busSeqOut)
    *busSeqOut = busSeq;
  OrvMsgHeader *reply = nullptr;
  if (r == ORVRET_SUCCESS) {
    if (orvSpin_worthwhile())
      spinForReply(direct ? pair->fd : h->fd);
    r = waitFor(
        h, timeoutMs, [&](const OrvMsgHeader *m) { return m->flags.response && keyOf(m) == key; }, &reply);
  }
  {
    std::lock_guard<std::mutex> lk(h->m);
    h->awaited.erase(key);
    if (direct)
      pair->busy = false;
    else if (pair && r == ORVRET_SUCCESS && reply->src == req.dst)
      // The peer answered this request, so it has read all we put on the bus up to it.
      pair->syncedAt = std::max(pair->syncedAt, busSeq);
    if (r == ORVRET_TIMED_OUT) {
      // It may still come (or have been queued by another reader just now): it is no one's
      // then, and no receive may take it for an ordinary message.
      if (h->late.size() >= kMaxLateReplies)
        h->late.pop_front();
      h->late.push_back(key);
      for (auto it = h->queue.begin(); it != h->queue.end(); ++it) {
        if (dropIfLate(h, *it)) {
          h->queue.erase(it);
          updateSignal(h);
          break;
        }
      }
    }
    updateSignal(h);
    if (h->awaited.empty())
      watchSocket(h, true);
  }
  if (r != ORVRET_SUCCESS)
    return r;
  r = (OrvRet)reply->wordData;
  if (replyOut)
    *replyOut = reply;
  else
    orvMem_free(reply);
  return r;
}

OrvRet orvMsg_sendAndGetReply(void *msgHandle, const OrvMsgHeader *buf)
{
  return sendAndWait((MsgHandle *)msgHandle, buf, 0xFFFFFFFF, nullptr);
}

OrvRet orvMsg_sendAndGetReplyWithTimeout(void *msgHandle, const OrvMsgHeader *buf, UINT32 timeoutMs)
{
  return sendAndWait((MsgHandle *)msgHandle, buf, timeoutMs, nullptr);
}

OrvRet orvMsg_sendAndGetReplyBuf(void *msgHandle, const OrvMsgHeader *buf, OrvMsgHeader **replyBuf)
{
  if (replyBuf == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  *replyBuf = nullptr;
  return sendAndWait((MsgHandle *)msgHandle, buf, 0xFFFFFFFF, replyBuf);
}

OrvRet orvMsg_receiveWithTimeout(void *msgHandle, OrvMsgHeader **buf, UINT32 timeoutMs)
{
  MsgHandle *h = (MsgHandle *)msgHandle;
  if (h == nullptr || buf == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  *buf = nullptr;
  // Replies that another thread waits for are not this receive's to take.
  return waitFor(
      h, timeoutMs, [h](const OrvMsgHeader *m) { return receivable(h, m); }, buf, timeoutMs != 0xFFFFFFFF, true);
}

OrvRet orvMsg_receive(void *msgHandle, OrvMsgHeader **buf)
{
  MsgHandle *h = (MsgHandle *)msgHandle;
  if (h == nullptr || buf == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  *buf = nullptr;
  return waitFor(
      h, 0xFFFFFFFF, [h](const OrvMsgHeader *m) { return receivable(h, m); }, buf, false, true);
}

OrvRet orvMsg_openDirect(void *msgHandle, OrvEntityId peer)
{
  MsgHandle *h = (MsgHandle *)msgHandle;
  if (h == nullptr || peer == h->eid || peer == EID_PIVD || peer == EID_INVALID)
    return ORVRET_INVALID_ARGUMENTS;
  {
    std::lock_guard<std::mutex> lk(h->m);
    if (pairFor(h, (UINT32)peer))
      return ORVRET_SUCCESS;
  }
  OrvMsgHeader req = EMPTY_MSG_HEADER;
  struct {
    OrvMsgHeader h;
    UINT32 peer;
  } msg;
  req.type = kMsgOpenDirect;
  req.src = h->eid;
  req.dst = EID_PIVD;
  req.dataLength = sizeof(UINT32);
  msg.h = req;
  msg.peer = (UINT32)peer;
  UINT64 seq = 0;
  OrvRet r = sendAndWait(h, &msg.h, 5000, nullptr, &seq);
  if (r != ORVRET_SUCCESS)
    return r;
  std::lock_guard<std::mutex> lk(h->m);
  PairRef p = pairFor(h, (UINT32)peer);
  if (!p)
    return ORVRET_INTERNAL_ERROR;
  // pivd handed the other end over behind everything we had sent before this request.
  p->syncedAt = std::max(p->syncedAt, seq);
  return ORVRET_SUCCESS;
}

OrvMsgHeader *orvMsg_duplicate(const OrvMsgHeader *msg)
{
  if (msg == nullptr)
    return nullptr;
  OrvMsgHeader *c = (OrvMsgHeader *)orvMem_alloc(sizeof(OrvMsgHeader) + msg->dataLength, 0);
  if (c) {
    memcpy(c, msg, sizeof(OrvMsgHeader) + msg->dataLength);
    c->next = nullptr;
  }
  return c;
}

void orvMsg_freeList(OrvMsgHeader **list)
{
  if (list == nullptr)
    return;
  while (*list) {
    OrvMsgHeader *n = (*list)->next;
    orvMem_free(*list);
    *list = n;
  }
}

}  // extern "C"
