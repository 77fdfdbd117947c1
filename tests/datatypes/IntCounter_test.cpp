// IntCounter: the delta rule of each write with wrap-around, division
// refusals, snapshot and operation bytes, the text form, the factory's
// creator and rebuilding, damaged bytes, and concurrent writers.
#include <tesslet/IntCounter.h>

#include <gtest/gtest.h>

#include <climits>
#include <thread>
#include <vector>

#include "datatypes/IntCounterImpl.h"
#include "datatypes/OperationIntCounter.h"
#include "engine/DatatypeFactory.h"
#include "support/DecoderChecks.h"
#include "support/EngineFixture.h"

namespace tesslet {
namespace {

using tesslet_test::bytes;
using tesslet_test::hex;

const UUID kUser(1, 2);

enum class Method { INCREASE, DECREASE, MULTIPLY, DIVIDE };

// One write and its expected outcome. In every case result equals start plus delta in wrapping
// 32-bit arithmetic, because multiply and divide are also stored as the difference they make.
struct WriteCase {
  const char* name;
  int start;
  Method method;
  int argument;
  int delta;   // stored with the operation
  int result;  // the value afterwards
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name on failure
// instead of the raw bytes of the struct.
void PrintTo(const WriteCase& c, std::ostream* out) {
  *out << c.name;
}

class IntCounterWrite : public ::testing::TestWithParam<WriteCase> {};

// Runs one write on a counter wired by hand to a fake helper, then compares three things: the
// returned value, the value read back, and the delta in the operation that the helper received.
TEST_P(IntCounterWrite, StoresTheDeltaAndWraps) {
  const WriteCase& c = GetParam();
  auto counter = std::make_shared<IntCounter>("k", c.start);
  auto helper = std::make_shared<tesslet_test::FakeDatatypeHelper>(kUser);
  DatatypeImpl* impl = counter->getImpl();
  impl->setHelper(helper);
  impl->setProperty(DatatypeProperty(kUser));
  // Writes need this state here: RefusedWritesReturnTheUnchangedValue leaves it out and gets
  // NOT_APPLICABLE with nothing changed.
  impl->setState(ExtendedState::ATTACHED);

  // Starts as an error so that the later check for OK proves the write itself set the code.
  Datatype::ErrorCode code = Datatype::DATABASE_ERROR;
  int value = 0;
  switch (c.method) {
    case Method::INCREASE:
      value = counter->increase(c.argument, code);
      break;
    case Method::DECREASE:
      value = counter->decrease(c.argument, code);
      break;
    case Method::MULTIPLY:
      value = counter->multiply(c.argument, code);
      break;
    case Method::DIVIDE:
      value = counter->divide(c.argument, code);
      break;
  }
  EXPECT_EQ(code, Datatype::OK);
  EXPECT_EQ(value, c.result);
  EXPECT_EQ(counter->getValue(), c.result);
  const OperationList stored = helper->storedOperations();
  // Exactly one operation is expected even when the delta is 0, as in IncreaseZero and
  // MultiplyOne, so a write without effect on the value is still stored. The assertion also guards
  // the call to front() below.
  ASSERT_EQ(stored.size(), 1u);
  auto operation = std::dynamic_pointer_cast<OperationIntCounter>(stored.front());
  ASSERT_TRUE(operation);
  EXPECT_EQ(operation->getDelta(), c.delta);
}

// Division truncates toward zero: 7 / 2 is 3, so the delta is 3 - 7 = -4, while -7 / 2 is -3 and
// gives +4. 65536 * 65536 wraps to 0, so its delta is -65536. INT_MIN / -1 does not fit an int and
// is undefined in plain C++; the counter must yield INT_MIN with delta 0. Negating INT_MIN wraps
// to INT_MIN again, which added to itself wraps to 0. The case names become test names, so they
// must be unique and contain only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Deltas, IntCounterWrite,
    ::testing::Values(WriteCase{"IncreaseZero", 4, Method::INCREASE, 0, 0, 4},
                      WriteCase{"MultiplyOne", 4, Method::MULTIPLY, 1, 0, 4},
                      WriteCase{"IncreaseWraps", INT_MAX, Method::INCREASE, 1, 1, INT_MIN},
                      WriteCase{"DecreaseMinWraps", INT_MIN, Method::DECREASE, INT_MIN, INT_MIN, 0},
                      WriteCase{"DividePositive", 7, Method::DIVIDE, 2, -4, 3},
                      WriteCase{"DivideNegative", -7, Method::DIVIDE, 2, 4, -3},
                      WriteCase{"DivideMinByMinusOne", INT_MIN, Method::DIVIDE, -1, 0, INT_MIN},
                      WriteCase{"DivideByMinusOne", 9, Method::DIVIDE, -1, -18, -9},
                      WriteCase{"MultiplyZero", 5, Method::MULTIPLY, 0, -5, 0},
                      WriteCase{"MultiplyWraps", 65536, Method::MULTIPLY, 65536, -65536, 0},
                      WriteCase{"MultiplyNegative", 3, Method::MULTIPLY, -2, -9, -6}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

TEST(IntCounter, DivideByZeroThrowsAndChangesNothing) {
  tesslet_test::Replica<IntCounter> counter = tesslet_test::makeReplica<IntCounter>("d", 3, kUser);
  counter.impl()->setState(ExtendedState::ATTACHED);
  // Gives the counter a nonzero value and one stored operation, so the checks at the end can tell
  // an untouched counter from a reset one.
  counter.datatype->increase(6);
  try {
    counter.datatype->divide(0);
    // Reached only if divide returns normally; FAIL records the failure and leaves the test
    // function.
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Attempted to divide by zero.");
  }
  EXPECT_EQ(counter.datatype->getValue(), 6);
  // The one operation is the increase, so the refused division stored nothing.
  EXPECT_EQ(counter.helper->storedOperations().size(), 1u);
}

TEST(IntCounter, RefusedWritesReturnTheUnchangedValue) {
  tesslet_test::Replica<IntCounter> counter = tesslet_test::makeReplica<IntCounter>("r", 3, kUser);
  Datatype::ErrorCode code = Datatype::OK;
  // Tries each of the four writes once while the counter is not attached. All must report the
  // refusal through the code and return the current value, 0.
  for (int i = 0; i < 4; ++i) {
    const int value = i == 0   ? counter.datatype->increase(2, code)
                      : i == 1 ? counter.datatype->decrease(2, code)
                      : i == 2 ? counter.datatype->multiply(2, code)
                               : counter.datatype->divide(2, code);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(code, Datatype::NOT_APPLICABLE);
  }
  counter.datatype->increase(9);  // the code-less form drops the code
  EXPECT_EQ(counter.datatype->getValue(), 0);
}

TEST(IntCounter, SnapshotAndBodyBytes) {
  IntCounter counter("s", 300);
  const std::vector<char> snapshot = counter.getImpl()->doPackSnapshot();
  // 300 is 0x012c, which MessagePack writes as cd and two bytes. The operation body below uses the
  // same compact form, where -4 fits in the single byte fc.
  EXPECT_EQ(hex(snapshot), "cd 01 2c");
  IntCounter other("t");
  other.getImpl()->setSnapshot(snapshot, nullptr, true);
  EXPECT_EQ(other.getValue(), 300);
  EXPECT_EQ(hex(OperationIntCounter(-4).doPack()), "fc");
  EXPECT_EQ(OperationIntCounter::create(bytes({0xfc}))->getDelta(), -4);

  // -123456 does not fit 16 bits, so its packed form takes five bytes, a marker and four of data.
  // doSize still reports 4, so it is not the packed length.
  OperationIntCounter operation(-123456);
  operation.setOperationId(OperationId(3, 10, 4, 5));
  operation.setDatatypeState(ExtendedState::ATTACHED);
  // Rebuilds from the full record, so the factory has to pick the class from the bytes alone; the
  // static cast at the end relies on the type number and name checked before it.
  const auto again = Operation::createOperation(operation.pack());
  EXPECT_EQ(again->getTypeNum(), 11);
  EXPECT_STREQ(again->getName(), "IntCounterInc");
  EXPECT_TRUE(again->isNormal());
  EXPECT_EQ(again->doSize(), 4u);
  EXPECT_EQ(again->pack(), operation.pack());
  EXPECT_EQ(std::static_pointer_cast<OperationIntCounter>(again)->getDelta(), -123456);
}

TEST(IntCounter, DamagedBytesAreRefusedCleanly) {
  IntCounter counter("s", -70000);
  tesslet_test::expectDamageRefusedCleanly(counter.getImpl()->doPackSnapshot(),
                                           [](const std::vector<char>& damaged) {
                                             // A new counter for each damaged input, so no attempt
                                             // starts from what an earlier one left behind.
                                             IntCounter probe("p");
                                             probe.getImpl()->setSnapshot(damaged, nullptr, true);
                                           });
  OperationIntCounter operation(-70000);
  operation.setOperationId(OperationId(3, 10, 4, 5));
  tesslet_test::expectDamageRefusedCleanly(operation.pack(), [](const std::vector<char>& damaged) {
    Operation::createOperation(damaged);
  });
  // cb announces a 64-bit float but no data follows. The refusal must come before the counter is
  // touched, so the old value is still there afterwards.
  EXPECT_THROW(counter.getImpl()->setSnapshot(bytes({0xcb}), nullptr, false), DecodingException);
  EXPECT_EQ(counter.getValue(), -70000);
}

TEST(IntCounter, FactoryMakesAndRebuildsCounters) {
  const DatatypeFactory& factory = DatatypeFactory::getInstance();
  const TypeInfo none;
  // lookup returns a creator, which is called at once with the key and the type info.
  std::shared_ptr<Datatype> made = factory.lookup(DatatypeType::INT_COUNTER, none)("f", &none);
  auto counter = std::dynamic_pointer_cast<IntCounter>(made);
  ASSERT_TRUE(counter);
  EXPECT_EQ(counter->getValue(), 0);
  // The counter must hand out the same shared owner that the creator returned, not a second one
  // for the same object.
  EXPECT_EQ(counter->getSharedPtr(), made);
  EXPECT_EQ(counter->getState(), DatatypeState::UNDEFINED);

  DatatypeProperty property(kUser);
  property.setPublicAccess(Permission::READ, Timestamp::minTimestamp());
  const UUID uuid(77, 88);
  // Rebuilds a counter from its separate parts, each with a distinct value so that swapped
  // arguments show up. The snapshot comes from a counter with key "x", yet the result has key "g":
  // the snapshot carries only the value.
  auto rebuilt = std::dynamic_pointer_cast<IntCounter>(factory.createDatatype(
      12, 5, "g", uuid, DatatypeType::INT_COUNTER, none, ExtendedState::ATTACHED,
      OperationId(-32767, 40, 5, INT_MIN + 3), CheckPoint(30, INT_MIN + 2),
      IntCounter("x", 41).getImpl()->doPackSnapshot(), property.pack()));
  ASSERT_TRUE(rebuilt);
  DatatypeImpl* impl = rebuilt->getImpl();
  EXPECT_EQ(rebuilt->getValue(), 41);
  EXPECT_EQ(impl->getDatatypeId(), 12);
  EXPECT_EQ(impl->getClientNum(), 5);
  EXPECT_EQ(impl->getUuid(), uuid);
  EXPECT_EQ(impl->getOpId(), OperationId(-32767, 40, 5, INT_MIN + 3));
  EXPECT_EQ(impl->getCheckPoint(), CheckPoint(30, INT_MIN + 2));
  EXPECT_EQ(rebuilt->getState(), DatatypeState::ATTACHED);
  EXPECT_EQ(rebuilt->getPublicAccess(), Permission::READ);
  EXPECT_EQ(rebuilt->getKey(), "g");
}

TEST(IntCounter, ConcurrentWritersAndReadersAddUp) {
  auto counter = std::static_pointer_cast<IntCounter>(IntCounter::newInstance("c", nullptr));
  counter->getImpl()->close();  // memory-only: every write is applied
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The counter is
    // captured by reference, which holds because all threads are joined before it goes out of
    // scope.
    threads.emplace_back([&counter, t] {
      for (int i = 0; i < 500; ++i) {
        if (t % 2 == 0) {
          counter->increase(1);
        } else {
          // The results are dropped; the reads are there to run between and during the writes of
          // other threads.
          counter->getValue();
          counter->increase(2);
          counter->toString();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Threads 0 and 2 add 500 each, threads 1 and 3 add 1000 each, 3000 in total; a lost update
  // would leave less.
  EXPECT_EQ(counter->getValue(), 2 * 500 + 2 * 1000);
}

}  // namespace
}  // namespace tesslet
