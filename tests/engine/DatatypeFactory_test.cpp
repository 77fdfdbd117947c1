// DatatypeFactory: lookup values, first registration wins, the registration
// templates over typed class families, and refusal of unregistered types and
// of array sizes outside 1..1024.
#include "engine/DatatypeFactory.h"

#include <gtest/gtest.h>
#include <tesslet/TessletException.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "support/LogCapture.h"

namespace tesslet {
namespace {

// Key and value type; int literals would also fit the (value type, size) form.
TypeInfo mapType(int keyType, int valueType) {
  return TypeInfo(static_cast<std::int8_t>(keyType), static_cast<std::int8_t>(valueType));
}

// Datatype type numbers the library never uses, for the test's own entries.
constexpr int kFakeListType = 0x70;
constexpr int kFakeType = 0x71;

std::vector<std::string>& calls() {
  static std::vector<std::string> made;
  return made;
}

template <typename T>
struct FakeFamily {
  static std::shared_ptr<Datatype> newInstance(const std::string& key, const TypeInfo*) {
    calls().push_back(std::string(typeid(T).name()) + ":" + key);
    return nullptr;
  }
};

template <typename K, typename V>
struct FakeMap {
  static std::shared_ptr<Datatype> newInstance(const std::string& key, const TypeInfo*) {
    calls().push_back(std::string(typeid(K).name()) + "," + typeid(V).name() + ":" + key);
    return nullptr;
  }
};

class DatatypeFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { calls().clear(); }
  tesslet_test::LogCapture capture_;  // UnregisteredDatatypeException logs when made
  DatatypeFactory& factory_ = DatatypeFactory::getInstance();
};

TEST_F(DatatypeFactoryTest, LookupValues) {
  EXPECT_EQ(toLookupValue(DatatypeType::INT_COUNTER, TypeInfo()), 0x01000000);
  EXPECT_EQ(toLookupValue(DatatypeType::MAP, mapType(5, 2)), 0x05050200);
  EXPECT_EQ(toLookupValue(DatatypeType::ARRAY, TypeInfo(9, std::uint64_t{200})), 0x04000900);
  EXPECT_EQ(toLookupValue(DatatypeType::ARRAY, TypeInfo(9, std::uint64_t{1})),
            toLookupValue(DatatypeType::ARRAY, TypeInfo(9, std::uint64_t{1024})));
  EXPECT_EQ(toLookupValue(DatatypeType::LIST, TypeInfo(7)), 0x06000700);
  // Values read from bytes may be negative; the sum wraps instead of overflowing.
  EXPECT_EQ(toLookupValue(-128, mapType(-1, -1)), static_cast<std::int32_t>(0x7FFEFF00));
}

TEST_F(DatatypeFactoryTest, UnregisteredLookupsRaise) {
  // Nothing is ever registered for bool-keyed maps or void values.
  EXPECT_THROW(factory_.lookup(DatatypeType::MAP, mapType(1, 2)), UnregisteredDatatypeException);
  EXPECT_THROW(factory_.lookup(DatatypeType::VARIABLE, TypeInfo(0)), UnregisteredDatatypeException);
  EXPECT_THROW(factory_.lookup(0x7F000000), UnregisteredDatatypeException);
}

TEST_F(DatatypeFactoryTest, FirstRegistrationStays) {
  const std::int32_t value = toLookupValue(kFakeType, TypeInfo(1));
  factory_.add(value, &FakeFamily<int>::newInstance);
  factory_.add(value, &FakeFamily<double>::newInstance);
  factory_.add(value, DatatypeFactory::Creator());
  factory_.lookup(value)("k", nullptr);
  EXPECT_EQ(calls(), std::vector<std::string>{std::string(typeid(int).name()) + ":k"});
  // An empty creator is never entered.
  factory_.add(toLookupValue(kFakeType, TypeInfo(2)), DatatypeFactory::Creator());
  EXPECT_THROW(factory_.lookup(kFakeType, TypeInfo(2)), UnregisteredDatatypeException);
}

TEST_F(DatatypeFactoryTest, RegistrationTemplatesEnterEveryVariant) {
  DatatypeFactory::registerDatatype<FakeFamily, ValueVariant<9, void*>, ValueVariant<1, bool>,
                                    ValueVariant<2, int>>(kFakeListType);
  factory_.lookup(kFakeListType, TypeInfo(1))("a", nullptr);
  factory_.lookup(kFakeListType, TypeInfo(9))("b", nullptr);
  EXPECT_THROW(factory_.lookup(kFakeListType, TypeInfo(3)), UnregisteredDatatypeException);

  // The Time-valued variant may use another C++ type's creator.
  DatatypeFactory::registerDatatypeImpl<FakeMap, short, ValueVariant<5, std::string>,
                                        ValueVariant<7, std::string>>(0x7E);
  factory_.lookup(DatatypeType::MAP, mapType(0x7E, 7))("c", nullptr);
  EXPECT_EQ(calls(),
            (std::vector<std::string>{
                std::string(typeid(bool).name()) + ":a",
                std::string(typeid(void*).name()) + ":b",
                std::string(typeid(short).name()) + "," + typeid(std::string).name() + ":c",
            }));
}

TEST_F(DatatypeFactoryTest, ArraySizesOutsideTheRangeAreRefused) {
  // Whatever creator is registered for arrays of Value (ours, if none yet),
  // sizes 1 and 1024 reach it and nothing outside does.
  factory_.add(toLookupValue(DatatypeType::ARRAY, TypeInfo(9)), &FakeFamily<long>::newInstance);
  EXPECT_TRUE(factory_.lookup(DatatypeType::ARRAY, TypeInfo(9, std::uint64_t{1})));
  EXPECT_TRUE(factory_.lookup(DatatypeType::ARRAY, TypeInfo(9, std::uint64_t{1024})));

  TypeInfo negative(9);
  negative.put(TypeInfo::SIZE, -5);
  for (const TypeInfo& refused : {TypeInfo(9, std::uint64_t{0}), TypeInfo(9, std::uint64_t{1025}),
                                  TypeInfo(9), negative, TypeInfo(9, std::uint64_t{0x80000000})}) {
    EXPECT_THROW(factory_.lookup(DatatypeType::ARRAY, refused), UnregisteredDatatypeException)
        << refused.getSize();
  }
}

}  // namespace
}  // namespace tesslet
