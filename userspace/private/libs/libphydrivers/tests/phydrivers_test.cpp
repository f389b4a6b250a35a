// The PHY drivers and buses against simulated PHYs of the kit stand-in.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "phy_drivers.h"
#include "process.h"
#include "vyt.h"
#include "zek_sim.h"

using orvtest::TempDir;

namespace {

// A PHY to chain behind a P290: no registers, every call noted.
struct Chained {
  std::vector<std::string> calls;
  uint32_t ability = 0;
  int result = 0;  // of duplex/speed/autoneg/loopback set and notify
  // Written by chLoopbackSet and returned by chLoopbackGet, so a test can see a value make the
  // round trip.
  int loopback = 0;
};
// Global because the driver slots are plain function pointers that get no test object. SetUp
// replaces it with a fresh one, so calls and results do not leak from one test into the next.
Chained g_chained;

void note(const char *what, int v) { g_chained.calls.push_back(std::string(what) + "(" + std::to_string(v) + ")"); }
int chInit(phy_ctrl_t *)
{
  note("init", 0);
  return 0;
}
// The notify and the duplex, speed and autoneg sets: each notes its call and gives the result.
template <const char *What> int chSet(phy_ctrl_t *, int v)
{
  note(What, v);
  return g_chained.result;
}
constexpr char kNotify[] = "notify", kDuplexSet[] = "duplex_set", kSpeedSet[] = "speed_set",
               kAutonegSet[] = "autoneg_set";
int chLoopbackSet(phy_ctrl_t *, int v)
{
  note("loopback_set", v);
  g_chained.loopback = v;
  return g_chained.result;
}
int chLoopbackGet(phy_ctrl_t *, int *v)
{
  note("loopback_get", 0);
  *v = g_chained.loopback;
  return g_chained.result;
}
int chAbility(phy_ctrl_t *, uint32_t *a)
{
  *a = g_chained.ability;
  return 0;
}

const phy_driver_t kChainedDrv = {"serdes",
                                  "test SerDes",
                                  0,
                                  nullptr,
                                  chSet<kNotify>,
                                  nullptr,
                                  chInit,
                                  nullptr,
                                  chSet<kDuplexSet>,
                                  nullptr,
                                  chSet<kSpeedSet>,
                                  nullptr,
                                  chSet<kAutonegSet>,
                                  nullptr,
                                  chLoopbackSet,
                                  chLoopbackGet,
                                  chAbility,
                                  nullptr,
                                  nullptr,
                                  {nullptr, nullptr}};
// A chained driver that provides nothing.
const phy_driver_t kBareDrv = {"bare",  "no slots", 0,       nullptr, nullptr, nullptr,           nullptr,
                               nullptr, nullptr,    nullptr, nullptr, nullptr, nullptr,           nullptr,
                               nullptr, nullptr,    nullptr, nullptr, nullptr, {nullptr, nullptr}};

constexpr int kPhy = 5;    // MII address of the PHY under test
constexpr int kInner = 6;  // a chained PHY's address

class PhyDrivers : public ::testing::Test {
protected:
  TempDir root{"phydrv"};

  void SetUp() override
  {
    // Clears what an earlier test left in the chained PHY's log, abilities and forced result.
    g_chained = Chained();
    setenv("ORV_ROOT", root.path().c_str(), 1);
    mkdir(root.file("etc").c_str(), 0755);
    mkdir(root.file("etc/zek").c_str(), 0755);
    // A switch without PHYs: each test places its own.
    ASSERT_TRUE(orvtest::writeFile(root.file("etc/zek/board.conf"), "switch 0\n"));
    // The root directory and board.conf are in place before the simulator is reset and the device
    // is created. A failed ASSERT in SetUp keeps the test body from running.
    zek_sim_reset();
    vyt_dev_id_t id = {0x0143, VYT_K710_DEVICE_ID, 0, {0, 0, 0}};
    vyt_dev_bus_t bus = {nullptr, {0, 0, 0}, linux_user_ubus_read, linux_user_ubus_write};
    ASSERT_EQ(0, vyt_dev_create_id(0, &id, &bus, VYT_DEV_BUS_UBUS | VYT_DEV_F_SWITCH));
  }

  void TearDown() override { zek_sim_reset(); }

  // Sets the driver by hand, so no probe is needed first. The tests count on phy_ctrl_setup
  // leaving flags at 0 and chained at null. The control is returned by value and chained is a
  // plain pointer, so an inner control must outlive the outer one's use.
  phy_ctrl_t ctrl(int addr, const phy_driver_t *drv, const phy_bus_t *bus = &phy_bus_kolo_miim_int)
  {
    phy_ctrl_t pc;
    phy_ctrl_setup(&pc, 0, addr, bus);
    pc.drv = drv;
    return pc;
  }

  // A fatal failure in here ends this helper only; the calling test goes on. The same holds for
  // sim().
  void attach(int addr, int kind, uint16_t id1 = 0, uint16_t id2 = 0)
  {
    ASSERT_EQ(0, zek_sim_phy_attach(0, addr, kind, id1, id2));
  }

  static void sim(const std::string &cmd) { ASSERT_EQ(0, zek_sim_command(cmd.c_str(), nullptr, 0)) << cmd; }

  // Register accesses since the last call, as "r<reg>=<value>" / "w<reg>=<value>".
  static std::vector<std::string> accesses()
  {
    zek_sim_access_t a[512];
    int n = zek_sim_trace_get(a, 512);
    std::vector<std::string> out;
    for (int i = 0; i < n && i < 512; i++) {
      char buf[48];
      snprintf(buf, sizeof(buf), "%s%s%d=%04x",
               a[i].addr == kPhy ? "" : ("@" + std::to_string(a[i].addr) + ":").c_str(), a[i].write ? "w" : "r",
               a[i].reg, a[i].value);
      out.push_back(buf);
    }
    zek_sim_trace(1);
    return out;
  }
};

using Strings = std::vector<std::string>;

TEST_F(PhyDrivers, RecordsCarryTheirNamesFlagsAndSlots)
{
  // The loop below reads the record as an array of words, which holds only while it is exactly 21
  // words: name, description, flags, 16 operations and two spare ones.
  static_assert(sizeof(phy_driver_t) == 21 * sizeof(void *), "21 words");
  struct Case {
    const phy_driver_t *drv;
    const char *name, *desc;
    unsigned long flags;
    // Word 3 is probe, 13 is autoneg_get and 18 is config_get. The P380 stops at 13 because its
    // loopback, ability and config slots are null.
    int lastSlot;  // slots 3..lastSlot provided, the rest null
  } cases[] = {
      {&qvnp380_drv, "qvnp380", "QVNP380 Gigabit PHY Driver", 0, 13},
      {&qvnp290_drv, "qvnp290", "QVNP290 Gigabit PHY Driver", 0, 18},
      {&qvn_generic_drv, "qvn_generic", "qvn_generic PHY Driver", 1, 18},
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(c.name, c.drv->drv_name);
    EXPECT_STREQ(c.desc, c.drv->drv_desc);
    EXPECT_EQ(c.flags, c.drv->flags);
    const void *const *words = reinterpret_cast<const void *const *>(c.drv);
    // Words 19 and 20, the spare pair, must be null in all three records.
    for (int w = 3; w < 21; w++)
      EXPECT_EQ(w <= c.lastSlot, words[w] != nullptr) << c.name << " word " << w;
  }
}

// Compares the dynamic symbol table with a fixed list, so a helper that loses its hidden
// visibility or a newly exported record fails here. Names starting with an underscore are filtered
// out, and the expected list is in sorted order.
TEST_F(PhyDrivers, LibraryExportsOnlyTheFiveRecords)
{
  const char *build = getenv("ORV_BUILD_DIR");
  // The library is looked up in the build directory, so the test fails when ORV_BUILD_DIR is not
  // set.
  ASSERT_NE(nullptr, build);
  std::string out;
  ASSERT_EQ(0, orvtest::sh(std::string("nm -D --defined-only ") + build +
                               "/lib/libphydrivers.so | awk '{print $3}' | grep -v '^_' | sort",
                           &out));
  EXPECT_EQ("phy_bus_kolo_miim_int\nphy_bus_qvnk720_miim_reg_int\nqvn_generic_drv\nqvnp290_drv\nqvnp380_drv\n", out);
}

TEST_F(PhyDrivers, BusesReachThePhyRegisters)
{
  attach(3, ZEK_PHY_GENERIC, 0x0143, 0xbc30);
  // The K720 bus adds its window to the port; the MII bus adds 16, giving 3 + 16 = 19.
  EXPECT_EQ(0x80000003u, phy_bus_qvnk720_miim_reg_int.phy_addr(3));
  EXPECT_EQ(19u, phy_bus_kolo_miim_int.phy_addr(3));

  // Register space: most significant byte first, so the bus swaps.
  uint8_t raw[4];
  // The address works out as 0x80000023: register 2 shifted by four, plus PHY address 3. The raw
  // bytes are checked first, so the swap in the bus read below has a known starting point.
  ASSERT_EQ(0, vyt_dev_read(0, 0x80000000u + (2 << 4) + 3, raw, 4));
  EXPECT_EQ(0x00, raw[0]);
  EXPECT_EQ(0x00, raw[1]);
  EXPECT_EQ(0x01, raw[2]);
  EXPECT_EQ(0x43, raw[3]);
  uint32_t v = 0;
  ASSERT_EQ(0, phy_bus_qvnk720_miim_reg_int.read(0, 0x80000003u, 2, &v));
  EXPECT_EQ(0x0143u, v);
  ASSERT_EQ(0, phy_bus_qvnk720_miim_reg_int.write(0, 0x80000003u, 16, 0x1234));
  uint16_t r;
  ASSERT_EQ(0, zek_sim_phy_reg_get(0, 3, 16, &r));
  EXPECT_EQ(0x1234, r);
  // Only the low four address bits and five register bits reach the window.
  ASSERT_EQ(0, phy_bus_qvnk720_miim_reg_int.read(0, 0x80000013u, 0x23, &v));
  // Address 0x13 keeps its low four bits, 3, and register 0x23 its low five, also 3, so this reads
  // identifier 2 of the same PHY.
  EXPECT_EQ(0xbc30u, v);

  // MII interface: the address gains another 16, the switch's internal bus.
  ASSERT_EQ(0, phy_bus_kolo_miim_int.read(0, 19, 3, &v));
  EXPECT_EQ(0xbc30u, v);
  ASSERT_EQ(0, phy_bus_kolo_miim_int.write(0, 19, 16, 0x0042));
  ASSERT_EQ(0, zek_sim_phy_reg_get(0, 3, 16, &r));
  EXPECT_EQ(0x0042, r);
  // The bus call above reached the PHY as 19 + 16 = 35. Plain address 3 is a different place, and
  // an empty address reads as all ones.
  ASSERT_EQ(0, vyt_kolo_miim_read(0, 3, 2, &v));  // the external bus is empty
  EXPECT_EQ(0xffffu, v);
}

TEST_F(PhyDrivers, ProbeAcceptsOnlyItsIdentifiers)
{
  // The rows sit around the edge of the identifier mask: 0x5d1f and 0x60bf still match, while
  // 0x5d20 and 0x60c0 are the first values past the range. The generic driver takes any identifier
  // 1 except 0x0000 and 0xffff.
  struct Case {
    const phy_driver_t *drv;
    bool present;
    uint16_t id1, id2;
    int want;
  } cases[] = {
      {&qvnp380_drv, true, 0x0362, 0x5d1f, 0},
      {&qvnp380_drv, true, 0x0362, 0x5d10, 0},
      {&qvnp380_drv, true, 0x0362, 0x5d20, -7},
      {&qvnp380_drv, true, 0x0363, 0x5d11, -7},
      {&qvnp380_drv, true, 0x0020, 0x60b1, -7},
      {&qvnp290_drv, true, 0x0020, 0x60b0, 0},
      {&qvnp290_drv, true, 0x0020, 0x60bf, 0},
      {&qvnp290_drv, true, 0x0020, 0x60c0, -7},
      {&qvnp290_drv, true, 0x0362, 0x5d11, -7},
      {&qvn_generic_drv, true, 0x0143, 0xbc30, 0},
      {&qvn_generic_drv, true, 0x0362, 0x5d11, 0},
      {&qvn_generic_drv, true, 0x0000, 0x1234, -7},
      {&qvn_generic_drv, true, 0xffff, 0x1234, -7},
      {&qvnp380_drv, false, 0, 0, -7},
      {&qvnp290_drv, false, 0, 0, -7},
      {&qvn_generic_drv, false, 0, 0, -7},  // empty address: all ones
  };
  for (const Case &c : cases) {
    // Removes the PHY of the row before; the rows with present set to false rely on an empty
    // address.
    zek_sim_phy_detach(0, kPhy);
    if (c.present) {
      attach(kPhy, ZEK_PHY_GENERIC);
      // Writing the registers directly lets 0x0000 be tested as an identifier, whatever attach
      // does with zero arguments.
      ASSERT_EQ(0, zek_sim_phy_reg_set(0, kPhy, 2, c.id1));
      ASSERT_EQ(0, zek_sim_phy_reg_set(0, kPhy, 3, c.id2));
    }
    phy_ctrl_t pc = ctrl(kPhy, c.drv);
    EXPECT_EQ(c.want, c.drv->probe(&pc)) << c.drv->drv_name << " " << std::hex << c.id1 << ":" << c.id2;
  }
}

TEST_F(PhyDrivers, ProbeFailuresOfTheControlAndOfTheAccess)
{
  attach(kPhy, ZEK_PHY_P380, 0x0362, 0x5d11);
  for (const phy_driver_t *drv : {&qvnp380_drv, &qvnp290_drv, &qvn_generic_drv}) {
    phy_ctrl_t pc = ctrl(kPhy, drv);
    // A control without a bus and a null control are both turned away by phy_ctrl_check, before
    // any access.
    pc.bus = nullptr;
    EXPECT_EQ(-1, drv->probe(&pc)) << drv->drv_name;
    EXPECT_EQ(-1, drv->probe(nullptr)) << drv->drv_name;
  }
  // A matching identifier read with a failed access.
  phy_ctrl_t pc = ctrl(kPhy, &qvnp380_drv);
  // The command names unit, PHY address, register and how many accesses fail. The probe decides on
  // the identifier before the result, so -19 shows that the value still arrived with the failed
  // read; the next probe works again.
  sim("fail 0 5 3 1");
  EXPECT_EQ(-19, qvnp380_drv.probe(&pc));
  EXPECT_EQ(0, qvnp380_drv.probe(&pc));
  sim("fail 0 5 2 1");
  EXPECT_EQ(-19, qvn_generic_drv.probe(&pc));
  // A failed access to a PHY of another kind is still "not this kind".
  sim("fail 0 5 3 1");
  // Identifier 1 already differs, so the driver answers -7 and the failed read of register 3 does
  // not show.
  EXPECT_EQ(-7, qvnp290_drv.probe(&pc));
}

TEST_F(PhyDrivers, P380EntersAndLeavesTheFixedGigabitStateThroughLinkGet)
{
  attach(kPhy, ZEK_PHY_P380);
  phy_ctrl_t pc = ctrl(kPhy, &qvnp380_drv);
  // init clears the fixed state first, so the flag seen later can only come from link_get.
  ASSERT_EQ(0, qvnp380_drv.init(&pc));
  sim("speed 0 5 100");
  sim("fixedgig 0 5 on");
  zek_sim_trace(1);
  int link = -1, s2 = -1;
  ASSERT_EQ(0, qvnp380_drv.link_get(&pc, &link, &s2));
  EXPECT_EQ(1, link);
  EXPECT_EQ(PHY_F_FIXED_GIG, pc.flags);
  // Selecting with 0x7c00 reads 0x7c40, whose 0x40 bit is the fixed mode; 0x7c40 | 0xfc01 gives
  // the 0xfc41 written back. The two reads of register 1 belong to ge_phy_link_get.
  EXPECT_EQ((Strings{"w28=7c00", "r28=7c40", "w28=fc41", "r1=792d", "r1=792d"}), accesses());

  // While fixed: 1000 full duplex with autonegotiation, nothing read or written.
  int speed = 0, full = 0, an = 0;
  EXPECT_EQ(0, qvnp380_drv.speed_get(&pc, &speed));
  EXPECT_EQ(1000, speed);
  EXPECT_EQ(0, qvnp380_drv.duplex_get(&pc, &full));
  EXPECT_EQ(1, full);
  EXPECT_EQ(0, qvnp380_drv.autoneg_get(&pc, &an));
  EXPECT_EQ(1, an);
  EXPECT_EQ(0, qvnp380_drv.speed_set(&pc, 10));
  EXPECT_EQ(0, qvnp380_drv.duplex_set(&pc, 0));
  EXPECT_EQ(0, qvnp380_drv.autoneg_set(&pc, 0));
  // The three getters answer from the flag, and the three setters report success without changing
  // anything.
  EXPECT_EQ(Strings{}, accesses());

  // Still set: no second notify, the mode is written back each time.
  ASSERT_EQ(0, qvnp380_drv.link_get(&pc, &link, &s2));
  // The read now gives 0x7c41 because the write before left the low bit set; OR with 0xfc01 yields
  // 0xfc41 again.
  EXPECT_EQ((Strings{"w28=7c00", "r28=7c41", "w28=fc41", "r1=792d", "r1=792d"}), accesses());

  sim("fixedgig 0 5 off");
  ASSERT_EQ(0, qvnp380_drv.link_get(&pc, &link, &s2));
  EXPECT_EQ(0u, pc.flags);
  // Without the 0x40 bit nothing is written back, and event 0 clears the flag. From here on
  // speed_get reads registers again and finds the 100 set at the start.
  EXPECT_EQ((Strings{"w28=7c00", "r28=7c01", "r1=792d", "r1=792d"}), accesses());
  EXPECT_EQ(0, qvnp380_drv.speed_get(&pc, &speed));
  EXPECT_EQ(100, speed);
  EXPECT_NE(Strings{}, accesses());
}

TEST_F(PhyDrivers, P380NotifyInitAndLinkGetFailures)
{
  attach(kPhy, ZEK_PHY_P380);
  phy_ctrl_t pc = ctrl(kPhy, &qvnp380_drv);
  zek_sim_trace(1);
  EXPECT_EQ(0, qvnp380_drv.notify(&pc, 1));
  EXPECT_EQ(PHY_F_FIXED_GIG, pc.flags);
  // An event other than 0 and 1 is accepted and leaves the flags as they are.
  EXPECT_EQ(0, qvnp380_drv.notify(&pc, 7));
  EXPECT_EQ(PHY_F_FIXED_GIG, pc.flags);
  EXPECT_EQ(0, qvnp380_drv.init(&pc));  // leaves the fixed state, touches no register
  EXPECT_EQ(0u, pc.flags);
  EXPECT_EQ(Strings{}, accesses());
  EXPECT_EQ(-1, qvnp380_drv.notify(nullptr, 0));
  EXPECT_EQ(-1, qvnp380_drv.init(nullptr));

  // Its own access failures do not show; the standard link result does.
  sim("fail 0 5 28 2");
  int link = -1, s2 = -1;
  EXPECT_EQ(0, qvnp380_drv.link_get(&pc, &link, &s2));
  EXPECT_EQ(1, link);
  EXPECT_EQ(1, s2);
  // Register 1 is read by ge_phy_link_get, whose result is returned, so this failure does reach
  // the caller.
  sim("fail 0 5 1 1");
  EXPECT_EQ(VYT_E_IO, qvnp380_drv.link_get(&pc, &link, &s2));
  sim("link 0 5 down");
  EXPECT_EQ(0, qvnp380_drv.link_get(&pc, &link, &s2));
  EXPECT_EQ(0, link);
}

// The whole init sequence of a P290, register by register.
TEST_F(PhyDrivers, P290InitSequence)
{
  struct Case {
    uint32_t ability;
    uint16_t bmcr;
    Strings want;
    const char *chainedAn;
  } cases[] = {
      {0x180,
       0x0940,
       {"r9=0300",  "w9=0700",  "w28=fc05", "r0=0940",  "w0=1140",  "w28=fc04", "r0=1140",  "w0=1140",  "w28=7800",
        "r28=7800", "w28=f805", "w28=6c00", "r28=6c00", "w28=ec04", "r16=0000", "w16=0021", "w24=0007", "r24=0000",
        "w24=4000", "w28=b410", "w28=b863", "w28=a408", "w23=0f04", "w21=0000", "w23=0000", "r0=1140"},
       "autoneg_set(1)"},
      {0x080,
       0x1940,
       {"r9=0300",  "w9=0700",  "w28=fc05", "r0=1940",  "w0=0140",  "w28=fc04", "r0=0140",  "w0=0140",  "w28=7800",
        "r28=7800", "w28=f805", "w28=6c00", "r28=6c00", "w28=ec04", "r16=0000", "w16=0021", "w24=0007", "r24=0000",
        "w24=4000", "w28=b410", "w28=b863", "w28=a408", "w23=0f04", "w21=0000", "w23=0000", "r0=0140"},
       "autoneg_set(0)"},
      {0x000,
       0x1140,
       {"r9=0300", "w9=0700", "w28=6c00", "r28=6c00", "w28=ec04", "r16=0000", "w16=0021", "w24=0007", "r24=0000",
        "w24=4000", "w28=b410", "w28=b863", "w28=a408", "w23=0f04", "w21=0000", "w23=0000", "r0=1140"},
       "autoneg_set(1)"},
  };
  for (const Case &c : cases) {
    g_chained = Chained();
    g_chained.ability = c.ability;
    attach(kPhy, ZEK_PHY_P290);
    ASSERT_EQ(0, zek_sim_phy_reg_set(0, kPhy, 0, c.bmcr));
    phy_ctrl_t inner = ctrl(kInner, &kChainedDrv);
    phy_ctrl_t pc = ctrl(kPhy, &qvnp290_drv);
    pc.chained = &inner;
    pc.flags = PHY_F_FIXED_GIG | PHY_F_PASSTHRU;
    zek_sim_trace(1);
    EXPECT_EQ(0, qvnp290_drv.init(&pc));
    EXPECT_EQ(c.want, accesses()) << "ability " << c.ability;
    // The chained PHY is initialised, then told of event 0 and given this PHY's autonegotiation.
    EXPECT_EQ((Strings{"init(0)", "notify(0)", c.chainedAn}), g_chained.calls);
    EXPECT_EQ(0u, pc.flags);
  }
}

TEST_F(PhyDrivers, P290InitRunsToTheEndAfterAFailedAccess)
{
  attach(kPhy, ZEK_PHY_P290);
  phy_ctrl_t inner = ctrl(kInner, &kChainedDrv);
  phy_ctrl_t pc = ctrl(kPhy, &qvnp290_drv);
  pc.chained = &inner;
  sim("fail 0 5 16 1");
  zek_sim_trace(1);
  EXPECT_EQ(-19, qvnp290_drv.init(&pc));
  Strings got = accesses();
  // Sixteen accesses of init without the ability 0x80 block, plus the read of register 0 made by
  // the notify. Positions 5, 6 and 15 show that the sequence carried on past the failed read.
  ASSERT_EQ(17u, got.size());
  EXPECT_EQ("r16=0000", got[5]);
  EXPECT_EQ("w16=0021", got[6]);
  EXPECT_EQ("w23=0000", got[15]);
  // The chained PHY still gets its full set of calls, because its init does not depend on the sum
  // of access results.
  EXPECT_EQ((Strings{"init(0)", "notify(0)", "autoneg_set(1)"}), g_chained.calls);

  // A failed write counts the same; the register keeps its value.
  sim("fail 0 5 9 1");
  g_chained.calls.clear();
  EXPECT_EQ(-19, qvnp290_drv.init(&pc));
  EXPECT_EQ(17u, accesses().size());
  EXPECT_EQ(3u, g_chained.calls.size());
}

TEST_F(PhyDrivers, P290InitResultOfTheChainedPhy)
{
  attach(kPhy, ZEK_PHY_P290);
  phy_ctrl_t pc = ctrl(kPhy, &qvnp290_drv);
  EXPECT_EQ(0, qvnp290_drv.init(&pc));  // nothing chained

  phy_ctrl_t inner = ctrl(kInner, nullptr);
  pc.chained = &inner;
  pc.flags = PHY_F_FIXED_GIG;
  // A chained control without a driver gives -17. The ability query before it checks for the
  // missing driver and is skipped.
  EXPECT_EQ(-17, qvnp290_drv.init(&pc));
  EXPECT_EQ(PHY_F_FIXED_GIG, pc.flags);  // no notify after a failed chained init
  inner.drv = &kBareDrv;
  // A driver is present but its init slot is null, which gives -16 instead of -17.
  EXPECT_EQ(-16, qvnp290_drv.init(&pc));
  // An access failure wins over the chained result.
  sim("fail 0 5 24 1");
  // The chained PHY would still answer -16 here, so -19 shows which of the two results is
  // returned.
  EXPECT_EQ(-19, qvnp290_drv.init(&pc));
  EXPECT_EQ(-1, qvnp290_drv.init(nullptr));
}

TEST_F(PhyDrivers, P290NotifyPropagatesToTheChainedPhy)
{
  attach(kPhy, ZEK_PHY_P290);
  phy_ctrl_t inner = ctrl(kInner, &kChainedDrv);
  phy_ctrl_t pc = ctrl(kPhy, &qvnp290_drv);
  pc.chained = &inner;
  zek_sim_trace(1);

  EXPECT_EQ(0, qvnp290_drv.notify(&pc, 1));
  EXPECT_EQ(uint32_t(PHY_F_FIXED_GIG | PHY_F_PASSTHRU), pc.flags);
  EXPECT_EQ((Strings{"notify(1)", "autoneg_set(1)"}), g_chained.calls);
  // The single access is the driver reading its own autonegotiation bit: 0x1140 contains 0x1000,
  // hence autoneg_set(1) above.
  EXPECT_EQ(Strings{"r0=1140"}, accesses());

  // Another event: flags kept, the event still passed on, autonegotiation not.
  g_chained.calls.clear();
  EXPECT_EQ(0, qvnp290_drv.notify(&pc, 5));
  EXPECT_EQ(uint32_t(PHY_F_FIXED_GIG | PHY_F_PASSTHRU), pc.flags);
  EXPECT_EQ(Strings{"notify(5)"}, g_chained.calls);
  EXPECT_EQ(Strings{}, accesses());

  g_chained.calls.clear();
  // With autonegotiation off register 0 reads 0x0140, so the chained PHY is given 0 this time.
  sim("autoneg 0 5 off");
  EXPECT_EQ(0, qvnp290_drv.notify(&pc, 0));
  EXPECT_EQ(0u, pc.flags);
  EXPECT_EQ((Strings{"notify(0)", "autoneg_set(0)"}), g_chained.calls);
  EXPECT_EQ(Strings{"r0=0140"}, accesses());

  // A failing chained notify ends it there, with its result.
  g_chained.calls.clear();
  g_chained.result = -11;
  EXPECT_EQ(-11, qvnp290_drv.notify(&pc, 1));
  EXPECT_EQ(Strings{"notify(1)"}, g_chained.calls);
  // The driver stops before reading its own autonegotiation state, so register 0 is not touched.
  EXPECT_EQ(Strings{}, accesses());
  g_chained.result = 0;

  inner.drv = nullptr;
  EXPECT_EQ(-17, qvnp290_drv.notify(&pc, 1));
  inner.drv = &kBareDrv;
  EXPECT_EQ(-16, qvnp290_drv.notify(&pc, 1));
  EXPECT_EQ(Strings{}, accesses());

  // Nothing chained: the own autonegotiation state is still read.
  pc.chained = nullptr;
  EXPECT_EQ(0, qvnp290_drv.notify(&pc, 1));
  // Still 0x0140, since autonegotiation was switched off earlier in this test. There is nobody to
  // pass the setting to, and the result is 0.
  EXPECT_EQ(Strings{"r0=0140"}, accesses());
  EXPECT_EQ(-1, qvnp290_drv.notify(nullptr, 1));
}

TEST_F(PhyDrivers, P290ConfigItems)
{
  attach(kPhy, ZEK_PHY_P290);
  phy_ctrl_t inner = ctrl(kInner, &kChainedDrv);
  phy_ctrl_t pc = ctrl(kPhy, &qvnp290_drv);
  // Item 0 takes any value, item 9 takes 3 and 4, and item 7 is unknown. For item 2 the write to
  // register 28 appears only when a PHY is chained and reports ability 0x80; register 24 is
  // written either way.
  struct Set {
    bool chained;
    uint32_t ability;
    int item;
    uint32_t value;
    int want;
    Strings regs;
  } sets[] = {
      {true, 0x80, 0, 7, 0, {}},
      {true, 0x80, 9, 3, 0, {}},
      {true, 0x80, 9, 4, 0, {}},
      {true, 0x80, 9, 5, -16, {}},
      {true, 0x80, 7, 1, -16, {}},
      {true, 0x80, 2, 1, 0, {"w28=fc00", "w24=8804"}},
      {true, 0x00, 2, 1, 0, {"w24=8804"}},
      {false, 0x80, 2, 1, 0, {"w24=8804"}},
      {true, 0x80, 2, 0, 0, {"w28=fc04", "w24=0004"}},
      {false, 0x80, 2, 0, 0, {"w24=0004"}},
  };
  zek_sim_trace(1);
  for (const Set &s : sets) {
    g_chained.ability = s.ability;
    pc.chained = s.chained ? &inner : nullptr;
    EXPECT_EQ(s.want, qvnp290_drv.config_set(&pc, s.item, s.value)) << "item " << s.item << " value " << s.value;
    EXPECT_EQ(s.regs, accesses()) << "item " << s.item << " value " << s.value;
  }

  uint32_t v = 99;
  EXPECT_EQ(0, qvnp290_drv.config_get(&pc, 0, &v));
  EXPECT_EQ(1u, v);
  EXPECT_EQ(0, qvnp290_drv.config_get(&pc, 9, &v));
  EXPECT_EQ(3u, v);
  EXPECT_EQ(-16, qvnp290_drv.config_get(&pc, 7, &v));
  // Items 0 and 9 return fixed values and item 7 is refused, all without an access.
  EXPECT_EQ(Strings{}, accesses());
  // Item 2 reads back what was set.
  for (uint32_t want : {1u, 0u}) {
    ASSERT_EQ(0, qvnp290_drv.config_set(&pc, 2, want));
    // Throws away the writes of config_set, so the check below sees config_get alone.
    accesses();
    EXPECT_EQ(0, qvnp290_drv.config_get(&pc, 2, &v));
    EXPECT_EQ(want, v);
    // The write of 0x4007 selects what is read next. Bit 15 of the value is the answer: 0x8804
    // gives 1 and 0x0004 gives 0.
    EXPECT_EQ((Strings{"w24=4007", want ? "r24=8804" : "r24=0004"}), accesses());
  }
  sim("fail 0 5 24 1");
  EXPECT_EQ(-19, qvnp290_drv.config_get(&pc, 2, &v));
  // The failed write does not cut the call short; the read follows and the error is reported at
  // the end.
  EXPECT_EQ(2u, accesses().size());
  sim("fail 0 5 24 1");
  EXPECT_EQ(-19, qvnp290_drv.config_set(&pc, 2, 1));
  EXPECT_EQ(-1, qvnp290_drv.config_set(nullptr, 0, 0));
  EXPECT_EQ(-1, qvnp290_drv.config_get(nullptr, 0, &v));

  phy_ctrl_t gen = ctrl(kPhy, &qvn_generic_drv);
  // The generic driver refuses item 0 too, which the P290 accepts.
  EXPECT_EQ(-16, qvn_generic_drv.config_set(&gen, 0, 0));
  EXPECT_EQ(-16, qvn_generic_drv.config_get(&gen, 0, &v));
}

TEST_F(PhyDrivers, P290PassThroughToTheChainedPhy)
{
  attach(kPhy, ZEK_PHY_P290);
  phy_ctrl_t inner = ctrl(kInner, &kChainedDrv);
  phy_ctrl_t pc = ctrl(kPhy, &qvnp290_drv);
  pc.chained = &inner;
  zek_sim_trace(1);

  // Pass-through: loopback belongs to the chained PHY.
  pc.flags = PHY_F_PASSTHRU;
  int v = -1;
  EXPECT_EQ(0, qvnp290_drv.loopback_set(&pc, 1));
  EXPECT_EQ(0, qvnp290_drv.loopback_get(&pc, &v));
  // The 1 comes from g_chained.loopback, set by the call before. The empty trace confirms that the
  // P290's register 0 was not used.
  EXPECT_EQ(1, v);
  EXPECT_EQ((Strings{"loopback_set(1)", "loopback_get(0)"}), g_chained.calls);
  EXPECT_EQ(Strings{}, accesses());
  // Autonegotiation: the chained PHY first, then this one.
  g_chained.calls.clear();
  EXPECT_EQ(0, qvnp290_drv.autoneg_set(&pc, 0));
  EXPECT_EQ(Strings{"autoneg_set(0)"}, g_chained.calls);
  // Clearing the 0x1000 bit turns 0x1140 into 0x0140.
  EXPECT_EQ((Strings{"r0=1140", "w0=0140"}), accesses());
  g_chained.result = -11;
  EXPECT_EQ(-11, qvnp290_drv.autoneg_set(&pc, 1));
  EXPECT_EQ(-11, qvnp290_drv.loopback_set(&pc, 1));
  // Both calls ended with the chained PHY's error before this PHY's register 0 was read or
  // written.
  EXPECT_EQ(Strings{}, accesses());
  g_chained.result = 0;

  inner.drv = nullptr;
  EXPECT_EQ(-17, qvnp290_drv.loopback_set(&pc, 1));
  EXPECT_EQ(-17, qvnp290_drv.loopback_get(&pc, &v));
  inner.drv = &kBareDrv;
  EXPECT_EQ(-16, qvnp290_drv.loopback_set(&pc, 1));
  EXPECT_EQ(-16, qvnp290_drv.loopback_get(&pc, &v));
  EXPECT_EQ(-16, qvnp290_drv.autoneg_set(&pc, 1));
  inner.drv = &kChainedDrv;

  // Without pass-through the PHY's own loopback bit, and no chained autonegotiation.
  g_chained.calls.clear();
  pc.flags = 0;
  EXPECT_EQ(0, qvnp290_drv.loopback_set(&pc, 1));
  EXPECT_EQ(0, qvnp290_drv.loopback_get(&pc, &v));
  EXPECT_EQ(1, v);
  EXPECT_EQ(0, qvnp290_drv.autoneg_set(&pc, 1));
  EXPECT_EQ(Strings{}, g_chained.calls);
  // Loopback sets 0x4000, turning 0x0140 into 0x4140; the next read is loopback_get. Enabling
  // autonegotiation then adds 0x1000 to enable it and 0x0200 to restart it, which makes 0x5340.
  EXPECT_EQ((Strings{"r0=0140", "w0=4140", "r0=4140", "r0=4140", "w0=5340"}), accesses());
}

TEST_F(PhyDrivers, P290SpeedAndDuplexGoToTheChainedPhyFirst)
{
  attach(kPhy, ZEK_PHY_P290);
  phy_ctrl_t inner = ctrl(kInner, &kChainedDrv);
  phy_ctrl_t pc = ctrl(kPhy, &qvnp290_drv);
  pc.chained = &inner;
  // Switches autonegotiation off first, so that register 0 starts at 0x0140 and its speed and
  // duplex bits give the mode.
  sim("autoneg 0 5 off");
  zek_sim_trace(1);

  EXPECT_EQ(0, qvnp290_drv.speed_set(&pc, 100));
  EXPECT_EQ(0, qvnp290_drv.duplex_set(&pc, 0));
  EXPECT_EQ((Strings{"speed_set(100)", "duplex_set(0)"}), g_chained.calls);
  // For 100 Mbit/s 0x0040 is cleared and 0x2000 set, so 0x0140 becomes 0x2100. Half duplex then
  // clears 0x0100 and leaves 0x2000.
  EXPECT_EQ((Strings{"r0=0140", "w0=2100", "r0=2100", "w0=2000"}), accesses());
  int speed = 0, full = 1;
  EXPECT_EQ(0, qvnp290_drv.speed_get(&pc, &speed));
  EXPECT_EQ(0, qvnp290_drv.duplex_get(&pc, &full));
  EXPECT_EQ(100, speed);
  EXPECT_EQ(0, full);
  accesses();

  // Fixed gigabit: the chained PHY's result, this PHY untouched, and 1000 full read without access.
  pc.flags = PHY_F_FIXED_GIG;
  // A positive result tells "returned unchanged" apart from a plain 0, and it does not count as a
  // failure.
  g_chained.result = 3;
  EXPECT_EQ(3, qvnp290_drv.speed_set(&pc, 10));
  EXPECT_EQ(3, qvnp290_drv.duplex_set(&pc, 1));
  EXPECT_EQ(0, qvnp290_drv.speed_get(&pc, &speed));
  EXPECT_EQ(0, qvnp290_drv.duplex_get(&pc, &full));
  EXPECT_EQ(1000, speed);
  EXPECT_EQ(1, full);
  EXPECT_EQ(Strings{}, accesses());
  // A failing chained PHY stops it.
  pc.flags = 0;
  g_chained.result = -11;
  EXPECT_EQ(-11, qvnp290_drv.speed_set(&pc, 10));
  EXPECT_EQ(-11, qvnp290_drv.duplex_set(&pc, 1));
  // With the flag cleared this PHY would normally be written next; the chained error prevents it.
  EXPECT_EQ(Strings{}, accesses());
  inner.drv = nullptr;
  EXPECT_EQ(-17, qvnp290_drv.speed_set(&pc, 10));
  EXPECT_EQ(-1, qvnp290_drv.speed_set(nullptr, 10));
}

TEST_F(PhyDrivers, AbilityRules)
{
  attach(kPhy, ZEK_PHY_GENERIC);
  phy_ctrl_t pc = ctrl(kPhy, &qvn_generic_drv);
  struct Case {
    uint16_t esr;
    uint32_t want;
  } cases[] = {{0x0000, 0x000f000b},
               {0x3000, 0x003f001b},
               {0x1000, 0x003f001b},
               {0x2000, 0x003f001b},
               {0xc000, 0x000f000b}};
  for (const Case &c : cases) {
    ASSERT_EQ(0, zek_sim_phy_reg_set(0, kPhy, 15, c.esr));
    uint32_t a = 0;
    EXPECT_EQ(0, qvn_generic_drv.ability_get(&pc, &a));
    EXPECT_EQ(c.want, a) << std::hex << c.esr;
  }
  sim("fail 0 5 15 1");
  ASSERT_EQ(0, zek_sim_phy_reg_set(0, kPhy, 15, 0));
  uint32_t a = 0;
  EXPECT_EQ(-19, qvn_generic_drv.ability_get(&pc, &a));
  EXPECT_EQ(0x000f000bu, a);
  EXPECT_EQ(-1, qvn_generic_drv.ability_get(nullptr, &a));

  phy_ctrl_t p290 = ctrl(kPhy, &qvnp290_drv);
  zek_sim_trace(1);
  EXPECT_EQ(0, qvnp290_drv.ability_get(&p290, &a));
  EXPECT_EQ(0x003f0011u, a);
  EXPECT_EQ(Strings{}, accesses());
}

TEST_F(PhyDrivers, GenericDriverUsesTheClause22Operations)
{
  attach(kPhy, ZEK_PHY_GENERIC);
  phy_ctrl_t pc = ctrl(kPhy, &qvn_generic_drv);
  zek_sim_trace(1);
  // The generic notify and init ignore their control, so event 1 sets no flag here, unlike in the
  // two other drivers.
  EXPECT_EQ(0, qvn_generic_drv.notify(&pc, 1));
  EXPECT_EQ(0, qvn_generic_drv.init(&pc));
  EXPECT_EQ(Strings{}, accesses());
  EXPECT_EQ(0u, pc.flags);

  int v = 0;
  // Autonegotiation goes off first, so the speed and duplex set next are what the getters report.
  EXPECT_EQ(0, qvn_generic_drv.autoneg_set(&pc, 0));
  EXPECT_EQ(0, qvn_generic_drv.speed_set(&pc, 10));
  EXPECT_EQ(0, qvn_generic_drv.duplex_set(&pc, 0));
  EXPECT_EQ(0, qvn_generic_drv.autoneg_get(&pc, &v));
  EXPECT_EQ(0, v);
  EXPECT_EQ(0, qvn_generic_drv.speed_get(&pc, &v));
  EXPECT_EQ(10, v);
  EXPECT_EQ(0, qvn_generic_drv.duplex_get(&pc, &v));
  EXPECT_EQ(0, v);
  EXPECT_EQ(0, qvn_generic_drv.loopback_set(&pc, 1));
  EXPECT_EQ(0, qvn_generic_drv.loopback_get(&pc, &v));
  EXPECT_EQ(1, v);
  // Loopback was just switched on, so reading 0 afterwards shows that the reset took effect.
  EXPECT_EQ(0, qvn_generic_drv.reset(&pc));
  EXPECT_EQ(0, qvn_generic_drv.loopback_get(&pc, &v));
  EXPECT_EQ(0, v);
  int link = 0, s2 = 0;
  EXPECT_EQ(0, qvn_generic_drv.link_get(&pc, &link, &s2));
  EXPECT_EQ(1, link);
  // The driver's slot is ge_phy_speed_set itself, so the refusal of 2500 comes from the kit.
  EXPECT_EQ(-4, qvn_generic_drv.speed_set(&pc, 2500));
}

}  // namespace
