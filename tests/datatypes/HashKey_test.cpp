// HashKey: order by timestamp then offset, bytes (offset written only when
// not 0), text, and damaged bytes.
#include "datatypes/HashKey.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "core/Unpacker.h"
#include "support/DecoderChecks.h"
#include "support/ListFixture.h"

namespace tesslet {
namespace {

using tesslet_test::bytes;
using tesslet_test::concat;
using tesslet_test::hex;
using tesslet_test::stamp;

// The timestamp packs as one signed 64-bit number, counted up from LLONG_MIN, followed by the
// client number. The third argument of stamp lands in the top 16 bits, so 300 with 2 gives 00 02
// 00 00 00 00 01 2c.
TEST(HashKey, Bytes) {
  struct Case {
    HashKey key;
    const char* hex;
  };
  const Case cases[] = {
      {HashKey(stamp(5, 1)), "d3 80 00 00 00 00 00 00 05 01"},
      {HashKey(stamp(5, 1), 2), "d3 80 00 00 00 00 00 00 05 01 02"},
      {HashKey(), "d3 80 00 00 00 00 00 00 00 d2 80 00 00 00"},
      {HashKey(stamp(300, 4, 2), -1), "cf 00 02 00 00 00 00 01 2c 04 ff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(c.key.pack()), c.hex) << c.key.toString();
    EXPECT_EQ(HashKey::unpack(c.key.pack()), c.key) << c.hex;
  }
  // An explicit offset 0 reads like an absent one.
  EXPECT_EQ(HashKey::unpack(concat(HashKey(stamp(5, 1)).pack(), bytes({0x00}))),
            HashKey(stamp(5, 1)));
}

TEST(HashKey, OrderIsTimestampThenSignedOffset) {
  // Listed in ascending order: the 64-bit number outranks the client, so stamp(0, INT_MAX) sorts
  // before stamp(1, 9), and the last entry wins by its top bits alone.
  const std::vector<HashKey> ascending = {
      HashKey(),
      HashKey(stamp(0, INT_MAX)),
      HashKey(stamp(1, 9), INT_MIN),
      HashKey(stamp(1, 9), -1),
      HashKey(stamp(1, 9)),
      HashKey(stamp(1, 9), 1),
      HashKey(stamp(2, 1)),
      HashKey(stamp(0, 1, SHRT_MIN + 1)),
  };
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      // Comparing every pair both ways, and each key with itself, also catches an order that is
      // not transitive or a key that is less than itself.
      EXPECT_EQ(ascending[i] < ascending[j], i < j) << i << " " << j;
      EXPECT_EQ(ascending[i] == ascending[j], i == j) << i << " " << j;
    }
  }
}

TEST(HashKey, Text) {
  // LLONG_MIN + 5 is -9223372036854775803.
  EXPECT_EQ(HashKey(stamp(5, 1)).toString(), "(-9223372036854775803/1)");
  EXPECT_EQ(HashKey(stamp(5, 1), 3).toString(), "(-9223372036854775803/1:3)");
}

TEST(HashKey, DamagedBytesAreRefusedCleanly) {
  const int refused = tesslet_test::expectDamageRefusedCleanly(
      HashKey(stamp(77, 3), 12).pack(),
      [](const std::vector<char>& damaged) { HashKey::unpack(damaged); });
  EXPECT_GT(refused, 0);
  // The offset is the last field, so a byte left over after it must be refused.
  EXPECT_THROW(HashKey::unpack(concat(HashKey(stamp(5, 1), 2).pack(), bytes({0x01}))),
               DecodingException);
}

}  // namespace
}  // namespace tesslet
