// Reading the words and numbers of control messages.
#include "protocol.h"

#include <gtest/gtest.h>

#include <string>

using namespace speedsvc;

// Checks how control messages are taken apart and put together: the first word, the numbers after
// it, the address and port of a DATA_ACK, and formatting into a fixed buffer. The tests feed
// literal messages to the proto_ functions, good ones along with ones that are short, malformed or
// too long.
TEST(Protocol, FirstWordIsReadAsPercent31s)
{
  char w[kWordSize];
  ASSERT_TRUE(proto_firstWord("DATA\n", w));
  EXPECT_STREQ(w, "DATA");
  ASSERT_TRUE(proto_firstWord(" \tSTART 1\n", w));
  EXPECT_STREQ(w, "START");
  EXPECT_FALSE(proto_firstWord("\n", w));
  EXPECT_FALSE(proto_firstWord("   ", w));
  EXPECT_FALSE(proto_firstWord("", w));
  // Forty letters come back as 31: the excess is cut, and the message still counts as having a
  // word.
  std::string longWord(40, 'A');
  ASSERT_TRUE(proto_firstWord((longWord + "\n").c_str(), w));
  EXPECT_EQ(std::string(w), std::string(31, 'A'));
}

TEST(Protocol, NumbersAfterTheFirstWord)
{
  uint32_t v[6] = {};
  ASSERT_TRUE(proto_numbers("PREPARE 1 2 80437 1488 100000 10\n", v, 6));
  EXPECT_EQ(v[0], 1u);
  EXPECT_EQ(v[2], 80437u);
  EXPECT_EQ(v[5], 10u);
  EXPECT_FALSE(proto_numbers("PREPARE 1 2 3 4 5\n", v, 6));
  EXPECT_FALSE(proto_numbers("LATENCY\n", v, 1));
  EXPECT_FALSE(proto_numbers("LATENCY abc\n", v, 1));
  // One good number is not enough: the call fails because the second of the two asked for is not a
  // number.
  EXPECT_FALSE(proto_numbers("LATENCY_ACK 5 x\n", v, 2));
  // As %u reads them: a sign is taken, values wrap to 32 bits.
  ASSERT_TRUE(proto_numbers("LATENCY -1\n", v, 1));
  EXPECT_EQ(v[0], 4294967295u);
  ASSERT_TRUE(proto_numbers("LATENCY +7\n", v, 1));
  EXPECT_EQ(v[0], 7u);
  ASSERT_TRUE(proto_numbers("READY_ACK 1 2 3 trailing\n", v, 3));
  EXPECT_EQ(v[2], 3u);
  // Twenty nines are more than 64 bits can hold; the result is the largest 32-bit value, not the
  // low 32 bits of the number.
  ASSERT_TRUE(proto_numbers("LATENCY 99999999999999999999\n", v, 1));
  EXPECT_EQ(v[0], 4294967295u);
}

TEST(Protocol, DataAckAddressAndPort)
{
  char addr[kWordSize];
  uint32_t port = 0;
  ASSERT_TRUE(proto_dataAck("DATA_ACK 10.0.0.2 40000\n", addr, &port));
  EXPECT_STREQ(addr, "10.0.0.2");
  EXPECT_EQ(port, 40000u);
  EXPECT_FALSE(proto_dataAck("DATA_ACK 10.0.0.2\n", addr, &port));
  EXPECT_FALSE(proto_dataAck("DATA_ACK\n", addr, &port));
  // A long address word is cut at 31 characters, never written past its field.
  std::string msg = "DATA_ACK " + std::string(60, '1') + " 5\n";
  ASSERT_TRUE(proto_dataAck(msg.c_str(), addr, &port));
  EXPECT_EQ(std::string(addr), std::string(31, '1'));
}

TEST(Protocol, FormatFitsTheMessageBuffer)
{
  char buf[kMsgSize];
  // The count includes the line feed but not the terminating NUL: 9 + 1 + 1 + 1 + 5 + 1 + 9 + 1 =
  // 28.
  EXPECT_EQ(proto_format(buf, CMD_READY_ACK_FMT, 1u, 80437u, 119690256u), 28);
  EXPECT_STREQ(buf, "READY_ACK 1 80437 119690256\n");
  std::string big(200, 'x');
  // Text that does not fit is reported as -1, not as the length of a cut message.
  EXPECT_EQ(proto_format(buf, "%s", big.c_str()), -1);
}
