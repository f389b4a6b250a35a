// The query encoder and the answer parser, on crafted bytes.
#include <gtest/gtest.h>

#include "dnsbuild.h"
#include "dnsmsg.h"
#include "namelookup.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

using namespace dnstest;

namespace {

// Checks the name encoder, the query builder, the name decoder and the answer parser against bytes
// put together by the dnsbuild.h helpers. Encoding tests go through encode(), while decoding and
// parsing run over tables whose entries carry a label that is printed on failure. Answer cases put
// a header and raw records around the question from query(), and accepted ones are also printed
// and compared as text. Many offsets are counted by hand from the 12-byte header, so changing a
// name or a record in a case means recounting the pointers behind it.
std::string encode(const std::string &host)
{
  unsigned char buf[300];
  // The filler is not zero, so the zero checked at buf[n] must have been written by the encoder.
  memset(buf, 0xee, sizeof(buf));
  int n = ChangetoDnsNameFormat(buf, sizeof(buf), host.c_str());
  if (n < 0)
    return "FAIL";
  EXPECT_EQ(buf[n], 0) << host;
  // The first zero has to be the terminator, which shows that the returned length leaves it out
  // and that no empty label slipped in.
  EXPECT_EQ(strlen((const char *)buf), (size_t)n) << host;
  return std::string((const char *)buf, (size_t)n + 1);
}

// Joins count labels of equal size, each with its own letter so that a swapped label shows up.
// labelsOf(4, 63) gives 4 * 63 + 3 dots = 255 characters.
std::string labelsOf(int count, size_t each)
{
  std::string s;
  for (int i = 0; i < count; i++)
    s += (i ? "." : "") + std::string(each, (char)('a' + i));
  return s;
}

TEST(AzonslookupNameEncoding, WritesLabelsAndAZeroByte)
{
  // The length is passed because the expected bytes end in a zero that a plain C string would
  // drop: 4 + 8 + 4 + 1 = 17.
  EXPECT_EQ(encode("www.example.com"), std::string("\3www\7example\3com\0", 17));
  EXPECT_EQ(encode("www.example.com."), encode("www.example.com"));
  EXPECT_EQ(encode("localhost"), std::string("\11localhost\0", 11));
  // the empty name and "." are the root
  EXPECT_EQ(encode(""), std::string("\0", 1));
  EXPECT_EQ(encode("."), std::string("\0", 1));
}

TEST(AzonslookupNameEncoding, RefusesNamesThatCannotBeEncoded)
{
  std::string label63(63, 'x');
  // The top two bits of a length byte are reserved for marking pointers, so 63 is the largest
  // label length it can hold.
  EXPECT_NE(encode(label63 + ".test"), "FAIL");
  EXPECT_EQ(encode(std::string(64, 'x') + ".test"), "FAIL");
  EXPECT_EQ(encode("test." + std::string(64, 'x')), "FAIL");
  // 255 characters are the most; a trailing dot does not count against them
  std::string n255 = labelsOf(4, 63);
  ASSERT_EQ(n255.size(), 255u);
  EXPECT_NE(encode(n255), "FAIL");
  EXPECT_EQ(encode(n255 + "."), "FAIL");  // 256 characters as typed
  // 191 characters, then ".b.", then 61 make 255. One more fails on the total alone, as every
  // label is still within 63 and the 300-byte buffer has room.
  EXPECT_NE(encode(labelsOf(3, 63) + ".b." + std::string(61, 'c')), "FAIL");
  EXPECT_EQ(encode(labelsOf(3, 63) + ".b." + std::string(62, 'c')), "FAIL");
  // an empty label would end the name early and ask for another name
  EXPECT_EQ(encode("a..b"), "FAIL");
  EXPECT_EQ(encode(".a"), "FAIL");
  EXPECT_EQ(encode("a.."), "FAIL");
  EXPECT_EQ(encode(".."), "FAIL");
}

TEST(AzonslookupNameEncoding, NeverWritesPastTheDestination)
{
  unsigned char buf[8];
  EXPECT_EQ(ChangetoDnsNameFormat(buf, sizeof(buf), "abcdefg"), -1);  // 9 bytes needed
  // One length byte, six letters and the zero fill the 8 bytes exactly. The result is 7 because
  // the zero is not counted.
  EXPECT_EQ(ChangetoDnsNameFormat(buf, sizeof(buf), "abcdef"), 7);
  EXPECT_EQ(ChangetoDnsNameFormat(buf, sizeof(buf), "ab.cde"), 7);
}

TEST(AzonslookupQuery, HeaderNameTypeAndClass)
{
  unsigned char buf[512];
  memset(buf, 0xee, sizeof(buf));
  int n = dns_buildQuery(buf, sizeof(buf), 0x1234, "host.test", T_AAAA);
  std::string want = u16(0x1234) + u16(0x0100) + u16(1) + u16(0) + u16(0) + u16(0) + name("host.test") + u16(28) +
                     u16(1);
  ASSERT_EQ(n, 12 + 11 + 4);
  EXPECT_EQ(std::string((const char *)buf, (size_t)n), want);
  EXPECT_EQ(dns_buildQuery(buf, sizeof(buf), 1, "a..b", T_A), -1);
}

struct NameCase {
  const char *what;
  std::string msg;
  // Where decoding starts, counted from the beginning of the message.
  size_t pos;
  int rc;
  std::string text;
  // Bytes the name takes up at pos, not at the places its pointers lead to. "www" followed by a
  // pointer counts 4 + 2 = 6, however long the rest is.
  size_t count;
};

std::vector<NameCase> nameCases()
{
  std::string hdr(12, '\0');
  std::string longLabels = labelsOf(4, 63);
  return {
      {"plain name", hdr + name("www.example.com"), 12, 0, "www.example.com", 17},
      {"empty name", hdr + std::string(1, '\0'), 12, 0, "", 1},
      {"pointer only", hdr + name("example.com") + ptr(12), 25, 0, "example.com", 2},
      {"labels then pointer", hdr + name("example.com") + labels("www") + ptr(12), 25, 0, "www.example.com", 6},
      {"pointer to a pointer", hdr + name("example.com") + ptr(12) + ptr(25), 27, 0, "example.com", 2},
      {"255 characters", hdr + name(longLabels), 12, 0, longLabels, 257},
      {"255 characters over a pointer", hdr + name(labelsOf(2, 63)) + labels(labelsOf(2, 63)) + ptr(12), 12 + 129, 0,
       labelsOf(2, 63) + "." + labelsOf(2, 63), 130},
      {"256 characters", hdr + name(labelsOf(3, 63) + "." + std::string(64, 'z')), 12, -1, "", 0},
      {"too long over a pointer", hdr + name(labelsOf(2, 63)) + labels(labelsOf(2, 64)) + ptr(12), 12 + 129, -1, "",
       0},
      {"pointer to itself", hdr + ptr(12), 12, -1, "", 0},
      {"two pointers in a loop", hdr + ptr(14) + ptr(12), 12, -1, "", 0},
      {"label and pointer in a loop", hdr + labels("a") + ptr(12), 12, -1, "", 0},
      {"pointer past the end", hdr + ptr(14), 12, -1, "", 0},
      {"pointer far past the end", hdr + ptr(0x3fff), 12, -1, "", 0},
      {"pointer cut in half", hdr + std::string(1, '\xc0'), 12, -1, "", 0},
      {"label past the end", hdr + std::string("\5abc"), 12, -1, "", 0},
      {"no terminating zero", hdr + labels("abc"), 12, -1, "", 0},
      {"start past the end", hdr, 12, -1, "", 0},
  };
}

TEST(AzonslookupNameDecoding, Table)
{
  for (const NameCase &c : nameCases()) {
    // an exact-size copy, so that the sanitizers see any overread
    std::unique_ptr<unsigned char[]> msg(new unsigned char[c.msg.size() ? c.msg.size() : 1]);
    memcpy(msg.get(), c.msg.data(), c.msg.size());
    char out[DNS_NAME_MAX + 1];
    // A value no case expects, so a count that was never set is noticed.
    size_t count = 999;
    int rc = GetName(msg.get(), c.msg.size(), c.pos, out, &count);
    EXPECT_EQ(rc, c.rc) << c.what;
    if (rc == 0) {
      EXPECT_EQ(std::string(out), c.text) << c.what;
      EXPECT_EQ(count, c.count) << c.what;
    } else {
      // out starts uninitialised, so GetName itself has to store the empty string when it fails.
      EXPECT_STREQ(out, "") << c.what;
    }
  }
}

// Answers to the A query for "host.test", as the parser gets them.
struct AnswerCase {
  const char *what;
  std::string records;  // the bytes behind the question
  unsigned an, ns, ar;
  int rc;
  std::string shown;  // what follows the Name line when printed
  // Records the parser stores, which can be fewer than the header announces.
  int answersKept = 0;
  int additionalKept = 0;
};

// The question is made by the real query builder and is 27 bytes long, which is why the first
// record of an answer starts at 27.
std::string query()
{
  unsigned char buf[512];
  int n = dns_buildQuery(buf, sizeof(buf), 0x4242, "host.test", T_A);
  return std::string((const char *)buf, (size_t)n);
}

std::string manyA(int count)
{
  std::string s;
  for (int i = 0; i < count; i++)
    s += rr(qname(), T_A, a(("192.0.2." + std::to_string(i + 1)).c_str()));
  return s;
}

// The lines expected for the first count records of manyA().
std::string numbered(int count)
{
  std::string s;
  for (int i = 0; i < count; i++)
    s += "Address " + std::to_string(i + 1) + ":  192.0.2." + std::to_string(i + 1) + "\n";
  return s;
}

std::vector<AnswerCase> answerCases()
{
  // Offsets: the question name is at 12; the first record starts at 27.
  std::string soa = name("ns.test") + name("admin.test") + u32(1) + u32(2) + u32(3) + u32(4) + u32(5);
  std::string mx = u16(10) + name("mail.test");
  return {
      {"one A, owner compressed", rr(qname(), T_A, a("192.0.2.1")), 1, 0, 0, 0, "Address 1:  192.0.2.1\n", 1},
      {"owners plain, compressed and label plus pointer",
       rr(name("host.test"), T_A, a("192.0.2.1")) + rr(qname(), T_A, a("192.0.2.2")) +
           rr(labels("www") + ptr(12), T_A, a("192.0.2.3")),
       3, 0, 0, 0, "Address 1:  192.0.2.1\nAddress 2:  192.0.2.2\nAddress 3:  192.0.2.3\n", 3},
      {"CNAME chain then addresses",
       rr(qname(), T_CNAME, name("mid.test")) + rr(ptr(39), T_CNAME, labels("last") + ptr(17)) +
           rr(ptr(61), T_A, a("192.0.2.7")) + rr(ptr(61), T_AAAA, aaaa("2001:db8::7")),
       4, 0, 0, 0, "\n\nAddress 1:  192.0.2.7\nAddress 2:  2001:db8::7\n", 4},
      {"record whose data is not a name", rr(qname(), 15, mx) + rr(qname(), T_A, a("192.0.2.9")), 2, 0, 0, 0,
       "\nAddress 1:  192.0.2.9\n", 2},
      {"TXT data that would not decode as a name",
       rr(qname(), 16, std::string("\x03\xc0\xff\xff", 4)) + rr(qname(), T_A, a("192.0.2.9")), 2, 0, 0, 0,
       "\nAddress 1:  192.0.2.9\n", 2},
      {"authority and additional sections walked",
       rr(qname(), T_A, a("192.0.2.1")) + rr(name("test"), 6, soa) + rr(name("test"), T_NS, name("ns.test")) +
           rr(name("ns.test"), T_A, a("192.0.2.53")) + rr(name("ns.test"), T_AAAA, aaaa("2001:db8::53")),
       1, 2, 2, 0, "Address 1:  192.0.2.1\n", 1, 2},
      {"no answer records, an SOA in the authority", rr(name("test"), 6, soa), 0, 1, 0, 0, "", 0},
      {"more than twenty records", manyA(25) + rr(name("test"), T_NS, name("ns.test")) + manyA(22), 25, 1, 22, 0,
       numbered(20), 20, 20},
      {"CNAME data shorter than its length says",
       rr(qname(), T_CNAME, name("a.test") + "xx") + rr(qname(), T_A, a("192.0.2.1")), 2, 0, 0, 0,
       "\nAddress 1:  192.0.2.1\n", 2},
      // malformed: each one must fail as a whole
      {"answer count past the records", rr(qname(), T_A, a("192.0.2.1")), 2, 0, 0, -1, ""},
      {"no room for the answer at all", "", 1, 0, 0, -1, ""},
      {"owner pointer loops", ptr(27) + u16(T_A) + u16(1) + u32(1) + u16(4) + a("192.0.2.1"), 1, 0, 0, -1, ""},
      {"owner pointer outside the message", rr(ptr(400), T_A, a("192.0.2.1")), 1, 0, 0, -1, ""},
      {"owner name longer than 255", rr(name(labelsOf(3, 63) + "." + std::string(64, 'z')), T_A, a("1.2.3.4")), 1, 0,
       0, -1, ""},
      {"fixed part cut short", qname() + u16(T_A) + u16(1) + u16(0), 1, 0, 0, -1, ""},
      {"data past the end", qname() + u16(T_A) + u16(1) + u32(1) + u16(4) + std::string("\1\2", 2), 1, 0, 0, -1, ""},
      {"data length far past the end", qname() + u16(T_A) + u16(1) + u32(1) + u16(0xffff) + a("1.2.3.4"), 1, 0, 0, -1,
       ""},
      {"A of three bytes", rr(qname(), T_A, std::string("\1\2\3", 3)), 1, 0, 0, -1, ""},
      {"AAAA of four bytes", rr(qname(), T_AAAA, a("1.2.3.4")), 1, 0, 0, -1, ""},
      {"CNAME name runs past its data", rr(qname(), T_CNAME, labels("abcdef")) + name("x"), 1, 0, 0, -1, ""},
      {"CNAME name points outside", rr(qname(), T_CNAME, ptr(0x3000)), 1, 0, 0, -1, ""},
      {"authority record cut short", rr(qname(), T_A, a("192.0.2.1")) + name("test") + u16(T_NS), 1, 1, 0, -1, ""},
      {"additional record cut short",
       rr(qname(), T_A, a("192.0.2.1")) + qname() + u16(T_A) + u16(1) + u32(1) + u16(4) + "\1", 1, 0, 1, -1, ""},
      {"bad record past the twentieth", manyA(21) + ptr(0x3fff), 22, 0, 0, -1, ""},
  };
}

TEST(AzonslookupAnswer, Table)
{
  std::string q = query();
  for (const AnswerCase &c : answerCases()) {
    // The records follow the question directly, so q.size() is the offset handed to the parser.
    std::string bytes = header(0x4242, c.an, c.ns, c.ar) + q.substr(12) + c.records;
    // A heap copy of the exact size lets the sanitizers catch a read past the message.
    std::unique_ptr<unsigned char[]> msg(new unsigned char[bytes.size()]);
    memcpy(msg.get(), bytes.data(), bytes.size());
    // The same object serves every case, so counts left from the previous one would show if the
    // parser did not reset them.
    static DnsAnswer ans;
    int rc = dns_parseAnswer(msg.get(), bytes.size(), q.size(), &ans);
    ASSERT_EQ(rc, c.rc) << c.what;
    if (rc != 0)
      continue;
    // ancount stays the number from the header even when fewer records are kept, as with 25
    // announced and 20 stored.
    EXPECT_EQ(ans.ancount, c.an) << c.what;
    EXPECT_EQ(ans.answersKept, c.answersKept) << c.what;
    EXPECT_EQ(ans.additionalKept, c.additionalKept) << c.what;
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    namelookup_printAnswer(out, "192.0.2.53", "host.test", &ans);
    // The stream has to be closed before text and size are read, as they are only up to date after
    // a flush or close. The buffer then belongs to the caller.
    fclose(out);
    EXPECT_EQ(std::string(text, size), "Server:  192.0.2.53\n\nName:  host.test\n" + c.shown) << c.what;
    free(text);
  }
}

TEST(AzonslookupAnswer, KeepsNamesAndData)
{
  std::string q = query();
  std::string bytes = header(1, 2, 0, 1) + q.substr(12) + rr(qname(), T_CNAME, name("mid.test")) +
                      rr(ptr(39), T_A, a("192.0.2.7")) + rr(ptr(39), T_A, std::string("\1\2\3\4\5\6", 6));
  static DnsAnswer ans;
  ASSERT_EQ(dns_parseAnswer((const unsigned char *)bytes.data(), bytes.size(), q.size(), &ans), 0);
  EXPECT_STREQ(ans.answers[0].name, "host.test");
  EXPECT_STREQ(ans.answers[0].rname, "mid.test");
  EXPECT_EQ(rr_type(&ans.answers[0]), T_CNAME);
  EXPECT_EQ(rr_class(&ans.answers[0]), C_IN);
  EXPECT_STREQ(ans.answers[1].name, "mid.test");
  EXPECT_EQ(std::string((const char *)ans.answers[1].rdata, ans.answers[1].rdataLen), a("192.0.2.7"));
  // additional data is kept, never shown: an odd length is only cut to fit
  EXPECT_EQ(ans.additional[0].rdataLen, 6);
}

TEST(AzonslookupAnswer, HeaderOnlyAnswerWithoutRecordsIsEmpty)
{
  std::string q = query();
  // The message is only 12 bytes and has no question, so the record offset q.size() lies behind
  // its end. With all counts at zero that is accepted.
  std::string bytes = header(1, 0, 0, 0, 0x8181, 0);
  static DnsAnswer ans;
  EXPECT_EQ(dns_parseAnswer((const unsigned char *)bytes.data(), bytes.size(), q.size(), &ans), 0);
  EXPECT_EQ(ans.ancount, 0);
  // One byte less than a header is refused, and so is an empty message.
  EXPECT_EQ(dns_parseAnswer((const unsigned char *)bytes.data(), 11, q.size(), &ans), -1);
  EXPECT_EQ(dns_parseAnswer((const unsigned char *)bytes.data(), 0, q.size(), &ans), -1);
}

}  // namespace
