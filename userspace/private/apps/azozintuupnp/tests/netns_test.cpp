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
         "USN: " + usn + "\r\n\r\n";
}

// Compared byte for byte with what the server recorded, so header order and the two spaces after
// User-Agent count.
std::string expectedGet(const std::string &ip)
{
  return "GET /desc.xml HTTP/1.1\r\nHost: " + ip +
         ":80\r\nConnection: Close\r\nUser-Agent:  AZO, Ubuntu/10.04, UPnP/1.0, MiniUPnPc/1.5\r\n\r\n";
}

// A UDP socket that sends to the SSDP group from one address.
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

bool sendTo(int s, const std::string &d)
{
  struct sockaddr_in g = {};
  g.sin_family = AF_INET;
  g.sin_port = htons(1900);
  inet_pton(AF_INET, "239.255.255.250", &g.sin_addr);
  return sendto(s, d.data(), d.size(), 0, (struct sockaddr *)&g, sizeof(g)) == (ssize_t)d.size();
}

class ZintuLan : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Skipping in SetUp also keeps the test body from running, so a machine without namespace
    // rights reports a skip and not a failure.
    if (!canUseNetns())
      GTEST_SKIP() << netnsSkipReason();
    ASSERT_TRUE(gw.ok() && box.ok());
    // A veth pair is the cable: lan1 ends in the gateway namespace and eth0 in the box namespace.
    ASSERT_EQ(sh("ip link add lan1 netns " + gw.name() + " type veth peer name eth0 netns " + box.name()), 0);
    // With snooping off the bridge floods multicast to its ports and does not depend on learned
    // group membership.
    ASSERT_EQ(gw.run("ip link add br0 type bridge mcast_snooping 0 && ip addr add 192.168.1.1/24 dev br0 && "
                     "ip link set lan1 master br0 && ip link set lan1 up && ip link set br0 up"), 0);
    // Two addresses on one interface let this namespace play two boxes; HttpServer tells them
    // apart by the address the client connected to.
    ASSERT_EQ(box.run("ip addr add 192.168.1.40/24 dev eth0 && ip addr add 192.168.1.41/24 dev eth0 && "
                      "ip link set eth0 up"), 0);
    ASSERT_TRUE(bed.start()) << bed.pivdLog();
  }
  // Members are destroyed in reverse order, so the test bed goes before the namespaces.
  NetNs gw{"zgw"}, box{"zbox"};
  TestBed bed;
};

TEST_F(ZintuLan, BoxRegisteredAfterOneAnnouncementAndFetchedOnce)
{
  int listenFd = -1, box1 = -1, box2 = -1, router = -1;
  // The sockets are made inside the box namespace and keep belonging to it, so the server thread
  // can later accept on them from the test's own namespace. The checks wait until the thread is
  // back.
  ASSERT_TRUE(inNs(box, [&] {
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
    box1 = ssdpSender("192.168.1.40");
    box2 = ssdpSender("192.168.1.41");
  }));
  ASSERT_TRUE(inNs(gw, [&] { router = ssdpSender("192.168.1.1"); }));
  ASSERT_GE(listenFd, 0);
  ASSERT_GE(box1, 0);
  ASSERT_GE(box2, 0);
  ASSERT_GE(router, 0);
  // The server now owns listenFd, which is why the closing loop at the end leaves it out.
  HttpServer server(listenFd);
  ASSERT_TRUE(server.ok());
  // Only the model text differs between the two descriptions: the first box is to be registered,
  // the second fetched but refused.
  server.setResponseFor("192.168.1.40", HttpServer::withContentLength(HttpServer::description("AZO+HD")));
  server.setResponseFor("192.168.1.41", HttpServer::withContentLength(HttpServer::description("AZO+SD")));

  auto daemon = bed.run("azozintuupnp", {"-m", "0"}, &gw);
  // Announcements sent before the daemon has joined the group would be lost, so nothing is sent
  // until it reports the membership.
  ASSERT_TRUE(daemon->waitForOutput(" MUlticase Member ship added ")) << daemon->out() << daemon->err();
  EXPECT_EQ(readFile(bed.path("/var/zintuupnp.pid")), std::to_string(daemon->pid()) + "\n");
  auto peer = bed.entity(EID_TOOL_FIRST + 5);
  ASSERT_EQ(peer->request(EID_AZOZINTUUPNP, ORV_MSG_SET_LOG_LEVEL, LOG_LEVEL_DEBUG), ORVRET_SUCCESS);

  // The router's own announcements are dropped before parsing.
  ASSERT_TRUE(sendTo(router, notify("192.168.1.1", kOtherUsn)));
  ASSERT_TRUE(daemon->waitForOutput("Received SSDP messages from Router IP Ignoring them")) << daemon->err();

  ASSERT_TRUE(sendTo(box1, notify("192.168.1.40", kAzoUsn)));
  ASSERT_TRUE(eventually([&] { return bed.instances(MDMOID_AZO_ZINTU_DEVICE).size() == 1; })) << daemon->err();
  auto entry = bed.instances(MDMOID_AZO_ZINTU_DEVICE)[0];
  EXPECT_EQ(bed.getField(MDMOID_AZO_ZINTU_DEVICE, entry, "MACAddress"), "08:00:2b:34:c0:03");
  EXPECT_EQ(bed.getField(MDMOID_AZO_ZINTU_DEVICE, entry, "IPAddress"), "192.168.1.40");
  EXPECT_EQ(bed.getField(MDMOID_AZO_ZINTU_DEVICE, entry, "source"), "UPNP");
  EXPECT_EQ(bed.getField(MDMOID_AZO_ZINTU_DEVICE, entry, "zintuModel"), "1");
  // The whole list is compared, so this checks the request text and also that there was exactly
  // one.
  ASSERT_EQ(server.requestsTo("192.168.1.40"), std::vector<std::string>{expectedGet("192.168.1.40")});

  // A registered box is not fetched again; datagrams are handled in order, so once the other
  // box's request arrives the repeat has been handled.
  ASSERT_TRUE(sendTo(box1, notify("192.168.1.40", kAzoUsn)));
  ASSERT_TRUE(sendTo(box2, notify("192.168.1.41", kOtherUsn)));
  ASSERT_TRUE(eventually([&] { return server.requestsTo("192.168.1.41").size() == 1; })) << daemon->err();
  // Another model is not registered, and is asked again at its next announcement.
  ASSERT_TRUE(sendTo(box2, notify("192.168.1.41", kOtherUsn)));
  ASSERT_TRUE(eventually([&] { return server.requestsTo("192.168.1.41").size() == 2; })) << daemon->err();
  EXPECT_EQ(server.requestsTo("192.168.1.41")[1], expectedGet("192.168.1.41"));
  // Still one, although the box announced itself twice: the repeat was answered from the registry.
  EXPECT_EQ(server.requestsTo("192.168.1.40").size(), 1u);
  EXPECT_EQ(bed.instances(MDMOID_AZO_ZINTU_DEVICE).size(), 1u);
  EXPECT_TRUE(daemon->waitForOutput(" It is  not AZO+HD Device "));

  // The registered box's traffic is counted while it is connected.
  ASSERT_TRUE(writeFile(bed.path("/var/fcctl_flows"), "192.168.1.40 760 1032080 4 360\n"));
  ASSERT_TRUE(eventually([&] { return bed.getField(MDMOID_AZO_ZINTU_DEVICE, entry, "txPackets") == "760"; }, 12000))
      << daemon->err();

  // Only pivd is stopped here; the daemon has to notice that by itself and exit with 0.
  bed.stop();
  EXPECT_EQ(daemon->wait(5000), 0);
  EXPECT_NE(daemon->err().find("detected exit of pivd, we also exit"), std::string::npos);
  for (int fd : {box1, box2, router})
    close(fd);
}

TEST(ZintuStartup, WithoutRouterAddressTheBusIsStillServed)
{
  TestBed bed;
  ASSERT_TRUE(bed.start()) << bed.pivdLog();
  // Pointing the LAN entry at br1 leaves the daemon without a router address. No namespace is
  // used, so this test also runs where the ones above are skipped.
  ASSERT_EQ(bed.setField(MDMOID_LAN_IP_INTF, iid({1, 1}), "X_QUORIN_IfName", "br1"), ORVRET_SUCCESS);
  // The unknown option -x must be reported without ending the start.
  auto daemon = bed.run("azozintuupnp", {"-m", "0", "-x"});
  ASSERT_TRUE(daemon->waitForOutput(" AZO ZINTU Listener : Cant get Router IP address")) << daemon->err();
  EXPECT_NE(daemon->err().find("Invalid option"), std::string::npos);
  auto peer = bed.entity(EID_TOOL_FIRST + 5);
  // Both requests must succeed although no router address was found, which shows that the message
  // loop is running.
  EXPECT_EQ(peer->request(EID_AZOZINTUUPNP, ORV_MSG_SET_LOG_LEVEL, LOG_LEVEL_NOTICE), ORVRET_SUCCESS);
  EXPECT_EQ(peer->request(EID_AZOZINTUUPNP, ORV_MSG_SET_LOG_DESTINATION, LOG_DEST_STDERR), ORVRET_SUCCESS);
  EXPECT_TRUE(daemon->waitForOutput("got set log destination to 1"));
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
