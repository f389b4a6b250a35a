// The switch kit stand-in: board description, devices, clause-22 PHYs, probing, records and the shell.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "phy_drivers.h"
#include "process.h"
#include "qvn_board.h"
#include "uvo.h"
#include "vyt.h"
#include "vyt_shell.h"
#include "zek_sim.h"

using orvtest::readFile;
using orvtest::TempDir;
using orvtest::writeFile;

namespace {

// Fixture that gives each test its own root folder and a fresh kit. The kit's state is global to
// the process, so it is reset before and after each test. The helpers write a board description,
// create units, drive the simulation and read back the record file.
class Zek : public ::testing::Test {
protected:
  TempDir root{"zektest"};

  void SetUp() override
  {
    // The root is set before the reset, so whatever the kit loads afterwards comes from this
    // test's folder and not from an earlier one.
    setenv("ORV_ROOT", root.path().c_str(), 1);
    zek_sim_reset();
  }
  void TearDown() override { zek_sim_reset(); }

  // Writes the description and resets, because the board is parsed once and then kept. The reset
  // also drops created devices, so call this before create() or bringUp().
  void board(const std::string &text)
  {
    mkdir(root.file("etc").c_str(), 0755);
    mkdir(root.file("etc/zek").c_str(), 0755);
    ASSERT_TRUE(writeFile(root.file("etc/zek/board.conf"), text));
    zek_sim_reset();
  }

  // Creates a unit on the ubus with fixed IDs and returns the kit's result, which is the unit
  // number on success.
  static int create(int unit, uint16_t chip = VYT_K710_DEVICE_ID)
  {
    vyt_dev_id_t id = {0x0143, chip, 0, {1, 2, 3}};
    vyt_dev_bus_t bus = {nullptr, {0, 0, 0}, linux_user_ubus_read, linux_user_ubus_write};
    return vyt_dev_create_id(unit, &id, &bus, VYT_DEV_BUS_UBUS | VYT_DEV_F_SWITCH);
  }

  // Brings a unit up as swzek does: create, drivers, attach, init.
  static void bringUp(int unit)
  {
    // Static because the kit keeps the pointer to the list after this function returns. The
    // specific driver stands ahead of the generic one, which would accept its PHYs as well.
    static const phy_driver_t *const drivers[] = {&qvnp380_drv, &qvn_generic_drv, nullptr};
    ASSERT_EQ(unit, create(unit));
    ASSERT_EQ(0, uvo_phy_probe_init(uvo_phy_probe_default, drivers));
    ASSERT_EQ(0, qvnk710_a0_uvo_attach(unit));
    ASSERT_EQ(0, qvnk710_a0_uvo_init(unit));
  }

  // A refused command is a fatal failure, but it only leaves this helper; the test itself runs on.
  static void sim(const std::string &cmd) { ASSERT_EQ(0, zek_sim_command(cmd.c_str(), nullptr, 0)) << cmd; }

  std::string record() const { return readFile(root.file("var/zek/record")); }
};

TEST_F(Zek, ErrorMessagesAndHelpers)
{
  static_assert(sizeof(vyt_device_t) == 64, "64 bytes a unit");
  EXPECT_STREQ("Ok", vyt_errmsg(0));
  EXPECT_STREQ("Entry not found", vyt_errmsg(VYT_E_NOT_FOUND));
  // Code -16 is entry 16 of the table, -19 is the last with a text of its own, and both -20 and
  // the positive 3 fall to the general text.
  EXPECT_STREQ("Feature unavailable", vyt_errmsg(-16));
  EXPECT_STREQ("Register access failed", vyt_errmsg(-19));
  EXPECT_STREQ("Unknown error", vyt_errmsg(-20));
  EXPECT_STREQ("Unknown error", vyt_errmsg(3));
  EXPECT_EQ(0x78563412u, vyt_util_swap32(0x12345678u));
}

TEST_F(Zek, DefaultBoardHasOneInternalSwitch)
{
  // Values the board does not use, so a result that was never written would show up as 9.
  unsigned vendor = 9, chip = 9, rev = 9, spi = 9, cs = 9, e1 = 9, e2 = 9, e3 = 9;
  int bus = 9;
  EXPECT_EQ(0, qvn_get_switch_info(0, &vendor, &chip, &rev, &bus, &spi, &cs, &e1, &e2, &e3));
  EXPECT_EQ(0x0143u, vendor);
  EXPECT_EQ((unsigned)VYT_K710_DEVICE_ID, chip);
  EXPECT_EQ(3, bus);
  // An absent switch is no error: the call returns 0 and a bus of -1 tells the caller that nothing
  // is there.
  EXPECT_EQ(0, qvn_get_switch_info(1, &vendor, &chip, &rev, &bus, &spi, &cs, &e1, &e2, &e3));
  EXPECT_EQ(-1, bus);
  uint32_t cfg = 1;
  EXPECT_EQ(0, qvn_phy_config_get(0, 4, &cfg));
  EXPECT_EQ(0xe00u, cfg);
  // The failed lookup also clears cfg, which still held 0xe00 from the call before.
  EXPECT_EQ(VYT_E_NOT_FOUND, qvn_phy_config_get(0, 0, &cfg));
  EXPECT_EQ(0u, cfg);

  bringUp(0);
  // Ports 0 to 4 are configured but only 0 to 3 have a PHY, so port 4 is left out of probing.
  EXPECT_EQ(0x1fu, vyt_device[0].cfg_pbmp);
  EXPECT_EQ(0x0fu, vyt_device[0].phy_pbmp);
  EXPECT_TRUE(VYT_DEV_EXISTS(0));
  EXPECT_FALSE(VYT_DEV_EXISTS(1));
  int link = -1, s2;
  EXPECT_EQ(0, uvo_phy_link_get(0, 0, &link, &s2));
  EXPECT_EQ(1, link);
  EXPECT_EQ(0, uvo_phy_link_get(0, 2, &link, &s2));
  EXPECT_EQ(0, link);
}

TEST_F(Zek, BoardDescriptionFile)
{
  // Mixes valid lines with an unknown PHY kind and a line that is no directive; the checks below
  // expect the rest to apply regardless. Port 2 of unit 1 is described ahead of its switch line on
  // purpose.
  board("# two switches\n"
        "switch 0 chip=0x0753 rev=2 bus=1 loc=4,5 extra=7,8,9\n"
        "port 0 1 phy=p380 link=down\n"
        "port 0 3 phy=fe speed=10 duplex=half autoneg=off\n"
        "port 0 6 config=0xf00\n"
        "port 1 2 phy=generic id=0x1234:0x5678\n"
        "switch 1 vendor=0x0362 chip=0x5f24 bus=2 phys=0x100 phybus=k720\n"
        "port 0 2 phy=warp\n"
        "bogus line\n");
  unsigned vendor, chip, rev, spi, cs, e1, e2, e3;
  int bus;
  qvn_get_switch_info(0, &vendor, &chip, &rev, &bus, &spi, &cs, &e1, &e2, &e3);
  EXPECT_EQ((std::vector<unsigned>{0x0143, 0x0753, 2, 4, 5, 7, 8, 9}),
            (std::vector<unsigned>{vendor, chip, rev, spi, cs, e1, e2, e3}));
  EXPECT_EQ(1, bus);
  qvn_get_switch_info(1, &vendor, &chip, &rev, &bus, &spi, &cs, &e1, &e2, &e3);
  EXPECT_EQ(0x0362u, vendor);
  EXPECT_EQ(0x5f24u, chip);
  EXPECT_EQ(2, bus);
  // Unit 2 appears on no line, so it has to report as absent although the file describes other
  // units.
  qvn_get_switch_info(2, &vendor, &chip, &rev, &bus, &spi, &cs, &e1, &e2, &e3);
  EXPECT_EQ(-1, bus);
  uint32_t cfg;
  EXPECT_EQ(0, qvn_phy_config_get(0, 6, &cfg));
  EXPECT_EQ(0xf00u, cfg);

  ASSERT_EQ(1, create(1));
  // Bit 2 comes from the port line and bit 8 from phys=0x100, together 0x104.
  EXPECT_EQ(0x104u, vyt_device[1].phy_pbmp);
  EXPECT_EQ(0x004u, vyt_device[1].cfg_pbmp);  // phys= names PHYs, not configured ports
  uint16_t id;
  ASSERT_EQ(0, zek_sim_phy_reg_get(1, 2, 2, &id));
  EXPECT_EQ(0x1234, id);
  char out[200];
  // Port 8 is only a bit in the PHY bitmap, with no PHY described behind it, so there is nothing
  // to show.
  ASSERT_EQ(VYT_E_NOT_FOUND, zek_sim_command("show 1 8", out, sizeof(out)));
}

TEST_F(Zek, DeviceCreationChecksItsArguments)
{
  board("switch 0\nswitch 1 create=-13\nswitch 2 exists=0\n");
  vyt_dev_id_t id = {0x0143, VYT_K710_DEVICE_ID, 0, {0, 0, 0}};
  vyt_dev_bus_t ubus = {nullptr, {0, 0, 0}, linux_user_ubus_read, linux_user_ubus_write};
  vyt_dev_bus_t spiNoLoc = {nullptr, {0, 0, 0}, linux_user_spi_read, linux_user_spi_write};
  vyt_dev_bus_t mixed = {nullptr, {0, 0, 0}, linux_user_ubus_read, linux_user_mdio_write};
  vyt_dev_id_t noChip = {0x0143, 0, 0, {0, 0, 0}};
  struct Case {
    int unit;
    const vyt_dev_id_t *id;
    const vyt_dev_bus_t *bus;
    uint32_t flags;
    int want;
  } cases[] = {
      {-1, &id, &ubus, 0x10100, VYT_E_UNIT},
      {VYT_MAX_UNITS, &id, &ubus, 0x10100, VYT_E_UNIT},
      {0, nullptr, &ubus, 0x10100, VYT_E_PARAM},
      {0, &id, nullptr, 0x10100, VYT_E_PARAM},
      {0, &noChip, &ubus, 0x10100, VYT_E_BADID},
      {0, &id, &ubus, 0x10200, VYT_E_PARAM},  // flag names another bus
      {0, &id, &ubus, 0x00100, VYT_E_PARAM},  // not a switch
      {0, &id, &mixed, 0x10100, VYT_E_PARAM},
      {0, &id, &spiNoLoc, 0x10200, VYT_E_PARAM},
      {1, &id, &ubus, 0x10100, VYT_E_BADID},  // the board's own failure
      {0, &id, &ubus, 0x10100, 0},
      {0, &id, &ubus, 0x10100, VYT_E_EXISTS},
      {2, &id, &ubus, 0x10100, 2},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.want, vyt_dev_create_id(c.unit, c.id, c.bus, c.flags)) << "unit " << c.unit << " flags " << c.flags;
  EXPECT_TRUE(VYT_DEV_EXISTS(0));
  EXPECT_FALSE(VYT_DEV_EXISTS(2));  // created, but the board says it is not there
  EXPECT_EQ(VYT_E_UNIT, qvnk710_a0_uvo_attach(2));
  EXPECT_EQ("create unit=0 vendor=0x0143 chip=0x0710 rev=0x0 extra=0x0,0x0,0x0 bus=ubus loc=- flags=0x10100\n"
            "create unit=2 vendor=0x0143 chip=0x0710 rev=0x0 extra=0x0,0x0,0x0 bus=ubus loc=- flags=0x10100\n",
            record());
}

TEST_F(Zek, RegisterSpaceAndTheSpiLocation)
{
  board("switch 0 bus=1 loc=3,1\nport 0 2 phy=generic\n");
  uint32_t loc[2] = {3, 1};
  vyt_dev_id_t id = {0x0143, VYT_K710_DEVICE_ID, 0, {0, 0, 0}};
  vyt_dev_bus_t spi = {loc, {0, 0, 0}, linux_user_spi_read, linux_user_spi_write};
  ASSERT_EQ(0, vyt_dev_create_id(0, &id, &spi, VYT_DEV_BUS_SPI | VYT_DEV_F_SWITCH));
  // Changes the caller's pair after creation. The register accesses below would time out if the
  // kit still read it from here.
  loc[0] = 9;  // the kit kept its own copy
  EXPECT_NE(std::string::npos, record().find("bus=spi loc=3,1 flags=0x10200"));

  uint8_t w[4] = {0x12, 0x34, 0x56, 0x78}, r[4] = {};
  EXPECT_EQ(0, vyt_dev_write(0, 0x10, w, 4));
  EXPECT_EQ(0, vyt_dev_read(0, 0x10, r, 4));
  EXPECT_EQ(0, memcmp(w, r, 4));
  // First a length other than four bytes, then an address outside the register space, then a unit
  // that was never created.
  EXPECT_EQ(VYT_E_PARAM, vyt_dev_read(0, 0x10, r, 2));
  EXPECT_EQ(VYT_E_PARAM, vyt_dev_read(0, 0x7000, r, 4));
  EXPECT_EQ(VYT_E_UNIT, vyt_dev_read(1, 0x10, r, 4));
  uint32_t v;
  EXPECT_EQ(0, vyt_kolo_miim_read(0, 0x22, 3, &v));
  EXPECT_EQ(0xbc30u, v);
  // An address with no PHY is not an error for the transfer: it succeeds and reads as all ones.
  EXPECT_EQ(0, vyt_kolo_miim_read(0, 0x23, 3, &v));  // nobody there
  EXPECT_EQ(0xffffu, v);
  // One above the highest address that fits the command, which is 0x3f.
  EXPECT_EQ(VYT_E_PARAM, vyt_kolo_miim_read(0, 0x40, 3, &v));
  // Makes the access to register 3 of port 2 fail, the same read that succeeded above.
  sim("fail 0 2 3 1");
  EXPECT_EQ(VYT_E_TIMEOUT, vyt_kolo_miim_read(0, 0x22, 3, &v));

  // A select of another chip reaches nobody.
  uint32_t other[2] = {3, 2};
  // Calls the bus function directly, past the device table, so the location is the one passed here
  // and not the stored copy.
  EXPECT_EQ(VYT_E_TIMEOUT, linux_user_spi_read(0, other, 0x10, r, 4));
  EXPECT_EQ(VYT_E_PARAM, linux_user_spi_read(0, nullptr, 0x10, r, 4));
}

// Speed and duplex as clause 22 gives them, on the PHY of port 0.
TEST_F(Zek, Clause22Resolution)
{
  // A gigabit and a 10/100 PHY side by side, so both limits are tested on one unit.
  board("switch 0\nport 0 0 phy=generic\nport 0 1 phy=fe\n");
  bringUp(0);
  phy_ctrl_t *pc = uvo_phy_ctrl(0, 0);
  ASSERT_NE(nullptr, pc);
  // Each row sets autonegotiation, speed and duplex in the simulation and expects the driver
  // functions to work out the same pair from the PHY registers. The last three rows have
  // autonegotiation off and so cover the forced settings.
  struct Case {
    const char *speed, *duplex;
    bool an;
    int wantSpeed, wantFull;
  } cases[] = {
      {"1000", "full", true, 1000, 1}, {"1000", "half", true, 1000, 0}, {"100", "full", true, 100, 1},
      {"100", "half", true, 100, 0},   {"10", "full", true, 10, 1},     {"10", "half", true, 10, 0},
      {"100", "full", false, 100, 1},  {"10", "half", false, 10, 0},    {"1000", "full", false, 1000, 1},
  };
  for (const Case &c : cases) {
    sim(std::string("autoneg 0 0 ") + (c.an ? "on" : "off"));
    sim(std::string("speed 0 0 ") + c.speed);
    sim(std::string("duplex 0 0 ") + c.duplex);
    // Start values no PHY can give, so a function that returns 0 without storing a result is
    // caught.
    int speed = -1, full = -1;
    EXPECT_EQ(0, ge_phy_speed_get(pc, &speed));
    EXPECT_EQ(0, ge_phy_duplex_get(pc, &full));
    EXPECT_EQ(c.wantSpeed, speed) << c.speed << " " << c.duplex << " an " << c.an;
    EXPECT_EQ(c.wantFull, full) << c.speed << " " << c.duplex << " an " << c.an;
  }
  // Nothing resolved while the link is down.
  sim("autoneg 0 0 on");
  // The call still succeeds with the link down; a speed of 0 is how it says that nothing is
  // resolved.
  sim("link 0 0 down");
  int speed = -1;
  EXPECT_EQ(0, ge_phy_speed_get(pc, &speed));
  EXPECT_EQ(0, speed);

  // A 10/100 PHY never resolves to 1000, even against a gigabit partner.
  phy_ctrl_t *fe = uvo_phy_ctrl(0, 1);
  // Offers more than the PHY can do; the result has to stop at 100.
  sim("speed 0 1 1000");
  EXPECT_EQ(0, ge_phy_speed_get(fe, &speed));
  EXPECT_EQ(100, speed);
  // A speed the function does not know and a null control block are both refused as bad
  // parameters.
  EXPECT_EQ(VYT_E_PARAM, ge_phy_speed_set(fe, 2500));
  EXPECT_EQ(VYT_E_PARAM, ge_phy_speed_get(nullptr, &speed));
}

// Clause 22 keeps a lost link in the status bit until the register is read. The test reads the bus
// directly to see this, then checks that the driver function looks past it.
TEST_F(Zek, LinkStatusLatchesLow)
{
  board("switch 0\nport 0 0 phy=generic\n");
  bringUp(0);
  phy_ctrl_t *pc = uvo_phy_ctrl(0, 0);
  uint32_t v;
  // Down and up again before anyone reads: the link is good now, but the loss is still stored.
  sim("link 0 0 down");
  sim("link 0 0 up");
  ASSERT_EQ(0, pc->bus->read(0, pc->addr, MII_BMSR, &v));
  EXPECT_EQ(0u, v & BMSR_LSTATUS);  // the loss is remembered once
  ASSERT_EQ(0, pc->bus->read(0, pc->addr, MII_BMSR, &v));
  EXPECT_EQ((uint32_t)BMSR_LSTATUS, v & BMSR_LSTATUS);
  // Arms the latch once more. With no read in between, a function that read the register a single
  // time would report the link as down.
  sim("link 0 0 down");
  sim("link 0 0 up");
  int link = 0, done = 0;
  EXPECT_EQ(0, ge_phy_link_get(pc, &link, &done));  // reads the present
  EXPECT_EQ(1, link);
  EXPECT_EQ(1, done);
  // Power down takes the link.
  ASSERT_EQ(0, ge_phy_autoneg_set(pc, 1));
  // Keeps autonegotiation enabled, so power down is the one change and must be the reason for the
  // lost link.
  ASSERT_EQ(0, pc->bus->write(0, pc->addr, MII_BMCR, BMCR_ANENABLE | BMCR_PDOWN));
  EXPECT_EQ(0, ge_phy_link_get(pc, &link, &done));
  EXPECT_EQ(0, link);
  // The reset has to clear power down, since nothing else brings the link back before the next
  // check.
  EXPECT_EQ(0, ge_phy_reset(pc));
  EXPECT_EQ(0, ge_phy_link_get(pc, &link, &done));
  EXPECT_EQ(1, link);
}

TEST_F(Zek, ProbingBindsTheFirstDriverInListOrder)
{
  board("switch 0 phys=0x4\nport 0 0 phy=p380\nport 0 1 phy=generic\nport 0 2 phy=none\n"
        "port 0 3 phy=p290 chain=generic@9\n");
  static const phy_driver_t *const genericFirst[] = {&qvn_generic_drv, &qvnp380_drv, nullptr};
  ASSERT_EQ(0, create(0));
  ASSERT_EQ(0, uvo_phy_probe_init(uvo_phy_probe_default, genericFirst));
  ASSERT_EQ(VYT_E_INIT, qvnk710_a0_uvo_init(0));  // not attached yet
  ASSERT_EQ(0, qvnk710_a0_uvo_attach(0));
  ASSERT_EQ(0, qvnk710_a0_uvo_init(0));
  EXPECT_EQ(&qvn_generic_drv, uvo_phy_ctrl(0, 0)->drv);
  std::string rec = record();
  EXPECT_NE(std::string::npos,
            rec.find("attach unit=0\ninit unit=0\nprobe unit=0 port=0 addr=0x10 driver=qvn_generic\n"
                     "probe unit=0 port=1 addr=0x11 driver=qvn_generic\n"
                     "probe unit=0 port=2 addr=0x12 driver=none\n"
                     "probe-chained unit=0 port=3 addr=0x19 driver=qvn_generic\n"
                     "probe unit=0 port=3 addr=0x13 driver=qvn_generic\n"))
      << rec;

  zek_sim_reset();
  static const phy_driver_t *const withP290[] = {&qvnp380_drv, &qvnp290_drv, &qvn_generic_drv, nullptr};
  ASSERT_EQ(0, create(0));
  ASSERT_EQ(0, uvo_phy_probe_init(uvo_phy_probe_default, withP290));
  ASSERT_EQ(0, qvnk710_a0_uvo_attach(0));
  ASSERT_EQ(0, qvnk710_a0_uvo_init(0));
  EXPECT_EQ(&qvnp380_drv, uvo_phy_ctrl(0, 0)->drv);
  EXPECT_EQ(&qvn_generic_drv, uvo_phy_ctrl(0, 1)->drv);
  EXPECT_EQ(nullptr, uvo_phy_ctrl(0, 2)->drv);
  phy_ctrl_t *p290 = uvo_phy_ctrl(0, 3);
  EXPECT_EQ(&qvnp290_drv, p290->drv);
  ASSERT_NE(nullptr, p290->chained);
  EXPECT_EQ(&qvn_generic_drv, p290->chained->drv);

  // Dispatch results: no driver, no slot, no port.
  int v;
  EXPECT_EQ(VYT_E_INIT, uvo_phy_speed_get(0, 2, &v));
  EXPECT_EQ(VYT_E_INIT, uvo_phy_speed_get(0, 7, &v));
  EXPECT_EQ(VYT_E_UNAVAIL, uvo_phy_loopback_get(0, 0, &v));
  EXPECT_EQ(VYT_E_PARAM, uvo_phy_speed_get(0, VYT_MAX_PORTS, &v));
  uint32_t a;
  EXPECT_EQ(0, uvo_phy_ability_get(0, 1, &a));
  EXPECT_EQ(0x003f001bu, a);
  EXPECT_EQ(0, uvo_phy_config_get(0, 3, 9, &a));
  EXPECT_EQ(3u, a);
}

// The same p380 driver, reached over the other bus. The board picks the bus, and the driver code
// should not notice.
TEST_F(Zek, K720WindowBus)
{
  board("switch 0 phybus=k720\nport 0 5 phy=p380\n");
  bringUp(0);
  phy_ctrl_t *pc = uvo_phy_ctrl(0, 5);
  EXPECT_EQ(&phy_bus_qvnk720_miim_reg_int, pc->bus);
  EXPECT_EQ(&qvnp380_drv, pc->drv);
  // Switched on after init, so the calls below have to pick up the new state themselves.
  sim("fixedgig 0 5 on");
  int link = 0, s2, speed = 0;
  EXPECT_EQ(0, uvo_phy_link_get(0, 5, &link, &s2));
  EXPECT_EQ(0, uvo_phy_speed_get(0, 5, &speed));
  EXPECT_EQ(PHY_F_FIXED_GIG, pc->flags);
  EXPECT_EQ(1000, speed);
}

TEST_F(Zek, RecordedCallsAndTheKernelCounter)
{
  bringUp(0);
  EXPECT_EQ(0, qvnk710_a0_uvo_switching_init(0));
  EXPECT_EQ(0, qvnk710_a0_uvo_port_mode_set(0, 4, 8, 0));
  EXPECT_EQ(0, qvnk710_a0_uvo_port_mode_update(0, 1));
  EXPECT_EQ(0, qvn_set_linkstatus(0, 1, 1, 100, 0));
  // Unit 1 was not created. The call fails, and the block of lines compared below has no entry for
  // it.
  EXPECT_EQ(VYT_E_UNIT, qvnk710_a0_uvo_switching_init(1));
  std::string rec = record();
  EXPECT_NE(std::string::npos, rec.find("switching_init unit=0\nport_mode_set unit=0 port=4 mode=8 flags=0\n"
                                        "port_mode_update unit=0 port=1\n"
                                        "linkstatus unit=0 port=1 link=1 speed=100 duplex=0\n"))
      << rec;

  uint32_t c = 9;
  EXPECT_EQ(0, qvn_ethsw_kernel_poll(&c));
  EXPECT_EQ(0u, c);
  // A plus sign adds to the counter, while a bare number, as used further down, replaces it.
  sim("kpoll +2");
  EXPECT_EQ(0, qvn_ethsw_kernel_poll(&c));
  EXPECT_EQ(2u, c);
  // The simulation file is applied when it changes, and only then.
  ASSERT_TRUE(writeFile(root.file("var/zek/sim"), "kpoll 7\nlink 0 0 down\nnonsense\n"));
  // The poll reads the file before it returns the counter, so the 7 shows at once. The line
  // "nonsense" must not stop the ones before it from taking effect.
  EXPECT_EQ(0, qvn_ethsw_kernel_poll(&c));
  EXPECT_EQ(7u, c);
  // Overrides what the file set. If an unchanged file were applied again, the next poll would give
  // 7 and not 8.
  sim("kpoll 8");
  sim("link 0 0 up");
  EXPECT_EQ(0, qvn_ethsw_kernel_poll(&c));
  EXPECT_EQ(8u, c);
  ASSERT_TRUE(writeFile(root.file("var/zek/sim.new"), "kpoll 10\nlink 0 0 down\n"));
  // Renaming swaps the file in one step, so a poll cannot meet a half-written one.
  ASSERT_EQ(0, rename(root.file("var/zek/sim.new").c_str(), root.file("var/zek/sim").c_str()));
  EXPECT_EQ(0, qvn_ethsw_kernel_poll(&c));
  EXPECT_EQ(10u, c);
  int link = 1, s2;
  // The link went down by the file's second line, applied during the poll and not by this call.
  EXPECT_EQ(0, uvo_phy_link_get(0, 0, &link, &s2));
  EXPECT_EQ(0, link);
  // Outside a daemon there is no poll to stop.
  EXPECT_EQ(VYT_E_UNAVAIL, zek_sim_command("stop", nullptr, 0));
}

// The shell, fed from a list of lines, its output caught through the print hook.
std::vector<std::string> g_lines;
// Index of the next line to feed; run() sets it back to zero for each session.
size_t g_next;
std::string g_out;
// Stands in for the line reader. It notes each prompt in the output, so a command that prints
// nothing still leaves a trace, and returns null after the last line, which ends the shell.
char *feed(const char *prompt, char *buf, int size)
{
  g_out += std::string("<") + prompt + ">";
  if (g_next >= g_lines.size())
    return nullptr;
  snprintf(buf, (size_t)size, "%s", g_lines[g_next++].c_str());
  return buf;
}
int catchLine(const char *line)
{
  g_out += line;
  return 0;
}

TEST_F(Zek, ShellCommands)
{
  bringUp(0);
  vyt_shell_init();
  vyt_shell_add_kolo_core_cmds();
  uvo_shell_add_uvo_cmds();
  uvo_shell_add_uvo_cmds();  // twice adds nothing
  vyt_printhook = catchLine;
  auto run = [](std::vector<std::string> lines) {
    g_lines = std::move(lines);
    g_next = 0;
    g_out.clear();
    vyt_shell_unit_set(0);
    EXPECT_EQ(0, vyt_shell("ZEK", feed));
    return g_out;
  };
  std::string out = run({"help"});
  std::string lines = "\n" + out.substr(5);
  for (const char *c : {"help", "unit", "getreg", "setreg", "miim", "ps", "phy", "phyinfo", "sim"})
    EXPECT_NE(std::string::npos, lines.find(std::string("\n") + c + " ")) << c << " in " << out;
  EXPECT_EQ(0u, out.find("<ZEK>help "));
  EXPECT_EQ(out.size() - 5, out.rfind("<ZEK>"));
  EXPECT_EQ(9, std::count(out.begin(), out.end(), '\n'));

  EXPECT_EQ("<ZEK>port 0 reg 2: 0x0362\n<ZEK><ZEK>port 0 reg 16: 0x1234\n<ZEK>",
            run({"phy 0 2", "phy 0 16 0x1234", "phy 0 16"}));
  EXPECT_EQ("<ZEK>port  link  speed  duplex autoneg driver\n"
            "   0  up     1000  full   on      qvnp380\n"
            "   1  up     1000  full   on      qvnp380\n"
            "   2  down      0  half   on      qvn_generic\n"
            "   3  down      0  half   on      qvn_generic\n<ZEK>",
            run({"ps"}));
  EXPECT_EQ("<ZEK><ZEK><ZEK><ZEK>port  link  speed  duplex autoneg driver\n"
            "   1  up      100  half   off     qvnp380\n<ZEK>",
            run({"sim autoneg 0 1 off", "sim speed 0 1 100\n", "sim duplex 0 1 half", "ps 1"}));
  EXPECT_EQ("<ZEK>0x00000010: 0x00000000\n<ZEK><ZEK>0x00000010: 0x0000abcd\n<ZEK>miim 0x20 reg 3: 0x5d11\n<ZEK>",
            run({"getreg 0x10", "setreg 0x10 0xabcd", "getreg 0x10", "miim 0x20 3"}));
  EXPECT_EQ("<ZEK>Unknown command: frob\n<ZEK>Usage: phy <port> <reg> [value]\n<ZEK>"
            "sim: Invalid parameter (-4)\n<ZEK>unit: Invalid unit (-3)\n<ZEK><ZEK>unit 0\n<ZEK>",
            run({"frob", "phy 0", "sim link 0 1 sideways", "unit 1", "", "unit"}));
  out = run({"phyinfo", "sim show 0 0"});
  EXPECT_NE(std::string::npos, out.find("port 0: qvnp380 (QVNP380 Gigabit PHY Driver) addr 0x10 flags 0x0\n")) << out;
  EXPECT_NE(std::string::npos, out.find("unit 0 addr 0: link up speed 1000 full-duplex autoneg on")) << out;
  vyt_printhook = nullptr;
}

}  // namespace
