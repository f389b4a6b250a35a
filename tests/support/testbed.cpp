// The test bed.
#include "testbed.h"

#include "orv_fd.h"
#include "orv_owners.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace orvtest {

// Runs pivd in a temporary root directory and lets a test drive it through bus messages,
// data-model calls and its log. start() writes the configuration, launches pivd, waits for its
// "ready" line and then joins the data-model session, which the beds of one process share through
// the counter g_beds. Calls that go to a bed open a root scope on its directory first, because
// ORV_ROOT names the bed started last. Object access goes through withLock(), and the typed
// getters turn a failed read into a test failure. stop() and crash() leave the session before they
// end pivd.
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
  // Header and payload travel as one block, so the buffer holds both and m + 1 is the first
  // payload byte. With len 0, data may be null.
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

OrvRet Entity::request(UINT32 dst, OrvMsgType type, UINT32 wordData, const void *data, UINT32 len, UINT32 timeoutMs,
                       UINT16 extraFlags)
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
  // A time-out and any other error both give null. The caller owns a returned message and frees it
  // with orvMem_free().
  if (orvMsg_receiveWithTimeout(h_, &m, timeoutMs) != ORVRET_SUCCESS)
    return nullptr;
  return m;
}

OrvMsgHeader *Entity::receiveType(OrvMsgType type, UINT32 timeoutMs)
{
  // One deadline covers all the messages read: with 1000 ms, an unwanted message after 300 ms
  // leaves 700 ms for the next.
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
    // Messages of other types are dropped for good, so a test that needs them too must ask for
    // them in the order they arrive.
    orvMem_free(m);
  }
}

// The type to register travels in wordData. This is a request, not an event, so the call waits for
// pivd's answer before it returns.
OrvRet Entity::registerInterest(OrvMsgType type) { return request(EID_PIVD, ORV_MSG_REGISTER_EVENT_INTEREST, type); }
OrvRet Entity::unregisterInterest(OrvMsgType type)
{
  return request(EID_PIVD, ORV_MSG_UNREGISTER_EVENT_INTEREST, type);
}

// Empty defaults mean the etc/defaults.json of the source tree. Nothing is written or started
// until start().
TestBed::TestBed(const std::string &defaults, const std::string &launch)
    : dir_("orvbed"), defaults_(defaults.empty() ? readFile(sourcePath("etc/defaults.json")) : defaults),
      launch_(launch)
{
}

namespace {
// The process's data-model session serves every bed; it ends with the last one.
std::atomic<int> g_beds{0};
}  // namespace

TestBed::~TestBed()
{
  // Taken before stop(), which reaps the process. After an earlier stop() or crash() it is false,
  // so that exit status is not judged here.
  bool wasRunning = pivd_.running();
  int st = stop();
  // pivd must end cleanly on SIGTERM; under the sanitizers a leak or an error shows here.
  if (wasRunning && st != 0)
    ADD_FAILURE() << "pivd ended with status " << st << "\n" << pivdLog();
  // Read after the stop, so that reports printed while pivd exits are included.
  std::string log = pivdLog();
  if (log.find("Sanitizer") != std::string::npos || log.find("runtime error:") != std::string::npos)
    ADD_FAILURE() << "pivd reported an error:\n" << log;
  // A bed started later may have put its own path in ORV_ROOT; the variable is removed only while
  // it still names this one.
  const char *env = getenv("ORV_ROOT");
  if (env && dir_.path() == env)
    unsetenv("ORV_ROOT");
}

bool TestBed::writeSetup()
{
  // Runs on every start. Both configuration files are written anew, while whatever an earlier run
  // left in var stays, so a restarted pivd finds it.
  sh("mkdir -p '" + dir_.path() + "/etc/orv' '" + dir_.path() + "/var' '" + dir_.path() + "/tmp'");
  return writeFile(dir_.path() + "/etc/orv/defaults.json", defaults_) &&
         writeFile(dir_.path() + "/etc/orv/launch.conf", launch_);
}

bool TestBed::start(int logLevel)
{
  if (dir_.path().empty() || !writeSetup())
    return false;
  // The test's own direct framework calls (and threads it starts) go to the latest bed.
  setenv("ORV_ROOT", dir_.path().c_str(), 1);
  std::vector<std::string> env = pivdEnv_;
  env.push_back("ORV_ROOT=" + dir_.path());
  // pivd says "ready" on descriptor 3 once both sockets listen.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0)
    return false;
  OrvFd readEnd(ready[0]), writeEnd(ready[1]);
  std::vector<std::string> argv;
  // Process::start() does not search PATH, hence the absolute path of env, which then finds ip.
  // Both replace themselves by the next program, so the child's pid ends up being pivd's.
  if (pivdNs_)
    argv = {"/usr/bin/env", "ip", "netns", "exec", pivdNs_->name()};
  // binPath("") ends in a slash, which the substr() removes: "./bin/" becomes "./bin".
  for (const std::string &a : {binPath("pivd"), std::string("-v"), std::to_string(logLevel), std::string("-R"),
                               std::string("3"), std::string("-b"), binPath("").substr(0, binPath("").size() - 1)})
    argv.push_back(a);
  pivd_.passFd(writeEnd.get(), 3);
  bool started = pivd_.start(argv, env);
  // Forget the descriptor, whose number is about to be closed and could be reused before the next
  // start().
  pivd_.passFd(-1, 3);
  // The test must give up its own write end; otherwise read() would not report end of file when
  // pivd dies early, and start() would sit out the 10 seconds.
  writeEnd.reset();
  if (!started)
    return false;
  std::string said;
  uint64_t end = nowMs() + 10000;
  while (said.find('\n') == std::string::npos && nowMs() < end) {
    struct pollfd p = {readEnd.get(), POLLIN, 0};
    if (poll(&p, 1, (int)(end - nowMs())) <= 0)
      break;
    char buf[16];
    ssize_t n = read(readEnd.get(), buf, sizeof(buf));
    if (n <= 0)
      break;  // pivd ended before it was ready
    said.append(buf, (size_t)n);
  }
  // The text must match exactly, so a partial line or extra output counts as a failed start.
  if (said != "ready\n" || !pivd_.running())
    return false;
  OrvSessionRootScope root(dir_.path());
  // fetch_add() returns the old count, so the bed that finds 0 opens the session and the others
  // share it.
  OrvRet r = g_beds.fetch_add(1) == 0 ? orvMdm_init((OrvEntityId)(EID_TOOL_FIRST + 1), nullptr, nullptr)
                                      : ORVRET_SUCCESS;
  // Set even when orvMdm_init() failed: the count has already gone up, and endSession() lowers it
  // only while this is true.
  mdmReady_ = true;
  return r == ORVRET_SUCCESS;
}

void TestBed::endSession()
{
  // Makes a second call harmless: a test may call stop() and the destructor calls it again, but
  // the count must drop once per start().
  if (!mdmReady_)
    return;
  mdmReady_ = false;
  if (g_beds.fetch_sub(1) == 1)
    orvMdm_cleanup();
}

int TestBed::stop()
{
  endSession();
  // pivd gets 8 seconds to end by itself. After that stop() sends SIGKILL, and the status becomes
  // 137 instead of 0.
  return pivd_.stop(8000);
}

void TestBed::crash()
{
  // SIGKILL leaves pivd no chance to tidy up or save. Waiting afterwards reaps it, so that start()
  // can follow at once.
  endSession();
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
  OrvSessionRootScope root(dir_.path());
  // On failure the half-made Entity is destroyed here and the caller gets null.
  if (orvMsg_init((OrvEntityId)eid, &e->h_) != ORVRET_SUCCESS)
    return nullptr;
  return e;
}

OrvRet TestBed::withLock(const std::function<void()> &fn, UINT32 timeoutMs)
{
  OrvSessionRootScope root(dir_.path());
  OrvLockGuard lock(timeoutMs, "testbed");
  // Without the lock fn does not run, and the lock's error is returned. What fn itself meets is
  // not reported, so callers keep their own result variable.
  if (!lock)
    return lock.ret();
  fn();
  // Released by hand, not left to the guard's destructor, so that an error from the release
  // reaches the caller.
  return lock.release();
}

std::string TestBed::getField(MdmObjectId oid, const InstanceIdStack &s, const std::string &field)
{
  // Stays "<error>" if the lock, the object or the field fails. Unlike getString() this raises no
  // test failure, so it suits checks on objects that may be absent.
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
  // Read, change and write happen under one lock, so the other fields are written back as they
  // were just read.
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
  // A lock error wins. If the lock was not obtained, r still holds its starting value; if the
  // release failed, r alone would hide it.
  return l != ORVRET_SUCCESS ? l : r;
}

std::vector<InstanceIdStack> TestBed::instances(MdmObjectId oid)
{
  std::vector<InstanceIdStack> v;
  withLock([&] {
    InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
    void *obj = nullptr;
    // orvObj_getNext() moves s on from the empty stack to each instance in turn. Any failure ends
    // the loop, so an empty result can also mean that the lock was not obtained.
    while (orvObj_getNext(oid, &s, &obj) == ORVRET_SUCCESS) {
      v.push_back(s);
      orvObj_free(&obj);
    }
  });
  return v;
}

// s is handed on by address and is not const, so the caller's stack can come back changed.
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

OrvRet TestBed::save()
{
  OrvSessionRootScope root(dir_.path());
  return orvMgm_saveConfigToFlash();
}

namespace {
// The text of a field, or a test failure saying why there is none.
bool fieldText(TestBed &bed, MdmObjectId oid, const InstanceIdStack &s, const std::string &field, std::string *out)
{
  OrvRet r = ORVRET_INTERNAL_ERROR;
  OrvRet l = bed.withLock([&] {
    void *obj = nullptr;
    r = orvObj_get(oid, &s, 0, &obj);
    if (r == ORVRET_SUCCESS) {
      char buf[4096];
      r = orvObj_getFieldText(obj, field.c_str(), buf, sizeof(buf));
      if (r == ORVRET_SUCCESS)
        *out = buf;
      orvObj_free(&obj);
    }
  });
  // The failure is reported outside the lock. A lock error replaces r, which would otherwise still
  // show its starting value or an earlier success.
  if (l != ORVRET_SUCCESS)
    r = l;
  if (r != ORVRET_SUCCESS) {
    const MdmObjectInfo *info = orvMdm_getObjectInfo(oid);
    ADD_FAILURE() << "cannot read " << (info ? info->name : "object " + std::to_string(oid)) << " " << iidText(s)
                  << " field " << field << ": " << r;
  }
  return r == ORVRET_SUCCESS;
}

bool number(const std::string &field, const std::string &text, long long lo, long long hi, long long *v)
{
  char *end = nullptr;
  // strtoll() sets errno on overflow but does not clear it on success, so an old value would look
  // like an error.
  errno = 0;
  *v = strtoll(text.c_str(), &end, 10);
  // Empty text needs its own test, since it parses as 0 with nothing left over. "12x" fails on the
  // rest after the digits, and 4294967296 fails for a UINT32 because hi is 4294967295.
  if (text.empty() || errno || end == nullptr || *end != '\0' || *v < lo || *v > hi) {
    ADD_FAILURE() << "field " << field << " holds \"" << text << "\", not a number of its type";
    return false;
  }
  return true;
}
}  // namespace

std::string TestBed::getString(MdmObjectId oid, const InstanceIdStack &s, const std::string &field)
{
  std::string t;
  // A failed read gives the same "" as an empty field; the recorded test failure tells them apart.
  // The numeric getters return 0 in the same way.
  return fieldText(*this, oid, s, field, &t) ? t : "";
}

UINT32 TestBed::getUint32(MdmObjectId oid, const InstanceIdStack &s, const std::string &field)
{
  std::string t;
  long long v = 0;
  return fieldText(*this, oid, s, field, &t) && number(field, t, 0, 0xFFFFFFFFll, &v) ? (UINT32)v : 0;
}

SINT32 TestBed::getSint32(MdmObjectId oid, const InstanceIdStack &s, const std::string &field)
{
  std::string t;
  long long v = 0;
  return fieldText(*this, oid, s, field, &t) && number(field, t, -0x80000000ll, 0x7FFFFFFFll, &v) ? (SINT32)v : 0;
}

bool TestBed::getBool(MdmObjectId oid, const InstanceIdStack &s, const std::string &field)
{
  std::string t;
  long long v = 0;
  // Text other than 0 or 1, such as "2" or "true", is a test failure and reads as false.
  return fieldText(*this, oid, s, field, &t) && number(field, t, 0, 1, &v) && v == 1;
}

bool TestBed::settle(UINT32 eid, int timeoutMs)
{
  pid_t pid = -1;
  {
    OrvSessionRootScope root(dir_.path());
    void *h = nullptr;
    // A short-lived connection asks pivd for its list of programs. It is closed at the end of this
    // block, before settlePid() starts to watch pivd's threads.
    if (orvMsg_init((OrvEntityId)EID_TOOL_LAST, &h) != ORVRET_SUCCESS) {
      ADD_FAILURE() << "settle: no bus";
      return false;
    }
    OrvMsgHeader req = EMPTY_MSG_HEADER;
    req.type = ORV_MSG_GET_APP_LIST;
    req.src = EID_TOOL_LAST;
    req.dst = EID_PIVD;
    OrvMsgHeader *reply = nullptr;
    if (orvMsg_sendAndGetReplyBuf(h, &req, &reply) == ORVRET_SUCCESS && reply) {
      const OrvAppInfo *rows = (const OrvAppInfo *)ORV_MSG_DATA(reply);
      // The payload is an array of OrvAppInfo, so its length gives the number of rows.
      for (UINT32 i = 0; i < reply->dataLength / sizeof(OrvAppInfo); i++)
        if (rows[i].eid == eid)
          pid = rows[i].pid;
    }
    orvMem_free(reply);
    orvMsg_cleanup(&h);
  }
  // Also reached when the request failed or no row had this eid, since pid then keeps its -1.
  if (pid <= 0) {
    ADD_FAILURE() << "settle: entity " << eid << " is not running";
    return false;
  }
  return settlePid(pid, pivd_.pid(), timeoutMs);
}

bool LogCursor::waitFor(const std::string &text, int timeoutMs)
{
  uint64_t end = nowMs() + (uint64_t)timeoutMs;
  for (;;) {
    std::string s = source_();
    // If the source is now shorter than the mark, the search starts at its end, because find()
    // needs a start within the text.
    size_t at = s.find(text, mark_ <= s.size() ? mark_ : s.size());
    if (at != std::string::npos) {
      // The mark moves past the match, so one line cannot satisfy two waits. On "a b a", waiting
      // for "a" twice leaves it at 1 and then at 5; text skipped on the way is no longer searched.
      mark_ = at + text.size();
      return true;
    }
    if (nowMs() >= end)
      return false;
    sleepMs(2);
  }
}

// Looks once and leaves the mark where it is, so a later waitFor() can still find the same text.
bool LogCursor::seen(const std::string &text) const { return rest().find(text) != std::string::npos; }

std::string LogCursor::rest() const
{
  std::string s = source_();
  return mark_ < s.size() ? s.substr(mark_) : "";
}

void LogCursor::skipToEnd() { mark_ = source_().size(); }

std::unique_ptr<Process> TestBed::run(const std::string &program, const std::vector<std::string> &args,
                                      const NetNs *ns, const std::vector<std::string> &env)
{
  std::vector<std::string> argv;
  if (ns) {
    argv = {"/usr/bin/env", "ip", "netns", "exec", ns->name()};
  }
  // A bare name means a built program; anything with a slash is used as given. Inside a namespace
  // the program follows the ip command line as its argument.
  argv.push_back(program.find('/') == std::string::npos ? binPath(program) : program);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> e = env;
  e.push_back("ORV_ROOT=" + dir_.path());
  auto p = std::make_unique<Process>();
  // Null means that no child could be forked. A program that does not exist still gives a Process,
  // which ends with status 127. The caller owns it, and destroying it stops the program.
  if (!p->start(argv, e))
    return nullptr;
  return p;
}

}  // namespace orvtest
