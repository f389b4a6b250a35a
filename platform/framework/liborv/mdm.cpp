// Data-model client: the lock and the object calls. Each thread has its own connection to
// pivd, opened on first use, so the lock is held by one thread, never by a whole process.
#include "orv_log.h"
#include "orv_mdm.h"
#include "orv_mem.h"
#include "orv_root.h"
#include "orv_session.h"
#include "orv_clock.h"
#include "orv_spin.h"
#include "orv_wire.h"
#include "orv_fieldcodec.h"
#include "orv_mdmcall.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

using namespace orvwire;

// The bus handle given to orvMdm_init, for the DAL helpers that talk to pivd.
std::atomic<void *> g_orvDefaultMsgHandle{nullptr};

namespace {

constexpr long kSpinNs = 40000;
std::atomic<UINT32> g_eid{0};
std::atomic<bool> g_init{false};
std::atomic<pthread_t> g_initThread{};

struct MdmConn {
  int fd = -1;
  pid_t pid = 0;
  char socketPath[sizeof(((struct sockaddr_un *)nullptr)->sun_path)] = "";
  bool held = false;
  char lockCaller[64] = "";
  void drop()
  {
    if (fd >= 0)
      close(fd);
    fd = -1;
    held = false;
  }
  ~MdmConn() { drop(); }
};
thread_local MdmConn t_conn;

// getpid() is a system call; the lock path asks it on every call. Reset in a forked child.
std::atomic<pid_t> g_pid{0};
pid_t selfPid()
{
  pid_t p = g_pid.load(std::memory_order_relaxed);
  if (p == 0) {
    static const bool registered = [] {
      pthread_atfork(nullptr, nullptr, [] { g_pid.store(0, std::memory_order_relaxed); });
      return true;
    }();
    (void)registered;
    p = getpid();
    g_pid.store(p, std::memory_order_relaxed);
  }
  return p;
}

// A thread's answer buffer, larger than any datagram pivd can send (its send buffer bounds
// them), so that an answer is received whole in one call.
constexpr size_t kAnswerBytes = 256u << 10;
thread_local std::unique_ptr<char[]> t_answer;

OrvRet connectMdm(MdmConn &c)
{
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  if (!orvSession_path(ORV_MDM_SOCKET, sa.sun_path, sizeof(sa.sun_path)))
    return ORVRET_INVALID_FILENAME;
  bool sameGateway = strcmp(c.socketPath, sa.sun_path) == 0;
  // A connection whose pivd has gone is seen when the request cannot be sent (transact).
  pid_t pid = selfPid();
  if (c.fd >= 0 && c.pid == pid && sameGateway)
    return ORVRET_SUCCESS;
  if (c.fd >= 0 && c.pid == pid && c.held) {
    // The lock belongs to the old connection: moving on would drop it unseen.
    orvLog_error("data-model connection cannot move to %s while this thread holds the lock", sa.sun_path);
    return ORVRET_REQUEST_DENIED;
  }
  if (c.fd >= 0) {
    // A forked child must not share its parent's connection (nor its lock).
    close(c.fd);
    c.fd = -1;
    c.held = false;
  }
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return ORVRET_INTERNAL_ERROR;
  if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
    close(fd);
    return ORVRET_DISCONNECTED;
  }
  Writer w;
  w.u32(MDM_HELLO);
  w.u32(kMdmMagic);
  w.u32(g_eid.load());
  w.s32(pid);
  w.s32((SINT32)syscall(SYS_gettid));
  w.str(program_invocation_short_name);
  UINT32 reply[2] = {0, 0};
  if (send(fd, w.data().data(), w.data().size(), MSG_NOSIGNAL) != (ssize_t)w.data().size() ||
      recv(fd, reply, sizeof(reply), 0) != sizeof(reply) || reply[0] != MDM_HELLO || reply[1] != ORVRET_SUCCESS) {
    close(fd);
    return ORVRET_DISCONNECTED;
  }
  c.fd = fd;
  c.pid = pid;
  c.held = false;
  snprintf(c.socketPath, sizeof(c.socketPath), "%s", sa.sun_path);
  return ORVRET_SUCCESS;
}

void spinForAnswer(int fd)
{
  UINT64 end = orvClock_monoNs() + kSpinNs;
  char c;
  for (;;) {
    if (recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 || (errno != EAGAIN && errno != EINTR))
      return;
    if (orvClock_monoNs() > end)
      return;
  }
}

// Sends one request on the calling thread's connection.
OrvRet sendRequest(MdmOp op, const Writer &payload)
{
  if (!g_init.load())
    return ORVRET_INTERNAL_ERROR;
  MdmConn &c = t_conn;
  OrvRet r = connectMdm(c);
  if (r != ORVRET_SUCCESS)
    return r;
  std::string req;
  req.resize(4);
  UINT32 o = op;
  memcpy(&req[0], &o, 4);
  req += const_cast<Writer &>(payload).data();
  ssize_t sent = send(c.fd, req.data(), req.size(), MSG_NOSIGNAL);
  if (sent != (ssize_t)req.size() && !c.held && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) {
    // pivd went (and maybe came back) while the connection was idle. Without the lock to
    // lose, a new connection goes on where the old one ended.
    c.drop();
    r = connectMdm(c);
    if (r != ORVRET_SUCCESS)
      return r;
    sent = send(c.fd, req.data(), req.size(), MSG_NOSIGNAL);
  }
  if (sent != (ssize_t)req.size()) {
    c.drop();
    return ORVRET_DISCONNECTED;
  }
  return ORVRET_SUCCESS;
}

// Receives the answer of operation op (or of alt). resp receives its payload after op and
// result; *got the operation answered.
OrvRet readAnswer(MdmOp op, std::string *resp, MdmOp alt = MDM_HELLO, MdmOp *got = nullptr)
{
  MdmConn &c = t_conn;
  // pivd answers most requests within microseconds: look for the answer for a moment before
  // sleeping, which saves a wake-up on each side of a short exchange.
  if (orvSpin_worthwhile())
    spinForAnswer(c.fd);
  if (!t_answer)
    t_answer.reset(new char[kAnswerBytes]);
  char *buf = t_answer.get();
  for (;;) {
    // MSG_TRUNC: the whole length, to see one that did not fit.
    ssize_t len = recv(c.fd, buf, kAnswerBytes, MSG_TRUNC);
    if (len < 0 && errno == EINTR)
      continue;
    if (len < 8 || (size_t)len > kAnswerBytes) {
      if (len > 0)
        orvLog_error("data-model answer of %zd bytes is too long: disconnected", len);
      c.drop();
      return ORVRET_DISCONNECTED;
    }
    UINT32 rop, ret;
    memcpy(&rop, buf, 4);
    memcpy(&ret, buf + 4, 4);
    if (rop != op && (alt == MDM_HELLO || rop != alt))
      continue;  // not ours; cannot happen on a one-request-at-a-time connection
    if (got)
      *got = (MdmOp)rop;
    if (resp)
      resp->assign(buf + 8, (size_t)len - 8);
    return (OrvRet)ret;
  }
}

// One request and its response. resp receives the response payload after op and result.
OrvRet transact(MdmOp op, const Writer &payload, std::string *resp)
{
  OrvRet r = sendRequest(op, payload);
  return r == ORVRET_SUCCESS ? readAnswer(op, resp) : r;
}

constexpr UINT32 kWalkDone = 0xFFFFFFFF;

bool needLock(const char *func)
{
  if (t_conn.held && t_conn.pid == selfPid())
    return true;
  orvLog_error("%s refused: this thread does not hold the data-model lock", func);
  return false;
}

// A request naming an object and one of its instances (or where a new one goes).
OrvRet instanceRequest(MdmOp op, MdmObjectId oid, const InstanceIdStack *iidStack, std::string *resp, const char *func)
{
  if (iidStack == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  if (!needLock(func))
    return ORVRET_LOCK_REQUIRED;
  Writer w;
  w.u16(oid);
  w.stack(iidStack);
  return transact(op, w, resp);
}

OrvRet getNextImpl(MdmObjectId oid, const InstanceIdStack *parent, InstanceIdStack *iidStack, UINT32 flags,
                   void **mdmObj, const char *func)
{
  if (iidStack == nullptr || mdmObj == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  *mdmObj = nullptr;
  if (!needLock(func))
    return ORVRET_LOCK_REQUIRED;
  Writer w;
  if (!orvMdm_writeNext(w, oid, parent, iidStack, flags))
    return ORVRET_NO_MORE_INSTANCES;
  std::string resp;
  OrvRet r = transact(MDM_GETNEXT, w, &resp);
  if (r != ORVRET_SUCCESS)
    return r;
  return orvMdm_decodeNext(resp, iidStack, mdmObj);
}

}  // namespace

// For the object calls kept in files of their own (mdm_match.cpp).
OrvRet orvMdm_transact(MdmOp op, const Writer &payload, std::string *resp) { return transact(op, payload, resp); }

bool orvMdm_writeNext(Writer &w, MdmObjectId oid, const InstanceIdStack *parent, const InstanceIdStack *iidStack,
                      UINT32 getFlags)
{
  // A top-level single object has an empty stack, like the start of a walk: once it has been
  // handed out, the stack carries a mark so that the walk ends.
  if (iidStack->currentDepth == 0 && iidStack->instance[0] == kWalkDone)
    return false;
  w.u16(oid);
  InstanceIdStack none = EMPTY_INSTANCE_ID_STACK;
  w.stack(parent ? parent : &none);
  w.stack(iidStack);
  w.u32(getFlags);
  return true;
}

void orvMdm_writeGet(Writer &w, MdmObjectId oid, const InstanceIdStack *iidStack, UINT32 getFlags)
{
  w.u16(oid);
  InstanceIdStack none = EMPTY_INSTANCE_ID_STACK;
  w.stack(iidStack ? iidStack : &none);
  w.u32(getFlags);
}

OrvRet orvMdm_readRecord(const std::string &resp, void **mdmObj)
{
  Reader rd(resp.data(), resp.size());
  *mdmObj = decodeRecord(rd);
  return *mdmObj ? ORVRET_SUCCESS : ORVRET_INTERNAL_ERROR;
}

OrvRet orvMdm_decodeNext(const std::string &resp, InstanceIdStack *iidStack, void **mdmObj)
{
  Reader rd(resp.data(), resp.size());
  InstanceIdStack next;
  if (!rd.stack(&next))
    return ORVRET_INTERNAL_ERROR;
  void *rec = decodeRecord(rd);
  if (rec == nullptr)
    return ORVRET_INTERNAL_ERROR;
  if (next.currentDepth == 0)
    next.instance[0] = kWalkDone;
  *iidStack = next;
  *mdmObj = rec;
  return ORVRET_SUCCESS;
}

extern "C" {

OrvRet orvMdm_init(OrvEntityId eid, void *msgHandle, SINT32 *shmId)
{
  (void)shmId;
  if (msgHandle)
    g_orvDefaultMsgHandle = msgHandle;
  g_eid = (UINT32)eid;
  g_init = true;
  g_initThread = pthread_self();
  // Connect now, so that a missing pivd is seen at start-up rather than at the first object call.
  return connectMdm(t_conn);
}

void orvMdm_cleanup(void)
{
  t_conn.drop();
  // Another thread only gives up its own connection; the session ends with the thread that began it.
  if (pthread_equal(g_initThread.load(), pthread_self())) {
    g_orvDefaultMsgHandle = nullptr;
    g_init = false;
  }
}

UBOOL8 orvLck_isHeldByMe(void) { return t_conn.held && t_conn.pid == selfPid(); }

}  // extern "C"

// The lock, and with get set the object asked in the same request: pivd reads the get only
// once it has granted the lock, and answers both at once. *getRet is the get's result.
OrvRet orvMdm_acquire(const char *caller, UINT32 timeoutMs, const Writer *get, std::string *getResp, OrvRet *getRet)
{
  if (orvLck_isHeldByMe()) {
    orvLog_error("lock requested again by %s while this thread holds it (taken by %s): refused", caller ? caller : "?",
                 t_conn.lockCaller);
    return ORVRET_REQUEST_DENIED;
  }
  Writer w;
  w.u32(timeoutMs);
  w.str(caller ? caller : "");
  if (get)
    w.raw(const_cast<Writer *>(get)->data().data(), const_cast<Writer *>(get)->data().size());
  std::string resp;
  OrvRet r = sendRequest(get ? MDM_LOCKGET : MDM_LOCK, w);
  MdmOp answered = MDM_LOCK;
  if (r == ORVRET_SUCCESS)
    r = readAnswer(MDM_LOCK, &resp, MDM_LOCKGET, &answered);
  if (answered == MDM_LOCKGET) {
    // Granted; the result is the get's.
    *getRet = r;
    if (r == ORVRET_SUCCESS && getResp)
      getResp->swap(resp);
    r = ORVRET_SUCCESS;
  }
  if (r == ORVRET_SUCCESS) {
    t_conn.held = true;
    snprintf(t_conn.lockCaller, sizeof(t_conn.lockCaller), "%s", caller ? caller : "");
  } else if (r == ORVRET_TIMED_OUT) {
    Reader rd(resp.data(), resp.size());
    char holder[96] = "?";
    rd.strInto(holder, sizeof(holder));
    SINT32 pid = rd.s32();
    UINT32 heldMs = rd.u32();
    orvLog_error("lock not granted to %s within %u ms: held by %s (pid %d) for %u ms", caller ? caller : "?",
                 timeoutMs, holder, pid, heldMs);
  }
  return r;
}

extern "C" {

static OrvRet acquire(const char *caller, UINT32 timeoutMs)
{
  return orvMdm_acquire(caller, timeoutMs, nullptr, nullptr, nullptr);
}

OrvRet orvLck_acquireLockTraced(const char *callerFuncName) { return acquire(callerFuncName, kLockForever); }

OrvRet orvLck_acquireLockWithTimeoutTraced(const char *callerFuncName, UINT32 timeoutMs)
{
  return acquire(callerFuncName, timeoutMs == kLockForever ? kLockForever - 1 : timeoutMs);
}

OrvRet orvLck_releaseLockTraced(const char *callerFuncName)
{
  if (!orvLck_isHeldByMe()) {
    orvLog_error("lock released by %s, but this thread does not hold it", callerFuncName ? callerFuncName : "?");
    return ORVRET_REQUEST_DENIED;
  }
  // Not answered, to save a round trip. It is still seen at once: the datagram is in pivd's
  // queue when send returns, and pivd reads the holder's queue before it answers anyone else
  // about the lock.
  std::string req(4, '\0');
  UINT32 op = MDM_UNLOCK;
  memcpy(&req[0], &op, 4);
  Writer w;
  w.str(callerFuncName ? callerFuncName : "");
  req += w.data();
  t_conn.held = false;
  if (send(t_conn.fd, req.data(), req.size(), MSG_NOSIGNAL) != (ssize_t)req.size()) {
    t_conn.drop();
    return ORVRET_DISCONNECTED;
  }
  return ORVRET_SUCCESS;
}

OrvRet orvLck_getHolderInfo(char *holder, UINT32 size, SINT32 *pid, UINT32 *heldMs)
{
  Writer w;
  std::string resp;
  OrvRet r = transact(MDM_LOCKINFO, w, &resp);
  if (r != ORVRET_SUCCESS)
    return r;
  Reader rd(resp.data(), resp.size());
  UINT8 held = rd.u8();
  char name[96] = "";
  rd.strInto(name, sizeof(name));
  SINT32 p = rd.s32();
  UINT32 ms = rd.u32();
  if (!rd.ok())
    return ORVRET_INTERNAL_ERROR;
  if (holder && size)
    snprintf(holder, size, "%s", name);
  if (pid)
    *pid = p;
  if (heldMs)
    *heldMs = ms;
  return held ? ORVRET_SUCCESS : ORVRET_OBJECT_NOT_FOUND;
}

OrvRet orvObj_get(MdmObjectId oid, const InstanceIdStack *iidStack, UINT32 getFlags, void **mdmObj)
{
  if (mdmObj == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  *mdmObj = nullptr;
  if (!needLock(__FUNCTION__))
    return ORVRET_LOCK_REQUIRED;
  Writer w;
  orvMdm_writeGet(w, oid, iidStack, getFlags);
  std::string resp;
  OrvRet r = transact(MDM_GET, w, &resp);
  return r == ORVRET_SUCCESS ? orvMdm_readRecord(resp, mdmObj) : r;
}

OrvRet orvObj_getNext(MdmObjectId oid, InstanceIdStack *iidStack, void **mdmObj)
{
  return getNextImpl(oid, nullptr, iidStack, OGF_NORMAL_UPDATE, mdmObj, __FUNCTION__);
}

OrvRet orvObj_getNextFlags(MdmObjectId oid, InstanceIdStack *iidStack, UINT32 getFlags, void **mdmObj)
{
  return getNextImpl(oid, nullptr, iidStack, getFlags, mdmObj, __FUNCTION__);
}

OrvRet orvObj_getNextInSubTree(MdmObjectId oid, const InstanceIdStack *parentIidStack, InstanceIdStack *iidStack,
                               void **mdmObj)
{
  return getNextImpl(oid, parentIidStack, iidStack, OGF_NORMAL_UPDATE, mdmObj, __FUNCTION__);
}

OrvRet orvObj_getNextInSubTreeFlags(MdmObjectId oid, const InstanceIdStack *parentIidStack, InstanceIdStack *iidStack,
                                    UINT32 getFlags, void **mdmObj)
{
  return getNextImpl(oid, parentIidStack, iidStack, getFlags, mdmObj, __FUNCTION__);
}

OrvRet orvObj_getAncestor(MdmObjectId ancestorOid, MdmObjectId decendentOid, InstanceIdStack *iidStack, void **mdmObj)
{
  if (iidStack == nullptr || mdmObj == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  *mdmObj = nullptr;
  // The ancestor must lie on the descendant's path up the tree.
  const MdmObjectInfo *o = orvMdm_getObjectInfo(decendentOid);
  while (o && o->oid != ancestorOid)
    o = o->parent ? orvMdm_getObjectInfo(o->parent) : nullptr;
  if (o == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  InstanceIdStack s = *iidStack;
  UINT32 depth = orvMdm_getStackDepth(ancestorOid);
  if (depth > s.currentDepth)
    return ORVRET_INVALID_ARGUMENTS;
  s.currentDepth = (UINT8)depth;
  for (UINT32 i = depth; i < MAX_MDM_INSTANCE_DEPTH; i++)
    s.instance[i] = 0;
  OrvRet r = orvObj_get(ancestorOid, &s, OGF_NO_VALUE_UPDATE, mdmObj);
  if (r == ORVRET_SUCCESS)
    *iidStack = s;
  return r;
}

OrvRet orvObj_set(const void *mdmObj, const InstanceIdStack *iidStack)
{
  if (mdmObj == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  if (!needLock(__FUNCTION__))
    return ORVRET_LOCK_REQUIRED;
  // A text longer than a field holds is refused whole, never cut short on the way.
  if (const MdmObjectInfo *info = orvMdm_getObjectInfo(*(const MdmObjectId *)mdmObj)) {
    for (UINT32 i = 0; i < info->numFields; i++) {
      const MdmFieldInfo &f = info->fields[i];
      const FieldCodec *c = fieldCodec(f);
      const char *text = c && c->text ? *(char *const *)fieldAt(mdmObj, f) : nullptr;
      if (text && strnlen(text, kMaxString + 1) > kMaxString) {
        orvLog_error("%s.%s is longer than the %u characters a field holds: not set", info->name, f.name,
                     (unsigned)kMaxString);
        return ORVRET_INVALID_PARAM_VALUE;
      }
    }
  }
  Writer w;
  InstanceIdStack none = EMPTY_INSTANCE_ID_STACK;
  w.stack(iidStack ? iidStack : &none);
  encodeRecord(w, mdmObj);
  if (w.data().size() > kMaxDatagram)
    return ORVRET_RESOURCE_EXCEEDED;
  return transact(MDM_SET, w, nullptr);
}

OrvRet orvObj_addInstance(MdmObjectId oid, InstanceIdStack *iidStack)
{
  std::string resp;
  OrvRet r = instanceRequest(MDM_ADD, oid, iidStack, &resp, __FUNCTION__);
  if (r != ORVRET_SUCCESS)
    return r;
  Reader rd(resp.data(), resp.size());
  InstanceIdStack s;
  if (!rd.stack(&s))
    return ORVRET_INTERNAL_ERROR;
  *iidStack = s;
  return ORVRET_SUCCESS;
}

OrvRet orvObj_deleteInstance(MdmObjectId oid, const InstanceIdStack *iidStack)
{
  return instanceRequest(MDM_DEL, oid, iidStack, nullptr, __FUNCTION__);
}

void orvObj_free(void **mdmObj)
{
  if (mdmObj == nullptr)
    return;
  freeRecord(*mdmObj);
  *mdmObj = nullptr;
}

static const MdmFieldInfo *findField(const void *mdmObj, const char *field)
{
  if (mdmObj == nullptr || field == nullptr)
    return nullptr;
  const MdmObjectInfo *info = orvMdm_getObjectInfo(*(const MdmObjectId *)mdmObj);
  for (UINT32 i = 0; info && i < info->numFields; i++)
    if (strcmp(info->fields[i].name, field) == 0)
      return &info->fields[i];
  return nullptr;
}

OrvRet orvObj_getFieldText(const void *mdmObj, const char *field, char *buf, UINT32 size)
{
  const MdmFieldInfo *f = findField(mdmObj, field);
  if (f == nullptr || buf == nullptr || size == 0)
    return ORVRET_INVALID_PARAM_NAME;
  const FieldCodec *c = fieldCodec(*f);
  if (c == nullptr)
    return ORVRET_INVALID_PARAM_TYPE;
  c->format(buf, size, fieldAt(mdmObj, *f));
  return ORVRET_SUCCESS;
}

OrvRet orvObj_setFieldText(void *mdmObj, const char *field, const char *text)
{
  const MdmFieldInfo *f = findField(mdmObj, field);
  if (f == nullptr)
    return ORVRET_INVALID_PARAM_NAME;
  if (text == nullptr)
    return ORVRET_INVALID_PARAM_VALUE;
  const FieldCodec *c = fieldCodec(*f);
  return c ? c->parse(text, fieldAt(mdmObj, *f)) : ORVRET_INVALID_PARAM_TYPE;
}

OrvRet orvMgm_saveConfigToFlash(void)
{
  Writer w;
  return transact(MDM_SAVE, w, nullptr);
}

}  // extern "C"
