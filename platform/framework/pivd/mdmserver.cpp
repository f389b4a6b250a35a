// Data-model connections: the introduction, then one handler per operation (the lock, the
// object calls and the save).
#include "mdmservice.h"

#include "orv_log.h"
#include "orv_wire.h"

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

using namespace orvwire;

namespace pivd {

namespace {
// Serves data-model clients: accepts connections, takes their introduction and passes each decoded
// request through kMdmOps to its handler. onMdmReadable feeds handleMdm, which checks the
// introduction, the operation and the lock first. mdm_ is keyed by descriptor and lock_ uses the
// same descriptors as ids, so dropMdm updates both together. Answers to queued locks and to
// accepted saves come later, through sendGrants, lockTimedOut and savesDone. Handling a request
// can destroy its client, so callers look it up again before going on.
constexpr size_t kMaxClients = 256;
constexpr unsigned kHelloWaitMs = 5000;
// Limits how many requests one call of onMdmReadable takes from a connection, so that a busy
// client does not hold up the others.
constexpr int kReadBatch = 16;
}  // namespace

const MdmService::Handler MdmService::kOps[] = {
    {MDM_LOCK, "lock", false, &MdmService::opLock},
    {MDM_UNLOCK, "unlock", false, &MdmService::opUnlock},
    {MDM_LOCKINFO, "lockInfo", false, &MdmService::opLockInfo},
    {MDM_GET, "get", true, &MdmService::opGet},
    {MDM_GETNEXT, "getNext", true, &MdmService::opGetNext},
    {MDM_SET, "set", true, &MdmService::opSet},
    {MDM_ADD, "addInstance", true, &MdmService::opAdd},
    {MDM_DEL, "deleteInstance", true, &MdmService::opDel},
    {MDM_SAVE, "save", false, &MdmService::opSave},
    {MDM_MATCH, "getNextMatch", true, &MdmService::opMatch},
    {MDM_LOCKGET, "lock", false, &MdmService::opLockGet},
};

MdmService::MdmService(Poller &poller, Timers &timers, Store &store, FlashWriter &flash)
    : poller_(poller), timers_(timers), store_(store), flash_(flash),
      lockTimer_(timers, [this](unsigned long long now) {
        for (int fd : lock_.expire(now))
          lockTimedOut(fd, now);
        lockChanged();
      })
{
}

bool MdmService::listen(OrvFd fd)
{
  listen_ = std::move(fd);
  return poller_.watch(listen_.get(), K_MDM_LISTEN, EPOLLIN);
}

void MdmService::onReadable(int fd)
{
  auto it = clients_.find(fd);
  if (it != clients_.end())
    onReadable(*it->second);
}

void MdmService::accept()
{
  poller_.acceptAll(
      listen_.get(), K_MDM, "data-model", [this] { return clients_.size() >= kMaxClients; },
      [this](OrvFd &&sock) {
        int fd = sock.get();
        auto c = std::make_unique<MdmClient>();
        c->fd = std::move(sock);
        c->id = nextId_++;
        c->helloTimer = std::make_unique<Timer>(timers_, [this, fd](unsigned long long) {
          auto it = clients_.find(fd);
          if (it != clients_.end())
            drop(*it->second, "never introduced itself");
        });
        c->helloTimer->at(monoMs() + kHelloWaitMs);
        clients_[fd] = std::move(c);
      });
}

MdmClient *MdmService::byId(unsigned long long id)
{
  for (auto &kv : clients_)
    if (kv.second->id == id)
      return kv.second.get();
  return nullptr;
}

std::string MdmService::holderName() const
{
  auto h = clients_.find(lock_.holder());
  if (h == clients_.end())
    return std::string();
  return h->second->prog + ":" + lock_.holderCaller();
}

void MdmService::drop(MdmClient &c, const char *why)
{
  int fd = c.fd.get();
  unsigned long long now = monoMs();
  if (lock_.holder() == fd)
    orvLog_notice("lock holder %s (pid %d) went away (%s): lock released", holderName().c_str(), (int)c.pid, why);
  lock_.drop(fd, now);
  lockGets_.erase(fd);
  poller_.unwatch(fd);
  clients_.erase(fd);  // closes it
  sendGrants();
  lockChanged();
}

void MdmService::reply(MdmClient &c, UINT32 op, UINT32 ret, const std::string &payload)
{
  std::string d(8, '\0');
  memcpy(&d[0], &op, 4);
  memcpy(&d[4], &ret, 4);
  d += payload;
  // The client waits for this answer, so its buffer has room; if not, it is broken.
  if (send(c.fd.get(), d.data(), d.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != (ssize_t)d.size())
    orvLog_error("data-model reply to %s (pid %d) failed: %s", c.prog.c_str(), (int)c.pid, strerror(errno));
}

void MdmService::sendGrants()
{
  for (int fd : lock_.takeGranted()) {
    auto it = clients_.find(fd);
    if (it != clients_.end() && !lockGetGranted(*it->second))
      reply(*it->second, MDM_LOCK, ORVRET_SUCCESS);
  }
}

void MdmService::lockTimedOut(int fd, unsigned long long now)
{
  lockGets_.erase(fd);
  auto c = clients_.find(fd);
  if (c == clients_.end())
    return;
  Writer w;
  w.str(holderName().c_str());
  auto h = clients_.find(lock_.holder());
  w.s32(h != clients_.end() ? h->second->pid : 0);
  w.u32((UINT32)lock_.heldForMs(now));
  reply(*c->second, MDM_LOCK, ORVRET_TIMED_OUT, w.data());
}

void MdmService::onReadable(MdmClient &c)
{
  // One receive per request into a buffer kept for every connection (the request is copied
  // out, since handling it may read another connection).
  static std::unique_ptr<char[]> buf(new char[kMaxDatagram + 64]);
  for (int batch = 0; batch < kReadBatch; batch++) {
    // MSG_TRUNC: the whole length, to see one that did not fit.
    ssize_t len = recv(c.fd.get(), buf.get(), kMaxDatagram + 64, MSG_TRUNC | MSG_DONTWAIT);
    if (len < 0 && (errno == EAGAIN || errno == EINTR))
      return;
    if (len <= 0) {
      drop(c, len == 0 ? "closed" : strerror(errno));
      return;
    }
    if ((size_t)len > kMaxDatagram + 64 || len < 4) {
      orvLog_error("%s (pid %d) sent a malformed data-model request (%zd bytes): disconnected", c.prog.c_str(),
                   (int)c.pid, len);
      drop(c, "malformed request");
      return;
    }
    std::string req(buf.get(), (size_t)len);
    int fd = c.fd.get();
    bool introduced = c.hello;
    handle(c, req);
    if (clients_.find(fd) == clients_.end())
      return;
    // A client waits for the answer to anything but a release: nothing more can be there yet
    // (one that sends more anyway is read at the next wake-up), and what follows a release is
    // seen by the next wait as well, without a receive that finds nothing.
    if (introduced)
      return;
  }
}

void MdmService::malformed(MdmClient &c, UINT32 op)
{
  orvLog_error("%s (pid %d) sent a malformed data-model request %u: disconnected", c.prog.c_str(), (int)c.pid, op);
  drop(c, "malformed request");
}

void MdmService::introduce(MdmClient &c, MdmRequest &q)
{
  if (q.op != MDM_HELLO || q.magic != kMdmMagic) {
    orvLog_error("data-model client sent a bad introduction: disconnected");
    drop(c, "bad introduction");
    return;
  }
  c.eid = q.eid;
  c.pid = q.pid;
  c.tid = q.tid;
  c.prog = q.prog;
  c.hello = true;
  c.helloTimer->cancel();
  reply(c, MDM_HELLO, ORVRET_SUCCESS);
}

void MdmService::handle(MdmClient &c, const std::string &raw)
{
  MdmRequest q;
  bool ok = decodeMdmRequest(raw.data(), raw.size(), q);
  if (!c.hello) {
    if (!ok)
      q.op = 0;
    introduce(c, q);
    return;
  }
  const Handler *hd = nullptr;
  for (const Handler &x : kOps)
    if (x.op == q.op)
      hd = &x;
  if (hd == nullptr || !ok)
    return malformed(c, q.op);
  if (hd->needsLock && lock_.holder() != c.fd.get()) {
    orvLog_error("%s (pid %d) called %s without the data-model lock: refused", c.prog.c_str(), (int)c.pid, hd->name);
    reply(c, q.op, ORVRET_LOCK_REQUIRED);
    return;
  }
  // A release is not answered, so the holder may have sent one that is not read yet: read
  // the holder's queue first, and nobody is told the lock is taken after it was given back.
  if ((q.op == MDM_LOCK || q.op == MDM_LOCKGET || q.op == MDM_LOCKINFO) && lock_.held() &&
      lock_.holder() != c.fd.get()) {
    int fd = c.fd.get();
    auto h = clients_.find(lock_.holder());
    if (h != clients_.end())
      onReadable(*h->second);
    if (clients_.find(fd) == clients_.end())
      return;
  }
  (this->*hd->fn)(c, q);
  lockChanged();
}

// Asks for the lock; a refusal or a taken lock with no wait is answered here, as a lock
// request, whatever came with it.
Lock::Ask MdmService::takeLock(MdmClient &c, MdmRequest &q)
{
  unsigned long long now = monoMs();
  bool again = false;
  unsigned long long deadline = q.timeoutMs == kLockForever ? Lock::kForever : now + q.timeoutMs;
  Lock::Ask ask = lock_.acquire(c.fd.get(), q.caller, deadline, now, q.timeoutMs == 0, &again);
  switch (ask) {
  case Lock::Ask::Granted:
  case Lock::Ask::Queued: break;
  case Lock::Ask::Busy: lockTimedOut(c.fd.get(), now); break;
  case Lock::Ask::Refused:
    if (again) {
      malformed(c, MDM_LOCK);  // one request at a time per connection
      break;
    }
    orvLog_error("%s:%s asked again for the lock it holds (taken by %s): refused", c.prog.c_str(), q.caller,
                 lock_.holderCaller().c_str());
    reply(c, MDM_LOCK, ORVRET_REQUEST_DENIED);
    break;
  }
  return ask;
}

void MdmService::opLock(MdmClient &c, MdmRequest &q)
{
  if (takeLock(c, q) == Lock::Ask::Granted)
    reply(c, MDM_LOCK, ORVRET_SUCCESS);
}

void MdmService::opUnlock(MdmClient &c, MdmRequest &q)
{
  // Not answered: the client does not wait for it.
  if (!lock_.release(c.fd.get(), monoMs())) {
    orvLog_error("%s:%s released a lock it does not hold", c.prog.c_str(), q.caller);
    return;
  }
  sendGrants();
}

void MdmService::opLockInfo(MdmClient &c, MdmRequest &)
{
  unsigned long long now = monoMs();
  Writer w;
  auto h = clients_.find(lock_.holder());
  w.u8(h != clients_.end());
  w.str(holderName().c_str());
  w.s32(h != clients_.end() ? h->second->pid : 0);
  w.u32(h != clients_.end() ? (UINT32)lock_.heldForMs(now) : 0);
  reply(c, MDM_LOCKINFO, ORVRET_SUCCESS, w.data());
}

void MdmService::opGet(MdmClient &c, MdmRequest &q)
{
  Writer w;
  OrvRet r = getRecord(q, w);
  reply(c, MDM_GET, r, w.data());
}

OrvRet MdmService::getRecord(MdmRequest &q, Writer &w)
{
  if (orvMdm_getObjectInfo(q.oid) == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  const void *rec = store_.find(q.oid, q.iid);
  if (rec == nullptr)
    return ORVRET_OBJECT_NOT_FOUND;
  if (q.flags & OGF_DEFAULT_VALUES) {
    Record fresh(newRecord(q.oid));
    encodeRecord(w, fresh.get());
  } else {
    encodeRecord(w, rec);
  }
  return ORVRET_SUCCESS;
}

void MdmService::opGetNext(MdmClient &c, MdmRequest &q)
{
  if (orvMdm_getObjectInfo(q.oid) == nullptr) {
    reply(c, MDM_GETNEXT, ORVRET_INVALID_ARGUMENTS);
    return;
  }
  const void *rec = store_.next(q.oid, q.parent, q.iid);
  replyNext(c, MDM_GETNEXT, q.iid, rec, ORVRET_NO_MORE_INSTANCES);
}

void MdmService::replyNext(MdmClient &c, UINT32 op, const InstanceIdStack &iid, const void *rec, OrvRet notFound)
{
  if (rec == nullptr) {
    reply(c, op, notFound);
    return;
  }
  Writer w;
  w.stack(&iid);
  encodeRecord(w, rec);
  reply(c, op, ORVRET_SUCCESS, w.data());
}

void MdmService::opSet(MdmClient &c, MdmRequest &q) { reply(c, MDM_SET, store_.set(std::move(q.rec), q.iid)); }

void MdmService::opAdd(MdmClient &c, MdmRequest &q)
{
  OrvRet ret = store_.add(q.oid, q.iid);
  Writer w;
  w.stack(&q.iid);
  reply(c, MDM_ADD, ret, ret == ORVRET_SUCCESS ? w.data() : std::string());
}

void MdmService::opDel(MdmClient &c, MdmRequest &q) { reply(c, MDM_DEL, store_.del(q.oid, q.iid)); }

// The snapshot is taken here, in the loop, so it holds every change answered so far; the
// writer thread puts it on flash and the requester is answered once it is there.
void MdmService::opSave(MdmClient &c, MdmRequest &)
{
  std::string doc;
  if (!store_.save(doc)) {
    reply(c, MDM_SAVE, ORVRET_INTERNAL_ERROR);
    return;
  }
  if (doc.size() > kMaxFlashBytes) {
    orvLog_error("the configuration takes %zu bytes, more than the %zu a boot loads: not saved", doc.size(),
                 kMaxFlashBytes);
    reply(c, MDM_SAVE, ORVRET_RESOURCE_EXCEEDED);
    return;
  }
  flash_.submit(std::move(doc), c.id);
}

void MdmService::savesDone()
{
  for (FlashWriter::Done &d : flash_.takeDone()) {
    if (d.result != ORVRET_SUCCESS)
      orvLog_error("saving the configuration failed (%d): the previous one stays", d.result);
    else
      orvLog_debug("configuration saved (%zu bytes)", d.bytes);
    for (unsigned long long id : d.requesters)
      if (MdmClient *c = byId(id))
        reply(*c, MDM_SAVE, d.result);
  }
}

}  // namespace pivd
