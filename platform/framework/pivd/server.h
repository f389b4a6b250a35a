// pivd: where its components are put together and the loop that drives them. Each component
// has its own file: bushub.h the bus connections and their queues, router.h where a message
// goes, mdmservice.h the data-model connections, operations and lock, delayed.h the delayed
// messages, timers.h the one timer registry, apps.h the applications, flash.h loading and
// saving. server.cpp holds the loop, requests.cpp pivd's own requests.
#pragma once

#include "apps.h"
#include "bushub.h"
#include "delayed.h"
#include "flash.h"
#include "mdmservice.h"
#include "orv_fd.h"
#include "orv_msg.h"
#include "poller.h"
#include "router.h"
#include "store.h"
#include "timers.h"

#include <set>
#include <string>

namespace pivd {

struct Options {
  std::string defaultsPath = "/etc/orv/defaults.json";  // rooted
  std::string launchPath = "/etc/orv/launch.conf";      // rooted
  std::string programDir;                               // where launched programs are
  int readyFd = -1;                                     // told "ready\n" once both sockets listen
};

class Server : private RouterPort {
public:
  explicit Server(const Options &opt);
  ~Server();
  // Loads the data model, opens the sockets and starts the boot applications.
  bool start();
  // Runs until SIGTERM or SIGINT; returns the exit status.
  int run();

private:
  // What a request handler answers: the reply's result (wordData) and payload.
  struct RequestResult {
    RequestResult(UINT32 r) : result(r) {}
    RequestResult(UINT32 r, std::string &&d) : result(r), data(std::move(d)) {}
    // The handler has sent the reply itself (one that carries a descriptor).
    static RequestResult sent()
    {
      RequestResult r(0);
      r.answered = true;
      return r;
    }
    UINT32 result;
    std::string data;
    bool answered = false;
  };
  typedef RequestResult (Server::*RequestFn)(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len);
  struct RequestHandler {
    OrvMsgType type;
    RequestFn fn;
  };
  static const RequestHandler kRequests[];

  Options opt_;
  Timers timers_;  // before everything that registers with it
  Poller poller_;
  OrvFd sigFd_;
  Router router_;
  Store store_;
  FlashWriter flash_;
  Apps apps_;
  BusHub hub_;
  MdmService mdm_;
  DelayedMessages delayed_;
  Timer stopTimer_;
  std::set<UINT32> refusedInterest_;
  bool rebootPending_ = false;
  bool rebootStopping_ = false;  // waiting for the applications to end
  unsigned long long rebootDeadline_ = 0;
  bool shutdownPending_ = false;
  bool shuttingDown_ = false;  // waiting for the applications to end, then quit
  unsigned long long shutdownDeadline_ = 0;
  bool quit_ = false;
  std::string busPath_, mdmPath_;

  bool loadDataModel();
  OrvFd listenOn(const char *wellKnown, std::string &path);
  long long nextTimeout(unsigned long long now);
  void runTimers(unsigned long long now);
  void onSignal();
  void reboot();
  void finishReboot(unsigned long long now);
  void shutdown();
  void finishShutdown(unsigned long long now);

  // RouterPort.
  DestState destState(UINT32 eid) override;
  bool enqueue(UINT32 eid, std::string &&dgram) override;
  bool launch(UINT32 eid) override;
  void ownRequest(UINT32 from, const OrvMsgHeader &h, const std::string &dgram) override;

  // pivd's own requests (requests.cpp).
  void sendFromPivd(UINT32 dst, OrvMsgType type, UINT32 wordData);
  bool matchApp(UINT32 wordData, pid_t &pid);
  RequestResult reqRegisterInterest(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len);
  RequestResult reqUnregisterInterest(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len);
  RequestResult reqRegisterDelayed(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len);
  RequestResult reqUnregisterDelayed(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len);
  RequestResult reqIsAppRunning(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len);
  RequestResult reqStopApp(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len);
  RequestResult reqStartApp(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len);
  RequestResult reqAppList(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len);
  RequestResult reqReboot(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len);
  RequestResult reqSetLogLevel(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len);
  RequestResult reqOpenDirect(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len);  // direct.cpp
};

}  // namespace pivd
