// The data-model service: its connections (one per client thread), the introduction, the
// operation table, and the global lock, whose waits run out through the loop's timers.
#pragma once

#include "flash.h"
#include "lock.h"
#include "mdmrequest.h"
#include "orv_fd.h"
#include "poller.h"
#include "store.h"
#include "timers.h"

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

namespace pivd {

struct MdmClient {
  OrvFd fd;
  unsigned long long id = 0;  // never reused, unlike fd
  bool hello = false;
  UINT32 eid = 0;
  pid_t pid = 0;
  pid_t tid = 0;
  std::string prog;
  std::unique_ptr<Timer> helloTimer;
};

class MdmService {
public:
  MdmService(Poller &poller, Timers &timers, Store &store, FlashWriter &flash);
  bool listen(OrvFd fd);
  void accept();
  void onReadable(int fd);
  // Answers the saves the flash writer has finished.
  void savesDone();

private:
  typedef void (MdmService::*Fn)(MdmClient &c, MdmRequest &q);
  struct Handler {
    UINT32 op;
    const char *name;
    bool needsLock;
    Fn fn;
  };
  static const Handler kOps[];

  Poller &poller_;
  Timers &timers_;
  Store &store_;
  FlashWriter &flash_;
  Lock lock_;
  Timer lockTimer_;  // the first waiter's time-out
  OrvFd listen_;
  std::map<int, std::unique_ptr<MdmClient>> clients_;
  unsigned long long nextId_ = 1;

  void onReadable(MdmClient &c);
  void drop(MdmClient &c, const char *why);
  void reply(MdmClient &c, UINT32 op, UINT32 ret, const std::string &payload = std::string());
  // A walk step's answer: the stack and record found, or notFound when rec is null.
  void replyNext(MdmClient &c, UINT32 op, const InstanceIdStack &iid, const void *rec, OrvRet notFound);
  void handle(MdmClient &c, const std::string &req);
  void introduce(MdmClient &c, MdmRequest &q);
  void malformed(MdmClient &c, UINT32 op);
  MdmClient *byId(unsigned long long id);
  void sendGrants();
  void lockChanged() { lockTimer_.at(lock_.nextDeadline()); }
  std::string holderName() const;
  void lockTimedOut(int fd, unsigned long long now);
  Lock::Ask takeLock(MdmClient &c, MdmRequest &q);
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
  void answerLockGet(MdmClient &c, MdmRequest &q);
};

}  // namespace pivd
