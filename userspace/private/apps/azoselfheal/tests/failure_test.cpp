// What the daemon does when the framework says no: a lock held elsewhere, an object missing,
// a registration refused, an entity refused.
#include "orv_wire.h"
#include "selfheal_bed.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace orvtest;
using namespace selfheal;

namespace {

TEST(SelfHealFailure, LockHeldLongerThanTheWaitSkipsTheEventAndLeavesTheDeadlines)
{
  SelfHealBed s;
  ASSERT_TRUE(s.startPivd());
  s.setRecord("wanLinkUpTimeout", 7);
  ASSERT_TRUE(s.startDaemon()) << s.log();
  // Starting: the link-up deadline runs.
  ASSERT_TRUE(s.event(ORV_MSG_AZO_WAN_TRAINING));
  ASSERT_EQ(s.record("currentState"), (UINT32)SELFHEAL_STATE_STARTING);

  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    if (orvLck_acquireLockTraced("holdLock") == ORVRET_SUCCESS) {
      held = true;
      while (!release)
        sleepMs(10);
      orvLck_releaseLockTraced("holdLock");
    }
    orvMdm_cleanup();
  });
  ASSERT_TRUE(eventually([&] { return held.load(); }, 5000));
  size_t m = s.mark();
  // Handled, it would disconnect and disarm the deadline.
  ASSERT_EQ(s.wan->sendEvent(ORV_MSG_WAN_LINK_DOWN), ORVRET_SUCCESS);
  bool skipped = s.waitForLog("orvLck_acquireLockWithTimeout failed: 9809", 9000);
  release = true;
  holder.join();
  ASSERT_TRUE(skipped) << s.since(m);
  std::string out = s.since(m);
  EXPECT_NE(out.find("lock not granted to processMessage within 5000 ms: held by"), std::string::npos) << out;
  EXPECT_NE(out.find("holdLock"), std::string::npos) << out;
  EXPECT_NE(out.find("azoselfheal:error:processMessage:"), std::string::npos) << out;
  EXPECT_NE(out.find("processMessage failed: 9809"), std::string::npos) << out;
  EXPECT_EQ(out.find("msg type:"), std::string::npos) << out;
  EXPECT_EQ(s.record("currentState"), (UINT32)SELFHEAL_STATE_STARTING);
  EXPECT_EQ(s.hijack("kind1"), 0u);

  // The deadline was left armed, and fires.
  ASSERT_TRUE(s.waitForLog("WAN Link up timeout. limit: ", 8000)) << s.since(m);
  ASSERT_TRUE(s.waitForLog("disconnected, new state 3", 3000)) << s.since(m);
  ASSERT_TRUE(s.settle());
  EXPECT_EQ(s.record("currentState"), (UINT32)SELFHEAL_STATE_DISCONNECTED);
  EXPECT_EQ(s.hijack("kind1"), 1u);
  // And it goes on with the next event.
  ASSERT_TRUE(s.event(ORV_MSG_WAN_CONNECTION_AUTH_FAIL));
  EXPECT_EQ(s.record("currentState"), (UINT32)SELFHEAL_STATE_SESSION_FAILED);
}

TEST(SelfHealFailure, WanStatusObjectMissingAbortsTheEvent)
{
  SelfHealBed s(defaultsWithout("\"AzoWanStatusObject\""));
  ASSERT_TRUE(s.startPivd()) << s.bed.pivdLog();
  ASSERT_TRUE(s.bed.instances(MDMOID_AZO_WAN_STATUS).empty());
  ASSERT_TRUE(s.startDaemon()) << s.log();
  for (OrvMsgType t : {ORV_MSG_SYSTEM_BOOT, ORV_MSG_WAN_LINK_DOWN}) {
    size_t m = s.mark();
    ASSERT_TRUE(s.event(t));
    std::string out = s.since(m);
    EXPECT_NE(out.find("orvObj_get failed: 9840"), std::string::npos) << out;
    EXPECT_NE(out.find("processMessage failed: 9840"), std::string::npos) << out;
    EXPECT_EQ(out.find("detecting connection type"), std::string::npos) << out;
    EXPECT_EQ(out.find(", current state"), std::string::npos) << out;
  }
  EXPECT_EQ(s.record("currentState"), (UINT32)SELFHEAL_STATE_NONE);
  EXPECT_EQ(s.hijack("kind1"), 0u);
  EXPECT_EQ(s.hijack("kind8"), 0u);
  EXPECT_TRUE(s.daemon->running());
}

// pivd's bus and data-model sockets, served by the test: it answers the introductions and
// refuses the registration of one event type, so that the daemon meets a refusal.
class RefusingPivd {
public:
  RefusingPivd(const std::string &root, OrvMsgType refused) : refused_(refused)
  {
    sh("mkdir -p '" + root + "/var/orv'");
    bus_ = listenAt(root + ORV_BUS_SOCKET);
    mdm_ = listenAt(root + ORV_MDM_SOCKET);
    thread_ = std::thread([this] { serve(); });
  }
  ~RefusingPivd()
  {
    stop_ = true;
    thread_.join();
    for (int fd : {bus_, mdm_, busConn_, mdmConn_})
      if (fd >= 0)
        close(fd);
  }
  std::vector<OrvMsgHeader> seen()
  {
    std::lock_guard<std::mutex> lk(m_);
    return seen_;
  }
  int connections() const { return connections_; }
  bool busClosed() const { return busClosed_; }
  bool mdmClosed() const { return mdmClosed_; }

private:
  static int listenAt(const std::string &path)
  {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    unlink(path.c_str());
    if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0 || listen(fd, 8) != 0)
      ADD_FAILURE() << "cannot listen at " << path;
    return fd;
  }
  void serve()
  {
    while (!stop_) {
      struct pollfd p[4] = {{bus_, POLLIN, 0}, {mdm_, POLLIN, 0}, {busConn_, POLLIN, 0}, {mdmConn_, POLLIN, 0}};
      if (poll(p, 4, 50) <= 0)
        continue;
      if (p[0].revents & POLLIN)
        acceptOn(bus_, busConn_);
      if (p[1].revents & POLLIN)
        acceptOn(mdm_, mdmConn_);
      if (p[2].revents)
        onBus();
      if (p[3].revents)
        onMdm();
    }
  }
  void acceptOn(int listenFd, int &conn)
  {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      return;
    connections_++;
    if (conn >= 0)
      close(conn);
    conn = fd;
    helloDone_[listenFd == bus_ ? 0 : 1] = false;
  }
  void onBus()
  {
    UINT8 buf[orvwire::kMaxDatagram];
    ssize_t n = recv(busConn_, buf, sizeof(buf), 0);
    if (n <= 0) {
      close(busConn_);
      busConn_ = -1;
      busClosed_ = true;
      return;
    }
    if (!helloDone_[0]) {
      helloDone_[0] = true;
      orvwire::HelloReply r = {orvwire::kBusMagic, ORVRET_SUCCESS};
      send(busConn_, &r, sizeof(r), MSG_NOSIGNAL);
      return;
    }
    if ((size_t)n < orvwire::kMsgHeaderSize)
      return;
    OrvMsgHeader h;
    orvwire::decodeMsgHeader(buf, &h);
    h.dataLength = (UINT32)n - orvwire::kMsgHeaderSize;
    {
      std::lock_guard<std::mutex> lk(m_);
      seen_.push_back(h);
    }
    if (!h.flags.request)
      return;
    OrvMsgHeader r = EMPTY_MSG_HEADER;
    r.type = h.type;
    r.src = EID_PIVD;
    r.dst = h.src;
    r.flags.response = 1;
    r.sequenceNumber = h.sequenceNumber;
    bool refuse = h.type == ORV_MSG_REGISTER_EVENT_INTEREST && h.wordData == refused_;
    r.wordData = refuse ? ORVRET_RESOURCE_EXCEEDED : ORVRET_SUCCESS;
    UINT8 out[orvwire::kMsgHeaderSize];
    orvwire::encodeMsgHeader(&r, out);
    send(busConn_, out, sizeof(out), MSG_NOSIGNAL);
  }
  void onMdm()
  {
    char buf[4096];
    ssize_t n = recv(mdmConn_, buf, sizeof(buf), 0);
    if (n <= 0) {
      close(mdmConn_);
      mdmConn_ = -1;
      mdmClosed_ = true;
      return;
    }
    if (!helloDone_[1]) {
      helloDone_[1] = true;
      UINT32 r[2] = {orvwire::MDM_HELLO, ORVRET_SUCCESS};
      send(mdmConn_, r, sizeof(r), MSG_NOSIGNAL);
    }
  }

  OrvMsgType refused_;
  int bus_ = -1, mdm_ = -1, busConn_ = -1, mdmConn_ = -1;
  bool helloDone_[2] = {false, false};
  std::atomic<bool> stop_{false}, busClosed_{false}, mdmClosed_{false};
  std::atomic<int> connections_{0};
  std::mutex m_;
  std::vector<OrvMsgHeader> seen_;
  std::thread thread_;
};

class SelfHealRefusedRegistration : public ::testing::TestWithParam<int> {};

TEST_P(SelfHealRefusedRegistration, UnregistersWhatItRegisteredAndIdles)
{
  const int refused = GetParam();  // index in the registration order
  const NamedEvent &r = kEvents[refused];
  TempDir root("selfheal");
  RefusingPivd pivd(root.path(), r.type);
  Process daemon;
  ASSERT_TRUE(daemon.start({binPath("azoselfheal"), "-m", "0", "-v", "2"}, {"ORV_ROOT=" + root.path()}));
  ASSERT_TRUE(eventually([&] { return pivd.busClosed() && pivd.mdmClosed(); }, 5000)) << daemon.err();

  char text[160];
  snprintf(text, sizeof(text), "orvMsg_sendAndGetReply for message %s (0x%08x) failed: 9004", r.name,
           (unsigned)r.type);
  EXPECT_TRUE(daemon.waitForOutput(text)) << daemon.err();
  EXPECT_TRUE(daemon.waitForOutput("azoselfheal:error:main:")) << daemon.err();
  EXPECT_TRUE(daemon.waitForOutput("registerForEvents failed: 9004")) << daemon.err();

  // Registrations up to the refused one, then the withdrawal of those that were accepted.
  std::vector<OrvMsgHeader> seen = pivd.seen();
  ASSERT_EQ(seen.size(), (size_t)(refused + 1 + refused)) << daemon.err();
  for (size_t i = 0; i < seen.size(); i++) {
    SCOPED_TRACE(i);
    bool reg = i <= (size_t)refused;
    const NamedEvent &e = kEvents[reg ? i : i - refused - 1];
    EXPECT_EQ(seen[i].type, reg ? (UINT32)ORV_MSG_REGISTER_EVENT_INTEREST : (UINT32)ORV_MSG_UNREGISTER_EVENT_INTEREST);
    EXPECT_EQ(seen[i].wordData, e.type);
    EXPECT_EQ((UINT32)seen[i].src, (UINT32)EID_AZOSELFHEAL);
    EXPECT_EQ((UINT32)seen[i].dst, (UINT32)EID_PIVD);
    EXPECT_EQ(seen[i].flags.all & (ORV_MSG_FLAG_REQUEST | ORV_MSG_FLAG_EVENT | ORV_MSG_FLAG_RESPONSE),
              ORV_MSG_FLAG_REQUEST);
    EXPECT_EQ(seen[i].dataLength, 0u);
  }
  std::string log = daemon.err();
  EXPECT_EQ(countOf(log, "azoselfheal:debug:unregisterEvents:"), (size_t)refused) << log;

  // Idle: no second start-up, no spinning, still there.
  long before = cpuTicks(daemon.pid());
  sleepMs(2500);
  long after = cpuTicks(daemon.pid());
  EXPECT_TRUE(daemon.running());
  EXPECT_EQ(pivd.connections(), 2) << "start-up is not retried";
  ASSERT_GE(before, 0);
  EXPECT_LT(after - before, sysconf(_SC_CLK_TCK) / 4) << "CPU ticks in 2.5 s of idling";
  EXPECT_EQ(daemon.err(), log) << "the idle loop says nothing";
  daemon.stop();
}

INSTANTIATE_TEST_SUITE_P(Order, SelfHealRefusedRegistration, ::testing::Values(0, 2, 6),
                         [](const ::testing::TestParamInfo<int> &i) { return kEvents[i.param].name + 8; });

TEST(SelfHealFailure, EntityRefusedByPivdLeavesItIdle)
{
  SelfHealBed s;
  ASSERT_TRUE(s.startPivd());
  // Someone else is on the bus as entity 14 already.
  auto other = s.bed.entity(EID_AZOSELFHEAL);
  ASSERT_TRUE(other);
  s.daemon = s.bed.run("azoselfheal", {"-v", "2"});
  ASSERT_TRUE(s.daemon);
  ASSERT_TRUE(s.waitForLog("orvMsg_init failed: ")) << s.log();
  EXPECT_NE(s.log().find("azoselfheal:error:main:"), std::string::npos) << s.log();
  EXPECT_EQ(s.log().find("registering for event"), std::string::npos) << s.log();
  long before = cpuTicks(s.daemon->pid());
  sleepMs(2500);
  long after = cpuTicks(s.daemon->pid());
  EXPECT_TRUE(s.daemon->running());
  ASSERT_GE(before, 0);
  EXPECT_LT(after - before, sysconf(_SC_CLK_TCK) / 4) << "CPU ticks in 2.5 s of idling";
  // The data model was never touched.
  EXPECT_EQ(s.record("firstConnection"), 0u);
}

}  // namespace
