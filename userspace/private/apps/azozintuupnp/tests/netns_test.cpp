// azozintuupnp as pivd runs it, on a LAN bridge in a network namespace, with a set-top box
// namespace that announces itself over real SSDP and serves its description over HTTP.
#include "httpserver.h"
#include "testbed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>

using namespace orvtest;
using zintutest::HttpServer;

namespace {

// Runs fn with this thread inside the namespace; sockets made there stay there.
bool inNs(const NetNs &ns, const std::function<void()> &fn)
{
  // setns() moves only the calling thread, so the thread's own entry is opened, not the process's.
  // It must be opened before the switch, as it is the way back.
  int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = self >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
  // fn does not run unless both files opened and the switch worked. A false result can also mean
  // that fn ran but the thread could not return, so callers assert on it.
  if (ok) {
    fn();
    ok = setns(self, CLONE_NEWNET) == 0;
  }
  if (self >= 0)
    close(self);
  if (target >= 0)
    close(target);
  return ok;
}

// The last twelve digits carry the MAC address, here with an upper-case B, while the registry is
// expected to hold 08:00:2b:34:c0:03. The other USN ends in aa and so names a different device.
const char *kAzoUsn = "uuid:2fac1234-31f8-11b4-a222-08002B34C003::urn:azo-com:service:AzoServe:1";
const char *kOtherUsn = "uuid:2fac1234-31f8-11b4-a222-08002b34c0aa::urn:azo-com:service:AzoServe:1";

std::string notify(const std::string &ip, const std::string &usn)
{
  return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: http://" + ip +
         ":80/desc.xml\r\nNT: urn:azo-com:service:AzoServe:1\r\nNTS: ssdp:alive\r\nSERVER: Linux UPnP/1.0 box/1\r\n"
         "USN: " +
         usn + "\r\n\r\n";
}

std::string usnOf(const std::string &mac12)
{
  return "uuid:2fac1234-31f8-11b4-a222-" + mac12 + "::urn:azo-com:service:AzoServe:1";
}

// Compared byte for byte with what the server recorded, so header order and the two spaces after
// User-Agent count.
std::string expectedGet(const std::string &ip)
{
  return "GET /desc.xml HTTP/1.1\r\nHost: " + ip +
         ":80\r\nConnection: Close\r\nUser-Agent:  AZO, Ubuntu/10.04, UPnP/1.0, MiniUPnPc/1.5\r\n\r\n";
}

// A UDP socket that sends SSDP from one address.
int ssdpSender(const std::string &fromIp)
{
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, fromIp.c_str(), &a.sin_addr);
  // Binding sets only the source address; the interface that multicast leaves by is chosen
  // separately, here by the same address. The source port is left to the kernel.
  struct in_addr ifAddr = a.sin_addr;
  if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof(a)) < 0 ||
      setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, sizeof(ifAddr)) < 0) {
    if (s >= 0)
      close(s);
    return -1;
  }
  return s;
}

// To the SSDP group, or to one address.
bool sendTo(int s, const std::string &d, const char *to = "239.255.255.250")
{
  struct sockaddr_in g = {};
  g.sin_family = AF_INET;
  g.sin_port = htons(1900);
  inet_pton(AF_INET, to, &g.sin_addr);
  return sendto(s, d.data(), d.size(), 0, (struct sockaddr *)&g, sizeof(g)) == (ssize_t)d.size();
}

// A host in its own namespace: its SSDP sender, and its HTTP server on port 80.
struct Host {
  Host(const char *prefix, std::string ip_, std::string mac_) : ns(prefix), ip(std::move(ip_)), mac(std::move(mac_)) {}
  ~Host()
  {
    server.reset();
    if (ssdp >= 0)
      close(ssdp);
  }
  // Sockets made inside the namespace; the address to send from may be another than ip.
  bool start(const std::string &from = "")
  {
    int listenFd = -1;
    bool ok = inNs(ns, [&] {
      listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int on = 1;
      setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      struct sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(80);
      if (bind(listenFd, (struct sockaddr *)&a, sizeof(a)) < 0) {
        close(listenFd);
        listenFd = -1;
      }
      ssdp = ssdpSender(from.empty() ? ip : from);
    });
    if (!ok || listenFd < 0 || ssdp < 0)
      return false;
    server = std::make_unique<HttpServer>(listenFd);
    return server->ok();
  }
  NetNs ns;
  std::string ip, mac;
  int ssdp = -1;
  std::unique_ptr<HttpServer> server;
};

// The gateway's br0 (192.168.1.1/24) with a port per LAN host, and a WAN link to an operator
// host 10.0.1.1 (the gateway 10.0.1.100).
class ZintuLan : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (!canUseNetns())
      GTEST_SKIP() << netnsSkipReason();
    ASSERT_TRUE(gw.ok() && box.ns.ok() && box2.ns.ok() && pc.ns.ok() && wan.ns.ok());
    ASSERT_EQ(gw.run("ip link add br0 type bridge mcast_snooping 0 && ip addr add 192.168.1.1/24 dev br0 && "
                     "ip link set br0 up"),
              0);
    int port = 1;
    for (Host *h : {&box, &box2, &pc}) {
      std::string lan = "lan" + std::to_string(port++);
      ASSERT_EQ(sh("ip link add " + lan + " netns " + gw.name() + " type veth peer name eth0 netns " + h->ns.name()),
                0);
      ASSERT_EQ(gw.run("ip link set " + lan + " master br0 && ip link set " + lan + " up"), 0);
      ASSERT_EQ(h->ns.run("ip link set eth0 address " + h->mac + " && ip addr add " + h->ip +
                          "/24 dev eth0 && ip link set eth0 up && ip route add default via 192.168.1.1"),
                0);
    }
    ASSERT_EQ(sh("ip link add wan0 netns " + gw.name() + " type veth peer name eth0 netns " + wan.ns.name()), 0);
    ASSERT_EQ(gw.run("ip addr add 10.0.1.100/24 dev wan0 && ip link set wan0 up && sysctl -qw net.ipv4.ip_forward=1"),
              0);
    ASSERT_EQ(wan.ns.run("ip addr add 10.0.1.1/24 dev eth0 && ip link set eth0 up && "
                         "ip route add 192.168.1.0/24 via 10.0.1.100"),
              0);
    ASSERT_TRUE(bed.start()) << bed.pivdLog();
  }
  void TearDown() override
  {
    if (daemon) {
      bed.stop();
      daemon->wait(5000);
    }
  }
  // The daemon in the gateway's namespace, logging at debug level.
  void startDaemon()
  {
    daemon = bed.run("azozintuupnp", {"-m", "0"}, &gw);
    ASSERT_TRUE(daemon->waitForOutput(" MUlticase Member ship added ")) << daemon->out() << daemon->err();
    auto peer = bed.entity(EID_TOOL_FIRST + 5);
    ASSERT_EQ(peer->request(EID_AZOZINTUUPNP, ORV_MSG_SET_LOG_LEVEL, LOG_LEVEL_DEBUG), ORVRET_SUCCESS);
  }
  // A host that has talked to the gateway is in its neighbour table.
  void talk(Host &h) { ASSERT_EQ(h.ns.run("ping -c1 -W2 192.168.1.1 >/dev/null"), 0); }
  size_t boxes() { return bed.instances(MDMOID_AZO_ZINTU_DEVICE).size(); }
  NetNs gw{"zgw"};
  Host box{"zbox", "192.168.1.40", "08:00:2b:34:c0:03"};
  Host box2{"zbx2", "192.168.1.41", "08:00:2b:34:c0:aa"};
  Host pc{"zpc", "192.168.1.50", "02:00:00:00:00:50"};
  Host wan{"zwan", "10.0.1.1", "02:00:00:00:00:99"};
  TestBed bed;
  std::unique_ptr<Process> daemon;
};

TEST_F(ZintuLan, BoxRegisteredAfterOneAnnouncementAndFetchedOnce)
{
  ASSERT_TRUE(box.start() && box2.start());
  int router = -1;
  ASSERT_TRUE(inNs(gw, [&] { router = ssdpSender("192.168.1.1"); }));
  ASSERT_GE(router, 0);
  box.server->setResponse(HttpServer::withContentLength(HttpServer::description("AZO+HD")));
  box2.server->setResponse(HttpServer::withContentLength(HttpServer::description("AZO+SD")));
  startDaemon();
  EXPECT_EQ(readFile(bed.path("/var/zintuupnp.pid")), std::to_string(daemon->pid()) + "\n");

  // The router's own announcements are dropped before parsing.
  ASSERT_TRUE(sendTo(router, notify("192.168.1.1", kOtherUsn)));
  ASSERT_TRUE(daemon->waitForOutput("Received SSDP messages from Router IP Ignoring them")) << daemon->err();

  // A box the gateway has not heard of yet is looked up by the kernel, and taken at the next
  // of its announcements.
  ASSERT_TRUE(sendTo(box.ssdp, notify(box.ip, kAzoUsn)));
  ASSERT_TRUE(daemon->waitForOutput("sender 192.168.1.40 is not a resolved neighbour on br0 yet")) << daemon->err();
  ASSERT_TRUE(eventually([&] {
    sendTo(box.ssdp, notify(box.ip, kAzoUsn));
    return boxes() == 1;
  })) << daemon->err();
  auto entry = bed.instances(MDMOID_AZO_ZINTU_DEVICE)[0];
  EXPECT_EQ(bed.getField(MDMOID_AZO_ZINTU_DEVICE, entry, "MACAddress"), "08:00:2b:34:c0:03");
  EXPECT_EQ(bed.getField(MDMOID_AZO_ZINTU_DEVICE, entry, "IPAddress"), "192.168.1.40");
  EXPECT_EQ(bed.getField(MDMOID_AZO_ZINTU_DEVICE, entry, "source"), "UPNP");
  EXPECT_EQ(bed.getField(MDMOID_AZO_ZINTU_DEVICE, entry, "zintuModel"), "1");
  ASSERT_EQ(box.server->requestsTo("192.168.1.40"), std::vector<std::string>{expectedGet("192.168.1.40")});

  // A registered box is not fetched again; datagrams are handled in order, so once the other
  // box's request arrives the repeat has been handled.
  talk(box2);
  ASSERT_TRUE(sendTo(box.ssdp, notify(box.ip, kAzoUsn)));
  ASSERT_TRUE(sendTo(box2.ssdp, notify(box2.ip, kOtherUsn)));
  ASSERT_TRUE(eventually([&] { return box2.server->count() == 1; })) << daemon->err();
  // Another model is not registered, and is asked again at its next announcement.
  ASSERT_TRUE(sendTo(box2.ssdp, notify(box2.ip, kOtherUsn)));
  ASSERT_TRUE(eventually([&] { return box2.server->count() == 2; })) << daemon->err();
  EXPECT_EQ(box2.server->requests()[1], expectedGet("192.168.1.41"));
  EXPECT_EQ(box.server->count(), 1u);
  EXPECT_EQ(boxes(), 1u);
  EXPECT_TRUE(daemon->waitForOutput(" It is  not AZO+HD Device "));

  // The registered box's traffic, as the kernel counts it, lands in its entry (its counting
  // starts with the daemon's next refresh of the figures: the operator keeps talking to it).
  EXPECT_EQ(bed.getField(MDMOID_AZO_ZINTU_DEVICE, entry, "txPackets"), "0");
  auto counted = [&](const char *f) { return atoi(bed.getField(MDMOID_AZO_ZINTU_DEVICE, entry, f).c_str()); };
  EXPECT_TRUE(eventually(
      [&] {
        wan.ns.run("ping -c2 -i0.05 -W1 192.168.1.40 >/dev/null");
        return counted("txPackets") >= 5 && counted("rxPackets") >= 5;
      },
      30000))
      << counted("txPackets") << " " << counted("rxPackets");

  bed.stop();
  EXPECT_EQ(daemon->wait(5000), 0);
  EXPECT_NE(daemon->err().find("detected exit of pivd, we also exit"), std::string::npos);
  daemon.reset();
  close(router);
}

// Nobody but a box speaking for itself from the LAN is believed: not a LAN host claiming a box's
// MAC or inventing MACs, not one posing as an operator's address, not a host on the WAN side.
TEST_F(ZintuLan, OnlyLanNeighboursSpeakingForThemselvesAreTaken)
{
  ASSERT_TRUE(box2.start() && pc.start() && wan.start());
  int posing = -1;
  ASSERT_EQ(pc.ns.run("ip addr add 10.0.1.1/32 dev eth0"), 0);
  ASSERT_TRUE(inNs(pc.ns, [&] { posing = ssdpSender("10.0.1.1"); }));
  ASSERT_GE(posing, 0);
  for (Host *h : {&pc, &wan})
    h->server->setResponse(HttpServer::withContentLength(HttpServer::description("AZO+HD")));
  box2.server->setResponse(HttpServer::withContentLength(HttpServer::description("AZO+SD")));
  // The box, known from its lease, is elsewhere on the LAN.
  ASSERT_EQ(orvDal_updateAzoZintu("192.168.1.40", "DHCP", 1, "08:00:2b:34:c0:03", 1), ORVRET_SUCCESS);
  startDaemon();
  talk(pc);
  talk(box2);

  // The PC names the box's MAC from its own address.
  ASSERT_TRUE(sendTo(pc.ssdp, notify(pc.ip, kAzoUsn)));
  EXPECT_TRUE(daemon->waitForOutput("USN MAC 08:00:2b:34:c0:03 is not the MAC 02:00:00:00:00:50 of the sender "
                                    "192.168.1.50, ignored"))
      << daemon->err();
  // ... and invents boxes.
  for (int i = 0; i < 100; i++) {
    char mac[13];
    snprintf(mac, sizeof(mac), "0200000a%04x", i);
    ASSERT_TRUE(sendTo(pc.ssdp, notify(pc.ip, usnOf(mac))));
  }
  // ... and poses as the operator's server.
  ASSERT_TRUE(sendTo(posing, notify("10.0.1.1", kAzoUsn)));
  // The operator's side announces a box to the gateway's WAN address.
  ASSERT_TRUE(sendTo(wan.ssdp, notify(wan.ip, usnOf("0200000000ee")), "10.0.1.100"));
  // Datagrams are handled in order: once a real host's announcement is fetched, all of the
  // above have been handled.
  ASSERT_TRUE(sendTo(box2.ssdp, notify(box2.ip, kOtherUsn)));
  ASSERT_TRUE(eventually([&] { return box2.server->count() == 1; })) << daemon->err();
  EXPECT_EQ(pc.server->count(), 0u);
  EXPECT_EQ(wan.server->count(), 0u);
  ASSERT_EQ(boxes(), 1u);
  auto entry = bed.instances(MDMOID_AZO_ZINTU_DEVICE)[0];
  EXPECT_EQ(bed.getField(MDMOID_AZO_ZINTU_DEVICE, entry, "IPAddress"), "192.168.1.40");
  EXPECT_NE(daemon->err().find("came in on interface"), std::string::npos) << daemon->err();
  close(posing);
}

// A box that trickles its description, or sends one without end, costs the daemon a bounded
// time and memory, and the bus is served again after it.
TEST_F(ZintuLan, DescriptionFetchIsBoundedInTimeAndSize)
{
  ASSERT_TRUE(box.start() && box2.start());
  std::string body = HttpServer::description("AZO+HD");
  // A byte every 2 s: each read waits less than its limit, so only an overall bound ends it.
  box.server->setResponse("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  box.server->setTrickle(2000);
  // No length, and more than any description: up to 64 MiB if nobody stops reading.
  box2.server->setResponse("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<?xml version=\"1.0\"?><!--");
  box2.server->setEndless(64u << 20);
  startDaemon();
  talk(box);
  talk(box2);

  ASSERT_TRUE(sendTo(box2.ssdp, notify(box2.ip, kOtherUsn)));
  ASSERT_TRUE(eventually([&] { return box2.server->served().size() == 1; }, 30000)) << daemon->err();
  auto e = box2.server->served()[0];
  EXPECT_GE(e.closedByClientAfterMs, 0) << "the gateway read " << e.sent << " bytes";
  // What the sockets' buffers take beyond the cap, far below the whole stream.
  EXPECT_LT(e.sent, (size_t)(16u << 20));
  EXPECT_TRUE(daemon->waitForOutput("description from 192.168.1.41:80 larger than 65536 bytes, not read further"));

  ASSERT_TRUE(sendTo(box.ssdp, notify(box.ip, kAzoUsn)));
  ASSERT_TRUE(eventually([&] { return box.server->served().size() == 1; }, 30000)) << "still fetching after 30 s";
  auto t = box.server->served()[0];
  EXPECT_GE(t.closedByClientAfterMs, 0) << "the gateway never gave up";
  EXPECT_LE(t.closedByClientAfterMs, 12000);
  EXPECT_TRUE(daemon->waitForOutput("description from 192.168.1.40:80 not complete after 10 s, given up"));
  auto peer = bed.entity(EID_TOOL_FIRST + 6);
  EXPECT_EQ(peer->request(EID_AZOZINTUUPNP, ORV_MSG_SET_LOG_LEVEL, LOG_LEVEL_DEBUG), ORVRET_SUCCESS);
  EXPECT_EQ(boxes(), 0u);
}

TEST(ZintuStartup, WithoutRouterAddressTheBusIsStillServed)
{
  TestBed bed;
  ASSERT_TRUE(bed.start()) << bed.pivdLog();
  ASSERT_EQ(bed.setField(MDMOID_LAN_IP_INTF, iid({1, 1}), "X_QUORIN_IfName", "br1"), ORVRET_SUCCESS);
  auto daemon = bed.run("azozintuupnp", {"-m", "0", "-x"});
  ASSERT_TRUE(daemon->waitForOutput(" AZO ZINTU Listener : Cant get Router IP address")) << daemon->err();
  EXPECT_NE(daemon->err().find("Invalid option"), std::string::npos);
  auto peer = bed.entity(EID_TOOL_FIRST + 5);
  EXPECT_EQ(peer->request(EID_AZOZINTUUPNP, ORV_MSG_SET_LOG_LEVEL, LOG_LEVEL_NOTICE), ORVRET_SUCCESS);
  EXPECT_EQ(peer->request(EID_AZOZINTUUPNP, ORV_MSG_SET_LOG_DESTINATION, LOG_DEST_STDERR), ORVRET_SUCCESS);
  EXPECT_TRUE(daemon->waitForOutput("got set log destination to 1"));
  EXPECT_NE(peer->request(EID_AZOZINTUUPNP, ORV_MSG_SET_LOG_DESTINATION, 77), ORVRET_SUCCESS)
      << "an unknown destination is refused";
  daemon->kill(SIGTERM);
  EXPECT_EQ(daemon->wait(5000), 0);
  EXPECT_NE(daemon->out().find("azozintuupnp Received SIGTERM "), std::string::npos);
}

TEST(ZintuStartup, PidFileThatCannotBeWrittenEndsTheStart)
{
  TestBed bed;
  ASSERT_TRUE(bed.start()) << bed.pivdLog();
  // With a plain file in place of the directory, the pid file below it cannot be created, even by
  // root.
  ASSERT_EQ(sh("rm -rf " + bed.path("/var") + " && touch " + bed.path("/var")), 0);
  auto daemon = bed.run("azozintuupnp", {"-m", "0"});
  // An exit status keeps only its low eight bits, so 255 is also how -1 reads.
  EXPECT_EQ(daemon->wait(5000), 255);
  EXPECT_NE(daemon->out().find("error opening file /var/zintuupnp.pid "), std::string::npos);
  // Puts the directory back before the test bed is torn down.
  sh("rm -f " + bed.path("/var") + " && mkdir -p " + bed.path("/var"));
}

}  // namespace
