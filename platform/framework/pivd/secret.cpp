// Sealed secret fields: libsodium's XChaCha20-Poly1305 under the device key.
#include "secret.h"

#include "orv_fd.h"
#include "orv_log.h"
#include "orv_mdm.h"
#include "orv_root.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <string.h>
#include <unistd.h>

namespace pivd {

namespace {

// One key for the whole process, to be used only after loadSecretKey has returned Ok.
unsigned char g_key[32];
KeyState g_state = KeyState::Missing;
// Set once a load has got as far as trying the key file; g_state then holds its outcome.
bool g_loaded = false;
const char kPrefix[] = "$enc2$";
const char kOldPrefix[] = "$enc$";
const char kOldMarker[] = "ORV1";  // told a right key from a wrong one in the old form
const char kHex[] = "0123456789abcdef";

static_assert(sizeof(g_key) == crypto_aead_xchacha20poly1305_ietf_KEYBYTES, "key size");

// A text shorter than the prefix compares unequal, so it needs no length check. The two prefixes
// differ at their fifth character, so neither matches text of the other form.
bool startsWith(const std::string &s, const char *p) { return s.compare(0, strlen(p), p) == 0; }

// Capital digits give -1 as well: toHex writes lower case only.
int unhex(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

// On failure raw may hold the bytes decoded so far and must not be used. For example "a3" gives 10
// << 4 | 3 = 163. An empty text succeeds with no bytes, so callers check the length themselves.
bool fromHex(const std::string &hex, std::string &raw)
{
  if (hex.size() % 2)
    return false;
  raw.clear();
  raw.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = unhex(hex[i]), lo = unhex(hex[i + 1]);
    if (hi < 0 || lo < 0)
      return false;
    raw += (char)(hi << 4 | lo);
  }
  return true;
}

std::string toHex(const unsigned char *p, size_t n)
{
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

}  // namespace

// Works in place. Because it is an xor with a key stream, the same call both encrypts and
// decrypts.
void chacha20Xor(const unsigned char key[32], const unsigned char nonce[12], unsigned char *data, size_t len)
{
  crypto_stream_chacha20_ietf_xor(data, data, len, nonce, key);
}

void forgetSecretKey()
{
  // sodium_memzero is used because a compiler may remove a plain memset of data that is not read
  // again.
  sodium_memzero(g_key, sizeof(g_key));
  g_loaded = false;
  g_state = KeyState::Missing;
}

KeyState loadSecretKey(bool create)
{
  // Ok and Damaged stay until forgetSecretKey. Missing is tried again only when the caller allows
  // creation, so repeated opens without a key do not go back to the file.
  if (g_loaded && (g_state != KeyState::Missing || !create))
    return g_state;
  if (sodium_init() < 0) {
    orvLog_error("the crypto library cannot start");
    return KeyState::Damaged;
  }
  char path[ORV_PATH_MAX];
  if (!orvRoot_path(ORV_SECRET_KEY_FILE, path, sizeof(path)))
    return KeyState::Missing;
  g_loaded = true;
  OrvFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd) {
    unsigned char extra;
    ssize_t n = read(fd.get(), g_key, sizeof(g_key));
    // One more byte is asked for, so a file of 33 bytes counts as damaged instead of being cut to
    // its first 32.
    bool longer = n == (ssize_t)sizeof(g_key) && read(fd.get(), &extra, 1) > 0;
    fd.reset();
    if (n == (ssize_t)sizeof(g_key) && !longer)
      return g_state = KeyState::Ok;
    orvLog_error("device key %s is damaged: sealed values cannot be opened, and are kept as they are", path);
    sodium_memzero(g_key, sizeof(g_key));
    return g_state = KeyState::Damaged;
  }
  // Only a file that does not exist may lead to a new key. Any other failure, such as a symbolic
  // link refused by O_NOFOLLOW, counts as Damaged, so the creation below is not reached.
  if (errno != ENOENT) {
    orvLog_error("device key %s cannot be read: %s", path, strerror(errno));
    return g_state = KeyState::Damaged;
  }
  if (!create)
    return g_state = KeyState::Missing;
  randombytes_buf(g_key, sizeof(g_key));
  // O_EXCL makes this fail if the file has appeared since the first open, so an existing key is
  // not overwritten.
  fd.reset(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    orvLog_error("cannot create device key %s: %s", path, strerror(errno));
    return g_state = KeyState::Missing;
  }
  bool ok = write(fd.get(), g_key, sizeof(g_key)) == (ssize_t)sizeof(g_key) && fsync(fd.get()) == 0;
  fd.reset();
  if (!ok) {
    // A partly written file left here would be read as a damaged key next time, and a damaged key
    // is not replaced.
    unlink(path);
    return g_state = KeyState::Missing;
  }
  return g_state = KeyState::Ok;
}

bool isSealed(const std::string &text) { return startsWith(text, kPrefix) || startsWith(text, kOldPrefix); }

bool sealSecret(const std::string &plain, const std::string &context, std::string &sealed)
{
  // Sealing may create the key; opening never does, since a fresh key could not open a value
  // sealed earlier.
  if (loadSecretKey(true) != KeyState::Ok)
    return false;
  // Laid out as nonce, ciphertext, tag: 24 + n + 16 bytes. A text of 8 characters takes 48 bytes,
  // so 96 hex digits and 102 characters with the prefix.
  std::string raw(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + plain.size() +
                      crypto_aead_xchacha20poly1305_ietf_ABYTES,
                  '\0');
  unsigned char *nonce = (unsigned char *)&raw[0];
  // A fresh random nonce each time, so sealing the same text twice gives different results.
  // Reusing one under the same key would break the cipher's protection.
  randombytes_buf(nonce, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &clen,
                                             (const unsigned char *)plain.data(), plain.size(),
                                             (const unsigned char *)context.data(), context.size(), nullptr, nonce,
                                             g_key);
  sealed = kPrefix + toHex((const unsigned char *)raw.data(), raw.size());
  return true;
}

Unseal openSecret(const std::string &sealed, const std::string &context, std::string &plain)
{
  bool old = !startsWith(sealed, kPrefix);
  if (old && !startsWith(sealed, kOldPrefix))
    return Unseal::Refused;
  // Tested before the hex is decoded, so without a usable key even malformed text gives NoKey, not
  // Refused. A damaged key gives NoKey too.
  if (loadSecretKey(false) != KeyState::Ok)
    return Unseal::NoKey;
  std::string raw;
  if (!fromHex(sealed.substr(old ? sizeof(kOldPrefix) - 1 : sizeof(kPrefix) - 1), raw))
    return Unseal::Refused;
  if (old) {
    // 12 bytes of nonce and 4 of marker; exactly 16 bytes opens as an empty text.
    if (raw.size() < 12 + 4)
      return Unseal::Refused;
    std::string body = raw.substr(12);
    chacha20Xor(g_key, (const unsigned char *)raw.data(), (unsigned char *)&body[0], body.size());
    if (body.compare(0, 4, kOldMarker) != 0 || body.find('\0') != std::string::npos)
      return Unseal::Refused;
    plain = body.substr(4);
    return Unseal::OkOld;
  }
  const size_t nb = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, ab = crypto_aead_xchacha20poly1305_ietf_ABYTES;
  // Also keeps the unsigned subtraction below from wrapping round.
  if (raw.size() < nb + ab)
    return Unseal::Refused;
  std::string out(raw.size() - nb - ab, '\0');
  unsigned long long mlen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt((unsigned char *)&out[0], &mlen, nullptr,
                                                 (const unsigned char *)raw.data() + nb, raw.size() - nb,
                                                 (const unsigned char *)context.data(), context.size(),
                                                 (const unsigned char *)raw.data(), g_key) != 0)
    return Unseal::Refused;
  out.resize(mlen);
  if (out.find('\0') != std::string::npos)
    return Unseal::Refused;
  // The caller's string changes only here, after every check, so a refused value leaves plain as
  // it was.
  plain.swap(out);
  return Unseal::Ok;
}

}  // namespace pivd
