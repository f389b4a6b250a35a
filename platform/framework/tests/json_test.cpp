// The JSON reader, and the cipher of secret fields.
#include "json.h"
#include "secret.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonTest, ParsesTheShapesTheFilesUse)
{
  pivd::JsonValue v;
  std::string err;
  ASSERT_TRUE(pivd::parseJson(R"( {"a": [1, -2, true, null, "x\u00e9\n"], "b": {}} )", v, err)) << err;
  const pivd::JsonValue *a = v.get("a");
  ASSERT_TRUE(a && a->type == pivd::JsonValue::Array && a->a.size() == 5);
  EXPECT_EQ(a->a[1].n, -2);
  EXPECT_TRUE(a->a[2].b);
  EXPECT_EQ(a->a[4].s, "x\xc3\xa9\n");
  EXPECT_EQ(v.get("b")->type, pivd::JsonValue::Object);
}

TEST(JsonTest, RejectsDamagedText)
{
  // Numbers are whole only: a fraction, an exponent or twenty nines is refused. So are a lone
  // surrogate, an escaped NUL and a raw tab, which the C++ compiler has already put into "a\tb".
  const char *bad[] = {
      "",
      "{",
      "{\"a\":}",
      "[1,]",
      "\"abc",
      "{\"a\":1} x",
      "[1.5]",
      "[1e3]",
      "[99999999999999999999]",
      "\"\\u12\"",
      "\"\\ud800\"",
      "\"a\tb\"",
      "\"\\u0000\"",
      "tru",
      "{1:2}",
      "[\"\\x\"]",
  };
  for (const char *t : bad) {
    // Fresh for each text, so a message left by the one before cannot pass for this one's.
    pivd::JsonValue v;
    std::string err;
    EXPECT_FALSE(pivd::parseJson(t, v, err)) << t;
    EXPECT_FALSE(err.empty()) << t;
  }
}

TEST(JsonTest, NestingIsBounded)
{
  // The limit lies between the two depths tried: 40 open arrays fail, 30 parse.
  std::string deep(40, '[');
  deep += std::string(40, ']');
  pivd::JsonValue v;
  std::string err;
  EXPECT_FALSE(pivd::parseJson(deep, v, err));
  std::string ok(30, '[');
  ok += std::string(30, ']');
  EXPECT_TRUE(pivd::parseJson(ok, v, err)) << err;
}

TEST(JsonTest, QuotingRoundTrips)
{
  std::string s;
  // Seven bytes once C++ has read the escapes: a, quote, b, backslash, c, 0x01 and newline.
  pivd::appendJsonString(s, std::string("a\"b\\c\x01\n", 7));
  pivd::JsonValue v;
  std::string err;
  ASSERT_TRUE(pivd::parseJson(s, v, err)) << err;
  EXPECT_EQ(v.s, std::string("a\"b\\c\x01\n", 7));
}

TEST(SecretTest, ChaCha20MatchesTheReferenceVector)
{
  // RFC 8439 section 2.4.2, with the block counter starting at 1: the test skips the first block.
  unsigned char key[32], nonce[12] = {0, 0, 0, 0, 0, 0, 0, 0x4a, 0, 0, 0, 0};
  for (int i = 0; i < 32; i++)
    key[i] = (unsigned char)i;
  std::string plain = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
                      "sunscreen would be it.";
  // One 64-byte block of zeros uses up keystream block 0, so the text behind it is XORed in place
  // from block 1 on.
  std::string buf(64, '\0');
  buf += plain;
  pivd::chacha20Xor(key, nonce, (unsigned char *)&buf[0], buf.size());
  const unsigned char expect[16] = {0x6e, 0x2e, 0x35, 0x9a, 0x25, 0x68, 0xf9, 0x80,
                                    0x41, 0xba, 0x07, 0x28, 0xdd, 0x0d, 0x69, 0x81};
  EXPECT_EQ(memcmp(buf.data() + 64, expect, 16), 0);
}

}  // namespace
