// Text form of byte arrays: "size(n) [ " then up to 16 bytes in lowercase hex
// without leading zeros, each followed by a blank, "... " once a 16th byte was
// shown (whether or not more follow), then "]".
#include "core/ByteArray.h"

#include <cstddef>

namespace tesslet {

std::string to_string(const std::vector<char>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  constexpr std::size_t kShown = 16;

  std::string text = "size(" + std::to_string(bytes.size()) + ") [ ";
  const std::size_t shown = bytes.size() < kShown ? bytes.size() : kShown;
  for (std::size_t i = 0; i < shown; ++i) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0x10) text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
    text.push_back(' ');
  }
  if (shown == kShown) text += "... ";
  text += "]";
  return text;
}

}  // namespace tesslet
