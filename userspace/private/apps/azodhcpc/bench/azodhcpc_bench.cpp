// Benchmark of azodhcpc against dnsmasq, beside Debian's udhcpc and dhclient on the same link:
// time from WAN link up to the lease, private memory with both DHCP threads, stripped size.
#include "azodhcpc.h"
#include "dhcplab.h"

#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace orvtest;
using namespace dhcplab;

namespace {

// Times in milliseconds, one entry per run that ended with a lease. Both vectors are filled
// together, so index i is the same run in each; main subtracts them by index and would mix up runs
// if one were filled alone.
struct Figures {
  std::vector<double> total, toThread;
};

// Sorts its own copy, so the caller's vector keeps its run order. With an even count it takes the
// upper of the two middle values: of 10 runs, the sixth smallest. Empty input gives 0.
double median(std::vector<double> v)
{
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void show(const char *what, const std::vector<double> &v)
{
  // min_element and max_element return the end iterator for an empty vector, which must not be
  // dereferenced below.
  if (v.empty()) {
    printf("  %-34s no runs\n", what);
    return;
  }
  printf("  %-34s median %7.1f ms  min %7.1f  max %7.1f  (%zu runs)\n", what, median(v),
         *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()), v.size());
}

// Cuts one value, unit included, out of the process's status text by looking for the name followed
// by a colon; gives "?" when the name is not there.
std::string field(pid_t pid, const char *name)
{
  std::string s = readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = s.find(std::string(name) + ":");
  if (at == std::string::npos)
    return "?";
  size_t e = s.find('\n', at);
  // Skips the name and its colon and stops before the newline. For "Threads:\t3\n" at offset 0, e
  // is 10, so 2 characters are taken from offset 8, and the erase drops the tab to leave "3".
  std::string v = s.substr(at + strlen(name) + 1, e - at - strlen(name) - 1);
  v.erase(0, v.find_first_not_of(" \t"));
  return v;
}

// The time a reference client needs for a lease: start to exit with one (-q / -1).
double reference(const NetNs &ns, const std::vector<std::string> &cmd)
{
  // The client has to run inside the namespace that holds the link, so the measured time also
  // includes starting env and ip.
  std::vector<std::string> argv = {"/usr/bin/env", "ip", "netns", "exec", ns.name()};
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  Process p;
  uint64_t t0 = nowMs();
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  if (!p.start(argv))
    return -1;
  int st = p.wait(20000);
  clock_gettime(CLOCK_MONOTONIC, &b);
  (void)t0;
  // A client that exits with an error gives -1, and the callers keep only times above 0, so
  // failures never enter the median.
  if (st != 0)
    return -1;
  // The nanosecond difference may be negative and still adds up: from 1.9 s to 2.1 s is 1000 - 800
  // = 200 ms.
  return (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char **argv)
{
  int runs = argc > 1 ? atoi(argv[1]) : 10;
  if (!canUseNetns()) {
    printf("azodhcpc: skipped: %s\n", netnsSkipReason());
    return 0;
  }
  NetNs client("azb"), server("azs");
  if (sh("ip link add ptm0 netns " + client.name() + " type veth peer name srv0 netns " + server.name()) != 0 ||
      client.run("ip link set ptm0 up") != 0 ||
      server.run("ip addr add 10.77.0.1/24 dev srv0 && ip link set srv0 up") != 0) {
    printf("azodhcpc: could not set up the link\n");
    return 1;
  }
  TempDir dir("azodhcpcbench");
  Dnsmasq dnsmasq(server, "srv0", "10.77.0.50,10.77.0.150,255.255.255.0,1h",
                  {"--dhcp-option=3,10.77.0.1", "--dhcp-option=6,10.77.0.1", "--dhcp-authoritative"}, dir.path());
  if (!dnsmasq.ok()) {
    printf("azodhcpc: dnsmasq did not start\n");
    return 1;
  }

  Figures az;
  for (int i = 0; i < runs; i++) {
    // A new client address each time, as a new box would be.
    char mac[32];
    snprintf(mac, sizeof mac, "02:00:00:00:10:%02x", i & 0xff);
    client.run(std::string("ip link set ptm0 address ") + mac);
    Gateway g;
    if (!g.start(WAN_MODE_DSL) || !g.startDaemon(&client, false))
      break;
    // The event arrives while the loop sleeps: at a random point of its second.
    sleepMs(137 * (i % 7));
    struct timespec a, b, c;
    clock_gettime(CLOCK_MONOTONIC, &a);
    g.link(ORV_MSG_WAN_LINK_UP, true, true, "ptm0");
    bool threadSeen = false;
    AzoDhcpcStateChangedMsgBody s;
    // Poll the log for the thread's start line while waiting for the report.
    uint64_t end = nowMs() + 20000;
    bool got = false;
    while (nowMs() < end) {
      if (!threadSeen && g.log().find("dhcpProcess, pid") != std::string::npos) {
        clock_gettime(CLOCK_MONOTONIC, &c);
        threadSeen = true;
      }
      OrvMsgHeader *m = g.ovk->receiveType(ORV_MSG_DHCPC_STATE_CHANGED, 1);
      if (m) {
        clock_gettime(CLOCK_MONOTONIC, &b);
        memcpy(&s, m + 1, sizeof(s));
        orvMem_free(m);
        got = s.addressAssigned == 1;
        break;
      }
    }
    if (!got)
      continue;
    if (!threadSeen)
      c = b;
    az.total.push_back((b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6);
    az.toThread.push_back((c.tv_sec - a.tv_sec) * 1e3 + (c.tv_nsec - a.tv_nsec) / 1e6);
    g.daemon->stop();
  }

  std::vector<double> udhcpc, dhclient;
  std::string lf = dir.path() + "/dhclient.leases", pf = dir.path() + "/dhclient.pid";
  for (int i = 0; i < runs; i++) {
    if (haveProgram("udhcpc")) {
      double t = reference(client, {"udhcpc", "-i", "ptm0", "-n", "-q", "-f", "-s", "/bin/true"});
      if (t > 0)
        udhcpc.push_back(t);
    }
    if (haveProgram("dhclient")) {
      unlink(lf.c_str());
      double t = reference(client, {"dhclient", "-1", "-sf", "/bin/true", "-lf", lf, "-pf", pf, "ptm0"});
      if (t > 0)
        dhclient.push_back(t);
      client.run("pkill -F " + pf + " 2>/dev/null; true");
    }
  }

  printf("WAN link up to lease against dnsmasq (same link, same run):\n");
  show("azodhcpc: link up -> status to ovk", az.total);
  show("  of which event -> client thread", az.toThread);
  std::vector<double> afterThread;
  for (size_t i = 0; i < az.total.size(); i++)
    afterThread.push_back(az.total[i] - az.toThread[i]);
  show("  of which thread -> status", afterThread);
  // A missing anchor is said, never left out: the figure beside it means nothing alone.
  if (haveProgram("udhcpc"))
    show("udhcpc (busybox): start -> lease", udhcpc);
  else
    printf("  %-34s ANCHOR MISSING: no udhcpc (package udhcpc)\n", "udhcpc (busybox): start -> lease");
  if (haveProgram("dhclient"))
    show("dhclient -1: start -> lease", dhclient);  // until it goes to the background with the lease
  else
    printf("  %-34s ANCHOR MISSING: no dhclient (package isc-dhcp-client)\n", "dhclient -1: start -> lease");

  // Private memory with both client threads running (mode 3: DSL and Ethernet records).
  {
    client.run("ip link add eth2 type veth peer name eth2x && ip link set eth2 up && ip link set eth2x up");
    Gateway g;
    if (g.start(WAN_MODE_AUTO) && g.startDaemon(&client, false)) {
      g.link(ORV_MSG_WAN_LINK_UP, true, true, "ptm0");
      g.link(ORV_MSG_WAN_LINK_UP, false, true, "eth2");
      AzoDhcpcStateChangedMsgBody s;
      g.status(&s, 15000);
      g.settle(LOG_LEVEL_ERR);
      sleepMs(1500);
      pid_t pid = 0;
      std::string out;
      // The daemon is the child of "ip netns exec": find it by its parent.
      sh("pgrep -P " + std::to_string(g.daemon->pid()) + " azodhcpc || pgrep -x azodhcpc -n", &out);
      pid = atoi(out.c_str());
      if (pid <= 0)
        pid = g.daemon->pid();
      printf("private memory (RssAnon) with both DHCP threads: %s (goal < 1 MB); VmRSS %s, threads %s\n",
             field(pid, "RssAnon").c_str(), field(pid, "VmRSS").c_str(), field(pid, "Threads").c_str());
    }
  }

  std::string bin = binPath("azodhcpc"), stripped = dir.path() + "/azodhcpc.stripped";
  std::string lib = std::string(getenv("ORV_BUILD_DIR") ? getenv("ORV_BUILD_DIR") : ".") + "/lib/liborv.so";
  struct stat st;
  if (sh("strip -o " + stripped + " " + bin) == 0 && stat(stripped.c_str(), &st) == 0)
    printf("stripped size of azodhcpc: %ld bytes = %.1f KB (goal < 150 KB)\n", (long)st.st_size, st.st_size / 1024.0);
  std::string libStripped = dir.path() + "/liborv.stripped";
  if (sh("strip -o " + libStripped + " " + lib) == 0 && stat(libStripped.c_str(), &st) == 0)
    printf("  (the framework library it links, liborv.so, stripped: %.1f KB, shared with every daemon)\n",
           st.st_size / 1024.0);
  return 0;
}
