// pivd: the event loop and what it owns (bus connections, data-model connections, the router,
// the lock, the store, the flash writer and the applications). Each concern has its own file:
// server.cpp the loop, busio.cpp the bus connections, requests.cpp pivd's own requests,
// mdmserver.cpp the data-model operations, flash.cpp loading and saving.
#pragma once

#include "apps.h"
#include "flash.h"
#include "lock.h"
#include "mdmrequest.h"
#include "orv_msg.h"
#include "router.h"
#include "store.h"

#include <sys/types.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace pivd {

// What an epoll wake-up is about.
enum Kind : UINT32 { K_BUS_LISTEN = 1, K_MDM_LISTEN, K_SIGNAL, K_BUS, K_MDM, K_FLASH };

struct Options {
  std::string defaultsPath = "/etc/orv/defaults.json";  // rooted
  std::string launchPath = "/etc/orv/launch.conf";      // rooted
  std::string programDir;                               // where launched programs are
  int readyFd = -1;                                     // told "ready\n" once both sockets listen
};

// Bounds on what one connection, and all of them, may make pivd keep.
struct BusLimits {
  size_t outMessages = 16384;     // queued for one receiver
  size_t outBytes = 4u << 20;     // ... in bytes
  size_t allOutBytes = 32u << 20; // queued for every receiver together
  unsigned dropLogMs = 10000;     // a receiver's drops are reported at most this often
};

class Server : private RouterPort {
public:
  explicit Server(const Options &opt) : opt_(opt), router_(*this) {}
  ~Server();
  // Loads the data model, opens the sockets and starts the boot applications.
  bool start();
  // Runs until SIGTERM or SIGINT; returns the exit status.
  int run();

  // Queued bytes per datagram beyond its own size (the string and the queue slot).
  static constexpr size_t kQueueOverhead = 64;

private:
  struct BusClient {
    int fd = -1;
    bool hello = false;
    UINT32 eid = 0;
    pid_t pid = 0;
    std::string name;
    std::deque<std::string> outq;
    size_t outBytes = 0;
    bool wantOut = false;
    bool dead = false;
    unsigned long long helloDeadline = 0;
    unsigned long long dropped = 0;       // messages refused since the last report
    unsigned long long droppedTotal = 0;
    unsigned long long lastDropLog = 0;
  };
  struct MdmClient {
    int fd = -1;
    unsigned long long id = 0;  // never reused, unlike fd
    bool hello = false;
    UINT32 eid = 0;
    pid_t pid = 0;
    pid_t tid = 0;
    std::string prog;
    unsigned long long helloDeadline = 0;
  };
  struct Delayed {
    unsigned long long due;
    UINT32 eid;
    UINT32 id;
  };
  typedef void (Server::*RequestFn)(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len);
  struct RequestHandler {
    OrvMsgType type;
    RequestFn fn;
  };
  typedef void (Server::*MdmFn)(MdmClient &c, MdmRequest &q);
  struct MdmHandler {
    UINT32 op;
    const char *name;
    bool needsLock;
    MdmFn fn;
  };
  static const RequestHandler kRequests[];
  static const MdmHandler kMdmOps[];

  Options opt_;
  BusLimits lim_;
  int ep_ = -1, busListen_ = -1, mdmListen_ = -1, sigFd_ = -1;
  std::map<int, std::unique_ptr<BusClient>> bus_;
  std::map<UINT32, int> eidFd_;
  std::map<int, std::unique_ptr<MdmClient>> mdm_;
  unsigned long long nextMdmId_ = 1;
  size_t allOutBytes_ = 0;
  size_t peakOutBytes_ = 0;  // since the queues last drained
  std::set<UINT32> refusedInterest_;
  std::vector<Delayed> delayed_;
  Router router_;
  Store store_;
  Lock lock_;
  FlashWriter flash_;
  Apps apps_;
  bool rebootPending_ = false;
  bool rebootStopping_ = false;  // waiting for the applications to end
  unsigned long long rebootDeadline_ = 0;
  bool shutdownPending_ = false;
  bool shuttingDown_ = false;  // waiting for the applications to end, then quit
  unsigned long long shutdownDeadline_ = 0;
  bool quit_ = false;
  std::string busPath_, mdmPath_;

  bool loadDataModel();
  bool listenOn(const char *wellKnown, std::string &path, int &fd);
  void watch(int fd, UINT32 kind, UINT32 events);
  void rewatch(int fd, UINT32 kind, UINT32 events);
  long long nextTimeout(unsigned long long now);
  void runTimers(unsigned long long now);
  void onSignal();
  void reboot();
  void finishReboot(unsigned long long now);
  void shutdown();
  void finishShutdown(unsigned long long now);

  // Bus connections (busio.cpp).
  void acceptBus();
  void onBusEvent(BusClient &c, UINT32 events);
  void onBusReadable(BusClient &c);
  void onBusWritable(BusClient &c);
  void dropBus(BusClient &c, const char *why);
  bool busHello(BusClient &c);
  bool queueFor(BusClient &dst, std::string &&dgram);
  void noteDrop(BusClient &dst, unsigned long long now);
  void reportDrops(unsigned long long now);
  void queuesDrained();
  BusClient *byEid(UINT32 eid);

  // RouterPort.
  DestState destState(UINT32 eid) override;
  bool enqueue(UINT32 eid, std::string &&dgram) override;
  bool launch(UINT32 eid) override;
  void ownRequest(UINT32 from, const OrvMsgHeader &h, const std::string &dgram) override;

  // pivd's own requests (requests.cpp).
  void sendFromPivd(UINT32 dst, OrvMsgType type, UINT32 wordData);
  bool matchApp(UINT32 wordData, pid_t &pid);
  void reqRegisterInterest(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len);
  void reqUnregisterInterest(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len);
  void reqRegisterDelayed(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len);
  void reqUnregisterDelayed(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len);
  void reqIsAppRunning(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len);
  void reqStopApp(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len);
  void reqStartApp(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len);
  void reqAppList(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len);
  void reqReboot(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len);
  void reqSetLogLevel(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len);
  void reqOpenDirect(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len);  // direct.cpp

  // Data-model connections and operations (mdmserver.cpp).
  void acceptMdm();
  void onMdmReadable(MdmClient &c);
  void dropMdm(MdmClient &c, const char *why);
  void mdmReply(MdmClient &c, UINT32 op, UINT32 ret, const std::string &payload = std::string());
  void handleMdm(MdmClient &c, const std::string &req);
  void mdmHello(MdmClient &c, MdmRequest &q);
  void malformed(MdmClient &c, UINT32 op);
  MdmClient *mdmById(unsigned long long id);
  void sendGrants();
  std::string holderName() const;
  void opLock(MdmClient &c, MdmRequest &q);
  void opUnlock(MdmClient &c, MdmRequest &q);
  void opLockInfo(MdmClient &c, MdmRequest &q);
  void opGet(MdmClient &c, MdmRequest &q);
  void opGetNext(MdmClient &c, MdmRequest &q);
  void opSet(MdmClient &c, MdmRequest &q);
  void opAdd(MdmClient &c, MdmRequest &q);
  void opDel(MdmClient &c, MdmRequest &q);
  void opSave(MdmClient &c, MdmRequest &q);
  void opMatch(MdmClient &c, MdmRequest &q);  // mdmmatch.cpp
  // The lock with a get read once it is granted (lockget.cpp).
  std::map<int, MdmRequest> lockGets_;
  void opLockGet(MdmClient &c, MdmRequest &q);
  OrvRet getRecord(MdmRequest &q, orvwire::Writer &w);
  bool lockGetGranted(MdmClient &c);
  void lockTimedOut(int fd, unsigned long long now);
  void savesDone();
};

unsigned long long monoMs();

}  // namespace pivd
