/* Owners of what the framework hands out: the data-model lock, object records, received
 * messages, and a walk over instances. C++ only. */
#ifndef ORV_OWNERS_H
#define ORV_OWNERS_H

#ifndef __cplusplus
#error "orv_owners.h is for C++"
#endif

#include "orv_mdm.h"
#include "orv_mem.h"
#include "orv_msg.h"

#include <utility>

/* Holds the global data-model lock until the end of the scope, traced with the caller's
 * function name:
 *   OrvLockGuard lock(5000);
 *   if (!lock) return lock.ret(); */
class OrvLockGuard {
public:
  /* Joins a lock the calling thread already holds instead of being refused: for helpers that
   * are called both with and without it. Such a guard releases nothing. */
  struct ReuseHeld {};
  /* As a time-out: wait as long as it takes (orvLck_acquireLock). */
  static constexpr UINT32 kForever = 0xFFFFFFFFu;

  explicit OrvLockGuard(UINT32 timeoutMs, const char *caller = __builtin_FUNCTION()) : caller_(caller)
  {
    acquire(timeoutMs);
  }
  OrvLockGuard(ReuseHeld, UINT32 timeoutMs, const char *caller = __builtin_FUNCTION()) : caller_(caller)
  {
    if (orvLck_isHeldByMe())
      ret_ = ORVRET_SUCCESS;
    else
      acquire(timeoutMs);
  }
  ~OrvLockGuard() { release(); }
  OrvLockGuard(const OrvLockGuard &) = delete;
  OrvLockGuard &operator=(const OrvLockGuard &) = delete;

  explicit operator bool() const { return ret_ == ORVRET_SUCCESS; }
  /* The result of the acquire. */
  OrvRet ret() const { return ret_; }
  /* TRUE when this guard took the lock and will release it. */
  bool owns() const { return owns_; }
  const char *caller() const { return caller_; }

  /* Takes the lock again after a release (for loops that give it up while they wait). */
  OrvRet acquire(UINT32 timeoutMs)
  {
    if (owns_)
      return ORVRET_SUCCESS;
    ret_ = timeoutMs == kForever ? orvLck_acquireLockTraced(caller_)
                                 : orvLck_acquireLockWithTimeoutTraced(caller_, timeoutMs);
    owns_ = ret_ == ORVRET_SUCCESS;
    return ret_;
  }
  /* Gives the lock back before the end of the scope. */
  OrvRet release()
  {
    if (!owns_)
      return ORVRET_SUCCESS;
    owns_ = false;
    ret_ = ORVRET_REQUEST_DENIED;
    return orvLck_releaseLockTraced(caller_);
  }

private:
  const char *caller_;
  OrvRet ret_ = ORVRET_REQUEST_DENIED;
  bool owns_ = false;
};

/* Owner of one data-model record of type T; its object id comes from the object description.
 * The record (and its strings) is freed with orvObj_free at the end of the scope. */
template <class T> class OrvObject {
public:
  static constexpr MdmObjectId oid = orvObjectIdOf<T>;

  OrvObject() = default;
  /* Takes over a record someone else fetched. */
  explicit OrvObject(T *record) : obj_(record) {}
  ~OrvObject() { reset(); }
  OrvObject(const OrvObject &) = delete;
  OrvObject &operator=(const OrvObject &) = delete;
  OrvObject(OrvObject &&o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  OrvObject &operator=(OrvObject &&o) noexcept
  {
    if (this != &o)
      reset(o.release());
    return *this;
  }

  OrvRet get(const InstanceIdStack &iidStack, UINT32 flags = OGF_NORMAL_UPDATE)
  {
    return orvObj_get(oid, &iidStack, flags, out());
  }
  OrvRet get(const InstanceIdStack *iidStack, UINT32 flags = OGF_NORMAL_UPDATE)
  {
    return orvObj_get(oid, iidStack, flags, out());
  }
  /* The next instance after *iidStack (the first from an empty stack). */
  OrvRet getNext(InstanceIdStack *iidStack, UINT32 flags = OGF_NORMAL_UPDATE)
  {
    return orvObj_getNextFlags(oid, iidStack, flags, out());
  }
  /* The next instance below the parent instance. */
  OrvRet getNextInSubTree(const InstanceIdStack &parent, InstanceIdStack *iidStack, UINT32 flags = OGF_NORMAL_UPDATE)
  {
    return orvObj_getNextInSubTreeFlags(oid, &parent, iidStack, flags, out());
  }
  /* The first instance of T above (descendant, *iidStack); *iidStack becomes its stack. */
  OrvRet getAncestor(MdmObjectId descendant, InstanceIdStack *iidStack)
  {
    return orvObj_getAncestor(oid, descendant, iidStack, out());
  }
  OrvRet set(const InstanceIdStack &iidStack) const
  {
    return obj_ ? orvObj_set(obj_, &iidStack) : ORVRET_INVALID_ARGUMENTS;
  }
  OrvRet set(const InstanceIdStack *iidStack) const
  {
    return obj_ ? orvObj_set(obj_, iidStack) : ORVRET_INVALID_ARGUMENTS;
  }

  T *get() const { return static_cast<T *>(obj_); }
  T *operator->() const { return static_cast<T *>(obj_); }
  T &operator*() const { return *static_cast<T *>(obj_); }
  explicit operator bool() const { return obj_ != nullptr; }

  /* Gives the record away; the caller frees it with orvObj_free. */
  T *release() { return static_cast<T *>(std::exchange(obj_, nullptr)); }
  void reset(T *record = nullptr)
  {
    orvObj_free(&obj_);
    obj_ = record;
  }
  /* For a framework call that fills a record: frees the one held first. */
  void **out()
  {
    reset();
    return &obj_;
  }

private:
  void *obj_ = nullptr;
};

/* Owner of a received message, freed with orvMem_free at the end of the scope:
 *   OrvMsgOwner msg;
 *   if (orvMsg_receive(handle, msg.out()) == ORVRET_SUCCESS) switch (msg->type) ... */
class OrvMsgOwner {
public:
  OrvMsgOwner() = default;
  explicit OrvMsgOwner(OrvMsgHeader *msg) : msg_(msg) {}
  ~OrvMsgOwner() { reset(); }
  OrvMsgOwner(const OrvMsgOwner &) = delete;
  OrvMsgOwner &operator=(const OrvMsgOwner &) = delete;
  OrvMsgOwner(OrvMsgOwner &&o) noexcept : msg_(std::exchange(o.msg_, nullptr)) {}
  OrvMsgOwner &operator=(OrvMsgOwner &&o) noexcept
  {
    if (this != &o)
      reset(o.release());
    return *this;
  }

  OrvMsgHeader **out()
  {
    reset();
    return &msg_;
  }
  OrvMsgHeader *get() const { return msg_; }
  OrvMsgHeader *operator->() const { return msg_; }
  explicit operator bool() const { return msg_ != nullptr; }
  /* The payload behind the header. */
  void *data() const { return msg_ ? ORV_MSG_DATA(msg_) : nullptr; }
  /* The payload as a B, or null when the message carries fewer bytes than a B. */
  template <class B> const B *dataAs() const
  {
    return msg_ && msg_->dataLength >= sizeof(B) ? static_cast<const B *>(ORV_MSG_DATA(msg_)) : nullptr;
  }

  OrvMsgHeader *release() { return std::exchange(msg_, nullptr); }
  void reset(OrvMsgHeader *msg = nullptr)
  {
    orvMem_free(msg_);
    msg_ = msg;
  }

private:
  OrvMsgHeader *msg_ = nullptr;
};

/* One instance met by a walk: its stack and its record. */
template <class T> struct OrvInstance {
  InstanceIdStack iidStack = EMPTY_INSTANCE_ID_STACK;
  OrvObject<T> obj;
  T *operator->() const { return obj.get(); }
  T &operator*() const { return *obj; }
};

/* The instances of T in walk order, optionally only those under a parent instance; each
 * record is freed when the walk moves on (take it with inst.obj.release() to keep it):
 *   OrvInstanceWalk<LanHostEntryObject> walk;
 *   for (auto &host : walk) use(host.iidStack, host->MACAddress);
 *   if (walk.ret() != ORVRET_SUCCESS) ... */
template <class T> class OrvInstanceWalk {
public:
  explicit OrvInstanceWalk(UINT32 flags = OGF_NORMAL_UPDATE) : flags_(flags) {}
  explicit OrvInstanceWalk(const InstanceIdStack &parent, UINT32 flags = OGF_NORMAL_UPDATE)
      : parent_(parent), underParent_(true), flags_(flags)
  {
  }
  OrvInstanceWalk(const OrvInstanceWalk &) = delete;
  OrvInstanceWalk &operator=(const OrvInstanceWalk &) = delete;

  class iterator {
  public:
    OrvInstance<T> &operator*() const { return walk_->cur_; }
    OrvInstance<T> *operator->() const { return &walk_->cur_; }
    iterator &operator++()
    {
      if (!walk_->next())
        walk_ = nullptr;
      return *this;
    }
    bool operator==(const iterator &o) const { return walk_ == o.walk_; }
    bool operator!=(const iterator &o) const { return walk_ != o.walk_; }

  private:
    friend class OrvInstanceWalk;
    explicit iterator(OrvInstanceWalk *w) : walk_(w) {}
    OrvInstanceWalk *walk_;
  };

  /* Starts (or restarts) the walk at the first instance. */
  iterator begin()
  {
    INIT_INSTANCE_ID_STACK(&cur_.iidStack);
    return iterator(next() ? this : nullptr);
  }
  iterator end() { return iterator(nullptr); }

  /* ORVRET_SUCCESS when the walk ran to its last instance (or is still running), else what
   * stopped it (no lock, bus gone...). */
  OrvRet ret() const { return ret_; }

private:
  bool next()
  {
    OrvRet r = underParent_ ? cur_.obj.getNextInSubTree(parent_, &cur_.iidStack, flags_)
                            : cur_.obj.getNext(&cur_.iidStack, flags_);
    ret_ = r == ORVRET_NO_MORE_INSTANCES ? ORVRET_SUCCESS : r;
    return r == ORVRET_SUCCESS;
  }

  InstanceIdStack parent_ = EMPTY_INSTANCE_ID_STACK;
  bool underParent_ = false;
  UINT32 flags_;
  OrvRet ret_ = ORVRET_SUCCESS;
  OrvInstance<T> cur_;
};

#endif
