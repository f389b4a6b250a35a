// The description fetch against a server of the test's own, and the three parser callbacks
// driven by miniupnpc's XML parser.
#include "azozintuupnp.h"
#include "httpserver.h"
#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

using zintutest::HttpServer;

namespace {

struct XmlCase {
  const char *name;
  const char *xml;
  const char *committedModel;
  const char *committedType;
};

class DescriptionXml : public ::testing::TestWithParam<XmlCase> {};

TEST_P(DescriptionXml, CommittedSet)
{
  const XmlCase &c = GetParam();
  DescResult r;
  memset(&r, 0, sizeof(r));
  parseDescription(c.xml, (int)strlen(c.xml), &r);
  EXPECT_STREQ(r.committed.modelName, c.committedModel);
  EXPECT_STREQ(r.committed.deviceType, c.committedType);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, DescriptionXml,
    ::testing::Values(
        XmlCase{"plain", "<root><device><deviceType>box</deviceType><modelName>AZO+HD</modelName></device></root>",
                "AZO+HD", "box"},
        XmlCase{"no_model", "<root><device><deviceType>box</deviceType><manufacturer>m</manufacturer></device></root>",
                "", "box"},
        // Only end tags of device elements commit: a model after the last one is not seen.
        XmlCase{"model_after_last_device_tag",
                "<root><device><deviceType>box</deviceType></device><modelName>AZO+HD"
                "</modelName></root>",
                "", "box"},
        XmlCase{"device_never_closed", "<root><device><modelName>AZO+HD</modelName></root>", "", ""},
        // An embedded device clears the working set, so the root device's model is lost.
        XmlCase{"embedded_device_clears",
                "<root><device><modelName>AZO+HD</modelName><deviceList><device><deviceType>"
                "sub</deviceType></device></deviceList></device></root>",
                "", "sub"},
        // ... but the deviceType end tag before the list has already committed it.
        XmlCase{"device_type_end_commits",
                "<root><device><modelName>AZO+HD</modelName><deviceType>t</deviceType>"
                "<deviceList></root>",
                "AZO+HD", "t"},
        XmlCase{"element_names_exact_case", "<root><device><modelname>AZO+HD</modelname></device></root>", "", ""},
        // miniupnpc's parser drops a namespace prefix before it calls us.
        XmlCase{"namespace_prefix_dropped", "<root><device><u:modelName>AZO+HD</u:modelName></device></root>",
                "AZO+HD", ""}),
    [](const ::testing::TestParamInfo<XmlCase> &i) { return std::string(i.param.name); });

TEST(DescriptionXml, LongFieldsAreCut)
{
  std::string model(300, 'M');
  std::string xml = "<root><device><modelName>" + model + "</modelName></device></root>";
  DescResult r;
  memset(&r, 0, sizeof(r));
  parseDescription(xml.data(), (int)xml.size(), &r);
  EXPECT_EQ(std::string(r.committed.modelName), model.substr(0, 127));
}

// The response reader on its own: framings, the caps, and what a cut leaves.
TEST(HttpReader, FramingsCapsAndCuts)
{
  const std::string over(ZINTU_DESC_MAX_BODY + 1, 'x');
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  struct {
    const char *name;
    std::string response;
    bool closed;  // the peer closes after it
    HttpReader::Result want;
    std::string body;
  } cases[] = {
      {"length", ok + "Content-Length: 5\r\n\r\nhelloEXTRA", false, HttpReader::HTTP_DONE, "hello"},
      {"length_zero", ok + "content-length:0\r\n\r\n", false, HttpReader::HTTP_DONE, ""},
      {"chunked_with_extension_and_bare_lf", ok + "Transfer-Encoding: chunked\n\n3;x=y\nabc\n2\r\nde\r\n0\r\n\r\n",
       false, HttpReader::HTTP_DONE, "abcde"},
      {"chunked_wins_over_length", ok + "Content-Length: 1\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       false, HttpReader::HTTP_DONE, "ab"},
      {"until_close", ok + "\r\nbody", true, HttpReader::HTTP_DONE, "body"},
      {"cut_in_the_body", ok + "Content-Length: 10\r\n\r\nabc", true, HttpReader::HTTP_DONE, "abc"},
      {"cut_in_the_headers", ok + "Content-Le", true, HttpReader::HTTP_BAD, ""},
      {"length_over_the_cap", ok + "Content-Length: 65537\r\n\r\n", false, HttpReader::HTTP_TOO_LARGE, ""},
      {"huge_length", ok + "Content-Length: 99999999999999999999999\r\n\r\n", false, HttpReader::HTTP_TOO_LARGE, ""},
      {"chunk_over_the_cap", ok + "Transfer-Encoding: chunked\r\n\r\n10001\r\n", false, HttpReader::HTTP_TOO_LARGE,
       ""},
      {"chunks_adding_up_over_the_cap",
       ok + "Transfer-Encoding: chunked\r\n\r\n8000\r\n" + std::string(0x8000, 'a') + "\r\n8001\r\n", false,
       HttpReader::HTTP_TOO_LARGE, ""},
      {"until_close_over_the_cap", ok + "\r\n" + over, false, HttpReader::HTTP_TOO_LARGE, ""},
      {"headers_over_their_cap", ok + "X: " + std::string(ZINTU_DESC_MAX_HEADER, 'h'), false, HttpReader::HTTP_BAD,
       ""},
      {"chunk_size_not_hex", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false, HttpReader::HTTP_BAD, ""},
      {"chunk_line_endless", ok + "Transfer-Encoding: chunked\r\n\r\n1" + std::string(300, ' '), false,
       HttpReader::HTTP_BAD, ""},
      {"length_not_a_number", ok + "Content-Length: 12abc\r\n\r\n", false, HttpReader::HTTP_BAD, ""},
  };
  for (auto &c : cases) {
    // Whole, and a byte at a time: a read may end anywhere.
    for (size_t piece : {c.response.size(), (size_t)1}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      HttpReader r;
      HttpReader::Result got = HttpReader::HTTP_MORE;
      for (size_t off = 0; off < c.response.size() && got == HttpReader::HTTP_MORE; off += piece)
        got = r.feed(c.response.data() + off, std::min(piece, c.response.size() - off));
      if (got == HttpReader::HTTP_MORE && c.closed)
        got = r.end();
      EXPECT_EQ(got, c.want);
      if (c.want == HttpReader::HTTP_DONE) {
        EXPECT_EQ(r.body(), c.body);
      }
      EXPECT_LE(r.body().size(), (size_t)ZINTU_DESC_MAX_BODY);
    }
  }
}

class FetchTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(server.ok()); }
  std::string url(const std::string &path = "/desc.xml")
  {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
  }
  int fetch(const std::string &u, DescResult *r) { return UPNP_GetDeviceDescription(u.c_str(), "127.0.0.1", r); }
  HttpServer server;
};

TEST_F(FetchTest, OneRequestByteForByteAndBothBodyFramings)
{
  struct {
    const char *name;
    std::string response;
  } cases[] = {
      {"content_length", HttpServer::withContentLength(HttpServer::description("AZO+HD"))},
      {"chunked", HttpServer::chunked(HttpServer::description("AZO+HD"), 37)},
      // Many reads and far more than any field, within the cap: the model comes last.
      {"large",
       HttpServer::withContentLength("<!--" + std::string(60000, 'x') + "-->" + HttpServer::description("AZO+HD"))},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    server.setResponse(c.response);
    size_t before = server.count();
    DescResult r;
    ASSERT_EQ(fetch(url(), &r), 0);
    EXPECT_STREQ(r.committed.modelName, "AZO+HD");
    EXPECT_STREQ(r.committed.manufacturer, "Azo");
    EXPECT_STREQ(r.committed.modelNumber, "4");
    ASSERT_EQ(server.count(), before + 1);
    EXPECT_EQ(server.requests().back(), "GET /desc.xml HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                            "\r\nConnection: Close\r\nUser-Agent:  AZO, Ubuntu/10.04, UPnP/1.0, "
                                            "MiniUPnPc/1.5\r\n\r\n");
  }
}

TEST_F(FetchTest, FaultsFailTheFetch)
{
  DescResult r;
  // Closed before a byte of the response.
  server.setResponse("");
  EXPECT_NE(fetch(url(), &r), 0);
  // Headers only: no body to parse.
  server.setResponse("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_NE(fetch(url(), &r), 0);
  // Cut in the middle of the body: what came is parsed, and it lacks the model.
  std::string full = HttpServer::withContentLength(HttpServer::description("AZO+HD"));
  server.setResponse(full.substr(0, full.find("<modelName>")));
  memset(&r, 0, sizeof(r));
  EXPECT_EQ(fetch(url(), &r), 0);
  EXPECT_STREQ(r.committed.modelName, "");
  EXPECT_EQ(server.count(), 3u);
  // The parser and the announcement check must agree on the host; nothing is sent elsewhere.
  EXPECT_NE(UPNP_GetDeviceDescription(url().c_str(), "127.0.0.2", &r), 0);
  EXPECT_NE(UPNP_GetDeviceDescription("ftp://127.0.0.1:21/desc.xml", "127.0.0.1", &r), 0);
  EXPECT_NE(UPNP_GetDeviceDescription("http://localhost:80/desc.xml", "localhost", &r), 0);
  EXPECT_EQ(server.count(), 3u);
}

TEST_F(FetchTest, ServerThatNeverAnswersEndsTheFetch)
{
  // Silent for longer than the reader waits.
  server.setResponse("", 7000);
  DescResult r;
  EXPECT_NE(fetch(url(), &r), 0);
  EXPECT_EQ(server.count(), 1u);
}

TEST(Connect, NobodyListening)
{
  // A port of this host that nobody listens on: refused at once.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, (struct sockaddr *)&a, sizeof(a)), 0);
  socklen_t len = sizeof(a);
  getsockname(s, (struct sockaddr *)&a, &len);
  unsigned short port = ntohs(a.sin_port);
  close(s);
  EXPECT_LT(connecthostport("127.0.0.1", port), 0);
  EXPECT_LT(connecthostport("127.0.0.1", 0), 0);
  EXPECT_LT(connecthostport("not-an-address", 80), 0);
}

}  // namespace

namespace {

// A host that never answers the handshake: the 3-second send time-out ends the connect.
TEST(Connect, SilentHostTimesOut)
{
  if (!orvtest::canUseNetns())
    GTEST_SKIP() << orvtest::netnsSkipReason();
  orvtest::NetNs ns("zconn");
  ASSERT_TRUE(ns.ok());
  // The SYN goes to a MAC nobody has: the other end of the link drops it and nothing comes back.
  ASSERT_EQ(ns.run("ip link add v0 type veth peer name v1 && ip addr add 10.9.9.1/24 dev v0 && ip link set v1 up && "
                   "ip link set v0 up && ip neigh replace 10.9.9.2 lladdr 02:00:00:00:00:02 nud permanent dev v0"),
            0);
  int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(self, 0);
  ASSERT_GE(target, 0);
  ASSERT_EQ(setns(target, CLONE_NEWNET), 0);
  int s = connecthostport("10.9.9.2", 80);
  ASSERT_EQ(setns(self, CLONE_NEWNET), 0);
  close(self);
  close(target);
  EXPECT_LT(s, 0);
  if (s >= 0)
    close(s);
}

}  // namespace
