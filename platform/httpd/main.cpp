// orvhttpd start-up: where to listen, the redirection rules at boot, the HTTP listeners
// (libmicrohttpd parses HTTP; the handlers here only see method and path), the bus loop.
#include "guard.h"
#include "httpd.h"
#include "orv.h"
#include "orv_clock.h"
#include "orv_daemon.h"
#include "orv_owners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <microhttpd.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

using namespace httpd;

namespace {

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

std::string g_bridge = "br0";

// One snapshot serves every request of the same second: a burst of requests costs pivd one read.
// Requests share it read-only; a new one replaces it under the mutex while older requests still
// hold theirs, so no request copies it.
std::mutex g_cacheMutex;
std::shared_ptr<const Snapshot> g_cache;
bool g_cacheValid = false;
uint64_t g_cacheAt = 0;

std::shared_ptr<const Snapshot> snapshot()
{
  std::lock_guard<std::mutex> guard(g_cacheMutex);
  uint64_t nowMs = orvClock_monoMs();
  if (!g_cache || !g_cacheValid || nowMs - g_cacheAt >= 1000) {
    auto fresh = std::make_shared<Snapshot>(readSnapshot(g_bridge));
    g_cacheValid = fresh->ok;
    g_cacheAt = nowMs;
    g_cache = std::move(fresh);
  }
  return g_cache;
}

// A snapshot past its second is never served again: between bursts it is not kept.
bool dropStaleSnapshot()
{
  std::lock_guard<std::mutex> guard(g_cacheMutex);
  if (!g_cache || orvClock_monoMs() - g_cacheAt < 1000)
    return false;
  g_cache.reset();
  return true;
}

void invalidate()
{
  std::lock_guard<std::mutex> guard(g_cacheMutex);
  g_cacheValid = false;
}

// Answers given since the main loop last looked: once a burst is over, the heap it grew goes back.
std::atomic<unsigned> g_answered{0};

// The welcome page's "continue": the first connection is over, for good.
void endFirstConnection()
{
  OrvLockGuard lock(5000);
  if (!lock) {
    orvLog_error("continue: no data-model lock: %d", lock.ret());
    return;
  }
  OrvObject<AzoSelfHealObject> heal;
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  if (heal.get(iid) == ORVRET_SUCCESS) {
    heal->firstConnection = 2;
    if (heal.set(iid) == ORVRET_SUCCESS)
      orvMgm_saveConfigToFlash();
  }
  azo_rutIpt_enableDisableHijack(0, AZO_HIJACK_FIRST_CONNECTION);
  orvLog_notice("first connection ended from the welcome page");
  invalidate();
}

// Per-request markers: a body still to come, and the welcome page's "continue" to carry out
// once its answer has gone (the redirection's NAT would not carry an answer after its rules go).
char g_bodyPending, g_continueAfter;

void onCompleted(void *, MHD_Connection *conn, void **ctx, MHD_RequestTerminationCode)
{
  guardRequestDone(conn);
  g_answered.fetch_add(1, std::memory_order_relaxed);
  if (*ctx == &g_continueAfter)
    endFirstConnection();
  *ctx = nullptr;
}

MHD_Result onRequest(void *cls, MHD_Connection *conn, const char *url, const char *method, const char *, const char *,
                     size_t *uploadSize, void **ctx)
{
  Listener where = *(Listener *)cls;
  if (*ctx == nullptr) {
    // Come back once the body (if any) is read; GET and HEAD need no second call.
    if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0) {
      *ctx = &g_bodyPending;
      return MHD_YES;
    }
  }
  if (*uploadSize != 0) {
    *uploadSize = 0;  // bodies are never used
    return MHD_YES;
  }
  std::string path(url ? url : "/");
  // The path alone: a query string changes nothing here.
  size_t q = path.find('?');
  if (q != std::string::npos)
    path.resize(q);
  bool wantContinue = false;
  Response r = route(where, method, path, *snapshot(), &wantContinue);
  if (wantContinue)
    *ctx = &g_continueAfter;
  // The library sends the rendered page itself and frees it once the answer is done with.
  auto *body = new std::string(std::move(r.body));
  MHD_Response *resp = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), [](void *owned) { delete (std::string *)owned; }, body);
  if (resp == nullptr) {
    delete body;
    return MHD_NO;
  }
  if (r.status != 204)
    MHD_add_response_header(resp, "Content-Type", r.contentType.c_str());
  MHD_add_response_header(resp, "Cache-Control", "no-store");
  MHD_add_response_header(resp, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(resp, "Content-Security-Policy",
                          "default-src 'none'; style-src 'unsafe-inline'; img-src data:; form-action 'self'");
  if (!r.allow.empty())
    MHD_add_response_header(resp, "Allow", r.allow.c_str());
  if (wantContinue)
    MHD_add_response_header(resp, "Connection", "close");
  guardRequestArrived(conn);
  MHD_Result ret = MHD_queue_response(conn, r.status, resp);
  MHD_destroy_response(resp);
  return ret;
}

MHD_Daemon *listen(Listener *where, const char *addr, unsigned port)
{
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1)
    return nullptr;
  // Served from the main loop: a thread per listener would cost its stack and its own
  // data-model connection, and the pages are made one at a time anyway.
  return MHD_start_daemon(MHD_USE_EPOLL, (uint16_t)port, nullptr, nullptr, &onRequest, where, MHD_OPTION_SOCK_ADDR,
                          (sockaddr *)&sa, MHD_OPTION_CONNECTION_LIMIT, (unsigned)256,
                          MHD_OPTION_PER_IP_CONNECTION_LIMIT, kConnectionsPerHost, MHD_OPTION_CONNECTION_TIMEOUT,
                          (unsigned)10, MHD_OPTION_CONNECTION_MEMORY_LIMIT, (size_t)16384,
                          MHD_OPTION_LISTENING_ADDRESS_REUSE, (unsigned)1, MHD_OPTION_NOTIFY_COMPLETED, &onCompleted,
                          nullptr, MHD_OPTION_NOTIFY_CONNECTION, &guardConnection, nullptr, MHD_OPTION_END);
}

int epollFd(MHD_Daemon *d)
{
  const MHD_DaemonInfo *info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_EPOLL_FD);
  return info ? info->epoll_fd : -1;
}

// Milliseconds until the first of the listeners has a connection to time out (1 s at most).
MHD_UNSIGNED_LONG_LONG nextTimeout(MHD_Daemon *a, MHD_Daemon *b)
{
  MHD_UNSIGNED_LONG_LONG best = 1000, t;
  for (MHD_Daemon *d : {a, b})
    if (MHD_get_timeout(d, &t) == MHD_YES && t < best)
      best = t;
  return best;
}

std::string lanAddress(const std::string &bridge)
{
  OrvLockGuard lock(5000);
  if (!lock)
    return "";
  OrvInstanceWalk<LanIpIntfObject> walk;
  for (auto &ip : walk)
    if (ip->X_QUORIN_IfName && bridge == ip->X_QUORIN_IfName && ip->IPInterfaceIPAddress)
      return ip->IPInterfaceIPAddress;
  return "";
}

// The network of the bridge's address, "192.168.1.0/24", as the kernel has it.
std::string lanNetwork(const std::string &addr)
{
  in_addr want;
  if (inet_pton(AF_INET, addr.c_str(), &want) != 1)
    return "";
  ifaddrs *all = nullptr;
  if (getifaddrs(&all) != 0)
    return "";
  std::string out;
  for (ifaddrs *i = all; i && out.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET || g_bridge != i->ifa_name)
      continue;
    in_addr a = ((sockaddr_in *)i->ifa_addr)->sin_addr, m = ((sockaddr_in *)i->ifa_netmask)->sin_addr;
    if (a.s_addr != want.s_addr)
      continue;
    in_addr net;
    net.s_addr = a.s_addr & m.s_addr;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &net, text, sizeof text);
    out = std::string(text) + "/" + std::to_string(__builtin_popcount(ntohl(m.s_addr)));
  }
  freeifaddrs(all);
  return out;
}

bool writeHijackConf(const std::string &addr, unsigned port)
{
  std::string text = "bridge=" + g_bridge + "\naddress=" + addr + "\nport=" + std::to_string(port) + "\n";
  std::string lan = lanNetwork(addr);
  if (!lan.empty())
    text += "lan=" + lan + "\n";
  return orvFil_writeAtomically(ORV_HIJACK_CONF, text.data(), (UINT32)text.size(), 0644) == ORVRET_SUCCESS;
}

void applyRecordedKinds()
{
  OrvLockGuard lock(5000);
  if (!lock)
    return;
  OrvObject<AzoHijackObject> h;
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  if (h.get(iid) == ORVRET_SUCCESS)
    orvHijack_applyRules(h->kind1, h->kind2, h->kind8);
}

// Without the page server nothing may be redirected to it. Under the lock, as every daemon
// switches a kind: one doing so now must not put a rule back between the removal and the file's
// end, where nothing would ever take it away.
void removeRules()
{
  OrvLockGuard lock(5000);
  char path[ORV_PATH_MAX];
  orvHijack_applyRules(0, 0, 0);
  if (orvRoot_path(ORV_HIJACK_CONF, path, sizeof path))
    unlink(path);
}

}  // namespace

int main(int argc, char **argv)
{
  std::string addr;
  unsigned statusPort = 80, redirectPort = 8081;
  OrvLogLevel level = LOG_LEVEL_ERR;
  int c;
  while ((c = getopt(argc, argv, "a:b:p:r:v:m:")) != -1) {
    switch (c) {
    case 'a': addr = optarg; break;
    case 'b': g_bridge = optarg; break;
    case 'p': statusPort = (unsigned)atoi(optarg); break;
    case 'r': redirectPort = (unsigned)atoi(optarg); break;
    case 'v': level = orvLog_levelFromVerbosity(atoi(optarg)); break;
    default: break;
    }
  }
  void *msgHandle = nullptr;
  OrvRet r = orvDaemon_startStandIn(EID_HTTPD, "orvhttpd", level, onSignal, &msgHandle);
  SINT32 shm = 0;
  if (r == ORVRET_SUCCESS)
    r = orvMdm_init(EID_HTTPD, msgHandle, &shm);
  if (r != ORVRET_SUCCESS) {
    orvLog_error("cannot join the framework: %d", r);
    return 1;
  }
  if (addr.empty())
    addr = lanAddress(g_bridge);
  static Listener statusWhere = Listener::Status, redirectWhere = Listener::Redirect;
  MHD_Daemon *status = listen(&statusWhere, addr.c_str(), statusPort);
  MHD_Daemon *redirect = listen(&redirectWhere, addr.c_str(), redirectPort);
  if (status == nullptr || redirect == nullptr) {
    orvLog_error("cannot listen on %s:%u and :%u", addr.c_str(), statusPort, redirectPort);
    return 1;
  }
  if (!writeHijackConf(addr, redirectPort))
    orvLog_error("cannot write %s", ORV_HIJACK_CONF);
  applyRecordedKinds();
  orvLog_notice("serving http://%s:%u/ (redirected requests on %u)", addr.c_str(), statusPort, redirectPort);

  int busFd = -1;
  orvMsg_getEventHandle(msgHandle, &busFd);
  int statusFd = epollFd(status), redirectFd = epollFd(redirect);
  uint64_t watchedAt = 0;
  bool burst = false;
  while (!g_stop) {
    if (orvClock_monoMs() - watchedAt >= 1000) {
      watchState();
      guardSweep();
      // A second without answers after some: the pages, the snapshot and the connection buffers
      // of the burst are free, hand them back to the system.
      bool answered = g_answered.exchange(0, std::memory_order_relaxed) != 0;
      if (!answered && (dropStaleSnapshot() || burst))
        malloc_trim(0);
      burst = answered;
      watchedAt = orvClock_monoMs();
    }
    pollfd p[3] = {{busFd, POLLIN, 0}, {statusFd, POLLIN, 0}, {redirectFd, POLLIN, 0}};
    int ready = poll(p, 3, (int)std::min<MHD_UNSIGNED_LONG_LONG>(1000, nextTimeout(status, redirect)));
    // Also with nothing ready: the library closes the connections whose time is up.
    MHD_run(status);
    MHD_run(redirect);
    if (ready <= 0 || !(p[0].revents & POLLIN))
      continue;
    if (!orvMsg_serveStandardOnly(msgHandle, ORVRET_SUCCESS))
      break;
  }
  MHD_stop_daemon(status);
  MHD_stop_daemon(redirect);
  removeRules();
  orvMdm_cleanup();
  orvMsg_cleanup(&msgHandle);
  return 0;
}
