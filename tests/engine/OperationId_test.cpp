// OperationId and CheckPoint: advancing, Lamport synchronisation, merging,
// text, the packed forms (pinned to their bytes) and the Timestamp an id
// gives.
#include "engine/OperationId.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "core/Packer.h"
#include "core/Timestamp.h"
#include "core/Unpacker.h"
#include "engine/CheckPoint.h"
#include "support/DecoderChecks.h"

namespace tesslet {
namespace {

using tesslet_test::bytes;
using tesslet_test::hex;

// The first Lamport value too large for the 48 bits it gets in the packed Long, where the epoch
// takes the upper 16.
constexpr long long kLamportLimit = 1LL << 48;

TEST(OperationIdTest, DefaultIdTextAndBytes) {
  const OperationId id;
  // Epoch -32768 is 0x8000 in the upper 16 bits; with Lamport 0 that makes the -2^63 pinned below.
  EXPECT_EQ(id.toString(), "[ Epo : -32768, Lam : 0, Cli : -2147483648, Seq : -2147483648 ]");
  // Long -2^63, then INT32_MIN twice.
  EXPECT_EQ(hex(id.pack()), "d3 80 00 00 00 00 00 00 00 d2 80 00 00 00 d2 80 00 00 00");
  EXPECT_EQ(OperationId::createOperationId(id.pack()), id);
}

TEST(OperationIdTest, EpochAndLamportShareTheFirstLong) {
  const OperationId id(-1, 5, 7, 9);
  Unpacker unpacker(id.pack());
  // Epoch -1 fills the upper 16 bits and 5 stays in the lower 48. The Long is negative as a whole,
  // hence the unsigned comparison.
  EXPECT_EQ(static_cast<std::uint64_t>(unpacker.readLong()), 0xFFFF000000000005ull);
  EXPECT_EQ(unpacker.readInt(), 7);
  EXPECT_EQ(unpacker.readInt(), 9);

  const OperationId back = OperationId::createOperationId(id.pack());
  EXPECT_EQ(back.getEpoch(), -1);
  EXPECT_EQ(back.getLamport(), 5);
  EXPECT_EQ(back, id);
}

TEST(OperationIdTest, BytesKeepOnlyFortyEightLamportBits) {
  // The bit at 2^48 is dropped, leaving 7. It must not spill into the epoch, which stays 3.
  const OperationId id(3, kLamportLimit + 7, 1, 2);
  const OperationId back = OperationId::createOperationId(id.pack());
  EXPECT_EQ(back.getEpoch(), 3);
  EXPECT_EQ(back.getLamport(), 7);

  const OperationId largest(SHRT_MAX, kLamportLimit - 1, 0, 0);
  EXPECT_EQ(OperationId::createOperationId(largest.pack()), largest);
}

// A larger remote value is taken as it is (3 with 5 gives 5); otherwise the own value steps on by
// one (5 with 5 gives 6, 7 with 5 gives 8), so the clock always moves forward short of its limit.
TEST(OperationIdTest, SyncLamportTakesTheRemoteOrStepsOn) {
  const struct {
    long long own, remote, result;
  } cases[] = {{3, 5, 5}, {5, 5, 6}, {7, 5, 8}, {-1, -5, 0}};
  for (const auto& c : cases) {
    OperationId id(0, c.own, 1, 1);
    id.syncLamport(c.remote);
    EXPECT_EQ(id.getLamport(), c.result) << c.own << " with " << c.remote;
  }
}

TEST(OperationIdTest, IncrementAndDecrementMoveLamportAndSequenceTogether) {
  OperationId id;
  ++id;
  EXPECT_EQ(id.getLamport(), 1);
  EXPECT_EQ(id.getSequenceNum(), INT_MIN + 1);
  --id;
  EXPECT_EQ(id, OperationId());

  // Ids read from damaged input may sit at the limits; stepping wraps.
  OperationId edge(0, LLONG_MAX, 0, INT_MAX);
  // Signed overflow is undefined in C++, so the operators cannot use a plain ++ or -- on these
  // fields and still promise this wrap.
  ++edge;
  EXPECT_EQ(edge.getLamport(), LLONG_MIN);
  EXPECT_EQ(edge.getSequenceNum(), INT_MIN);
  --edge;
  EXPECT_EQ(edge.getLamport(), LLONG_MAX);
  EXPECT_EQ(edge.getSequenceNum(), INT_MAX);
  OperationId top(0, LLONG_MAX, 0, 0);
  // The remote 0 is smaller, so this takes the step-on branch, which has to wrap in the same way.
  top.syncLamport(0);
  EXPECT_EQ(top.getLamport(), LLONG_MIN);
}

TEST(OperationIdTest, TimestampFromAnIdMatchesItsBytes) {
  EXPECT_EQ(OperationId().toTimestamp(), Timestamp::minTimestamp());
  EXPECT_EQ(OperationId().toTimestamp().getEpoch(), -32768);

  // A Lamport value above the limit checks that toTimestamp() cuts it to 48 bits exactly as pack()
  // does.
  const OperationId id(-1, kLamportLimit + 5, 42, 0);
  const Timestamp timestamp = id.toTimestamp();
  Unpacker unpacker(id.pack());
  EXPECT_EQ(timestamp.getEpochLamport(), unpacker.readLong());
  EXPECT_EQ(timestamp.getClientNum(), 42);
  EXPECT_EQ(timestamp.getEpoch(), -1);
}

TEST(OperationIdTest, DamagedBytesAreRefused) {
  EXPECT_THROW(OperationId::createOperationId({}), DecodingException);
  // 0xa0 stands for an empty string in MessagePack, not an integer, so the first Long is refused.
  EXPECT_THROW(OperationId::createOperationId(bytes({0xa0, 0x01, 0x02})), DecodingException);
  tesslet_test::expectDamageRefusedCleanly(
      OperationId(2, 99, 3, -7).pack(),
      [](const std::vector<char>& input) { OperationId::createOperationId(input); });
}

// The fields are merged separately, so (5, 10) with (3, 12) gives (5, 12), a pair that neither
// side held.
TEST(CheckPointTest, UpdateTakesTheLargerOfEachField) {
  CheckPoint checkPoint(5, 10);
  checkPoint.updateCheckPoint(CheckPoint(3, 12));
  EXPECT_EQ(checkPoint, CheckPoint(5, 12));
  checkPoint.updateCheckPoint(CheckPoint(9, INT_MIN));
  EXPECT_EQ(checkPoint, CheckPoint(9, 12));
}

// The number in parentheses is the distance from INT_MIN, where sequences start: -1 is 2147483647
// steps on.
TEST(CheckPointTest, TextShowsTheSequenceSteps) {
  EXPECT_EQ(CheckPoint().toString(), "[ Lamport : 0, Seq : -2147483648(0) ]");
  EXPECT_EQ(CheckPoint(7, INT_MIN + 3).toString(), "[ Lamport : 7, Seq : -2147483645(3) ]");
  EXPECT_EQ(CheckPoint(1, -1).toString(), "[ Lamport : 1, Seq : -1(2147483647) ]");
}

TEST(CheckPointTest, BytesRoundTrip) {
  const CheckPoint checkPoint(300, INT_MIN + 4);
  // cd 01 2c is 300 and d2 80 00 00 04 is INT_MIN + 4.
  EXPECT_EQ(hex(checkPoint.pack()), "cd 01 2c d2 80 00 00 04");
  EXPECT_EQ(CheckPoint::unpack(checkPoint.pack()), checkPoint);
  EXPECT_EQ(CheckPoint::unpack(CheckPoint(LLONG_MIN, INT_MAX).pack()),
            CheckPoint(LLONG_MIN, INT_MAX));
  tesslet_test::expectDamageRefusedCleanly(
      checkPoint.pack(), [](const std::vector<char>& input) { CheckPoint::unpack(input); });
}

}  // namespace
}  // namespace tesslet
