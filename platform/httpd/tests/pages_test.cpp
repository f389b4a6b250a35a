// Which request gets which page, and what a page may never show.
#include "httpd.h"

#include <gtest/gtest.h>

using namespace httpd;

namespace {

Snapshot sample()
{
  Snapshot s;
  s.ok = true;
  s.nowSec = 1000;
  s.wan.state = 1;
  s.wan.stateSinceSec = 1000 - 3725;
  s.wan.connectionType = 2;
  s.wan.mode = 3;
  s.wan.ifName = "eth3";
  s.wan.status = "Connected";
  s.wan.address = "10.77.0.5";
  s.wan.mask = "255.255.255.0";
  s.wan.router = "10.77.0.1";
  s.wan.dns = "10.77.0.1,0.0.0.0";
  Host pc;
  pc.name = "pc<script>alert(1)</script>";
  pc.mac = "02:00:00:00:00:02";
  pc.ipv4 = "192.168.1.20";
  pc.interfaceType = "Ethernet";
  pc.port = "eth2";
  pc.source = "DHCP";
  pc.active = true;
  Host stb = pc;
  stb.name = "AZO+HD";
  stb.mac = "02:00:00:00:00:01";
  stb.setTopBox = true;
  s.hosts = {pc, stb};
  Box box;
  box.mac = stb.mac;
  box.ipv4 = "192.168.1.21";
  box.byDhcp = box.byUpnp = true;
  box.txPackets = 76000;
  box.txBytes = 103208000;
  box.rxPackets = 400;
  box.rxBytes = 36000;
  s.boxes = {box};
  s.groups = {{"eth1", "232.1.1.1", "10.77.0.9", false}, {"eth1", "239.1.1.2", "", false}};
  for (int h = 0; h < 3; h++) {
    Counters c;
    c.timeStamp = "2026-12-18 0" + std::to_string(h) + ":00";
    c.cpu = 10u + (uint32_t)h;
    c.freeMem = 5000;
    s.hourly.push_back(c);
  }
  s.firmware.model = "AZO-GW";
  s.firmware.softwareVersion = "1.0.0";
  return s;
}

bool has(const Response &r, const std::string &text) { return r.body.find(text) != std::string::npos; }

}  // namespace

TEST(Pages, StatusPageShowsEverySectionAndEscapesWhatDevicesSend)
{
  bool cont;
  Response r = route(Listener::Status, "GET", "/", sample(), &cont);
  EXPECT_EQ(r.status, 200u);
  for (const char *t :
       {"Gateway status", "connected</span> for at least 1 h 2 min", "Ethernet WAN", "automatic",
        "10.77.0.5 / 255.255.255.0", "<td>10.77.0.1</td>", "AZO+HD", "set-top box", "232.1.1.1", "10.77.0.9",
        "239.1.1.2</td><td>any", "<svg",
        "<td>192.168.1.21</td><td>DHCP, SSDP</td><td>76000 packets, 103.2 MB</td><td>400 packets, 36.0 kB</td>",
        "CPU load, hourly", "no records yet", "1.0.0"})
    EXPECT_TRUE(has(r, t)) << t;
  EXPECT_FALSE(has(r, "0.0.0.0")) << "an unset DNS server is not shown";
  EXPECT_FALSE(has(r, "<script>"));
  EXPECT_TRUE(has(r, "pc&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_FALSE(has(r, "<form")) << "the status page changes nothing";
}

TEST(Pages, RequestsThatGetErrors)
{
  // allow is filled in for the 405 rows alone. The redirect listener also accepts POST, which
  // /continue needs, while the status listener refuses POST even on that path.
  struct Case {
    Listener where;
    const char *method, *path;
    unsigned status;
    const char *allow;
  } cases[] = {
      {Listener::Status, "GET", "/", 200, ""},
      {Listener::Status, "HEAD", "/status", 200, ""},
      {Listener::Status, "GET", "/../../etc/passwd", 404, ""},
      {Listener::Status, "GET", "/favicon.ico", 204, ""},
      {Listener::Status, "POST", "/", 405, "GET, HEAD"},
      {Listener::Status, "DELETE", "/", 405, "GET, HEAD"},
      {Listener::Status, "POST", "/continue", 405, "GET, HEAD"},
      {Listener::Redirect, "GET", "/any/page.html", 200, ""},
      {Listener::Redirect, "PUT", "/", 405, "GET, HEAD, POST"},
  };
  for (const Case &c : cases) {
    // cont starts uninitialised, so route() has to write it for refused requests too.
    bool cont;
    Response r = route(c.where, c.method, c.path, sample(), &cont);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.allow, c.allow) << c.method << " " << c.path;
    EXPECT_FALSE(cont);
  }
  // ok is not set on this snapshot, and that alone must turn a valid request into a 503.
  Snapshot down;
  bool cont;
  EXPECT_EQ(route(Listener::Status, "GET", "/", down, &cont).status, 503u) << "no data model";
}

TEST(Pages, TheMostImportantRedirectionWins)
{
  struct Case {
    bool wanDown, upgrade, first;
    const char *page;
  } cases[] = {
      {true, false, false, "The Internet connection is down"},
      {false, false, true, "Welcome"},
      {true, false, true, "The Internet connection is down"},
      {false, true, false, "being upgraded"},
      {true, true, true, "being upgraded"},
      {false, false, false, "Nothing to show"},
  };
  for (const Case &c : cases) {
    Snapshot s = sample();
    s.wan.state = 3;
    s.wan.stateSinceSec = 1000 - 75;
    s.wan.sinceKnown = true;
    s.kindWanDown = c.wanDown;
    s.kindUpgrade = c.upgrade;
    s.kindFirst = c.first;
    bool cont;
    Response r = route(Listener::Redirect, "GET", "/", s, &cont);
    EXPECT_TRUE(has(r, c.page)) << c.page;
    if (c.wanDown && !c.upgrade) {
      EXPECT_TRUE(has(r, "disconnected for 1 min 15 s"));
    }
  }
}

TEST(Pages, ContinueEndsOnlyAFirstConnectionThatIsConnected)
{
  Snapshot s = sample();
  s.kindFirst = true;
  bool cont;
  route(Listener::Redirect, "POST", "/continue", s, &cont);
  EXPECT_TRUE(cont);
  // Now WAN down outranks the first connection, so the same POST must not continue. cont is still
  // true from the call before, which shows that route() clears it.
  s.kindWanDown = true;
  Response r = route(Listener::Redirect, "POST", "/continue", s, &cont);
  EXPECT_FALSE(cont);
  EXPECT_TRUE(has(r, "The Internet connection is down"));
  s.kindWanDown = false;
  s.kindFirst = false;
  route(Listener::Redirect, "POST", "/continue", s, &cont);
  EXPECT_FALSE(cont);
}

TEST(Pages, AStateIsTimedFromAChangeTheServerSaw)
{
  StateClock c;
  c.see(1, 100);
  EXPECT_EQ(c.since(), 100u);
  EXPECT_FALSE(c.known()) << "there before the server: only a lower bound";
  // Seeing state 1 again at 160 must not move the start from 100; the change to 3 at 170 does, and
  // makes the start known.
  c.see(1, 160);
  EXPECT_EQ(c.since(), 100u) << "the same state keeps its start";
  c.see(3, 170);
  EXPECT_EQ(c.since(), 170u);
  EXPECT_TRUE(c.known());
}

TEST(Pages, FirmwareRowsSayWhatTheRecordKnows)
{
  Snapshot s = sample();
  s.firmware.fvcName = "AZO-GW-16_2.0.0.img";
  bool cont;
  Response r = route(Listener::Status, "GET", "/", s, &cont);
  EXPECT_TRUE(has(r, "<th>Running image</th><td>AZO-GW-16_2.0.0.img</td>"));
  EXPECT_TRUE(has(r, "<th>Upgrade</th><td>none pending</td>"));
  // The running image stays the same; the flag changes what the upgrade row says.
  s.firmware.upgradePerformed = true;
  r = route(Listener::Status, "GET", "/", s, &cont);
  EXPECT_TRUE(has(r, "new image written, completed at the next start"));
}
