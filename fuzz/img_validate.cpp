// The signed image check. The first byte chooses repairs that let an input reach the deeper
// checks: bit 0 sets the payload length to fit, bit 1 the payload digest, bit 2 signs it with
// the target's own key.
#include "img_format.h"

#include <sodium.h>

#include <stdint.h>
#include <string.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static uint8_t pk[IMG_PUBLIC_KEY_LEN], sk[IMG_SECRET_KEY_LEN];
  static bool ready = [] {
    uint8_t seed[crypto_sign_SEEDBYTES] = {42};
    return sodium_init() >= 0 && crypto_sign_seed_keypair(pk, sk, seed) == 0;
  }();
  if (!ready || size < 1)
    return 0;
  uint8_t flags = data[0];
  // An exact copy, so any read past the end is seen by the address sanitizer.
  std::vector<uint8_t> img(data + 1, data + size);
  size_t len = img.size();
  if ((flags & 1) && len >= (size_t)IMG_HEADER_LEN + IMG_SIG_LEN) {
    uint32_t n = (uint32_t)(len - IMG_HEADER_LEN - IMG_SIG_LEN);
    for (int i = 0; i < 4; i++)
      img[16 + i] = (uint8_t)(n >> (8 * i));
  }
  if ((flags & 2) && len >= (size_t)IMG_HEADER_LEN + IMG_SIG_LEN)
    crypto_hash_sha256(img.data() + 148, img.data() + IMG_HEADER_LEN, len - IMG_HEADER_LEN - IMG_SIG_LEN);
  if ((flags & 4) && len >= (size_t)IMG_HEADER_LEN + IMG_SIG_LEN)
    crypto_sign_detached(img.data() + len - IMG_SIG_LEN, nullptr, img.data(), len - IMG_SIG_LEN, sk);
  std::vector<uint8_t> exact(img);
  ImgHeader hdr;
  ImgVerdict v = imgVerify(exact.empty() ? nullptr : exact.data(), exact.size(), pk, (flags & 8) ? nullptr : "AZO-GW",
                           &hdr);
  if (v == IMG_OK && (hdr.payloadLength + (uint64_t)IMG_HEADER_LEN + IMG_SIG_LEN != len ||
                      memchr(hdr.model, 0, sizeof(hdr.model)) == nullptr))
    __builtin_trap();
  imgParseHeader(exact.empty() ? nullptr : exact.data(), exact.size(), nullptr);
  return 0;
}
