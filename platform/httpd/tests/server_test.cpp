// The page server in a gateway namespace, asked by a LAN host: the redirection's rules and
// pages, the status page, hostile requests and a burst of connections.
#include "lan.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <thread>

using namespace orvtest;

TEST(PageServer, RedirectionPagesFollowTheKindsAndTheRulesGoWithTheServer)
{
  if (std::string why = netnsSkipReason({"iptables", "curl"}); !why.empty())
    GTEST_SKIP() << why;
  Lan lan;
  ASSERT_TRUE(lan.up());
  // Set before the server starts: it applies the record at its start.
  ASSERT_EQ(lan.bed.setField(MDMOID_AZO_HIJACK, iid(), "kind1", "1"), ORVRET_SUCCESS);
  ASSERT_EQ(lan.bed.setField(MDMOID_AZO_SELF_HEAL, iid(), "currentState", "3"), ORVRET_SUCCESS);
  lan.server = lan.bed.run("orvhttpd", {"-v", "1"}, &lan.gw);
  ASSERT_TRUE(eventually([&] { return lan.nat().find("ORV_HIJACK") != std::string::npos; }));
  // Any address on port 80, the gateway's own too, gets the WAN-down page.
  std::string r = lan.fetch("http://203.0.113.7/some/page");
  EXPECT_EQ(r.find("200 "), 0u) << r;
  EXPECT_NE(r.find("The Internet connection is down"), std::string::npos) << r;
  EXPECT_NE(lan.fetch("http://192.168.1.1/").find("The Internet connection is down"), std::string::npos);

  // Connected, first connection: the welcome page, until the person continues.
  lan.kind(AZO_HIJACK_FIRST_CONNECTION, true);
  lan.kind(AZO_HIJACK_WAN_DOWN, false);
  ASSERT_EQ(lan.bed.setField(MDMOID_AZO_SELF_HEAL, iid(), "firstConnection", "1"), ORVRET_SUCCESS);
  sleepMs(1100);  // the server reads the data model at most once a second
  EXPECT_NE(lan.fetch("http://203.0.113.7/").find("Welcome"), std::string::npos);
  r = lan.fetch("http://203.0.113.7/continue", "-X POST");
  EXPECT_EQ(r.find("200 "), 0u) << r << lan.server->err();
  // Carried out once the answer has gone.
  EXPECT_TRUE(eventually([&] { return lan.nat().find("ORV_HIJACK") == std::string::npos; })) << lan.nat();
  EXPECT_EQ(lan.bed.getField(MDMOID_AZO_SELF_HEAL, iid(), "firstConnection"), "2");
  EXPECT_EQ(lan.bed.getField(MDMOID_AZO_HIJACK, iid(), "kind8"), "0");
  // Not redirected any more: the gateway's address is the status page again.
  EXPECT_NE(lan.fetch("http://192.168.1.1/").find("Gateway status"), std::string::npos);

  lan.kind(AZO_HIJACK_UPGRADE, true);
  sleepMs(1100);
  EXPECT_NE(lan.fetch("http://203.0.113.7/").find("being upgraded"), std::string::npos);
  lan.server->stop();
  EXPECT_EQ(lan.nat().find("ORV_HIJACK"), std::string::npos) << "no rule outlives the page server";
  EXPECT_NE(access(lan.bed.path("/var/orv/hijack.conf").c_str(), F_OK), 0);
}

TEST(PageServer, HostileRequestsGetErrorsAndABurstDoesNotStallTheGateway)
{
  if (std::string why = netnsSkipReason({"curl"}); !why.empty())
    GTEST_SKIP() << why;
  Lan lan;
  ASSERT_TRUE(lan.up());
  ASSERT_TRUE(lan.start());
  std::string longUrl = "http://192.168.1.1/" + std::string(20000, 'a');
  std::string r = lan.fetch(longUrl);
  EXPECT_EQ(r.substr(0, 1), "4") << r.substr(0, 80);
  EXPECT_EQ(lan.fetch("http://192.168.1.1/", "-X BREW").substr(0, 4), "405 ");
  EXPECT_EQ(lan.fetch("http://192.168.1.1/", "-X POST -d x=1").substr(0, 4), "405 ");
  EXPECT_EQ(lan.fetch("http://192.168.1.1/nothing").substr(0, 4), "404 ");

  // 200 requests from the LAN host, as many at once as one host may hold; pivd keeps answering
  // meanwhile.
  std::string urls;
  for (int i = 0; i < 200; i++)
    urls += " -o /dev/null http://192.168.1.1/?n=" + std::to_string(i);
  std::string out;
  std::thread loader([&] {
    lan.pc.run("curl -s --no-progress-meter -m 30 --parallel --parallel-max 16 -w '%{http_code}\\n'" + urls, &out);
  });
  for (int i = 0; i < 20; i++)
    EXPECT_EQ(lan.bed.getField(MDMOID_IGD_DEVICE_INFO, iid(), "modelName"), "AZO-GW");
  loader.join();
  int ok = 0;
  for (size_t p = out.find("200\n"); p != std::string::npos; p = out.find("200\n", p + 1))
    ok++;
  EXPECT_EQ(ok, 200) << out.substr(0, 400);
  EXPECT_EQ(lan.fetch("http://192.168.1.1/").substr(0, 4), "200 ");

  // On the bus: a log destination is applied, or refused when there is none of it (never
  // reported as set while the lines go on where they went); other requests are still answered.
  auto tool = lan.bed.entity(EID_TOOL_FIRST + 40);
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->request(EID_HTTPD, ORV_MSG_SET_LOG_DESTINATION, 77), ORVRET_INVALID_ARGUMENTS);
  ASSERT_EQ(sh("mkdir -p " + lan.bed.path("/var/log")), 0);
  EXPECT_EQ(tool->request(EID_HTTPD, ORV_MSG_SET_LOG_DESTINATION, LOG_DEST_TELNET), ORVRET_SUCCESS);
  EXPECT_EQ(access(lan.bed.path(ORV_LOG_FILE).c_str(), F_OK), 0);
  EXPECT_EQ(tool->request(EID_HTTPD, 0x20007001), ORVRET_SUCCESS);
  EXPECT_EQ(tool->request(EID_HTTPD, ORV_MSG_TERMINATE), ORVRET_SUCCESS);
  EXPECT_TRUE(eventually([&] { return !lan.server->running(); }));
}

TEST(PageServer, AStateIsTimedFromItsChangeAndEachHostGetsItsBridgePort)
{
  if (std::string why = netnsSkipReason({"curl"}); !why.empty())
    GTEST_SKIP() << why;
  Lan lan;
  ASSERT_TRUE(lan.up());
  ASSERT_EQ(lan.bed.setField(MDMOID_AZO_SELF_HEAL, iid(), "currentState", "1"), ORVRET_SUCCESS);
  // The host table names no port; the bridge knows it once the PC has talked.
  std::string mac;
  lan.pc.run("cat /sys/class/net/eth0/address", &mac);
  mac = mac.substr(0, 17);
  for (char &c : mac)
    c = (char)toupper((unsigned char)c);
  // Its IPv6 address has a row of its own, first here, the MAC in the other case.
  InstanceIdStack h6 = iid({1});
  ASSERT_EQ(lan.bed.addInstance(MDMOID_LAN_HOST_ENTRY, h6), ORVRET_SUCCESS);
  std::string lower = mac;
  for (char &c : lower)
    c = (char)tolower((unsigned char)c);
  lan.bed.setField(MDMOID_LAN_HOST_ENTRY, h6, "hostName", "pc");
  lan.bed.setField(MDMOID_LAN_HOST_ENTRY, h6, "MACAddress", lower);
  lan.bed.setField(MDMOID_LAN_HOST_ENTRY, h6, "IPAddress", "fd00:1::20");
  lan.bed.setField(MDMOID_LAN_HOST_ENTRY, h6, "active", "1");
  InstanceIdStack h = iid({1});
  ASSERT_EQ(lan.bed.addInstance(MDMOID_LAN_HOST_ENTRY, h), ORVRET_SUCCESS);
  lan.bed.setField(MDMOID_LAN_HOST_ENTRY, h, "hostName", "pc");
  lan.bed.setField(MDMOID_LAN_HOST_ENTRY, h, "MACAddress", mac);
  lan.bed.setField(MDMOID_LAN_HOST_ENTRY, h, "IPAddress", "192.168.1.20");
  lan.bed.setField(MDMOID_LAN_HOST_ENTRY, h, "interfaceType", "Ethernet");
  lan.bed.setField(MDMOID_LAN_HOST_ENTRY, h, "active", "1");
  // A group in the bridge's database, on the PC's port.
  ASSERT_EQ(0, lan.gw.run("ip link set br0 type bridge mcast_snooping 1 && "
                          "bridge mdb add dev br0 port eth2 grp 239.9.9.9 permanent"));
  ASSERT_TRUE(lan.start());
  // Connected before the page server started: how long is not known.
  std::string r = lan.fetch("http://192.168.1.1/");
  EXPECT_NE(r.find("<td>eth2</td><td>239.9.9.9</td>"), std::string::npos) << r;
  EXPECT_NE(r.find("connected</span> for at least"), std::string::npos) << r.substr(0, 1200);
  // One row for the device, with both of its addresses.
  EXPECT_NE(r.find("<td>192.168.1.20</td><td>fd00:1::20</td><td>eth2</td>"), std::string::npos) << r.substr(0, 2000);
  EXPECT_EQ(r.find("<td>fd00:1::20</td><td>-</td>"), std::string::npos) << r.substr(0, 2000);

  // Down while nobody asks: the page still says since when.
  ASSERT_EQ(lan.bed.setField(MDMOID_AZO_SELF_HEAL, iid(), "currentState", "3"), ORVRET_SUCCESS);
  sleepMs(3500);
  r = lan.fetch("http://192.168.1.1/");
  size_t at = r.find("disconnected</span> for ");
  ASSERT_NE(at, std::string::npos) << r.substr(0, 1200);
  EXPECT_GE(atoi(r.c_str() + at + strlen("disconnected</span> for ")), 2) << r.substr(at, 60);
}

TEST(PageServer, AKindSwitchedOnAsThePageServerStopsLeavesNoRule)
{
  if (std::string why = netnsSkipReason({"iptables", "curl"}); !why.empty())
    GTEST_SKIP() << why;
  Lan lan;
  ASSERT_TRUE(lan.up());
  ASSERT_TRUE(lan.start());
  lan.kind(AZO_HIJACK_FIRST_CONNECTION, true);
  ASSERT_NE(lan.nat().find("ORV_HIJACK"), std::string::npos);
  // A daemon holds the lock and switches a kind on and off while the page server is on its way
  // out; it ends with the kind on.
  ASSERT_EQ(lan.bed.withLock([&] {
    lan.server->kill(SIGTERM);
    for (int i = 0; i < 40; i++)
      lan.kind(AZO_HIJACK_WAN_DOWN, i % 2 == 1);
  }),
            ORVRET_SUCCESS);
  EXPECT_EQ(lan.server->wait(10000), 0);
  EXPECT_EQ(lan.nat().find("ORV_HIJACK"), std::string::npos) << lan.nat();
  EXPECT_NE(access(lan.bed.path("/var/orv/hijack.conf").c_str(), F_OK), 0);
}

TEST(PageServer, RequestsBetweenLanHostsAreNotRedirected)
{
  if (std::string why = netnsSkipReason({"iptables", "curl", "python3"}); !why.empty())
    GTEST_SKIP() << why;
  Lan lan;
  ASSERT_TRUE(lan.up());
  // A second LAN host with a web server of its own (a printer, a NAS) behind the same bridge.
  NetNs nas("htn");
  ASSERT_TRUE(nas.ok());
  ASSERT_EQ(sh("ip link add eth3 netns " + lan.gw.name() + " type veth peer name eth0 netns " + nas.name()), 0);
  ASSERT_EQ(lan.gw.run("ip link set eth3 master br0 && ip link set eth3 up"), 0);
  ASSERT_EQ(nas.run("ip addr add 192.168.1.30/24 dev eth0 && ip link set eth0 up"), 0);
  TempDir www("htnwww");
  ASSERT_TRUE(writeFile(www.file("index.html"), "the NAS's own page\n"));
  Process web;
  ASSERT_TRUE(web.start({"/usr/sbin/ip", "netns", "exec", nas.name(), "python3", "-m", "http.server", "-d", www.path(),
                         "-b", "192.168.1.30", "80"}));
  ASSERT_TRUE(eventually([&] {
    return lan.fetch("http://192.168.1.30/").find("the NAS's own page") != std::string::npos;
  }));

  ASSERT_EQ(lan.bed.setField(MDMOID_AZO_HIJACK, iid(), "kind1", "1"), ORVRET_SUCCESS);
  ASSERT_EQ(lan.bed.setField(MDMOID_AZO_SELF_HEAL, iid(), "currentState", "3"), ORVRET_SUCCESS);
  ASSERT_TRUE(lan.start());
  ASSERT_TRUE(eventually([&] { return lan.nat().find("ORV_HIJACK") != std::string::npos; }));
  EXPECT_NE(lan.fetch("http://203.0.113.7/").find("The Internet connection is down"), std::string::npos);
  EXPECT_NE(lan.fetch("http://192.168.1.1/").find("The Internet connection is down"), std::string::npos);
  std::string r = lan.fetch("http://192.168.1.30/");
  EXPECT_NE(r.find("the NAS's own page"), std::string::npos) << r.substr(0, 300) << "\n" << lan.nat();
  web.stop();
}

// Two LAN addresses each open 250 requests and trickle one header line every 2 s: each may hold
// only a few connections, each request is shut once it has not arrived whole in time, and a
// third host is served meanwhile.
TEST(PageServer, SlowClientsCannotLockOtherHostsOut)
{
  if (std::string why = netnsSkipReason({"curl", "python3"}); !why.empty())
    GTEST_SKIP() << why;
  Lan lan;
  ASSERT_TRUE(lan.up());
  ASSERT_TRUE(lan.start());
  ASSERT_EQ(lan.pc.run("ip addr add 192.168.1.21/24 dev eth0 && ip addr add 192.168.1.22/24 dev eth0"), 0);
  std::string script = lan.bed.root() + "/slow.py";
  ASSERT_TRUE(writeFile(script, R"(
import socket, sys, time
src, port, n, secs, mark = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
socks = []
for i in range(n):
    s = socket.socket()
    s.settimeout(2)
    s.bind((src, 0))
    try:
        s.connect(("192.168.1.1", port))
        s.sendall(b"GET / HTTP/1.1\r\nHost: gw\r\n")
        socks.append(s)
    except OSError:
        s.close()
print("connected", len(socks), flush=True)
open(mark, "w").close()
shut = 0
end = time.monotonic() + secs
while socks and time.monotonic() < end:
    time.sleep(2)
    for s in list(socks):
        try:
            s.sendall(b"X-Slow: 1\r\n")
            s.setblocking(False)
            if s.recv(4096) == b"":
                raise OSError()
            s.setblocking(True)
        except BlockingIOError:
            s.setblocking(True)
        except OSError:
            socks.remove(s)
            s.close()
            shut += 1
print("shut", shut, "open", len(socks), flush=True)
)"));
  std::string outA, outB, outC;
  auto slow = [&](const char *src, unsigned port, std::string *out) {
    std::string mark = lan.bed.root() + "/slow." + src + "." + std::to_string(port);
    lan.pc.run("python3 " + script + " " + src + " " + std::to_string(port) + " 250 60 " + mark, out);
  };
  std::thread a(slow, "192.168.1.20", 80, &outA), b(slow, "192.168.1.21", 80, &outB),
      c(slow, "192.168.1.21", 8081, &outC);
  // The third host is served while the two trickle.
  bool connected = eventually(
      [&] {
        return access((lan.bed.root() + "/slow.192.168.1.20.80").c_str(), F_OK) == 0 &&
               access((lan.bed.root() + "/slow.192.168.1.21.80").c_str(), F_OK) == 0 &&
               access((lan.bed.root() + "/slow.192.168.1.21.8081").c_str(), F_OK) == 0;
      },
      60000);
  std::string got;
  lan.pc.run("curl -s -m 5 -o /dev/null -w '%{http_code}' --interface 192.168.1.22 http://192.168.1.1/", &got);
  a.join();
  b.join();
  c.join();
  EXPECT_TRUE(connected);
  EXPECT_EQ(got, "200");
  // Every trickled request was shut by the server long before the trickler gave up.
  for (const std::string *o : {&outA, &outB, &outC})
    EXPECT_NE(o->find(" open 0"), std::string::npos) << *o;
  EXPECT_TRUE(eventually([&] {
    return lan.server->err().find("closing a connection from 192.168.1.2") != std::string::npos;
  })) << lan.server->err().substr(0, 2000);
}
