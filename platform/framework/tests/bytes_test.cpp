#include "orv_bytes.h"

#include <gtest/gtest.h>

TEST(BytesTest, ReadsInNetworkOrderAndFailsForGoodOnceAReadOverruns)
{
  const uint8_t buf[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  OrvBytes r(buf, sizeof buf);
  EXPECT_EQ(r.u8(), 0x01);
  EXPECT_EQ(r.be16(), 0x0203);
  EXPECT_EQ(r.be32(), 0x04050607u);
  EXPECT_TRUE(r.atEnd());
  EXPECT_EQ(r.u8(), 0);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.left(), 0u);
  EXPECT_FALSE(r.seek(0)) << "a failed reader stays failed";
  EXPECT_FALSE(r.take(0));
}

TEST(BytesTest, TakeSubAndSeekStayInsideTheBytes)
{
  const uint8_t buf[] = {3, 'a', 'b', 'c', 9};
  struct Case {
    size_t take;
    bool ok;
  } cases[] = {{0, true}, {4, true}, {5, true}, {6, false}, {SIZE_MAX, false}};
  for (const Case &c : cases) {
    OrvBytes r(buf, sizeof buf);
    OrvBytes::Span s = r.take(c.take);
    EXPECT_EQ(bool(s), c.ok) << c.take;
    EXPECT_EQ(r.ok(), c.ok) << c.take;
  }
  OrvBytes r(buf, sizeof buf);
  OrvBytes label = r.sub(r.u8());
  EXPECT_EQ(label.size(), 3u);
  EXPECT_EQ(label.be16(), ('a' << 8) | 'b');
  EXPECT_EQ(label.be16(), 0);
  EXPECT_FALSE(label.ok());
  EXPECT_TRUE(r.ok()) << "a failed sub-reader leaves its parent";
  EXPECT_EQ(r.u8(), 9);
  EXPECT_FALSE(r.sub(1).ok());
  EXPECT_FALSE(r.ok());

  OrvBytes s(buf, sizeof buf);
  EXPECT_TRUE(s.seek(5));
  EXPECT_TRUE(s.atEnd());
  EXPECT_FALSE(s.seek(6));
  EXPECT_FALSE(s.ok());

  OrvBytes none(nullptr, 10);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_TRUE(bool(none.take(0)));
  uint8_t out[4] = {1, 2, 3, 4};
  EXPECT_FALSE(none.copy(out, 4));
  EXPECT_EQ(out[0] | out[1] | out[2] | out[3], 0) << "a failed copy gives zeros";
}
