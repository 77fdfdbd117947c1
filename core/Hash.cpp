// util::hash through OpenSSL's one-shot EVP digest; util::randomBytes
// through RAND_bytes.
#include "core/Hash.h"

#include <tesslet/TessletException.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <random>

namespace tesslet::util {

std::string hash(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw TessletException("SHA-256 digest failed");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // The high nibble goes first, so byte 0x0A becomes 0a and the 32 bytes of a SHA-256 digest
    // become 64 digits; the bytes are unsigned, so the shift cannot give a negative index.
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0x0F]);
  }
  return hex;
}

void randomBytes(unsigned char* out, std::size_t size) {
  if (size <= static_cast<std::size_t>(INT_MAX) && RAND_bytes(out, static_cast<int>(size)) == 1) {
    return;
  }
  std::random_device random;
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(random());
}

}  // namespace tesslet::util
