// Parsing, checking and building the signed firmware image.
#include "img_format.h"

#include <sodium.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Turns the bytes of a signed firmware image into a checked header, and builds such images.
// imgParseHeaderOnly reads fields at fixed offsets and ties the stated lengths to the image size;
// imgVerify builds on it and then checks model, digest and signature in that order. imgBuild
// writes the same layout, so an offset changed on one side must change on the other. The key file
// functions hold a key as one line of hex.
uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t *p)
{
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
void put16(uint8_t *p, uint16_t v)
{
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
void put32(uint8_t *p, uint32_t v)
{
  for (int i = 0; i < 4; i++)
    p[i] = (uint8_t)(v >> (8 * i));
}

// A text field must hold its terminator inside the field.
bool copyField(char *dst, const uint8_t *src, size_t size)
{
  if (memchr(src, '\0', size) == nullptr)
    return false;
  memcpy(dst, src, size);
  return true;
}

// Room is kept for the terminator: 31 characters fit a 32-byte field, 32 are refused. The
// remainder is zeroed, so no stale bytes get signed.
bool putField(uint8_t *dst, const char *src, size_t size)
{
  size_t n = src ? strlen(src) : 0;
  if (n >= size)
    return false;
  memset(dst, 0, size);
  memcpy(dst, src, n);
  return true;
}

// sodium_init returns 1 when the library is already initialised, so repeated calls succeed too.
bool sodiumReady() { return sodium_init() >= 0; }

}  // namespace

ImgVerdict imgParseHeaderOnly(const uint8_t *buf, uint64_t totalLen, ImgHeader *hdr)
{
  // The smallest image has an empty payload: 180 + 64 = 244 bytes. This test comes first because
  // the reads below use fixed offsets.
  if (buf == nullptr || totalLen < (uint64_t)IMG_HEADER_LEN + IMG_SIG_LEN)
    return IMG_BAD_LENGTH;
  if (memcmp(buf, IMG_MAGIC, IMG_MAGIC_LEN) != 0)
    return IMG_BAD_MAGIC;
  ImgHeader h = {};
  h.formatVersion = le16(buf + 8);
  h.kind = buf[10];
  h.headerLength = le32(buf + 12);
  h.payloadLength = le32(buf + 16);
  if (h.formatVersion != IMG_FORMAT_VERSION || (h.kind != IMG_KIND_FULL && h.kind != IMG_KIND_PARTIAL) ||
      buf[11] != 0 || h.headerLength != IMG_HEADER_LEN)
    return IMG_BAD_VERSION;
  // In 64 bits: the header's payload length is never trusted beyond the buffer.
  if ((uint64_t)IMG_HEADER_LEN + h.payloadLength + IMG_SIG_LEN != totalLen)
    return IMG_BAD_LENGTH;
  if (!copyField(h.model, buf + 20, IMG_MODEL_LEN) || !copyField(h.version, buf + 52, IMG_VERSION_LEN) ||
      !copyField(h.name, buf + 84, IMG_NAME_LEN))
    return IMG_BAD_FIELD;
  memcpy(h.digest, buf + 148, IMG_DIGEST_LEN);
  // Filled only on success; a refusal leaves the caller's header untouched.
  if (hdr)
    *hdr = h;
  return IMG_OK;
}

ImgVerdict imgParseHeader(const uint8_t *buf, size_t len, ImgHeader *hdr) { return imgParseHeaderOnly(buf, len, hdr); }

ImgVerdict imgVerify(const uint8_t *buf, size_t len, const uint8_t publicKey[IMG_PUBLIC_KEY_LEN], const char *model,
                     ImgHeader *hdr)
{
  ImgHeader h;
  ImgVerdict v = imgParseHeader(buf, len, &h);
  if (v != IMG_OK)
    return v;
  if (model != nullptr && strcmp(model, h.model) != 0)
    return IMG_WRONG_MODEL;
  if (publicKey == nullptr || !sodiumReady())
    return IMG_NO_KEY;
  uint8_t digest[IMG_DIGEST_LEN];
  // The parse proved that 180 + payloadLength + 64 equals len, so the hash stays inside buf. A
  // damaged payload ends here as a digest mismatch, before the signature is tried.
  crypto_hash_sha256(digest, buf + IMG_HEADER_LEN, h.payloadLength);
  if (sodium_memcmp(digest, h.digest, IMG_DIGEST_LEN) != 0)
    return IMG_BAD_DIGEST;
  // The signature covers the header too, so model and version cannot change without breaking it.
  // Of a 1000-byte image, 936 bytes are signed and the signature starts at offset 936.
  size_t signedLen = len - IMG_SIG_LEN;
  if (crypto_sign_verify_detached(buf + signedLen, buf, signedLen, publicKey) != 0)
    return IMG_BAD_SIGNATURE;
  if (hdr)
    *hdr = h;
  return IMG_OK;
}

const char *imgVerdictText(ImgVerdict v)
{
  switch (v) {
  case IMG_OK: return "valid";
  case IMG_BAD_LENGTH: return "bad length";
  case IMG_BAD_MAGIC: return "bad magic";
  case IMG_BAD_VERSION: return "unknown format";
  case IMG_BAD_FIELD: return "unterminated text field";
  case IMG_WRONG_MODEL: return "wrong model";
  case IMG_BAD_DIGEST: return "payload digest mismatch";
  case IMG_BAD_SIGNATURE: return "bad signature";
  case IMG_NO_KEY: return "no public key";
  }
  return "unknown";
}

bool imgBuild(const ImgHeaderFields &fields, const uint8_t *payload, size_t payloadLen,
              const uint8_t secretKey[IMG_SECRET_KEY_LEN], uint8_t *out, size_t outLen)
{
  // The limit, 4294967051 bytes, keeps the payload length and the total within 32 bits, so the
  // cast for the header field loses nothing.
  if (!sodiumReady() || payloadLen > 0xFFFFFFFFu - IMG_HEADER_LEN - IMG_SIG_LEN ||
      outLen != imgTotalLength(payloadLen) || (payloadLen && payload == nullptr))
    return false;
  memset(out, 0, IMG_HEADER_LEN);
  memcpy(out, IMG_MAGIC, IMG_MAGIC_LEN);
  put16(out + 8, IMG_FORMAT_VERSION);
  out[10] = fields.kind;
  put32(out + 12, IMG_HEADER_LEN);
  put32(out + 16, (uint32_t)payloadLen);
  if (!putField(out + 20, fields.model, IMG_MODEL_LEN) || !putField(out + 52, fields.version, IMG_VERSION_LEN) ||
      !putField(out + 84, fields.name, IMG_NAME_LEN))
    return false;
  // memmove lets the payload already lie in out at its final place. The header is written by now,
  // so a payload overlapping the first 180 bytes would be spoilt.
  if (payloadLen)
    memmove(out + IMG_HEADER_LEN, payload, payloadLen);
  // The digest is part of the signed header, so it has to be in place before signing.
  crypto_hash_sha256(out + 148, out + IMG_HEADER_LEN, payloadLen);
  return crypto_sign_detached(out + IMG_HEADER_LEN + payloadLen, nullptr, out, IMG_HEADER_LEN + payloadLen,
                              secretKey) == 0;
}

bool imgReadKeyFile(const char *path, uint8_t *key, size_t keyLen)
{
  if (path == nullptr || !sodiumReady())
    return false;
  FILE *f = fopen(path, "re");
  if (f == nullptr)
    return false;
  // Fits the longest key line: 128 hex digits, CR, LF and the terminator make 131 bytes.
  char text[2 * IMG_SECRET_KEY_LEN + 4];
  bool ok = fgets(text, sizeof(text), f) != nullptr;
  fclose(f);
  if (!ok)
    return false;
  text[strcspn(text, "\r\n")] = '\0';
  size_t bin = 0;
  // The exact length test rejects a key of the other kind: 64 digits for a 32-byte key, 128 for a
  // 64-byte one. It also catches a line that fgets cut short.
  ok = strlen(text) == 2 * keyLen && sodium_hex2bin(key, keyLen, text, strlen(text), nullptr, &bin, nullptr) == 0 &&
       bin == keyLen;
  sodium_memzero(text, sizeof(text));
  return ok;
}

bool imgWriteKeyFile(const char *path, const uint8_t *key, size_t keyLen, bool secret)
{
  if (path == nullptr || keyLen > IMG_SECRET_KEY_LEN || !sodiumReady())
    return false;
  char text[2 * IMG_SECRET_KEY_LEN + 1];
  sodium_bin2hex(text, sizeof(text), key, keyLen);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, secret ? 0600 : 0644);
  bool ok = fd >= 0;
  if (ok) {
    size_t n = strlen(text);
    // The newline replaces the terminator, which is no longer needed because write gets an
    // explicit count.
    text[n] = '\n';
    ok = write(fd, text, n + 1) == (ssize_t)(n + 1);
    ok = close(fd) == 0 && ok;
  }
  sodium_memzero(text, sizeof(text));
  return ok;
}
