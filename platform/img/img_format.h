// The gateway's signed firmware image: a fixed header, the payload, and a detached Ed25519
// signature over header and payload. All numbers are little-endian.
//
//   offset size
//        0    8  magic "ORVFWIMG"
//        8    2  format version (1)
//       10    1  kind: 1 full, 2 partial
//       11    1  reserved, 0
//       12    4  header length (180)
//       16    4  payload length
//       20   32  model the image is for (NUL-terminated)
//       52   32  version (NUL-terminated)
//       84   64  image name (NUL-terminated)
//      148   32  SHA-256 of the payload
//      180    n  payload
//    180+n   64  Ed25519 signature of bytes [0, 180+n)
#pragma once

#include <stddef.h>
#include <stdint.h>

#define IMG_MAGIC "ORVFWIMG"
#define IMG_MAGIC_LEN 8
#define IMG_FORMAT_VERSION 1
#define IMG_KIND_FULL 1
#define IMG_KIND_PARTIAL 2
#define IMG_HEADER_LEN 180
#define IMG_MODEL_LEN 32
#define IMG_VERSION_LEN 32
#define IMG_NAME_LEN 64
#define IMG_DIGEST_LEN 32
#define IMG_SIG_LEN 64
#define IMG_PUBLIC_KEY_LEN 32
#define IMG_SECRET_KEY_LEN 64
// What orvImg_validateImage returns for a good image of this format (0 is invalid).
#define IMG_FORMAT_SIGNED 1

// Why an image was refused.
enum ImgVerdict {
  IMG_OK = 0,
  IMG_BAD_LENGTH,  // too short for a header and a signature, or lengths that do not add up
  IMG_BAD_MAGIC,
  IMG_BAD_VERSION,  // unknown format version, kind, header length or reserved byte
  IMG_BAD_FIELD,    // a text field without its terminator
  IMG_WRONG_MODEL,
  IMG_BAD_DIGEST,
  IMG_BAD_SIGNATURE,
  IMG_NO_KEY,
};

struct ImgHeader {
  uint16_t formatVersion;
  uint8_t kind;
  uint32_t headerLength;
  uint32_t payloadLength;
  char model[IMG_MODEL_LEN];
  char version[IMG_VERSION_LEN];
  char name[IMG_NAME_LEN];
  uint8_t digest[IMG_DIGEST_LEN];
};

// Reads and checks the header's shape and that the lengths match len exactly. Looks at no
// byte beyond len.
ImgVerdict imgParseHeader(const uint8_t *buf, size_t len, ImgHeader *hdr);
// The same from the header's IMG_HEADER_LEN bytes alone, for an image totalLen bytes long.
ImgVerdict imgParseHeaderOnly(const uint8_t *head, uint64_t totalLen, ImgHeader *hdr);
// The whole check: shape, model (when model is not null), digest and signature.
ImgVerdict imgVerify(const uint8_t *buf, size_t len, const uint8_t publicKey[IMG_PUBLIC_KEY_LEN], const char *model,
                     ImgHeader *hdr);
const char *imgVerdictText(ImgVerdict v);

// Builds a signed image; false when a field does not fit. out receives header, payload, signature.
struct ImgHeaderFields {
  uint8_t kind;
  const char *model;
  const char *version;
  const char *name;
};
bool imgBuild(const ImgHeaderFields &fields, const uint8_t *payload, size_t payloadLen,
              const uint8_t secretKey[IMG_SECRET_KEY_LEN], uint8_t *out, size_t outLen);
inline size_t imgTotalLength(size_t payloadLen) { return IMG_HEADER_LEN + payloadLen + IMG_SIG_LEN; }

// Keys as hex text files (one line). false when the file is missing or malformed.
bool imgReadKeyFile(const char *path, uint8_t *key, size_t keyLen);
bool imgWriteKeyFile(const char *path, const uint8_t *key, size_t keyLen, bool secret);

// The flash stand-in: an image file written atomically, the image it replaces kept as the
// fallback slot. dir is an absolute path (already rooted).
#define IMG_SLOT_ACTIVE "active.img"
#define IMG_SLOT_PREVIOUS "previous.img"
bool imgFlashWrite(const char *dir, const uint8_t *buf, size_t len);
