// Requests addressed to pivd itself, one handler each.
#include "server.h"

#include "orv_log.h"
#include "orv_msginfo.h"
#include "orv_wire.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

using namespace orvwire;

namespace pivd {

// ownRequest searches this table by type, and a type without a row is answered with
// ORVRET_METHOD_NOT_SUPPORTED. Keep each type to one row: the search does not stop at the first
// match, so a later duplicate would win.
const Server::RequestHandler Server::kRequests[] = {
    {ORV_MSG_REGISTER_EVENT_INTEREST, &Server::reqRegisterInterest},
    {ORV_MSG_UNREGISTER_EVENT_INTEREST, &Server::reqUnregisterInterest},
    {ORV_MSG_REGISTER_DELAYED_MSG, &Server::reqRegisterDelayed},
    {ORV_MSG_UNREGISTER_DELAYED_MSG, &Server::reqUnregisterDelayed},
    {ORV_MSG_IS_APP_RUNNING, &Server::reqIsAppRunning},
    {ORV_MSG_STOP_APP, &Server::reqStopApp},
    {ORV_MSG_START_APP, &Server::reqStartApp},
    {ORV_MSG_GET_APP_LIST, &Server::reqAppList},
    {ORV_MSG_REBOOT_SYSTEM, &Server::reqReboot},
    {ORV_MSG_SET_LOG_LEVEL, &Server::reqSetLogLevel},
    {orvwire::kMsgOpenDirect, &Server::reqOpenDirect},  // direct.cpp
};

// Each handler says what to answer; the one reply is sent here. A payload or flags that do not
// fit the type's row are refused before any handler reads the request.
void Server::ownRequest(UINT32 from, const OrvMsgHeader &h, const std::string &dgram)
{
  // A sender that is no longer on the bus gets neither handling nor a reply.
  BusClient *c = hub_.byEid(from);
  if (c == nullptr)
    return;
  const RequestHandler *r = nullptr;
  for (const RequestHandler &k : kRequests)
    if (k.type == h.type)
      r = &k;
  if (r == nullptr) {
    router_.reply(from, h, ORVRET_METHOD_NOT_SUPPORTED);
    return;
  }
  const OrvMsgInfo *m = orvMsgInfo_find(h.type);
  if (m && !orvMsgInfo_payloadFits(*m, h.dataLength)) {
    orvLog_error("%s (entity %u) sent %s with %u bytes of payload: refused", c->name.c_str(), c->eid, m->name,
                 h.dataLength);
    router_.reply(from, h, ORVRET_INVALID_ARGUMENTS);
    return;
  }
  // A request of pivd's own that also says event or reply is none of them: refused unread.
  if (m && (m->kind != ORV_MSG_KIND_REQUEST || h.flags.event || h.flags.response)) {
    orvLog_error("%s (entity %u) sent %s with flags 0x%04x, not those of a request: refused", c->name.c_str(), c->eid,
                 m->name, (unsigned)h.flags.all);
    router_.reply(from, h, ORVRET_INVALID_ARGUMENTS);
    return;
  }
  // The handler gets the payload just past the header. It sets answered when the reply must not be
  // sent here, otherwise its result and data go back as the one reply.
  RequestResult res = (this->*r->fn)(*c, h, dgram.data() + kMsgHeaderSize, h.dataLength);
  if (!res.answered)
    router_.reply(from, h, res.result, res.data.data(), (UINT32)res.data.size());
}

// Sends an event without payload; wordData is all it carries. It goes straight to the router as
// coming from EID_PIVD.
void Server::sendFromPivd(UINT32 dst, OrvMsgType type, UINT32 wordData)
{
  OrvMsgHeader h = EMPTY_MSG_HEADER;
  h.type = type;
  h.src = EID_PIVD;
  h.dst = (OrvEntityId)dst;
  h.flags.event = 1;
  h.wordData = wordData;
  router_.deliver(EID_PIVD, dst, h, makeDatagram(h, nullptr, 0), monoMs());
}

// wordData of is-running and stop: (pid << 16) | entity id, or the entity id alone.
bool Server::matchApp(UINT32 wordData, pid_t &pid)
{
  // For example 0x04D20012 means entity 18 with pid 1234, and 0x00000012 means entity 18 under
  // whatever pid it has.
  UINT32 eid = wordData & 0xFFFF;
  pid_t want = (pid_t)(wordData >> 16);
  if (want) {
    // Only 16 bits of the pid fit in the word, so the low halves are compared: a process with pid
    // 66770 (65536 + 1234) also matches 1234. The entity id must agree as well, and an application
    // already being stopped does not count.
    for (auto &kv : apps_.running())
      if ((kv.first & 0xFFFF) == want && kv.second.eid == eid && !kv.second.stopping) {
        pid = kv.first;
        return true;
      }
    return false;
  }
  const RunningApp *r = apps_.byEid(eid);
  if (r && !r->stopping) {
    pid = r->pid;
    return true;
  }
  // Without a pid in the request, a client on the bus under this id counts too, which is how a
  // program that pivd did not start is found.
  if (BusClient *c = hub_.byEid(eid)) {
    pid = c->pid;
    return true;
  }
  return false;
}

Server::RequestResult Server::reqRegisterInterest(BusClient &from, const OrvMsgHeader &h, const char *, UINT32)
{
  // Checked before the router hears of it, so a refused event leaves no registration behind.
  if (refusedInterest_.count(h.wordData)) {
    orvLog_notice("registration of entity %u for event 0x%x refused (PIVD_REFUSE_INTEREST)", from.eid, h.wordData);
    return ORVRET_REQUEST_DENIED;
  }
  orvLog_debug("entity %u registered for event 0x%x", from.eid, h.wordData);
  return router_.addInterest(from.eid, h.wordData);
}

Server::RequestResult Server::reqUnregisterInterest(BusClient &from, const OrvMsgHeader &h, const char *, UINT32)
{
  orvLog_debug("entity %u unregistered for event 0x%x", from.eid, h.wordData);
  return router_.removeInterest(from.eid, h.wordData);
}

Server::RequestResult Server::reqRegisterDelayed(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len)
{
  // Zeroed first, so a payload shorter than the body reads as zeros in the rest, and a longer one
  // is cut to the body's size.
  RegisterDelayedMsgBody body = {};
  memcpy(&body, data, std::min<size_t>(len, sizeof(body)));  // the dispatcher checked the size
  // Kept under the sender and the message type in wordData, the same pair that
  // reqUnregisterDelayed removes by. The delay counts from now.
  return delayed_.add(from.eid, h.wordData, body.delayMs, monoMs());
}

Server::RequestResult Server::reqUnregisterDelayed(BusClient &from, const OrvMsgHeader &h, const char *, UINT32)
{
  return delayed_.remove(from.eid, h.wordData) ? ORVRET_SUCCESS : ORVRET_OBJECT_NOT_FOUND;
}

Server::RequestResult Server::reqIsAppRunning(BusClient &, const OrvMsgHeader &h, const char *, UINT32)
{
  pid_t pid;
  // The result code is the whole answer; the pid found is not passed on.
  return matchApp(h.wordData, pid) ? ORVRET_SUCCESS : ORVRET_OBJECT_NOT_FOUND;
}

Server::RequestResult Server::reqStopApp(BusClient &from, const OrvMsgHeader &h, const char *, UINT32)
{
  pid_t pid;
  // Three cases follow: an application in pivd's running table is stopped through apps_, one
  // waiting for its restart has that restart cancelled, and a program known only from the bus is
  // sent a terminate message. For the last, success means the message was handed to the router,
  // not that the program has ended.
  bool found = matchApp(h.wordData, pid);
  if (found && apps_.byPid(pid)) {
    orvLog_notice("stopping %s (pid %d) at the request of %s", apps_.byPid(pid)->name.c_str(), (int)pid,
                  from.name.c_str());
    apps_.stop(pid, monoMs());
  } else if (!found && apps_.cancelRestart(h.wordData)) {
    // Between a death and its restart: stopping it means not bringing it back.
    orvLog_notice("%s will not be restarted: stopped at the request of %s", apps_.entry(h.wordData)->name.c_str(),
                  from.name.c_str());
    found = true;
  } else if (found) {
    // Not ours to kill: ask it to end.
    OrvMsgHeader t = EMPTY_MSG_HEADER;
    t.type = ORV_MSG_TERMINATE;
    t.src = EID_PIVD;
    t.dst = (OrvEntityId)(h.wordData & 0xFFFF);
    t.flags.request = 1;
    router_.deliver(EID_PIVD, h.wordData & 0xFFFF, t, makeDatagram(t, nullptr, 0), monoMs());
  }
  return found ? ORVRET_SUCCESS : ORVRET_OBJECT_NOT_FOUND;
}

Server::RequestResult Server::reqStartApp(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len)
{
  const AppEntry *e = apps_.entry(h.wordData);
  pid_t pid = 0;
  if (e) {
    // A Multi entry gets a new process at each request. For other modes a running instance is
    // reported by its pid and nothing is started, so asking twice does not give two; arguments
    // sent along are then ignored.
    const RunningApp *r = e->mode == StartMode::Multi ? nullptr : apps_.byEid(e->eid);
    if (r) {
      pid = r->pid;
    } else {
      // Arguments are words: no shell ever sees them.
      std::vector<std::string> args;
      // The payload need not end in a null byte: strnlen stops at the first one or at len,
      // whichever comes first.
      std::string text(data, strnlen(data, len));
      size_t i = 0;
      while (i < text.size()) {
        // Splits at spaces only, with no quoting, so an argument cannot contain a space. "-p  80 "
        // gives "-p" and "80": runs of spaces are skipped here.
        while (i < text.size() && text[i] == ' ')
          i++;
        size_t j = i;
        while (j < text.size() && text[j] != ' ')
          j++;
        // After trailing spaces i and j both stand at the end; without this check an empty
        // argument would be added.
        if (j > i)
          args.push_back(text.substr(i, j - i));
        i = j;
      }
      pid = apps_.start(*e, args);
    }
  } else {
    orvLog_error("%s asked to start entity %u, which is not in the launch table", from.name.c_str(), h.wordData);
  }
  // The result field carries the pid itself here, not a status code; 0 when the entity is not in
  // the launch table.
  return (UINT32)pid;
}

Server::RequestResult Server::reqAppList(BusClient &, const OrvMsgHeader &, const char *, UINT32)
{
  std::vector<OrvAppInfo> rows;
  // Applications pivd runs come first, connected or not. The connected mark is looked up by entity
  // id, so instances sharing an id show the same value.
  for (auto &kv : apps_.running()) {
    OrvAppInfo a = {};
    a.eid = kv.second.eid;
    a.pid = kv.first;
    a.connected = hub_.byEid(kv.second.eid) ? 1 : 0;
    snprintf(a.name, sizeof(a.name), "%s", kv.second.name.c_str());
    rows.push_back(a);
  }
  for (auto &kv : hub_.clients()) {
    const BusClient &c = *kv.second;
    // Leaves out clients that have not introduced themselves, and those whose pid the first loop
    // has already listed.
    if (!c.hello || apps_.byPid(c.pid))
      continue;
    OrvAppInfo a = {};
    a.eid = c.eid;
    a.pid = c.pid;
    a.connected = 1;
    snprintf(a.name, sizeof(a.name), "%s", c.name.c_str());
    rows.push_back(a);
  }
  // Cuts to whole rows that fit one message: if the limit were 1000 bytes and a row 96, 10 rows
  // would stay. The rows at the end go first, which are the programs known only from the bus.
  if (rows.size() * sizeof(OrvAppInfo) > ORV_MSG_MAX_DATA)
    rows.resize(ORV_MSG_MAX_DATA / sizeof(OrvAppInfo));
  // The rows go out as raw structs without a count; the receiver gets it by dividing the length by
  // the row size, so both sides must share the layout of OrvAppInfo.
  return RequestResult{ORVRET_SUCCESS, std::string((const char *)rows.data(), rows.size() * sizeof(OrvAppInfo))};
}

Server::RequestResult Server::reqReboot(BusClient &from, const OrvMsgHeader &, const char *, UINT32)
{
  orvLog_notice("reboot requested by %s (entity %u)", from.name.c_str(), from.eid);
  // While a reboot is already stopping the applications, another request is answered with success
  // but does not queue a second one.
  if (!rebootStopping_)
    rebootPending_ = true;  // taken up by the loop once this reply is on its way
  return ORVRET_SUCCESS;
}

Server::RequestResult Server::reqSetLogLevel(BusClient &, const OrvMsgHeader &h, const char *, UINT32)
{
  // Sets the same level that main sets from -v at the start, so the latest call wins.
  orvLog_setLevel((OrvLogLevel)h.wordData);
  return ORVRET_SUCCESS;
}

}  // namespace pivd
