// orvctl: look inside a running gateway and poke it.
#include "orv_fieldcodec.h"
#include "orv_msginfo.h"
#include "orv.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Runs one command against the gateway's data model or its message bus and exits with 0 for
// success, 1 for a failed operation or 2 for bad arguments. main picks the command. Commands on
// one instance go through atInstance, which parses the instance stack and opens a Session, so the
// data-model lock is held while the command's lambda runs. Bus commands go through onBus and take
// no such lock, while objects and messages only print built-in tables.
const char kUsage[] = "usage: orvctl [--as EID] COMMAND ...\n"
                      "  objects                          list the objects of the data model\n"
                      "  dump [OBJECT]                    every instance of every (or one) object\n"
                      "  get OBJECT [IID [FIELD]]         one instance (IID like 1.2, '-' for none)\n"
                      "  set OBJECT IID FIELD VALUE       set one field\n"
                      "  add OBJECT [PARENT-IID]          add an instance; prints its IID\n"
                      "  del OBJECT IID                   delete an instance and what is below it\n"
                      "  save                             write the configuration to flash\n"
                      "  messages                         list the bus's message types\n"
                      "  event TYPE [WORD]                send an event to whoever registered for it\n"
                      "  request EID TYPE [WORD]          send a request, print the result\n"
                      "  apps                             running applications\n"
                      "  lock                             who holds the data-model lock\n"
                      "OBJECT is a name (FactoryObject, MDMOID_FACTORY) or an id; TYPE a name (ORV_MSG_WAN_LINK_UP,\n"
                      "WAN_LINK_UP) or a number; numbers may be hex (0x...).\n"
                      "Secrets are never shown. ORV_ROOT selects the gateway.\n";

UINT32 g_eid = EID_ORVCTL;

bool parseNum(const char *s, UINT32 &out)
{
  char *end = nullptr;
  errno = 0;
  // Base 0 reads 0x10 as 16, and a leading 0 as octal, so 010 is 8.
  unsigned long v = strtoul(s, &end, 0);
  // strtoul takes an empty string as 0 and wraps a negative number into a large one, so both are
  // refused here. out changes only on success.
  if (s[0] == '\0' || s[0] == '-' || *end || errno || v > 0xFFFFFFFFul)
    return false;
  out = (UINT32)v;
  return true;
}

const MdmObjectInfo *parseObject(const char *s)
{
  UINT32 id;
  const MdmObjectInfo *o = parseNum(s, id) ? orvMdm_getObjectInfo((MdmObjectId)id) : orvMdm_getObjectInfoByName(s);
  if (o == nullptr)
    fprintf(stderr, "orvctl: no object %s\n", s);
  return o;
}

bool parseIid(const char *s, InstanceIdStack &iid)
{
  INIT_INSTANCE_ID_STACK(&iid);
  if (strcmp(s, "-") == 0 || *s == '\0')
    return true;
  std::string t = s;
  size_t i = 0;
  // The <= makes a trailing dot fail: for "1." the second round has i and j both at 2, an empty
  // part. For "1.2" the rounds push 1 and 2, then i is 4 and the loop ends.
  while (i <= t.size()) {
    size_t j = t.find('.', i);
    if (j == std::string::npos)
      j = t.size();
    UINT32 n;
    if (j == i || !parseNum(t.substr(i, j - i).c_str(), n) || n == 0 || iid.currentDepth >= MAX_MDM_INSTANCE_DEPTH) {
      fprintf(stderr, "orvctl: bad instance stack %s\n", s);
      return false;
    }
    PUSH_INSTANCE_ID(&iid, n);
    i = j + 1;
  }
  return true;
}

std::string iidText(const InstanceIdStack &iid)
{
  char buf[64];
  orvMdm_dumpIidStack(&iid, buf, sizeof(buf));
  return buf[0] ? buf : "-";
}

// A stored text comes from anywhere (a LAN host's name): control bytes reach the terminal escaped.
std::string printable(const char *s)
{
  std::string out;
  for (; *s; s++) {
    unsigned char c = (unsigned char)*s;
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable. Byte 0x1b becomes four
    // visible characters, which with the NUL fill esc.
    if (c < 0x20 || c == 0x7f) {
      char esc[5];
      snprintf(esc, sizeof(esc), "\\x%02x", c);
      out += esc;
    } else {
      out += (char)c;
    }
  }
  return out;
}

void printInstance(const MdmObjectInfo *o, const InstanceIdStack &iid, const void *obj, const char *only)
{
  if (only == nullptr)
    printf("%s %s\n", o->name, iidText(iid).c_str());
  for (UINT32 i = 0; i < o->numFields; i++) {
    const MdmFieldInfo &f = o->fields[i];
    if (only && strcmp(only, f.name) != 0)
      continue;
    char buf[4096];
    // The text of a secret is not even fetched into buf, so neither form of output below can show
    // it.
    if (f.flags & MFF_SECRET)
      snprintf(buf, sizeof(buf), "********");
    else
      orvObj_getFieldText(obj, f.name, buf, sizeof(buf));
    if (only)
      printf("%s\n", printable(buf).c_str());
    else if (orvwire::fieldCodec(f) && orvwire::fieldCodec(f)->isNull(orvwire::fieldAt(obj, f)))
      printf("  %s = (null)\n", f.name);
    else
      printf("  %s = %s\n", f.name, printable(buf).c_str());
  }
}

// Scope of one data-model access: connects, takes the lock, and undoes both when it is destroyed.
// The constructor cannot return an error, so callers must test ok before they touch the model.
struct Session {
  bool ok = false;
  Session()
  {
    orvLog_initWithName((OrvEntityId)g_eid, "orvctl");
    if (orvMdm_init((OrvEntityId)g_eid, nullptr, nullptr) != ORVRET_SUCCESS) {
      fprintf(stderr, "orvctl: pivd is not running here (ORV_ROOT=%s)\n",
              getenv("ORV_ROOT") ? getenv("ORV_ROOT") : "");
      return;
    }
    OrvRet r = orvLck_acquireLockWithTimeoutTraced("orvctl", 5000);
    if (r != ORVRET_SUCCESS) {
      fprintf(stderr, "orvctl: no data-model lock: %d\n", r);
      return;
    }
    ok = true;
  }
  ~Session()
  {
    if (ok)
      orvLck_releaseLockTraced("orvctl");
    orvMdm_cleanup();
  }
};

int fail(OrvRet r, const char *what)
{
  fprintf(stderr, "orvctl: %s failed: %d\n", what, r);
  return 1;
}

int dump(const MdmObjectInfo *only)
{
  Session s;
  if (!s.ok)
    return 1;
  UINT32 n;
  const MdmObjectInfo *table = orvMdm_getObjectInfoTable(&n);
  for (UINT32 t = 0; t < n; t++) {
    const MdmObjectInfo *o = &table[t];
    // Comparing pointers is enough, because parseObject returns a row of this same table.
    if (only && only != o)
      continue;
    InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
    void *obj = nullptr;
    while (orvObj_getNext(o->oid, &iid, &obj) == ORVRET_SUCCESS) {
      printInstance(o, iid, obj, nullptr);
      orvObj_free(&obj);
    }
  }
  return 0;
}

// Runs body on the instance stack iidArg names, in a data-model session of its own.
template <class Body> int atInstance(const char *iidArg, Body body)
{
  InstanceIdStack iid;
  // Parsed before the Session, so a mistyped instance neither waits for the lock nor needs pivd.
  if (!parseIid(iidArg, iid))
    return 2;
  Session s;
  if (!s.ok)
    return 1;
  // The result is computed before s is destroyed, so all of body runs under the lock.
  return body(iid);
}

// Runs use on the record at iidArg; the record is freed after.
template <class Use> int withRecord(const MdmObjectInfo *o, const char *iidArg, Use use)
{
  // Fetch, use and free happen under one hold of the lock, so another process that takes the lock
  // cannot change the record between the read and the write of a set.
  return atInstance(iidArg, [&](InstanceIdStack &iid) {
    void *obj = nullptr;
    OrvRet r = orvObj_get(o->oid, &iid, 0, &obj);
    if (r != ORVRET_SUCCESS)
      return fail(r, "get");
    int rc = use(iid, obj);
    orvObj_free(&obj);
    return rc;
  });
}

int get(const MdmObjectInfo *o, const char *iidArg, const char *field)
{
  return withRecord(o, iidArg ? iidArg : "-", [&](const InstanceIdStack &iid, void *obj) {
    if (field) {
      char buf[8];
      if (orvObj_getFieldText(obj, field, buf, sizeof(buf)) != ORVRET_SUCCESS) {
        fprintf(stderr, "orvctl: %s has no field %s\n", o->name, field);
        return 2;
      }
    }
    printInstance(o, iid, obj, field);
    return 0;
  });
}

int set(const MdmObjectInfo *o, const char *iidArg, const char *field, const char *value)
{
  return withRecord(o, iidArg, [&](const InstanceIdStack &iid, void *obj) {
    // Edits only the fetched copy; orvObj_set then writes the record back.
    OrvRet r = orvObj_setFieldText(obj, field, value);
    // The message gives the length of the value and not the value itself, which may be a secret.
    if (r == ORVRET_INVALID_PARAM_VALUE) {
      fprintf(stderr, "orvctl: %s.%s cannot hold that value (%zu characters; too long, or not of its type)\n", o->name,
              field, strlen(value));
      return 1;
    }
    if (r == ORVRET_SUCCESS)
      r = orvObj_set(obj, &iid);
    return r == ORVRET_SUCCESS ? 0 : fail(r, "set");
  });
}

int addDel(bool add, const MdmObjectInfo *o, const char *iidArg)
{
  return atInstance(iidArg ? iidArg : "-", [&](InstanceIdStack &iid) {
    // For add, iid goes in as the parent and comes back naming the new instance, so adding below 1
    // may print 1.3. For del it names the instance itself.
    OrvRet r = add ? orvObj_addInstance(o->oid, &iid) : orvObj_deleteInstance(o->oid, &iid);
    if (r != ORVRET_SUCCESS)
      return fail(r, add ? "add" : "del");
    if (add)
      printf("%s\n", iidText(iid).c_str());
    return 0;
  });
}

// A message type by number or by name.
bool parseType(const char *s, UINT32 &out)
{
  if (parseNum(s, out))
    return true;
  const OrvMsgInfo *m = orvMsgInfo_byName(s);
  if (m)
    out = m->type;
  return m != nullptr;
}

int messages()
{
  // Indexed by m.kind, so the order must match its values: 0 event, 1 request, 2 notice.
  static const char *const kKinds[] = {"event", "request", "notice"};
  for (const OrvMsgInfo &m : kOrvMessages) {
    char payload[32];
    // Limits of 8 and 8 print as "8 bytes", 4 and 16 as "up to 16 bytes"; the lower limit is not
    // shown.
    if (!m.described)
      snprintf(payload, sizeof(payload), "any");
    else if (m.maxData == 0)
      snprintf(payload, sizeof(payload), "none");
    else if (m.minData == m.maxData)
      snprintf(payload, sizeof(payload), "%u bytes", m.maxData);
    else
      snprintf(payload, sizeof(payload), "up to %u bytes", m.maxData);
    printf("0x%08x %-36s %-8s %s\n", m.type, m.name, kKinds[m.kind], payload);
  }
  return 0;
}

// Runs use with a bus handle of its own, left again after.
template <class Use> int onBus(Use use)
{
  orvLog_initWithName((OrvEntityId)g_eid, "orvctl");
  void *h = nullptr;
  OrvRet r = orvMsg_init((OrvEntityId)g_eid, &h);
  if (r != ORVRET_SUCCESS)
    return fail(r, "joining the bus");
  int rc = use(h);
  orvMsg_cleanup(&h);
  return rc;
}

int busCall(int argc, char **argv, const char *cmd)
{
  UINT32 dst = EID_PIVD, type = 0, word = 0;
  int i = 0;
  bool isRequest = strcmp(cmd, "request") == 0;
  if (isRequest && (i >= argc || !parseNum(argv[i++], dst)))
    return fprintf(stderr, "%s", kUsage), 2;
  // Looks at the type without moving past it, only to name an unknown one in the error. The next
  // test parses it again and moves on.
  if (i < argc && !parseNum(argv[i], type) && !orvMsgInfo_byName(argv[i]))
    return fprintf(stderr, "orvctl: no message type %s\n", argv[i]), 2;
  // The tests run left to right, and each moves i past what it read. For "request 5 0x10 7" i goes
  // 1, 2, 3 and equals argc; a further argument leaves i below argc and prints the usage.
  if (i >= argc || !parseType(argv[i++], type) || (i < argc && !parseNum(argv[i++], word)) || i < argc)
    return fprintf(stderr, "%s", kUsage), 2;
  return onBus([&](void *h) {
    OrvMsgHeader m = EMPTY_MSG_HEADER;
    m.type = type;
    m.src = (OrvEntityId)g_eid;
    m.dst = (OrvEntityId)dst;
    m.wordData = word;
    OrvRet r;
    if (isRequest) {
      m.flags.request = 1;
      r = orvMsg_sendAndGetReplyWithTimeout(h, &m, 10000);
      printf("%d\n", (int)r);
    } else {
      m.flags.event = 1;
      r = orvMsg_send(h, &m);
    }
    // For a request, an error code from the other side is a result like any other: it is printed
    // and the exit code is 0. Only a lost connection or a timeout gives 1. An event has no reply,
    // so a failed send gives 1.
    return r == ORVRET_DISCONNECTED || r == ORVRET_TIMED_OUT || (!isRequest && r != ORVRET_SUCCESS) ? 1 : 0;
  });
}

int apps()
{
  return onBus([](void *h) {
    OrvMsgHeader m = EMPTY_MSG_HEADER;
    m.type = ORV_MSG_GET_APP_LIST;
    m.src = (OrvEntityId)g_eid;
    m.dst = EID_PIVD;
    m.flags.request = 1;
    OrvMsgHeader *reply = nullptr;
    OrvRet r = orvMsg_sendAndGetReplyBuf(h, &m, &reply);
    if (r != ORVRET_SUCCESS) {
      orvMem_free(reply);
      return fail(r, "apps");
    }
    printf("%-8s %-8s %-4s %s\n", "ENTITY", "PID", "BUS", "NAME");
    // The entries follow the header in the same buffer, so they are gone once reply is freed.
    // Their number comes from dataLength: if an entry took 40 bytes, 100 bytes would give 2 and
    // the rest would be ignored.
    const OrvAppInfo *a = (const OrvAppInfo *)(reply + 1);
    for (UINT32 i = 0; i < reply->dataLength / sizeof(OrvAppInfo); i++) {
      if (a[i].eid == g_eid)
        continue;
      char name[sizeof(a[i].name) + 1];
      // The precision stops the read at the end of the array, so a name may fill it without a
      // closing NUL.
      snprintf(name, sizeof(name), "%.*s", (int)sizeof(a[i].name), a[i].name);
      printf("%-8u %-8d %-4s %s\n", a[i].eid & 0xFFFF, a[i].pid, a[i].connected ? "yes" : "no", name);
    }
    orvMem_free(reply);
    return 0;
  });
}

int lockInfo()
{
  orvLog_initWithName((OrvEntityId)g_eid, "orvctl");
  // Connects without a Session, which would try to take the very lock being asked about and wait
  // for its holder.
  if (orvMdm_init((OrvEntityId)g_eid, nullptr, nullptr) != ORVRET_SUCCESS)
    return fail(ORVRET_DISCONNECTED, "connecting");
  char holder[96];
  SINT32 pid = 0;
  UINT32 ms = 0;
  OrvRet r = orvLck_getHolderInfo(holder, sizeof(holder), &pid, &ms);
  orvMdm_cleanup();
  if (r == ORVRET_OBJECT_NOT_FOUND) {
    printf("lock is free\n");
    return 0;
  }
  if (r != ORVRET_SUCCESS)
    return fail(r, "lock");
  printf("lock held by %s (pid %d) for %u ms\n", holder, pid, ms);
  return 0;
}

}  // namespace

int main(int argc, char **argv)
{
  int i = 1;
  if (i + 1 < argc && strcmp(argv[i], "--as") == 0) {
    if (!parseNum(argv[i + 1], g_eid) || g_eid == 0 || g_eid == EID_PIVD || g_eid > 0xFFFF)
      return fprintf(stderr, "orvctl: bad entity id %s\n", argv[i + 1]), 2;
    i += 2;
  }
  if (i >= argc)
    return fprintf(stderr, "%s", kUsage), 2;
  const char *cmd = argv[i++];
  int left = argc - i;
  char **rest = argv + i;
  if (strcmp(cmd, "objects") == 0 && left == 0) {
    UINT32 n;
    const MdmObjectInfo *t = orvMdm_getObjectInfoTable(&n);
    for (UINT32 k = 0; k < n; k++)
      printf("%-5u %-40s %s%s\n", t[k].oid, t[k].name, t[k].multi ? "multi" : "single",
             t[k].persistent ? "" : " runtime");
    return 0;
  }
  if (strcmp(cmd, "dump") == 0 && left <= 1) {
    const MdmObjectInfo *o = left ? parseObject(rest[0]) : nullptr;
    // dump takes null to mean every object, so an unknown name has to stop here instead of dumping
    // everything.
    return left && !o ? 2 : dump(o);
  }
  if (strcmp(cmd, "get") == 0 && left >= 1 && left <= 3) {
    const MdmObjectInfo *o = parseObject(rest[0]);
    return o ? get(o, left > 1 ? rest[1] : nullptr, left > 2 ? rest[2] : nullptr) : 2;
  }
  if (strcmp(cmd, "set") == 0 && left == 4) {
    const MdmObjectInfo *o = parseObject(rest[0]);
    return o ? set(o, rest[1], rest[2], rest[3]) : 2;
  }
  if ((strcmp(cmd, "add") == 0 && left >= 1 && left <= 2) || (strcmp(cmd, "del") == 0 && left == 2)) {
    const MdmObjectInfo *o = parseObject(rest[0]);
    // Only add and del get here, so the first letter tells them apart. del comes with an IID; add
    // may pass null, which means no parent.
    return o ? addDel(cmd[0] == 'a', o, left > 1 ? rest[1] : nullptr) : 2;
  }
  if (strcmp(cmd, "save") == 0 && left == 0) {
    orvLog_initWithName((OrvEntityId)g_eid, "orvctl");
    if (orvMdm_init((OrvEntityId)g_eid, nullptr, nullptr) != ORVRET_SUCCESS)
      return fail(ORVRET_DISCONNECTED, "connecting");
    OrvRet r = orvMgm_saveConfigToFlash();
    orvMdm_cleanup();
    return r == ORVRET_SUCCESS ? 0 : fail(r, "save");
  }
  // The number of arguments is left to busCall, since the word is optional and only request takes
  // an EID.
  if (strcmp(cmd, "event") == 0 || strcmp(cmd, "request") == 0)
    return busCall(left, rest, cmd);
  if (strcmp(cmd, "messages") == 0 && left == 0)
    return messages();
  if (strcmp(cmd, "apps") == 0 && left == 0)
    return apps();
  if (strcmp(cmd, "lock") == 0 && left == 0)
    return lockInfo();
  fprintf(stderr, "%s", kUsage);
  return 2;
}
