// Byte helpers and the damage check of the decoder tests.
#include "DecoderChecks.h"

namespace tesslet_test {

// Builds byte sequences for decoder tests and feeds a decoder systematically damaged copies of a
// valid input. Truncated and altered copies are generated first, then each is decoded and its
// outcome sorted into refused, accepted or failed.
std::vector<char> bytes(std::initializer_list<int> values) {
  std::vector<char> out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::vector<char> concat(std::vector<char> a, const std::vector<char>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string hex(const std::vector<char>& data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (char c : data) {
    // A plain char may be signed; the cast keeps the shift within 0 to 15, so 0xdb prints as "db".
    const auto b = static_cast<unsigned char>(c);
    if (!text.empty()) text += ' ';
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

std::vector<std::vector<char>> prefixesOf(const std::vector<char>& valid) {
  std::vector<std::vector<char>> out;
  // Starts with the empty input and stops one byte short of the full one.
  for (std::size_t n = 0; n < valid.size(); ++n) out.emplace_back(valid.begin(), valid.begin() + n);
  return out;
}

// Makes eight copies per byte, three flipped and five replaced, so 3 bytes give 24. A flip always
// differs from the original; a replacement may equal it.
std::vector<std::vector<char>> singleByteChangesOf(const std::vector<char>& valid) {
  static constexpr int kMasks[] = {0x01, 0x80, 0xff};
  static constexpr int kReplacements[] = {0xdb, 0xcf, 0xd3, 0xc1, 0x7f};
  std::vector<std::vector<char>> out;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    for (int mask : kMasks) {
      out.push_back(valid);
      out.back()[i] = static_cast<char>(valid[i] ^ mask);
    }
    for (int replacement : kReplacements) {
      out.push_back(valid);
      out.back()[i] = static_cast<char>(replacement);
    }
  }
  return out;
}

// Damage may still decode, so a normal return is no failure and is just not counted. Other
// standard exceptions fail the test, with the input shown in hex.
int expectDamageRefusedCleanly(const std::vector<char>& valid,
                               const std::function<void(const std::vector<char>&)>& decode) {
  int refused = 0;
  auto attempt = [&](const std::vector<char>& input) {
    try {
      decode(input);
    } catch (const tesslet::DecodingException&) {
      ++refused;
    } catch (const tesslet::TessletException&) {
      ++refused;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected " << e.what() << " for " << hex(input);
    }
  };
  for (const auto& prefix : prefixesOf(valid)) attempt(prefix);
  for (const auto& changed : singleByteChangesOf(valid)) attempt(changed);
  return refused;
}

}  // namespace tesslet_test
