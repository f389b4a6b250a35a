// The service as the station meets it: the wire rules, one client at a time, the command line,
// the permit and write-protect gates, and what the log may hold.
#include "factory_bed.h"

#include <sys/socket.h>
#include <algorithm>
#include <unistd.h>

using namespace factorytest;
using orvtest::iid;

namespace {

// The request ends with the read even without a line feed, so "GETSWV" alone is answered. A
// carriage return directly after the word becomes part of it and makes it unknown, unlike one
// after a parameter, which is dropped. Words are matched whole and in their exact case, and a
// parameter given to a GET is ignored.
TEST(FactoryWire, OneRequestPerReadCutAtTheFirstLineFeed)
{
  FACTORY_NEEDS_NETNS();
  FactoryBed f;
  ASSERT_TRUE(f.start()) << f.log();
  struct Case {
    const char *bytes, *reply;
  } cases[] = {
      {"GETSWV\n", "1.0.0\n"},
      {"GETSWV", "1.0.0\n"},
      {"GETSWV\r\n", "-1\n"},
      {"getswv\n", "-1\n"},
      {"GETSWV,any text, even more\n", "1.0.0\n"},
      {"GETSWVX\n", "-1\n"},
      {"\n", "-1\n"},
      {",GETSWV\n", "-1\n"},
      // Only the first of two requests in one segment is answered.
      {"GETMDL\nGETHWV\n", "default\n"},
      {"GETHWV\n", "default\n"},
  };
  int fd = f.connect();
  ASSERT_GE(fd, 0);
  // Each reply is awaited before the next request goes out. Sent without a pause, two requests
  // could arrive in one read, and the second would be lost.
  for (const Case &c : cases)
    EXPECT_EQ(FactoryBed::ask(fd, c.bytes), c.reply) << "request " << testing::PrintToString(std::string(c.bytes));
  // Nothing more came for the lost second request.
  EXPECT_EQ(FactoryBed::ask(fd, "", 200), "<timeout>");
  close(fd);
  EXPECT_NE(f.log().find("No known handler for (getswv)"), std::string::npos);
  // The count is the bytes read, line feed included: six letters and one make 7.
  EXPECT_NE(f.log().find("Received 7 ('GETSWV')"), std::string::npos);
}

TEST(FactoryWire, OneClientAtATimeTheNextWaitsInTheBacklog)
{
  FACTORY_NEEDS_NETNS();
  FactoryBed f;
  ASSERT_TRUE(f.start()) << f.log();
  // A client that leaves without a word: the service goes back to accepting.
  int silent = f.connect();
  ASSERT_GE(silent, 0);
  close(silent);
  int first = f.connect();
  ASSERT_GE(first, 0);
  EXPECT_EQ(FactoryBed::ask(first, "GETMNF\n"), "Quorin\n");
  int second = f.connect();
  ASSERT_GE(second, 0) << "the backlog takes the second connection";
  // The connection is complete in the kernel although the service has not accepted it yet, so the
  // send succeeds and only the reply is missing.
  EXPECT_EQ(FactoryBed::ask(second, "GETSWV\n", 300), "<timeout>");
  close(first);
  // Nothing is sent this time. The answer belongs to the GETSWV sent before the time-out, which
  // waited in the socket until the first client closed.
  EXPECT_EQ(FactoryBed::ask(second, ""), "1.0.0\n");
  EXPECT_EQ(FactoryBed::ask(second, "GETSWV\n"), "1.0.0\n");
  close(second);
  EXPECT_TRUE(f.waitForLog("Socket closed by client"));
}

TEST(FactoryStart, OptionsAndUsage)
{
  FACTORY_NEEDS_NETNS();
  struct Case {
    std::vector<std::string> args;
    // An unknown option, an unknown option with a value, and -v without its value all end the
    // service with the same status.
    int status;
  } cases[] = {{{"-q"}, 255}, {{"-x", "5"}, 255}, {{"-v"}, 255}};
  for (const Case &c : cases) {
    FactoryBed f;
    // The service is expected to exit on its arguments, so the start must not wait for a listener
    // that will not appear.
    ASSERT_TRUE(f.start(c.args, false));
    EXPECT_EQ(f.wait(), c.status) << testing::PrintToString(c.args);
    EXPECT_NE(f.log().find("bad arguments, exit"), std::string::npos);
    EXPECT_NE(f.log().find("usage: "), std::string::npos);
    EXPECT_NE(f.log().find("v: set verbosity, where num==0 is LOG_ERROR, 1 is LOG_NOTICE, all others is LOG_DEBUG"),
              std::string::npos);
  }
  // -m and -v are taken; at level 0 nothing of the debug lines is written.
  FactoryBed f;
  ASSERT_TRUE(f.start({"-m", "-1", "-v", "0"})) << f.log();
  EXPECT_EQ(f.request("GETSWV\n"), "1.0.0\n");
  // The start message is a debug line, so its absence shows that level 0 took effect, while the
  // request above shows that the service itself runs normally.
  EXPECT_EQ(f.log().find("Running the factory application"), std::string::npos);
}

TEST(FactoryStart, WithoutABusTheServiceEnds255)
{
  FACTORY_NEEDS_NETNS();
  FactoryBed f;
  ASSERT_TRUE(f.startPivd());
  // pivd is started first and then stopped, so the service finds a prepared root but no bus to
  // connect to. It is launched through bed.run because start() would bring pivd up again.
  f.bed.stop();
  f.daemon = f.bed.run("factory", {"-v", "2"}, &f.ns);
  ASSERT_TRUE(f.daemon);
  EXPECT_EQ(f.wait(), 255);
  EXPECT_NE(f.log().find("orvMsg_init failed, ret="), std::string::npos);
}

// The permit field's values and what the service does with each at start.
TEST(FactoryPermit, NoPermitAtStartDrainsOneConnectionProtectedAndExits)
{
  FACTORY_NEEDS_NETNS();
  // The second value only begins with REVOKED, and it must count as no permit just the same.
  for (const char *permit : {"REVOKED", "REVOKEDxyz"}) {
    FactoryBed f;
    ASSERT_TRUE(f.startPivd());
    ASSERT_EQ(f.setFactory("factoryPermit", permit), ORVRET_SUCCESS);
    ASSERT_TRUE(f.start()) << f.log();
    int fd = f.connect();
    ASSERT_GE(fd, 0);
    // The connection is accepted and then closed without a reply, so the station sees an end and
    // not an error code.
    EXPECT_EQ(FactoryBed::ask(fd, "GETSWV\n"), "<closed>") << permit;
    close(fd);
    EXPECT_EQ(f.wait(), 0);
    // The flash must be left protected even though no command was ever carried out.
    EXPECT_EQ(qvnboard_sim::flashProtected(), 1);
    EXPECT_NE(f.log().find("No factory permit - not allowing factory transactions"), std::string::npos);
    EXPECT_LT(f.connect(), 0) << "nothing listens any more";
  }
}

TEST(FactoryPermit, TheFactoryRecordUnreadableCountsAsNoPermit)
{
  FACTORY_NEEDS_NETNS();
  std::string defaults = orvtest::readFile(orvtest::sourcePath("etc/defaults.json"));
  // The defaults with the factory record taken out: a device whose record cannot be read.
  size_t at = defaults.find("\"FactoryObject\"");
  ASSERT_NE(at, std::string::npos);
  size_t end = defaults.find("}}],", at);
  ASSERT_NE(end, std::string::npos);
  defaults.erase(at, end + 4 - at);
  FactoryBed f(defaults);
  ASSERT_TRUE(f.startPivd());
  // Whether a missing record can be produced depends on the data model. If it fills the record
  // from its schema, the field is readable and the case this test is about does not arise.
  if (f.factory("factoryPermit") != "<error>")
    GTEST_SKIP() << "the data model fills a missing factory record from its schema";
  ASSERT_TRUE(f.start()) << f.log();
  int fd = f.connect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FactoryBed::ask(fd, "GETSWV\n"), "<closed>");
  close(fd);
  EXPECT_EQ(f.wait(), 0);
  EXPECT_NE(f.log().find("Could not get factory object, ret="), std::string::npos);
  EXPECT_EQ(qvnboard_sim::flashProtected(), 1);
}

TEST(FactoryPermit, AFailedUnprotectAtStartEndsTheServiceCleanly)
{
  FACTORY_NEEDS_NETNS();
  FactoryBed f;
  ASSERT_TRUE(f.startPivd());
  // Makes the next flash operation fail once, which is the unprotect that the service performs
  // when it starts with a permit.
  qvnboard_sim::fail("flash", 1);
  ASSERT_TRUE(f.start({"-v", "2"}, false));
  // The status is 0 although the unprotect failed, so a caller cannot learn of this failure from
  // the exit status, only from the log.
  EXPECT_EQ(f.wait(), 0);
  EXPECT_NE(f.log().find("IOCTL for FLASH_WRITE failed with error:-1"), std::string::npos);
  EXPECT_NE(f.log().find("Failed to unprotect the software"), std::string::npos);
}

// The nine serialised fields, each away from its placeholder.
const char *const kSerialise[] = {"SETMDL,AZO-GW2\n",       "SETHWV,HW2.1\n",
                                  "SETSERNUM,4A3B2C1D\n",   "SETMAC,00D0F6123456\n",
                                  "SETADSLUSR,user@isp\n",  "SETADSLPASS,s3cret-dsl\n",
                                  "SETWIFISSID,AZO-1234\n", "SETWIFIPASS,s3cret-wifi\n",
                                  "SETWPSPIN,12345678\n"};

// REVOKE is granted only when none of the nine serialised fields holds its placeholder. Once
// granted, it protects the flash, clears the self-heal record, saves, closes the connection and
// ends the service, and the next start must behave as one without a permit.
TEST(FactoryPermit, RevokeRefusedWhileAPlaceholderIsLeftThenEndsFactoryMode)
{
  FACTORY_NEEDS_NETNS();
  FactoryBed f;
  ASSERT_TRUE(f.startPivd());
  // Both self-heal fields get values other than 0, so that the reset done by REVOKE can be seen
  // afterwards.
  ASSERT_EQ(f.bed.setField(MDMOID_AZO_SELF_HEAL, iid(), "firstConnection", "2"), ORVRET_SUCCESS);
  ASSERT_EQ(f.bed.setField(MDMOID_AZO_SELF_HEAL, iid(), "connectionType", "1"), ORVRET_SUCCESS);
  ASSERT_TRUE(f.start()) << f.log();
  EXPECT_EQ(qvnboard_sim::flashProtected(), 0);
  int fd = f.connect();
  ASSERT_GE(fd, 0);
  // One placeholder after another goes; REVOKE stays refused until the last one has.
  for (const char *set : kSerialise) {
    // REVOKE is tried before each SET: the first time with all nine placeholders in place and the
    // last time with only one left. Any single field missing from the service's check would let it
    // through too early.
    EXPECT_EQ(FactoryBed::ask(fd, "REVOKE\n"), "-1\n");
    EXPECT_EQ(FactoryBed::ask(fd, set), "0\n") << set;
  }
  EXPECT_NE(f.log().find("Serialisation data still contains some default values so cannot revoke factory premit"),
            std::string::npos);
  // The refused attempts must have had no side effects, so the self-heal record still holds the
  // value set at the top.
  EXPECT_EQ(f.bed.getField(MDMOID_AZO_SELF_HEAL, iid(), "firstConnection"), "2");
  EXPECT_EQ(FactoryBed::ask(fd, "REVOKE\n"), "0\n");
  // The reply to REVOKE was already read, and the service then closes the connection itself.
  EXPECT_EQ(FactoryBed::ask(fd, ""), "<closed>");
  close(fd);
  EXPECT_EQ(f.wait(), 0);
  EXPECT_NE(f.log().find("Factory permit FALSE: Terminating factory operations."), std::string::npos);
  EXPECT_EQ(qvnboard_sim::flashProtected(), 1);
  EXPECT_EQ(f.bed.getField(MDMOID_AZO_SELF_HEAL, iid(), "firstConnection"), "0");
  EXPECT_EQ(f.bed.getField(MDMOID_AZO_SELF_HEAL, iid(), "connectionType"), "0");
  EXPECT_LT(f.connect(), 0);

  // Saved: after a restart of the whole framework the next start drains one connection.
  ASSERT_TRUE(f.bed.restart());
  EXPECT_EQ(f.factory("factoryPermit"), "REVOKED");
  EXPECT_EQ(f.factory("model"), "AZO-GW2");
  // Clears the simulator's state from the first run, so that the protection checked at the end was
  // set by the second start.
  qvnboard_sim::reset();
  ASSERT_TRUE(f.start()) << f.log();
  fd = f.connect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FactoryBed::ask(fd, "GETSWV\n"), "<closed>");
  close(fd);
  EXPECT_EQ(f.wait(), 0);
  EXPECT_EQ(qvnboard_sim::flashProtected(), 1);
}

// PROTECTED still counts as a permit: the service runs and answers, but refuses to change the nine
// serialised fields. Other SET commands, the GET commands and PROTOFF work as before.
TEST(FactoryPermit, TheWriteProtectMarkerRejectsExactlyTheProtectedRows)
{
  FACTORY_NEEDS_NETNS();
  FactoryBed f;
  ASSERT_TRUE(f.startPivd());
  ASSERT_EQ(f.setFactory("factoryPermit", "PROTECTED"), ORVRET_SUCCESS);
  ASSERT_TRUE(f.start()) << f.log();
  struct Case {
    // SETADSLUSR is refused, yet SETUSR writes the same field: after "SETUSR,u1" both GETUSR and
    // GETADSLUSR answer "u1". The marker therefore protects command words and not the fields
    // behind them.
    const char *request, *reply;
  } cases[] = {
      {"SETMDL,x\n", "-1\n"},      {"SETHWV,x\n", "-1\n"},      {"SETSERNUM,x\n", "-1\n"},
      {"SETMAC,x\n", "-1\n"},      {"SETADSLUSR,x\n", "-1\n"},  {"SETADSLPASS,x\n", "-1\n"},
      {"SETWIFISSID,x\n", "-1\n"}, {"SETWIFIPASS,x\n", "-1\n"}, {"SETWPSPIN,x\n", "-1\n"},
      {"SETBLD,b1\n", "0\n"},      {"SETUSR,u1\n", "0\n"},      {"SETPAS,p1\n", "0\n"},
      {"GETBLD\n", "b1\n"},        {"GETADSLUSR\n", "u1\n"},    {"GETUSR\n", "u1\n"},
      {"GETMDL\n", "default\n"},   {"GETSWV\n", "1.0.0\n"},     {"PROTOFF\n", "0\n"},
  };
  int fd = f.connect();
  ASSERT_GE(fd, 0);
  for (const Case &c : cases)
    EXPECT_EQ(FactoryBed::ask(fd, c.request), c.reply) << c.request;
  EXPECT_NE(f.log().find("Parameter (SETMAC) is write protected "), std::string::npos);
  EXPECT_EQ(f.factory("model"), "default");
  EXPECT_EQ(f.factory("wifiPassword"), "default") << "the radio's key was not touched either";
  // Still the permit: REVOKE once the data is complete (written past the service).
  for (auto kv : std::vector<std::pair<const char *, const char *>>{{"model", "M"},
                                                                    {"hardwareVersion", "H"},
                                                                    {"serialNumber", "S"},
                                                                    {"baseMac", "B"},
                                                                    {"ADSLUsername", "U"},
                                                                    {"ADSLPassword", "P"},
                                                                    {"ssId", "I"},
                                                                    {"wifiPassword", "W"},
                                                                    {"WPSPin", "N"}})
    ASSERT_EQ(f.setFactory(kv.first, kv.second), ORVRET_SUCCESS);
  // The values just written by the test through pivd are enough for REVOKE, so the running service
  // works from the current record and not from a copy made at its start.
  EXPECT_EQ(FactoryBed::ask(fd, "REVOKE\n"), "0\n");
  close(fd);
  EXPECT_EQ(f.wait(), 0);
}

// Another client holds the data-model lock for 22 s while a command waits for it: the command
// fails, and neither the wait nor the permit check after it is taken for a revoked permit.
TEST(FactoryLock, ALongHoldByAnotherClientFailsTheCommandNotTheService)
{
  FACTORY_NEEDS_NETNS();
  FactoryBed f;
  ASSERT_TRUE(f.start()) << f.log();
  int fd = f.connect();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(FactoryBed::ask(fd, "PROTOFF\n"), "0\n");
  std::string during;
  uint64_t start = orvtest::nowMs();
  ASSERT_EQ(f.bed.withLock([&] {
    during = FactoryBed::ask(fd, "GETSWV\n", 30000);
    // The rest of the hold: the service must still be there at its end.
    orvtest::eventually([&] { return !f.daemon->running(); },
                        (int)(22000 - std::min<uint64_t>(22000, orvtest::nowMs() - start)));
  }),
            ORVRET_SUCCESS);
  EXPECT_EQ(during, "-1\n");
  ASSERT_TRUE(f.daemon->running()) << f.log();
  EXPECT_EQ(FactoryBed::ask(fd, "GETSWV\n"), "1.0.0\n");
  close(fd);
  EXPECT_EQ(f.log().find("Factory permit FALSE"), std::string::npos) << f.log();
  EXPECT_EQ(qvnboard_sim::flashProtected(), 0) << "the flash was protected";
  EXPECT_EQ(f.factory("factoryPermit"), "GRANTED");
}

// The same at start: the permit is looked at once the lock is had, not taken as gone.
TEST(FactoryLock, ABusyLockAtStartIsWaitedFor)
{
  FACTORY_NEEDS_NETNS();
  FactoryBed f;
  ASSERT_TRUE(f.startPivd());
  ASSERT_EQ(f.bed.withLock([&] {
    ASSERT_TRUE(f.start({"-v", "2"}, false));
    // Past the service's own wait for the lock.
    orvtest::eventually([&] { return !f.daemon->running(); }, 13000);
  }),
            ORVRET_SUCCESS);
  ASSERT_TRUE(f.daemon->running()) << f.log();
  ASSERT_TRUE(orvtest::eventually([&] { return f.listening(); }, 10000));
  EXPECT_EQ(f.request("GETSWV\n"), "1.0.0\n");
  EXPECT_EQ(f.log().find("No factory permit"), std::string::npos) << f.log();
  EXPECT_EQ(qvnboard_sim::flashProtected(), 0);
}

// A station that resets its connection (a read error on it) ends that connection only: the
// launcher gives up on a service that dies five times, so five resets must not end it.
TEST(FactoryWire, AResetConnectionEndsOnlyThatConnection)
{
  FACTORY_NEEDS_NETNS();
  FactoryBed f;
  ASSERT_TRUE(f.start()) << f.log();
  for (int i = 0; i < 5; i++) {
    int fd = f.connect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(FactoryBed::ask(fd, "GETSWV\n"), "1.0.0\n") << "connection " << i << "\n" << f.log();
    struct linger abort = {1, 0};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)), 0);
    close(fd);  // a TCP reset
  }
  EXPECT_EQ(f.request("GETSWV\n"), "1.0.0\n") << f.log();
  EXPECT_TRUE(f.daemon->running());
  EXPECT_NE(f.log().find("read (Connection reset by peer)"), std::string::npos) << f.log();
}

// Without a board device, and without the root asking for the simulator, the flash cannot be
// unprotected: the service says so and does not serve, instead of reporting work never done.
TEST(FactoryPermit, WithoutABoardDeviceTheServiceDoesNotServe)
{
  FACTORY_NEEDS_NETNS();
  FactoryBed f("", false);
  ASSERT_TRUE(f.start({"-v", "2"}, false));
  EXPECT_EQ(f.wait(), 0) << f.log();
  EXPECT_NE(f.log().find("Failed to open device \"/dev/qvnboard\", error: No such file or directory"),
            std::string::npos)
      << f.log();
  EXPECT_NE(f.log().find("Failed to unprotect the software"), std::string::npos);
  EXPECT_EQ(qvnboard_sim::requests(), "");
  EXPECT_EQ(qvnboard_sim::flashProtected(), -1);
}

TEST(FactoryLog, ParametersAndSecretsNeverReachTheLog)
{
  FACTORY_NEEDS_NETNS();
  FactoryBed f;
  ASSERT_TRUE(f.start({"-v", "2"})) << f.log();
  // Each text is distinctive enough that finding it in the output can only mean that the value was
  // written there.
  const char *secrets[] = {"Dsl-Pass-7731", "Wifi-Key-5519", "Pas-Alias-2284", "Pin-88123457"};
  int fd = f.connect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FactoryBed::ask(fd, std::string("SETADSLPASS,") + secrets[0] + "\r\n"), "0\n");
  EXPECT_EQ(FactoryBed::ask(fd, std::string("SETWIFIPASS,") + secrets[1] + "\n"), "0\n");
  EXPECT_EQ(FactoryBed::ask(fd, std::string("SETPAS,") + secrets[2] + "\n"), "0\n");
  EXPECT_EQ(FactoryBed::ask(fd, std::string("SETWPSPIN,") + secrets[3] + "\n"), "0\n");
  // Links are made after the credentials are set, so the code that uses them is covered by the
  // search as well.
  EXPECT_EQ(FactoryBed::ask(fd, "RUNLINK\n"), "0\n");
  EXPECT_EQ(FactoryBed::ask(fd, "GETPAS\n"), std::string(secrets[2]) + "\n");
  // Rejected and unknown requests log their word only.
  EXPECT_EQ(FactoryBed::ask(fd, std::string("SETADSLPASS,") + std::string(70, 'x') + secrets[0] + "\n"), "-1\n");
  close(fd);
  // GETPAS is the last accepted request, so waiting for its line makes sure that the log has
  // caught up before it is searched.
  EXPECT_TRUE(f.waitForLog("Received 7 ('GETPAS')"));
  // The search covers the service's output, pivd's log and the saved configuration, because a
  // value that the service keeps quiet about could still appear in one of the others.
  std::string logs = f.log() + f.bed.pivdLog() + orvtest::readFile(f.file("/flash/orv_config.json"));
  for (const char *s : secrets)
    EXPECT_EQ(logs.find(s), std::string::npos) << s << " appears in the log or the flash file";
  // The length counts the whole request, parameter included, while only the word is shown: 12
  // characters up to the comma, 13 of password, and the carriage return and line feed make 27.
  EXPECT_NE(f.log().find("Received 27 ('SETADSLPASS')"), std::string::npos);
}

}  // namespace
