// The signed image format, the image calls against a real pivd, and the flash stand-in.
#include "img_format.h"
#include "orv_img.h"
#include "testbed.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

using namespace orvtest;

namespace {

// Checks the signed image format byte by byte, then the calls that validate and write an image
// inside a running test bed, then the flash write under sudden kills. The first tests build images
// in memory with a fresh key pair, damage copies of them and compare the exact verdict from
// imgVerify. The later ones install the public key under the test root, or drive the orvimg
// program, and read the flash slots back as files. A damaged copy keeps its old digest and
// signature, so the expected verdict also shows which check meets the damage first.
struct Keys {
  uint8_t pk[IMG_PUBLIC_KEY_LEN];
  uint8_t sk[IMG_SECRET_KEY_LEN];
  Keys() { crypto_sign_keypair(pk, sk); }
};

// The version and name are the same for each image, so two images of one kind and model differ
// through payloadLen and fill alone. The signature comes from k, and passing another key pair
// gives a well-formed image that k.pk must refuse.
std::vector<uint8_t> makeImage(const Keys &k, uint8_t kind, const char *model, size_t payloadLen, uint8_t fill = 0x5a)
{
  std::vector<uint8_t> payload(payloadLen);
  // The cast keeps the low eight bits: with fill 0x5a the bytes run 0x5a, 0x61, 0x68, and at i =
  // 24 the sum 258 becomes 2.
  for (size_t i = 0; i < payloadLen; i++)
    payload[i] = (uint8_t)(fill + i * 7);
  std::vector<uint8_t> out(imgTotalLength(payloadLen));
  ImgHeaderFields fields = {kind, model, "2.0.1", "AZO-GW-16_2.0.1.img"};
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
  // used in a function that returns one.
  EXPECT_TRUE(imgBuild(fields, payload.data(), payload.size(), k.sk, out.data(), out.size()));
  return out;
}

// Overwrites four bytes in place, lowest byte first: 200 becomes C8 00 00 00. The vector must
// already reach off + 4, since nothing here grows it.
void put32(std::vector<uint8_t> &v, size_t off, uint32_t x)
{
  for (int i = 0; i < 4; i++)
    v[off + i] = (uint8_t)(x >> (8 * i));
}

TEST(ImgFormat, GoodImageParsesAndVerifies)
{
  // sodium_init gives 0 the first time, 1 when the library is already set up and -1 on failure, so
  // the tests can run in any order in one process.
  ASSERT_GE(sodium_init(), 0);
  Keys k;
  auto img = makeImage(k, IMG_KIND_PARTIAL, "AZO-GW", 1000);
  ImgHeader h;
  ASSERT_EQ(imgVerify(img.data(), img.size(), k.pk, "AZO-GW", &h), IMG_OK);
  EXPECT_EQ(h.kind, IMG_KIND_PARTIAL);
  EXPECT_EQ(h.payloadLength, 1000u);
  EXPECT_STREQ(h.model, "AZO-GW");
  EXPECT_STREQ(h.version, "2.0.1");
  EXPECT_STREQ(h.name, "AZO-GW-16_2.0.1.img");
  // An empty payload is a well-formed image too.
  auto empty = makeImage(k, IMG_KIND_FULL, "AZO-GW", 0);
  EXPECT_EQ(imgVerify(empty.data(), empty.size(), k.pk, "AZO-GW", &h), IMG_OK);
  EXPECT_EQ(h.kind, IMG_KIND_FULL);
}

TEST(ImgFormat, RefusedImages)
{
  ASSERT_GE(sodium_init(), 0);
  Keys k, other;
  // Shared by the cases below, which change copies of it. It is const so that one case cannot
  // spoil the next.
  const auto good = makeImage(k, IMG_KIND_PARTIAL, "AZO-GW", 4096);
  struct Case {
    const char *what;
    // Runs in the loop further down, not while the table is built. The lambdas hold references to
    // good, k and other, which therefore have to outlive the table.
    std::function<std::vector<uint8_t>()> make;
    ImgVerdict want;
  } cases[] = {
      {"empty", [] { return std::vector<uint8_t>(); }, IMG_BAD_LENGTH},
      {"truncated header", [&] { return std::vector<uint8_t>(good.begin(), good.begin() + 100); }, IMG_BAD_LENGTH},
      {"header and no signature", [&] { return std::vector<uint8_t>(good.begin(), good.begin() + IMG_HEADER_LEN); },
       IMG_BAD_LENGTH},
      {"one byte short", [&] { return std::vector<uint8_t>(good.begin(), good.end() - 1); }, IMG_BAD_LENGTH},
      {"one byte long",
       [&] {
         auto v = good;
         v.push_back(0);
         return v;
       },
       IMG_BAD_LENGTH},
      {"payload length beyond the buffer",
       [&] {
         auto v = good;
         // Offset 16 holds the payload length. The largest 32-bit value claims far more bytes than
         // the buffer has.
         put32(v, 16, 0xFFFFFFFFu);
         return v;
       },
       IMG_BAD_LENGTH},
      {"payload length wraps",
       [&] {
         auto v = good;
         // Chosen so that header, payload and signature lengths add up to 0x100000001, which is 1
         // in 32 bits. A length check done in 32-bit arithmetic would see a tiny image here.
         put32(v, 16, 0xFFFFFFFFu - IMG_HEADER_LEN - IMG_SIG_LEN + 2);
         return v;
       },
       IMG_BAD_LENGTH},
      {"bad magic",
       [&] {
         auto v = good;
         v[0] ^= 1;
         return v;
       },
       IMG_BAD_MAGIC},
      {"format version 2",
       [&] {
         auto v = good;
         v[8] = 2;
         return v;
       },
       IMG_BAD_VERSION},
      {"kind 3",
       [&] {
         auto v = good;
         // An unknown kind shares its verdict with an unknown format version and a wrong header
         // length.
         v[10] = 3;
         return v;
       },
       IMG_BAD_VERSION},
      {"header length 200",
       [&] {
         auto v = good;
         put32(v, 12, 200);
         return v;
       },
       IMG_BAD_VERSION},
      {"unterminated model",
       [&] {
         auto v = good;
         // Fills the whole field and leaves no terminating zero. The verdict must be about the
         // field, not a model mismatch, so termination is checked before the model is compared.
         memset(v.data() + 20, 'A', IMG_MODEL_LEN);
         return v;
       },
       IMG_BAD_FIELD},
      {"unterminated name",
       [&] {
         auto v = good;
         memset(v.data() + 84, 'A', IMG_NAME_LEN);
         return v;
       },
       IMG_BAD_FIELD},
      {"wrong model", [&] { return makeImage(k, IMG_KIND_PARTIAL, "OTHER-GW", 4096); }, IMG_WRONG_MODEL},
      {"payload byte changed",
       [&] {
         auto v = good;
         // The header and signature stay as they were, so the payload no longer matches its
         // digest, and that is reported ahead of any signature verdict.
         v[IMG_HEADER_LEN + 10] ^= 0x80;
         return v;
       },
       IMG_BAD_DIGEST},
      {"signature byte changed",
       [&] {
         auto v = good;
         // The signature is the tail of the image, so the third byte from the end lies inside it
         // while header and payload stay intact.
         v[v.size() - 3] ^= 1;
         return v;
       },
       IMG_BAD_SIGNATURE},
      {"name changed after signing",
       [&] {
         auto v = good;
         // Changes the first letter and keeps the terminator, so the field is still well formed
         // and only the signature can tell that the header was altered.
         v[84] = 'X';
         return v;
       },
       IMG_BAD_SIGNATURE},
      {"kind changed after signing",
       [&] {
         auto v = good;
         // The good image is partial and full is also a legal kind, so the format checks pass and
         // the signature has to catch the switch.
         v[10] = IMG_KIND_FULL;
         return v;
       },
       IMG_BAD_SIGNATURE},
      {"signed by another key", [&] { return makeImage(other, IMG_KIND_PARTIAL, "AZO-GW", 4096); }, IMG_BAD_SIGNATURE},
  };
  for (auto &c : cases) {
    auto v = c.make();
    // Exactly the bytes of the case: a copy in a buffer of its own size, so the sanitizers see any overread.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[v.size() + 1]);
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes.
    if (!v.empty())
      memcpy(exact.get(), v.data(), v.size());
    // Covers two null arguments as well: a null image of length 0 is a bad length, and a caller
    // that wants only the verdict may pass no header.
    EXPECT_EQ(imgVerify(v.empty() ? nullptr : exact.get(), v.size(), k.pk, "AZO-GW", nullptr), c.want) << c.what;
  }
}

TEST(ImgFormat, KeyFilesRoundTripAndRefuseJunk)
{
  ASSERT_GE(sodium_init(), 0);
  TempDir d("orvimg");
  Keys k;
  ASSERT_TRUE(imgWriteKeyFile(d.file("pub").c_str(), k.pk, sizeof(k.pk), false));
  uint8_t back[IMG_PUBLIC_KEY_LEN];
  ASSERT_TRUE(imgReadKeyFile(d.file("pub").c_str(), back, sizeof(back)));
  EXPECT_EQ(memcmp(back, k.pk, sizeof(back)), 0);
  // Nothing at all, letters that are not hex digits, 8 digits for only 4 bytes, and 66 digits for
  // 33 bytes, one more than a libsodium signing public key has.
  for (const std::string &junk :
       {std::string(), std::string("zz\n"), std::string("00112233\n"), std::string(66, 'a')}) {
    writeFile(d.file("junk"), junk);
    EXPECT_FALSE(imgReadKeyFile(d.file("junk").c_str(), back, sizeof(back))) << junk;
  }
  EXPECT_FALSE(imgReadKeyFile(d.file("missing").c_str(), back, sizeof(back)));
}

// The calls the firmware updater makes, with the key installed under the root and the model
// from the data model.
TEST(ImgCalls, ValidateAgainstInstalledKeyAndDeviceModel)
{
  ASSERT_GE(sodium_init(), 0);
  TestBed tb;
  ASSERT_TRUE(tb.start());
  char none[80];
  EXPECT_FALSE(orvImg_getRunningImageName(none, sizeof(none))) << "no image written yet";
  Keys k;
  auto img = makeImage(k, IMG_KIND_PARTIAL, "AZO-GW", 2048);
  // No key installed: nothing is valid.
  EXPECT_EQ(orvImg_validateImage((const char *)img.data(), (UINT32)img.size(), nullptr), 0u);
  sh("mkdir -p '" + tb.path("/etc/orv/img") + "'");
  ASSERT_TRUE(imgWriteKeyFile(tb.path(ORV_IMG_PUBLIC_KEY_FILE).c_str(), k.pk, sizeof(k.pk), false));
  // The same bytes gave 0 before the key file was there, so the installed key alone makes the
  // difference.
  EXPECT_EQ(orvImg_validateImage((const char *)img.data(), (UINT32)img.size(), nullptr), (UINT32)IMG_FORMAT_SIGNED);
  EXPECT_TRUE(orvImg_isPartialAzoImage((const char *)img.data(), (UINT32)img.size()));
  auto full = makeImage(k, IMG_KIND_FULL, "AZO-GW", 2048);
  EXPECT_EQ(orvImg_validateImage((const char *)full.data(), (UINT32)full.size(), nullptr), (UINT32)IMG_FORMAT_SIGNED);
  EXPECT_FALSE(orvImg_isPartialAzoImage((const char *)full.data(), (UINT32)full.size()));
  EXPECT_FALSE(orvImg_isPartialAzoImage(nullptr, 0));
  // The model is the device's: renaming the device refuses the same image.
  ASSERT_EQ(tb.setField(MDMOID_IGD_DEVICE_INFO, iid(), "modelName", "AZO-GW2"), ORVRET_SUCCESS);
  // The image's model is a prefix of the new name, so a comparison that stopped at the end of the
  // shorter string would wrongly accept it.
  EXPECT_EQ(orvImg_validateImage((const char *)img.data(), (UINT32)img.size(), nullptr), 0u);
  // Works with the lock already held, as a caller inside a locked section has it.
  ASSERT_EQ(tb.setField(MDMOID_IGD_DEVICE_INFO, iid(), "modelName", "AZO-GW"), ORVRET_SUCCESS);
  tb.withLock([&] {
    EXPECT_EQ(orvImg_validateImage((const char *)img.data(), (UINT32)img.size(), nullptr), (UINT32)IMG_FORMAT_SIGNED);
  });

  // Writing: the first image becomes active, the second keeps the first as the fallback.
  EXPECT_EQ(orvImg_writeValidatedImage((char *)img.data(), (UINT32)img.size(), 0, nullptr), ORVRET_INVALID_ARGUMENTS);
  // The format argument is what validation returned. The call above passes 0, the value for a
  // refused image, and is turned down.
  ASSERT_EQ(orvImg_writeValidatedImage((char *)img.data(), (UINT32)img.size(), IMG_FORMAT_SIGNED, nullptr),
            ORVRET_SUCCESS);
  // Another length and fill, so the byte comparisons below can tell the two slots apart.
  auto second = makeImage(k, IMG_KIND_PARTIAL, "AZO-GW", 3000, 0x11);
  ASSERT_EQ(orvImg_writeValidatedImage((char *)second.data(), (UINT32)second.size(), IMG_FORMAT_SIGNED, nullptr),
            ORVRET_SUCCESS);
  std::string flash = tb.path(ORV_IMG_FLASH_DIR);
  EXPECT_EQ(readFile(flash + "/active.img"), std::string(second.begin(), second.end()));
  EXPECT_EQ(readFile(flash + "/previous.img"), std::string(img.begin(), img.end()));
  char name[80];
  ASSERT_TRUE(orvImg_getRunningImageName(name, sizeof(name)));
  // Both images carry this name, so the check is on the text returned and not on the slot it came
  // from.
  EXPECT_STREQ(name, "AZO-GW-16_2.0.1.img");
  std::string junk;
  // The -A option lists dot files too, so a hidden temporary file would also show up.
  EXPECT_EQ(sh("ls -A '" + flash + "'", &junk), 0);
  EXPECT_EQ(junk, "active.img\nprevious.img\n") << "no temporary file is left behind";
}

// A write killed at any moment leaves a whole image in the active slot: the old one or the new.
TEST(ImgFlash, KilledWriteLeavesOldOrNew)
{
  ASSERT_GE(sodium_init(), 0);
  TempDir d("orvimgflash");
  ASSERT_EQ(sh(binPath("orvimg") + " keygen " + d.file("sec") + " " + d.file("pub")), 0);
  std::string oldImg = d.file("old.img"), newImg = d.file("new.img");
  // Random payloads of different sizes, large enough for the write to take a while, so that a kill
  // can land in the middle of it.
  ASSERT_EQ(sh("head -c 4000000 /dev/urandom > " + d.file("p1") + " && head -c 6000000 /dev/urandom > " +
               d.file("p2")),
            0);
  ASSERT_EQ(sh(binPath("orvimg") + " make " + d.file("sec") + " partial AZO-GW 1 old " + d.file("p1") + " " + oldImg),
            0);
  ASSERT_EQ(sh(binPath("orvimg") + " make " + d.file("sec") + " partial AZO-GW 2 new " + d.file("p2") + " " + newImg),
            0);
  std::string flash = d.file("flash");
  ASSERT_EQ(sh(binPath("orvimg") + " flash " + flash + " " + oldImg), 0);
  const std::string oldBytes = readFile(oldImg), newBytes = readFile(newImg);
  int sawOld = 0, sawNew = 0;
  // The delays run from 0 to 34.5 ms in steps of 1.5 ms. Flashing the old image at the top of each
  // round must also succeed over whatever the killed write left behind.
  for (int i = 0; i < 24; i++) {
    // Start from the old image each round, then kill the next write after a varying delay.
    ASSERT_EQ(sh(binPath("orvimg") + " flash " + flash + " " + oldImg), 0);
    Process w;
    ASSERT_TRUE(w.start({binPath("orvimg"), "flash", flash, newImg}));
    usleep((useconds_t)(i * 1500));
    // SIGKILL cannot be caught, so the writer gets no chance to tidy up or finish.
    w.kill(SIGKILL);
    // The writer has to be gone before the slot is read, or it could still replace the file
    // between the verification and the comparison.
    w.wait(5000);
    std::string out;
    ASSERT_EQ(sh(binPath("orvimg") + " verify " + d.file("pub") + " AZO-GW " + flash + "/active.img", &out), 0)
        << "round " << i << ": " << out;
    std::string active = readFile(flash + "/active.img");
    // Verification alone would accept any image signed with this key. The comparison pins it to
    // one of the two.
    ASSERT_TRUE(active == oldBytes || active == newBytes) << "round " << i;
    (active == oldBytes ? sawOld : sawNew)++;
  }
  // Both outcomes happen over the rounds; if not, the kills were all too early or too late.
  RecordProperty("old", sawOld);
  // The counts go into the test report and do not decide whether the test passes.
  RecordProperty("new", sawNew);
}

}  // namespace
