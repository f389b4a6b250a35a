// What a person on the LAN sees, in a real browser (headless Chromium) in the LAN host's
// namespace: the WAN-down page for any address, then the status page with the lease and the
// LAN's devices; the screenshot lands in the build folder (status-page.png).
#include "lan.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

using namespace orvtest;

namespace {

// Returns the first name found, or an empty string, which the test takes as the reason to skip.
// Distributions differ in what they call the program.
std::string chromium()
{
  for (const char *c : {"chromium", "chromium-browser"})
    if (haveProgram(c))
      return c;
  return "";
}

// The page's DOM after it loaded, as the browser built it.
std::string dom(Lan &lan, const TempDir &profile, const std::string &url)
{
  std::string out;
  // The temporary profile serves as home and data folder, so no earlier session or cache can
  // affect the result. Error output is dropped to leave only the DOM in the string, and the
  // timeout ends a browser that hangs. The address sits in single quotes for the shell and must
  // not contain one.
  lan.pc.run("HOME=" + profile.path() + " timeout 60 " + chromium() + " --headless --no-sandbox --disable-gpu " +
                 "--no-first-run --user-data-dir=" + profile.path() + " --dump-dom '" + url + "' 2>/dev/null",
             &out);
  return out;
}

// Adds one host as a DHCP client on an Ethernet port. A failed ASSERT leaves only this function,
// so the test itself goes on and fails later at the missing name.
void addHost(Lan &lan, const char *name, const char *mac, const char *ip, const char *port)
{
  // addInstance receives this stack and the fields are then set through it, so the instance has to
  // be added first.
  InstanceIdStack i = iid({1});
  ASSERT_EQ(lan.bed.addInstance(MDMOID_LAN_HOST_ENTRY, i), ORVRET_SUCCESS);
  lan.bed.setField(MDMOID_LAN_HOST_ENTRY, i, "hostName", name);
  lan.bed.setField(MDMOID_LAN_HOST_ENTRY, i, "MACAddress", mac);
  lan.bed.setField(MDMOID_LAN_HOST_ENTRY, i, "IPAddress", ip);
  lan.bed.setField(MDMOID_LAN_HOST_ENTRY, i, "interfaceType", "Ethernet");
  lan.bed.setField(MDMOID_LAN_HOST_ENTRY, i, "layer2Interface", port);
  lan.bed.setField(MDMOID_LAN_HOST_ENTRY, i, "addressSource", "DHCP");
  lan.bed.setField(MDMOID_LAN_HOST_ENTRY, i, "active", "1");
}

}  // namespace

TEST(Browser, WanDownPageForAnyAddressThenTheStatusPage)
{
  if (!canUseNetns())
    GTEST_SKIP() << netnsSkipReason();
  if (chromium().empty() || !haveProgram("iptables"))
    GTEST_SKIP() << "needs Debian's chromium and iptables";
  Lan lan;
  ASSERT_TRUE(lan.up());
  TempDir profile("orvchrome");
  ASSERT_EQ(lan.bed.setField(MDMOID_AZO_HIJACK, iid(), "kind1", "1"), ORVRET_SUCCESS);
  ASSERT_EQ(lan.bed.setField(MDMOID_AZO_SELF_HEAL, iid(), "currentState", "3"), ORVRET_SUCCESS);
  ASSERT_TRUE(lan.start());
  std::string d = dom(lan, profile, "http://203.0.113.7/news/today.html");
  EXPECT_NE(d.find("The Internet connection is down"), std::string::npos) << d.substr(0, 400);

  // The WAN is back: connected, a lease, two devices on the LAN, one a set-top box.
  lan.kind(AZO_HIJACK_WAN_DOWN, false);
  lan.bed.setField(MDMOID_AZO_SELF_HEAL, iid(), "currentState", "1");
  lan.bed.setField(MDMOID_AZO_SELF_HEAL, iid(), "connectionType", "2");
  for (int h = 0; h < 24; h++) {
    InstanceIdStack rec = iid();
    ASSERT_EQ(lan.bed.addInstance(MDMOID_AZO_HOURLY_COUNTERS, rec), ORVRET_SUCCESS);
    char stamp[32];
    snprintf(stamp, sizeof stamp, "18/12/2026 %02d:00", h);
    lan.bed.setField(MDMOID_AZO_HOURLY_COUNTERS, rec, "timeStamp", stamp);
    lan.bed.setField(MDMOID_AZO_HOURLY_COUNTERS, rec, "CPUUtilization", std::to_string(5 + (h * 7) % 30));
    lan.bed.setField(MDMOID_AZO_HOURLY_COUNTERS, rec, "FreeMemory", std::to_string(61000 - h * 120));
    lan.bed.setField(MDMOID_AZO_HOURLY_COUNTERS, rec, "bearerDownstream", std::to_string(48000 + (h % 5) * 900));
    lan.bed.setField(MDMOID_AZO_HOURLY_COUNTERS, rec, "bearerUpstream", std::to_string(9000 + (h % 3) * 300));
    lan.bed.setField(MDMOID_AZO_HOURLY_COUNTERS, rec, "WifiRxErr", std::to_string(h % 4));
  }
  InstanceIdStack wan = iid({2, 1, 1});
  lan.bed.setField(MDMOID_WAN_IP_CONN, wan, "connectionStatus", "Connected");
  lan.bed.setField(MDMOID_WAN_IP_CONN, wan, "externalIPAddress", "10.0.1.123");
  lan.bed.setField(MDMOID_WAN_IP_CONN, wan, "subnetMask", "255.255.255.0");
  lan.bed.setField(MDMOID_WAN_IP_CONN, wan, "defaultGateway", "10.0.1.1");
  lan.bed.setField(MDMOID_WAN_IP_CONN, wan, "DNSServers", "10.0.1.1");
  addHost(lan, "orv-pc", "02:00:00:00:00:20", "192.168.1.20", "eth2");
  addHost(lan, "AZO+HD", "02:00:00:00:00:b1", "192.168.1.30", "eth1");
  InstanceIdStack box = iid();
  ASSERT_EQ(lan.bed.addInstance(MDMOID_AZO_ZINTU_DEVICE, box), ORVRET_SUCCESS);
  lan.bed.setField(MDMOID_AZO_ZINTU_DEVICE, box, "MACAddress", "02:00:00:00:00:b1");
  sleepMs(1100);  // the page server reads the data model at most once a second
  d = dom(lan, profile, "http://192.168.1.1/");
  for (const char *t : {"Gateway status", "connected", "10.0.1.123", "orv-pc", "AZO+HD", "set-top box"})
    EXPECT_NE(d.find(t), std::string::npos) << t;

  const char *buildDir = getenv("ORV_BUILD_DIR");
  std::string shot = std::string(buildDir ? buildDir : "/tmp") + "/status-page.png";
  lan.pc.run("HOME=" + profile.path() + " timeout 60 " + chromium() + " --headless --no-sandbox --disable-gpu " +
             "--no-first-run --hide-scrollbars --user-data-dir=" + profile.path() + " --window-size=1000,1500 " +
             "--screenshot=" + shot + " http://192.168.1.1/ >/dev/null 2>&1");
  EXPECT_GT(readFile(shot).size(), 10000u) << shot;
}
