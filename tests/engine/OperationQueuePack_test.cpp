// Sync units: the request flags of every state, the pack bytes with and
// without the key tail, reading back (operations only when first asked for),
// and the duplicate check against a check point, hostile check points
// included.
#include "engine/OperationQueuePack.h"

#include <gtest/gtest.h>
#include <tesslet/Config.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "core/Packer.h"
#include "engine/OperationDelete.h"
#include "engine/OperationError.h"
#include "support/DecoderChecks.h"
#include "support/LogCapture.h"

namespace tesslet {
namespace {

using tesslet_test::bytes;
using tesslet_test::hex;

// Key and value type; int literals would also fit the (value type, size) form.
TypeInfo mapType(int keyType, int valueType) {
  return TypeInfo(static_cast<std::int8_t>(keyType), static_cast<std::int8_t>(valueType));
}

// All sixteen bytes differ, so a swapped or reversed byte shows in the packed form:
// AttachedUnitWithoutOperationsBytes expects 08 down to 01, then 18 down to 11, which is each half
// lowest byte first.
const UUID kUuid(0x0102030405060708LL, 0x1112131415161718LL);

// The error code equals the sequence number, so codesOf can tell which operations are left in a
// queue and in what order.
std::shared_ptr<Operation> errorWithSeq(int seq) {
  auto operation = std::make_shared<OperationError>(seq);
  operation->setOperationId(OperationId(0, 20LL + seq, 2, seq));
  return operation;
}

OperationQueue queueOf(int count) {
  OperationQueue queue;
  for (int i = 0; i < count; ++i) queue.put(errorWithSeq(i));
  return queue;
}

// The key and type info are set whatever the flags are, so a test that reads back an empty key
// knows that pack() left them out. The epoch is the lowest 16-bit value, to exercise the sign and
// the full width.
OperationQueuePack unitOf(std::uint8_t flags, const CheckPoint& checkPoint, int operations = 0) {
  return OperationQueuePack(kUuid, "key", 5, -32768, queueOf(operations), checkPoint, mapType(5, 2),
                            flags);
}

// The cast is unchecked, so pass only queues that hold nothing but OperationError, as queueOf
// builds them.
std::vector<int> codesOf(const OperationQueue& queue) {
  std::vector<int> codes;
  for (const auto& operation : queue) {
    codes.push_back(std::static_pointer_cast<OperationError>(operation)->getCode());
  }
  return codes;
}

// Matches part of a line, so whatever the logger puts before or after the message does not matter.
bool containsLine(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

class OperationQueuePackTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so this is in place before the test body logs
  // anything.
  tesslet_test::LogCapture capture_;
};

TEST_F(OperationQueuePackTest, RequestFlagsByState) {
  const struct {
    ExtendedState state;
    std::optional<std::uint8_t> flags;
  } table[] = {
      {ExtendedState::ATTACHING, 0x02},
      {ExtendedState::LOCALLY_STORED, 0x01},
      {ExtendedState::LOCAL_DELETING, 0x09},
      {ExtendedState::ATTACHING_OR_CREATING, 0x03},
      {ExtendedState::ATTACHED, 0x00},
      {ExtendedState::DETACHING, 0x04},
      {ExtendedState::DELETING, 0x08},
      {ExtendedState::UNDEFINED, std::nullopt},
      {ExtendedState::KEY_CONFLICT, std::nullopt},
      {ExtendedState::MEMORY_ONLY, std::nullopt},
      {static_cast<ExtendedState>(99), std::nullopt},
  };
  for (const auto& row : table) {
    const auto flags = OperationQueuePack::requestFlags(row.state);
    ASSERT_EQ(flags, row.flags) << getStateAsString(row.state);
    // Tests whether flags are present, not whether they are zero: ATTACHED has 0x00 and still goes
    // through the byte check below, while states with nullopt have no unit to build.
    if (!flags) continue;
    // A unit built with them carries them through its bytes.
    const OperationQueuePack unit = unitOf(*flags, CheckPoint(3, INT_MIN + 1), 1);
    const OperationQueuePack back = OperationQueuePack::unpack(unit.pack());
    EXPECT_EQ(back.getFlags(), *flags);
    EXPECT_EQ(back.hasCreate(), (*flags & 0x01) != 0);
    EXPECT_EQ(back.hasAttach(), (*flags & 0x02) != 0);
    EXPECT_EQ(back.hasDetach(), (*flags & 0x04) != 0);
    EXPECT_EQ(back.hasDelete(), (*flags & 0x08) != 0);
    EXPECT_FALSE(back.hasSnapshot());
    EXPECT_FALSE(back.hasError());
    // Create and attach units name the datatype; the others do not.
    const bool named = (*flags & 0x03) != 0;
    // For example 0x09 has the create bit, so a LOCAL_DELETING unit carries the key, while 0x08
    // alone for DELETING reads back an empty key and a default TypeInfo.
    EXPECT_EQ(back.getKey(), named ? "key" : "") << getStateAsString(row.state);
    EXPECT_EQ(back.getTypeInfo(), named ? mapType(5, 2) : TypeInfo());
  }
}

TEST_F(OperationQueuePackTest, AttachedUnitWithoutOperationsBytes) {
  const OperationQueuePack unit = unitOf(0x00, CheckPoint(7, INT_MIN), 0);
  Packer expected;
  expected.writeByte(0);
  expected.writeUuid(kUuid);
  expected.writeByte(5);
  expected.writeShort(-32768);
  expected.writeLong(7);
  expected.writeInt(INT_MIN);
  expected.writeData({});
  EXPECT_EQ(hex(unit.pack()), hex(expected.finish()));
  // Literal bytes pin the format itself. The comparison above would still pass if Packer and
  // pack() changed together.
  EXPECT_EQ(hex(unit.pack()),
            "00 c4 10 08 07 06 05 04 03 02 01 18 17 16 15 14 13 12 11 05 d1 80 00 07 d2 80 00 00 "
            "00 a0");
}

TEST_F(OperationQueuePackTest, CreateUnitRoundTrips) {
  const OperationQueuePack unit = unitOf(0x01, CheckPoint(9, INT_MIN + 2), 2);
  const std::vector<char> packed = unit.pack();
  const OperationQueuePack back = OperationQueuePack::unpack(packed);
  EXPECT_EQ(back.getUuid(), kUuid);
  EXPECT_EQ(back.getType(), 5);
  EXPECT_EQ(back.getEpoch(), -32768);
  EXPECT_EQ(back.getCheckPoint(), CheckPoint(9, INT_MIN + 2));
  EXPECT_EQ(back.getKey(), "key");
  EXPECT_EQ(back.getTypeInfo(), mapType(5, 2));
  EXPECT_EQ(codesOf(back.getOperationQueue()), (std::vector<int>{0, 1}));
  // The operations have been decoded by now, so this covers packing after a read; packing before
  // any read is checked in the next test.
  EXPECT_EQ(back.pack(), packed);

  // The unit shares the operation objects of the queue it was built from.
  const OperationQueue source = queueOf(1);
  const OperationQueuePack shared(kUuid, "k", 1, 0, source, CheckPoint(), TypeInfo(), 0);
  EXPECT_EQ(shared.getOperationQueue().peek(), source.peek());
}

// Pack bytes whose operation queue bytes are `operations`, as they came.
std::vector<char> packWithOperationBytes(const std::vector<char>& operations) {
  // Writes the fields by hand so that the queue bytes can be invalid, which a real OperationQueue
  // could not supply. The order must stay that of pack(): flags, UUID, type, epoch, the two check
  // point numbers, operations, then the key tail.
  Packer packer;
  packer.writeByte(0x02);
  packer.writeUuid(kUuid);
  packer.writeByte(5);
  packer.writeShort(3);
  packer.writeLong(9);
  packer.writeInt(1);
  packer.writeData(operations);
  packer.writeString("key");
  packer.writeData(mapType(5, 2).pack());
  return packer.finish();
}

TEST_F(OperationQueuePackTest, OperationsAreReadWhenFirstAskedForAndFailThere) {
  // A record count of one, then a tag MessagePack never uses.
  const std::vector<char> packed = packWithOperationBytes(bytes({0x01, 0xc1, 0xc1}));
  // Must not throw although the operation bytes are bad: they are carried undecoded, and the other
  // fields stay readable.
  const OperationQueuePack unit = OperationQueuePack::unpack(packed);
  EXPECT_EQ(unit.getKey(), "key");
  EXPECT_EQ(unit.getCheckPoint(), CheckPoint(9, 1));
  EXPECT_EQ(hex(unit.pack()), hex(packed));  // written back as it came
  OperationQueuePack copy = unit;
  EXPECT_THROW(copy.getOperationQueue(), DecodingException);
  // A failed read must not be remembered as an empty queue, or the second ask would pass for a
  // unit without operations.
  EXPECT_THROW(copy.getOperationQueue(), DecodingException);  // every ask, alike
  EXPECT_THROW(unit.getOperationQueue(), DecodingException);

  // Good bytes: the copy and the original decode apart, each its own queue.
  const OperationQueuePack good = OperationQueuePack::unpack(
      packWithOperationBytes(queueOf(2).pack()));
  // Copied before either has decoded. If the two shared one decoded queue, the clear() below would
  // empty the original as well.
  OperationQueuePack taken = good;
  taken.getOperationQueue().clear();
  EXPECT_EQ(codesOf(good.getOperationQueue()), (std::vector<int>{0, 1}));
  EXPECT_TRUE(taken.getOperationQueue().empty());
}

TEST_F(OperationQueuePackTest, ReaderTakesATailWheneverOneFollows) {
  Packer packer;
  packer.writeByte(0x04);  // detach: no tail is written for it...
  packer.writeUuid(kUuid);
  packer.writeByte(1);
  packer.writeShort(0);
  packer.writeLong(0);
  packer.writeInt(0);
  packer.writeData({});
  packer.writeString("sent anyway");  // ...but one that follows is read
  packer.writeData(TypeInfo(9).pack());
  const OperationQueuePack back = OperationQueuePack::unpack(packer.finish());
  EXPECT_EQ(back.getKey(), "sent anyway");
  EXPECT_EQ(back.getTypeInfo(), TypeInfo(9));
}

TEST_F(OperationQueuePackTest, DuplicatesAtTheFrontAreDropped) {
  // The number of new operations is the Lamport gap less the sequence gap: (10 - 7) - (5 - 4) = 2.
  // Three arrived, so one is a duplicate and code 0 goes from the front.
  OperationQueuePack unit = unitOf(0x00, CheckPoint(10, INT_MIN + 5), 3);
  EXPECT_TRUE(unit.validateAndRemoveDuplicateOperations(1, "key", CheckPoint(7, INT_MIN + 4)));
  EXPECT_EQ(codesOf(unit.getOperationQueue()), (std::vector<int>{1, 2}));
}

TEST_F(OperationQueuePackTest, StaleUnitIsEmptied) {
  // An arrived Lamport value not above the current one settles it before any counting. The last
  // case shows why the order matters: (10 - 11) - (5 - 9) = 3 matches the three operations held,
  // so the count alone would keep them all.
  for (const CheckPoint& current :
       {CheckPoint(10, INT_MIN), CheckPoint(10, INT_MAX), CheckPoint(11, INT_MIN + 9)}) {
    OperationQueuePack unit = unitOf(0x00, CheckPoint(10, INT_MIN + 5), 3);
    EXPECT_TRUE(unit.validateAndRemoveDuplicateOperations(1, "key", current));
    EXPECT_TRUE(unit.getOperationQueue().empty());
  }
}

TEST_F(OperationQueuePackTest, TooFewOperationsAreRefused) {
  OperationQueuePack unit = unitOf(0x00, CheckPoint(9, INT_MIN), 1);
  // Expected is (9 - 7) - 0 = 2 but one arrived, so the duplicate count is -1: an operation is
  // missing. The unit is refused and its queue left as it was.
  EXPECT_FALSE(unit.validateAndRemoveDuplicateOperations(3, "key", CheckPoint(7, INT_MIN)));
  EXPECT_EQ(unit.getOperationQueue().size(), 1u);
  EXPECT_TRUE(containsLine(capture_.logLines(),
                           "[3] key : invalid number of operations are remaining. received : 1, "
                           "expected : 2, duplicate : -1"));
}

TEST_F(OperationQueuePackTest, ErrorUnitsHoldExactlyOneOperation) {
  OperationQueuePack two = unitOf(0x20, CheckPoint(9, INT_MIN), 2);
  // By count this unit would pass, with two expected and two held, so the refusal comes from the
  // error flag 0x20 alone.
  EXPECT_FALSE(two.validateAndRemoveDuplicateOperations(1, "key", CheckPoint(7, INT_MIN)));
  EXPECT_TRUE(containsLine(capture_.logLines(),
                           "[1] key : OpQueuePack marked as 'ER' must have only one operation"));

  OperationQueuePack one = unitOf(0x20, CheckPoint(1, INT_MIN), 1);
  // Lamport 1 against 7 would empty an ordinary unit; an error unit skips the check point
  // comparison and keeps its operation.
  EXPECT_TRUE(one.validateAndRemoveDuplicateOperations(1, "key", CheckPoint(7, INT_MIN)));
  EXPECT_EQ(one.getOperationQueue().size(), 1u);  // even though its check point is stale
}

TEST_F(OperationQueuePackTest, HostileCheckPointsDoNotOverflow) {
  const struct {
    CheckPoint arrived, current;
  } cases[] = {
      // Sequence gap of 2^32 - 1: expected far below zero.
      {CheckPoint(5, INT_MAX), CheckPoint(4, INT_MIN)},
      // Sequence gap of -(2^32 - 1): expected far above what arrived.
      {CheckPoint(5, INT_MIN), CheckPoint(4, INT_MAX)},
      // Lamport gap of nearly 2^64.
      {CheckPoint(LLONG_MAX, INT_MIN), CheckPoint(LLONG_MIN, INT_MAX)},
      {CheckPoint(LLONG_MAX, INT_MAX), CheckPoint(LLONG_MIN, INT_MIN)},
  };
  // Each arrived Lamport value is above the current one, so no case takes the stale path and all
  // reach the subtraction. The first expects 1 - (2^32 - 1) operations; the third expects 2^64 +
  // 2^32 - 2, which does not fit even an unsigned 64-bit integer. A wrapped result could look like
  // a plausible count.
  for (const auto& c : cases) {
    OperationQueuePack unit = unitOf(0x00, c.arrived, 2);
    EXPECT_FALSE(unit.validateAndRemoveDuplicateOperations(1, "key", c.current));
    EXPECT_EQ(unit.getOperationQueue().size(), 2u);
  }
}

TEST_F(OperationQueuePackTest, DamagedBytesAreRefusedCleanly) {
  Config::setLogLevel(static_cast<Config::LogLevel>(9));
  // The unit and then its operations, as the engine reads them.
  const auto decode = [](const std::vector<char>& input) {
    // Asking for the queue is needed: unpack() alone puts off decoding the operations, so damage
    // inside them would go unnoticed.
    OperationQueuePack::unpack(input).getOperationQueue();
  };
  tesslet_test::expectDamageRefusedCleanly(unitOf(0x03, CheckPoint(9, INT_MIN + 2), 2).pack(),
                                           decode);
  // Without create or attach flags there is no key tail, so here the input ends with the operation
  // bytes.
  tesslet_test::expectDamageRefusedCleanly(unitOf(0x00, CheckPoint(9, INT_MIN + 2), 1).pack(),
                                           decode);
}

}  // namespace
}  // namespace tesslet
