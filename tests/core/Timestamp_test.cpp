// Timestamp order (which field decides, unsigned Lamport counters, signed
// epochs), the null and minimal timestamps.
#include "core/Timestamp.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tesslet {
namespace {

// epochLamport from an epoch and a Lamport counter.
long long pack(int epoch, std::uint64_t lamport) {
  // Unsigned arithmetic keeps a negative epoch from being shifted as a signed number, and the mask
  // stops an oversized counter from spilling into the epoch bits. For example, pack(-1, 1) gives
  // 0xFFFF000000000001, which is negative as a long long.
  return static_cast<long long>(
      (static_cast<std::uint64_t>(static_cast<std::uint16_t>(epoch)) << 48) |
      (lamport & ((std::uint64_t{1} << 48) - 1)));
}

// The size of the result names the deciding field, 3 for the epoch, 2 for the Lamport counter and
// 1 for the client number; the sign gives the direction, and 0 means that all three agree.
TEST(TimestampTest, CompareToTellsTheDecidingField) {
  struct Case {
    Timestamp a, b;
    int expected;
  };
  // All 48 bits set. Next to the lower epoch it gives that side the larger counter, so an expected
  // -3 shows that the counter had no say.
  const std::uint64_t kLamportMax = (std::uint64_t{1} << 48) - 1;
  const Case cases[] = {
      // Epoch decides first, as signed 16 bits, whatever the counters.
      {Timestamp(pack(-1, kLamportMax), 9), Timestamp(pack(0, 0), 0), -3},
      {Timestamp(pack(0, 0), 0), Timestamp(pack(-1, kLamportMax), 9), 3},
      {Timestamp(pack(-32768, 5), 0), Timestamp(pack(32767, 0), 0), -3},
      // Lamport counters compare unsigned over 48 bits.
      {Timestamp(pack(0, std::uint64_t{1} << 47), 0), Timestamp(pack(0, 1), 5), 2},
      {Timestamp(pack(-2, 1), 5), Timestamp(pack(-2, kLamportMax), 0), -2},
      // Client numbers compare signed.
      {Timestamp(pack(1, 1), -5), Timestamp(pack(1, 1), 3), -1},
      {Timestamp(pack(1, 1), INT32_MAX), Timestamp(pack(1, 1), INT32_MIN), 1},
      {Timestamp(pack(4, 7), 2), Timestamp(pack(4, 7), 2), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.compareTo(c.b), c.expected)
        << c.a.getEpochLamport() << "/" << c.a.getClientNum() << " vs " << c.b.getEpochLamport()
        << "/" << c.b.getClientNum();
    // Equality has to agree with compareTo: it holds exactly when the result is 0.
    EXPECT_EQ(c.a == c.b, c.expected == 0);
    EXPECT_EQ(c.a != c.b, c.expected != 0);
  }
}

TEST(TimestampTest, EpochIsTheSignedTopSixteenBits) {
  EXPECT_EQ(Timestamp(pack(-32768, 0), 0).getEpoch(), -32768);
  EXPECT_EQ(Timestamp(pack(-1, 12345), 0).getEpoch(), -1);
  EXPECT_EQ(Timestamp(pack(32767, 1), 0).getEpoch(), 32767);
  // A counter with all its bits set must not carry into the epoch above it.
  EXPECT_EQ(Timestamp(pack(3, (std::uint64_t{1} << 48) - 1), 0).getEpoch(), 3);
}

TEST(TimestampTest, NullTimestamp) {
  const Timestamp null = Timestamp::nullTimestamp();
  EXPECT_TRUE(null.isNull());
  EXPECT_EQ(null.getEpochLamport(), -1);
  EXPECT_EQ(null.getClientNum(), -1);
  // Null needs -1 in both fields; one of them alone is an ordinary timestamp.
  EXPECT_FALSE(Timestamp(-1, 0).isNull());
  EXPECT_FALSE(Timestamp(0, -1).isNull());
}

TEST(TimestampTest, MinimalTimestampOrdersBeforeEveryOther) {
  const Timestamp min = Timestamp::minTimestamp();
  EXPECT_EQ(min.getEpochLamport(), INT64_MIN);
  EXPECT_EQ(min.getClientNum(), INT32_MIN);
  EXPECT_EQ(min.getEpoch(), -32768);
  EXPECT_FALSE(min.isNull());
  // The third entry differs from the minimum only in the client number and the fourth only in the
  // counter, so each lower field is tested by itself.
  const Timestamp others[] = {
      Timestamp::nullTimestamp(),
      Timestamp(0, 0),
      Timestamp(INT64_MIN, INT32_MIN + 1),
      Timestamp(INT64_MIN + 1, INT32_MIN),
      Timestamp(pack(-32767, 0), INT32_MIN),
      Timestamp(INT64_MAX, INT32_MAX),
  };
  for (const auto& other : others) {
    EXPECT_LT(min.compareTo(other), 0) << other.getEpochLamport() << "/" << other.getClientNum();
    EXPECT_GT(other.compareTo(min), 0);
  }
  EXPECT_EQ(min, Timestamp::minTimestamp());
}

TEST(TimestampTest, CopiesCompareEqual) {
  const Timestamp original(pack(2, 99), 17);
  Timestamp copy(original);
  EXPECT_EQ(copy, original);
  copy = Timestamp(0, 0);
  EXPECT_NE(copy, original);
}

}  // namespace
}  // namespace tesslet
