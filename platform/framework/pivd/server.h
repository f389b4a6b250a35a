// pivd's event loop: the bus router, the data-model server with its lock, and the applications.
#pragma once

#include "apps.h"
#include "orv_msg.h"
#include "store.h"

#include <sys/types.h>

#include <deque>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

namespace pivd {

struct Options {
  std::string defaultsPath = "/etc/orv/defaults.json";  // rooted
  std::string launchPath = "/etc/orv/launch.conf";      // rooted
  std::string programDir;                               // where launched programs are
  int readyFd = -1;                                     // told "ready\n" once both sockets listen
};

class Server {
public:
  explicit Server(const Options &opt) : opt_(opt) {}
  ~Server();
  // Loads the data model, opens the sockets and starts the boot applications.
  bool start();
  // Runs until SIGTERM or SIGINT; returns the exit status.
  int run();

private:
  struct BusClient {
    int fd = -1;
    bool hello = false;
    UINT32 eid = 0;
    pid_t pid = 0;
    std::string name;
    std::deque<std::string> outq;
    bool paused = false;
    bool wantOut = false;
    bool dead = false;
    std::vector<int> blockedSenders;
    unsigned long long helloDeadline = 0;
  };
  struct MdmClient {
    int fd = -1;
    bool hello = false;
    UINT32 eid = 0;
    pid_t pid = 0;
    pid_t tid = 0;
    std::string prog;
    unsigned long long helloDeadline = 0;
  };
  struct Waiter {
    int fd;
    unsigned long long deadline;  // 0: for ever
    std::string caller;
  };
  struct Delayed {
    unsigned long long due;
    UINT32 eid;
    UINT32 id;
  };
  struct Pending {
    UINT32 dst;
    std::string datagram;
    unsigned long long deadline;
  };

  Options opt_;
  int ep_ = -1, busListen_ = -1, mdmListen_ = -1, sigFd_ = -1;
  std::map<int, std::unique_ptr<BusClient>> bus_;
  std::map<UINT32, int> eidFd_;
  std::map<int, std::unique_ptr<MdmClient>> mdm_;
  std::map<UINT32, std::vector<UINT32>> interest_;  // event type -> entities, in registration order
  std::set<UINT32> refusedInterest_;
  std::vector<Delayed> delayed_;
  std::deque<Pending> pending_;
  Store store_;
  Apps apps_;
  // The lock.
  int holderFd_ = -1;
  std::string holderCaller_;
  unsigned long long holderSince_ = 0;
  std::deque<Waiter> waiters_;
  bool rebootPending_ = false;
  bool quit_ = false;
  std::string busPath_, mdmPath_;

  bool loadDataModel();
  bool listenOn(const char *wellKnown, std::string &path, int &fd);
  void watch(int fd, UINT32 kind, UINT32 events);
  void rewatch(int fd, UINT32 kind, UINT32 events);
  static UINT32 busEvents(const BusClient &c);
  long long nextTimeout(unsigned long long now);
  void runTimers(unsigned long long now);

  // Bus.
  void acceptBus();
  void onBusReadable(BusClient &c);
  void onBusWritable(BusClient &c);
  void dropBus(BusClient &c, const char *why);
  bool busHello(BusClient &c);
  void route(BusClient *from, OrvMsgHeader &h, std::string &dgram);
  void deliver(BusClient *from, UINT32 dst, OrvMsgHeader &h, std::string &dgram);
  void enqueue(BusClient &dst, BusClient *from, std::string dgram);
  void forwardEvent(BusClient *from, OrvMsgHeader &h, std::string &dgram);
  void handleRequest(BusClient &from, const OrvMsgHeader &h, const std::string &dgram);
  void reply(BusClient *to, UINT32 toEid, const OrvMsgHeader &req, UINT32 result, const void *data = nullptr,
             UINT32 len = 0);
  void sendFromPivd(UINT32 dst, OrvMsgType type, UINT32 wordData);
  void flushPending(UINT32 eid);
  bool matchApp(UINT32 wordData, pid_t &pid);
  void reboot();

  // Data model.
  void acceptMdm();
  void onMdmReadable(MdmClient &c);
  void dropMdm(MdmClient &c, const char *why);
  void mdmReply(MdmClient &c, UINT32 op, UINT32 ret, const std::string &payload = std::string());
  void handleMdm(MdmClient &c, const std::string &req);
  void grantNext(unsigned long long now);
  std::string holderName() const;
  OrvRet saveFlash();
};

unsigned long long monoMs();

}  // namespace pivd
