// ChaCha20 (RFC 8439) and the sealed form of secret fields.
#include "secret.h"

#include "orv_log.h"
#include "orv_mdm.h"
#include "orv_root.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

namespace pivd {

namespace {

unsigned char g_key[32];
bool g_haveKey = false;
const char kPrefix[] = "$enc$";
const char kMarker[] = "ORV1";  // tells a right key from a wrong one

inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline uint32_t load32(const unsigned char *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }

void quarter(uint32_t *x, int a, int b, int c, int d)
{
  x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl(x[d], 16);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl(x[b], 12);
  x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl(x[d], 8);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl(x[b], 7);
}

void block(const uint32_t in[16], unsigned char out[64])
{
  uint32_t x[16];
  memcpy(x, in, sizeof(x));
  for (int i = 0; i < 10; i++) {
    quarter(x, 0, 4, 8, 12);
    quarter(x, 1, 5, 9, 13);
    quarter(x, 2, 6, 10, 14);
    quarter(x, 3, 7, 11, 15);
    quarter(x, 0, 5, 10, 15);
    quarter(x, 1, 6, 11, 12);
    quarter(x, 2, 7, 8, 13);
    quarter(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; i++) {
    uint32_t v = x[i] + in[i];
    out[4 * i] = (unsigned char)v;
    out[4 * i + 1] = (unsigned char)(v >> 8);
    out[4 * i + 2] = (unsigned char)(v >> 16);
    out[4 * i + 3] = (unsigned char)(v >> 24);
  }
}

const char kHex[] = "0123456789abcdef";

int unhex(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

}  // namespace

void chacha20Xor(const unsigned char key[32], const unsigned char nonce[12], unsigned char *data, size_t len)
{
  uint32_t st[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; i++)
    st[4 + i] = load32(key + 4 * i);
  st[12] = 0;
  for (int i = 0; i < 3; i++)
    st[13 + i] = load32(nonce + 4 * i);
  unsigned char ks[64];
  for (size_t off = 0; off < len; off += 64) {
    block(st, ks);
    st[12]++;
    size_t n = len - off < 64 ? len - off : 64;
    for (size_t i = 0; i < n; i++)
      data[off + i] ^= ks[i];
  }
}

bool loadSecretKey(bool create)
{
  if (g_haveKey)
    return true;
  char path[ORV_PATH_MAX];
  if (!orvRoot_path(ORV_SECRET_KEY_FILE, path, sizeof(path)))
    return false;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = read(fd, g_key, sizeof(g_key));
    close(fd);
    if (n == (ssize_t)sizeof(g_key)) {
      g_haveKey = true;
      return true;
    }
    orvLog_error("device key %s is damaged", path);
    return false;
  }
  if (!create)
    return false;
  if (getrandom(g_key, sizeof(g_key), 0) != (ssize_t)sizeof(g_key))
    return false;
  fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    orvLog_error("cannot create device key %s: %s", path, strerror(errno));
    return false;
  }
  bool ok = write(fd, g_key, sizeof(g_key)) == (ssize_t)sizeof(g_key) && fsync(fd) == 0;
  close(fd);
  if (!ok) {
    unlink(path);
    return false;
  }
  g_haveKey = true;
  return true;
}

bool isSealed(const std::string &text) { return text.compare(0, sizeof(kPrefix) - 1, kPrefix) == 0; }

bool sealSecret(const std::string &plain, std::string &sealed)
{
  if (!loadSecretKey(true))
    return false;
  unsigned char nonce[12];
  if (getrandom(nonce, sizeof(nonce), 0) != (ssize_t)sizeof(nonce))
    return false;
  std::string body = std::string(kMarker) + plain;
  chacha20Xor(g_key, nonce, (unsigned char *)&body[0], body.size());
  sealed = kPrefix;
  for (unsigned char c : std::string((const char *)nonce, sizeof(nonce)) + body) {
    sealed += kHex[c >> 4];
    sealed += kHex[c & 15];
  }
  return true;
}

bool openSecret(const std::string &sealed, std::string &plain)
{
  if (!isSealed(sealed) || !loadSecretKey(false))
    return false;
  std::string hex = sealed.substr(sizeof(kPrefix) - 1);
  if (hex.size() % 2 || hex.size() < 2 * (12 + 4))
    return false;
  std::string raw;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = unhex(hex[i]), lo = unhex(hex[i + 1]);
    if (hi < 0 || lo < 0)
      return false;
    raw += (char)(hi << 4 | lo);
  }
  std::string body = raw.substr(12);
  chacha20Xor(g_key, (const unsigned char *)raw.data(), (unsigned char *)&body[0], body.size());
  if (body.compare(0, 4, kMarker) != 0)
    return false;
  plain = body.substr(4);
  return plain.find('\0') == std::string::npos;
}

}  // namespace pivd
