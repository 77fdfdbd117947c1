// Text form of byte arrays: size, at most 16 bytes in short hex, the "... "
// marker once the 16th byte is shown.
#include "core/ByteArray.h"

#include <gtest/gtest.h>

namespace tesslet {
namespace {

std::vector<char> sequence(int n) {
  std::vector<char> bytes;
  for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

TEST(ByteArrayTest, TextForm) {
  struct Case {
    std::vector<char> bytes;
    std::string text;
  };
  const Case cases[] = {
      {{}, "size(0) [ ]"},
      {{0x41, 0x0F}, "size(2) [ 41 f ]"},
      {{0, static_cast<char>(0xFF), static_cast<char>(0x80)}, "size(3) [ 0 ff 80 ]"},
      {sequence(15), "size(15) [ 0 1 2 3 4 5 6 7 8 9 a b c d e ]"},
      {sequence(16), "size(16) [ 0 1 2 3 4 5 6 7 8 9 a b c d e f ... ]"},
      {sequence(17), "size(17) [ 0 1 2 3 4 5 6 7 8 9 a b c d e f ... ]"},
      {sequence(1000), "size(1000) [ 0 1 2 3 4 5 6 7 8 9 a b c d e f ... ]"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.bytes), c.text);
}

}  // namespace
}  // namespace tesslet
