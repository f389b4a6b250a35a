// Requests addressed to pivd itself, one handler each.
#include "server.h"

#include "orv_log.h"
#include "orv_wire.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

using namespace orvwire;

namespace pivd {

namespace {
constexpr size_t kMaxDelayed = 1024;
}  // namespace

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

void Server::ownRequest(UINT32 from, const OrvMsgHeader &h, const std::string &dgram)
{
  BusClient *c = byEid(from);
  if (c == nullptr)
    return;
  for (const RequestHandler &r : kRequests) {
    if (r.type == h.type) {
      (this->*r.fn)(*c, h, dgram.data() + kMsgHeaderSize, h.dataLength);
      return;
    }
  }
  router_.reply(from, h, ORVRET_METHOD_NOT_SUPPORTED);
}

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
  UINT32 eid = wordData & 0xFFFF;
  pid_t want = (pid_t)(wordData >> 16);
  if (want) {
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
  if (BusClient *c = byEid(eid)) {
    pid = c->pid;
    return true;
  }
  return false;
}

void Server::reqRegisterInterest(BusClient &from, const OrvMsgHeader &h, const char *, UINT32)
{
  if (refusedInterest_.count(h.wordData)) {
    orvLog_notice("registration of entity %u for event 0x%x refused (PIVD_REFUSE_INTEREST)", from.eid, h.wordData);
    router_.reply(from.eid, h, ORVRET_REQUEST_DENIED);
    return;
  }
  orvLog_debug("entity %u registered for event 0x%x", from.eid, h.wordData);
  router_.reply(from.eid, h, router_.addInterest(from.eid, h.wordData));
}

void Server::reqUnregisterInterest(BusClient &from, const OrvMsgHeader &h, const char *, UINT32)
{
  orvLog_debug("entity %u unregistered for event 0x%x", from.eid, h.wordData);
  router_.reply(from.eid, h, router_.removeInterest(from.eid, h.wordData));
}

void Server::reqRegisterDelayed(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len)
{
  RegisterDelayedMsgBody body;
  if (len != sizeof(body)) {
    router_.reply(from.eid, h, ORVRET_INVALID_ARGUMENTS);
    return;
  }
  memcpy(&body, data, sizeof(body));
  delayed_.erase(std::remove_if(delayed_.begin(), delayed_.end(),
                                [&](const Delayed &d) { return d.eid == from.eid && d.id == h.wordData; }),
                 delayed_.end());
  if (delayed_.size() >= kMaxDelayed) {
    router_.reply(from.eid, h, ORVRET_RESOURCE_EXCEEDED);
    return;
  }
  delayed_.push_back(Delayed{monoMs() + body.delayMs, from.eid, h.wordData});
  router_.reply(from.eid, h, ORVRET_SUCCESS);
}

void Server::reqUnregisterDelayed(BusClient &from, const OrvMsgHeader &h, const char *, UINT32)
{
  size_t before = delayed_.size();
  delayed_.erase(std::remove_if(delayed_.begin(), delayed_.end(),
                                [&](const Delayed &d) { return d.eid == from.eid && d.id == h.wordData; }),
                 delayed_.end());
  router_.reply(from.eid, h, before != delayed_.size() ? ORVRET_SUCCESS : ORVRET_OBJECT_NOT_FOUND);
}

void Server::reqIsAppRunning(BusClient &from, const OrvMsgHeader &h, const char *, UINT32)
{
  pid_t pid;
  router_.reply(from.eid, h, matchApp(h.wordData, pid) ? ORVRET_SUCCESS : ORVRET_OBJECT_NOT_FOUND);
}

void Server::reqStopApp(BusClient &from, const OrvMsgHeader &h, const char *, UINT32)
{
  pid_t pid;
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
  router_.reply(from.eid, h, found ? ORVRET_SUCCESS : ORVRET_OBJECT_NOT_FOUND);
}

void Server::reqStartApp(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len)
{
  const AppEntry *e = apps_.entry(h.wordData);
  pid_t pid = 0;
  if (e) {
    const RunningApp *r = e->mode == StartMode::Multi ? nullptr : apps_.byEid(e->eid);
    if (r) {
      pid = r->pid;
    } else {
      // Arguments are words: no shell ever sees them.
      std::vector<std::string> args;
      std::string text(data, strnlen(data, len));
      size_t i = 0;
      while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
          i++;
        size_t j = i;
        while (j < text.size() && text[j] != ' ')
          j++;
        if (j > i)
          args.push_back(text.substr(i, j - i));
        i = j;
      }
      pid = apps_.start(*e, args);
    }
  } else {
    orvLog_error("%s asked to start entity %u, which is not in the launch table", from.name.c_str(), h.wordData);
  }
  router_.reply(from.eid, h, (UINT32)pid);
}

void Server::reqAppList(BusClient &from, const OrvMsgHeader &h, const char *, UINT32)
{
  std::vector<OrvAppInfo> rows;
  for (auto &kv : apps_.running()) {
    OrvAppInfo a = {};
    a.eid = kv.second.eid;
    a.pid = kv.first;
    a.connected = byEid(kv.second.eid) ? 1 : 0;
    snprintf(a.name, sizeof(a.name), "%s", kv.second.name.c_str());
    rows.push_back(a);
  }
  for (auto &kv : bus_) {
    const BusClient &c = *kv.second;
    if (!c.hello || apps_.byPid(c.pid))
      continue;
    OrvAppInfo a = {};
    a.eid = c.eid;
    a.pid = c.pid;
    a.connected = 1;
    snprintf(a.name, sizeof(a.name), "%s", c.name.c_str());
    rows.push_back(a);
  }
  if (rows.size() * sizeof(OrvAppInfo) > ORV_MSG_MAX_DATA)
    rows.resize(ORV_MSG_MAX_DATA / sizeof(OrvAppInfo));
  router_.reply(from.eid, h, ORVRET_SUCCESS, rows.data(), (UINT32)(rows.size() * sizeof(OrvAppInfo)));
}

void Server::reqReboot(BusClient &from, const OrvMsgHeader &h, const char *, UINT32)
{
  orvLog_notice("reboot requested by %s (entity %u)", from.name.c_str(), from.eid);
  router_.reply(from.eid, h, ORVRET_SUCCESS);
  if (!rebootStopping_)
    rebootPending_ = true;
}

void Server::reqSetLogLevel(BusClient &from, const OrvMsgHeader &h, const char *, UINT32)
{
  orvLog_setLevel((OrvLogLevel)h.wordData);
  router_.reply(from.eid, h, ORVRET_SUCCESS);
}

}  // namespace pivd
