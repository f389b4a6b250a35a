// The client against a scripted server: one test each way, both search
// rules, the command line, and every error that ends the run.
#include "peer.h"
#include "process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <regex>

#include <string>
#include <vector>

using namespace sptest;
using orvtest::eventually;

namespace {

class Client : public ::testing::Test {
protected:
  orvtest::Process proc;
  std::unique_ptr<Listener> tcp;
  std::unique_ptr<Udp> udp;
  struct sockaddr_in clientUdp = {};

  void SetUp() override
  {
    std::string why;
    if (!enterOwnNetns(&why))
      GTEST_SKIP() << why;
    tcp = std::make_unique<Listener>();
    udp = std::make_unique<Udp>("127.0.0.1", 4 << 20);
  }
  void run(std::vector<std::string> args)
  {
    args.insert(args.begin(), orvtest::binPath("speedsvc"));
    ASSERT_TRUE(proc.start(args));
  }
  // client send|bw <dir> 127.0.0.1 <our port> <rest...>
  void runClient(const std::string &form, const std::string &dir, const std::vector<std::string> &rest)
  {
    std::vector<std::string> a = {"client", form, dir, "127.0.0.1", std::to_string(tcp->port())};
    a.insert(a.end(), rest.begin(), rest.end());
    run(a);
  }
  // Takes the connection and answers DATA and SPEED; false on any surprise.
  bool handshake(Conn &c, uint32_t runId = 7)
  {
    c = tcp->accept();
    if (!c.ok() || c.readLine() != "DATA\n")
      return false;
    c.send("DATA_ACK 127.0.0.1 " + std::to_string(udp->port()) + "\n");
    Datagram d;
    if (!udp->recv(&d) || d.data != "SPEED\n")
      return false;
    clientUdp = d.from;
    return udp->sendTo(d.from, "SPEED_ACK " + std::to_string(runId) + "\n");
  }
  bool expectLine(Conn &c, const std::string &line)
  {
    std::string got = c.readLine();
    EXPECT_EQ(got, line);
    return got == line;
  }
  // The PREPARE that must come, acknowledged, and the START after it.
  void prepareAndStart(Conn &c, const std::string &prepare)
  {
    ASSERT_TRUE(expectLine(c, prepare));
    c.send("PREPARE_ACK\n");
    ASSERT_TRUE(expectLine(c, "START 7\n"));
    c.send("START_ACK\n");
  }
  // Answers probes with the given running flags (the last one repeats) until READY.
  int probe(Conn &c, std::vector<int> flags)
  {
    int n = 0;
    for (;;) {
      std::string l = c.readLine(5000);
      if (l.rfind("LATENCY ", 0) == 0) {
        int flag = flags[(size_t)n < flags.size() ? (size_t)n : flags.size() - 1];
        c.send("LATENCY_ACK " + std::to_string(field(l, 1)) + " " + std::to_string(flag) + "\n");
        n++;
        continue;
      }
      EXPECT_EQ(l, "READY 7\n");
      return n;
    }
  }
  void sendFlow(size_t count, size_t len)
  {
    for (size_t i = 0; i < count; i++)
      ASSERT_TRUE(udp->sendTo(clientUdp, flowDatagram(len)));
  }
  bool outMatches(const std::string &re)
  {
    return eventually([&] { return std::regex_search(proc.out(), std::regex(re)); });
  }
};

}  // namespace

TEST_F(Client, SendUpstreamRunsOneTest)
{
  runClient("send", "us", {"1", "100", "1000"});
  Conn c;
  ASSERT_TRUE(handshake(c));
  // 1 s x 1000 kbit/s x 125 / (100 + 66) = 753 packets
  ASSERT_NO_FATAL_FAILURE(prepareAndStart(c, "PREPARE 7 0 753 100 1000 1\n"));
  Datagram start;
  ASSERT_TRUE(udp->recv(&start));
  ASSERT_EQ(start.data.size(), 100u);
  EXPECT_EQ(word(start.data, 0), 753u);
  EXPECT_EQ(word(start.data, 1), 1000u);
  EXPECT_EQ(start.data.substr(8), std::string(92, '\0'));
  // Mode 0: the client's own engine says when it is done, whatever we say.
  int probes = probe(c, {0});
  EXPECT_GE(probes, 4);  // a second of sending, one probe per 200 ms
  auto flow = udp->drain(100);
  ASSERT_EQ(flow.size(), 753u);
  for (const auto &d : flow) {
    ASSERT_EQ(d.data.size(), 100u);
    ASSERT_EQ(d.from.sin_port, clientUdp.sin_port);
  }
  c.send("READY_ACK 1 750 75000\n");
  EXPECT_EQ(proc.wait(5000), 0);
  EXPECT_TRUE(c.closedByPeer());  // no END after a single test
  std::string out = proc.out();
  EXPECT_NE(out.find("Server UDP Socket: 127.0.0.1:" + std::to_string(udp->port()) + " (0x7F000001)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Client UDP Socket: 127.0.0.1:" + std::to_string(ntohs(clientUdp.sin_port)) + " (0x7F000001)\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(std::regex_search(out,
                                std::regex("Done: rxPackets 750, rxBytes 75000, loss 3, avgLatency [0-9]+ us \\(" +
                                           std::to_string(probes) + " samples\\)\n")))
      << out;
}

TEST_F(Client, SendDownstreamCountsWhatTheServerSends)
{
  runClient("send", "ds", {"1", "100", "1000"});
  Conn c;
  ASSERT_TRUE(handshake(c));
  ASSERT_NO_FATAL_FAILURE(prepareAndStart(c, "PREPARE 7 1 753 100 1000 1\n"));
  ASSERT_TRUE(udp->sendTo(clientUdp, std::string(100, '\0')));  // our start packet: not counted
  sendFlow(5, 100);
  EXPECT_EQ(probe(c, {1, 1, 0}), 3);  // mode 1: the server's flag decides
  Datagram d;
  EXPECT_FALSE(udp->recv(&d, 100));  // the client sent no start packet
  c.send("READY_ACK 1 999 999\n");   // its numbers are not used in mode 1
  EXPECT_EQ(proc.wait(5000), 0);
  EXPECT_TRUE(outMatches("Done: rxPackets 5, rxBytes 500, loss 748, avgLatency [0-9]+ us \\(3 samples\\)\n"))
      << proc.out();
}

namespace {
// One search step against the client in mode 3: we send `deliver` packets.
struct Step {
  // In kbit/s; compared with the rate in the client's PREPARE.
  uint32_t rate;
  // The step's loss is the announced packet count minus this.
  uint32_t deliver;
};
}  // namespace

class Search : public Client {
protected:
  // Runs the steps; each PREPARE must name the step's rate.
  void steps(Conn &c, const std::vector<Step> &plan, uint32_t len)
  {
    for (const auto &s : plan) {
      std::string l = c.readLine();
      ASSERT_EQ(field(l, 5), s.rate) << l;
      ASSERT_EQ(l.rfind("PREPARE 7 3 ", 0), 0u) << l;
      c.send("PREPARE_ACK\n");
      ASSERT_TRUE(expectLine(c, "START 7\n"));
      c.send("START_ACK\n");
      sendFlow(s.deliver, len);
      probe(c, {0});
      c.send("READY_ACK 1 0 0\n");
    }
  }
  // A search of 59-byte packets (args from the packet count on) through the steps, which the
  // client then ends (END, END_ACK), exiting with 0.
  void search(const std::vector<std::string> &args, const std::vector<Step> &plan)
  {
    runClient("bw", "ds", args);
    Conn c;
    ASSERT_TRUE(handshake(c));
    steps(c, plan, 59);
    ASSERT_TRUE(expectLine(c, "END 7\n"));
    c.send("END_ACK 1\n");
    EXPECT_EQ(proc.wait(5000), 0);
  }
};

TEST_F(Search, BinHalvesTowardsTheHighestPassingRate)
{
  // 59-byte packets: 1000 packets a second at 1000 kbit/s.
  ASSERT_NO_FATAL_FAILURE(search({"1", "59", "1000", "bin", "4", "0"},
                                 {{1000, 500}, {500, 500}, {750, 750}, {875, 875}}));
  std::string out = proc.out();
  EXPECT_TRUE(std::regex_search(out, std::regex("\\[00\\] currKbps    1000, bestKbps       0, packets 1000, loss 500 "
                                                "\\(max 1\\), avgLatency [0-9]+ us \\(1 samples\\)\n"
                                                "\\[01\\] currKbps     500, bestKbps     500, packets 500, loss 0 "
                                                "\\(max 0\\), avgLatency [0-9]+ us \\(1 samples\\)\n")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\\[03\\] currKbps     875, bestKbps     875, packets 875, loss 0 ")));
  EXPECT_TRUE(std::regex_search(out, std::regex("Goodput: 875 Kbps, Loss: 0 packets, Avg Latency: [0-9]+ us\n")))
      << out;
}

TEST_F(Search, FastScalesByTheDeliveredShare)
{
  // 90 % delivered: the next rate is 900; it passes, and two steps are all.
  ASSERT_NO_FATAL_FAILURE(search({"1", "59", "1000", "fast", "2", "0"}, {{1000, 900}, {900, 900}}));
  EXPECT_TRUE(outMatches("Goodput: 900 Kbps, Loss: 0 packets")) << proc.out();
}

TEST_F(Search, LossPercentageAllowsThatShareAndMeetingBoundsEnd)
{
  // 10 % allowed: 100 lost of 1000 passes at the maximum, and the bounds
  // meet there, with max_steps 0.
  ASSERT_NO_FATAL_FAILURE(search({"1", "59", "1000", "bin", "0", "10"}, {{1000, 900}}));
  EXPECT_TRUE(outMatches("\\[00\\] currKbps    1000, bestKbps    1000, packets 1000, loss 100 \\(max 100\\)"))
      << proc.out();
  EXPECT_TRUE(outMatches("Goodput: 1000 Kbps, Loss: 100 packets")) << proc.out();
}

TEST_F(Search, NothingPassingShowsTheInitialResult)
{
  ASSERT_NO_FATAL_FAILURE(search({"1", "59", "1000", "bin", "2", "0"}, {{1000, 0}, {500, 0}}));
  EXPECT_TRUE(outMatches("Goodput: 0 Kbps, Loss: -1 packets, Avg Latency: 0 us\n")) << proc.out();
}

TEST_F(Search, AnInvalidAlgorithmIsNoticedAfterTheFirstTest)
{
  runClient("bw", "ds", {"1", "59", "1000", "slow", "4", "0"});
  Conn c;
  ASSERT_TRUE(handshake(c));
  // The first step runs at the maximum whichever rule is named. All its packets arrive, so its
  // result line is printed before the name is rejected.
  steps(c, {{1000, 1000}}, 59);
  EXPECT_EQ(proc.wait(5000), 0);
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_EQ(c.readLine(100), "");  // no END
  EXPECT_TRUE(outMatches("\\[00\\] currKbps    1000, bestKbps    1000")) << proc.out();
  EXPECT_TRUE(std::regex_search(proc.err(), std::regex("^ERROR\\[client, [0-9]+\\]: Invalid algorithm: slow\n$")))
      << proc.err();
}

TEST_F(Client, ErrorsThatEndTheRun)
{
  // These replies end the run with exit status 0, unlike the fatal ones further down, which give
  // 1. The first error ends in two newlines because the rejected line keeps its own.
  struct Case {
    std::string reply;  // to DATA; empty: close the connection
    std::string error;
  } cases[] = {
      {"FOO bar\n", "Invalid Command: FOO bar\n\n"},
      {"", "Could not receive Message from Server\n"},
      {std::string(127, 'x'), "Could not receive Message from Server\n"},
  };
  for (const auto &k : cases) {
    // Each case needs a fresh client, so the fixture's single proc is not used.
    orvtest::Process p;
    ASSERT_TRUE(p.start({orvtest::binPath("speedsvc"), "client", "send", "us", "127.0.0.1",
                         std::to_string(tcp->port()), "1", "100", "1000"}));
    Conn c = tcp->accept();
    ASSERT_EQ(c.readLine(), "DATA\n");
    if (k.reply.empty())
      c.close();
    else
      c.send(k.reply);
    EXPECT_EQ(p.wait(5000), 0) << k.reply;
    EXPECT_TRUE(std::regex_search(p.err(), std::regex("ERROR\\[client, [0-9]+\\]: ")));
    EXPECT_NE(p.err().find("]: " + k.error), std::string::npos) << p.err();
  }
}

TEST_F(Client, ServerSilentForTheWaitPeriod)
{
  runClient("send", "us", {"1", "100", "1000"});
  Conn c = tcp->accept();
  ASSERT_EQ(c.readLine(), "DATA\n");
  EXPECT_EQ(proc.wait(8000), 0);
  // The first message ends without a newline, so the second follows on the same line.
  EXPECT_TRUE(std::regex_search(proc.err(), std::regex("ERROR\\[__recvMessage, [0-9]+\\]: Socket Timeout"
                                                       "ERROR\\[client, [0-9]+\\]: Could not receive Message from "
                                                       "Server\n")))
      << proc.err();
}

TEST_F(Client, ServerStallingHalfWayThroughALine)
{
  runClient("send", "us", {"1", "100", "1000"});
  Conn c = tcp->accept();
  ASSERT_EQ(c.readLine(), "DATA\n");
  // Part of a line without its newline takes another path than silence: the timeout has its own
  // text, with a newline.
  c.send("DATA_A");
  EXPECT_EQ(proc.wait(8000), 0);
  EXPECT_TRUE(std::regex_search(proc.err(), std::regex("ERROR\\[__recvMessage, [0-9]+\\]: TCP recv Timeout\n"
                                                       "ERROR\\[client, [0-9]+\\]: Could not receive Message from "
                                                       "Server\n")))
      << proc.err();
}

TEST_F(Client, FatalAnswers)
{
  // Each row spoils one answer and leaves the others real. The first three break DATA_ACK, the
  // next three SPEED_ACK, and the last two send a reply with one number too few.
  struct Case {
    std::string tcpReply;  // instead of DATA_ACK (empty: the real one)
    std::string speedAck;  // datagram answer to SPEED (empty: the real one)
    bool fromStranger;     // the answer comes from 127.0.0.2
    std::string after;     // sent once the handshake is done
    std::string text;
  } cases[] = {
      {"DATA_ACK 300.1.1.1 5\n", "", false, "", "Could not inet_aton: "},
      {"DATA_ACK 127.0.0.1\n", "", false, "", "DATA: "},
      {"\n", "", false, "", "Invalid Message Format: "},
      {"", "SPEED_ACK\n", false, "", "Invalid CMD_SPEED_ACK_FMT Format: "},
      {"", "HELLO 7\n", false, "", "Invalid CMD_SPEED_ACK_FMT Format: "},
      {"", "SPEED_ACK 7\n", true, "", "Received a packet from an unexpected server: "},
      {"", "", false, "LATENCY_ACK 5\n", "LATENCY_ACK: "},
      {"", "", false, "READY_ACK 1 2\n", "READY_ACK: "},
  };
  for (const auto &k : cases) {
    orvtest::Process p;
    ASSERT_TRUE(p.start({orvtest::binPath("speedsvc"), "client", "send", "us", "127.0.0.1",
                         std::to_string(tcp->port()), "1", "100", "1000"}));
    Conn c = tcp->accept();
    ASSERT_EQ(c.readLine(), "DATA\n");
    // A row with its own TCP reply stops there; the UDP part is skipped, since the client should
    // already have ended.
    if (!k.tcpReply.empty()) {
      c.send(k.tcpReply);
    } else {
      c.send("DATA_ACK 127.0.0.1 " + std::to_string(udp->port()) + "\n");
      Datagram d;
      ASSERT_TRUE(udp->recv(&d));
      Udp stranger("127.0.0.2");
      const Udp &from = k.fromStranger ? stranger : *udp;
      // For the stranger row the text is a valid SPEED_ACK, so only the sender's address can cause
      // the error.
      from.sendTo(d.from, k.speedAck.empty() ? "SPEED_ACK 7\n" : k.speedAck);
      if (!k.after.empty()) {
        // PREPARE shows that the client accepted the handshake and now reads replies, so the error
        // belongs to the line sent next.
        ASSERT_EQ(c.readLine().rfind("PREPARE 7 0 ", 0), 0u);
        c.send(k.after);
      }
    }
    EXPECT_EQ(p.wait(5000), 1) << k.text;
    EXPECT_NE(p.err().find(k.text), std::string::npos) << p.err();
  }
}

TEST_F(Client, NoSpeedAckIsFatal)
{
  runClient("send", "us", {"1", "100", "1000"});
  Conn c = tcp->accept();
  ASSERT_EQ(c.readLine(), "DATA\n");
  c.send("DATA_ACK 127.0.0.1 " + std::to_string(udp->port()) + "\n");
  // Silence on UDP exits with 1, whereas silence on TCP exits with 0.
  EXPECT_EQ(proc.wait(8000), 1);
  EXPECT_NE(proc.err().find("UDP Recv Timeout: "), std::string::npos) << proc.err();
}

TEST_F(Client, AReadyAckWithoutProbesHasNoLatency)
{
  // A server may skip straight to the result: no sample, no division by zero.
  runClient("send", "us", {"1", "100", "1000"});
  Conn c;
  ASSERT_TRUE(handshake(c));
  ASSERT_EQ(c.readLine().rfind("PREPARE", 0), 0u);
  // Sent in place of PREPARE_ACK; the client acts on the command that arrives. With nothing
  // received, the loss is all 753 packets.
  c.send("READY_ACK 1 0 0\n");
  EXPECT_EQ(proc.wait(5000), 0);
  EXPECT_TRUE(outMatches("Done: rxPackets 0, rxBytes 0, loss 753, avgLatency 0 us \\(0 samples\\)\n")) << proc.out();
}

TEST_F(Client, PacketLengthAboveTheLimitEndsBeforeConnecting)
{
  runClient("send", "us", {"1", "1489", "1000"});
  EXPECT_EQ(proc.wait(5000), 1);
  EXPECT_NE(proc.err().find("Invalid Packet length: "), std::string::npos) << proc.err();
  EXPECT_FALSE(tcp->anyConnection(200));
  orvtest::Process p;
  ASSERT_TRUE(p.start({orvtest::binPath("speedsvc"), "client", "send", "us", "127.0.0.1", std::to_string(tcp->port()),
                       "1", "1488", "1000"}));
  Conn c = tcp->accept();
  EXPECT_EQ(c.readLine(), "DATA\n");  // 1488 is allowed
}

TEST_F(Client, NoServerIsFatal)
{
  // Nothing listens on this port. runClient would pass the fixture's listener port, so run is
  // called directly.
  uint16_t port = freeTcpPort();
  run({"client", "send", "us", "127.0.0.1", std::to_string(port), "1", "100", "1000"});
  EXPECT_EQ(proc.wait(5000), 1);
  EXPECT_NE(proc.err().find("Failed to connect with server: Connection refused"), std::string::npos) << proc.err();
}

TEST(CommandLine, UsageAndUnknownForms)
{
  const std::string prog = orvtest::binPath("speedsvc");
  const std::string usage = "USAGE:\n"
                            "       " +
                            prog +
                            " client send <us/ds> <server_ip> <tcp_port> <duration_sec> <packet_length> <kbps>\n"
                            "       " +
                            prog +
                            " client bw <us/ds> <server_ip> <tcp_port> <duration_sec> <packet_length> <max_kbps> "
                            "<fast/bin> <max_steps> <loss_percentage>\n"
                            "       " +
                            prog + " server <tcp_port> <udp_port (0 for any port)> <lock_file (optional)>\n";
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"client", "send"},
      {"client", "send", "us", "127.0.0.1", "1", "1", "100"},                     // 7
      {"client", "send", "us", "127.0.0.1", "1", "1", "100", "1000", "x"},        // 9
      {"client", "bw", "us", "127.0.0.1", "1", "1", "100", "1000", "fast", "4"},  // 10
      {"client", "send", "up", "127.0.0.1", "1", "1", "100", "1000"},             // direction
      {"client", "bw", "DS", "127.0.0.1", "1", "1", "100", "1000", "fast", "4", "0"},
      {"client", "probe", "us", "127.0.0.1"},
      {"server", "5001"},
      {"server", "5001", "0", "/lock", "extra"},
  };
  for (const auto &args : bad) {
    orvtest::Process p;
    std::vector<std::string> argv = {prog};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(p.start(argv));
    EXPECT_EQ(p.wait(5000), 1) << args.size();
    std::string err = p.err();
    EXPECT_TRUE(std::regex_match(err.substr(0, err.find('\n') + 1),
                                 std::regex("Quorin Speed Service \\(build: [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}, "
                                            "[0-9]{2}:[0-9]{2}:[0-9]{2}\\)\n")))
        << err;
    EXPECT_EQ(err.substr(err.find('\n') + 1), usage);
    EXPECT_EQ(p.out(), "");
  }
  orvtest::Process p;
  ASSERT_TRUE(p.start({prog, "probe", "a", "b"}));
  EXPECT_EQ(p.wait(5000), 0);
  EXPECT_EQ(p.out() + p.err(), "");
}
