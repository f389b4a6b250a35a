// lanseer figures with N devices (the first argument, 250 when none; an IPv4 and two IPv6
// addresses each): host-info records through pivd, neighbour events (each writes a host
// entry), one refresh with every wired device answering (real arp-scan, real advertisements)
// and how long a neighbour event waits for it, and the daemon's private memory. Progress is
// read from the rows in the data model, never from the log (which is rate limited).
#include "lanseer_bed.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace lanseertest;
using orvtest::NetNs;
using orvtest::TestBed;

namespace {

int kDevices = 250;

double nowS()
{
  struct timespec ts;
  // The monotonic clock is independent of setClock, so moving the daemon code's time on does not
  // show up in the measured times.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string macOf(int i)
{
  char m[18];
  snprintf(m, sizeof(m), "02:00:00:00:%02x:%02x", (unsigned)(i / 256) & 0xff, (unsigned)i & 0xff);
  return m;
}
std::string ip4Of(int i)
{
  return "192.168." + std::to_string(1 + (i + 10) / 250) + "." + std::to_string((i + 10) % 250 + 2);
}
std::string ip6Of(int i, int k) { return "fd00::" + std::to_string(k + 1) + ":" + std::to_string(i + 1); }

long rssAnonKb(pid_t pid)
{
  std::string s = orvtest::readFile("/proc/" + std::to_string(pid) + "/status");
  // The 8 skips the label itself; atol passes over the blanks and stops at the unit. The result is
  // -1 when the line is absent.
  size_t p = s.find("RssAnon:");
  return p == std::string::npos ? -1 : atol(s.c_str() + p + 8);
}

// A gateway namespace with br0 and one LAN namespace holding a macvlan per device, each with
// its own MAC and addresses: every device answers ARP and neighbour solicitations itself.
bool buildLan(NetNs &gw, NetNs &lan)
{
  std::string g = "sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 && "
                  "ip link add br0 type bridge && ip link set br0 address 0a:00:00:00:00:01 && "
                  "ip addr add 192.168.1.1/21 dev br0 && ip addr add fd00::1/16 nodad dev br0 && ip link set br0 up";
  if (gw.run(g) != 0 ||
      orvtest::sh("ip link add eth0 netns " + gw.name() + " type veth peer name lan0 netns " + lan.name()) != 0 ||
      gw.run("ip link set eth0 master br0 && ip link set eth0 up") != 0)
    return false;
  std::string batch;
  for (int i = 0; i < kDevices; i++) {
    std::string n = "m" + std::to_string(i);
    batch += "link add " + n + " link lan0 address " + macOf(i) + " type macvlan mode bridge\n";
    batch += "addr add " + ip4Of(i) + "/21 dev " + n + "\n";
    batch += "addr add " + ip6Of(i, 0) + "/16 nodad dev " + n + "\n";
    batch += "addr add " + ip6Of(i, 1) + "/16 nodad dev " + n + "\n";
    batch += "link set " + n + " up\n";
  }
  std::string file = "/tmp/lanseer_bench_" + std::to_string(getpid()) + ".batch";
  orvtest::writeFile(file, batch);
  int r = lan.run("sysctl -qw net.ipv4.conf.all.arp_ignore=1 net.ipv4.conf.all.arp_announce=2 "
                  "net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 && ip link set lan0 up && ip "
                  "-batch " +
                  file);
  unlink(file.c_str());
  return r == 0;
}

// Whether the host table has the row of (mac, ip): one look-up by field value.
bool hasRow(TestBed &bed, const std::string &mac, const std::string &ip)
{
  bool found = false;
  bed.withLock([&] {
    OrvFieldMatch m[] = {{"MACAddress", mac.c_str(), OFM_NOCASE}, {"IPAddress", ip.c_str(), OFM_NOCASE}};
    InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
    void *o = nullptr;
    found = orvObj_getNextMatch(MDMOID_LAN_HOST_ENTRY, nullptr, &s, m, 2, OGF_NO_VALUE_UPDATE, &o) == ORVRET_SUCCESS;
    orvObj_free(&o);
  });
  return found;
}

// Host-table rows whose address is an IPv6 one.
int ipv6Rows(TestBed &bed)
{
  int n = 0;
  bed.withLock([&] {
    OrvInstanceWalk<LanHostEntryObject> walk(OGF_NO_VALUE_UPDATE);
    for (auto &h : walk)
      n += h->IPAddress && strchr(h->IPAddress, ':') ? 1 : 0;
  });
  return n;
}

// Polls pred every millisecond, for at most timeoutMs.
template <class F> bool waitFor(F pred, int timeoutMs)
{
  double end = nowS() + timeoutMs / 1000.0;
  while (!pred()) {
    if (nowS() > end)
      return false;
    orvtest::sleepMs(1);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc > 1)
    kDevices = atoi(argv[1]);
  if (kDevices < 1 || kDevices > 1900) {
    printf("lanseer: the device count must be 1 to 1900\n");
    return 1;
  }
  printf("-- %d devices\n", kDevices);
  if (!orvtest::canUseNetns()) {
    printf("lanseer: skipped: %s\n", orvtest::netnsSkipReason());
    return 0;
  }
  TestBed bed;
  if (!bed.start()) {
    printf("lanseer: pivd did not start\n");
    return 1;
  }
  NetNs gw("lbg"), lan("lbl");
  if (!buildLan(gw, lan)) {
    printf("lanseer: could not build the LAN\n");
    return 1;
  }
  std::string stripped = bed.path("/lanseer.stripped");
  orvtest::sh("strip -o '" + stripped + "' '" + orvtest::binPath("lanseer") + "'");
  long size = 0;
  FILE *f = fopen(stripped.c_str(), "rb");
  if (f) {
    fseek(f, 0, SEEK_END);
    size = ftell(f);
    fclose(f);
  }
  printf("stripped size: %ld bytes (%.1f KB, goal below 100 KB)\n", size, size / 1024.0);

  // The program: records through pivd, memory idle and with the devices.
  auto daemon = bed.run("lanseer", {"-m", "0"}, &gw);
  auto tool = bed.entity(EID_TOOL_FIRST + 40);
  auto dhcpd = bed.entity(EID_DHCPD);
  if (!daemon || !daemon->waitForOutput("STATRTING Lanseer ", 10000) || !tool || !dhcpd) {
    printf("lanseer: the daemon did not start\n");
    return 1;
  }
  tool->request(EID_LANSEER, ORV_MSG_SET_LOG_LEVEL, LOG_LEVEL_ERR, nullptr, 0, 10000);
  orvtest::sleepMs(300);
  printf("private memory (RssAnon) idle: %ld kB (goal below 1024 kB)\n", rssAnonKb(daemon->pid()));
  auto sendAll = [&](int rounds) {
    double t0 = nowS();
    for (int r = 0; r < rounds; r++)
      for (int i = 0; i < kDevices; i++) {
        Record rec(false, macOf(i), ip4Of(i), "dev" + std::to_string(i));
        dhcpd->sendEvent(ORV_MSG_DHCPD_HOST_INFO, 0, &rec.body, sizeof(rec.body));
      }
    tool->request(EID_LANSEER, ORV_MSG_SET_LOG_LEVEL, LOG_LEVEL_ERR, nullptr, 0, 600000);
    return nowS() - t0;
  };
  double first = sendAll(1);
  printf("host-info records, new devices: %d in %.2f s = %.2f ms per record (each maps the port with brctl)\n",
         kDevices, first, 1000 * first / kDevices);
  double again = sendAll(4);
  printf("host-info records, known devices: %d in %.2f s = %.2f ms per record (goal at most 1 ms, flat in the device "
         "count)\n",
         4 * kDevices, again, 1000 * again / (4 * kDevices));
  // Two IPv6 neighbours per device, as the kernel reports them.
  std::string file = bed.path("/tmp/neigh.batch");
  // Fed in chunks, each waited for by its last row, so that the kernel's notifications never
  // overflow the daemon's socket; the rows are counted at the end.
  const int chunk = 100;
  double t0 = nowS();
  bool done = true;
  for (int first = 0; first < kDevices && done; first += chunk) {
    int last = std::min(kDevices, first + chunk) - 1;
    std::string part;
    for (int i = first; i <= last; i++)
      for (int k = 0; k < 2; k++)
        part += "neigh replace " + ip6Of(i, k) + " lladdr " + macOf(i) + " nud stale dev br0\n";
    orvtest::writeFile(file, part);
    gw.run("ip -batch " + file);
    done = waitFor([&] { return hasRow(bed, macOf(last), ip6Of(last, 1)); }, 120000);
  }
  double t6 = nowS() - t0;
  int have = ipv6Rows(bed);
  printf("neighbour events, new IPv6 addresses (each writes a host entry): %d rows of %d in %.2f s = %.2f ms per "
         "event "
         "(goal at most 1 ms, flat in the device count)%s\n",
         have, 2 * kDevices, t6, have > 0 ? 1000 * t6 / have : 0.0, done ? "" : "; timed out");
  tool->request(EID_LANSEER, ORV_MSG_SET_LOG_LEVEL, LOG_LEVEL_ERR, nullptr, 0, 60000);
  orvtest::sleepMs(300);
  printf("private memory (RssAnon) with %d devices: %ld kB (goal below 1024 kB)\n", kDevices,
         rssAnonKb(daemon->pid()));
  daemon->kill(SIGKILL);
  daemon->wait(5000);

  // One refresh, run by the daemon's code in this process inside the gateway namespace, with
  // the clock moved on so that every address is due.
  orvLog_initWithName(EID_LANSEER, "lanseer");
  orvLog_setLevel(LOG_LEVEL_ERR);
  orvtest::sh("mkdir -p '" + bed.path("/bin") + "' && cp '" + orvtest::binPath("arpscan") + "' '" +
              bed.path("/bin/arpscan") + "'");
  orvtest::EnterNetNs in(gw);
  long base = time(nullptr);
  setClock(base);
  pthread_mutex_lock(&deviceListMutex);
  for (int i = 0; i < kDevices; i++) {
    AzoLanDeviceList_t *d = azo_LanseerAddAzoLanDevice(macOf(i).c_str(), FALSE);
    azo_LanseerUpdateIP4Address(d, ip4Of(i).c_str(), "dev", "DHCP", nullptr, TRUE);
    azo_LanseerAddIP6Address(d, ip6Of(i, 0).c_str(), nullptr, "STATIC", FALSE);
    azo_LanseerAddIP6Address(d, ip6Of(i, 1).c_str(), nullptr, "STATIC", FALSE);
  }
  pthread_mutex_unlock(&deviceListMutex);
  // One neighbour event for a known address, in place (lock, look-up, refresh).
  t0 = nowS();
  const int n = 2000;
  for (int j = 0; j < n; j++)
    azo_LanseerUpdateAzoLanDevices(ip6Of(j % kDevices, 0).c_str(), macOf(j % kDevices).c_str(), FALSE, AF_INET6);
  printf("neighbour event, known address (in process): %.1f us per event\n", 1e6 * (nowS() - t0) / n);
  setClock(base + 60);
  // Meanwhile, a neighbour event for a known address every 10 ms, as the listener thread
  // would apply it: how long the longest one waits for the device list.
  std::atomic<bool> refreshing{true};
  double longest = 0;
  int events = 0;
  std::thread listener([&] {
    orvtest::EnterNetNs inThread(gw);
    for (int j = 0; refreshing; j++) {
      double a = nowS();
      azo_LanseerUpdateAzoLanDevices(ip6Of(j % kDevices, 0).c_str(), macOf(j % kDevices).c_str(), FALSE, AF_INET6);
      longest = std::max(longest, nowS() - a);
      events++;
      orvtest::sleepMs(10);
    }
    orvMdm_cleanup();
  });
  t0 = nowS();
  azo_lanseerRefreshDevices();
  double tr = nowS() - t0;
  refreshing = false;
  listener.join();
  int v4 = 0, v6 = 0, v6Events = 0;
  for (AzoLanDeviceList_t *d = gAzoLanDeviceListHead; d; d = d->Next) {
    v4 += d->LanIP4Entry.state == DEVICE_ENTRY_REACHABILITY_CONFIRMED;
    for (AzoIP6AddressList_t *a = d->LanIP6Entry.ip6AddrList; a; a = a->Next)
      v6 += a->state == DEVICE_ENTRY_REACHABILITY_CONFIRMED, v6Events += a->state == DEVICE_ENTRY_REFRESHED;
  }
  printf("refresh with every device answering: %.2f s (goal within 20 s at 250 devices); confirmed %d/%d IPv4 "
         "(arp-scan), %d/%d IPv6 (solicitations paced at 1 ms) and %d refreshed by the events meanwhile\n",
         tr, v4, kDevices, v6, 2 * kDevices, v6Events);
  printf("longest neighbour event during the refresh: %.1f ms of %d (goal at most 1000 ms)\n", 1000 * longest, events);
  return 0;
}
