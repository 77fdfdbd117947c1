// Array: operation and snapshot bytes, index checks, the local write path's
// results and the content size, received single- and multi-slot writes
// (last writer wins per slot, cut at the array's end), snapshot restores,
// refused sizes, convergence of concurrent writes on two and three replicas
// (in every delivery order, and through the loopback service), the factory's
// nine creators and rebuilding, the text form, damaged bytes, and concurrent
// use.
#include <tesslet/Array.h>
#include <tesslet/Config.h>
#include <tesslet/TessletException.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "datatypes/ArrayImpl.h"
#include "datatypes/OperationArraySet.h"
#include "datatypes/OperationArraySets.h"
#include "engine/DatatypeFactory.h"
#include "support/DecoderChecks.h"
#include "support/EngineFixture.h"
#include "support/ReplicaScript.h"

namespace tesslet {
namespace {

using tesslet_test::bytes;
using tesslet_test::hex;

const UUID kUser(1, 2);
// The lowest value of a short, so kEpoch + 1 is a newer epoch that still fits.
constexpr short kEpoch = -32768;
// The bytes of one slot that was never written. A snapshot of two such slots is expected to be
// this text twice, with nothing before, between or after.
const char* const kUnwrittenSlot = "00 d3 80 00 00 00 00 00 00 00 d2 80 00 00 00";

// Goes through OperationId, as a local write's timestamp does, so expected and actual times are
// built alike. The sequence number is fixed at 0, and tests vary only lamport time, client number
// and epoch.
Timestamp at(long long lamport, int clientNum, short epoch = kEpoch) {
  return OperationId(epoch, lamport, clientNum, 0).toTimestamp();
}

// The cast is unchecked, so it relies on every BaseArray being backed by an ArrayImpl. Tests need
// it for setRemote() and getTimestamp(), which they reach through the implementation.
ArrayImpl* implOf(BaseArray& array) {
  return static_cast<ArrayImpl*>(array.getImpl());
}

// Adds up the sizes from the slots themselves, so that a content size which drifted away from the
// values shows as a difference.
long long sumOfSizes(const BaseArray& array) {
  long long sum = 0;
  array.forEach([&sum](const Value& value) { sum += value.size(); });
  return sum;
}

// An array of `size` slots with a fake helper, client number 3, owned by
// kUser (or not), ATTACHED.
struct Wired {
  std::shared_ptr<Array<Value>> array;
  // Kept beside the array so that a test can make storing fail and can look at the operations that
  // were stored.
  std::shared_ptr<tesslet_test::FakeDatatypeHelper> helper;
};

// With owner false the property is left out, and a local write then ends in NO_WRITE_PERMISSION.
// The state is set last, and a test that needs another one overrides it afterwards.
Wired wired(std::uint64_t size, bool owner = true) {
  Wired w{std::make_shared<Array<Value>>("a", size),
          std::make_shared<tesslet_test::FakeDatatypeHelper>(kUser)};
  DatatypeImpl* impl = w.array->getImpl();
  impl->updateClientNum(3);
  impl->setHelper(w.helper);
  if (owner) impl->setProperty(DatatypeProperty(kUser));
  impl->setState(ExtendedState::ATTACHED);
  return w;
}

// Applies a packed record through the engine, as a reply does.
void receive(BaseArray& array, const Operation& operation) {
  // Packing and decoding first means the array gets what the bytes carry, not the object the test
  // built. An index outside the slots therefore has to survive the encoding and be dealt with when
  // the write is applied.
  array.getImpl()->execute(Operation::createOperation(operation.pack()), nullptr);
}

// The operation id has lamport time 1 in every call, while the write carries its own timestamp. A
// test that expects at(99, 9) to win therefore also shows that the write's timestamp decides, not
// the id.
std::shared_ptr<Operation> stamped(std::shared_ptr<Operation> operation, int clientNum, int seq) {
  operation->setOperationId(OperationId(kEpoch, 1, clientNum, seq));
  return operation;
}

// ---- Bytes ------------------------------------------------------------------------

TEST(Array, OperationBodiesSizesAndRecords) {
  const OperationArraySet set(3, Value("a"), Timestamp(5, 1));
  EXPECT_EQ(hex(set.doPack()), "03 05 a1 61 05 01");
  EXPECT_EQ(set.doSize(), 17u);
  const OperationArraySets sets(8, {Value(1), Value("ab")}, Timestamp(5, 1));
  EXPECT_EQ(hex(sets.doPack()), "08 05 01 02 01 05 a2 61 62");
  // An empty list already counts 17, as the next check shows. The int adds 4 and "ab" adds 2,
  // which makes 23.
  EXPECT_EQ(sets.doSize(), 17u + 4 + 2);
  EXPECT_EQ(OperationArraySets(0, {}, Timestamp(5, 1)).doSize(), 17u);

  // The single write has index -1 on purpose: encoding and decoding do not check the range. The
  // multi-slot write includes a void value, so that one is carried through the record as well.
  for (const std::shared_ptr<Operation>& operation :
       {stamped(std::make_shared<OperationArraySet>(-1, Value(2.5), at(9, 4)), 4, 5),
        stamped(std::make_shared<OperationArraySets>(2, std::vector<Value>{Value(), Value(7LL)},
                                                     at(9, 4)),
                4, 6)}) {
    operation->setDatatypeState(ExtendedState::ATTACHED);
    const auto again = Operation::createOperation(operation->pack());
    EXPECT_EQ(again->getTypeNum(), operation->getTypeNum());
    EXPECT_STREQ(again->getName(), operation->getTypeNum() == 71 ? "ArraySet" : "ArraySets");
    EXPECT_TRUE(again->isNormal());
    EXPECT_FALSE(again->isCreate() || again->isSnapshot() || again->isError() || again->isRemove());
    EXPECT_EQ(again->doSize(), operation->doSize());
    // Equal bytes after a second packing cover the index, values and timestamp at once, without a
    // getter for each.
    EXPECT_EQ(again->pack(), operation->pack());
  }
  // create() reads only the body that doPack() wrote, whereas createOperation() above needs the
  // whole record from pack().
  auto read = OperationArraySets::create(sets.doPack());
  EXPECT_EQ(read->getStart(), 8);
  EXPECT_EQ(read->getValues(), (std::vector<Value>{Value(1), Value("ab")}));
  EXPECT_EQ(read->getTimestamp(), Timestamp(5, 1));
}

TEST(Array, UnwrittenAndWrittenSnapshotsRoundTrip) {
  Array<int> fresh("u", 2);
  const std::vector<char> unwritten = fresh.getImpl()->doPackSnapshot();
  // The snapshot is just the slots' pairs in order, without a count. That is why a restore can
  // meet more or fewer pairs than it has slots.
  EXPECT_EQ(hex(unwritten), std::string(kUnwrittenSlot) + " " + kUnwrittenSlot);
  Array<int> restored("r", 2);
  restored.getImpl()->setSnapshot(unwritten, nullptr, true);
  EXPECT_EQ(restored.getImpl()->doPackSnapshot(), unwritten);

  Array<Value> written("w", 3);
  implOf(written)->setRemote(0, Value("hello"), at(4, 2));
  implOf(written)->setRemote(2, Value(9), at(6, 1));
  const std::vector<char> snapshot = written.getImpl()->doPackSnapshot();
  Array<Value> other("o", 3);
  // Time 900 is far newer than anything in the snapshot. A received write would have to beat it,
  // but a restore replaces the slot regardless, so slot 1 must end up void.
  implOf(other)->setRemote(1, Value("newer, but replaced"), at(900, 9));
  other.getImpl()->setSnapshot(snapshot, nullptr, false);
  EXPECT_EQ(other.getImpl()->doPackSnapshot(), snapshot);
  EXPECT_EQ(other[0], Value("hello"));
  EXPECT_TRUE(other.get(1).isNull());
  EXPECT_EQ(implOf(other)->getTimestamp(2), at(6, 1));
  // "hello" counts 5 and the int 4. The void slot adds nothing, and the text that was replaced
  // must no longer be counted.
  EXPECT_EQ(other.getContentSize(), 5 + 4);
}

TEST(Array, SnapshotWithMoreOrFewerPairsThanSlots) {
  Array<Value> three("t", 3);
  // Slot i gets i + 1 letters, so the sizes are 1, 2 and 3 and each sum below shows which pairs
  // were applied.
  for (int i = 0; i < 3; ++i) implOf(three)->setRemote(i, Value(std::string(i + 1, 'x')), at(5, i));
  const std::vector<char> threePairs = three.getImpl()->doPackSnapshot();

  Array<Value> two("two", 2);
  two.getImpl()->setSnapshot(threePairs, nullptr, true);  // the third pair is not applied
  EXPECT_EQ(two[0], Value("x"));
  EXPECT_EQ(two[1], Value("xx"));
  // 1 + 2 for the two slots that exist; the three letters of the surplus pair must not be counted.
  EXPECT_EQ(two.getContentSize(), 3);

  Array<Value> four("four", 4);
  implOf(four)->setRemote(3, Value(1234567LL), at(2, 2));
  four.getImpl()->setSnapshot(threePairs, nullptr, true);
  EXPECT_EQ(four[2], Value("xxx"));
  EXPECT_EQ(four[3], Value(1234567LL));  // not reached by the bytes: kept
  // The three restored values count 6 and the kept 64-bit number in slot 3 counts 8, which makes
  // 14. A restore that started its sum from the bytes alone would lose the 8.
  EXPECT_EQ(four.getContentSize(), 1 + 2 + 3 + 8);
}

TEST(Array, DamagedBytesAreRefusedCleanly) {
  JsonObject object;
  object.insert("k", "v");
  Array<Value> array("s", 3);
  // The three slots hold an object, a negative int and a text, so the damage reaches differently
  // encoded values.
  implOf(array)->setRemote(0, Value(object), at(1234567, 8));
  implOf(array)->setRemote(1, Value(-70000), at(1234568, 8));
  implOf(array)->setRemote(2, Value("text"), at(99, 2));
  tesslet_test::expectDamageRefusedCleanly(array.getImpl()->doPackSnapshot(),
                                           [](const std::vector<char>& damaged) {
                                             // A new probe for each damaged input keeps one
                                             // restore from hiding the effect of the next. Its
                                             // size check runs only when setSnapshot() returns
                                             // normally, which covers damage that still decodes as
                                             // valid bytes.
                                             Array<Value> probe("p", 3);
                                             probe.getImpl()->setSnapshot(damaged, nullptr, true);
                                             EXPECT_EQ(probe.getContentSize(), sumOfSizes(probe));
                                           });
  const auto decode = [](const std::vector<char>& damaged) { Operation::createOperation(damaged); };
  tesslet_test::expectDamageRefusedCleanly(
      stamped(std::make_shared<OperationArraySet>(2, Value(object), at(1234567, 8)), 4, 5)->pack(),
      decode);
  tesslet_test::expectDamageRefusedCleanly(
      stamped(
          std::make_shared<OperationArraySets>(
              1, std::vector<Value>{Value("text"), Value(-70000), Value(object)}, at(1234567, 8)),
          4, 5)
          ->pack(),
      decode);

  const std::vector<char> before = array.getImpl()->doPackSnapshot();
  // A whole first pair, then a pair cut short: nothing changes.
  const std::vector<char> cut(before.begin(), before.end() - 3);
  EXPECT_THROW(array.getImpl()->setSnapshot(cut, nullptr, false), DecodingException);
  EXPECT_THROW(array.getImpl()->setSnapshot(bytes({0x0b, 0x01}), nullptr, false),
               TessletException);  // unknown value type code
  EXPECT_EQ(array.getImpl()->doPackSnapshot(), before);
}

// ---- Index checks and local writes -------------------------------------------------

enum class Access { SET, SET_MOVED, GET, BRACKETS };

struct IndexCase {
  const char* name;
  Access access;
  int index;
};

// GoogleTest finds this overload through the parameter's namespace and prints the name in failure
// messages. Without it the struct would be shown as raw bytes.
void PrintTo(const IndexCase& c, std::ostream* out) {
  *out << c.name;
}

class ArrayIndex : public ::testing::TestWithParam<IndexCase> {};

TEST_P(ArrayIndex, OutsideTheSlotsThrowsAndChangesNothing) {
  const IndexCase& c = GetParam();
  Wired w = wired(10);
  // The index has to be checked before an operation id is taken, so the id is remembered here and
  // compared after the error.
  const OperationId before = w.array->getImpl()->getOpId();
  // Starts with a value this call has no reason to produce, so the check after the catch can tell
  // that code was never assigned.
  Datatype::ErrorCode code = Datatype::DATABASE_ERROR;
  try {
    switch (c.access) {
      case Access::SET:
        w.array->set(c.index, Value(1), code);
        break;
      case Access::SET_MOVED:
        w.array->set(c.index, Value("moved"), code);
        break;
      case Access::GET:
        w.array->get(c.index);
        break;
      case Access::BRACKETS:
        (*w.array)[c.index];
        break;
    }
    // Reached only if the access returned normally. FAIL() then leaves the test at once, so the
    // checks below run only after the expected exception.
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    // The upper number is the size, 10, and not the last index, 9. The text is compared in full,
    // so a change of wording breaks this test.
    EXPECT_STREQ(e.what(), "Range: 0 ~ 10");
  }
  EXPECT_EQ(code, Datatype::DATABASE_ERROR);  // not set
  EXPECT_TRUE(w.helper->storedOperations().empty());
  EXPECT_EQ(w.array->getImpl()->getOpId(), before);
  EXPECT_EQ(w.array->getContentSize(), 0);
  // The lock was released as the error left: another thread can write.
  std::thread([&w] {
    // Another thread is needed because a lock that its owner may take again would let this thread
    // through even if it were still held. Here a held lock would make join() wait forever. Slot 9
    // is also the highest valid index.
    Datatype::ErrorCode code2;
    w.array->set(9, Value(true), code2);
    EXPECT_EQ(code2, Datatype::OK);
  }).join();
}

// 10 and -1 are the nearest indexes outside the ten slots. INT_MIN and INT_MAX catch a check whose
// arithmetic would overflow.
INSTANTIATE_TEST_SUITE_P(Range, ArrayIndex,
                         ::testing::Values(IndexCase{"SetAtSize", Access::SET, 10},
                                           IndexCase{"SetMinusOne", Access::SET, -1},
                                           IndexCase{"SetMovedIntMin", Access::SET_MOVED, INT_MIN},
                                           IndexCase{"GetAtSize", Access::GET, 10},
                                           IndexCase{"GetIntMax", Access::GET, INT_MAX},
                                           IndexCase{"BracketsMinusOne", Access::BRACKETS, -1}),
                         [](const ::testing::TestParamInfo<IndexCase>& info) {
                           // The name becomes part of the test's name, so it has to be unique
                           // within the suite and may hold only letters, digits and underscores.
                           return info.param.name;
                         });

// The size limit is a static setting shared by the whole process. These tests fix it to a known
// number and hand the previous one back, so their arithmetic does not depend on what ran before.
class ArrayWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be read before the limit is changed. TearDown() runs even when the assertion on the
    // next line fails, and it would otherwise set the limit to 0.
    limit_ = Config::getMaxDatatypeSize();
    ASSERT_TRUE(Config::setMaxDatatypeSize(kLimit));
  }
  void TearDown() override { Config::setMaxDatatypeSize(limit_); }

  static constexpr int kLimit = 2097152;

 private:
  int limit_ = 0;
};

TEST_F(ArrayWrite, ContentSizeLimitCountsEverySlot) {
  Wired w = wired(4);
  Datatype::ErrorCode code = Datatype::DATABASE_ERROR;
  // Fills slot 0 up to ten bytes below the limit, so the steps that follow can work right at the
  // edge with small values.
  w.array->set(0, Value(std::string(kLimit - 10, 'x')), code);
  ASSERT_EQ(code, Datatype::OK);
  EXPECT_EQ(w.array->getAvailableSpace(), 10);

  struct Step {
    int index;
    std::size_t length;
    Datatype::ErrorCode code;
    long long contentAfter;
  };
  // The steps build on each other and must keep their order. With L for the limit, 11 more bytes
  // on L - 10 give L + 1 and are refused, while 10 give L. Slot 1 then shrinks from 10 to 4,
  // leaving L - 6. Slot 0 grows from L - 10 to L - 4, a difference of 6, which gives L again.
  const Step steps[] = {
      {1, 11, Datatype::DATATYPE_SIZE_EXCEEDED, kLimit - 10},  // one byte over
      {1, 10, Datatype::OK, kLimit},                           // exactly the limit
      {2, 1, Datatype::DATATYPE_SIZE_EXCEEDED, kLimit},
      {1, 4, Datatype::OK, kLimit - 6},       // a smaller value frees space
      {0, kLimit - 4, Datatype::OK, kLimit},  // the replaced value is not counted
  };
  for (const Step& step : steps) {
    const Value value(std::string(step.length, 'y'));
    w.array->set(step.index, value, code);
    EXPECT_EQ(code, step.code) << step.index << " " << step.length;
    EXPECT_EQ(w.array->getContentSize(), step.contentAfter);
    // The new value differs from what the slot held before in each step, so equality proves the
    // write happened and inequality proves a refused one left the slot alone.
    EXPECT_EQ(w.array->get(step.index) == value, step.code == Datatype::OK);
  }
  EXPECT_EQ(w.array->getContentSize(), sumOfSizes(*w.array));
  // The first write and the three accepted steps are stored; the two refused ones must leave no
  // operation behind.
  EXPECT_EQ(w.helper->storedOperations().size(), 4u);
}

TEST_F(ArrayWrite, RefusalsLeaveTheSlot) {
  struct Case {
    const char* name;
    ExtendedState state;
    bool owner;
    bool failStore;
    Datatype::ErrorCode code;
  };
  const Case cases[] = {
      {"Undefined", ExtendedState::UNDEFINED, true, false, Datatype::NOT_APPLICABLE},
      {"NotOwner", ExtendedState::ATTACHED, false, false, Datatype::NO_WRITE_PERMISSION},
      {"StoreFails", ExtendedState::ATTACHED, true, true, Datatype::DATABASE_ERROR},
  };
  for (const Case& c : cases) {
    Wired w = wired(3, c.owner);
    // Fills the slot as a received write does, which needs no ownership and stores nothing, so it
    // works for every case before the state under test is set.
    implOf(*w.array)->setRemote(1, Value(5), at(2, 9));
    w.array->getImpl()->setState(c.state);
    // Only the last case lets the write reach the store and fail there. Slot, content size and
    // operation id must then look as if the write had never begun.
    w.helper->failStoreOperation(c.failStore);
    const OperationId before = w.array->getImpl()->getOpId();
    // Starts as OK, since each case expects an error: a code left unassigned would fail the check.
    Datatype::ErrorCode code = Datatype::OK;
    w.array->set(1, Value("ten bytes!"), code);
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(w.array->get(1), Value(5)) << c.name;
    EXPECT_EQ(implOf(*w.array)->getTimestamp(1), at(2, 9)) << c.name;
    // Still the 4 bytes of the int; the ten-byte text must not be counted.
    EXPECT_EQ(w.array->getContentSize(), 4) << c.name;
    EXPECT_EQ(w.array->getImpl()->getOpId(), before) << c.name;
  }
}

TEST_F(ArrayWrite, StoredWriteStampsSlotAndOperationAlike) {
  Wired w = wired(3);
  implOf(*w.array)->setRemote(2, Value(5), at(40, 9));  // a newer remote time does not block
  Datatype::ErrorCode code = Datatype::DATABASE_ERROR;
  w.array->set(2, Value("ten bytes!"), code);  // int (4) to a 10-byte string: +6
  ASSERT_EQ(code, Datatype::OK);
  EXPECT_EQ(w.array->getContentSize(), 10);
  const auto operation =
      std::dynamic_pointer_cast<OperationArraySet>(w.helper->storedOperations().back());
  ASSERT_TRUE(operation);
  EXPECT_EQ(operation->getIndex(), 2);
  EXPECT_EQ(operation->getValue(), Value("ten bytes!"));
  // Other replicas compare the time carried in the operation, while this replica compares the one
  // in its slot. If the two differed, replicas could pick different winners for the same slot and
  // never agree.
  EXPECT_EQ(operation->getTimestamp(), operation->getOperationId().toTimestamp());
  EXPECT_EQ(implOf(*w.array)->getTimestamp(2), operation->getTimestamp());
  EXPECT_EQ(w.helper->requireSyncCount(), 1);

  w.array->getImpl()->close();  // memory-only: applied, not stored
  w.array->set(0, Value(true), code);
  EXPECT_EQ(code, Datatype::OK);
  EXPECT_EQ(w.array->get(0), Value(true));
  // Still only the write made before close().
  EXPECT_EQ(w.helper->storedOperations().size(), 1u);
}

// ---- Received writes -------------------------------------------------------------------

struct ReceivedCase {
  const char* name;
  bool multi;
  // A single write outside the slots is ignored, and so is a multi-slot write whose start is
  // outside, even if later values would land inside. Start -1 with five values would cover slots 0
  // to 3, but none is taken.
  int index;  // the index, or the start
  int count;  // values of a multi-slot write
  // The epoch is compared first, then the lamport time, then the client number. Slot 9 holds (4,
  // 1), so (4, 2) wins there; slot 8 holds (6, 1), so (6, 0) loses, and an equal (6, 1) changes
  // nothing. With a newer epoch even (1, 1) wins.
  Timestamp timestamp;
  const char* taken;  // per slot: 'x' taken, '.' unchanged
};

void PrintTo(const ReceivedCase& c, std::ostream* out) {
  *out << c.name;
}

class ArrayReceived : public ::testing::TestWithParam<ReceivedCase> {};

// A 10-slot array whose slot 8 holds (6, 1) and slot 9 (4, 1); the others
// are unwritten.
TEST_P(ArrayReceived, EachSlotInsideTakesANewerWrite) {
  const ReceivedCase& c = GetParam();
  Array<Value> array("r", 10);
  ArrayImpl* impl = implOf(array);
  impl->setRemote(8, Value(1), at(6, 1));
  impl->setRemote(9, Value(2), at(4, 1));
  std::vector<Value> before;
  // Remembers every slot, so an untouched one can be compared with its real earlier value, whether
  // that was void or a number.
  array.forEach([&before](const Value& value) { before.push_back(value); });

  std::vector<Value> values;
  // Each value is one letter longer than the one before it, starting at three, so a value that
  // lands in the wrong slot is noticed.
  for (int k = 0; k < c.count; ++k) values.emplace_back(std::string(k + 3, 'v'));
  if (c.multi) {
    receive(array,
            *stamped(std::make_shared<OperationArraySets>(c.index, values, c.timestamp), 7, 1));
  } else {
    receive(array, *stamped(std::make_shared<OperationArraySet>(c.index, Value("new"), c.timestamp),
                            7, 1));
  }
  for (int slot = 0; slot < 10; ++slot) {
    const bool taken = c.taken[slot] == 'x';
    // The value list is indexed only for a taken slot, which lies at or after the start. For start
    // 8, slot 9 must hold values[1], a text of four letters.
    const Value expected = !taken    ? before[static_cast<std::size_t>(slot)]
                           : c.multi ? values[static_cast<std::size_t>(slot - c.index)]
                                     : Value("new");
    EXPECT_EQ(array[slot], expected) << "slot " << slot;
    if (taken) {
      EXPECT_EQ(impl->getTimestamp(slot), c.timestamp) << "slot " << slot;
    }
  }
  // Checked in every case, so neither ignored writes nor values cut off at the end may be counted.
  EXPECT_EQ(array.getContentSize(), sumOfSizes(array));
}

// In MultiEachSlotOnItsOwn the start is 7 and the time (5, 1): slot 7 is unwritten and takes its
// value, slot 8 holds the newer (6, 1) and refuses, slot 9 holds (4, 1) and takes. One refusal
// must not stop the rest. MultiStartIntMax would overflow an int if start and offset were added
// before the range check.
INSTANTIATE_TEST_SUITE_P(
    Lww, ArrayReceived,
    ::testing::Values(
        ReceivedCase{"SingleIntoUnwritten", false, 3, 0, at(1, 1), "...x......"},
        ReceivedCase{"SingleTieHigherClient", false, 9, 0, at(4, 2), ".........x"},
        ReceivedCase{"SingleTieLowerClient", false, 8, 0, at(6, 0), ".........."},
        ReceivedCase{"SingleEqual", false, 8, 0, at(6, 1), ".........."},
        ReceivedCase{"SingleAtSize", false, 10, 0, at(99, 9), ".........."},
        ReceivedCase{"SingleNegative", false, -1, 0, at(99, 9), ".........."},
        ReceivedCase{"SingleIntMin", false, INT_MIN, 0, at(99, 9), ".........."},
        ReceivedCase{"MultiCutAtTheEnd", true, 8, 5, at(99, 9), "........xx"},
        ReceivedCase{"MultiEachSlotOnItsOwn", true, 7, 3, at(5, 1), ".......x.x"},
        ReceivedCase{"MultiNegativeStart", true, -1, 5, at(99, 9), ".........."},
        ReceivedCase{"MultiIntMinStart", true, INT_MIN, 5, at(99, 9), ".........."},
        ReceivedCase{"MultiStartAtSize", true, 10, 2, at(99, 9), ".........."},
        ReceivedCase{"MultiStartIntMax", true, INT_MAX, 3, at(99, 9), ".........."},
        ReceivedCase{"MultiMoreValuesThanSlots", true, 0, 12, at(99, 9), "xxxxxxxxxx"},
        ReceivedCase{"MultiNoValues", true, 2, 0, at(99, 9), ".........."},
        ReceivedCase{"MultiNewerEpoch", true, 8, 2, at(1, 1, kEpoch + 1), "........xx"}),
    [](const ::testing::TestParamInfo<ReceivedCase>& info) { return info.param.name; });

TEST(Array, ReceivedWritesKeepTheContentSize) {
  Array<Value> array("c", 4);
  implOf(array)->setRemote(0, Value(1), at(1, 1));
  implOf(array)->setRemote(1, Value(2), at(1, 1));
  EXPECT_EQ(array.getContentSize(), 8);
  receive(array,
          *stamped(std::make_shared<OperationArraySet>(0, Value("ten bytes!"), at(2, 1)), 7, 1));
  // The int in slot 0 counted 4 and its replacement counts 10, so only the difference of 6 is
  // added.
  EXPECT_EQ(array.getContentSize(), 8 + 6);
  receive(array, *stamped(std::make_shared<OperationArraySets>(
                              1, std::vector<Value>{Value("ten bytes!"), Value(3LL)}, at(2, 1)),
                          7, 2));
  // One operation changes two slots: slot 1 goes from 4 to 10 bytes, and slot 2 from void to an
  // 8-byte number. That adds 14 and makes 28.
  EXPECT_EQ(array.getContentSize(), 8 + 6 + 6 + 8);
  EXPECT_EQ(array.getAvailableSpace(), Config::getMaxDatatypeSize() - array.getContentSize());
}

// ---- Sizes ---------------------------------------------------------------------------------

TEST(Array, SizesOutsideOneTo1024AreRefused) {
  // 1025 is the first size too large. 2^32 + 5 would become a valid 5 if it were cut to 32 bits,
  // so the check has to see all 64 bits.
  for (std::uint64_t size :
       std::vector<std::uint64_t>{0, 1025, 4096, (1ull << 32) + 5, UINT64_MAX}) {
    EXPECT_FALSE(BaseArray::isValidSize(size)) << size;
    EXPECT_THROW(Array<Value>("z", size), IllegalArgumentException) << size;
  }
  for (std::uint64_t size : std::vector<std::uint64_t>{1, 2, 1024}) {
    EXPECT_TRUE(BaseArray::isValidSize(size)) << size;
    EXPECT_EQ(Array<Value>("z", size).size(), size);
  }

  // The creator takes the size from the TypeInfo, which may come from a
  // stored row or a received unit.
  EXPECT_THROW(Array<int>::newInstance("n", nullptr), IllegalArgumentException);
  // Names a value type but holds no SIZE entry; a missing size is refused like a bad one and not
  // replaced by a default.
  const TypeInfo noSize(2);
  EXPECT_THROW(Array<int>::newInstance("n", &noSize), IllegalArgumentException);
  // SIZE is put in as a signed 32-bit number here, so negative sizes are possible and must be
  // refused as well.
  for (std::int32_t size : {-1, 0, 1025, INT32_MIN}) {
    TypeInfo typeInfo(2);
    typeInfo.put(TypeInfo::SIZE, size);
    EXPECT_THROW(Array<int>::newInstance("n", &typeInfo), IllegalArgumentException) << size;
    // The same sizes through the factory end in a different exception than from the creator
    // itself, so callers of createDatatype() have to expect this type.
    EXPECT_THROW(DatatypeFactory::getInstance().createDatatype(
                     1, 1, "n", UUID(1, 1), DatatypeType::ARRAY, typeInfo, ExtendedState::ATTACHED,
                     OperationId(), CheckPoint(), {}, {}),
                 UnregisteredDatatypeException)
        << size;
  }
}

// ---- Convergence ---------------------------------------------------------------------------

struct ConcurrentCase {
  const char* name;
  std::vector<std::shared_ptr<Operation>> writes;
  std::vector<const char*> expected;  // per slot; nullptr: void
};

void PrintTo(const ConcurrentCase& c, std::ostream* out) {
  *out << c.name;
}

// Leaves the operation id unset; the test gives each write its id just before packing it.
std::shared_ptr<Operation> setOp(int index, const char* value, const Timestamp& t) {
  return std::make_shared<OperationArraySet>(index, Value(value), t);
}

std::shared_ptr<Operation> setsOp(int start, std::vector<const char*> values, const Timestamp& t) {
  std::vector<Value> all(values.begin(), values.end());
  return std::make_shared<OperationArraySets>(start, std::move(all), t);
}

class ArrayConcurrent : public ::testing::TestWithParam<ConcurrentCase> {};

// Every replica receives the same concurrent writes as packed records, each
// in a different order; all end with the same slots, each slot holding the
// write of the highest timestamp that reached it.
TEST_P(ArrayConcurrent, EveryDeliveryOrderEndsEqual) {
  const ConcurrentCase& c = GetParam();
  std::vector<std::vector<char>> records;
  int seq = 0;
  for (const auto& write : c.writes) {
    // The ids differ in client and sequence number but share lamport time 1, so the winner has to
    // come from the timestamp inside each write.
    write->setOperationId(OperationId(kEpoch, 1, 10 + seq, seq + 1));
    ++seq;
    records.push_back(write->pack());
  }
  std::vector<std::size_t> order(records.size());
  // next_permutation() visits every order only when it starts from the ascending one. Two writes
  // give 2 rounds and three give 6.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<char> first;
  do {
    // A new replica for each order, so nothing from the previous round can influence the result.
    Array<Value> replica("c", c.expected.size());
    for (std::size_t i : order) {
      replica.getImpl()->execute(Operation::createOperation(records[i]), nullptr);
    }
    for (std::size_t slot = 0; slot < c.expected.size(); ++slot) {
      EXPECT_EQ(replica[static_cast<int>(slot)],
                c.expected[slot] ? Value(c.expected[slot]) : Value())
          << "slot " << slot;
    }
    const std::vector<char> snapshot = replica.getImpl()->doPackSnapshot();
    // Empty only in the first round, since a snapshot of these slots always has bytes. That
    // round's snapshot is the one all later orders are compared with.
    if (first.empty()) first = snapshot;
    // Goes further than the slot checks: the snapshot also holds the timestamps, and a difference
    // there would let a later write win on one replica and lose on another.
    EXPECT_EQ(snapshot, first);
    EXPECT_EQ(replica.getContentSize(), sumOfSizes(replica));
  } while (std::next_permutation(order.begin(), order.end()));
}

// In MultiCutOverlapping the first write covers only slots 3 and 4, as a5 and a6 fall off the end.
// There b3 and b4 win the tie at time 7 by the higher client number. c4 has client 3 but the older
// time 6, so it loses: the client number counts only between equal times.
INSTANTIATE_TEST_SUITE_P(
    Lww, ArrayConcurrent,
    ::testing::Values(ConcurrentCase{"TwoOnSlot3TieClientBreaks",
                                     {setOp(3, "one", at(5, 1)), setOp(3, "two", at(5, 2))},
                                     {nullptr, nullptr, nullptr, "two", nullptr}},
                      ConcurrentCase{"DifferentSlotsNeverInterfere",
                                     {setOp(0, "one", at(5, 1)), setOp(4, "two", at(3, 2)),
                                      setOp(2, "three", at(9, 3))},
                                     {"one", nullptr, "three", nullptr, "two"}},
                      ConcurrentCase{"MultiAgainstSingles",
                                     {setsOp(1, {"m1", "m2", "m3"}, at(6, 2)),
                                      setOp(2, "s", at(6, 3)), setOp(3, "old", at(5, 9))},
                                     {nullptr, "m1", "s", "m3", nullptr}},
                      ConcurrentCase{
                          "MultiCutOverlapping",
                          {setsOp(3, {"a3", "a4", "a5", "a6"}, at(7, 1)),
                           setsOp(2, {"b2", "b3", "b4"}, at(7, 2)), setOp(4, "c4", at(6, 3))},
                          {nullptr, nullptr, "b2", "b3", "b4"}}),
    [](const ::testing::TestParamInfo<ConcurrentCase>& info) { return info.param.name; });

struct ScriptCase {
  const char* name;
  int replicas;
  // In "A3" the replica A writes slot 3; the text after the letter reaches the callback as its
  // slot argument.
  const char* script;  // a write token is the replica's letter and a slot
};

void PrintTo(const ScriptCase& c, std::ostream* out) {
  *out << c.name;
}

class ArraySync : public ::testing::TestWithParam<ScriptCase> {};

// Live replicas write and sync through the loopback service; they end
// equal, each slot with the value of the highest timestamp among the writes
// made to it.
TEST_P(ArraySync, ReplicasConverge) {
  const ScriptCase& c = GetParam();
  // Static, so the lambda below can pass it on to make_shared(), which takes it by reference,
  // without capturing it.
  static constexpr int kSlots = 5;
  tesslet_test::ReplicaScript<Array<std::string>> replicas(
      c.replicas, [] { return std::make_shared<Array<std::string>>("shared", kSlots); });
  replicas.attachAll();
  replicas.run(c.script, [](Array<std::string>& array, int who, const std::string& slot, int n) {
    Datatype::ErrorCode code = Datatype::DATABASE_ERROR;
    // The replica's letter and the write number form the value, for example "B4" for replica 1 and
    // number 4, so a mismatch shows whose write was kept.
    array.set(std::stoi(slot),
              Value(std::string(1, static_cast<char>('A' + who)) + std::to_string(n)), code);
    ASSERT_EQ(code, Datatype::OK);
  });
  // Has to come before the comparison: until then a replica may still lack writes the others have
  // made.
  replicas.settle();

  // The expected result is worked out from the stored operations and not from any replica's slots,
  // so replicas that agree on a wrong value still fail.
  std::map<int, std::shared_ptr<OperationArraySet>> newest;
  for (const auto& operation : replicas.allStored()) {
    auto set = std::dynamic_pointer_cast<OperationArraySet>(operation);
    if (!set) continue;
    // A reference into the map: the first write to a slot creates a null entry here, which the
    // next line then fills. Slots without a write get no entry and are expected to be void.
    auto& held = newest[set->getIndex()];
    if (!held || held->getTimestamp().compareTo(set->getTimestamp()) < 0) held = set;
  }
  for (int i = 0; i < replicas.size(); ++i) {
    for (int slot = 0; slot < kSlots; ++slot) {
      const auto found = newest.find(slot);
      EXPECT_EQ(replicas[i][slot], found == newest.end() ? Value() : found->second->getValue())
          << "replica " << i << " slot " << slot;
    }
    // Equal slots are not enough; the snapshots must match byte for byte, timestamps included.
    EXPECT_EQ(replicas[i].getImpl()->doPackSnapshot(), replicas[0].getImpl()->doPackSnapshot());
    EXPECT_EQ(replicas[i].getContentSize(), sumOfSizes(replicas[i]));
  }
}

// The first two scripts make the same writes and differ only in the order of their last two
// tokens, so the replicas have to agree whichever comes first.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ArraySync,
    ::testing::Values(ScriptCase{"TwoSameSlotConcurrent", 2, "A3 B3 a b"},
                      ScriptCase{"TwoSameSlotOtherOrder", 2, "A3 B3 b a"},
                      ScriptCase{"TwoCausalOverwrite", 2, "B3 b a A3 a b"},
                      ScriptCase{"TwoDifferentSlots", 2, "A0 B4 A1 b a"},
                      ScriptCase{"ThreeSameSlot", 3, "C2 B2 A2 c a b"},
                      ScriptCase{"ThreeMixed", 3, "A0 A1 B1 C1 C0 b c a B0 b A4 C4 c a"}),
    [](const ::testing::TestParamInfo<ScriptCase>& info) { return info.param.name; });

// ---- Factory, rebuilding, text ---------------------------------------------------------------

TEST(Array, FactoryMakesNineTypedArraysOfAnySize) {
  const DatatypeFactory& factory = DatatypeFactory::getInstance();
  const std::vector<std::pair<std::int8_t, const char*>> kinds = {
      {9, "Array<Value>"},     {1, "Array<bool>"},   {2, "Array<int>"},
      {3, "Array<int64_t>"},   {4, "Array<double>"}, {5, "Array<std::string>"},
      {6, "Array<ByteArray>"}, {7, "Array<Time>"},   {8, "Array<JsonObject>"}};
  std::vector<std::shared_ptr<Datatype>> made;
  std::uint64_t size = 1;
  for (const auto& [code, name] : kinds) {
    const TypeInfo typeInfo(code, size);
    // The key combines the datatype in the top byte with the value type code above the lowest
    // byte: code 9 gives 0x04000900. The size is no part of it, so one creator serves all sizes.
    EXPECT_EQ(toLookupValue(DatatypeType::ARRAY, typeInfo), 0x04000000 | (code << 8));
    std::shared_ptr<Datatype> datatype =
        factory.lookup(DatatypeType::ARRAY, typeInfo)("f", &typeInfo);
    auto array = std::dynamic_pointer_cast<BaseArray>(datatype);
    ASSERT_TRUE(array) << name;
    EXPECT_EQ(array->size(), size);
    // The array must hand out the same shared pointer its creator returned, not a second owner of
    // the same object.
    EXPECT_EQ(array->getSharedPtr(), datatype);
    EXPECT_EQ(implOf(*array)->getValueType(), code);
    EXPECT_EQ(datatype->getImpl()->getTypeNum(), BaseArray::TYPE_NUM);
    EXPECT_EQ(datatype->getImpl()->getTypeInfo(), typeInfo);
    made.push_back(datatype);
    // Gives a different valid size for each kind: 1, 4, 13, 40, 121, 364, 69, 208, 625. The
    // remainder is at most 1023, so the result stays within 1 to 1024.
    size = size * 3 % 1024 + 1;
  }
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(made[i]->getImpl()->getTypeAsString(), kinds[i].second);
  }
  // Index 8 is the last entry of kinds, so the order of that list matters here.
  EXPECT_TRUE(std::dynamic_pointer_cast<Array<JsonObject>>(made[8]));
}

TEST(Array, RebuiltFromItsStoredFormAndText) {
  Array<Value> original("x", 3);
  implOf(original)->setRemote(1, Value(7), at(12, 5));
  implOf(original)->setRemote(2, Value("x"), at(13, 5));
  // Code 9 is the one for Array<Value>, which the cast below depends on; the size must match the
  // number of pairs in the snapshot.
  const TypeInfo typeInfo(9, std::uint64_t{3});
  auto rebuilt =
      std::dynamic_pointer_cast<Array<Value>>(DatatypeFactory::getInstance().createDatatype(
          4, 5, "x", UUID(3, 4), DatatypeType::ARRAY, typeInfo, ExtendedState::ATTACHED,
          OperationId(kEpoch, 13, 5, 2), CheckPoint(13, 2), original.getImpl()->doPackSnapshot(),
          DatatypeProperty(kUser).pack()));
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->getImpl()->doPackSnapshot(), original.getImpl()->doPackSnapshot());
  // The int counts 4 and "x" counts 1, so the size is worked out again from the restored values.
  EXPECT_EQ(rebuilt->getContentSize(), 5);
  EXPECT_EQ(implOf(*rebuilt)->getTimestamp(2), at(13, 5));

  EXPECT_EQ(rebuilt->getImpl()->doToString("  ", false), "Size : 3");
  // The indent is put before each entry line and the closing bracket, but not before "Size", which
  // is left to the caller.
  EXPECT_EQ(rebuilt->getImpl()->doToString("  ", true),
            "Size : 3\n  Entries : [  \t[0] (void)\n  \t[1] 7\n  \t[2] x\n  ]");
  EXPECT_NE(rebuilt->toString().find("\tType : Array<Value>\n"), std::string::npos);
}

TEST(Array, ConcurrentWritersAndReaders) {
  auto array = std::make_shared<Array<Value>>("c", 8);
  array->getImpl()->close();  // memory-only: every write is applied
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&array, t] {
      Datatype::ErrorCode code;
      for (int i = 0; i < 300; ++i) {
        // The threads start two slots apart and each walks over all eight, so they keep meeting on
        // the same slots. The texts have 0 to 6 letters, so the content size goes up and down.
        array->set((t * 2 + i) % 8, Value(std::string(static_cast<std::size_t>(i % 7), 'q')), code);
        long long sum = 0;
        array->forEach([&sum](const Value& value) { sum += value.size(); });
        // No slot ever holds more than 6 bytes, as the ints written below count 4, so a sum above
        // 48 would mean a value was read while it was being changed.
        EXPECT_LE(sum, 6 * 8);
        // These results are not checked, since they may change at once; the calls are here to run
        // against the writers.
        array->getContentSize();
        array->getAvailableSpace();
        array->toString();
        // Mixes received writes with the local ones on the same slots, so both write paths have to
        // keep the slot and the content size in step under one another's pressure.
        implOf(*array)->setRemote(i % 8, Value(i), at(i, t));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Valid only after all threads have joined. An update lost between two writers would leave the
  // content size different from the sum of the slots for good.
  EXPECT_EQ(array->getContentSize(), sumOfSizes(*array));
}

}  // namespace
}  // namespace tesslet
