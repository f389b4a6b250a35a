// The test bed: a real pivd in a fresh root, and a test that can act as any entity,
// read and write the data model and run programs under test.
#pragma once

#include "netns.h"
#include "orv.h"
#include "orv_owners.h"
#include "orv_session.h"
#include "process.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace orvtest {

// "1.2" -> stack.
InstanceIdStack iid(std::initializer_list<UINT32> n = {});
std::string iidText(const InstanceIdStack &s);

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

// Reads a growing log (a process's output, pivd's) from a mark onwards: each wait looks only
// at what came after the previous find, so the same text is not found twice.
class LogCursor {
public:
  explicit LogCursor(std::function<std::string()> source) : source_(std::move(source)) {}
  explicit LogCursor(const Process &p) : source_([&p] { return p.err() + p.out(); }) {}
  // Waits until text appears after the mark; the mark moves past it. False after timeoutMs.
  bool waitFor(const std::string &text, int timeoutMs = 5000);
  // Whether text is there after the mark now (the mark stays).
  bool seen(const std::string &text) const;
  // What came after the mark.
  std::string rest() const;
  // Moves the mark to the end of what is there now.
  void skipToEnd();

private:
  std::function<std::string()> source_;
  size_t mark_ = 0;
};

// Whether process pid has handled what was sent to it: its threads (and pivd's, when given)
// all sleep in a system call that waits for input, and no byte waits in its sockets, their
// peers or pivd's, several looks in a row. A sleep, a wait for a child or for a tool's output
// is work going on: a program that sleeps in its loop settles once it waits for input.
bool settlePid(pid_t pid, pid_t pivd, int timeoutMs);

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
  bool waitForPivdLog(const std::string &text, int timeoutMs = 5000) const
  {
    return pivd_.waitForOutput(text, timeoutMs);
  }
  pid_t pivdPid() const { return pivd_.pid(); }

  std::unique_ptr<Entity> entity(UINT32 eid);
  // Waits until the entity (or a program of the test) has handled everything sent to it.
  [[nodiscard]] bool settle(UINT32 eid, int timeoutMs = 5000);
  [[nodiscard]] bool settle(const Process &p, int timeoutMs = 5000)
  {
    return settlePid(p.pid(), pivd_.pid(), timeoutMs);
  }
  // pivd's log from now on.
  LogCursor pivdCursor() const
  {
    LogCursor c([this] { return pivdLog(); });
    c.skipToEnd();
    return c;
  }

  // The data model, through this bed's own connection (entity EID_TOOL_FIRST+1 of this
  // process); several beds in one process each reach their own pivd. Each call takes and
  // releases the lock.
  OrvRet withLock(const std::function<void()> &fn, UINT32 timeoutMs = 5000);
  std::string getField(MdmObjectId oid, const InstanceIdStack &iid, const std::string &field);
  // Typed reads that fail the test (and return 0 / "") when the object or field is missing or
  // the value is not of the type.
  std::string getString(MdmObjectId oid, const InstanceIdStack &iid, const std::string &field);
  UINT32 getUint32(MdmObjectId oid, const InstanceIdStack &iid, const std::string &field);
  SINT32 getSint32(MdmObjectId oid, const InstanceIdStack &iid, const std::string &field);
  bool getBool(MdmObjectId oid, const InstanceIdStack &iid, const std::string &field);
  // A field of a record type: bed.get(&FactoryObject::model) ("" for a null string).
  template <class T, class F>
  auto get(F T::*field, const InstanceIdStack &iid = InstanceIdStack EMPTY_INSTANCE_ID_STACK)
  {
    using Out = std::conditional_t<std::is_same_v<F, char *>, std::string, F>;
    Out out{};
    OrvSessionRootScope root(dir_.path());
    OrvLockGuard lock(5000, "testbed");
    OrvObject<T> obj;
    OrvRet r = lock ? obj.get(iid) : lock.ret();
    if (r != ORVRET_SUCCESS) {
      ADD_FAILURE() << "cannot read " << orvMdm_getObjectInfo(OrvObject<T>::oid)->name << " " << iidText(iid) << ": "
                    << r;
      return out;
    }
    if constexpr (std::is_same_v<F, char *>)
      out = (*obj).*field ? (*obj).*field : "";
    else
      out = (*obj).*field;
    return out;
  }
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
  void endSession();
};

// A test with pivd started on a bed of its own.
class BedTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(bed.start()) << bed.pivdLog(); }
  TestBed bed;
};

}  // namespace orvtest
