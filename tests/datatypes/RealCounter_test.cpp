// RealCounter: the delta rule in doubles (product or quotient first, then
// the subtraction), zero and NaN divisors, snapshot and operation bytes,
// text form and the factory's creator.
#include <tesslet/RealCounter.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "datatypes/OperationRealCounter.h"
#include "datatypes/RealCounterImpl.h"
#include "engine/DatatypeFactory.h"
#include "support/DecoderChecks.h"
#include "support/EngineFixture.h"

namespace tesslet {
namespace {

using tesslet_test::hex;

const UUID kUser(3, 4);

class RealCounterTest : public ::testing::Test {
 protected:
  // ATTACHED makes the writes below store an operation, which lastDelta then reads back.
  void SetUp() override { counter.impl()->setState(ExtendedState::ATTACHED); }
  // Call it after an accepted write: back() needs a stored operation, and the static cast does not
  // check that the last one is a real counter's.
  double lastDelta() const {
    const OperationList stored = counter.helper->storedOperations();
    return std::static_pointer_cast<OperationRealCounter>(stored.back())->getDelta();
  }
  tesslet_test::Replica<RealCounter> counter =
      tesslet_test::makeReplica<RealCounter>("r", 2, kUser);
  RealCounter& c() { return *counter.datatype; }
};

TEST_F(RealCounterTest, DeltasFollowTheRoundingOfTwoSteps) {
  c().increase(0.1);
  const double v = c().getValue();
  const double factor = 3.3;
  c().multiply(factor);
  // The product is rounded to a double before v is subtracted; computing (factor - 1) * v instead
  // could differ in the last bits.
  const double product = factor * v;
  EXPECT_EQ(lastDelta(), product - v);
  // The value is v plus the rounded delta, which need not be the product bit for bit, so the test
  // repeats the same steps.
  EXPECT_EQ(c().getValue(), v + (product - v));
  const double w = c().getValue();
  c().divide(0.7);
  const double quotient = w / 0.7;
  EXPECT_EQ(lastDelta(), quotient - w);
  c().decrease(1.5);
  EXPECT_EQ(lastDelta(), -1.5);
}

TEST_F(RealCounterTest, ZeroDivisorsThrowNaNDoesNot) {
  c().increase(2.0);
  EXPECT_THROW(c().divide(0.0), std::runtime_error);
  // -0.0 compares equal to 0.0, so it is refused the same way; the value stays 2.0 and the
  // increase remains the one stored operation.
  EXPECT_THROW(c().divide(-0.0), std::runtime_error);
  EXPECT_EQ(c().getValue(), 2.0);
  EXPECT_EQ(counter.helper->storedOperations().size(), 1u);
  // Starts as an error so that OK below must come from the call. NaN is not equal to zero, so it
  // divides, and value and delta both become NaN.
  Datatype::ErrorCode code = Datatype::DATABASE_ERROR;
  EXPECT_TRUE(std::isnan(c().divide(std::numeric_limits<double>::quiet_NaN(), code)));
  EXPECT_EQ(code, Datatype::OK);
  EXPECT_TRUE(std::isnan(lastDelta()));
}

TEST(RealCounter, BytesTextAndFactory) {
  // 2.5 is 0x4004000000000000 as a double, written high byte first after one marker byte; doSize
  // below counts 8, without that marker.
  EXPECT_EQ(hex(OperationRealCounter(2.5).doPack()), "cb 40 04 00 00 00 00 00 00");
  EXPECT_EQ(OperationRealCounter::create(OperationRealCounter(2.5).doPack())->getDelta(), 2.5);
  RealCounter counter("t", 2.5);
  EXPECT_EQ(counter.getImpl()->doToString("", false), "Value : 2.500000");
  RealCounter other("u");
  other.getImpl()->setSnapshot(counter.getImpl()->doPackSnapshot(), nullptr, false);
  EXPECT_EQ(other.getValue(), 2.5);
  tesslet_test::expectDamageRefusedCleanly(counter.getImpl()->doPackSnapshot(),
                                           [](const std::vector<char>& damaged) {
                                             RealCounter probe("p");
                                             probe.getImpl()->setSnapshot(damaged, nullptr, true);
                                           });
  OperationRealCounter operation(-0.25);
  operation.setOperationId(OperationId(1, 2, 3, 4));
  const auto again = Operation::createOperation(operation.pack());
  EXPECT_EQ(again->getTypeNum(), 21);
  EXPECT_STREQ(again->getName(), "RealCounterInc");
  EXPECT_EQ(again->doSize(), 8u);
  EXPECT_EQ(again->pack(), operation.pack());

  const TypeInfo none;
  auto made = std::dynamic_pointer_cast<RealCounter>(
      DatatypeFactory::getInstance().lookup(DatatypeType::REAL_COUNTER, none)("f", &none));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->getValue(), 0.0);
  EXPECT_EQ(made->getImpl()->getTypeAsString(), "RealCounter");
  EXPECT_EQ(made->getImpl()->getTypeNum(), 2);
}

}  // namespace
}  // namespace tesslet
