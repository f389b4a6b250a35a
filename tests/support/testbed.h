// The test bed: a real pivd in a fresh root, and a test that can act as any entity,
// read and write the data model and run programs under test.
#pragma once

#include "netns.h"
#include "orv.h"
#include "process.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvtest {

// A bus connection under some entity id.
class Entity {
public:
  ~Entity();
  Entity(const Entity &) = delete;
  Entity &operator=(const Entity &) = delete;
  UINT32 eid() const { return eid_; }
  void *handle() const { return h_; }
  // An event: with dst EID_PIVD it goes to every entity that registered interest in the type.
  OrvRet sendEvent(OrvMsgType type, UINT32 wordData = 0, const void *data = nullptr, UINT32 len = 0,
                   UINT32 dst = EID_PIVD);
  // A request; returns the reply's result (or 9809 after timeoutMs).
  OrvRet request(UINT32 dst, OrvMsgType type, UINT32 wordData = 0, const void *data = nullptr, UINT32 len = 0,
                 UINT32 timeoutMs = 5000, UINT16 extraFlags = 0);
  // The next message addressed to this entity, or null after timeoutMs. The caller frees it (orvMem_free).
  OrvMsgHeader *receive(UINT32 timeoutMs = 5000);
  // The next message of this type; others are dropped on the way.
  OrvMsgHeader *receiveType(OrvMsgType type, UINT32 timeoutMs = 5000);
  OrvRet registerInterest(OrvMsgType type);
  OrvRet unregisterInterest(OrvMsgType type);

private:
  friend class TestBed;
  Entity() = default;
  void *h_ = nullptr;
  UINT32 eid_ = 0;
};

class TestBed {
public:
  // defaults: a defaults file (the gateway's by default); launch: launch table text (none by default).
  explicit TestBed(const std::string &defaults = "", const std::string &launch = "");
  ~TestBed();
  TestBed(const TestBed &) = delete;
  TestBed &operator=(const TestBed &) = delete;

  // Environment entries for pivd ("PIVD_REFUSE_INTEREST=0x10000252", ...), before start().
  void setPivdEnv(const std::vector<std::string> &env) { pivdEnv_ = env; }
  // Runs pivd, and so every application it starts, inside a network namespace (before start()).
  void setPivdNetns(const NetNs *ns) { pivdNs_ = ns; }
  // Starts pivd and waits until it serves; this process then uses the root too.
  bool start(int logLevel = 2);
  // SIGTERM and wait; pivd's data model is gone, the flash file stays.
  int stop();
  // SIGKILL, as a crash.
  void crash();
  bool restart(int logLevel = 2);
  bool running();

  const std::string &root() const { return dir_.path(); }
  std::string path(const std::string &wellKnown) const { return dir_.path() + wellKnown; }
  std::string pivdLog() const { return pivd_.err() + pivd_.out(); }
  bool waitForPivdLog(const std::string &text, int timeoutMs = 5000) const { return pivd_.waitForOutput(text, timeoutMs); }
  pid_t pivdPid() const { return pivd_.pid(); }

  std::unique_ptr<Entity> entity(UINT32 eid);

  // The data model, through this process's own session (entity EID_TOOL_FIRST+1).
  // Each call takes and releases the lock.
  OrvRet withLock(const std::function<void()> &fn, UINT32 timeoutMs = 5000);
  std::string getField(MdmObjectId oid, const InstanceIdStack &iid, const std::string &field);
  OrvRet setField(MdmObjectId oid, const InstanceIdStack &iid, const std::string &field, const std::string &value);
  // Instance stacks of every instance of oid, in walk order.
  std::vector<InstanceIdStack> instances(MdmObjectId oid);
  OrvRet addInstance(MdmObjectId oid, InstanceIdStack &iid);
  OrvRet deleteInstance(MdmObjectId oid, const InstanceIdStack &iid);
  OrvRet save();

  // Runs a program of the build (bin/<name>) with ORV_ROOT set; in a network namespace when ns is given.
  std::unique_ptr<Process> run(const std::string &program, const std::vector<std::string> &args = {},
                               const NetNs *ns = nullptr, const std::vector<std::string> &env = {});

private:
  TempDir dir_;
  Process pivd_;
  std::string defaults_, launch_;
  std::vector<std::string> pivdEnv_;
  const NetNs *pivdNs_ = nullptr;
  bool mdmReady_ = false;
  bool writeSetup();
};

// "1.2" -> stack.
InstanceIdStack iid(std::initializer_list<UINT32> n = {});
std::string iidText(const InstanceIdStack &s);

}  // namespace orvtest
