// util::hash: the SHA-256 digest of a text as 64 lowercase hexadecimal
// digits, two per digest byte in digest order. Client database files are
// named with it, so the form never changes. util::randomBytes: bytes nobody
// can predict, for keys and masks. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace tesslet::util {

// Throws TessletException in the unlikely case the digest cannot be made.
std::string hash(const std::string& text);

// Fills size bytes at out from OpenSSL's random source, or the system's
// should that ever fail.
void randomBytes(unsigned char* out, std::size_t size);

}  // namespace tesslet::util
