// Secret fields in the flash file, sealed under a device key kept beside it.
//
// Form: "$enc2$" + hex(nonce | XChaCha20-Poly1305 of the text), the field's name bound in as
// associated data, so a value that was changed, cut short or moved to another field is refused.
// Files written before carry "$enc$" values (ChaCha20 with a marker, no authentication): they are
// still read, and the next save writes them in the new form.
#pragma once

#include <stddef.h>

#include <string>

namespace pivd {

enum class KeyState { Missing, Ok, Damaged };
// Loads the device key, creating it (random, owner-only) when asked and missing. A damaged key
// is never replaced.
KeyState loadSecretKey(bool create);
// Forgets the loaded key (tests, and a reboot that reads the files again).
void forgetSecretKey();

// Seals plain for the field named context ("Object.field").
bool sealSecret(const std::string &plain, const std::string &context, std::string &sealed);

enum class Unseal {
  Ok,       // opened
  OkOld,    // opened, in the form of files written before
  NoKey,    // no usable device key
  Refused,  // changed, cut short, or sealed under another key
};
Unseal openSecret(const std::string &sealed, const std::string &context, std::string &plain);
bool isSealed(const std::string &text);

// ChaCha20 key stream (RFC 8439, block counter from 0) xored over data: the old form's cipher.
void chacha20Xor(const unsigned char key[32], const unsigned char nonce[12], unsigned char *data, size_t len);

}  // namespace pivd
