// azonslookup as a program: against dnsmasq and against scripted responders,
// all inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dnsbuild.h"
#include "dnslab.h"
#include "dnsmsg.h"
#include "process.h"

using namespace azltest;
using namespace dnstest;

namespace {

// Runs azonslookup as a child process and compares its exit status, standard output and standard
// error with exact text. A few runs stop before the network; the rest go through a DnsLab, whose
// namespace holds either a dnsmasq or scripted UDP responders. A test first sets the scene with
// reject rules, the DNS information file or a handler, then runs the program, then checks which
// queries arrived, from dnsmasq's log or the responder's record. The fixtures build a new lab per
// test, so counts start at zero, but rules and counts add up over several runs within one test.
const char *kUsage = "USAGE: ./azonslookup hostname DNSserver\n";

// The server appears just as it was given, name or address, and lines must bring its own newlines
// because nothing is added after it.
std::string block(const std::string &server, const std::string &name, const std::string &lines)
{
  return "Server:  " + server + "\n\nName:  " + name + "\n" + lines;
}

const std::string kHost1A = "Address 1:  192.0.2.10\nAddress 2:  192.0.2.11\n";
const std::string kHost1Aaaa = "Address 1:  2001:db8::10\n";

// What the default mode prints for host1.lan.test when the server answers both queries.
std::string host1Blocks(const std::string &server)
{
  // The numbering starts again at 1 in the second block, so the two address lists stay separate
  // constants.
  return block(server, "host1.lan.test", kHost1A) + block(server, "host1.lan.test", kHost1Aaaa);
}

// dnsmasq rotates the records of a name from one answer to the next: sort
// the addresses of each run of "Address" lines, leaving the numbers in place.
std::string sortAddresses(const std::string &out)
{
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    // The newline stays with its line, and a last line without one, such as the "can't resolve"
    // message, is kept whole, so joining the lines gives back the same bytes.
    size_t end = nl == std::string::npos ? out.size() : nl + 1;
    lines.push_back(out.substr(at, end - at));
    at = end;
  }
  auto isAddress = [](const std::string &l) {
    return l.rfind("Address ", 0) == 0 && l.find(":  ") != std::string::npos;
  };
  // A run ends at the first line that is not an address. The "Server:" header between the A and
  // AAAA blocks therefore keeps their addresses from being mixed.
  for (size_t i = 0; i < lines.size();) {
    size_t j = i;
    std::vector<std::string> values;
    while (j < lines.size() && isAddress(lines[j]))
      values.push_back(lines[j].substr(lines[j].find(":  ") + 3)), j++;
    std::sort(values.begin(), values.end());
    for (size_t k = i; k < j; k++)
      lines[k] = lines[k].substr(0, lines[k].find(":  ") + 3) + values[k - i];
    // On a line that is no address j equals i, and without the extra step the loop would stay
    // there forever.
    i = j > i ? j : i + 1;
  }
  std::string joined;
  for (const std::string &l : lines)
    joined += l;
  return joined;
}

// Runs the program outside any namespace: only for runs that never reach the network.
RunResult runLocal(const std::vector<std::string> &args, const std::string &root)
{
  std::vector<std::string> argv = {orvtest::binPath("azonslookup")};
  argv.insert(argv.end(), args.begin(), args.end());
  orvtest::Process p;
  RunResult r;
  // A failed start leaves the status at its initial -1, which matches none of the expected
  // statuses.
  if (!p.start(argv, {"ORV_ROOT=" + root}))
    return r;
  r.status = p.wait(10000);
  r.out = p.out();
  r.err = p.err();
  return r;
}

TEST(AzonslookupCommandLine, UsageForAnyOtherNumberOfArguments)
{
  orvtest::TempDir root("azonslookup");
  // Zero, three and four arguments. One argument (host) and two (host and server) are the accepted
  // forms used by the other tests.
  for (const std::vector<std::string> &args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b", "c"},
                                               std::vector<std::string>{"a", "b", "c", "d"}}) {
    RunResult r = runLocal(args, root.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST(AzonslookupCommandLine, DnsinfoThatCannotBeOpened)
{
  orvtest::TempDir root("azonslookup");
  // The new root has no var directory, so the open fails. The message still names the path without
  // the ORV_ROOT prefix and ends without a newline.
  RunResult r = runLocal({"host1.lan.test"}, root.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Opening file /var/dnsinfo.conf failed");
}

// ---- against dnsmasq -------------------------------------------------------

class AzonslookupDnsmasq : public ::testing::Test {
protected:
  // A skip or a fatal failure in SetUp keeps the test body from running, so the tests may use lab
  // and dnsmasq without checking them.
  void SetUp() override
  {
    if (!orvtest::canUseNetns())
      GTEST_SKIP() << orvtest::netnsSkipReason();
    if (!orvtest::haveProgram("dnsmasq"))
      GTEST_SKIP() << "needs dnsmasq (Debian package dnsmasq-base)";
    lab = std::make_unique<DnsLab>();
    ASSERT_TRUE(lab->ok());
    // host1 has two A records and one AAAA, and c1 reaches it through c2. The --local option makes
    // dnsmasq answer for lan.test from this data alone, so an unlisted name gets NXDOMAIN.
    dnsmasq = std::make_unique<Dnsmasq>(*lab,
                                        "192.0.2.10 host1.lan.test\n"
                                        "192.0.2.11 host1.lan.test\n"
                                        "2001:db8::10 host1.lan.test\n"
                                        "192.0.2.20 v4only.lan.test\n"
                                        "2001:db8::30 v6only.lan.test\n",
                                        std::vector<std::string>{"--local=/lan.test/",
                                                                 "--cname=c1.lan.test,c2.lan.test",
                                                                 "--cname=c2.lan.test,host1.lan.test"});
    ASSERT_TRUE(dnsmasq->ok()) << dnsmasq->log();
  }
  // Blocks the query type at both dnsmasq addresses, so falling back to the other server does not
  // help. The rules last until the lab goes away, so runs that need an answer come first in a
  // test.
  void reject(const std::string &host, unsigned qtype)
  {
    for (const char *addr : {kDnsmasq1, kDnsmasq2})
      ASSERT_TRUE(lab->rejectQueries(host, qtype, addr)) << "needs nft (Debian package nftables)";
  }
  // The default mode for the name, with these servers in the WAN's DNS information.
  RunResult defaultRun(const std::string &servers, const std::string &name = "host1.lan.test")
  {
    // The first two fields are filler that the parser skips; servers are taken from the third on,
    // split at commas or semicolons.
    lab->writeDnsinfo("wan0,ppp0," + servers + "\n");
    return lab->run({name});
  }
  std::unique_ptr<DnsLab> lab;
  // Declared after lab and so destroyed before it, while the namespace and the directory with the
  // log still exist.
  std::unique_ptr<Dnsmasq> dnsmasq;
};

TEST_F(AzonslookupDnsmasq, ExplicitServerStopsAfterTheAAnswer)
{
  RunResult r = lab->run({"host1.lan.test", kDnsmasq1});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sortAddresses(r.out), block(kDnsmasq1, "host1.lan.test", kHost1A));
  EXPECT_EQ(r.err, "");
  // Exact counts: one A query without a repeat, and no AAAA query once A has been answered.
  EXPECT_EQ(dnsmasq->queries("A", "host1.lan.test"), 1);
  EXPECT_EQ(dnsmasq->queries("AAAA", "host1.lan.test"), 0);
}

TEST_F(AzonslookupDnsmasq, ExplicitServerAsksAaaaWhenTheAQueryFails)
{
  // Type 1 is A. The reject comes back as an ICMP error, so the query fails at once instead of
  // waiting for the receive time-out.
  reject("host1.lan.test", 1);
  RunResult r = lab->run({"host1.lan.test", kDnsmasq1});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, block(kDnsmasq1, "host1.lan.test", kHost1Aaaa));
  EXPECT_EQ(dnsmasq->queries("AAAA", "host1.lan.test"), 1);
}

TEST_F(AzonslookupDnsmasq, ExplicitServerNeitherQueryAnswered)
{
  reject("host1.lan.test", 1);
  reject("host1.lan.test", 28);
  RunResult r = lab->run({"host1.lan.test", kDnsmasq1});
  EXPECT_EQ(r.status, 1);
  // The message goes to standard output without a newline at its end, and no server header
  // precedes it.
  EXPECT_EQ(r.out, "can't resolve 'host1.lan.test'");
  EXPECT_EQ(r.err, "");
}

TEST_F(AzonslookupDnsmasq, CnameChainShowsOneEmptyLineEachAndNumbersOnlyAddresses)
{
  RunResult r = lab->run({"c1.lan.test", kDnsmasq1});
  EXPECT_EQ(r.status, 0);
  // The two empty lines stand for the records c1 to c2 and c2 to host1. They take no number, so
  // the first address is still Address 1.
  EXPECT_EQ(sortAddresses(r.out), block(kDnsmasq1, "c1.lan.test", "\n\n" + kHost1A));
  reject("c1.lan.test", 1);
  r = lab->run({"c1.lan.test", kDnsmasq1});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, block(kDnsmasq1, "c1.lan.test", "\n\n" + kHost1Aaaa));
}

TEST_F(AzonslookupDnsmasq, AnswerWithoutRecordsIsSuccessAndPrintsNothing)
{
  // NXDOMAIN, and a name that has only an AAAA record: no AAAA query follows
  for (const char *name : {"nothere.lan.test", "v6only.lan.test"}) {
    RunResult r = lab->run({name, kDnsmasq1});
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(dnsmasq->queries("AAAA", name), 0) << name;
  }
  // a failed A query, then an AAAA answer without records: still success
  reject("v4only.lan.test", 1);
  RunResult r = lab->run({"v4only.lan.test", kDnsmasq1});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // Empty output alone would not tell whether AAAA was asked, so the log has to show it.
  EXPECT_EQ(dnsmasq->queries("AAAA", "v4only.lan.test"), 1);
}

TEST_F(AzonslookupDnsmasq, DefaultModePrintsTheABlockThenTheAaaaBlock)
{
  RunResult r = defaultRun(std::string(kDnsmasq1) + "," + kDnsmasq2);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sortAddresses(r.out), host1Blocks(kDnsmasq1));
  EXPECT_EQ(r.err, "");
}

TEST_F(AzonslookupDnsmasq, DefaultModeGoesOnToServerTwo)
{
  // Nothing listens at the first server, so both queries end up at the second, whose address is
  // the one in both headers.
  RunResult r = defaultRun(std::string(kDead) + ";" + kDnsmasq2);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sortAddresses(r.out), host1Blocks(kDnsmasq2));
}

TEST_F(AzonslookupDnsmasq, DefaultModeASucceedsButNoServerAnswersAaaa)
{
  reject("host1.lan.test", 28);
  RunResult r = defaultRun(std::string(kDnsmasq1) + "," + kDnsmasq2);
  EXPECT_EQ(r.status, 1);
  // The A block is already printed when AAAA fails, so the output holds both the addresses and the
  // error, and the status is that of the failure.
  EXPECT_EQ(sortAddresses(r.out), block(kDnsmasq1, "host1.lan.test", kHost1A) + "can't resolve 'host1.lan.test'");
}

TEST_F(AzonslookupDnsmasq, DefaultModeNeitherServerAnswersA)
{
  reject("host1.lan.test", 1);
  RunResult r = defaultRun(std::string(kDnsmasq1) + "," + kDnsmasq2);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "can't resolve 'host1.lan.test'");
  // In default mode a failed A query at both servers ends the run, unlike the explicit mode, which
  // goes on to AAAA.
  EXPECT_EQ(dnsmasq->queries("AAAA", "host1.lan.test"), 0);
}

TEST_F(AzonslookupDnsmasq, DefaultModeSkipsZeroAndLoopbackFields)
{
  lab->writeDnsinfo(std::string("wan0,ppp0,0.0.0.0,127.0.0.1;") + kDnsmasq2 + ",0.0.0.0," + kDnsmasq1 + "\n");
  RunResult r = lab->run({"host1.lan.test"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sortAddresses(r.out), host1Blocks(kDnsmasq2));

  // only those two: no server at all, no output, nothing asked
  lab->writeDnsinfo("wan0,ppp0,0.0.0.0,127.0.0.1\n");
  // A name not used earlier in this test, so a count of zero proves that this run sent nothing.
  r = lab->run({"v4only.lan.test"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dnsmasq->queries("A", "v4only.lan.test"), 0);
}

TEST_F(AzonslookupDnsmasq, DefaultModeWithASingleUsableServer)
{
  RunResult r = defaultRun(kDnsmasq1);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sortAddresses(r.out), host1Blocks(kDnsmasq1));

  // when it fails, the retry goes to an empty server name, which fails too
  r = defaultRun(kDead);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "can't resolve 'host1.lan.test'");
  EXPECT_EQ(r.err, "");
}

TEST_F(AzonslookupDnsmasq, ServerGivenByName)
{
  // The name resolves through the hosts file that the lab lays over /etc/hosts, and the header
  // repeats the name rather than the address.
  RunResult r = lab->run({"host1.lan.test", kServerName});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sortAddresses(r.out), block(kServerName, "host1.lan.test", kHost1A));

  r = defaultRun(kServerName);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sortAddresses(r.out), host1Blocks(kServerName));

  // a server name nobody knows: both queries fail before anything is sent
  r = lab->run({"host1.lan.test", "nosuch.lab"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "can't resolve 'host1.lan.test'");
  // The two A queries come from the explicit and the default run above; the run with the unknown
  // server adds none.
  EXPECT_EQ(dnsmasq->queries("A", "host1.lan.test"), 2);
}

// ---- against a scripted responder -------------------------------------------

class AzonslookupScripted : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (!orvtest::canUseNetns())
      GTEST_SKIP() << orvtest::netnsSkipReason();
    lab = std::make_unique<DnsLab>();
    ASSERT_TRUE(lab->ok());
  }
  // The handler runs on the responder's own thread while the test waits in lab->run, so whatever
  // it captures by reference must outlive the returned server.
  std::unique_ptr<ScriptedServer> serve(const char *addr, ScriptedServer::Handler h)
  {
    auto s = std::make_unique<ScriptedServer>(*lab, addr, std::move(h));
    EXPECT_TRUE(s->ok());
    return s;
  }
  std::unique_ptr<DnsLab> lab;
};

// The addresses of goodAaaa and goodA differ in family, so the printed block tells which query was
// answered.
std::string goodAaaa(const std::string &q) { return reply(q, 1, 0, 0, rr(qname(), T_AAAA, aaaa("2001:db8::5"))); }
std::string goodA(const std::string &q) { return reply(q, 1, 0, 0, rr(qname(), T_A, a("192.0.2.5"))); }
const std::string kGoodAaaaLines = "Address 1:  2001:db8::5\n";
const std::string kGoodALines = "Address 1:  192.0.2.5\n";

// Keeps the order of arrival, so one comparison checks the number, the types and the order of the
// queries.
std::vector<unsigned> typesOf(const std::vector<std::string> &queries)
{
  std::vector<unsigned> t;
  for (const std::string &q : queries)
    t.push_back(qtypeOf(q));
  return t;
}

TEST_F(AzonslookupScripted, CompressedOwnerNamesKeepTheWalkAligned)
{
  // www.lab.test: "lab" is at offset 16; the first record starts at 30
  auto server = serve(kScripted1, [](const std::string &q) -> std::vector<std::string> {
    // The header takes 12 bytes, "www" 4, "lab" 4, "test" 5, the zero byte 1, and type and class
    // 4, which makes 30. The first record's owner pointer (2) and fixed part (10) then put its
    // data at 42.
    std::string target = labels("real") + ptr(16);  // real.lab.test, at offset 42
    return {reply(q, 4, 1, 1,
                  rr(qname(), T_CNAME, target) + rr(ptr(42), T_A, a("192.0.2.1")) +
                      rr(labels("x") + ptr(42), T_A, a("192.0.2.2")) + rr(ptr(42), T_A, a("192.0.2.3")) +
                      rr(ptr(16), T_NS, labels("ns") + ptr(16)) + rr(ptr(16), T_A, a("192.0.2.53")))};
  });
  RunResult r = lab->run({"www.lab.test", kScripted1});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, block(kScripted1, "www.lab.test",
                         "\nAddress 1:  192.0.2.1\nAddress 2:  192.0.2.2\nAddress 3:  192.0.2.3\n"));
  EXPECT_EQ(typesOf(server->queries()), (std::vector<unsigned>{T_A}));
}

TEST_F(AzonslookupScripted, SendsTheDefinedQuery)
{
  auto server = serve(kScripted1, [](const std::string &q) -> std::vector<std::string> { return {goodA(q)}; });
  RunResult r = lab->run({"Host1.Lan.Test.", kScripted1});
  EXPECT_EQ(r.status, 0);
  // The output keeps the trailing dot, but the name on the wire is the same as without it. Letter
  // case is kept in both.
  EXPECT_EQ(r.out, block(kScripted1, "Host1.Lan.Test.", kGoodALines));
  std::vector<std::string> q = server->queries();
  ASSERT_EQ(q.size(), 1u);
  // id is the process id's low bits: any value; the rest is fixed
  EXPECT_EQ(q[0].substr(2),
            u16(0x0100) + u16(1) + u16(0) + u16(0) + u16(0) + name("Host1.Lan.Test") + u16(1) + u16(1));
}

TEST_F(AzonslookupScripted, MoreThanTwentyRecordsShowsTheFirstTwenty)
{
  auto server = serve(kScripted1, [](const std::string &q) -> std::vector<std::string> {
    std::string answers, additional, lines;
    for (int i = 1; i <= 25; i++)
      answers += rr(qname(), T_A, a(("192.0.2." + std::to_string(i)).c_str()));
    for (int i = 1; i <= 22; i++)
      additional += rr(qname(), T_A, a("198.51.100.1"));
    // 48 records in 808 bytes, more than the classic 512 byte limit for DNS over UDP, so the
    // program must also take a larger datagram whole.
    return {reply(q, 25, 1, 22, answers + rr(qname(), T_NS, name("ns.lab.test")) + additional)};
  });
  std::string lines;
  for (int i = 1; i <= 20; i++)
    lines += "Address " + std::to_string(i) + ":  192.0.2." + std::to_string(i) + "\n";
  RunResult r = lab->run({"many.lab.test", kScripted1});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, block(kScripted1, "many.lab.test", lines));
  // Cutting the list still counts as an answer, so no AAAA query follows.
  EXPECT_EQ(server->queries().size(), 1u);
}

// Malformed answers to the A query: each one is a failed query, so the
// program goes on to AAAA at the same server.
struct Malformed {
  // Shown with a failed check, since all cases run in the same loop.
  const char *what;
  std::function<std::string(const std::string &query)> answer;
};

std::vector<Malformed> malformedAnswers()
{
  // The 10 bytes between owner and data, with a length chosen freely; rr() derives the length from
  // the data and so cannot make a mismatch. The handlers capture this lambda by value because they
  // outlive the function.
  auto fixedA = [](unsigned dataLen) { return u16(T_A) + u16(1) + u32(60) + u16(dataLen); };
  return {
      {"shorter than a header", [](const std::string &q) { return q.substr(0, 5); }},
      {"empty datagram", [](const std::string &) { return std::string(); }},
      {"answer count past the records",
       [](const std::string &q) { return reply(q, 3, 0, 0, rr(qname(), T_A, a("192.0.2.1"))); }},
      {"owner pointer to itself",
       [=](const std::string &q) { return reply(q, 1, 0, 0, ptr((unsigned)q.size()) + fixedA(4) + a("192.0.2.1")); }},
      {"owner pointers in a loop",
       [=](const std::string &q) {
         // reply() keeps the query's header size and question, so the first record starts at
         // q.size(). For bad.lab.test that is 30: the label "a" is followed by a pointer at 32 to
         // 34, and the pointer at 34 leads back to 30.
         unsigned at = (unsigned)q.size();
         return reply(q, 1, 0, 0, labels("a") + ptr(at + 4) + ptr(at) + fixedA(4) + a("192.0.2.1"));
       }},
      {"owner pointer outside the message",
       [=](const std::string &q) { return reply(q, 1, 0, 0, ptr(0x3fff) + fixedA(4) + a("192.0.2.1")); }},
      {"owner name longer than 255 characters",
       [=](const std::string &q) {
         // Five labels of 60 characters are each within the limit of 63, but with four dots they
         // come to 304 characters.
         std::string owner;
         for (int i = 0; i < 5; i++)
           owner += labels(std::string(60, 'a' + i));
         return reply(q, 1, 0, 0, owner + std::string(1, '\0') + fixedA(4) + a("192.0.2.1"));
       }},
      {"fixed part past the end",
       [=](const std::string &q) { return reply(q, 1, 0, 0, qname() + fixedA(4).substr(0, 6)); }},
      {"data past the end", [=](const std::string &q) { return reply(q, 1, 0, 0, qname() + fixedA(4) + "\xc0\x00"); }},
      {"A of two bytes",
       [=](const std::string &q) { return reply(q, 1, 0, 0, qname() + fixedA(2) + std::string("\xc0\x01", 2)); }},
      {"CNAME pointing outside",
       [=](const std::string &q) { return reply(q, 1, 0, 0, rr(qname(), T_CNAME, ptr(0x2000))); }},
      {"authority record past the end",
       [=](const std::string &q) {
         // The A record in front is complete, yet must not be printed: one cut record in a later
         // section makes the whole answer fail.
         return reply(q, 1, 1, 0, rr(qname(), T_A, a("192.0.2.1")) + qname() + u16(T_NS));
       }},
      {"additional record past the end",
       [=](const std::string &q) {
         // Two additional records are announced and one is present, so the walk runs off the end
         // at a record boundary.
         return reply(q, 1, 0, 2, rr(qname(), T_A, a("192.0.2.1")) + rr(qname(), T_A, a("1.1.1.1")));
       }},
  };
}

TEST_F(AzonslookupScripted, MalformedAnswerIsAFailedQuery)
{
  for (const Malformed &m : malformedAnswers()) {
    // The server lives for one turn of the loop; its destructor closes the socket, which frees the
    // address for the next case.
    auto server = serve(kScripted1, [&](const std::string &q) -> std::vector<std::string> {
      return {qtypeOf(q) == T_A ? m.answer(q) : goodAaaa(q)};
    });
    RunResult r = lab->run({"bad.lab.test", kScripted1});
    EXPECT_EQ(r.status, 0) << m.what;
    EXPECT_EQ(r.out, block(kScripted1, "bad.lab.test", kGoodAaaaLines)) << m.what;
    EXPECT_EQ(typesOf(server->queries()), (std::vector<unsigned>{T_A, T_AAAA})) << m.what;
  }
}

TEST_F(AzonslookupScripted, MalformedAnswerSendsDefaultModeOnToServerTwo)
{
  auto one = serve(kScripted1, [](const std::string &q) -> std::vector<std::string> {
    return {qtypeOf(q) == T_A ? reply(q, 1, 0, 0, ptr(0x3fff)) : goodAaaa(q)};
  });
  auto two = serve(kScripted2, [](const std::string &q) -> std::vector<std::string> { return {goodA(q)}; });
  lab->writeDnsinfo(std::string("wan0,ppp0,") + kScripted1 + "," + kScripted2 + "\n");
  RunResult r = lab->run({"bad.lab.test"});
  EXPECT_EQ(r.status, 0);
  // The A answer comes from server two, but the AAAA query starts again at server one, so the two
  // blocks carry different headers.
  EXPECT_EQ(r.out, block(kScripted2, "bad.lab.test", kGoodALines) + block(kScripted1, "bad.lab.test", kGoodAaaaLines));
  EXPECT_EQ(typesOf(one->queries()), (std::vector<unsigned>{T_A, T_AAAA}));
  EXPECT_EQ(typesOf(two->queries()), (std::vector<unsigned>{T_A}));
}

TEST_F(AzonslookupScripted, NamesThatCannotBeEncodedAreNeverSent)
{
  auto server = serve(kScripted1,
                      [](const std::string &q) -> std::vector<std::string> { return {reply(q, 0, 0, 0, "")}; });
  std::string l63(63, 'a');
  std::string n255 = l63 + "." + l63 + "." + l63 + "." + l63;  // the longest that is sent
  // Three times 63 plus a dot is 192, then 62 and ".c" make 256. Its labels are all of legal
  // length, so the total length is the one reason to refuse it.
  std::string n256 = l63 + "." + l63 + "." + l63 + "." + std::string(62, 'b') + ".c";
  for (const std::string &host : {n256, std::string(64, 'x') + ".lab.test", std::string("a..lab.test")}) {
    RunResult r = lab->run({host, kScripted1});
    EXPECT_EQ(r.status, 1) << host;
    // the name is shown as kept, at most 255 characters
    EXPECT_EQ(r.out, "can't resolve '" + host.substr(0, 255) + "'") << host;
  }
  // Cut to 255 characters, n256 ends in a dot and would be a valid name of 254. The zero count
  // shows that the cut form is not sent in its place.
  EXPECT_EQ(server->queries().size(), 0u);
  lab->writeDnsinfo(std::string("wan0,ppp0,") + kScripted1 + "\n");
  RunResult r = lab->run({n256});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "can't resolve '" + n256.substr(0, 255) + "'");
  EXPECT_EQ(server->queries().size(), 0u);

  // The counterpart at the limit: 255 characters are sent, and the empty answer counts as success.
  r = lab->run({n255, kScripted1});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(server->queries().size(), 1u);
}

TEST_F(AzonslookupScripted, UnansweredQueryTimesOutThenAaaaIsAsked)
{
  auto server = serve(kScripted1, [](const std::string &q) -> std::vector<std::string> {
    // An empty list sends no datagram at all, unlike a list holding one empty string, which sends
    // an empty datagram.
    if (qtypeOf(q) == T_A)
      return {};
    return {goodAaaa(q)};
  });
  uint64_t start = orvtest::nowMs();
  RunResult r = lab->run({"slow.lab.test", kScripted1});
  uint64_t took = orvtest::nowMs() - start;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, block(kScripted1, "slow.lab.test", kGoodAaaaLines));
  EXPECT_EQ(typesOf(server->queries()), (std::vector<unsigned>{T_A, T_AAAA}));
  // the receive time-out is 10 seconds
  EXPECT_GE(took, 9500u);
}

}  // namespace
