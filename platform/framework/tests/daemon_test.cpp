// What every daemon does the same way: its interests, the standard messages, its start-up.
#include "orv_daemon.h"
#include "orv_owners.h"
#include "process.h"
#include "testbed.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>
#include <tuple>

using namespace orvtest;

namespace {

constexpr UINT32 kDaemon = EID_TOOL_FIRST + 30, kPeer = EID_TOOL_FIRST + 31;
constexpr OrvMsgType kFirst = 0x20005101, kRefused = 0x20005102, kLast = 0x20005103;

bool hasText(const std::string &log, const std::string &text) { return log.find(text) != std::string::npos; }

// As a daemon's own registration function calls it: the lines must carry this name.
OrvRet registerAsADaemonDoes(void *handle, const OrvInterest *list, UINT32 n)
{
  return orvMsg_registerInterests(handle, list, n, TRUE);
}

TEST(DaemonInterests, EveryEntryIsRegisteredInOrderAndTheFirstRefusalIsReturned)
{
  TestBed bed;
  bed.setPivdEnv({"PIVD_REFUSE_INTEREST=0x20005102"});
  ASSERT_TRUE(bed.start()) << bed.pivdLog();
  auto daemon = bed.entity(kDaemon), peer = bed.entity(kPeer);
  ASSERT_TRUE(daemon && peer);
  const OrvInterest list[] = {{kFirst, "First"}, {kRefused, "Refused"}, {kLast, "Last"}};
  OrvLogLevel was = orvLog_getLevel();
  orvLog_setLevel(LOG_LEVEL_DEBUG);
  ::testing::internal::CaptureStderr();
  OrvRet ret = registerAsADaemonDoes(daemon->handle(), list, 3);
  std::string log = ::testing::internal::GetCapturedStderr();
  orvLog_setLevel(was);
  EXPECT_EQ(ret, ORVRET_REQUEST_DENIED);
  size_t first = log.find(":debug:registerAsADaemonDoes:"), last = log.find("registering interest for Last event msg");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_TRUE(hasText(log, "registering interest for First event msg (id 20005101)")) << log;
  EXPECT_TRUE(hasText(log, ":error:registerAsADaemonDoes:")) << log;
  EXPECT_TRUE(hasText(log, "could not register for event message Refused (id 20005102), returned: " +
                               std::to_string(ORVRET_REQUEST_DENIED)))
      << log;
  EXPECT_FALSE(hasText(log, "could not register for event message First")) << log;
  EXPECT_LT(log.find("message Refused"), last) << log;
  // Past the refusal, the walk went on: events of the first and the last type arrive.
  for (OrvMsgType type : {kFirst, kLast}) {
    ASSERT_EQ(peer->sendEvent(type), ORVRET_SUCCESS);
    OrvMsgOwner m(daemon->receive());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, type);
  }
  // Quiet: nothing said, the same answer.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(orvMsg_registerInterests(daemon->handle(), list, 3, FALSE), ORVRET_REQUEST_DENIED);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Bounded: until a message (or the end of the bus) is there to be read.
bool readable(void *handle)
{
  int fd = -1;
  if (orvMsg_getEventHandle(handle, &fd) != ORVRET_SUCCESS)
    return false;
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 10000) > 0;
}

TEST(DaemonStandardMessages, EachIsAppliedAndAnsweredAndTheRestLeftToTheDaemon)
{
  TestBed bed;
  ASSERT_TRUE(bed.start()) << bed.pivdLog();
  auto daemon = bed.entity(kDaemon), peer = bed.entity(kPeer);
  ASSERT_TRUE(daemon && peer);
  OrvLogLevel level = orvLog_getLevel();
  OrvMsgOwner msg;
  EXPECT_EQ(orvMsg_receiveStandard(daemon->handle(), msg.out()), ORV_STANDARD_NOTHING);
  struct Case {
    OrvMsgType type;
    UINT32 word;
    OrvStandardMsg kind;
    OrvRet reply;  // the peer's answer: none for what the daemon keeps
  } cases[] = {
      {ORV_MSG_SET_LOG_LEVEL, LOG_LEVEL_NOTICE, ORV_STANDARD_ANSWERED, ORVRET_SUCCESS},
      {ORV_MSG_SET_LOG_DESTINATION, LOG_DEST_STDERR, ORV_STANDARD_ANSWERED, ORVRET_SUCCESS},
      // A destination there is none of is refused, and the old one stays.
      {ORV_MSG_SET_LOG_DESTINATION, 77, ORV_STANDARD_ANSWERED, ORVRET_INVALID_ARGUMENTS},
      {ORV_MSG_TERMINATE, 0, ORV_STANDARD_TERMINATE, ORVRET_SUCCESS},
      {0x20005104, 0, ORV_STANDARD_OWN, ORVRET_TIMED_OUT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    OrvRet answer = ORVRET_SUCCESS;
    std::thread asking([&] { answer = peer->request(kDaemon, c.type, c.word, nullptr, 0, 1000); });
    ASSERT_TRUE(readable(daemon->handle()));
    EXPECT_EQ(orvMsg_receiveStandard(daemon->handle(), msg.out()), c.kind);
    // Only the daemon's own is handed over.
    EXPECT_EQ(msg ? msg->type : 0, c.kind == ORV_STANDARD_OWN ? c.type : 0);
    asking.join();
    EXPECT_EQ(answer, c.reply);
  }
  EXPECT_EQ(orvLog_getLevel(), LOG_LEVEL_NOTICE);
  EXPECT_EQ(orvLog_getDestination(), LOG_DEST_STDERR);
  // An event of the same types is applied and not answered.
  OrvMsgHeader event = EMPTY_MSG_HEADER;
  event.type = ORV_MSG_SET_LOG_LEVEL;
  event.wordData = LOG_LEVEL_DEBUG;
  event.flags.event = 1;
  EXPECT_EQ(orvMsg_answerStandard(daemon->handle(), &event), ORV_STANDARD_ANSWERED);
  EXPECT_EQ(orvLog_getLevel(), LOG_LEVEL_DEBUG);
  orvLog_setLevel(level);
  // With no messages of its own, a daemon has the others answered with its one answer.
  for (auto [type, goesOn, reply] : {std::tuple{OrvMsgType(0x20005105), TRUE, ORVRET_METHOD_NOT_SUPPORTED},
                                     std::tuple{OrvMsgType(ORV_MSG_TERMINATE), FALSE, ORVRET_SUCCESS}}) {
    OrvRet answer = ORVRET_SUCCESS;
    std::thread asking([&, type = type] { answer = peer->request(kDaemon, type, 0, nullptr, 0, 5000); });
    ASSERT_TRUE(readable(daemon->handle()));
    EXPECT_EQ(orvMsg_serveStandardOnly(daemon->handle(), ORVRET_METHOD_NOT_SUPPORTED), goesOn);
    asking.join();
    EXPECT_EQ(answer, reply);
  }
  bed.stop();
  ASSERT_TRUE(readable(daemon->handle()));
  EXPECT_EQ(orvMsg_receiveStandard(daemon->handle(), msg.out()), ORV_STANDARD_BUS_LOST);
}

void readOptionsAsADaemonDoes(std::vector<const char *> args, SINT32 *shmId)
{
  args.push_back(nullptr);
  optind = 1;
  orvDaemon_readOptions((int)args.size() - 1, const_cast<char **>(args.data()), shmId);
}

TEST(DaemonStart, TheShmOptionIsReadAndOthersAreLoggedAndSkipped)
{
  SINT32 shmId = -1;
  readOptionsAsADaemonDoes({"daemon"}, &shmId);
  EXPECT_EQ(shmId, -1);
  ::testing::internal::CaptureStderr();
  readOptionsAsADaemonDoes({"daemon", "-x", "-m", "42", "-v", "1"}, &shmId);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(shmId, 42);
  EXPECT_TRUE(hasText(log, ":error:readOptionsAsADaemonDoes:")) << log;
  EXPECT_TRUE(hasText(log, "Invalid option")) << log;
}

void joinAsADaemonDoes(const char *root, const OrvStartTexts *texts)
{
  setenv("ORV_ROOT", root, 1);
  void *handle = nullptr;
  int fd = -1;
  orvDaemon_joinBus((OrvEntityId)kDaemon, &handle, &fd, texts);
  exit(0);
}

TEST(DaemonStart, NoBusEndsTheProcessWithItsOwnTextAndStatus)
{
  TempDir root("orvnobus");
  const OrvStartTexts logged = {{"Daemon orvMsg_init FAILED!", TRUE, 1}, {"", FALSE, 3}, ""};
  EXPECT_EXIT(joinAsADaemonDoes(root.path().c_str(), &logged), ::testing::ExitedWithCode(1),
              ":error:joinAsADaemonDoes:[0-9]+:Daemon orvMsg_init FAILED!");
  const OrvStartTexts printed = {{"Daemon orvMsg_init FAILED!\n", FALSE, -1}, {"", FALSE, 3}, ""};
  EXPECT_EXIT(joinAsADaemonDoes(root.path().c_str(), &printed), ::testing::ExitedWithCode(255), "");
}

}  // namespace
