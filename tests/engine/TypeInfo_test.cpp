// TypeInfo: entries that are never replaced, the tagged bytes (pinned to their
// examples), the text form, and how the reader takes unknown tags and damage.
#include "engine/TypeInfo.h"

#include <gtest/gtest.h>
#include <tesslet/Config.h>
#include <tesslet/TessletException.h>

#include "core/Unpacker.h"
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

class TypeInfoTest : public ::testing::Test {
 protected:
  tesslet_test::LogCapture capture_;  // UnknownTypeTag logs when made
};

TEST_F(TypeInfoTest, BytesOfTheExamples) {
  // Entries are pairs of tag and value, with tag 0 for the key type, 1 for the value type and 2
  // for the size. These bytes read as key type 5, value type 2.
  EXPECT_EQ(hex(mapType(5, 2).pack()), "00 05 01 02");
  EXPECT_EQ(hex(TypeInfo(9, std::uint64_t{200}).pack()), "01 09 02 cc c8");
  // 1024 no longer fits the one-byte form used for 200 (cc c8), so it takes two bytes after cd: 4
  // * 256 + 0.
  EXPECT_EQ(hex(TypeInfo(9, std::uint64_t{1024}).pack()), "01 09 02 cd 04 00");
  EXPECT_EQ(hex(TypeInfo(6).pack()), "01 06");
  EXPECT_TRUE(TypeInfo().pack().empty());
  EXPECT_EQ(TypeInfo::createTypeInfo({}), TypeInfo());
}

TEST_F(TypeInfoTest, EveryArraySizeReadsBack) {
  // The range crosses the points where the packed size grows, such as 255 to 256, where an error
  // would hit only some sizes.
  for (std::uint64_t size = 1; size <= 1024; ++size) {
    const TypeInfo typeInfo(9, size);
    const TypeInfo back = TypeInfo::createTypeInfo(typeInfo.pack());
    ASSERT_EQ(back, typeInfo) << size;
    ASSERT_EQ(back.getSize(), static_cast<std::int64_t>(size));
  }
  // The size entry keeps the full 32-bit value read.
  const TypeInfo negative = TypeInfo::createTypeInfo(bytes({0x02, 0xd2, 0x80, 0, 0, 0}));
  // The bytes after d2 are 0x80000000, which must stay negative rather than turn into 2147483648.
  EXPECT_EQ(negative.getSize(), INT32_MIN);
}

TEST_F(TypeInfoTest, EntriesAreNeverReplaced) {
  const TypeInfo repeated = TypeInfo::createTypeInfo(bytes({0x01, 0x02, 0x01, 0x05}));
  // The value tag comes twice, first with 2 and then with 5. The first one wins, and the repeat is
  // skipped without an error.
  EXPECT_EQ(repeated.getValueType(), 2);
  EXPECT_EQ(repeated, TypeInfo(2));

  TypeInfo typeInfo(3);
  // Has no effect, since the constructor already set the value type to 3. The key put next is new
  // and is kept.
  typeInfo.put(TypeInfo::VALUE, 4);
  typeInfo.put(TypeInfo::KEY, 5);
  EXPECT_EQ(typeInfo, mapType(5, 3));
  EXPECT_TRUE(typeInfo.hasKey());
  EXPECT_FALSE(typeInfo.hasSize());
}

TEST_F(TypeInfoTest, UnknownTagRaises) {
  EXPECT_THROW(TypeInfo::createTypeInfo(bytes({0x03, 0x01})), UnknownTypeTag);
  // A valid entry in front does not help: the unknown tag after it still refuses the whole input.
  EXPECT_THROW(TypeInfo::createTypeInfo(bytes({0x01, 0x02, 0xff, 0x01})), UnknownTypeTag);
  // A known tag with its value cut off, or with a string where the size belongs, fails in the
  // unpacker and so raises a different exception.
  EXPECT_THROW(TypeInfo::createTypeInfo(bytes({0x01})), DecodingException);
  EXPECT_THROW(TypeInfo::createTypeInfo(bytes({0x02, 0xa1, 'x'})), DecodingException);
}

TEST_F(TypeInfoTest, ArraysOfDifferentSizesDiffer) {
  EXPECT_NE(TypeInfo(9, std::uint64_t{10}), TypeInfo(9, std::uint64_t{11}));
  EXPECT_NE(TypeInfo(9, std::uint64_t{10}), TypeInfo(9));
  EXPECT_EQ(mapType(5, 2), TypeInfo::createTypeInfo(bytes({0x00, 0x05, 0x01, 0x02})));
}

TEST_F(TypeInfoTest, TextForm) {
  EXPECT_EQ(TypeInfo().toString(), "");
  EXPECT_EQ(mapType(5, 2).toString(), "<std::string, int>");
  // The size is left out of the text, so arrays of different sizes print alike although they
  // compare unequal.
  EXPECT_EQ(TypeInfo(9, std::uint64_t{200}).toString(), "<Value>");
  EXPECT_EQ(TypeInfo(12).toString(), "<Unknown value>");
  EXPECT_EQ(TypeInfo(-1).toString(), "<Unknown value>");
  TypeInfo keyOnly;
  keyOnly.put(TypeInfo::KEY, 5);
  // Without a value type the text is empty, even though a key is present.
  EXPECT_EQ(keyOnly.toString(), "");
  TypeInfo wide;
  // Cut to a byte, 265 - 256 = 9 would print as "<Value>", so the lookup has to use the full
  // number.
  wide.put(TypeInfo::VALUE, 265);  // would be 9 as a byte
  EXPECT_EQ(wide.toString(), "<Unknown value>");
}

TEST_F(TypeInfoTest, DamagedBytesAreRefusedCleanly) {
  Config::setLogLevel(static_cast<Config::LogLevel>(9));
  for (const TypeInfo& typeInfo : {mapType(5, 2), TypeInfo(9, std::uint64_t{1024})}) {
    tesslet_test::expectDamageRefusedCleanly(
        typeInfo.pack(), [](const std::vector<char>& input) { TypeInfo::createTypeInfo(input); });
  }
}

}  // namespace
}  // namespace tesslet
