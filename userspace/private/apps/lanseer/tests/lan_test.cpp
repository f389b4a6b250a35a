// lanseer on a LAN of network namespaces: a gateway namespace with the bridge br0 (ports
// eth0..eth3 and wl0), LAN hosts in namespaces of their own. Real neighbours, a real DHCP
// server (dnsmasq with the lease hook), the real ARP scanner and solicitations on the wire.
#include "lanseer_bed.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/ip6.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace lanseertest;
using orvtest::NetNs;
using orvtest::TestBed;

namespace {

// The LAN: host i sits on port "eth<i>" (i < 4) or "wl0" (i == 4) as "lan0".
class Lan {
public:
  Lan() : gw("lsg")
  {
    ok = gw.ok() &&
         gw.run("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 && "
                "ip link add br0 type bridge && ip link set br0 address 0a:00:00:00:00:01 && "
                "ip addr add 192.168.1.1/24 dev br0 && ip addr add fd00::1/64 nodad dev br0 && ip link set br0 up") ==
             0;
  }
  // Adds host i with its addresses; returns its MAC.
  std::string addHost(int i)
  {
    hosts[i].reset(new NetNs("lsh"));
    NetNs &h = *hosts[i];
    std::string port = i < 4 ? "eth" + std::to_string(i) : "wl0";
    char mac[18];
    snprintf(mac, sizeof(mac), "02:00:00:00:00:%02x", 0x10 + i);
    std::string ip4 = "192.168.1." + std::to_string(10 + i), ip6 = "fd00::" + std::to_string(10 + i);
    bool good = h.ok() &&
                orvtest::sh("ip link add " + port + " netns " + gw.name() + " type veth peer name lan0 netns " +
                            h.name()) == 0 &&
                gw.run("ip link set " + port + " master br0 && ip link set " + port + " up") == 0 &&
                h.run("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0; ip link set lan0 "
                      "address " +
                      std::string(mac) + " && ip addr add " + ip4 + "/24 dev lan0 && ip addr add " + ip6 +
                      "/64 nodad dev lan0 && ip link set lan0 up") == 0;
    EXPECT_TRUE(good) << "host " << i;
    return mac;
  }
  NetNs gw;
  std::unique_ptr<NetNs> hosts[5];
  bool ok = false;
};

std::string udhcpcPath()
{
  std::string p;
  orvtest::sh("command -v udhcpc", &p);
  return p.substr(0, p.find('\n'));
}

// Waits until the daemon's log after mark has the text.
bool waitLog(orvtest::Process &p, size_t mark, const std::string &text, int ms)
{
  return orvtest::eventually([&] { return p.err().find(text, mark) != std::string::npos; }, ms);
}

bool labReady(std::string *why)
{
  if (!orvtest::canUseNetns()) {
    *why = orvtest::netnsSkipReason();
    return false;
  }
  for (const char *p : {"brctl", "arp-scan", "dnsmasq", "udhcpc", "ping"}) {
    if (!orvtest::haveProgram(p)) {
      *why = std::string("needs ") + p + " (scripts/install-deps)";
      return false;
    }
  }
  return true;
}

#define NEED_LAB()         \
  do {                     \
    std::string why;       \
    if (!labReady(&why))   \
      GTEST_SKIP() << why; \
  } while (0)

// The daemon in the gateway namespace.
class LanProgram : public ::testing::Test {
protected:
  void SetUp() override
  {
    NEED_LAB();
    ASSERT_TRUE(lan.ok);
    ASSERT_TRUE(bed.start());
  }
  void TearDown() override
  {
    if (dnsmasq)
      dnsmasq->stop();
    if (daemon) {
      daemon->kill(SIGKILL);
      daemon->wait(5000);
    }
  }
  void startDaemon()
  {
    daemon = bed.run("lanseer", {"-m", "0"}, &lan.gw);
    ASSERT_TRUE(daemon && daemon->waitForOutput("STATRTING Lanseer ", 10000));
    tool = bed.entity(EID_TOOL_FIRST + 31);
    ASSERT_EQ(tool->request(EID_LANSEER, ORV_MSG_SET_LOG_LEVEL, LOG_LEVEL_DEBUG, nullptr, 0, 10000), ORVRET_SUCCESS);
  }
  // The DHCP server of the LAN with the host-info hook, as on the gateway.
  void startDnsmasq()
  {
    dnsmasq = bed.run("/usr/sbin/dnsmasq",
                      {"-d", "--conf-file=/dev/null", "--port=0", "--interface=br0", "--bind-interfaces",
                       "--dhcp-range=192.168.1.100,192.168.1.150,255.255.255.0,2m", "--user=root",
                       "--dhcp-leasefile=" + bed.path("/var/dnsmasq.leases"),
                       "--dhcp-script=" + orvtest::binPath("dhcphostinfo"), "--script-on-renewal",
                       "--pid-file=" + bed.path("/var/dnsmasq.pid")},
                      &lan.gw);
    ASSERT_TRUE(dnsmasq && dnsmasq->waitForOutput("DHCP, IP range", 5000)) << dnsmasq->err();
  }
  // A DHCP client on host i that stays up with its lease (its script sets the address, which
  // the release is sent from) and releases it when it is stopped; SIGUSR1 renews.
  std::unique_ptr<orvtest::Process> startClient(int i, const std::string &name)
  {
    std::string script = bed.path("/tmp/udhcpc.script");
    orvtest::writeFile(script,
                       "#!/bin/sh\ncase \"$1\" in\n  bound|renew) ip addr replace \"$ip/24\" dev \"$interface\" ;;\n"
                       "  deconfig) ip -4 addr flush dev \"$interface\" ;;\nesac\n");
    chmod(script.c_str(), 0755);
    return bed.run(udhcpcPath(),
                   {"-i", "lan0", "-f", "-R", "-t", "5", "-T", "1", "-s", script, "-x", "hostname:" + name},
                   lan.hosts[i].get());
  }
  // The listing line of a device ("MAC - state - ifName"), from a fresh listing.
  std::string listed(const std::string &mac)
  {
    size_t from = daemon->err().size();
    tool->request(EID_LANSEER, ORV_MSG_SET_LOG_LEVEL, LOG_LEVEL_DEBUG, nullptr, 0, 10000);
    for (const auto &t : logTexts(daemon->err().substr(from)))
      if (strncasecmp(t.c_str(), mac.c_str(), mac.size()) == 0)
        return t;
    return "";
  }
  Lan lan;
  TestBed bed;
  std::unique_ptr<orvtest::Process> daemon, dnsmasq;
  std::unique_ptr<orvtest::Entity> tool;
};

TEST_F(LanProgram, NeighboursFromTheKernel)
{
  std::string mac0 = lan.addHost(0), mac1 = lan.addHost(1);
  // A neighbour on an interface outside the bridge.
  NetNs wan("lsw");
  ASSERT_TRUE(orvtest::vethPair(lan.gw, "wan0", "10.0.0.1/24", &wan, "up0", "10.0.0.2/24"));
  startDaemon();
  ASSERT_EQ(lan.hosts[0]->run("ping -c1 -W2 192.168.1.1 >/dev/null"), 0);
  ASSERT_EQ(lan.hosts[1]->run("ping -6 -c1 -W2 fd00::1 >/dev/null"), 0);
  ASSERT_EQ(wan.run("ping -c1 -W2 10.0.0.1 >/dev/null"), 0);
  ASSERT_TRUE(orvtest::eventually(
      [&] {
        auto t = hostTable(bed);
        return findHost(t, mac0, "192.168.1.10") && findHost(t, mac1, "fd00::11");
      },
      10000))
      << daemon->err();
  auto t = hostTable(bed);
  const HostEntry *v4 = findHost(t, mac0, "192.168.1.10");
  EXPECT_EQ(v4->addressSource, "Static");
  EXPECT_EQ(v4->interfaceType, "Ethernet");
  EXPECT_EQ(findHost(t, mac1, "fd00::11")->lease, 1);
  EXPECT_EQ(listed(mac0), mac0 + " - DEVICE_ENTRY_CREATED - eth0");
  EXPECT_EQ(listed(mac1), mac1 + " - DEVICE_ENTRY_CREATED - eth1");
  std::string wanMac;
  wan.run("cat /sys/class/net/up0/address", &wanMac);
  wanMac = wanMac.substr(0, 17);
  EXPECT_EQ(listed(wanMac), "");

  // Nobody there: the kernel reports the FAILED entry without a MAC, which names no device.
  size_t mark = daemon->err().size();
  lan.gw.run("ping -c1 -W1 192.168.1.99 >/dev/null");
  // NOARP is ignored; the bridge's own MAC is ignored.
  lan.gw.run("ip neigh add 192.168.1.77 lladdr 02:00:00:00:77:77 nud noarp dev br0");
  lan.gw.run("ip neigh add 192.168.1.78 lladdr 0a:00:00:00:00:01 nud permanent dev br0");
  EXPECT_TRUE(waitLog(*daemon, mark, "arpscan for router MAC itself!!! ignoring", 5000)) << daemon->err().substr(mark);
  EXPECT_TRUE(waitLog(*daemon, mark, "STATE = 40 is not one of", 5000));
  EXPECT_TRUE(waitLog(*daemon, mark, "can not get AzoLanDevice ", 8000)) << daemon->err().substr(mark);
  EXPECT_EQ(listed("02:00:00:00:77:77"), "");
  EXPECT_EQ(listed("0a:00:00:00:00:01"), "");
}

TEST_F(LanProgram, DeparturesFromTheKernel)
{
  // Quick to probe a neighbour that went quiet.
  ASSERT_EQ(lan.gw.run("sysctl -qw net.ipv4.neigh.br0.delay_first_probe_time=1 "
                       "net.ipv6.neigh.br0.delay_first_probe_time=1"),
            0);
  std::string mac0 = lan.addHost(0), mac1 = lan.addHost(1);
  startDaemon();
  for (int i : {0, 1}) {
    ASSERT_EQ(lan.hosts[i]->run("ping -c1 -W2 192.168.1.1 >/dev/null && ping -6 -c1 -W2 fd00::1 >/dev/null"), 0);
  }
  ASSERT_TRUE(orvtest::eventually(
      [&] {
        auto t = hostTable(bed);
        return findHost(t, mac0, "192.168.1.10") && findHost(t, mac0, "fd00::10") &&
               findHost(t, mac1, "192.168.1.11") && findHost(t, mac1, "fd00::11");
      },
      10000))
      << daemon->err();

  // Host 0 leaves. The gateway's next packets to it (once its entries are no longer fresh)
  // find nobody: the entries FAIL, without a MAC. Its rows go; the other host's stay.
  lan.hosts[0].reset();
  // (The kernel takes a namespace down in the background: until its port is gone, it answers.)
  ASSERT_TRUE(orvtest::eventually([&] { return lan.gw.run("ip link show eth0 >/dev/null 2>&1") != 0; }, 10000));
  lan.gw.run("ip neigh change 192.168.1.10 dev br0 nud stale; ip neigh change fd00::10 dev br0 nud stale; "
             "ping -c1 -W1 192.168.1.10 >/dev/null; ping -6 -c1 -W1 fd00::10 >/dev/null");
  EXPECT_TRUE(orvtest::eventually(
      [&] {
        auto t = hostTable(bed);
        return !findHost(t, mac0);
      },
      20000))
      << daemon->err();
  auto t = hostTable(bed);
  EXPECT_NE(findHost(t, mac1, "192.168.1.11"), nullptr);
  EXPECT_NE(findHost(t, mac1, "fd00::11"), nullptr);

  // The kernel removes the other host's entries while they are valid (a flush, as when it
  // collects idle entries): the host has not gone, its rows stay.
  size_t mark = daemon->err().size();
  lan.gw.run("ip link set br0 arp off && ip link set br0 arp on");
  EXPECT_TRUE(waitLog(*daemon, mark, "RTM_DELNEIGH | AF_INET6 | br0 | fd00::11 | " + mac1, 10000))
      << daemon->err().substr(mark);
  EXPECT_TRUE(waitLog(*daemon, mark, "RTM_DELNEIGH | AF_INET | br0 | 192.168.1.11 | " + mac1, 10000));
  ASSERT_EQ(tool->request(EID_LANSEER, ORV_MSG_SET_LOG_LEVEL, LOG_LEVEL_DEBUG, nullptr, 0, 10000), ORVRET_SUCCESS);
  t = hostTable(bed);
  EXPECT_NE(findHost(t, mac1, "192.168.1.11"), nullptr) << daemon->err().substr(mark);
  EXPECT_NE(findHost(t, mac1, "fd00::11"), nullptr);
}

TEST_F(LanProgram, NeighboursKnownBeforeTheStart)
{
  // The kernel's table as lanseer finds it after a reboot or its own restart: entries of real
  // hosts, made STALE, which lasts without traffic, so no notification tells of them.
  std::string mac0 = lan.addHost(0), mac1 = lan.addHost(1);
  ASSERT_EQ(lan.hosts[0]->run("ping -c1 -W2 192.168.1.1 >/dev/null"), 0);
  ASSERT_EQ(lan.hosts[1]->run("ping -6 -c1 -W2 fd00::1 >/dev/null"), 0);
  ASSERT_EQ(lan.gw.run("ip neigh change 192.168.1.10 dev br0 nud stale && ip neigh change fd00::11 dev br0 nud stale"),
            0);
  startDaemon();
  ASSERT_TRUE(orvtest::eventually(
      [&] {
        auto t = hostTable(bed);
        return findHost(t, mac0, "192.168.1.10") && findHost(t, mac1, "fd00::11");
      },
      15000))
      << daemon->err();
  EXPECT_EQ(listed(mac0), mac0 + " - DEVICE_ENTRY_CREATED - eth0");
  EXPECT_EQ(listed(mac1), mac1 + " - DEVICE_ENTRY_CREATED - eth1");
}

TEST_F(LanProgram, LeaseFromDnsmasqToTheHostTable)
{
  std::string mac = lan.addHost(1);
  // (Without its link-local address, so that its global one is its only IPv6 row.)
  lan.hosts[1]->run("ip -4 addr flush dev lan0 && ip -6 addr flush dev lan0 scope link");
  startDaemon();
  ASSERT_NO_FATAL_FAILURE(startDnsmasq());
  auto client = startClient(1, "pc1");
  ASSERT_TRUE(client);
  // A neighbour notification (dnsmasq writes the client's ARP entry) may make the entry first;
  // the DHCP server's record then completes it.
  ASSERT_TRUE(orvtest::eventually(
      [&] {
        auto t = hostTable(bed);
        const HostEntry *e = findHost(t, mac);
        return e && e->addressSource == "DHCP";
      },
      10000))
      << dnsmasq->err() << daemon->err();
  auto t = hostTable(bed);
  const HostEntry *e = findHost(t, mac);
  EXPECT_EQ(e->hostName, "pc1");
  EXPECT_EQ(e->addressSource, "DHCP");
  EXPECT_EQ(e->interfaceType, "Ethernet");
  EXPECT_GT(e->lease, 0);
  EXPECT_EQ(e->ip.rfind("192.168.1.1", 0), 0u) << e->ip;
  EXPECT_EQ(listed(mac).substr(17), " - DEVICE_ENTRY_CREATED - eth1");

  // Released: inactivated, and the host entry deleted. (A later neighbour notification for
  // the address may bring the device back; that is the neighbour path's business.)
  size_t mark = daemon->err().size();
  client->kill(SIGTERM);
  client->wait(5000);
  EXPECT_TRUE(waitLog(*daemon, mark, "remove Device request from DHCP Server for MAC-" + mac, 10000))
      << dnsmasq->err();
  EXPECT_TRUE(waitLog(*daemon, mark, "deleting host entry  MAC - " + mac, 5000)) << daemon->err().substr(mark);
}

// The daemon's code in this process, the test thread inside the gateway namespace.
class LanScan : public ::testing::Test {
protected:
  void SetUp() override
  {
    NEED_LAB();
    ASSERT_TRUE(lan.ok);
    ASSERT_TRUE(bed.start());
    orvLog_initWithName(EID_LANSEER, "lanseer");
    orvLog_setLevel(LOG_LEVEL_DEBUG);
    clearDevices();
    // The scanner the daemon runs, where the gateway has it.
    orvtest::sh("mkdir -p '" + bed.path("/bin") + "' && cp '" + orvtest::binPath("arpscan") + "' '" +
                bed.path("/bin/arpscan") + "'");
    base = time(nullptr);
    setClock(base);
  }
  void TearDown() override
  {
    clearDevices();
    useRealClock();
  }
  AzoLanDeviceList_t *learn(const std::string &mac, const char *ip4, const char *ip6)
  {
    AzoLanDeviceList_t *d = azo_LanseerAddAzoLanDevice(mac.c_str(), FALSE);
    if (ip4)
      azo_LanseerUpdateIP4Address(d, ip4, "h", "DHCP", nullptr, TRUE);
    if (ip6)
      azo_LanseerAddIP6Address(d, ip6, nullptr, "STATIC", TRUE);
    return d;
  }
  Lan lan;
  TestBed bed;
  long base = 0;
};

TEST_F(LanScan, ArpScanConfirmsWhoAnswers)
{
  std::string mac0 = lan.addHost(0), mac2 = lan.addHost(2), mac4 = lan.addHost(4);
  addStation(bed, mac4);
  orvtest::EnterNetNs in(lan.gw);
  ASSERT_TRUE(in.ok());
  pthread_mutex_lock(&deviceListMutex);
  AzoLanDeviceList_t *present = learn(mac0, "192.168.1.10", nullptr);
  AzoLanDeviceList_t *gone = learn(mac2, "192.168.1.12", nullptr);
  AzoLanDeviceList_t *station = learn(mac4, "192.168.1.14", nullptr);
  azo_lanseerUpdateDevice(gone, FALSE);
  setClock(base + 30);
  AzoLanDeviceList_t *young = learn("02:00:00:00:00:77", "192.168.1.77", nullptr);
  lan.hosts[2].reset();  // its namespace (and its port) go away
  // The kernel takes a namespace down in the background: until its port is gone, the host
  // still answers.
  ASSERT_TRUE(orvtest::eventually([&] { return if_nametoindex("eth2") == 0; }, 10000));
  setClock(base + 60);
  azo_LanseerTestIP4DevicesReachability(gAzoLanDeviceListHead);
  pthread_mutex_unlock(&deviceListMutex);
  EXPECT_EQ(present->LanIP4Entry.state, DEVICE_ENTRY_REACHABILITY_CONFIRMED);
  EXPECT_EQ(gone->LanIP4Entry.state, DEVICE_ENTRY_NOT_ACTIVE);
  EXPECT_EQ(station->LanIP4Entry.state, DEVICE_ENTRY_REFRESHED);
  EXPECT_EQ(young->LanIP4Entry.state, DEVICE_ENTRY_REFRESHED);
  EXPECT_EQ(orvtest::readFile(bed.path("/tmp/arpscan.input")),
            "192.168.1.12 " + mac2 + "\n192.168.1.10 " + mac0 + "\n");
  EXPECT_EQ(findHost(hostTable(bed), mac2), nullptr);
}

TEST_F(LanScan, Ipv6OnlyDevicesKeepTheirRowsThroughTheRefresh)
{
  // One host is there with its IPv6 address only, the other has gone.
  std::string mac3 = lan.addHost(3);
  lan.hosts[3]->run("ip -4 addr flush dev lan0");
  orvtest::EnterNetNs in(lan.gw);
  ASSERT_TRUE(in.ok());
  pthread_mutex_lock(&deviceListMutex);
  AzoLanDeviceList_t *present = learn(mac3, nullptr, "fd00::13");
  AzoLanDeviceList_t *gone = learn("02:00:00:00:00:66", nullptr, "fd00::66");
  pthread_mutex_unlock(&deviceListMutex);
  setClock(base + 60);
  azo_lanseerRefreshDevices();
  auto t = hostTable(bed);
  EXPECT_NE(findHost(t, mac3, "fd00::13"), nullptr);
  EXPECT_EQ(findHost(t, "02:00:00:00:00:66"), nullptr);
  ASSERT_EQ(present->LanIP6Entry.NumberIP6Address, 1u);
  EXPECT_EQ(present->LanIP6Entry.ip6AddrList->state, DEVICE_ENTRY_REACHABILITY_CONFIRMED);
  EXPECT_NE(present->state, DEVICE_ENTRY_NOT_ACTIVE);
  EXPECT_EQ(gone->state, DEVICE_ENTRY_NOT_ACTIVE);
  // Nothing was asked for "0.0.0.0".
  EXPECT_EQ(orvtest::readFile(bed.path("/tmp/arpscan.input")).find("0.0.0.0"), std::string::npos);
}

// ICMPv6 solicitations leaving br0, with their times.
struct Solicitation {
  double t;
  std::string dst, target;
  int hops;
  std::string dstMac, slla;
};

std::vector<Solicitation> readSolicitations(int s)
{
  std::vector<Solicitation> out;
  for (;;) {
    UINT8 buf[2048];
    char ctrl[256];
    struct iovec iov = {buf, sizeof(buf)};
    struct sockaddr_ll from;
    struct msghdr mh = {};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof(from);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctrl;
    mh.msg_controllen = sizeof(ctrl);
    ssize_t n = recvmsg(s, &mh, MSG_DONTWAIT);
    if (n < 0)
      break;
    if (from.sll_pkttype != PACKET_OUTGOING || n < 14 + 40 + 32 || buf[12] != 0x86 || buf[13] != 0xdd)
      continue;
    const UINT8 *ip6 = buf + 14, *icmp = ip6 + 40;
    if (ip6[6] != IPPROTO_ICMPV6 || icmp[0] != ND_NEIGHBOR_SOLICIT)
      continue;
    Solicitation so;
    so.t = 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
        struct timespec ts;
        memcpy(&ts, CMSG_DATA(c), sizeof(ts));
        so.t = ts.tv_sec + ts.tv_nsec / 1e9;
      }
    char a[INET6_ADDRSTRLEN], b[INET6_ADDRSTRLEN], m[18], l[18];
    so.dst = inet_ntop(AF_INET6, ip6 + 24, a, sizeof(a));
    so.target = inet_ntop(AF_INET6, icmp + 8, b, sizeof(b));
    so.hops = ip6[7];
    snprintf(m, sizeof(m), "%02x:%02x:%02x:%02x:%02x:%02x", buf[0], buf[1], buf[2], buf[3], buf[4], buf[5]);
    so.dstMac = m;
    if (icmp[24] == ND_OPT_SOURCE_LINKADDR && icmp[25] == 1) {
      const UINT8 *o = icmp + 26;
      snprintf(l, sizeof(l), "%02x:%02x:%02x:%02x:%02x:%02x", o[0], o[1], o[2], o[3], o[4], o[5]);
      so.slla = l;
    }
    out.push_back(so);
  }
  return out;
}

TEST_F(LanScan, NeighbourScanOnTheWire)
{
  std::string mac1 = lan.addHost(1), mac3 = lan.addHost(3);
  orvtest::EnterNetNs in(lan.gw);
  ASSERT_TRUE(in.ok());
  int cap = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  ASSERT_GE(cap, 0);
  struct sockaddr_ll ll = {};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_ALL);
  ll.sll_ifindex = (int)if_nametoindex("br0");
  ASSERT_EQ(bind(cap, (struct sockaddr *)&ll, sizeof(ll)), 0);
  int on = 1;
  setsockopt(cap, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));

  pthread_mutex_lock(&deviceListMutex);
  AzoLanDeviceList_t *answers = learn(mac1, nullptr, "fd00::11");
  AzoLanDeviceList_t *silent = learn(mac3, nullptr, "fd00::33");  // nobody has this address
  setClock(base + 54);
  AzoLanDeviceList_t *young = learn("02:00:00:00:00:55", nullptr, "fd00::55");
  young->LanIP6Entry.ip6AddrList->lastActiveTime = (UINT32)(base + 54);
  silent->LanIP4Entry.state = DEVICE_ENTRY_NOT_ACTIVE;
  setClock(base + 60);
  azo_LanseerTestIP6DevicesReachability(gAzoLanDeviceListHead);
  pthread_mutex_unlock(&deviceListMutex);
  auto sent = readSolicitations(cap);
  close(cap);

  ASSERT_EQ(answers->LanIP6Entry.NumberIP6Address, 1u);
  EXPECT_EQ(answers->LanIP6Entry.ip6AddrList->state, DEVICE_ENTRY_REACHABILITY_CONFIRMED);
  EXPECT_EQ(silent->LanIP6Entry.NumberIP6Address, 0u);
  EXPECT_EQ(silent->state, DEVICE_ENTRY_NOT_ACTIVE);
  EXPECT_EQ(young->LanIP6Entry.ip6AddrList->state, DEVICE_ENTRY_REFRESHED);
  auto t = hostTable(bed);
  EXPECT_NE(findHost(t, mac1, "fd00::11"), nullptr);
  EXPECT_EQ(findHost(t, mac3, "fd00::33"), nullptr);

  std::vector<Solicitation> toSilent, toAnswering;
  for (const auto &s : sent) {
    EXPECT_EQ(s.hops, 255);
    EXPECT_EQ(s.slla, "0a:00:00:00:00:01");
    EXPECT_NE(s.target, "fd00::55");
    if (s.target == "fd00::33")
      toSilent.push_back(s);
    if (s.target == "fd00::11")
      toAnswering.push_back(s);
  }
  ASSERT_EQ(toSilent.size(), 2u) << sent.size();
  EXPECT_EQ(toSilent[0].dst, "ff02::1:ff00:33");
  EXPECT_EQ(toSilent[0].dstMac, "33:33:ff:00:00:33");
  EXPECT_GE(toSilent[1].t - toSilent[0].t, 0.1);
  // Answered in the first pass: not asked again.
  EXPECT_EQ(toAnswering.size(), 1u);
}

}  // namespace

namespace {

// A NetBIOS name responder of the test's own, in a LAN host's namespace: it answers node
// status queries (UDP 137) with one name, and counts the queries.
class NbnsResponder {
public:
  NbnsResponder(const NetNs &ns, const std::string &name, bool answer) : name_(name), answer_(answer)
  {
    thread_ = std::thread([this, &ns] { run(ns); });
    orvtest::eventually([this] { return ready_.load(); }, 3000);
  }
  ~NbnsResponder()
  {
    stop_ = true;
    thread_.join();
  }
  int queries() const { return queries_; }

private:
  void run(const NetNs &ns)
  {
    orvtest::EnterNetNs in(ns);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(137);
    struct timeval tv = {0, 100000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (!in.ok() || bind(s, (struct sockaddr *)&a, sizeof(a)) != 0) {
      close(s);
      ready_ = true;
      return;
    }
    ready_ = true;
    while (!stop_) {
      UINT8 q[576];
      struct sockaddr_in from;
      socklen_t fl = sizeof(from);
      ssize_t n = recvfrom(s, q, sizeof(q), 0, (struct sockaddr *)&from, &fl);
      // Header (12) + encoded name (34) + type and class (4).
      if (n < 50 || q[12] != 0x20)
        continue;
      queries_++;
      if (!answer_)
        continue;
      UINT8 r[256] = {};
      size_t len = 0;
      memcpy(r, q, 2);  // transaction id
      r[2] = 0x84;      // response, authoritative
      r[7] = 1;         // one answer
      len = 12;
      memcpy(r + len, q + 12, 34);  // the name asked
      len += 34;
      const UINT8 rr[] = {0x00, 0x21, 0x00, 0x01, 0, 0, 0, 0};  // NBSTAT, IN, TTL 0
      memcpy(r + len, rr, sizeof(rr));
      len += sizeof(rr);
      const size_t dataLen = 1 + 18 + 46;
      r[len++] = 0;
      r[len++] = (UINT8)dataLen;
      r[len++] = 1;  // one name
      memset(r + len, ' ', 15);
      memcpy(r + len, name_.data(), name_.size() < 15 ? name_.size() : 15);
      len += 15;
      r[len++] = 0x00;  // workstation service
      r[len++] = 0x04;  // active
      r[len++] = 0x00;
      r[len] = 0x02;  // the statistics start with the MAC; the rest stays zero
      r[len + 5] = 0x10;
      len += 46;
      sendto(s, r, len, 0, (struct sockaddr *)&from, fl);
    }
    close(s);
  }
  std::string name_;
  bool answer_;
  std::thread thread_;
  std::atomic<bool> ready_{false}, stop_{false};
  std::atomic<int> queries_{0};
};

TEST_F(LanScan, NetBiosNamesFromNbtscan)
{
  if (!orvtest::haveProgram("nbtscan"))
    GTEST_SKIP() << "needs nbtscan (scripts/install-deps)";
  std::string mac0 = lan.addHost(0), mac1 = lan.addHost(1);
  NbnsResponder named(*lan.hosts[0], "NASBOX", true);
  NbnsResponder mute(*lan.hosts[1], "", false);
  orvtest::EnterNetNs in(lan.gw);
  ASSERT_TRUE(in.ok());
  char name[64] = "";
  EXPECT_TRUE(azo_lanseerResolveIp4HostName("192.168.1.10", name));
  EXPECT_STREQ(name, "NASBOX");
  EXPECT_GE(named.queries(), 1);
  EXPECT_FALSE(azo_lanseerResolveIp4HostName("192.168.1.11", name));

  // A host that never answers is asked four times, then no more.
  pthread_mutex_lock(&deviceListMutex);
  AzoLanDeviceList_t *d = azo_LanseerAddAzoLanDevice(mac1.c_str(), FALSE);
  int before = mute.queries();
  for (int i = 0; i < 6; i++)
    azo_LanseerUpdateIP4Address(d, "192.168.1.11", nullptr, "STATIC", nullptr, FALSE);
  pthread_mutex_unlock(&deviceListMutex);
  EXPECT_EQ(d->numberOfNetBiosRetries, 4);
  EXPECT_STREQ(d->LanIP4Entry.HostName, "UNKNOWN");
  int asked = mute.queries() - before;
  EXPECT_GE(asked, 4);
  // nbtscan sends one query per run unless told to retry.
  EXPECT_LE(asked, 8);
  // The answering host gets its name on its first update.
  pthread_mutex_lock(&deviceListMutex);
  AzoLanDeviceList_t *n = azo_LanseerAddAzoLanDevice(mac0.c_str(), FALSE);
  azo_LanseerUpdateIP4Address(n, "192.168.1.10", nullptr, "STATIC", nullptr, FALSE);
  pthread_mutex_unlock(&deviceListMutex);
  EXPECT_STREQ(n->LanIP4Entry.HostName, "NASBOX");
  EXPECT_EQ(findHost(hostTable(bed), mac0)->hostName, "NASBOX");
}

TEST_F(LanProgram, AfterARebootThePcKeepsItsIpv6Row)
{
  if (!orvtest::haveProgram("nbtscan"))
    GTEST_SKIP() << "needs nbtscan (scripts/install-deps)";
  // A PC with a DHCP lease, a static IPv6 address and a NetBIOS name.
  std::string mac = lan.addHost(1);
  NbnsResponder named(*lan.hosts[1], "ORVPC", true);
  // (Without its link-local address, so that its global one is its only IPv6 row.)
  lan.hosts[1]->run("ip -4 addr flush dev lan0 && ip -6 addr flush dev lan0 scope link");
  startDaemon();
  ASSERT_NO_FATAL_FAILURE(startDnsmasq());
  auto client = startClient(1, "pc1");
  ASSERT_TRUE(client);
  std::string ip;
  ASSERT_TRUE(orvtest::eventually(
      [&] {
        for (const auto &e : hostTable(bed))
          if (strcasecmp(e.mac.c_str(), mac.c_str()) == 0 && e.addressSource == "DHCP")
            ip = e.ip;
        return !ip.empty();
      },
      10000))
      << daemon->err();

  // The gateway reboots: the host table and the kernel's neighbours are gone. The PC speaks
  // IPv6 first, then IPv4, then renews its lease.
  daemon->kill(SIGKILL);
  daemon->wait(5000);
  tool.reset();
  clearTables(bed);
  lan.gw.run("ip neigh flush dev br0");
  startDaemon();
  ASSERT_EQ(lan.hosts[1]->run("ping -6 -c1 -W2 fd00::1 >/dev/null"), 0);
  ASSERT_TRUE(orvtest::eventually([&] { return findHost(hostTable(bed), mac, "fd00::11") != nullptr; }, 10000))
      << daemon->err();
  ASSERT_EQ(lan.hosts[1]->run("ping -c1 -W2 192.168.1.1 >/dev/null"), 0);
  ASSERT_TRUE(orvtest::eventually([&] { return findHost(hostTable(bed), mac, ip) != nullptr; }, 10000))
      << daemon->err();
  client->kill(SIGUSR1);
  EXPECT_TRUE(orvtest::eventually(
      [&] {
        auto t = hostTable(bed);
        const HostEntry *e = findHost(t, mac, ip);
        return e && e->addressSource == "DHCP";
      },
      10000))
      << dnsmasq->err();
  auto t = hostTable(bed);
  ASSERT_NE(findHost(t, mac, "fd00::11"), nullptr) << daemon->err();
  EXPECT_EQ(findHost(t, mac, "fd00::11")->addressSource, "Static");
}

}  // namespace
