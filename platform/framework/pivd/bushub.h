// The bus hub: the bus connections (accepting, the introduction, reading messages into the
// router) and each receiver's bounded queue. Routing itself is the router's.
#pragma once

#include "orv_fd.h"
#include "orv_msg.h"
#include "poller.h"
#include "router.h"
#include "timers.h"

#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace pivd {

// Bounds on what one connection, and all of them, may make pivd keep.
struct BusLimits {
  size_t outMessages = 16384;      // queued for one receiver
  size_t outBytes = 4u << 20;      // ... in bytes
  size_t allOutBytes = 32u << 20;  // queued for every receiver together
  unsigned dropLogMs = 10000;      // a receiver's drops are reported at most this often
};

struct BusClient {
  OrvFd fd;
  bool hello = false;
  UINT32 eid = 0;
  pid_t pid = 0;
  std::string name;
  std::deque<std::string> outq;
  size_t outBytes = 0;
  bool wantOut = false;
  bool dead = false;
  std::unique_ptr<Timer> helloTimer;  // drops it when it has not introduced itself by then
  std::unique_ptr<Timer> dropReport;  // the next report of its drops
  unsigned long long dropped = 0;     // messages refused since the last report
  unsigned long long droppedTotal = 0;
  unsigned long long lastDropLog = 0;
};

class BusHub {
public:
  // Queued bytes per datagram beyond its own size (the string and the queue slot).
  static constexpr size_t kQueueOverhead = 64;

  BusHub(Poller &poller, Timers &timers, Router &router) : poller_(poller), timers_(timers), router_(router) {}
  // Told when an introduced client has left (after the router was).
  void onLeft(std::function<void(UINT32 eid)> fn) { left_ = std::move(fn); }
  bool listen(OrvFd fd);

  void accept();
  void onEvent(int fd, UINT32 events);
  // Clients that failed while serving others, closed outside their handlers.
  void dropDead();
  BusClient *byEid(UINT32 eid);
  // To a connected entity's queue; false when it was refused (gone, or its queue is full).
  bool enqueue(UINT32 eid, std::string &&dgram);
  const std::map<int, std::unique_ptr<BusClient>> &clients() const { return clients_; }

private:
  Poller &poller_;
  Timers &timers_;
  Router &router_;
  std::function<void(UINT32)> left_;
  BusLimits lim_;
  OrvFd listen_;
  std::map<int, std::unique_ptr<BusClient>> clients_;
  std::map<UINT32, int> eidFd_;
  size_t allOutBytes_ = 0;
  size_t peakOutBytes_ = 0;  // since the queues last drained

  void onReadable(BusClient &c);
  void onWritable(BusClient &c);
  void drop(BusClient &c, const char *why);
  bool introduce(BusClient &c);
  bool queueFor(BusClient &dst, std::string &&dgram);
  void noteDrop(BusClient &dst, unsigned long long now);
  void reportDrops(BusClient &c, unsigned long long now);
  void queuesDrained();
};

}  // namespace pivd
