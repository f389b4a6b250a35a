// The command table reached row by row, the identity commands' rules, the Wi-Fi and the DSL
// link commands, LEDs, GPIO lines, the LED walk and the button.
#include "factory.h"
#include "factory_bed.h"

#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace factorytest;
using orvtest::iid;

namespace {

// The wl tool's version text ends in a line feed of its own, and the reply adds one more, so an
// exact comparison has to include the blank line at the end.
const char kWlVersion[] = "wl0: version 7.14.164.303\n\n";

// compare clamps the length to what s holds, so an s shorter than p is simply unequal and nothing
// is read past its end.
bool startsWith(const std::string &s, const std::string &p) { return s.compare(0, p.size(), p) == 0; }

// Every word of the table, once, with the reply it gives on a fresh device.
TEST(FactoryCommands, EveryRowOfTheTableAnswers)
{
  FACTORY_NEEDS_NETNS();
  struct Row {
    const char *request;
    const char *reply;     // exact reply, or
    const char *prefix;    // the reply's beginning
    const char *waitFile;  // a file a background run writes first
  } rows[] = {
      {"REVOKE\n", "-1\n", nullptr, nullptr},
      {"GETSWV\n", "1.0.0\n", nullptr, nullptr},
      {"GETMNF\n", "Quorin\n", nullptr, nullptr},
      {"GETRHWV\n", "HW1.0\n", nullptr, nullptr},
      {"GETMDL\n", "default\n", nullptr, nullptr},
      {"SETMDL,M1\n", "0\n", nullptr, nullptr},
      {"GETHWV\n", "default\n", nullptr, nullptr},
      {"SETHWV,H1\n", "0\n", nullptr, nullptr},
      {"GETSERNUM\n", "FFFFFFFF\n", nullptr, nullptr},
      {"SETSERNUM,S1\n", "0\n", nullptr, nullptr},
      {"GETMAC\n", "000000000000\n", nullptr, nullptr},
      {"SETMAC,00D0F6A1B2C3\n", "0\n", nullptr, nullptr},
      {"GETADSLUSR\n", "default\n", nullptr, nullptr},
      {"SETADSLUSR,u1\n", "0\n", nullptr, nullptr},
      {"GETADSLPASS\n", "default\n", nullptr, nullptr},
      {"SETADSLPASS,p1\n", "0\n", nullptr, nullptr},
      {"GETWIFISSID\n", "default\n", nullptr, nullptr},
      {"SETWIFISSID,net1\n", "0\n", nullptr, nullptr},
      {"GETWIFIPASS\n", "default\n", nullptr, nullptr},
      {"SETWIFIPASS,key1\n", "0\n", nullptr, nullptr},
      {"GETWPSPIN\n", "12345670\n", nullptr, nullptr},
      {"SETWPSPIN,11112222\n", "0\n", nullptr, nullptr},
      {"SETBLD,b1\n", "0\n", nullptr, nullptr},
      {"GETBLD\n", "b1\n", nullptr, nullptr},
      {"SETUSR,u2\n", "0\n", nullptr, nullptr},
      {"GETUSR\n", "u2\n", nullptr, nullptr},
      {"SETPAS,p2\n", "0\n", nullptr, nullptr},
      {"GETPAS\n", "p2\n", nullptr, nullptr},
      {"TTCP,-t -s host\n", nullptr, "ttcp-t: buflen=8192", nullptr},
      {"THRGET\n", nullptr, "ttcp-t: buflen=8192", nullptr},
      {"READTHP\n", nullptr, "ttcp-t: buflen=8192", nullptr},
      {"EPITTCP,-t host\n", nullptr, "epi_ttcp: 33554432 bytes", nullptr},
      {"ADSLCTL,info --show\n", nullptr, "adslctl: ADSL driver and PHY status\nStatus: Showtime", nullptr},
      {"THRTRA,T,10.1.1.1\n", "0\n", nullptr, nullptr},
      {"THRREC,U\n", "0\n", nullptr, nullptr},
      {"WLINFR,1\n", "0\n", nullptr, nullptr},
      {"WLAPMD,1\n", "0\n", nullptr, nullptr},
      {"WLANTX,0\n", "0\n", nullptr, nullptr},
      {"WLANRX,3\n", "0\n", nullptr, nullptr},
      {"WLCHAN,6\n", "0\n", nullptr, nullptr},
      {"WLCHSP,36\n", "0\n", nullptr, nullptr},
      {"WLRATE,54\n", "0\n", nullptr, nullptr},
      {"WLPOWR,100\n", "0\n", nullptr, nullptr},
      {"WLRONF,ON\n", "0\n", nullptr, nullptr},
      {"WLBAND,0\n", "0\n", nullptr, nullptr},
      {"WLCNTY,GB\n", "0\n", nullptr, nullptr},
      {"WLSTAT\n", "120437,3,98112,7\n", nullptr, nullptr},
      {"WLDIRECT,ver\n", kWlVersion, nullptr, nullptr},
      {"WL,ver\n", kWlVersion, nullptr, nullptr},
      {"WLWCMD,ver\n", "0\n", nullptr, nullptr},
      {"WLRCMD\n", kWlVersion, nullptr, "/tmp/wlout.dat"},
      {"LEDONF,1,1\n", "0\n", nullptr, nullptr},
      {"LEDALL\n", "0\n", nullptr, nullptr},
      {"LEDNON\n", "0\n", nullptr, nullptr},
      {"SETALLLEDSON\n", "0\n", nullptr, nullptr},
      {"SETALLLEDSOFF\n", "0\n", nullptr, nullptr},
      {"SETLEDON,2\n", "0\n", nullptr, nullptr},
      {"SETLEDOFF,2\n", "0\n", nullptr, nullptr},
      {"SETGPIO,40,1\n", "0\n", nullptr, nullptr},
      {"LEDWLK\n", "0\n", nullptr, nullptr},
      {"LEDHLT\n", "0\n", nullptr, nullptr},
      {"LEDBTNMODEON\n", "0\n", nullptr, nullptr},
      {"LEDBTNMODEOFF\n", "0\n", nullptr, nullptr},
      {"BTNGET,0\n", "-1\n", nullptr, nullptr},
      {"ISBTNPRESS,0\n", "-1\n", nullptr, nullptr},
      {"SERWRITEPROT\n", "0\n", nullptr, nullptr},
      {"PROTON\n", "0\n", nullptr, nullptr},
      {"PROTOFF\n", "0\n", nullptr, nullptr},
      {"SETADSLMODE\n", "-1\n", nullptr, nullptr},
      {"GETADSLMODE\n", "-1\n", nullptr, nullptr},
      {"SETADSLSPEED\n", "-1\n", nullptr, nullptr},
      {"GETADSLSPEED\n", "-1\n", nullptr, nullptr},
      {"SETADSLDOWN\n", "-1\n", nullptr, nullptr},
      {"GETADSLDOWN\n", "-1\n", nullptr, nullptr},
      {"RUNLINK\n", "0\n", nullptr, nullptr},
      {"DELLINK\n", "0\n", nullptr, nullptr},
      {"REBOOT\n", "0\n", nullptr, nullptr},
  };
  // The table of the service itself: every one of its words is among the rows above.
  std::set<std::string> asked;
  for (const Row &r : rows) {
    std::string w = r.request;
    asked.insert(w.substr(0, w.find_first_of(",\n")));
  }
  EXPECT_EQ(myops_count, 77);
  for (int i = 0; i < myops_count; i++)
    EXPECT_TRUE(asked.count(myops[i].request)) << myops[i].request << " is not reached";

  FactoryBed f;
  ASSERT_TRUE(f.start()) << f.log();
  int fd = f.connect();
  ASSERT_GE(fd, 0);
  for (const Row &r : rows) {
    if (r.waitFile) {
      ASSERT_TRUE(orvtest::eventually([&] { return orvtest::readFile(f.file(r.waitFile)).size() > 0; }));
    }
    std::string got = FactoryBed::ask(fd, r.request);
    if (r.reply)
      EXPECT_EQ(got, r.reply) << r.request;
    else
      EXPECT_TRUE(startsWith(got, r.prefix) && got.size() > 2 && got.substr(got.size() - 2) == "\n\n")
          << r.request << " replied " << got;
  }
  close(fd);
  EXPECT_EQ(f.log().find("ASSERT"), std::string::npos);
}

// The cases build on one another: each gives the reply and the value the record must hold
// afterwards, so a refused SET is shown to have left the earlier value alone. The stored value is
// read through the data model and not with a GET, which keeps the two paths independent.
TEST(FactoryCommands, SetRules)
{
  FACTORY_NEEDS_NETNS();
  FactoryBed f;
  ASSERT_TRUE(f.start()) << f.log();
  // These sit on either side of the length limit: 63 characters are stored whole, and 64 are
  // refused outright and not cut. After the refusal the model still holds the 63 letters a.
  std::string v63(63, 'a'), v64(64, 'b');
  // Only the first comma separates the word from its parameter, so SETBLD keeps
  // "2024-06-01,rc2,,x" with its later commas. A carriage return before the line feed is dropped
  // from the value. "SETMDL" and "SETMDL," with nothing behind them are both refused.
  struct Case {
    std::string request, reply, field, stored;
  } cases[] = {
      {"SETMDL," + v63 + "\n", "0\n", "model", v63},
      {"SETMDL," + v64 + "\n", "-1\n", "model", v63},
      {"SETMDL,AZO-GW\r\n", "0\n", "model", "AZO-GW"},
      {"SETMDL\n", "-1\n", "model", "AZO-GW"},
      {"SETMDL,\n", "-1\n", "model", "AZO-GW"},
      // A parameter of only a carriage return is an empty value, stored as such.
      {"SETMDL,\r\n", "0\n", "model", ""},
      {"SETBLD,2024-06-01,rc2,,x\n", "0\n", "buildString", "2024-06-01,rc2,,x"},
      {"SETMAC,00D0F6112233\n", "0\n", "baseMac", "00D0F6112233"},
      // No format check on any value.
      {"SETSERNUM,not hex at all!\n", "0\n", "serialNumber", "not hex at all!"},
      {"SETUSR,shared@isp\n", "0\n", "ADSLUsername", "shared@isp"},
  };
  int fd = f.connect();
  ASSERT_GE(fd, 0);
  for (const Case &c : cases) {
    EXPECT_EQ(FactoryBed::ask(fd, c.request), c.reply) << c.request;
    EXPECT_EQ(f.factory(c.field), c.stored) << c.request;
  }
  EXPECT_EQ(FactoryBed::ask(fd, "GETMAC\n"), "00D0F6112233\n");
  EXPECT_EQ(FactoryBed::ask(fd, "GETADSLUSR\n"), "shared@isp\n");
  close(fd);
  EXPECT_NE(f.log().find("Command parameter exceeding serialization string length"), std::string::npos);
  EXPECT_NE(f.log().find("Command parameter not found"), std::string::npos);
  // Each SET was saved.
  ASSERT_TRUE(f.bed.restart());
  // This read comes after the restart, so it sees what was written to storage and not what the
  // earlier run held in memory.
  EXPECT_EQ(f.factory("baseMac"), "00D0F6112233");
}

TEST(FactoryCommands, WifiNameGoesToTheFirstInterfaceTheKeyToAll)
{
  FACTORY_NEEDS_NETNS();
  FactoryBed f;
  ASSERT_TRUE(f.startPivd());
  for (int i = 0; i < 2; i++) {
    // The stack starts as the parent's position on each pass. After the add the same variable is
    // used to address the new interface, so carrying it over to the next pass would start from the
    // wrong place.
    InstanceIdStack s = iid({1, 1});
    ASSERT_EQ(f.bed.addInstance(MDMOID_WL_VIRT_INTF_CFG, s), ORVRET_SUCCESS);
    ASSERT_EQ(f.bed.setField(MDMOID_WL_VIRT_INTF_CFG, s, "wlSsid", "guest" + std::to_string(i)), ORVRET_SUCCESS);
  }
  std::vector<InstanceIdStack> vifs = f.bed.instances(MDMOID_WL_VIRT_INTF_CFG);
  // One interface comes from the defaults and two were added above. The list is taken before the
  // service starts, and its order is what the expected names and keys below are matched against.
  ASSERT_EQ(vifs.size(), 3u);
  ASSERT_TRUE(f.start()) << f.log();
  int fd = f.connect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FactoryBed::ask(fd, "SETWIFISSID,Home-5G,x\r\n"), "0\n");
  EXPECT_EQ(FactoryBed::ask(fd, "SETWIFIPASS,correct horse\r\n"), "0\n");
  // Both requests lack a value and must be refused. They come after the good ones so that the
  // checks below also show that a refusal wipes neither the name nor the key.
  EXPECT_EQ(FactoryBed::ask(fd, "SETWIFISSID\n"), "-1\n");
  EXPECT_EQ(FactoryBed::ask(fd, "SETWIFIPASS,\n"), "-1\n");
  close(fd);
  std::vector<std::string> ssids, keys;
  for (const auto &s : vifs) {
    ssids.push_back(f.bed.getField(MDMOID_WL_VIRT_INTF_CFG, s, "wlSsid"));
    keys.push_back(f.bed.getField(MDMOID_WL_VIRT_INTF_CFG, s, "wlWpaPsk"));
  }
  // Only the first interface takes the new name, comma included, while "guest0" and "guest1" stay.
  // The key goes to all three.
  EXPECT_EQ(ssids, (std::vector<std::string>{"Home-5G,x", "guest0", "guest1"}));
  EXPECT_EQ(keys, (std::vector<std::string>{"correct horse", "correct horse", "correct horse"}));
  // The same two values must also reach the factory record, which is a separate object from the
  // radio's interfaces.
  EXPECT_EQ(f.factory("ssId"), "Home-5G,x");
  EXPECT_EQ(f.factory("wifiPassword"), "correct horse");
}

// The WAN objects a link and its service became.
std::vector<std::string> wanServices(FactoryBed &f)
{
  // Each entry is kind, interface name and one telling value, which is the user name for PPP and
  // the addressing type for IP. A PPPoA service therefore reads "ppp pppoa0 line@isp" and an IPoE
  // one "ip ipoe0 DHCP".
  std::vector<std::string> out;
  for (auto &s : f.bed.instances(MDMOID_WAN_PPP_CONN))
    out.push_back("ppp " + f.bed.getField(MDMOID_WAN_PPP_CONN, s, "X_QUORIN_IfName") + " " +
                  f.bed.getField(MDMOID_WAN_PPP_CONN, s, "username"));
  for (auto &s : f.bed.instances(MDMOID_WAN_IP_CONN))
    out.push_back("ip " + f.bed.getField(MDMOID_WAN_IP_CONN, s, "X_QUORIN_IfName") + " " +
                  f.bed.getField(MDMOID_WAN_IP_CONN, s, "addressingType"));
  return out;
}

// Finds a DSL link by its exact address text, such as "PVC: 0/38". When none matches, the result
// is an empty stack with currentDepth 0, which the callers use as their test for absence.
InstanceIdStack linkOf(FactoryBed &f, const std::string &pvc)
{
  for (auto &s : f.bed.instances(MDMOID_WAN_DSL_LINK_CFG))
    if (f.bed.getField(MDMOID_WAN_DSL_LINK_CFG, s, "destinationAddress") == pvc)
      return s;
  return iid();
}

// RUNLINK makes two independent links, PPPoA on 0/38 and IPoE on 0/40, and answers 0 as long as
// one of them was made. The test moves through three states: neither link present, both present,
// and only the PPPoA one present.
TEST(FactoryCommands, TestLinksAreMadeAndTheFailingOneDoesNotSpoilTheOther)
{
  FACTORY_NEEDS_NETNS();
  FactoryBed f;
  ASSERT_TRUE(f.startPivd());
  // The PPPoA service takes its user name from the factory record, so the name is set before the
  // service starts and is looked for in the new connection afterwards.
  ASSERT_EQ(f.setFactory("ADSLUsername", "line@isp"), ORVRET_SUCCESS);
  // The defaults may already hold WAN services, so the test compares against this starting list
  // and expects exactly two more.
  std::vector<std::string> before = wanServices(f);
  ASSERT_TRUE(f.start()) << f.log();
  int fd = f.connect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FactoryBed::ask(fd, "RUNLINK\n"), "0\n");
  std::vector<std::string> after = wanServices(f);
  EXPECT_EQ(after.size(), before.size() + 2);
  EXPECT_NE(std::find(after.begin(), after.end(), "ppp pppoa0 line@isp"), after.end());
  EXPECT_NE(std::find(after.begin(), after.end(), "ip ipoe0 DHCP"), after.end());
  EXPECT_EQ(f.bed.getField(MDMOID_WAN_DSL_LINK_CFG, linkOf(f, "PVC: 0/38"), "linkType"), "PPPoA");
  EXPECT_EQ(f.bed.getField(MDMOID_WAN_DSL_LINK_CFG, linkOf(f, "PVC: 0/40"), "linkType"), "EoA");
  // Both exist: both fail.
  EXPECT_EQ(FactoryBed::ask(fd, "RUNLINK\n"), "-1\n");
  // The IPoE link gone, the PPPoA one still there: the PPPoA link fails, the IPoE one is made.
  InstanceIdStack ipoe = linkOf(f, "PVC: 0/40");
  // An empty stack here would mean that the link was not found, and the delete below would then be
  // aimed at nothing in particular.
  ASSERT_GT(ipoe.currentDepth, 0);
  // The delete names the connection device and not just the DSL link below it, so that the second
  // RUNLINK finds 0/40 free again.
  ASSERT_EQ(f.bed.deleteInstance(MDMOID_WAN_CONN_DEVICE, ipoe), ORVRET_SUCCESS);
  EXPECT_EQ(FactoryBed::ask(fd, "RUNLINK\n"), "0\n");
  EXPECT_NE(f.log().find(" Failed to configure the pppoa link"), std::string::npos);
  // DELLINK takes the PPPoA link only.
  EXPECT_EQ(FactoryBed::ask(fd, "DELLINK\n"), "0\n");
  after = wanServices(f);
  EXPECT_EQ(std::find(after.begin(), after.end(), "ppp pppoa0 line@isp"), after.end());
  EXPECT_NE(std::find(after.begin(), after.end(), "ip ipoe0 DHCP"), after.end());
  EXPECT_EQ(linkOf(f, "PVC: 0/38").currentDepth, 0);
  // The IPoE link still exists at this point, yet DELLINK fails, because the PPPoA link it looks
  // for is already gone.
  EXPECT_EQ(FactoryBed::ask(fd, "DELLINK\n"), "-1\n");
  close(fd);
}

// Handlers called directly, against a data model whose factory record cannot be read.
TEST(FactoryCommands, DeviceInfoAnswersWithoutTheFactoryRecord)
{
  std::string defaults = orvtest::readFile(orvtest::sourcePath("etc/defaults.json"));
  size_t at = defaults.find("\"FactoryObject\"");
  ASSERT_NE(at, std::string::npos);
  // The cut runs from the key through the four characters that close the record, comma included,
  // so the text around it remains valid JSON.
  defaults.erase(at, defaults.find("}}],", at) + 4 - at);
  orvtest::TestBed bed(defaults);
  ASSERT_TRUE(bed.start());
  // The handlers run inside the test process here, without the service's own loop around them, so
  // the test takes the data model lock itself and stops if it cannot get it.
  OrvLockGuard lock(5000);
  ASSERT_TRUE(lock);
  // The software version and the manufacturer do not depend on the factory record and still
  // answer. The model commands and RUNLINK do need it and report -1.
  struct Case {
    PFN fn;
    const char *request, *reply;
  } cases[] = {{get_sw_version, "GETSWV", "1.0.0\n"},
               {get_manf_version, "GETMNF", "Quorin\n"},
               {get_model, "GETMDL", "-1\n"},
               {set_model, "SETMDL,x", "-1\n"},
               {run_direct_link, "RUNLINK", "-1\n"}};
  for (const Case &c : cases) {
    // The request is copied because the handlers take a writable buffer, and its length is passed
    // without the terminator. The reply starts zeroed, so a handler that writes nothing shows up
    // as an empty string.
    char request[64], reply[FACTORY_REPLY_SIZE] = {};
    snprintf(request, sizeof(request), "%s", c.request);
    c.fn(request, (int)strlen(request), reply, FACTORY_REPLY_CAPACITY);
    EXPECT_STREQ(reply, c.reply) << c.request;
  }
}

// The twelve LED lines and the pair of LED 12, as the simulator holds them ("-" never driven);
// LEDs 3 and 7 are one line, so they always read alike.
std::string lines()
{
  std::string out;
  // The place in the string is the LED number, counted from 0, and the last two places are the
  // pair of LED 12. GPIO 18 is listed twice, at places 3 and 7. 0x8009 is 32777 in decimal, which
  // is how SETGPIO names it below.
  for (int g : {6, 5, 8, 18, 2, 4, 3, 18, 0x8009, 0x800a, 0x800b, 0x800c, 32, 33}) {
    int v;
    out += qvnboard_sim::gpio((unsigned)g, &v) ? std::to_string(v) : "-";
  }
  return out;
}

// The lines keep their state from case to case, so each expected string is the one before it with
// that request applied.
TEST(FactoryLeds, LedsAndGpioLines)
{
  FACTORY_NEEDS_NETNS();
  FactoryBed f;
  ASSERT_TRUE(f.start()) << f.log();
  // An ordinary LED passes the given number straight to its line, so "LEDONF,2,5" leaves a 5 at
  // place 2, while LED 12 stays off for a 5 and lights for a 1. LEDNON leaves the pair of LED 12
  // lit. A parameter without digits counts as 0, so "SETLEDOFF,x" darkens LED 0, whereas a number
  // too large to convert is refused.
  struct Case {
    const char *request, *reply, *lines;
  } cases[] = {
      {"LEDONF,3,1\n", "0\n", "---1---1------"},
      // LEDs 3 and 7 share GPIO 18: switching 7 off darkens 3 too.
      {"LEDONF,7,0\n", "0\n", "---0---0------"},
      {"SETLEDON,12\n", "0\n", "---0---0----11"},
      {"LEDNON\n", "0\n", "00000000000011"},
      {"LEDALL\n", "0\n", "11111111111111"},
      {"SETLEDOFF,12\n", "0\n", "11111111111100"},
      {"LEDONF,12,5\n", "0\n", "11111111111100"},
      {"LEDONF,12,1\n", "0\n", "11111111111111"},
      {"LEDONF,2,5\n", "0\n", "11511111111111"},
      {"SETLEDON,13\n", "-1\n", "11511111111111"},
      {"SETLEDON,-1\n", "-1\n", "11511111111111"},
      {"LEDONF,3\n", "-1\n", "11511111111111"},
      {"LEDONF,99999999999,1\n", "-1\n", "11511111111111"},
      {"SETLEDOFF\n", "-1\n", "11511111111111"},
      {"SETLEDOFF,x\n", "0\n", "01511111111111"},
      {"SETGPIO,32777,0\n", "0\n", "01511111011111"},
      {"SETGPIO,5\n", "-1\n", "01511111011111"},
  };
  int fd = f.connect();
  ASSERT_GE(fd, 0);
  for (const Case &c : cases) {
    EXPECT_EQ(FactoryBed::ask(fd, c.request), c.reply) << c.request;
    EXPECT_EQ(lines(), c.lines) << c.request;
  }
  // All-off goes on past a failing line, and then reports the failure.
  qvnboard_sim::fail("gpio:5", 1);
  EXPECT_EQ(FactoryBed::ask(fd, "LEDNON\n"), "-1\n");
  // GPIO 5 is LED 1, so place 1 keeps its earlier 1 while the lines after it still go to 0. The
  // pair at the end is not part of all-off.
  EXPECT_EQ(lines(), "01000000000011");
  // Here the device cannot even be opened, a different failure from the one above, where a single
  // line refused its value.
  qvnboard_sim::fail("open", 1);
  EXPECT_EQ(FactoryBed::ask(fd, "SETGPIO,40,1\n"), "-1\n");
  close(fd);
  for (const char *text : {"Invalid LED [13]", "Command parameter2 not found", "Failed to set LED OFF for GPIO [5]",
                           "Failed to convert command parameter [99999999999] to numeric value",
                           "Failed to open \"/dev/qvnboard\", error:", "IOCTL: SET_GPIO failed with ret:-1"})
    EXPECT_NE(f.log().find(text), std::string::npos) << text;
}

TEST(FactoryLeds, TheWalkFollowsTheButtonThroughSixteenPresses)
{
  FACTORY_NEEDS_NETNS();
  FactoryBed f;
  ASSERT_TRUE(f.start()) << f.log();
  int fd = f.connect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FactoryBed::ask(fd, "LEDHLT\n"), "-1\n");
  EXPECT_EQ(FactoryBed::ask(fd, "LEDWLK\n"), "0\n");
  EXPECT_EQ(FactoryBed::ask(fd, "LEDBTNMODEON\n"), "-1\n");
  ASSERT_TRUE(orvtest::eventually([] { return lines() == "000000000000--"; }));
  const char *expected[16] = {"100000000000--", "010000000000--", "001000000000--", "000100010000--",
                              "000010000000--", "000001000000--", "000000100000--", "000100010000--",
                              "000000001000--", "000000000100--", "000000000010--", "000000000001--",
                              "00000000000011", "11111111111111", "00000000000011", "10000000000011"};
  for (int press = 0; press < 16; press++) {
    ASSERT_TRUE(orvtest::eventually([] { return qvnboard_sim::armed() == 1; })) << "press " << press + 1;
    EXPECT_EQ(qvnboard_sim::press(), 1);
    EXPECT_TRUE(orvtest::eventually([&] { return lines() == expected[press]; }))
        << "press " << press + 1 << ": " << lines() << " instead of " << expected[press];
  }
  std::vector<std::string> kids = childrenOf(f.pid());
  EXPECT_EQ(kids.size(), 1u);
  // LEDHLT waits for the walk child: once it answers, the child is gone and reaped.
  EXPECT_EQ(FactoryBed::ask(fd, "LEDHLT\n"), "0\n");
  EXPECT_TRUE(childrenOf(f.pid()).empty());
  EXPECT_EQ(FactoryBed::ask(fd, "LEDBTNMODEOFF\n"), "-1\n");
  // A new walk after the old one.
  EXPECT_EQ(FactoryBed::ask(fd, "LEDBTNMODEON\n"), "0\n");
  EXPECT_EQ(FactoryBed::ask(fd, "LEDBTNMODEOFF\n"), "0\n");
  close(fd);
  EXPECT_NE(f.log().find("LED process already running"), std::string::npos);
  EXPECT_NE(f.log().find("LED process not running"), std::string::npos);
}

TEST(FactoryButton, TimeOutRangeAndPresses)
{
  FACTORY_NEEDS_NETNS();
  FactoryBed f;
  ASSERT_TRUE(f.start()) << f.log();
  int fd = f.connect();
  ASSERT_GE(fd, 0);
  // 5000 is the largest time-out taken, so 5001, a negative number, an overflowing one and a
  // missing one are all refused. The short wait of one second would expire if the service waited
  // for the button before refusing.
  for (const char *r : {"BTNGET,5001\n", "BTNGET,-1\n", "ISBTNPRESS,99999999999\n", "BTNGET\n"})
    EXPECT_EQ(FactoryBed::ask(fd, r, 1000), "-1\n") << r << " answers at once";
  // The refused requests must not have touched the button at all, so nobody is waiting on it.
  EXPECT_EQ(qvnboard_sim::armed(), 0);
  EXPECT_EQ(FactoryBed::ask(fd, "BTNGET,0\n"), "-1\n");
  // A press already pending is what a zero time-out reports.
  EXPECT_EQ(qvnboard_sim::press(), 0);
  EXPECT_EQ(FactoryBed::ask(fd, "BTNGET,0\n"), "1\n");
  // The request before this one used up the pending press, so the same question now finds none.
  EXPECT_EQ(FactoryBed::ask(fd, "BTNGET,0\n"), "-1\n");
  // The longest wait, with the press coming while it waits.
  std::thread presser([] {
    // Pressing only after the service has armed the button makes sure that the press lands during
    // the wait and is not one already pending.
    orvtest::eventually([] { return qvnboard_sim::armed() == 1; });
    qvnboard_sim::press();
  });
  // The test waits longer than the service's own 5000, so a missed press would come back as -1 and
  // not as a time-out on this side. EXPECT is needed here: an ASSERT would leave the function with
  // the thread still joinable, which terminates the program.
  EXPECT_EQ(FactoryBed::ask(fd, "BTNGET,5000\n", 8000), "1\n");
  presser.join();
  qvnboard_sim::fail("trigger", 1);
  EXPECT_EQ(FactoryBed::ask(fd, "ISBTNPRESS,10\n"), "-1\n");
  close(fd);
  EXPECT_NE(f.log().find("Timeout out of range"), std::string::npos);
  EXPECT_NE(f.log().find("WPS key not pressed"), std::string::npos);
}

}  // namespace

namespace {

// Holds the status given to the replaced terminate, with -1 meaning that it was not called. It is
// a global because the lambda that sets it captures nothing.
int g_endedWith = -1;

// The handlers' argument guard: the station is told which check failed, then the process ends.
TEST(FactoryAssert, AFailedGuardIsWrittenToTheStationAndEndsTheProcess)
{
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  FactorySeams saved = factory_seams;
  factory_seams.terminate = [](int status) { g_endedWith = status; };
  factory_app_socket = sv[0];
  char reply[FACTORY_REPLY_SIZE] = {};
  char request[] = "GETMDL";
  get_model(request, 0, reply, FACTORY_REPLY_CAPACITY);
  EXPECT_EQ(g_endedWith, 255);
  char buf[1024] = {};
  ASSERT_GT(read(sv[1], buf, sizeof(buf) - 1), 0);
  EXPECT_EQ(std::string(buf).rfind("ASSERT: The validation [len > 0] failed at transaction:", 0), 0u) << buf;
  EXPECT_EQ(reply[0], '\0');
  // Without a station to tell, it only ends.
  g_endedWith = -1;
  factory_app_socket = -1;
  get_model(nullptr, 6, reply, FACTORY_REPLY_CAPACITY);
  EXPECT_EQ(g_endedWith, 255);
  factory_seams = saved;
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
