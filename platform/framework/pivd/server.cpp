// pivd's event loop: start-up, the wait, timers, signals, reboot and shutdown.
#include "server.h"
#include "orv_clock.h"

#include "orv_fil.h"
#include "orv_log.h"
#include "orv_root.h"
#include "orv_wire.h"
#include "reboothook.h"
#include "volatile.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace pivd {

namespace {

constexpr char kShutdownMarker[] = "/tmp/pivd_shutdown_in_progress";
// TERM, KILL after Apps::kStopAllGraceMs, then this long at most: a reboot and a shutdown.
constexpr unsigned kStopAllMs = 5000;
constexpr unsigned kRebootHookMs = 20000;

}  // namespace

unsigned long long monoMs() { return orvClock_monoMs(); }

Server::Server(const Options &opt)
    : opt_(opt), router_(*this), hub_(poller_, timers_, router_), mdm_(poller_, timers_, store_, flash_),
      delayed_(timers_, [this](UINT32 eid, UINT32 id) { sendFromPivd(eid, ORV_MSG_DELAYED_MSG, id); }),
      // Only a wake-up: the loop looks whether the reboot or the shutdown can go on.
      stopTimer_(timers_, [](unsigned long long) {})
{
  router_.useTimers(timers_);
  apps_.useTimers(timers_);
  hub_.onLeft([this](UINT32 eid) { delayed_.dropFor(eid); });
}

Server::~Server()
{
  flash_.stop();
  if (!busPath_.empty())
    unlink(busPath_.c_str());
  if (!mdmPath_.empty())
    unlink(mdmPath_.c_str());
}

bool Server::loadDataModel() { return loadConfiguration(store_, opt_.defaultsPath); }

OrvFd Server::listenOn(const char *wellKnown, std::string &path)
{
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  if (!orvRoot_path(wellKnown, sa.sun_path, sizeof(sa.sun_path))) {
    orvLog_error("socket path for %s is too long", wellKnown);
    return OrvFd();
  }
  OrvFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd)
    return fd;
  // A socket file that still answers belongs to another pivd on this root.
  OrvFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (probe && connect(probe.get(), (struct sockaddr *)&sa, sizeof(sa)) == 0) {
    orvLog_error("another pivd is serving %s", sa.sun_path);
    return OrvFd();
  }
  unlink(sa.sun_path);
  if (bind(fd.get(), (struct sockaddr *)&sa, sizeof(sa)) != 0 || listen(fd.get(), 64) != 0) {
    orvLog_error("cannot listen on %s: %s", sa.sun_path, strerror(errno));
    return OrvFd();
  }
  chmod(sa.sun_path, 0600);
  path = sa.sun_path;
  return fd;
}

bool Server::start()
{
  orvFil_makeDirs("/var/orv");
  orvFil_makeDirs("/flash");
  orvFil_makeDirs("/tmp");
  char path[ORV_PATH_MAX];
  if (orvRoot_path("/var/orv", path, sizeof(path)))
    chmod(path, 0700);
  if (orvRoot_path(kShutdownMarker, path, sizeof(path)))
    unlink(path);
  if (!loadDataModel())
    return false;
  std::string table;
  const char *launch = orvRoot_path(opt_.launchPath.c_str(), path, sizeof(path));
  if (launch && readWholeFile(launch, 1u << 20, table) == ReadResult::Ok)
    apps_.loadTable(table);
  else
    orvLog_notice("no launch table at %s: no applications", path);
  apps_.setProgramDir(opt_.programDir);
  // Test seam: a short first back-off for applications that die on their own.
  if (const char *b = getenv("PIVD_RESTART_BASE_MS"))
    apps_.setRestartBaseMs((unsigned)strtoul(b, nullptr, 10));
  // Test seam: event types whose registration is refused, to show how daemons meet a refusal.
  if (const char *r = getenv("PIVD_REFUSE_INTEREST")) {
    for (const char *p = r; *p;) {
      char *end = nullptr;
      unsigned long t = strtoul(p, &end, 0);
      if (end == p)
        break;
      refusedInterest_.insert((UINT32)t);
      p = *end == ',' ? end + 1 : end;
    }
  }

  if (!poller_.open())
    return false;
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
    sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sigFd_.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!sigFd_ || !flash_.start() || !hub_.listen(listenOn(ORV_BUS_SOCKET, busPath_)) ||
      !mdm_.listen(listenOn(ORV_MDM_SOCKET, mdmPath_)))
    return false;
  // Only now that the sockets are ours: what an earlier pivd on this root left is stopped.
  apps_.stopLeftovers(2000);
  if (!poller_.watch(sigFd_.get(), K_SIGNAL, EPOLLIN) || !poller_.watch(flash_.doneFd(), K_FLASH, EPOLLIN))
    return false;
  if (opt_.readyFd >= 0) {
    static const char kReady[] = "ready\n";
    if (write(opt_.readyFd, kReady, sizeof(kReady) - 1) != (ssize_t)sizeof(kReady) - 1)
      orvLog_error("cannot signal readiness on descriptor %d: %s", opt_.readyFd, strerror(errno));
    close(opt_.readyFd);
    opt_.readyFd = -1;
  }
  orvLog_notice("pivd ready: %zu object instances, %zu applications in the launch table", store_.instanceCount(),
                apps_.table().size());
  apps_.startBootApps();
  return true;
}

// Every component keeps its own timers in the registry: the wait is until the first of them.
long long Server::nextTimeout(unsigned long long now) { return timers_.timeout(now); }

void Server::runTimers(unsigned long long now) { timers_.run(now); }

void Server::onSignal()
{
  struct signalfd_siginfo si;
  while (read(sigFd_.get(), &si, sizeof(si)) == sizeof(si)) {
    if (si.ssi_signo == SIGCHLD) {
      apps_.reap();
    } else if (!shuttingDown_) {
      orvLog_notice("signal %u: shutting down", si.ssi_signo);
      shutdownPending_ = true;
    }
  }
}

int Server::run()
{
  struct epoll_event evs[64];
  while (!quit_) {
    unsigned long long now = monoMs();
    long long t = nextTimeout(now);
    int n = poller_.wait(evs, 64, t < 0 ? -1 : (int)std::min<long long>(t, 3600000));
    if (n < 0 && errno != EINTR) {
      orvLog_error("epoll_wait: %s", strerror(errno));
      return 1;
    }
    for (int i = 0; i < n; i++) {
      int fd = Poller::fdOf(evs[i]);
      switch (Poller::kindOf(evs[i])) {
      case K_BUS_LISTEN: hub_.accept(); break;
      case K_MDM_LISTEN: mdm_.accept(); break;
      case K_SIGNAL: onSignal(); break;
      case K_FLASH: mdm_.savesDone(); break;
      case K_BUS: hub_.onEvent(fd, evs[i].events); break;
      case K_MDM: mdm_.onReadable(fd); break;
      }
    }
    hub_.dropDead();
    runTimers(monoMs());
    if (shutdownPending_) {
      shutdownPending_ = false;
      shutdown();
    }
    if (rebootPending_) {
      rebootPending_ = false;
      if (!shuttingDown_)
        reboot();
    }
    finishReboot(monoMs());
    finishShutdown(monoMs());
  }
  // What is still there (it would not even die, or the loop ended another way) is not left behind.
  apps_.stopAllAndWait(Apps::kStopAllGraceMs);
  flash_.stop();
  return 0;
}

// As at a reboot, the applications are stopped with the bus and the data model still served:
// an application's own way out may need pivd (the lock, a last message).
void Server::shutdown()
{
  char path[ORV_PATH_MAX];
  if (orvRoot_path(kShutdownMarker, path, sizeof(path))) {
    OrvFd marker(open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  }
  unsigned long long now = monoMs();
  apps_.holdRestarts();
  apps_.adoptOrphans();
  apps_.stopAll(now);
  shuttingDown_ = true;
  rebootStopping_ = false;  // a reboot under way is not finished: nothing starts again
  shutdownDeadline_ = now + kStopAllMs;
  stopTimer_.at(shutdownDeadline_);
  finishShutdown(now);
}

void Server::finishShutdown(unsigned long long now)
{
  if (shuttingDown_ && (apps_.running().empty() || now >= shutdownDeadline_))
    quit_ = true;
}

// The applications are stopped without waiting in the loop: the bus goes on serving whoever
// is still there (the stop of one may need an answer) until every one has ended.
void Server::reboot()
{
  orvLog_notice("reboot: stopping every application");
  unsigned long long now = monoMs();
  apps_.holdRestarts();
  apps_.adoptOrphans();
  apps_.stopAll(now);
  rebootStopping_ = true;
  rebootDeadline_ = now + kStopAllMs;
  stopTimer_.at(rebootDeadline_);
  finishReboot(now);
}

void Server::finishReboot(unsigned long long now)
{
  if (!rebootStopping_)
    return;
  if (!apps_.running().empty() && now < rebootDeadline_)
    return;
  rebootStopping_ = false;
  stopTimer_.cancel();
  if (!apps_.running().empty())
    orvLog_error("reboot: %zu applications did not end: starting anyway", apps_.running().size());
  router_.clearHeld();
  // What was asked to be saved is on flash before the saved configuration is read back.
  flash_.flush();
  mdm_.savesDone();
  clearVolatile(busPath_, mdmPath_);
  runRebootHook(kRebootHookMs);
  if (!loadDataModel()) {
    orvLog_error("reboot: no data model: stopping");
    quit_ = true;
    return;
  }
  orvLog_notice("reboot: starting the applications on the saved configuration");
  apps_.startBootApps();
}

// The router's port.
DestState Server::destState(UINT32 eid)
{
  if (hub_.byEid(eid))
    return DestState::Connected;
  if ((eid >> 16) != 0)
    return DestState::Unknown;  // per-process entities are never launched
  const AppEntry *e = apps_.entry(eid);
  if (e == nullptr || e->mode == StartMode::Multi)
    return DestState::Unknown;
  const RunningApp *r = apps_.byEid(eid);
  // One that is stopping is still there: its messages wait rather than start a second copy.
  return r ? DestState::Starting : DestState::Launchable;
}

bool Server::enqueue(UINT32 eid, std::string &&dgram) { return hub_.enqueue(eid, std::move(dgram)); }

bool Server::launch(UINT32 eid)
{
  const AppEntry *e = apps_.entry(eid);
  return e && apps_.start(*e) != 0;
}

}  // namespace pivd
