// getInstance and getReplayer of every datatype class through a real client:
// the empty client handle, array sizes at and past their bounds, the typed
// class each asks the factory for (the Time-valued map among them), the same
// key asked for again with the same or other arguments, key types no map
// class exists for, and replayers over stored datatypes.
#include <gtest/gtest.h>

#include <tesslet/Array.h>
#include <tesslet/IntCounter.h>
#include <tesslet/List.h>
#include <tesslet/Map.h>
#include <tesslet/RealCounter.h>
#include <tesslet/TessletException.h>
#include <tesslet/Variable.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/DatatypeImpl.h"
#include "support/ClientFixture.h"

namespace tesslet {
namespace {

// Type codes as the calls below pass them. A key code and a value code together pick the map
// class: kString with kInt gives Map<std::string, int>, while kBool as a key has no class.
constexpr std::int8_t kInt = 2;
constexpr std::int8_t kString = 5;
constexpr std::int8_t kTime = 7;
constexpr std::int8_t kBool = 1;

class DatatypeAccessTest : public tesslet_test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    c_ = client("access");
  }
  void TearDown() override {
    // The handle is given up before the base class tears down, so the fixture does not keep the
    // client alive past that point.
    c_.reset();
    ClientFixture::TearDown();
  }
  std::shared_ptr<TessletClient> c_;
};

TEST_F(DatatypeAccessTest, EveryClassRefusesAnEmptyClient) {
  const std::shared_ptr<TessletClient> none;
  Datatype::ErrorCode code = Datatype::OK;
  // The getInstance call is evaluated as the argument, before this body runs, so code already
  // holds that call's result. It is set back to OK afterwards, so that each class has to report
  // INVALID_ARGUMENT itself and cannot pass on its predecessor's.
  const auto refused = [&](const std::shared_ptr<Datatype>& datatype) {
    const bool ok = !datatype && code == Datatype::INVALID_ARGUMENT;
    code = Datatype::OK;
    return ok;
  };
  EXPECT_TRUE(refused(IntCounter::getInstance(none, "k", code)));
  EXPECT_TRUE(refused(RealCounter::getInstance(none, "k", code)));
  EXPECT_TRUE(refused(BaseMap::getInstance(none, "k", kString, kInt, code)));
  EXPECT_TRUE(refused(BaseList::getInstance(none, "k", kInt, code)));
  EXPECT_TRUE(refused(BaseVariable::getInstance(none, "k", kInt, code)));
  EXPECT_TRUE(refused(BaseArray::getInstance(none, "k", kInt, 4, code)));
  // Replayers take no error code; a null pointer is the whole answer.
  EXPECT_FALSE(IntCounter::getReplayer(none, "k"));
  EXPECT_FALSE(RealCounter::getReplayer(none, "k"));
  EXPECT_FALSE(BaseMap::getReplayer(none, "k", kString, kInt));
  EXPECT_FALSE(BaseList::getReplayer(none, "k", kInt));
  EXPECT_FALSE(BaseVariable::getReplayer(none, "k", kInt));
  EXPECT_FALSE(BaseArray::getReplayer(none, "k", kInt, 4));
}

TEST_F(DatatypeAccessTest, EachClassGivesItsTypedDatatype) {
  Datatype::ErrorCode code = Datatype::OK;
  EXPECT_TRUE(IntCounter::getInstance(c_, "int", code));
  EXPECT_TRUE(RealCounter::getInstance(c_, "real", code));
  using StringIntMap = Map<std::string, int>;
  using StringStringMap = Map<std::string, std::string>;
  // The factory returns a base pointer, so the dynamic casts check the class that was really built
  // and not just that something came back.
  EXPECT_TRUE(
      std::dynamic_pointer_cast<StringIntMap>(BaseMap::getInstance(c_, "map", kString, kInt, code)));
  EXPECT_TRUE(std::dynamic_pointer_cast<List<int>>(BaseList::getInstance(c_, "list", kInt, code)));
  EXPECT_TRUE(std::dynamic_pointer_cast<Variable<int>>(
      BaseVariable::getInstance(c_, "variable", kInt, code)));
  const auto array = BaseArray::getInstance(c_, "array", kInt, 4, code);
  EXPECT_TRUE(std::dynamic_pointer_cast<Array<int>>(array));
  EXPECT_EQ(array->size(), 4u);
  EXPECT_EQ(code, Datatype::OK);

  // No Time-valued class: the string-valued one, with Time in its descriptor.
  const auto times = BaseMap::getInstance(c_, "times", kString, kTime, code);
  EXPECT_TRUE(std::dynamic_pointer_cast<StringStringMap>(times));
  // The C++ class is the same as for a string-valued map, so the descriptor is the only thing that
  // tells the two apart. It has to keep the Time code that was asked for.
  EXPECT_EQ(times->getImpl()->getTypeInfo().getValueType(), kTime);
  EXPECT_EQ(times->getImpl()->getTypeInfo().getKeyType(), kString);
}

TEST_F(DatatypeAccessTest, ArraySizesOutsideTheirBoundsAreRefusedBeforeAnythingIsMade) {
  Datatype::ErrorCode code = Datatype::OK;
  // The accepted range is 1 to 1024, so 0 and 1025 are the nearest misses on both sides.
  // UINT64_MAX would turn into -1 if the size were narrowed to a signed integer before the check.
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1025}, UINT64_MAX}) {
    EXPECT_FALSE(BaseArray::getInstance(c_, "bounds", kInt, size, code)) << size;
    EXPECT_EQ(code, Datatype::INVALID_ARGUMENT) << size;
    // Reset in each round, so that a size that was refused without setting the code would be
    // noticed.
    code = Datatype::OK;
  }
  EXPECT_FALSE(BaseArray::getReplayer(c_, "bounds", kInt, 0));
  EXPECT_EQ(BaseArray::getInstance(c_, "one", kInt, 1, code)->size(), 1u);
  EXPECT_EQ(BaseArray::getInstance(c_, "most", kInt, 1024, code)->size(), 1024u);
  EXPECT_EQ(code, Datatype::OK);
}

TEST_F(DatatypeAccessTest, AKeyIsOneDatatypeOfOneKind) {
  Datatype::ErrorCode code = Datatype::OK;
  const auto map = BaseMap::getInstance(c_, "key", kString, kInt, code);
  ASSERT_TRUE(map);
  // Compares pointers: asking again with the same arguments gives the very same object, not a
  // second one over the same data.
  EXPECT_EQ(BaseMap::getInstance(c_, "key", kString, kInt, code), map);
  EXPECT_EQ(code, Datatype::OK);

  // The request is wrapped in a function so that it runs inside the loop, after code was set back
  // to OK, and not while the table is being built.
  struct Case {
    const char* what;
    std::function<std::shared_ptr<Datatype>()> ask;
  };
  const Case mismatches[] = {
      {"another class", [&] { return IntCounter::getInstance(c_, "key", code); }},
      {"another value type", [&] { return BaseMap::getInstance(c_, "key", kString, kTime, code); }},
      {"another key type", [&] { return BaseMap::getInstance(c_, "key", kInt, kInt, code); }},
  };
  for (const Case& each : mismatches) {
    code = Datatype::OK;
    EXPECT_FALSE(each.ask()) << each.what;
    EXPECT_EQ(code, Datatype::TYPE_MISMATCH) << each.what;
  }
  const auto array = BaseArray::getInstance(c_, "array", kInt, 4, code);
  ASSERT_TRUE(array);
  // The size belongs to an array's identity: 5 against the existing 4 counts as a type mismatch,
  // although 5 is a valid size in itself.
  EXPECT_FALSE(BaseArray::getInstance(c_, "array", kInt, 5, code));
  EXPECT_EQ(code, Datatype::TYPE_MISMATCH);
}

// Unlike an empty client, a bad size or a mismatch, this case is reported by an exception and not
// through the error code, so callers that look only at the code will not see it.
TEST_F(DatatypeAccessTest, AMapKeyTypeWithoutAClassThrowsToTheCaller) {
  Datatype::ErrorCode code = Datatype::OK;
  EXPECT_THROW(BaseMap::getInstance(c_, "bools", kBool, kInt, code),
               UnregisteredDatatypeException);
  // Nothing was registered under the key.
  EXPECT_TRUE(BaseMap::getInstance(c_, "bools", kString, kInt, code));
}

TEST_F(DatatypeAccessTest, AReplayerStepsThroughWhatIsStored) {
  Datatype::ErrorCode code = Datatype::OK;
  const auto counter = IntCounter::getInstance(c_, "replayed", code);
  ASSERT_TRUE(counter->create(Permission::READ_WRITE));
  for (int delta : {1, 2, 3}) counter->increase(delta);

  const auto replayer = IntCounter::getReplayer(c_, "replayed");
  ASSERT_TRUE(replayer);
  // Starts at -1 so that a replayer without any step cannot pass for one that ended at 6.
  int value = -1;
  while (replayer->hasNext()) {
    // Each step overwrites the value, so what remains is the state after the last stored
    // operation: 1 + 2 + 3 = 6. The static cast relies on the replayer having been asked for as an
    // IntCounter.
    value = std::static_pointer_cast<IntCounter>(replayer->next())->getValue();
  }
  EXPECT_EQ(value, 6);
  // The live counter is unchanged by the replay, which steps through a datatype of its own.
  EXPECT_EQ(counter->getValue(), 6);
  // Asked as another kind, or for a key that is not stored: none.
  EXPECT_FALSE(RealCounter::getReplayer(c_, "replayed"));
  EXPECT_FALSE(IntCounter::getReplayer(c_, "absent"));
}

}  // namespace
}  // namespace tesslet
