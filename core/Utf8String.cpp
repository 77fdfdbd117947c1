// UTF-8 well-formedness and ASCII tests for Utf8String.
//
// The validity walk follows the well-formed byte sequences of RFC 3629: the
// second byte of a three- or four-byte sequence is narrowed for the leads
// E0, ED, F0 and F4, which is what rules out overlong forms, surrogates and
// code points above U+10FFFF.
#include "core/Utf8String.h"

namespace tesslet {
namespace {

bool isPlainAscii(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E);
}
bool inRange(unsigned char c, unsigned char low, unsigned char high) {
  return c >= low && c <= high;
}
bool isContinuation(unsigned char c) {
  return inRange(c, 0x80, 0xBF);
}

}  // namespace

bool Utf8String::isValid() const {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data());
  const std::size_t n = bytes_.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = p[i];
    if (isPlainAscii(lead)) {
      ++i;
      continue;
    }
    const std::size_t left = n - i;
    if (inRange(lead, 0xC2, 0xDF)) {
      if (left < 2 || !isContinuation(p[i + 1])) return false;
      i += 2;
      continue;
    }
    if (inRange(lead, 0xE0, 0xEF)) {
      if (left < 3) return false;
      unsigned char low = 0x80, high = 0xBF;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
      if (!inRange(p[i + 1], low, high) || !isContinuation(p[i + 2])) return false;
      i += 3;
      continue;
    }
    if (inRange(lead, 0xF0, 0xF4)) {
      if (left < 4) return false;
      unsigned char low = 0x80, high = 0xBF;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
      if (!inRange(p[i + 1], low, high) || !isContinuation(p[i + 2]) || !isContinuation(p[i + 3]))
        return false;
      i += 4;
      continue;
    }
    return false;  // other control bytes, 0x7F, stray continuations, C0, C1, F5..FF
  }
  return true;
}

bool Utf8String::isAsciiOnly() const {
  for (const char c : bytes_) {
    if (!isPlainAscii(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace tesslet
