// The server against a scripted client: each exchange, the lock file, and
// every error that ends a connection or the program.
#include "peer.h"
#include "process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

using namespace sptest;
using orvtest::eventually;

namespace {

// Runs the real server program in a network namespace of its own and plays the client against it.
// The Server fixture starts the program, connects, and offers handshake for the DATA and SPEED
// exchange that has to come before PREPARE and START when a flow is to run. Tests then compare
// replies, output, error text, exit status and the lock file. Errors fall into two groups: some
// end only the connection and leave the server running, others end the program with status 1.
// Output and files change in another process, so checks on a live server mostly poll with
// eventually or waitForOutput.
uint16_t connPort(const Conn &c)
{
  struct sockaddr_in a = {};
  socklen_t l = sizeof(a);
  getsockname(c.fd(), (struct sockaddr *)&a, &l);
  return ntohs(a.sin_port);
}

class Server : public ::testing::Test {
protected:
  orvtest::TempDir root{"spsrv"};
  orvtest::Process proc;
  uint16_t port = 0;

  void SetUp() override
  {
    std::string why;
    if (!enterOwnNetns(&why))
      GTEST_SKIP() << why;
  }
  std::string lockPath() const { return root.file("speedsvc.lock"); }
  void start(const std::string &udpPort = "0", const std::string &lock = "/speedsvc.lock")
  {
    port = freeTcpPort();
    std::vector<std::string> argv = {orvtest::binPath("speedsvc"), "server", std::to_string(port), udpPort};
    if (!lock.empty())
      argv.push_back(lock);
    ASSERT_TRUE(proc.start(argv, {"ORV_ROOT=" + root.path()}));
  }
  Conn connect()
  {
    Conn c = connectTo(port);
    EXPECT_TRUE(c.ok());
    return c;
  }
  // DATA and the UDP exchange; the server's UDP port.
  uint16_t handshake(Conn &c, const Udp &u)
  {
    EXPECT_TRUE(c.send("DATA\n"));
    std::string ack = c.readLine();
    std::smatch m;
    EXPECT_TRUE(std::regex_match(ack, m, std::regex("DATA_ACK 127\\.0\\.0\\.1 ([0-9]+)\n"))) << ack;
    if (m.empty())
      return 0;
    uint16_t udpPort = (uint16_t)std::stoi(m[1]);
    EXPECT_TRUE(u.sendTo("127.0.0.1", udpPort, "SPEED\n"));
    Datagram d;
    EXPECT_TRUE(u.recv(&d));
    EXPECT_EQ(d.data, "SPEED_ACK 1\n");
    EXPECT_EQ(ntohs(d.from.sin_port), udpPort);
    return udpPort;
  }
  bool exchange(Conn &c, const std::string &msg, const std::string &reply)
  {
    EXPECT_TRUE(c.send(msg));
    std::string got = c.readLine();
    EXPECT_EQ(got, reply) << "after " << msg;
    return got == reply;
  }
  bool errHas(const std::string &text)
  {
    return eventually([&] { return proc.err().find(text) != std::string::npos; });
  }
};

}  // namespace

TEST_F(Server, ServesAnUpstreamTestAndHoldsTheLockFileMeanwhile)
{
  start();
  Conn c = connect();
  std::string line = "Client connected: 127.0.0.1:" + std::to_string(connPort(c)) + "\n";
  // The kernel completes a connect before the server has accepted it, so the file may appear a
  // little after connect() returns.
  ASSERT_TRUE(eventually([&] { return orvtest::readFile(lockPath()) == line; })) << orvtest::readFile(lockPath());
  EXPECT_TRUE(proc.waitForOutput(line));

  Udp u;
  uint16_t udpPort = handshake(c, u);
  EXPECT_TRUE(proc.waitForOutput("Server UDP Socket: 127.0.0.1:" + std::to_string(udpPort) + "\n"));
  EXPECT_TRUE(proc.waitForOutput("Client UDP Socket: 127.0.0.1:" + std::to_string(u.port()) + "\n"));

  // Mode 0: the client sends; the server's engine counts what arrives.
  ASSERT_TRUE(exchange(c, "PREPARE 9 0 10 100 1000 1\n", "PREPARE_ACK\n"));
  ASSERT_TRUE(exchange(c, "START 9\n", "START_ACK\n"));
  ASSERT_TRUE(u.sendTo("127.0.0.1", udpPort, std::string(100, '\0')));  // the start packet: not the flow
  for (int i = 0; i < 10; i++)
    ASSERT_TRUE(u.sendTo("127.0.0.1", udpPort, flowDatagram(100)));
  ASSERT_TRUE(exchange(c, "LATENCY 4242\n", "LATENCY_ACK 4242 0\n"));
  // Ten flow datagrams of 100 bytes make 1000 bytes. Had the start packet been counted too, this
  // would read 11 and 1100.
  ASSERT_TRUE(exchange(c, "READY 9\n", "READY_ACK 1 10 1000\n"));
  ASSERT_TRUE(exchange(c, "END 9\n", "END_ACK 1\n"));
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_TRUE(proc.waitForOutput("Client disconnected: 127.0.0.1:" + std::to_string(connPort(c))));
  EXPECT_TRUE(eventually([&] { return access(lockPath().c_str(), F_OK) != 0; }));

  // The next client holds the lock in its turn.
  Conn c2 = connect();
  EXPECT_TRUE(eventually([&] { return access(lockPath().c_str(), F_OK) == 0; }));
  c2.close();
  EXPECT_TRUE(eventually([&] { return access(lockPath().c_str(), F_OK) != 0; }));
  EXPECT_TRUE(proc.running());
}

TEST_F(Server, SendsTheDownstreamFlowToTheClientsUdpSocket)
{
  start();
  Conn c = connect();
  // Asks for a 4 MiB receive buffer: the flow queues up in the socket while the test is busy on
  // the control connection, and lost datagrams would break the exact count below.
  Udp u("127.0.0.1", 4 << 20);
  uint16_t udpPort = handshake(c, u);
  // 200 packets of 200 bytes at 1000 kbit/s: 0.43 s of sending.
  ASSERT_TRUE(exchange(c, "PREPARE 9 1 200 200 1000 1\n", "PREPARE_ACK\n"));
  ASSERT_TRUE(exchange(c, "START 9\n", "START_ACK\n"));
  Datagram start;
  ASSERT_TRUE(u.recv(&start));
  ASSERT_EQ(start.data.size(), 200u);
  // The start packet opens with two words in network byte order, packet length and rate; the other
  // 192 of its 200 bytes are zero.
  EXPECT_EQ(word(start.data, 0), 200u);
  EXPECT_EQ(word(start.data, 1), 1000u);
  EXPECT_EQ(start.data.substr(8), std::string(192, '\0'));
  EXPECT_EQ(ntohs(start.from.sin_port), udpPort);
  ASSERT_TRUE(exchange(c, "LATENCY 1\n", "LATENCY_ACK 1 1\n"));  // still sending
  // The second number of LATENCY_ACK falls from 1 to 0 once sending is over. Waiting for that
  // before the drain means a pause in the flow cannot be taken for its end.
  ASSERT_TRUE(eventually(
      [&] {
        c.send("LATENCY 2\n");
        return c.readLine() == "LATENCY_ACK 2 0\n";
      },
      5000));
  auto flow = u.drain();
  ASSERT_EQ(flow.size(), 200u);
  for (const auto &d : flow) {
    ASSERT_EQ(d.data.substr(0, 4), "fapf");
    ASSERT_EQ(d.data.size(), 200u);
    ASSERT_EQ(ntohs(d.from.sin_port), udpPort);
  }
  // The counts are zero because in mode 1 the server sends and receives no flow.
  ASSERT_TRUE(exchange(c, "READY 9\n", "READY_ACK 1 0 0\n"));
  ASSERT_TRUE(exchange(c, "END 9\n", "END_ACK 1\n"));
}

TEST_F(Server, ErrorsThatEndOnlyTheConnection)
{
  struct Case {
    std::string send;   // then the client stays, or closes when empty
    std::string error;  // the line's text after "ERROR[handleClient, N]: "
  } cases[] = {
      {"HELLO there\n", "Invalid Command: HELLO there\n\n"},
      {"", "Could not receive Message from Client\n"},
      {std::string(127, 'A'), "Could not receive Message from Client\n"},  // full, no line feed
  };
  start();
  size_t n = 0;
  for (const auto &k : cases) {
    Conn c = connect();
    uint16_t cport = connPort(c);
    if (k.send.empty())
      c.close();
    else
      ASSERT_TRUE(c.send(k.send));
    ASSERT_TRUE(errHas("]: " + k.error)) << proc.err();
    EXPECT_NE(proc.err().find("ERROR[handleClient, "), std::string::npos);
    if (c.ok()) {
      // Waiting for the close first collects whatever the server sent before it, so the empty
      // readLine that follows proves there was no reply.
      EXPECT_TRUE(c.closedByPeer());
      EXPECT_EQ(c.readLine(100), "");  // no reply came
    }
    EXPECT_TRUE(proc.waitForOutput("Client disconnected: 127.0.0.1:" + std::to_string(cport)));
    EXPECT_TRUE(proc.running());
    n++;
  }
  // Still serving.
  Conn c = connect();
  Udp u;
  EXPECT_NE(handshake(c, u), 0);
  EXPECT_EQ(n, 3u);
}

TEST_F(Server, NoMessageWithinTheWaitPeriodEndsTheConnection)
{
  start();
  Conn c = connect();
  // The 8 s are an upper limit for the test; the server has to give up by itself before that.
  ASSERT_TRUE(c.closedByPeer(8000));
  // The receiving function reports first and handleClient after it. The first text has no line
  // feed, so the two run together on one line.
  EXPECT_TRUE(std::regex_search(proc.err(), std::regex("ERROR\\[__recvMessage, [0-9]+\\]: Socket Timeout"
                                                       "ERROR\\[handleClient, [0-9]+\\]: Could not receive Message "
                                                       "from Client\n")))
      << proc.err();
  EXPECT_TRUE(proc.running());
}

TEST_F(Server, HalfALineThatStallsEndsTheConnection)
{
  start();
  Conn c = connect();
  ASSERT_TRUE(c.send("DAT"));
  ASSERT_TRUE(c.closedByPeer(8000));
  // A line that has begun and then stalls gives a different text from a connection on which
  // nothing arrived.
  EXPECT_TRUE(std::regex_search(proc.err(), std::regex("ERROR\\[__recvMessage, [0-9]+\\]: TCP recv Timeout\n"
                                                       "ERROR\\[handleClient, [0-9]+\\]: Could not receive Message "
                                                       "from Client\n")))
      << proc.err();
  EXPECT_TRUE(proc.running());
}

// One byte now and then keeps no single read waiting long; the line as a whole still has only
// the wait period.
TEST_F(Server, ALineTrickledSlowerThanTheWaitPeriodEndsTheConnection)
{
  start();
  Conn c = connect();
  bool closed = false;
  for (int i = 0; i < 14 && !closed; i++) {
    if (!c.send("D"))
      break;
    // Waiting for the close also sets the pace: one byte each 700 ms, so 14 rounds last about 10
    // s.
    closed = c.closedByPeer(700);
  }
  EXPECT_TRUE(closed) << "a line trickled for 10 s held the connection";
  EXPECT_TRUE(errHas("TCP recv Timeout")) << proc.err();
  EXPECT_TRUE(proc.running());
}

TEST_F(Server, FatalErrorsEndTheProgram)
{
  struct Case {
    bool udp;          // do the DATA exchange first, sending this datagram
    std::string send;  // on the control connection, or over UDP
    std::string text;  // what perror printed
  } cases[] = {
      {false, "\n", "Invalid Message Format: "}, {false, "   \n", "Invalid Message Format: "},
      {false, "PREPARE 1 2 3\n", "PREPARE: "},   {false, "LATENCY\n", "LATENCY: "},
      {false, "LATENCY x\n", "LATENCY: "},       {true, "HELLO\n", "Invalid UDP Command: "},
      {true, "", "Invalid UDP Command: "},
  };
  for (const auto &k : cases) {
    start();
    Conn c = connect();
    if (k.udp) {
      ASSERT_TRUE(c.send("DATA\n"));
      std::string ack = c.readLine();
      ASSERT_FALSE(ack.empty());
      Udp u;
      ASSERT_TRUE(u.sendTo("127.0.0.1", (uint16_t)field(ack, 2), k.send));
    } else {
      ASSERT_TRUE(c.send(k.send));
    }
    EXPECT_EQ(proc.wait(5000), 1) << k.send;
    EXPECT_NE(proc.err().find(k.text), std::string::npos) << proc.err();
    EXPECT_NE(access(lockPath().c_str(), F_OK), 0) << "lock file left behind after " << k.send;
  }
}

TEST_F(Server, StoppedWhileServingLeavesNoLockFile)
{
  start();
  Conn c = connect();
  ASSERT_TRUE(eventually([&] { return access(lockPath().c_str(), F_OK) == 0; }));
  proc.kill(SIGTERM);
  // SIGTERM is 15, so the expected status is 143. A process killed by the default action would run
  // no clean-up, so the lock file can only vanish if the server acts on the signal.
  EXPECT_EQ(proc.wait(5000), 128 + SIGTERM);
  EXPECT_NE(access(lockPath().c_str(), F_OK), 0);
}

// The lock file goes into a folder others may write: a link planted there is not followed, a
// file left by an earlier run is taken over.
TEST_F(Server, LockFileIsNeverWrittenThroughALink)
{
  std::string victim = root.file("victim");
  ASSERT_TRUE(orvtest::writeFile(victim, "keep\n"));
  ASSERT_EQ(symlink(victim.c_str(), lockPath().c_str()), 0);
  start();
  // The lock file is opened when a client is served, not at start-up, so it takes a connection to
  // make the server fail.
  Conn c = connect();
  EXPECT_EQ(proc.wait(5000), 1);
  EXPECT_NE(proc.err().find("fopen: "), std::string::npos) << proc.err();
  EXPECT_EQ(orvtest::readFile(victim), "keep\n");
  // unlink removes the link itself and leaves the victim file alone.
  unlink(lockPath().c_str());

  // The stale text is longer than the new line, so the exact comparison below also shows that the
  // old content was cut off and not merely overwritten from the start.
  ASSERT_TRUE(orvtest::writeFile(lockPath(), "Client connected: 10.0.0.9:1234 and more text of a stale file\n"));
  start();
  Conn d = connect();
  uint16_t local = connPort(d);
  EXPECT_TRUE(eventually([&] {
    return orvtest::readFile(lockPath()) == "Client connected: 127.0.0.1:" + std::to_string(local) + "\n";
  })) << orvtest::readFile(lockPath());
}

TEST_F(Server, NoSpeedDatagramIsFatal)
{
  start();
  Conn c = connect();
  ASSERT_TRUE(c.send("DATA\n"));
  EXPECT_FALSE(c.readLine().empty());
  // A client that stays silent on UDP after DATA ends the whole program, whereas silence on the
  // control connection ends only that connection.
  EXPECT_EQ(proc.wait(8000), 1);
  EXPECT_NE(proc.err().find("UDP Recv Timeout: "), std::string::npos) << proc.err();
}

TEST_F(Server, SpeedFromAnotherHostIsNotTaken)
{
  // Only the control connection's host may name where the flow goes.
  start();
  Conn c = connect();
  ASSERT_TRUE(c.send("DATA\n"));
  uint16_t udpPort = (uint16_t)field(c.readLine(), 2);
  Udp stranger("127.0.0.2"), u;
  ASSERT_TRUE(stranger.sendTo("127.0.0.1", udpPort, "SPEED\n"));
  Datagram d;
  EXPECT_FALSE(stranger.recv(&d, 300));
  // The stranger's datagram must not use up the exchange: the server goes on waiting on the same
  // port and answers the right host.
  ASSERT_TRUE(u.sendTo("127.0.0.1", udpPort, "SPEED\n"));
  ASSERT_TRUE(u.recv(&d));
  EXPECT_EQ(d.data, "SPEED_ACK 1\n");
  EXPECT_TRUE(proc.waitForOutput("Client UDP Socket: 127.0.0.1:" + std::to_string(u.port()) + "\n"));
  EXPECT_EQ(proc.out().find("127.0.0.2"), std::string::npos);
}

TEST_F(Server, LockFileRemovedByAnotherEndsTheServerAfterThatClient)
{
  start();
  Conn c = connect();
  ASSERT_TRUE(eventually([&] { return access(lockPath().c_str(), F_OK) == 0; }));
  ASSERT_EQ(unlink(lockPath().c_str()), 0);
  // The server does not notice the missing file while the client is connected; it fails only when
  // it tries to remove it afterwards.
  EXPECT_TRUE(proc.running());
  c.close();
  EXPECT_EQ(proc.wait(5000), 1);
  EXPECT_NE(proc.err().find("remove: No such file or directory"), std::string::npos) << proc.err();
}

TEST_F(Server, LockFileThatCannotBeWrittenIsFatal)
{
  start("0", "/no/such/dir/lock");
  // The server comes up despite the bad path; the connection is what makes it open the lock file
  // and fail.
  Conn c = connect();
  EXPECT_EQ(proc.wait(5000), 1);
  EXPECT_NE(proc.err().find("fopen: No such file or directory"), std::string::npos) << proc.err();
}

TEST_F(Server, WithoutALockFileNoneIsWritten)
{
  start("0", "");
  Conn c = connect();
  Udp u;
  EXPECT_NE(handshake(c, u), 0);
  // The finished handshake shows that the server is already serving this client, the time at which
  // a lock file would exist.
  EXPECT_EQ(access(lockPath().c_str(), F_OK), -1);
}

TEST_F(Server, TcpPortInUseIsFatal)
{
  // Bound to all addresses, the listener conflicts with the server's bind whichever local address
  // that uses. No client is needed here, as the failure comes at start-up.
  Listener squatter("0.0.0.0");
  orvtest::Process p;
  ASSERT_TRUE(p.start({orvtest::binPath("speedsvc"), "server", std::to_string(squatter.port()), "0"}));
  EXPECT_EQ(p.wait(5000), 1);
  EXPECT_NE(p.err().find("Failed to bind the server socket: Address already in use"), std::string::npos) << p.err();
}

TEST_F(Server, FixedUdpPortAndARepeatedData)
{
  uint16_t fixed;
  {
    // The inner block closes probe before the server starts; otherwise the server could not bind
    // the port.
    Udp probe;
    fixed = probe.port();
  }
  start(std::to_string(fixed));
  Conn c = connect();
  Udp u, u2;
  EXPECT_EQ(handshake(c, u), fixed);
  // A second DATA gets a fresh socket on the same port, not a failed bind.
  EXPECT_EQ(handshake(c, u2), fixed);
  EXPECT_TRUE(proc.running());
}

TEST_F(Server, AClientLeavingMidFlowStopsTheFlow)
{
  start();
  Conn c = connect();
  Udp u("127.0.0.1", 4 << 20);
  handshake(c, u);
  // 100000 packets at 1000 kbit/s would take minutes.
  ASSERT_TRUE(exchange(c, "PREPARE 9 1 100000 100 1000 1\n", "PREPARE_ACK\n"));
  ASSERT_TRUE(exchange(c, "START 9\n", "START_ACK\n"));
  Datagram d;
  ASSERT_TRUE(u.recv(&d));  // the start packet
  ASSERT_TRUE(u.recv(&d));  // the flow has begun
  c.close();
  EXPECT_TRUE(proc.waitForOutput("Client disconnected"));
  // Datagrams sent before the stop may still be queued. They are taken out first, so that one
  // received afterwards must be newly sent.
  u.drain(100);
  EXPECT_FALSE(u.recv(&d, 500)) << "the flow went on after its client left";
  EXPECT_TRUE(proc.running());
}

TEST_F(Server, PeerValuesThatCannotBeSentDoNotCrashOrAllocate)
{
  start();
  {
    // A zero rate: nothing to time, nothing to send.
    Conn c = connect();
    Udp u;
    handshake(c, u);
    ASSERT_TRUE(exchange(c, "PREPARE 9 1 1000 100 0 1\n", "PREPARE_ACK\n"));
    ASSERT_TRUE(exchange(c, "START 9\n", "START_ACK\n"));
    // The 0 says that no flow is running: with a zero rate START is accepted, yet nothing is left
    // to send.
    ASSERT_TRUE(exchange(c, "LATENCY 5\n", "LATENCY_ACK 5 0\n"));
    ASSERT_TRUE(exchange(c, "END 9\n", "END_ACK 1\n"));
  }
  // A length no datagram can have ends the program as a failed start.
  Conn c = connect();
  Udp u;
  handshake(c, u);
  // 4000000000 still fits 32 bits, so PREPARE accepts it and the failure shows only when START
  // tries to send.
  ASSERT_TRUE(exchange(c, "PREPARE 9 1 10 4000000000 1000 1\n", "PREPARE_ACK\n"));
  ASSERT_TRUE(c.send("START 9\n"));
  EXPECT_EQ(proc.wait(5000), 1);
  EXPECT_NE(proc.err().find("__startTest: Message too long"), std::string::npos) << proc.err();
}
