// vaskd as pivd starts it, in a network namespace of its own: start-up, the bus messages, the
// control commands and their reports, and the ways it ends.
#include "testbed.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace orvtest;

namespace {

// Runs the real daemon under pivd and watches it from three sides: a bus entity that sends it
// messages, a datagram socket that stands in for the kernel end of the snooping channel, and the
// files that collect its stdout and stderr. SetUp writes these settings before pivd starts, waits
// for the registration datagram and takes the daemon's pid from it. Bus events have no reply of
// their own, so the tests follow them with settle() before they look at the output. Reports are
// compared from a mark, the length of stdout before the command.
constexpr char kConf[] = "igmp-default-version 2\nigmp-query-interval 125\nigmp-max-groups 10\n"
                         "igmp-snooping-interfaces br0\nmld-is-querier 1\n";

// SetUp and TearDown must be able to run more than once on the same object: the bus-loss test
// calls both by hand to get a second daemon.
class DaemonTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (!canUseNetns())
      GTEST_SKIP() << netnsSkipReason();
    ns = std::make_unique<NetNs>("vkd");
    ASSERT_TRUE(ns->ok());
    files = std::make_unique<TempDir>("vkdout");
    // Each step replaces the one before by exec, so the process pivd started becomes the daemon
    // itself, and the pid in pivd's log is the one the daemon registers with.
    std::string script = files->file("vaskd.sh");
    // pivd starts the daemon (not as a group leader, so setsid works) inside the namespace.
    ASSERT_TRUE(writeFile(script, "#!/bin/sh\nexec ip netns exec " + ns->name() + " " + binPath("vaskd") + " >" +
                                      files->file("out") + " 2>" + files->file("err") + "\n"));
    chmod(script.c_str(), 0755);
    bed = std::make_unique<TestBed>("", "95 vaskd boot " + script + "\n");
    // The kernel end of the snooping channel must be there before the daemon registers.
    ASSERT_EQ(0, sh("mkdir -p '" + bed->root() + "/var/snoop'"));
    // Datagrams keep message boundaries: one recv returns one whole message.
    kernel = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s/var/snoop/kernel.sock", bed->root().c_str());
    ASSERT_EQ(0, bind(kernel, (sockaddr *)&sa, sizeof(sa)));
    // The daemon reads its settings while starting, so the file has to exist before pivd runs.
    ASSERT_TRUE(writeFile(bed->root() + "/var/vaskd.conf", kConf));
    ASSERT_TRUE(bed->start()) << bed->pivdLog();
    reg = kernelReceive(10000);
    // 2064 is the 16-byte netlink header and 2048 bytes of payload.
    ASSERT_EQ(2064u, reg.size()) << err();
    // Offset 12 is the sender's pid in a netlink header.
    memcpy(&pid, &reg[12], 4);
    tool = bed->entity(EID_TOOL_FIRST + 7);
    ASSERT_TRUE(tool);
    ASSERT_TRUE(settle());
  }
  void TearDown() override
  {
    if (kernel >= 0)
      close(kernel);
    tool.reset();
    // The bed goes before the namespace its daemon runs in. The output files are left in place
    // here.
    bed.reset();
    ns.reset();
  }

  std::vector<uint8_t> kernelReceive(int timeoutMs = 2000)
  {
    pollfd p{kernel, POLLIN, 0};
    // A timeout gives an empty vector, which callers tell from a message by its size.
    if (poll(&p, 1, timeoutMs) != 1)
      return {};
    std::vector<uint8_t> b(4096);
    ssize_t n = recv(kernel, b.data(), b.size(), 0);
    b.resize(n > 0 ? (size_t)n : 0);
    return b;
  }
  // Every message sent before has been handled once a log-level request is answered.
  bool settle() { return tool->request(EID_VASKD, ORV_MSG_SET_LOG_LEVEL, LOG_LEVEL_DEBUG) == ORVRET_SUCCESS; }
  void ctl(uint32_t code, int arg = -1)
  {
    uint8_t b[5];
    // The payload is the code in host byte order and, only when arg is not negative, one more
    // byte: ctl(4, 7) sends five bytes, ctl(5) four.
    memcpy(b, &code, 4);
    b[4] = (uint8_t)arg;
    ASSERT_EQ(ORVRET_SUCCESS, tool->sendEvent(ORV_MSG_VASKD_CTL, 0, b, arg < 0 ? 4 : 5, EID_VASKD));
    ASSERT_TRUE(settle());
  }
  std::string out() const { return readFile(files->file("out")); }
  std::string err() const { return readFile(files->file("err")); }
  // What the daemon printed since the mark.
  std::string outSince(size_t mark) const { return out().substr(mark); }
  bool gone(int timeoutMs = 5000)
  {
    // Signal 0 only tests whether the pid exists. An ended process that has not been waited for
    // still exists, so this also waits until its parent has collected it.
    return eventually([&] { return kill(pid, 0) != 0; }, timeoutMs);
  }

  std::unique_ptr<NetNs> ns;
  std::unique_ptr<TempDir> files;
  std::unique_ptr<TestBed> bed;
  std::unique_ptr<Entity> tool;
  // -1 means no socket, so TearDown closes nothing.
  int kernel = -1;
  std::vector<uint8_t> reg;
  pid_t pid = 0;
};

TEST_F(DaemonTest, StartsRegisteredAtRealTimePriorityWithItsLimits)
{
  uint32_t len;
  uint16_t nlType, nlFlags, type, plen;
  uint32_t seq, payload;
  // The first 16 bytes are the netlink header; a type, a length and the payload follow at 16, 18
  // and 20. memcpy reads them from the byte buffer without any alignment demands.
  memcpy(&len, &reg[0], 4);
  memcpy(&nlType, &reg[4], 2);
  memcpy(&nlFlags, &reg[6], 2);
  memcpy(&seq, &reg[8], 4);
  memcpy(&type, &reg[16], 2);
  memcpy(&plen, &reg[18], 2);
  memcpy(&payload, &reg[20], 4);
  EXPECT_EQ(2064u, len);
  EXPECT_EQ(5, nlType);
  EXPECT_EQ(0, nlFlags);
  EXPECT_EQ(1u, seq);
  EXPECT_EQ(1, type);
  EXPECT_EQ(4, plen);
  EXPECT_EQ(0u, payload);
  EXPECT_GT(pid, 0);
  EXPECT_EQ(SCHED_RR, sched_getscheduler(pid));
  sched_param sp{};
  ASSERT_EQ(0, sched_getparam(pid, &sp));
  EXPECT_EQ(5, sp.sched_priority);
  std::string v;
  // Read inside the namespace, since /proc/sys/net shows the values of the reader's own namespace.
  ns->run("cat /proc/sys/net/ipv4/igmp_max_memberships /proc/sys/net/ipv4/conf/all/force_igmp_version", &v);
  // The file's 10 groups plus five, and the forced IGMP version 2.
  EXPECT_EQ("15\n2\n", v);
}

TEST_F(DaemonTest, ControlCommandReports)
{
  // All counts are 0 because the namespace has no br0 for the daemon to take.
  const std::string memory = "\nVASKD Object Memory Usage\n"
                             "          IF_OBJ = 0\n   INTERFACE_OBJ = 0\n   IPV4_ADDR_OBJ = 0\n"
                             "   IPV6_ADDR_OBJ = 0\n    IGMP_GRP_OBJ = 0\n    IGMP_REP_OBJ = 0\n"
                             "    IGMP_SRC_OBJ = 0\nIGMP_SRC_REP_OBJ = 0\nIGMP_REP_SRC_OBJ = 0\n"
                             "     MLD_GRP_OBJ = 0\n     MLD_REP_OBJ = 0\n     MLD_SRC_OBJ = 0\n"
                             " MLD_SRC_REP_OBJ = 0\n MLD_REP_SRC_OBJ = 0\n   SCH_QUERY_OBJ = 0\n";
  const std::string tree = "\nVASKD Object Tree Info\n";
  size_t m = out().size();
  ctl(5);
  // Kept because command 3 below must print the same settings text again.
  std::string settings = outSince(m);
  // Position 0, not merely found: nothing may be printed before the title.
  EXPECT_EQ(0u, settings.find("\nIGMP Configuration \ndefault_version             = 2\n"
                              "query_interval              = 125\n"))
      << settings;
  EXPECT_NE(std::string::npos, settings.find("max_groups                  = 10\n"));
  EXPECT_NE(std::string::npos, settings.find("igmp snooping interfaces: br0\n"));
  EXPECT_NE(std::string::npos, settings.find("is_querier                  = 1\n"));

  struct Step {
    uint32_t code;
    int arg;
    std::string expect;
  };
  // The order matters. Command 3 prints all the reports together, including the group mode, so it
  // comes after the step that sets the mode back to IANA.
  const Step steps[] = {
      {2, -1, memory},
      {1, -1, tree},
      {4, 7, "\nMulticast Group Mode set to: FIRST IN\n"},
      {4, 0, "\nMulticast Group Mode set to: IANA\n"},
      {3, -1, memory + settings + "\nMulticast Group Mode set to: IANA\n" + tree},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.code);
    m = out().size();
    ctl(s.code, s.arg);
    EXPECT_EQ(s.expect, outSince(m));
  }

  // An unknown command and an unknown message are logged and change nothing.
  m = out().size();
  ctl(9);
  EXPECT_NE(std::string::npos, err().find("unrecognized control command 0x9"));
  ASSERT_EQ(ORVRET_SUCCESS, tool->sendEvent(0x10000999, 0, nullptr, 0, EID_VASKD));
  ASSERT_TRUE(settle());
  EXPECT_NE(std::string::npos, err().find("unrecognized msg 0x10000999"));
  // Both complaints go to stderr; stdout gets nothing.
  EXPECT_EQ("", outSince(m));
}

TEST_F(DaemonTest, ReloadAndCommandSixReadTheFileAgain)
{
  ASSERT_TRUE(writeFile(bed->root() + "/var/vaskd.conf", "igmp-max-groups 7\n"));
  ASSERT_EQ(ORVRET_SUCCESS, tool->sendEvent(ORV_MSG_VASKD_RELOAD, 0, nullptr, 0, EID_VASKD));
  ASSERT_TRUE(settle());
  EXPECT_NE(std::string::npos, err().find("received ORV_MSG_VASKD_RELOAD\n"));
  size_t m = out().size();
  ctl(5);
  EXPECT_NE(std::string::npos, outSince(m).find("max_groups                  = 7\n"));
  // A dropped key keeps its value: the query interval of the first file stays.
  EXPECT_NE(std::string::npos, outSince(m).find("query_interval              = 125\n"));

  ASSERT_TRUE(writeFile(bed->root() + "/var/vaskd.conf", "igmp-max-groups 8\n"));
  ctl(6);
  // The mark is taken after command 6, so only the settings report is searched.
  m = out().size();
  ctl(5);
  EXPECT_NE(std::string::npos, outSince(m).find("max_groups                  = 8\n"));
  std::string v;
  ns->run("cat /proc/sys/net/ipv4/igmp_max_memberships", &v);
  // 8 + 5 = 13: command 6 writes the kernel limits again as well.
  EXPECT_EQ("13\n", v);
}

// Reload and command 6 refresh the interfaces; a signal removes them, telling the bridge.
TEST_F(DaemonTest, ReloadRefreshesTheInterfacesAndTheSignalRemovesThem)
{
  ASSERT_EQ(0, ns->run("ip link add br0 type bridge && ip link set br0 up"));
  // Reads on past other messages until one of type 11 arrives, and takes the 32-bit value at
  // offset 20. It gives up when kernelReceive times out, because an empty vector is shorter than
  // 20 bytes.
  auto uplink = [this](uint32_t *value) {
    for (;;) {
      std::vector<uint8_t> m = kernelReceive();
      if (m.size() < 20)
        return false;
      uint16_t type;
      memcpy(&type, &m[16], 2);
      if (type == 11 && m.size() >= 24) {
        memcpy(value, &m[20], 4);
        return true;
      }
    }
  };
  // A daemon takes its interfaces when it starts (the bridge came later), and again on a reload.
  uint32_t up = 7;
  // up starts as 7, so the 0 checked next must have come from the message.
  ASSERT_TRUE(uplink(&up)) << err();
  EXPECT_EQ(0u, up);
  ASSERT_EQ(ORVRET_SUCCESS, tool->sendEvent(ORV_MSG_VASKD_RELOAD, 0, nullptr, 0, EID_VASKD));
  ASSERT_TRUE(uplink(&up)) << err();
  EXPECT_NE(std::string::npos, err().find("Adding if: br0 with idx ")) << err();
  // The log already holds an "Adding if: br0" line from the reload; only text after this point
  // proves that command 6 added it again.
  size_t before = err().size();
  ctl(6);
  ASSERT_TRUE(uplink(&up)) << err();
  EXPECT_NE(std::string::npos, err().substr(before).find("Adding if: br0 with idx ")) << err();

  ASSERT_EQ(0, kill((pid_t)pid, SIGTERM));
  bool removed = false;
  // Ends at the first match, or when no message has come for two seconds.
  for (std::vector<uint8_t> m; !removed && !(m = kernelReceive()).empty();) {
    uint16_t type;
    memcpy(&type, &m[16], 2);
    uint32_t proto = 0;
    if (m.size() >= 40)
      memcpy(&proto, &m[36], 4);
    // After the 20 bytes of headers come a 16-byte interface name and a 32-bit value at offset 36,
    // hence at least 40 bytes.
    removed = type == 8 && m.size() >= 40 && strncmp((const char *)&m[20], "br0", 16) == 0 && proto == 2;
  }
  EXPECT_TRUE(removed) << err();
}

TEST_F(DaemonTest, MibResetCleansUpAndAnswers)
{
  // Built by hand so that the test chooses the sequence number, which the reply must carry back.
  OrvMsgHeader req = EMPTY_MSG_HEADER;
  req.type = ORV_MSG_OMCI_VASKD_MIB_RESET;
  req.src = (OrvEntityId)tool->eid();
  req.dst = EID_VASKD;
  req.flags.request = 1;
  req.sequenceNumber = 4242;
  ASSERT_EQ(ORVRET_SUCCESS, orvMsg_send(tool->handle(), &req));
  OrvMsgHeader *reply = tool->receiveType(ORV_MSG_OMCI_VASKD_MIB_RESET);
  ASSERT_NE(nullptr, reply);
  EXPECT_EQ(EID_VASKD, reply->src);
  EXPECT_EQ(tool->eid(), (UINT32)reply->dst);
  // Compares the whole flag word: the request bit must not be copied into the reply.
  EXPECT_EQ(ORV_MSG_FLAG_RESPONSE, reply->flags.all);
  EXPECT_EQ(4242, reply->sequenceNumber);
  EXPECT_EQ(0u, reply->wordData);
  EXPECT_EQ(0u, reply->dataLength);
  orvMem_free(reply);
  // After what the start-up refresh sent, the clean-up.
  std::vector<uint8_t> cleanup;
  uint16_t type = 0, plen;
  // Skips other messages until the clean-up. A timeout leaves cleanup empty, which ends the loop
  // and fails the size check below.
  while (type != 9 && (cleanup = kernelReceive()).size() >= 20)
    memcpy(&type, &cleanup[16], 2);
  // Headers only: 16 + 4 bytes and a payload length of 0.
  ASSERT_EQ(20u, cleanup.size());
  memcpy(&type, &cleanup[16], 2);
  memcpy(&plen, &cleanup[18], 2);
  EXPECT_EQ(9, type);
  EXPECT_EQ(0, plen);
  // Polled, because the line may reach the log only after the reply has arrived here.
  EXPECT_TRUE(eventually([&] {
    return err().find("sent out ORV_MSG_OMCI_VASKD_MIB_RESET from VASKD") != std::string::npos;
  }));
}

TEST_F(DaemonTest, MibResetWithoutTheBridgeGivesNoAnswer)
{
  close(kernel);
  // Keeps TearDown from closing the descriptor a second time.
  kernel = -1;
  unlink((bed->root() + "/var/snoop/kernel.sock").c_str());
  // With nobody at the socket path the clean-up cannot be sent, and the requester gets no reply at
  // all rather than an error reply.
  ASSERT_EQ(ORVRET_TIMED_OUT, tool->request(EID_VASKD, ORV_MSG_OMCI_VASKD_MIB_RESET, 0, nullptr, 0, 1000));
  EXPECT_NE(std::string::npos, err().find("Error while sending clean up msg\n"));
  // The failed send did not stop the daemon: it still answers.
  ASSERT_TRUE(settle());
}

TEST_F(DaemonTest, TerminateIsAnsweredAndEndsTheDaemon)
{
  EXPECT_EQ(ORVRET_SUCCESS, tool->request(EID_VASKD, ORV_MSG_TERMINATE));
  EXPECT_TRUE(gone());
  EXPECT_TRUE(bed->waitForPivdLog("vaskd (pid " + std::to_string(pid) + ") exited with status 0"));
}

TEST_F(DaemonTest, SignalEndsTheDaemonCleanly)
{
  ASSERT_EQ(0, kill(pid, SIGTERM));
  EXPECT_TRUE(gone());
  EXPECT_TRUE(bed->waitForPivdLog("vaskd (pid " + std::to_string(pid) + ") exited with status 0"));
}

TEST_F(DaemonTest, BusLossIsLoggedUnlessPivdIsShuttingDown)
{
  for (bool marker : {true, false}) {
    SCOPED_TRACE(marker ? "with marker" : "without marker");
    if (!marker) {
      // The first pass ends with a dead pivd and daemon, so the second needs a new bed. The
      // framework's own TearDown then clears up after the second.
      TearDown();
      SetUp();
    }
    if (marker) {
      ASSERT_TRUE(writeFile(bed->root() + "/tmp/pivd_shutdown_in_progress", ""));
    }
    bed->crash();
    // The log is read only once the daemon has ended, so a missing line means it was not written,
    // not that it is late.
    EXPECT_TRUE(gone());
    bool logged = err().find("lost connection to pivd, exiting now.") != std::string::npos;
    EXPECT_EQ(!marker, logged) << err();
  }
}

}  // namespace
