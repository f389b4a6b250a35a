// The field codecs: each type's text, wire and copy forms agree, and bad text is refused.
#include "orv_fieldcodec.h"
#include "orv_mem.h"

#include <gtest/gtest.h>

namespace {

using orvwire::FieldCodec;

// Room for one value of whichever type a codec handles. The codecs are given its address, while
// the tests read u and str directly to see the raw value behind the text.
union Field {
  UINT32 u;
  SINT32 s;
  UBOOL8 b;
  char *str;
};

TEST(FieldCodecTest, EachTypeRoundTripsItsTextWireAndCopy)
{
  struct Row {
    MdmFieldType type;
    const char *text;   // given
    const char *shown;  // as formatted back; null: refused
    const char *json;   // null for text fields
  };
  // Refused numbers are the ones just past a limit or not wholly numeric: 4294967296 is one above
  // the UINT32 maximum and must not wrap to 0, and "12abc" must not pass as 12. A 0x prefix is
  // read as hex, so "0x10" is shown as 16.
  const Row rows[] = {
      {MFT_UINT32, "0", "0", "0"},
      {MFT_UINT32, "4294967295", "4294967295", "4294967295"},
      {MFT_UINT32, "0x10", "16", "16"},
      {MFT_UINT32, "4294967296", nullptr, nullptr},
      {MFT_UINT32, "-1", nullptr, nullptr},
      {MFT_UINT32, "", nullptr, nullptr},
      {MFT_UINT32, "12abc", nullptr, nullptr},
      {MFT_SINT32, "-2147483648", "-2147483648", "-2147483648"},
      {MFT_SINT32, "2147483648", nullptr, nullptr},
      {MFT_UBOOL8, "true", "1", "true"},
      {MFT_UBOOL8, "FALSE", "0", "false"},
      {MFT_UBOOL8, "1", "1", "true"},
      {MFT_UBOOL8, "2", nullptr, nullptr},
      {MFT_STRING, "", "", nullptr},
      {MFT_STRING, "br0 with spaces", "br0 with spaces", nullptr},
  };
  for (const Row &r : rows) {
    const FieldCodec *c = orvwire::fieldCodec(r.type);
    ASSERT_NE(c, nullptr);
    Field f = {};
    OrvRet ret = c->parse(r.text, &f);
    // A refused text leaves no value to encode or copy, so the row ends here; clear must still
    // accept a field whose parse failed.
    if (r.shown == nullptr) {
      EXPECT_EQ(ret, ORVRET_INVALID_PARAM_VALUE) << c->name << " '" << r.text << "'";
      c->clear(&f);
      continue;
    }
    ASSERT_EQ(ret, ORVRET_SUCCESS) << c->name << " '" << r.text << "'";
    char buf[64];
    c->format(buf, sizeof(buf), &f);
    EXPECT_STREQ(buf, r.shown) << c->name;
    c->json(buf, sizeof(buf), &f);
    EXPECT_STREQ(buf, r.json ? r.json : "null") << c->name;
    // A null json column marks a text type: json() then writes "null" and the codec's text flag
    // must be set.
    EXPECT_EQ(c->text, r.json == nullptr) << c->name;
    // The wire form reads back the same, and so does a copy.
    orvwire::Writer w;
    c->encode(w, &f);
    orvwire::Reader rd(w.data().data(), w.data().size());
    Field back = {}, copy = {};
    ASSERT_TRUE(c->decode(rd, &back)) << c->name;
    // Decode must use up exactly the bytes encode wrote, or a field following it in a message
    // would be read from the wrong offset.
    EXPECT_TRUE(rd.atEnd()) << c->name;
    ASSERT_TRUE(c->copy(&copy, &f));
    for (Field *x : {&back, &copy}) {
      c->format(buf, sizeof(buf), x);
      EXPECT_STREQ(buf, r.shown) << c->name;
    }
    // The original and the copy are cleared separately below, so they cannot share one string.
    if (c->text) {
      EXPECT_NE(copy.str, f.str);  // its own
    }
    for (Field *x : {&f, &back, &copy}) {
      c->clear(x);
      // Text fields are left out because u would only show part of their pointer.
      EXPECT_FALSE(!c->text && x->u != 0);
    }
  }
}

TEST(FieldCodecTest, StringsAreNullOrTheirOwnAndLongTextIsRefusedWhole)
{
  const FieldCodec *c = orvwire::fieldCodec(MFT_STRING);
  Field f = {}, copy = {};
  EXPECT_TRUE(c->isNull(&f));
  ASSERT_TRUE(c->copy(&copy, &f));
  EXPECT_TRUE(c->isNull(&copy));
  // One character over the limit. The refusal has to come before the old value is replaced, which
  // is why "kept" is parsed first.
  std::string tooLong(orvwire::kMaxString + 1, 'x');
  ASSERT_EQ(c->parse("kept", &f), ORVRET_SUCCESS);
  EXPECT_EQ(c->parse(tooLong.c_str(), &f), ORVRET_INVALID_PARAM_VALUE);
  EXPECT_STREQ(f.str, "kept");  // untouched
  c->clear(&f);
  EXPECT_TRUE(c->isNull(&f));
  // An unknown type yields no codec at all, so callers must check for null. A number is never
  // null, even when it is 0.
  EXPECT_EQ(orvwire::fieldCodec((MdmFieldType)99), nullptr);
  EXPECT_FALSE(orvwire::fieldCodec(MFT_UINT32)->isNull(&f));
}

}  // namespace
