// util::hash: the SHA-256 digest of a text as 64 lowercase hexadecimal
// digits, two per digest byte in digest order. Client database files are
// named with it, so the form never changes. Safe from any thread.
#pragma once

#include <string>

namespace tesslet::util {

// Throws TessletException in the unlikely case the digest cannot be made.
std::string hash(const std::string& text);

}  // namespace tesslet::util
