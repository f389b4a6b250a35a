// The performance-test engine, in software: one per process, as the
// accelerator is one per device.
//
// Sending: txConfig opens a packet socket that sees the start packet leave
// (classic BPF on the flow's addresses), and a sender thread waits on it.
// The start packet gives the count, the rate and the length; the thread then
// sends the flow from a raw socket of its own, bound to the own address, in
// batches of sendmmsg paced against the monotonic clock.
//
// Receiving: rxConfig attaches an eBPF counter to a raw UDP socket bound to
// the own address. Raw sockets see datagrams after the input filters and
// after reassembly, so the counter sees what the host really received; the
// program returns 0, so nothing is queued and nothing copied.
#include "fapctl.h"

#include "filters.h"
#include "flow.h"
#include "pace.h"
#include "orv_clock.h"
#include "orv_fd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#define FAP_API extern "C" __attribute__((visibility("default")))

namespace fap {
namespace {

enum class TxState { Idle, Armed, Running, Done };

struct Engine {
  std::mutex mu;
  bool enabled = false;
  // receive side
  OrvFd rxSocket, rxMap;
  // send side; state and watch are guarded by mu
  TxState txState = TxState::Idle;
  OrvFd watch, wake;
  bool threadLive = false;
  pthread_t thread{};
  std::atomic<bool> stop{false};
  uint32_t ownAddr = 0, peerAddr = 0;
  uint16_t ownPort = 0, peerPort = 0;
};

// Never destroyed: a sender thread may still run while the process exits.
Engine &engine()
{
  static Engine *e = new Engine;
  return *e;
}

long bpf(int cmd, union bpf_attr *attr) { return syscall(__NR_bpf, cmd, attr, sizeof(*attr)); }

uint64_t nowNs() { return orvClock_monoNs(); }

bool attachClassic(int fd, const std::vector<sock_filter> &code)
{
  struct sock_fprog prog = {(unsigned short)code.size(), const_cast<sock_filter *>(code.data())};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) == 0;
}

// Reads the start packet at the head of the watch socket (lock held). peek
// leaves it queued. True when one was there.
bool readStart(Engine &e, StartPacket *start, bool peek)
{
  uint8_t buf[256];
  for (;;) {
    ssize_t n = recv(e.watch.get(), buf, sizeof(buf), MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    if (n < 0)
      return false;
    if (flow_parseStart(buf, (size_t)n, start))
      return true;
    if (peek)  // drop what is not a start packet, then look again
      recv(e.watch.get(), buf, sizeof(buf), MSG_DONTWAIT);
  }
}

bool startsFlow(const StartPacket &s) { return s.payloadLen >= 8 && s.count > 0 && s.rate > 0; }

// Sleeps until the monotonic time t, waking early to notice a stop.
void sleepUntil(Engine &e, uint64_t t)
{
  constexpr uint64_t kSlice = 10000000;  // 10 ms
  while (!e.stop.load(std::memory_order_relaxed)) {
    uint64_t now = nowNs();
    if (now >= t)
      return;
    uint64_t until = t - now > kSlice ? now + kSlice : t;
    struct timespec ts = {(time_t)(until / 1000000000u), (long)(until % 1000000000u)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
  }
}

void waitWritable(Engine &e, int fd)
{
  struct pollfd p[2] = {{fd, POLLOUT, 0}, {e.wake.get(), POLLIN, 0}};
  poll(p, 2, 10);
}

// Sends the flow the start packet asked for, from the own address and port.
void sendFlow(Engine &e, const StartPacket &start)
{
  if (start.payloadLen > kMaxPayload)
    return;
  OrvFd raw(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!raw.ok() || !attachClassic(raw.get(), filter_dropAll()))
    return;
  if (e.ownAddr != 0) {
    struct sockaddr_in own = {};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = e.ownAddr;
    if (bind(raw.get(), (struct sockaddr *)&own, sizeof(own)) != 0)
      return;
  }
  int sndbuf = 4 << 20;
  if (setsockopt(raw.get(), SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof(sndbuf)) != 0)
    setsockopt(raw.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));

  size_t len = kUdpHeader + start.payloadLen;
  std::unique_ptr<uint8_t[]> datagram(new (std::nothrow) uint8_t[len]);
  if (!datagram)
    return;
  flow_buildDatagram(datagram.get(), start.payloadLen, e.ownAddr, e.ownPort, e.peerAddr, e.peerPort);

  // Every message of a batch is the same datagram to the same peer.
  struct sockaddr_in peer = {};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = e.peerAddr;
  struct iovec iov = {datagram.get(), len};
  struct mmsghdr msgs[kMaxBatch];
  memset(msgs, 0, sizeof(msgs));
  for (auto &m : msgs) {
    m.msg_hdr.msg_name = &peer;
    m.msg_hdr.msg_namelen = sizeof(peer);
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }

  const Pace pace = pace_make(start.rate, start.payloadLen);
  const uint64_t count = start.count;
  const uint64_t batch = pace_batch(pace);
  const uint64_t backlog = pace_backlog(pace);
  const uint64_t t0 = nowNs();
  uint64_t sent = 0;
  while (sent < count && !e.stop.load(std::memory_order_relaxed)) {
    uint64_t due = pace_due(pace, nowNs() - t0);
    if (due > count)
      due = count;
    if (due - sent > backlog)
      sent = due - backlog;  // too late to send: lost, as on a full link
    while (sent < due && !e.stop.load(std::memory_order_relaxed)) {
      unsigned n = (unsigned)(due - sent > kMaxBatch ? kMaxBatch : due - sent);
      int r = sendmmsg(raw.get(), msgs, n, MSG_DONTWAIT);
      if (r > 0)
        sent += (unsigned)r;
      else if (errno == EINTR)
        continue;
      else if (errno == EAGAIN || errno == ENOBUFS)
        waitWritable(e, raw.get());
      else
        sent++;  // refused on the way out (a filter, no route): lost, as on a wire
    }
    if (sent >= count)
      break;
    uint64_t next = sent + batch - 1;
    sleepUntil(e, t0 + pace_timeOf(pace, next < count ? next : count - 1));
  }
}

void *senderMain(void *)
{
  Engine &e = engine();
  // Precise wake-ups: the default 50 us of slack would be a sizeable share
  // of the gap between batches at high rates.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  int watchFd, wakeFd;
  {
    std::lock_guard<std::mutex> l(e.mu);
    watchFd = e.watch.get();
    wakeFd = e.wake.get();
  }
  StartPacket start;
  bool started = false;
  while (!started && !e.stop.load()) {
    struct pollfd p[2] = {{watchFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    if (e.stop.load() || (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)))
      break;
    if (p[0].revents & POLLIN) {
      OrvFd seen;
      {
        std::lock_guard<std::mutex> l(e.mu);
        if (readStart(e, &start, false)) {
          started = true;
          seen.reset(e.watch.release());
          e.txState = startsFlow(start) ? TxState::Running : TxState::Done;
        }
      }
      // Closed here, outside the lock: unhooking a packet socket waits for
      // the network stack's readers (milliseconds), and the flow's own
      // packets should not be copied to the watch.
    }
  }
  if (started && startsFlow(start))
    sendFlow(e, start);
  std::lock_guard<std::mutex> l(e.mu);
  e.txState = TxState::Done;
  return nullptr;
}

// Stops the sender thread, if any, and forgets the send configuration.
void stopTx(Engine &e)
{
  pthread_t t{};
  bool join = false;
  {
    std::lock_guard<std::mutex> l(e.mu);
    if (e.threadLive) {
      e.stop.store(true);
      uint64_t one = 1;
      if (write(e.wake.get(), &one, sizeof(one)) < 0) {
        // the thread also polls the stop flag at least every 10 ms
      }
      t = e.thread;
      join = true;
      e.threadLive = false;
    }
  }
  if (join)
    pthread_join(t, nullptr);
  std::lock_guard<std::mutex> l(e.mu);
  e.watch.reset();
  e.wake.reset();
  e.txState = TxState::Idle;
  e.stop.store(false);
}

}  // namespace
}  // namespace fap

using namespace fap;

FAP_API int fapCtlPerf_enable(void)
{
  Engine &e = engine();
  std::lock_guard<std::mutex> l(e.mu);
  e.enabled = true;
  return 0;
}

FAP_API int fapCtlPerf_rxConfig(uint32_t peerAddr, uint16_t peerPort, uint32_t ownAddr, uint16_t ownPort)
{
  Engine &e = engine();
  std::lock_guard<std::mutex> l(e.mu);
  if (!e.enabled) {
    errno = EPERM;
    return -1;
  }
  e.rxSocket.reset();
  e.rxMap.reset();

  union bpf_attr attr;
  memset(&attr, 0, sizeof(attr));
  attr.map_type = BPF_MAP_TYPE_ARRAY;
  attr.key_size = sizeof(uint32_t);
  attr.value_size = 2 * sizeof(uint64_t);
  attr.max_entries = 1;
  OrvFd map((int)bpf(BPF_MAP_CREATE, &attr));
  if (!map.ok())
    return -1;

  std::vector<bpf_insn> code = filter_flowCounter(map.get(), peerAddr, peerPort, ownPort);
  static char log[8192];
  const bool debug = getenv("FAPCTL_DEBUG") != nullptr;
  memset(&attr, 0, sizeof(attr));
  attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
  attr.insns = (uint64_t)(uintptr_t)code.data();
  attr.insn_cnt = (uint32_t)code.size();
  attr.license = (uint64_t)(uintptr_t) "GPL";
  if (debug) {
    attr.log_buf = (uint64_t)(uintptr_t)log;
    attr.log_size = sizeof(log);
    attr.log_level = 1;
  }
  OrvFd prog((int)bpf(BPF_PROG_LOAD, &attr));
  if (!prog.ok()) {
    if (debug && write(2, log, strnlen(log, sizeof(log))) < 0) {
      // nothing more to say
    }
    return -1;
  }

  OrvFd sock(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!sock.ok())
    return -1;
  int pfd = prog.get();
  if (setsockopt(sock.get(), SOL_SOCKET, SO_ATTACH_BPF, &pfd, sizeof(pfd)) != 0)
    return -1;
  if (ownAddr != 0) {
    struct sockaddr_in own = {};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = ownAddr;
    if (bind(sock.get(), (struct sockaddr *)&own, sizeof(own)) != 0)
      return -1;
  }
  e.rxMap.reset(map.release());
  e.rxSocket.reset(sock.release());
  return 0;
}

FAP_API int fapCtlPerf_txConfig(uint32_t ownAddr, uint16_t ownPort, uint32_t peerAddr, uint16_t peerPort)
{
  Engine &e = engine();
  {
    std::lock_guard<std::mutex> l(e.mu);
    if (!e.enabled) {
      errno = EPERM;
      return -1;
    }
  }
  stopTx(e);

  // Filter first, then bind: no packet reaches the socket unfiltered.
  OrvFd watch(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!watch.ok() || !attachClassic(watch.get(), filter_startWatch(ownPort, peerAddr, peerPort)))
    return -1;
  struct sockaddr_ll sll = {};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  if (bind(watch.get(), (struct sockaddr *)&sll, sizeof(sll)) != 0)
    return -1;
  OrvFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.ok())
    return -1;

  std::lock_guard<std::mutex> l(e.mu);
  e.ownAddr = ownAddr;
  e.ownPort = ownPort;
  e.peerAddr = peerAddr;
  e.peerPort = peerPort;
  e.watch.reset(watch.release());
  e.wake.reset(wake.release());
  e.stop.store(false);
  e.txState = TxState::Armed;
  // The sender needs a few kilobytes of stack, not the default megabytes.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  int err = pthread_create(&e.thread, &attr, senderMain, nullptr);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    e.watch.reset();
    e.wake.reset();
    e.txState = TxState::Idle;
    errno = err;
    return -1;
  }
  e.threadLive = true;
  return 0;
}

FAP_API int fapCtlPerf_getResults(fapCtlPerfResults_t *results)
{
  if (results == nullptr) {
    errno = EINVAL;
    return -1;
  }
  Engine &e = engine();
  std::lock_guard<std::mutex> l(e.mu);
  memset(results, 0, sizeof(*results));
  bool running = e.txState == TxState::Running;
  if (e.txState == TxState::Armed && e.watch.ok()) {
    // The start packet may have left a moment ago, before the thread woke.
    StartPacket start;
    running = readStart(e, &start, true) && startsFlow(start);
  }
  results->running = running ? 1 : 0;
  if (e.rxMap.ok()) {
    uint32_t key = 0;
    uint64_t value[2] = {0, 0};
    union bpf_attr attr;
    memset(&attr, 0, sizeof(attr));
    attr.map_fd = (uint32_t)e.rxMap.get();
    attr.key = (uint64_t)(uintptr_t)&key;
    attr.value = (uint64_t)(uintptr_t)value;
    if (bpf(BPF_MAP_LOOKUP_ELEM, &attr) != 0)
      return -1;
    results->rxPackets = (uint32_t)value[0];
    results->rxBytes = (uint32_t)value[1];
  }
  return 0;
}

FAP_API int fapCtlPerf_disable(void)
{
  Engine &e = engine();
  stopTx(e);
  std::lock_guard<std::mutex> l(e.mu);
  e.rxSocket.reset();
  e.rxMap.reset();
  e.enabled = false;
  return 0;
}
