// Secret fields in the flash file: ChaCha20 under a device key kept beside the flash file.
#pragma once

#include <string>

namespace pivd {

// Loads the device key, creating it (random, owner-only) when asked and missing.
bool loadSecretKey(bool create);
// "$enc$" + hex(nonce | ciphertext of a marker and the text).
bool sealSecret(const std::string &plain, std::string &sealed);
// False when the text is not sealed with this device's key.
bool openSecret(const std::string &sealed, std::string &plain);
bool isSealed(const std::string &text);

// The cipher itself, for tests: xors data with the key stream of (key, nonce), block counter from 0.
void chacha20Xor(const unsigned char key[32], const unsigned char nonce[12], unsigned char *data, size_t len);

}  // namespace pivd
