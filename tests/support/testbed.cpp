// The test bed.
#include "testbed.h"

#include "orv_owners.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvtest {

InstanceIdStack iid(std::initializer_list<UINT32> n)
{
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  for (UINT32 v : n)
    PUSH_INSTANCE_ID(&s, v);
  return s;
}

std::string iidText(const InstanceIdStack &s)
{
  char buf[64];
  return orvMdm_dumpIidStack(&s, buf, sizeof(buf));
}

Entity::~Entity()
{
  if (h_)
    orvMsg_cleanup(&h_);
}

OrvRet Entity::sendEvent(OrvMsgType type, UINT32 wordData, const void *data, UINT32 len, UINT32 dst)
{
  std::vector<char> buf(sizeof(OrvMsgHeader) + len);
  OrvMsgHeader *m = (OrvMsgHeader *)buf.data();
  *m = OrvMsgHeader EMPTY_MSG_HEADER;
  m->type = type;
  m->src = (OrvEntityId)eid_;
  m->dst = (OrvEntityId)dst;
  m->flags.event = 1;
  m->wordData = wordData;
  m->dataLength = len;
  if (len)
    memcpy(m + 1, data, len);
  return orvMsg_send(h_, m);
}

OrvRet Entity::request(UINT32 dst, OrvMsgType type, UINT32 wordData, const void *data, UINT32 len,
                       UINT32 timeoutMs, UINT16 extraFlags)
{
  std::vector<char> buf(sizeof(OrvMsgHeader) + len);
  OrvMsgHeader *m = (OrvMsgHeader *)buf.data();
  *m = OrvMsgHeader EMPTY_MSG_HEADER;
  m->type = type;
  m->src = (OrvEntityId)eid_;
  m->dst = (OrvEntityId)dst;
  m->flags.all = (UINT16)(ORV_MSG_FLAG_REQUEST | extraFlags);
  m->wordData = wordData;
  m->dataLength = len;
  if (len)
    memcpy(m + 1, data, len);
  return orvMsg_sendAndGetReplyWithTimeout(h_, m, timeoutMs);
}

OrvMsgHeader *Entity::receive(UINT32 timeoutMs)
{
  OrvMsgHeader *m = nullptr;
  if (orvMsg_receiveWithTimeout(h_, &m, timeoutMs) != ORVRET_SUCCESS)
    return nullptr;
  return m;
}

OrvMsgHeader *Entity::receiveType(OrvMsgType type, UINT32 timeoutMs)
{
  uint64_t end = nowMs() + timeoutMs;
  for (;;) {
    uint64_t now = nowMs();
    if (now >= end)
      return nullptr;
    OrvMsgHeader *m = receive((UINT32)(end - now));
    if (m == nullptr)
      return nullptr;
    if (m->type == type)
      return m;
    orvMem_free(m);
  }
}

OrvRet Entity::registerInterest(OrvMsgType type) { return request(EID_PIVD, ORV_MSG_REGISTER_EVENT_INTEREST, type); }
OrvRet Entity::unregisterInterest(OrvMsgType type)
{
  return request(EID_PIVD, ORV_MSG_UNREGISTER_EVENT_INTEREST, type);
}

TestBed::TestBed(const std::string &defaults, const std::string &launch)
    : dir_("orvbed"), defaults_(defaults.empty() ? readFile(sourcePath("etc/defaults.json")) : defaults),
      launch_(launch)
{
}

TestBed::~TestBed()
{
  if (mdmReady_)
    orvMdm_cleanup();
  bool wasRunning = pivd_.running();
  int st = stop();
  // pivd must end cleanly on SIGTERM; under the sanitizers a leak or an error shows here.
  if (wasRunning && st != 0)
    ADD_FAILURE() << "pivd ended with status " << st << "\n" << pivdLog();
  std::string log = pivdLog();
  if (log.find("Sanitizer") != std::string::npos || log.find("runtime error:") != std::string::npos)
    ADD_FAILURE() << "pivd reported an error:\n" << log;
  unsetenv("ORV_ROOT");
}

bool TestBed::writeSetup()
{
  sh("mkdir -p '" + dir_.path() + "/etc/orv' '" + dir_.path() + "/var' '" + dir_.path() + "/tmp'");
  return writeFile(dir_.path() + "/etc/orv/defaults.json", defaults_) &&
         writeFile(dir_.path() + "/etc/orv/launch.conf", launch_);
}

bool TestBed::start(int logLevel)
{
  if (dir_.path().empty() || !writeSetup())
    return false;
  setenv("ORV_ROOT", dir_.path().c_str(), 1);
  std::vector<std::string> env = pivdEnv_;
  env.push_back("ORV_ROOT=" + dir_.path());
  std::vector<std::string> argv;
  if (pivdNs_)
    argv = {"/usr/bin/env", "ip", "netns", "exec", pivdNs_->name()};
  for (const std::string &a : {binPath("pivd"), std::string("-v"), std::to_string(logLevel), std::string("-b"),
                               binPath("").substr(0, binPath("").size() - 1)})
    argv.push_back(a);
  if (!pivd_.start(argv, env))
    return false;
  // Up once the data-model socket answers (whatever the log level says).
  bool up = eventually([&] {
    return !pivd_.running() || orvMdm_init((OrvEntityId)(EID_TOOL_FIRST + 1), nullptr, nullptr) == ORVRET_SUCCESS;
  }, 10000);
  if (!up || !pivd_.running())
    return false;
  mdmReady_ = true;
  return true;
}

int TestBed::stop()
{
  if (mdmReady_) {
    orvMdm_cleanup();
    mdmReady_ = false;
  }
  return pivd_.stop(8000);
}

void TestBed::crash()
{
  if (mdmReady_) {
    orvMdm_cleanup();
    mdmReady_ = false;
  }
  pivd_.kill(SIGKILL);
  pivd_.wait(5000);
}

bool TestBed::restart(int logLevel)
{
  stop();
  return start(logLevel);
}

bool TestBed::running() { return pivd_.running(); }

std::unique_ptr<Entity> TestBed::entity(UINT32 eid)
{
  std::unique_ptr<Entity> e(new Entity);
  e->eid_ = eid;
  if (orvMsg_init((OrvEntityId)eid, &e->h_) != ORVRET_SUCCESS)
    return nullptr;
  return e;
}

OrvRet TestBed::withLock(const std::function<void()> &fn, UINT32 timeoutMs)
{
  OrvLockGuard lock(timeoutMs, "testbed");
  if (!lock)
    return lock.ret();
  fn();
  return lock.release();
}

std::string TestBed::getField(MdmObjectId oid, const InstanceIdStack &s, const std::string &field)
{
  std::string out = "<error>";
  withLock([&] {
    void *obj = nullptr;
    if (orvObj_get(oid, &s, 0, &obj) == ORVRET_SUCCESS) {
      char buf[4096];
      if (orvObj_getFieldText(obj, field.c_str(), buf, sizeof(buf)) == ORVRET_SUCCESS)
        out = buf;
      orvObj_free(&obj);
    }
  });
  return out;
}

OrvRet TestBed::setField(MdmObjectId oid, const InstanceIdStack &s, const std::string &field, const std::string &value)
{
  OrvRet r = ORVRET_INTERNAL_ERROR;
  OrvRet l = withLock([&] {
    void *obj = nullptr;
    r = orvObj_get(oid, &s, 0, &obj);
    if (r == ORVRET_SUCCESS) {
      r = orvObj_setFieldText(obj, field.c_str(), value.c_str());
      if (r == ORVRET_SUCCESS)
        r = orvObj_set(obj, &s);
      orvObj_free(&obj);
    }
  });
  return l != ORVRET_SUCCESS ? l : r;
}

std::vector<InstanceIdStack> TestBed::instances(MdmObjectId oid)
{
  std::vector<InstanceIdStack> v;
  withLock([&] {
    InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
    void *obj = nullptr;
    while (orvObj_getNext(oid, &s, &obj) == ORVRET_SUCCESS) {
      v.push_back(s);
      orvObj_free(&obj);
    }
  });
  return v;
}

OrvRet TestBed::addInstance(MdmObjectId oid, InstanceIdStack &s)
{
  OrvRet r = ORVRET_INTERNAL_ERROR;
  OrvRet l = withLock([&] { r = orvObj_addInstance(oid, &s); });
  return l != ORVRET_SUCCESS ? l : r;
}

OrvRet TestBed::deleteInstance(MdmObjectId oid, const InstanceIdStack &s)
{
  OrvRet r = ORVRET_INTERNAL_ERROR;
  OrvRet l = withLock([&] { r = orvObj_deleteInstance(oid, &s); });
  return l != ORVRET_SUCCESS ? l : r;
}

OrvRet TestBed::save() { return orvMgm_saveConfigToFlash(); }

std::unique_ptr<Process> TestBed::run(const std::string &program, const std::vector<std::string> &args,
                                      const NetNs *ns, const std::vector<std::string> &env)
{
  std::vector<std::string> argv;
  if (ns) {
    argv = {"/usr/bin/env", "ip", "netns", "exec", ns->name()};
  }
  argv.push_back(program.find('/') == std::string::npos ? binPath(program) : program);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> e = env;
  e.push_back("ORV_ROOT=" + dir_.path());
  auto p = std::make_unique<Process>();
  if (!p->start(argv, e))
    return nullptr;
  return p;
}

}  // namespace orvtest
