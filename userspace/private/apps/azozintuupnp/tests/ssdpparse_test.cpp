// Announcements through ParseSSDPPacket with a recording registry and description fetch.
#include "azozintuupnp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Recorder {
  std::vector<std::string> queries, fetches, adds;
  bool present = false;
  bool fetchFails = false;
  std::string model = "AZO+HD";
  // The MAC of the sender's neighbour entry; empty for none.
  std::string neighbour = "08:00:2b:34:c0:03";
};
// The callbacks get no context argument, so they reach the recorder through this pointer. Each
// test must set it to its own local Recorder before parsing.
Recorder *g_rec;

int recQuery(const char *mac, const char *ip)
{
  g_rec->queries.push_back(std::string(mac) + " " + ip);
  return g_rec->present ? 1 : 0;
}
int recFetch(const char *url, const char *host, DescResult *r)
{
  g_rec->fetches.push_back(std::string(url) + " " + host);
  if (g_rec->fetchFails)
    return -1;
  snprintf(r->committed.modelName, sizeof(r->committed.modelName), "%s", g_rec->model.c_str());
  return 0;
}
int recAdd(const char *ip, int add, const char *mac, int isZintu)
{
  g_rec->adds.push_back(std::string(ip) + " " + mac + " " + std::to_string(add) + std::to_string(isZintu));
  return 0;
}
int recSenderMac(const char *, char *mac, int macSize)
{
  if (g_rec->neighbour.empty())
    return 0;
  snprintf(mac, (size_t)macSize, "%s", g_rec->neighbour.c_str());
  return 1;
}
const ZintuOps kOps = {recQuery, recFetch, recAdd, recSenderMac};

const char *kUsn = "uuid:2fac1234-31f8-11b4-a222-08002B34C003::urn:azo-com:service:AzoServe:1";
const char *kLoc = "http://192.168.1.40:80/desc.xml";

// The defaults form an announcement that leads to registration, so a case changes just the header
// it is about.
std::string notify(const std::string &nt = "urn:azo-com:service:AzoServe:1", const std::string &usn = kUsn,
                   const std::string &loc = kLoc, const std::string &nts = "ssdp:alive")
{
  return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: " + loc +
         "\r\nNT: " + nt + "\r\nNTS: " + nts + "\r\nUSN: " + usn + "\r\n\r\n";
}

struct Case {
  const char *name;
  std::string datagram;
  // Expected calls, "" for none.
  const char *query;
  const char *fetch;
  const char *add;
  const char *model = "AZO+HD";
  const char *neighbour = "08:00:2b:34:c0:03";
};

class ParseTest : public ::testing::TestWithParam<Case> {};

TEST_P(ParseTest, Outcome)
{
  const Case &c = GetParam();
  Recorder rec;
  rec.model = c.model;
  rec.neighbour = c.neighbour;
  g_rec = &rec;
  std::string d = c.datagram;
  std::vector<char> buf(d.begin(), d.end());
  buf.push_back('\0');
  ParseSSDPPacket(buf.data(), (int)d.size(), "192.168.1.40", &kOps);
  auto one = [](const std::vector<std::string> &v) {
    return v.empty() ? std::string() : v.size() == 1 ? v[0] : "many";
  };
  EXPECT_EQ(one(rec.queries), c.query);
  EXPECT_EQ(one(rec.fetches), c.fetch);
  EXPECT_EQ(one(rec.adds), c.add);
}

// The expected query, fetch and registration for the usual box, in the forms that recQuery,
// recFetch and recAdd record. The MAC is in lower case with colons although kUsn has an upper-case
// B.
const char *kQ = "08:00:2b:34:c0:03 192.168.1.40";
const char *kF = "http://192.168.1.40:80/desc.xml 192.168.1.40";
const char *kA = "192.168.1.40 08:00:2b:34:c0:03 11";

// Each header passed in must bring its own line end; the one added here makes the blank line that
// closes the message.
std::string msgWith(const std::string &headers) { return "NOTIFY * HTTP/1.1\r\n" + headers + "\r\n"; }

INSTANTIATE_TEST_SUITE_P(
    Datagrams, ParseTest,
    ::testing::Values(
        Case{"alive_box", notify(), kQ, kF, kA},
        Case{"msearch",
             "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nST: "
             "urn:azo-com:service:AzoServe:1\r\n\r\n",
             "", "", ""},
        Case{"search_response",
             "HTTP/1.1 200 OK\r\nST: urn:azo-com:service:AzoServe:1\r\nUSN: " + std::string(kUsn) +
                 "\r\nLOCATION: " + kLoc + "\r\n\r\n",
             "", "", ""},
        Case{"lower_case_method", "notify" + notify().substr(6), "", "", ""},
        Case{"method_with_more_letters", "NOTIFYX" + notify().substr(6), "", "", ""},
        Case{"header_names_any_case",
             msgWith("location: " + std::string(kLoc) + "\r\nnT: urn:AzoServe\r\nnts: SSDP:ALIVE\r\nUsN: " + kUsn +
                     "\r\n"),
             kQ, kF, kA},
        Case{"quoted_and_padded_values",
             msgWith("LOCATION:   \"" + std::string(kLoc) +
                     "\"  \r\nNT:\"azocontrol\"\r\nNTS: ssdp:alive\r\nUSN: " + kUsn + "\r\n"),
             kQ, kF, kA},
        Case{"second_notify_trimmed",
             notify() + notify("urn:AzoServe", "uuid:x-112233445566::u", "http://192.168.1.41:80/d.xml"), kQ, kF, kA},
        // The second message must not lend its headers to the first.
        Case{"second_notify_lends_nothing",
             msgWith("NT: urn:AzoServe\r\nNTS: ssdp:alive\r\nUSN: " + std::string(kUsn) + "\r\n") +
                 "NOTIFY * HTTP/1.1\r\nLOCATION: " + kLoc + "\r\n\r\n",
             "", "", ""},
        Case{"uuid_mac_upper_case", notify("urn:AzoServe", "uuid:00000000-0000-0000-0000-001A2B3C4D5E::urn:x"),
             "00:1a:2b:3c:4d:5e 192.168.1.40", kF, "192.168.1.40 00:1a:2b:3c:4d:5e 11", "AZO+HD", "00:1a:2b:3c:4d:5e"},
        Case{"non_hex_mac", notify("urn:AzoServe", "uuid:00000000-0000-0000-0000-001A2B3C4D5G::urn:x"), "", "", ""},
        Case{"short_before_double_colon", notify("urn:AzoServe", "uuid:4D5E::urn:x"), "", "", ""},
        Case{"usn_with_dash_only", notify("urn:AzoServe", "uuid:box-model-001a2b3c4d5e"),
             "00:1a:2b:3c:4d:5e 192.168.1.40", kF, "192.168.1.40 00:1a:2b:3c:4d:5e 11", "AZO+HD", "00:1a:2b:3c:4d:5e"},
        // The sender's MAC is not the one the USN names, or the kernel has not resolved it yet:
        // neither the registry nor the network is asked.
        Case{"usn_mac_not_the_senders", notify(), "", "", "", "AZO+HD", "02:00:00:00:00:01"},
        Case{"sender_not_a_neighbour", notify(), "", "", "", "AZO+HD", ""},
        Case{"usn_short_after_dash", notify("urn:AzoServe", "uuid:box-001a2b"), "", "", ""},
        Case{"usn_without_separators", notify("urn:AzoServe", "uuid:001a2b3c4d5e"), "", "", ""},
        Case{"byebye", notify("urn:AzoServe", kUsn, kLoc, "ssdp:byebye"), "", "", ""},
        Case{"unknown_nts", notify("urn:AzoServe", kUsn, kLoc, "ssdp:update"), "", "", ""},
        Case{"other_device", notify("urn:schemas-upnp-org:device:MediaRenderer:1"), "", "", ""},
        Case{"no_location", msgWith("NT: urn:AzoServe\r\nNTS: ssdp:alive\r\nUSN: " + std::string(kUsn) + "\r\n"), "",
             "", ""},
        Case{"later_header_wins",
             msgWith("NTS: ssdp:byebye\r\nNT: urn:AzoServe\r\nUSN: " + std::string(kUsn) + "\r\nLOCATION: " + kLoc +
                     "\r\nNTS: ssdp:alive\r\n"),
             kQ, kF, kA},
        Case{"empty_value_skipped",
             msgWith("NT: urn:AzoServe\r\nNT:   \r\nNTS: ssdp:alive\r\nUSN: " + std::string(kUsn) +
                     "\r\nLOCATION: " + kLoc + "\r\n"),
             kQ, kF, kA},
        Case{"location_without_port", notify("urn:AzoServe", kUsn, "http://192.168.1.40/desc.xml"), "", "", ""},
        // A LAN device naming another host as the box is not believed.
        Case{"location_of_another_host", notify("urn:AzoServe", kUsn, "http://192.168.1.99:80/desc.xml"), "", "", ""},
        Case{"location_host_too_long", notify("urn:AzoServe", kUsn, "http://192.168.1.40.1234567:80/d.xml"), "", "",
             ""},
        Case{"nul_ends_the_datagram",
             std::string("NOTIFY * HTTP/1.1\r\nNT: urn:AzoServe\r\nNTS: ssdp:alive\r\n") + std::string(1, '\0') +
                 "USN: " + kUsn + "\r\nLOCATION: " + kLoc + "\r\n\r\n",
             "", "", ""},
        Case{"model_any_case", notify(), kQ, kF, kA, "azo+Hd"}, Case{"other_model", notify(), kQ, kF, "", "AZO+HD2"},
        Case{"no_model", notify(), kQ, kF, "", ""}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

TEST(Parse, RegisteredBoxIsNotFetchedAndFailedFetchRegistersNothing)
{
  Recorder rec;
  g_rec = &rec;
  // A known box ends the work after the query, so one query and no fetch are expected.
  rec.present = true;
  std::string d = notify();
  ParseSSDPPacket(d.data(), (int)d.size(), "192.168.1.40", &kOps);
  EXPECT_EQ(rec.queries.size(), 1u);
  EXPECT_TRUE(rec.fetches.empty());
  rec.present = false;
  rec.fetchFails = true;
  // Built anew, because the first call was given the string's own writable buffer. The recorder is
  // kept, so the single fetch counted below belongs to this second call.
  d = notify();
  ParseSSDPPacket(d.data(), (int)d.size(), "192.168.1.40", &kOps);
  EXPECT_EQ(rec.fetches.size(), 1u);
  EXPECT_TRUE(rec.adds.empty());
}

TEST(Parse, TrimZeroesTheSecondMessageOnly)
{
  std::string first = notify();
  // Extra spaces and HTTP/1.0 still make a request line, so the cut must fall exactly where the
  // first message ends.
  std::string d = first + "NOTIFY  *  HTTP/1.0\r\nNT: x\r\n";
  std::vector<char> buf(d.begin(), d.end());
  // The buffer has no closing NUL here, so the length alone marks its end. The result is the
  // length of the first message.
  EXPECT_EQ(FrameSSDPPacket(buf.data(), (int)buf.size()), (int)first.size());
  EXPECT_EQ(std::string(buf.data(), first.size()), first);
  for (size_t i = first.size(); i < buf.size(); i++)
    ASSERT_EQ(buf[i], '\0');
  // Not a request line: a header that only mentions NOTIFY, or four tokens.
  std::string keep = first + "NOTIFY * HTTP/1.1 extra\r\nX: NOTIFY * HTTP/1.1\r\n";
  std::vector<char> k(keep.begin(), keep.end());
  EXPECT_EQ(FrameSSDPPacket(k.data(), (int)k.size()), (int)keep.size());
}

TEST(Parse, ConvMacString)
{
  struct {
    const char *in;
    const char *out;
  } cases[] = {{"001A2B3C4D5E", "00:1a:2b:3c:4d:5e"},
               {"abcdefABCDEF", "ab:cd:ef:ab:cd:ef"},
               {"001A2B3C4D5", nullptr},
               {"001A2B3C4D5E0", nullptr},
               {"00-1A2B3C4D5", nullptr},
               {"0x1A2B3C4D5E", nullptr}};
  for (auto &c : cases) {
    char out[18] = "unchanged";
    int r = Conv_macString(c.in, (int)strlen(c.in), out, sizeof(out));
    if (c.out) {
      EXPECT_EQ(r, 0) << c.in;
      EXPECT_STREQ(out, c.out);
    } else {
      EXPECT_NE(r, 0) << c.in;
    }
  }
}

}  // namespace
