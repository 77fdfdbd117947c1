// Packer and Unpacker: the exact object forms of every field (integer widths
// at their boundaries, string headers, reals, UUIDs), reading back, and how
// the reader refuses truncated, damaged, hostile and wrong-kind input.
#include "core/Packer.h"
#include "core/Unpacker.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/DecoderChecks.h"

namespace tesslet {
namespace {

using tesslet_test::bytes;
using tesslet_test::concat;
using tesslet_test::hex;

// Checks Packer and Unpacker against byte sequences written out by hand in the MessagePack format,
// so an error shared by the writer and the reader cannot hide itself. The value tests mostly pack
// one value, compare the bytes, and hand them to a new Unpacker to read back. Two enumerations,
// one for integer widths and one for kinds of read, let tables of data choose the call to make.
// The tests of bad input use the second one to run many reads over one input, and then cut short
// or alter a shared sample stream. The stream carries no field names, so its reads must follow the
// order of its writes exactly.
enum class Width { Byte, Short, Int, Long };

// Supplies the label for failure traces. Long is the default branch so that every path returns a
// string.
const char* name(Width width) {
  switch (width) {
    case Width::Byte:
      return "Byte";
    case Width::Short:
      return "Short";
    case Width::Int:
      return "Int";
    default:
      return "Long";
  }
}

// The cast narrows the value before the packer sees it, so a table row must hold a value that fits
// its width. Writing 200 as Byte would pack -56, and the row would then fail on its expected
// bytes.
void write(Packer& packer, Width width, long long value) {
  switch (width) {
    case Width::Byte:
      packer.writeByte(static_cast<std::int8_t>(value));
      break;
    case Width::Short:
      packer.writeShort(static_cast<std::int16_t>(value));
      break;
    case Width::Int:
      packer.writeInt(static_cast<std::int32_t>(value));
      break;
    case Width::Long:
      packer.writeLong(value);
      break;
  }
}

// Results are widened to long long so that one table column can hold the expected value for all
// four widths. The sign survives this: a short of -1 is compared as -1, not as 65535.
long long read(Unpacker& unpacker, Width width) {
  switch (width) {
    case Width::Byte:
      return unpacker.readByte();
    case Width::Short:
      return unpacker.readShort();
    case Width::Int:
      return unpacker.readInt();
    default:
      return unpacker.readLong();
  }
}

// The form depends on the value and not on the method called: 127 packs to the single byte 7f
// through writeByte, writeShort and writeInt alike. Values from zero up use the unsigned forms, so
// 128 becomes cc 80. Negative values below -32 use the signed forms in two's complement with the
// high byte first: -200 is 65536 - 200 = 65336, which is ff38, giving d1 ff 38.
TEST(PackerTest, IntegersTakeTheSmallestFormForTheValue) {
  struct Case {
    Width width;
    long long value;
    std::vector<char> expected;
  };
  // The rows sit on both sides of the points where the form changes: 127/128, 255/256, 65535/65536
  // and 4294967295/4294967296 upwards, and -32/-33, -128/-129, -32768/-32769 and
  // -2147483648/-2147483649 downwards. Keep these pairs together when editing, since an off-by-one
  // in a range check shows up only there.
  const Case cases[] = {
      {Width::Byte, 0, bytes({0x00})},
      {Width::Byte, 127, bytes({0x7f})},
      {Width::Byte, -1, bytes({0xff})},
      {Width::Byte, -32, bytes({0xe0})},
      {Width::Byte, -33, bytes({0xd0, 0xdf})},
      {Width::Byte, -128, bytes({0xd0, 0x80})},
      {Width::Short, 127, bytes({0x7f})},
      {Width::Short, 128, bytes({0xcc, 0x80})},
      {Width::Short, 255, bytes({0xcc, 0xff})},
      {Width::Short, 256, bytes({0xcd, 0x01, 0x00})},
      {Width::Short, 32767, bytes({0xcd, 0x7f, 0xff})},
      {Width::Short, -33, bytes({0xd0, 0xdf})},
      {Width::Short, -128, bytes({0xd0, 0x80})},
      {Width::Short, -129, bytes({0xd1, 0xff, 0x7f})},
      {Width::Short, -32768, bytes({0xd1, 0x80, 0x00})},
      {Width::Int, 127, bytes({0x7f})},
      {Width::Int, 128, bytes({0xcc, 0x80})},
      {Width::Int, -1, bytes({0xff})},
      {Width::Int, -32, bytes({0xe0})},
      {Width::Int, -33, bytes({0xd0, 0xdf})},
      {Width::Int, 65535, bytes({0xcd, 0xff, 0xff})},
      {Width::Int, 65536, bytes({0xce, 0x00, 0x01, 0x00, 0x00})},
      {Width::Int, INT32_MAX, bytes({0xce, 0x7f, 0xff, 0xff, 0xff})},
      {Width::Int, -32769, bytes({0xd2, 0xff, 0xff, 0x7f, 0xff})},
      {Width::Int, INT32_MIN, bytes({0xd2, 0x80, 0x00, 0x00, 0x00})},
      {Width::Long, -200, bytes({0xd1, 0xff, 0x38})},
      {Width::Long, 4294967295LL, bytes({0xce, 0xff, 0xff, 0xff, 0xff})},
      {Width::Long, 4294967296LL, bytes({0xcf, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00})},
      {Width::Long, INT64_MAX, bytes({0xcf, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {Width::Long, -2147483648LL, bytes({0xd2, 0x80, 0x00, 0x00, 0x00})},
      {Width::Long, -2147483649LL, bytes({0xd3, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff})},
      {Width::Long, INT64_MIN, bytes({0xd3, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name(c.width)) + " " + std::to_string(c.value));
    Packer packer;
    write(packer, c.width, c.value);
    const std::vector<char> out = packer.finish();
    // Comparing the hex text rather than the vectors makes a failure print readable bytes.
    EXPECT_EQ(hex(out), hex(c.expected));
    Unpacker unpacker(out);
    EXPECT_EQ(read(unpacker, c.width), c.value);
    // Shows that the read consumed the whole object, payload included, and not just enough of it
    // to get the value right.
    EXPECT_FALSE(unpacker.hasMore());
  }
}

// A read narrower than the stored value is no error: it keeps the low bits and reinterprets the
// sign. 200 is c8, which as a byte is 200 - 256 = -56. 4294967301 is 2^32 + 5, so an int read
// gives 5. INT64_MIN has nothing set in its low 32 bits and gives 0. Wider reads extend the sign,
// so -3 stays -3.
TEST(PackerTest, IntegerReadsTruncateOrExtendTwosComplement) {
  struct Case {
    Width writeWidth;
    long long value;
    Width readWidth;
    long long expected;
  };
  const Case cases[] = {
      {Width::Int, 200, Width::Byte, -56},
      {Width::Int, -5, Width::Long, -5},
      {Width::Byte, -3, Width::Long, -3},
      {Width::Int, 65535, Width::Short, -1},
      {Width::Long, 4294967301LL, Width::Int, 5},
      {Width::Long, -1, Width::Short, -1},
      {Width::Long, 0x100000080LL, Width::Byte, -128},
      {Width::Long, INT64_MIN, Width::Int, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " read as " + name(c.readWidth));
    Packer packer;
    write(packer, c.writeWidth, c.value);
    Unpacker unpacker(packer.finish());
    EXPECT_EQ(read(unpacker, c.readWidth), c.expected);
  }
  // An unsigned 64-bit object beyond the signed range keeps its bits.
  Unpacker unpacker(bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}));
  // The stored value is 2^64 - 2, which has the same 64 bits as -2.
  EXPECT_EQ(unpacker.readLong(), -2);
}

// Compares representations because == cannot do it here: it holds 0.0 and -0.0 to be equal, and a
// NaN to differ from itself.
template <typename T>
bool sameBits(T a, T b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// A real is not shortened to an integer even when it is whole: 1.0 takes nine bytes as a double
// and five as a float. The type byte is cb or ca, followed by the IEEE 754 bits with the high byte
// first. Negative zero keeps its sign bit, hence the 80 after the type byte.
TEST(PackerTest, RealsAreAlwaysFloatObjects) {
  struct DoubleCase {
    double value;
    std::vector<char> expected;
  };
  const DoubleCase doubles[] = {
      {1.0, bytes({0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0})},
      {0.0, bytes({0xcb, 0, 0, 0, 0, 0, 0, 0, 0})},
      {-0.0, bytes({0xcb, 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {-2.0, bytes({0xcb, 0xc0, 0, 0, 0, 0, 0, 0, 0})},
      {0.5, bytes({0xcb, 0x3f, 0xe0, 0, 0, 0, 0, 0, 0})},
      {1e300, bytes({0xcb, 0x7e, 0x37, 0xe4, 0x3c, 0x88, 0x00, 0x75, 0x9c})},
      {std::numeric_limits<double>::infinity(), bytes({0xcb, 0x7f, 0xf0, 0, 0, 0, 0, 0, 0})},
      {std::numeric_limits<double>::quiet_NaN(), bytes({0xcb, 0x7f, 0xf8, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : doubles) {
    SCOPED_TRACE(c.value);
    Packer packer;
    packer.writeDouble(c.value);
    EXPECT_EQ(hex(packer.finish()), hex(c.expected));
    // This is the second call of finish on the same packer, and it must return the same bytes as
    // the first. Later tests rely on this too, so finish must not empty the packer.
    Unpacker unpacker(packer.finish());
    EXPECT_TRUE(sameBits(unpacker.readDouble(), c.value));
  }

  struct FloatCase {
    float value;
    std::vector<char> expected;
  };
  const FloatCase floats[] = {
      {1.0f, bytes({0xca, 0x3f, 0x80, 0, 0})},
      {-0.0f, bytes({0xca, 0x80, 0, 0, 0})},
      {2.5f, bytes({0xca, 0x40, 0x20, 0, 0})},
      {FLT_MAX, bytes({0xca, 0x7f, 0x7f, 0xff, 0xff})},
      {-std::numeric_limits<float>::infinity(), bytes({0xca, 0xff, 0x80, 0, 0})},
  };
  for (const auto& c : floats) {
    SCOPED_TRACE(c.value);
    Packer packer;
    packer.writeFloat(c.value);
    EXPECT_EQ(hex(packer.finish()), hex(c.expected));
    Unpacker unpacker(packer.finish());
    EXPECT_TRUE(sameBits(unpacker.readFloat(), c.value));
  }
}

// Real reads accept both float widths and integers as well. A float widened to double keeps its
// rounded value, so 0.1f reads back as static_cast<double>(0.1f) and not as 0.1. A double too
// large for float becomes an infinity of the same sign instead of raising an exception.
TEST(PackerTest, RealReadsConvertBetweenWidthsAndFromIntegers) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::function<void(Packer&)> write;
    double asDouble;
    float asFloat;
  };
  // The integer rows are small numbers or powers of two, which float and double both hold exactly,
  // so == is a fair comparison. 1LL << 40 is 1099511627776 and INT64_MIN is -2^63.
  const Case cases[] = {
      {[](Packer& p) { p.writeFloat(0.1f); }, static_cast<double>(0.1f), 0.1f},
      {[](Packer& p) { p.writeDouble(0.1); }, 0.1, 0.1f},
      {[](Packer& p) { p.writeDouble(1e300); }, 1e300, inf},
      {[](Packer& p) { p.writeDouble(-1e300); }, -1e300, -inf},
      {[](Packer& p) { p.writeDouble(FLT_MAX); }, FLT_MAX, FLT_MAX},
      // Just below the midpoint between FLT_MAX and 2^128 rounds down, the
      // midpoint itself goes to infinity.
      {[](Packer& p) { p.writeDouble(0x1.fffffefffffffp127); }, 0x1.fffffefffffffp127, FLT_MAX},
      {[](Packer& p) { p.writeDouble(0x1.ffffffp127); }, 0x1.ffffffp127, inf},
      {[](Packer& p) { p.writeInt(-7); }, -7.0, -7.0f},
      {[](Packer& p) { p.writeLong(1LL << 40); }, 1099511627776.0, 1099511627776.0f},
      {[](Packer& p) { p.writeLong(INT64_MIN); }, -9223372036854775808.0, -9223372036854775808.0f},
  };
  for (const auto& c : cases) {
    Packer packer;
    c.write(packer);
    // Two readers start from the same bytes, because a read moves the position past the object.
    Unpacker doubles(packer.finish());
    EXPECT_EQ(doubles.readDouble(), c.asDouble);
    Unpacker floats(packer.finish());
    EXPECT_EQ(floats.readFloat(), c.asFloat);
  }
  // NaN is kept out of the table because EXPECT_EQ would fail even for a correct result.
  Packer packer;
  packer.writeDouble(std::nan(""));
  Unpacker unpacker(packer.finish());
  EXPECT_TRUE(std::isnan(unpacker.readFloat()));
}

// The length picks the header: up to 31 it is added to a0, so 31 gives bf. From 32 it follows da
// as two bytes, and from 65536 it follows db as four. Because the two writers must produce
// identical output, the bytes alone do not tell whether a field was written as text or as data,
// and either read accepts it.
TEST(PackerTest, StringsAndByteArraysShareTheStringHeader) {
  struct Case {
    std::size_t size;
    std::vector<char> header;
  };
  const Case cases[] = {
      {0, bytes({0xa0})},
      {1, bytes({0xa1})},
      {31, bytes({0xbf})},
      {32, bytes({0xda, 0x00, 0x20})},
      {255, bytes({0xda, 0x00, 0xff})},  // never the one-byte-length form
      {256, bytes({0xda, 0x01, 0x00})},
      {65535, bytes({0xda, 0xff, 0xff})},
      {65536, bytes({0xdb, 0x00, 0x01, 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<char> data(c.size);
    // The pattern contains bytes that text handling might spoil. Index 19 gives 134, which is
    // above 7f, and index 73 gives 512, which the cast turns into a zero byte. From size 255
    // upwards the test would therefore catch code that stops at a terminator.
    for (std::size_t i = 0; i < c.size; ++i) data[i] = static_cast<char>(i * 7 + 1);
    // Built from iterators because construction from a plain char pointer would end at the first
    // zero byte.
    const std::string text(data.begin(), data.end());

    Packer dataPacker;
    dataPacker.writeData(data);
    Packer stringPacker;
    stringPacker.writeString(text);
    const std::vector<char> out = dataPacker.finish();
    EXPECT_EQ(out, concat(c.header, data));
    EXPECT_EQ(stringPacker.finish(), out);

    Unpacker asData(out);
    EXPECT_EQ(asData.readData(), data);
    EXPECT_FALSE(asData.hasMore());
    Unpacker asString(out);
    EXPECT_EQ(asString.readString(), text);
  }
}

// The reader takes more forms than the writer produces. The one-byte length d9 and the binary
// types c4, c5 and c6 must decode like the others, as must a length stored in more bytes than it
// needs, such as db 00 00 00 03.
TEST(PackerTest, ByteReadsAcceptEveryStringAndBinaryForm) {
  const std::vector<char> abc = bytes({'a', 'b', 'c'});
  const std::vector<char> forms[] = {
      bytes({0xa3, 'a', 'b', 'c'}),
      bytes({0xd9, 0x03, 'a', 'b', 'c'}),
      bytes({0xda, 0x00, 0x03, 'a', 'b', 'c'}),
      bytes({0xdb, 0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c'}),
      bytes({0xc4, 0x03, 'a', 'b', 'c'}),
      bytes({0xc5, 0x00, 0x03, 'a', 'b', 'c'}),
      bytes({0xc6, 0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c'}),
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(hex(form));
    Unpacker data(form);
    EXPECT_EQ(data.readData(), abc);
    Unpacker text(form);
    EXPECT_EQ(text.readString(), "abc");
  }
  // A length of zero is a valid empty value and not a truncated one.
  Unpacker empty(bytes({0xc4, 0x00}));
  EXPECT_TRUE(empty.readData().empty());
}

// Unlike byte arrays, a UUID is written with the binary header c4 and the length 10 in hex, which
// is 16.
TEST(PackerTest, UuidsAreSixteenByteBinaryObjects) {
  Packer packer;
  packer.writeUuid(UUID::getEmptyUuid());
  EXPECT_EQ(packer.finish(), concat(bytes({0xc4, 0x10}), std::vector<char>(16, 0)));

  // Distinct bytes in the first half reveal the order: each 64-bit half is stored with its low
  // byte first, so 0102030405060708 comes out as 08 to 01 and -2 as fe followed by seven ff. This
  // is the reverse of the order used for packed integers.
  const UUID uuid(0x0102030405060708LL, -2);
  Packer known;
  known.writeUuid(uuid);
  EXPECT_EQ(hex(known.finish()), "c4 10 08 07 06 05 04 03 02 01 fe ff ff ff ff ff ff ff");

  const UUID random;
  Packer roundTrip;
  roundTrip.writeUuid(random);
  Unpacker unpacker(roundTrip.finish());
  EXPECT_EQ(unpacker.readUuid(), random);

  // A 16-byte string object is a UUID as well.
  const std::string raw = random.getBytes();
  // b0 is the short string header a0 plus the length 16.
  Unpacker fromString(concat(bytes({0xb0}), std::vector<char>(raw.begin(), raw.end())));
  EXPECT_EQ(fromString.readUuid(), random);
}

// A timestamp has no type of its own: it is two integer objects in a row, the lamport value and
// then the client number, each in its smallest form. The null timestamp is thus ff ff, two packed
// values of -1, and the client number 300 is cd 01 2c.
TEST(PackerTest, BoolsAndTimestamps) {
  Packer packer;
  packer.writeBool(true);
  packer.writeBool(false);
  packer.writeTimestamp(Timestamp::nullTimestamp());
  packer.writeTimestamp(Timestamp::minTimestamp());
  packer.writeTimestamp(Timestamp(0x0001000000000005LL, 300));
  EXPECT_EQ(hex(packer.finish()),
            "c3 c2 ff ff "
            "d3 80 00 00 00 00 00 00 00 d2 80 00 00 00 "
            "cf 00 01 00 00 00 00 00 05 cd 01 2c");

  Unpacker unpacker(packer.finish());
  EXPECT_TRUE(unpacker.readBool());
  EXPECT_FALSE(unpacker.readBool());
  EXPECT_TRUE(unpacker.readTimestamp().isNull());
  EXPECT_EQ(unpacker.readTimestamp(), Timestamp::minTimestamp());
  const Timestamp last = unpacker.readTimestamp();
  EXPECT_EQ(last.getEpochLamport(), 0x0001000000000005LL);
  EXPECT_EQ(last.getClientNum(), 300);
  EXPECT_FALSE(unpacker.hasMore());
}

// At the end of the input a read must raise DecodingException. This is checked both for input that
// was empty from the start and for input that has been used up.
TEST(PackerTest, HasMoreTracksUnreadInput) {
  Unpacker empty(std::vector<char>{});
  EXPECT_FALSE(empty.hasMore());
  EXPECT_THROW(empty.readInt(), DecodingException);

  Packer packer;
  packer.writeInt(1);
  packer.writeString("x");
  Unpacker unpacker(packer.finish());
  EXPECT_TRUE(unpacker.hasMore());
  unpacker.readInt();
  EXPECT_TRUE(unpacker.hasMore());
  unpacker.readString();
  EXPECT_FALSE(unpacker.hasMore());
  EXPECT_THROW(unpacker.readString(), DecodingException);
}

// The numbers begin at -7000000000 and turn positive at i = 7000, where the value is 21000, so the
// fields differ in size and buffer growth does not always fall at the same place within a field.
// The one-megabyte string then makes a single large append.
TEST(PackerTest, GrowsPastTheInitialBufferAndReadsEverythingBack) {
  constexpr int kFields = 50000;
  const std::string big(1 << 20, 'z');
  Packer packer;
  for (int i = 0; i < kFields; ++i) {
    packer.writeLong(static_cast<long long>(i) * 1000003 - 7000000000LL);
    packer.writeString(std::to_string(i));
  }
  packer.writeString(big);
  packer.writeDouble(-0.0);

  Unpacker unpacker(packer.finish());
  for (int i = 0; i < kFields; ++i) {
    // ASSERT stops at the first mismatch. Once one field is misread the following ones would
    // probably fail too, and the loop would flood the output.
    ASSERT_EQ(unpacker.readLong(), static_cast<long long>(i) * 1000003 - 7000000000LL);
    ASSERT_EQ(unpacker.readString(), std::to_string(i));
  }
  EXPECT_EQ(unpacker.readString(), big);
  // Checks the sign bit because -0.0 compares equal to 0.0.
  EXPECT_TRUE(std::signbit(unpacker.readDouble()));
  EXPECT_FALSE(unpacker.hasMore());
}

// --- Refusing bad input ----------------------------------------------------

enum class Read { Bool, Byte, Short, Int, Long, Float, Double, Data, String, Uuid, Timestamp };
// The tests of hostile headers and random noise cover exactly the reads listed here. A new kind of
// read must be added to the enumeration, to this array and to doRead, or those tests pass without
// trying it.
constexpr Read kAllReads[] = {Read::Bool,   Read::Byte,  Read::Short,    Read::Int,
                              Read::Long,   Read::Float, Read::Double,   Read::Data,
                              Read::String, Read::Uuid,  Read::Timestamp};

// The results are dropped on purpose, as callers care only whether the read throws and with which
// type.
void doRead(Unpacker& unpacker, Read read) {
  switch (read) {
    case Read::Bool:
      unpacker.readBool();
      break;
    case Read::Byte:
      unpacker.readByte();
      break;
    case Read::Short:
      unpacker.readShort();
      break;
    case Read::Int:
      unpacker.readInt();
      break;
    case Read::Long:
      unpacker.readLong();
      break;
    case Read::Float:
      unpacker.readFloat();
      break;
    case Read::Double:
      unpacker.readDouble();
      break;
    case Read::Data:
      unpacker.readData();
      break;
    case Read::String:
      unpacker.readString();
      break;
    case Read::Uuid:
      unpacker.readUuid();
      break;
    case Read::Timestamp:
      unpacker.readTimestamp();
      break;
  }
}

// The inputs here are complete, well-formed objects, so a refusal comes from the kind or the
// length and not from missing bytes.
TEST(PackerTest, ReadsRefuseObjectsOfTheWrongKind) {
  const std::vector<char> nil = bytes({0xc0});
  const std::vector<char> boolean = bytes({0xc3});
  const std::vector<char> integer = bytes({0x05});
  const std::vector<char> negative = bytes({0xd0, 0x80});
  const std::vector<char> single = bytes({0xca, 0x3f, 0x80, 0, 0});
  const std::vector<char> dbl = bytes({0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0});
  const std::vector<char> str = bytes({0xa1, 'x'});
  const std::vector<char> bin = bytes({0xc4, 0x01, 'x'});
  // Lengths 15 and 17 lie on either side of the 16 bytes a UUID needs. Both kinds of header are
  // covered, because a UUID may come as a string or as a binary object.
  const std::vector<char> str15 = concat(bytes({0xaf}), std::vector<char>(15, 1));
  const std::vector<char> bin17 = concat(bytes({0xc4, 0x11}), std::vector<char>(17, 1));

  struct Case {
    std::vector<Read> reads;
    std::vector<std::vector<char>> refused;
  };
  // What a row leaves out matters as well. Integers are missing from the Float and Double row
  // because those reads convert them, and the Data and String row does not refuse either header
  // family. Timestamp stands with the integer reads because it begins with an integer object.
  const Case cases[] = {
      {{Read::Byte, Read::Short, Read::Int, Read::Long, Read::Timestamp},
       {nil, boolean, single, dbl, str, bin}},
      {{Read::Bool}, {nil, integer, negative, single, str, bin}},
      {{Read::Float, Read::Double}, {nil, boolean, str, bin}},
      {{Read::Data, Read::String}, {nil, boolean, integer, negative, single, dbl}},
      {{Read::Uuid}, {nil, boolean, integer, single, dbl, str, bin, str15, bin17}},
  };
  for (const auto& c : cases) {
    for (Read read : c.reads) {
      for (const auto& input : c.refused) {
        // The number in the trace is the position in the Read enumeration counted from zero, so 0
        // is Bool and 10 is Timestamp.
        SCOPED_TRACE("read " + std::to_string(static_cast<int>(read)) + " of " + hex(input));
        Unpacker unpacker(input);
        EXPECT_THROW(doRead(unpacker, read), DecodingException);
      }
    }
  }
}

// The input is the string "x" followed by the integer 7. After each refused read the correct read
// must still find the same object, so a failed read may not advance past the type byte.
TEST(PackerTest, FailedReadLeavesThePositionAtTheObject) {
  Unpacker unpacker(bytes({0xa1, 'x', 0x07}));
  EXPECT_THROW(unpacker.readInt(), DecodingException);
  EXPECT_EQ(unpacker.readString(), "x");
  EXPECT_THROW(unpacker.readUuid(), DecodingException);
  EXPECT_EQ(unpacker.readInt(), 7);
}

// EXPECT_THROW accepts DecodingException and types derived from it. If a read first tried to
// reserve the declared 4 GiB and that failed, the std::bad_alloc would fail the test.
TEST(PackerTest, HostileHeadersAreRefusedWithoutAllocating) {
  // Complete arrays, maps and extension objects are listed beside the broken ones because no read
  // accepts these kinds, however well formed they are. The shortened scalars fail under every read
  // too: either the kind is wrong or the payload is missing.
  const std::vector<char> hostile[] = {
      bytes({0xdb, 0xff, 0xff, 0xff, 0xff}),                  // str32 of 4 GiB
      bytes({0xda, 0xff, 0xff, 'a'}),                         // str16 longer than the input
      bytes({0xd9, 0xff}),                                    // str8 with no payload
      bytes({0xc6, 0xff, 0xff, 0xff, 0xff}),                  // bin32 of 4 GiB
      bytes({0xc5, 0xff, 0xff}),                              // bin16
      bytes({0xc4, 0x10, 1, 2, 3}),                           // bin8 cut short
      bytes({0xdd, 0xff, 0xff, 0xff, 0xff}),                  // array32 of 4G objects
      bytes({0xdc, 0xff, 0xff}),                              // array16
      bytes({0x9f}),                                          // fixarray of 15
      bytes({0x90}),                                          // empty array
      bytes({0x92, 0x01, 0x02}),                              // complete array
      bytes({0x91, 0x91, 0x91, 0x91, 0x91, 0x90}),            // nested arrays
      bytes({0xdf, 0xff, 0xff, 0xff, 0xff}),                  // map32
      bytes({0xde, 0xff, 0xff}),                              // map16
      bytes({0x8f}),                                          // fixmap of 15
      bytes({0x80}),                                          // empty map
      bytes({0x81, 0x01, 0x02}),                              // complete map
      bytes({0xc7, 0xff, 0x01}),                              // ext8
      bytes({0xc8, 0xff, 0xff, 0x01}),                        // ext16
      bytes({0xc9, 0xff, 0xff, 0xff, 0xff, 0x01}),            // ext32 of 4 GiB
      bytes({0xc7, 0x00, 0x01}),                              // complete empty ext8
      bytes({0xd4, 0x01, 0x00}),                              // fixext1
      concat(bytes({0xd8, 0x01}), std::vector<char>(16, 0)),  // fixext16
      bytes({0xc1}),                                          // never-used byte
      bytes({0xcf, 0x00}),                                    // uint64 cut short
      bytes({0xd3}),                                          // int64 without payload
      bytes({0xcb, 0x00, 0x00}),                              // float64 cut short
      bytes({0xca}),                                          // float32 without payload
  };
  for (const auto& input : hostile) {
    for (Read read : kAllReads) {
      SCOPED_TRACE("read " + std::to_string(static_cast<int>(read)) + " of " + hex(input));
      Unpacker unpacker(input);
      EXPECT_THROW(doRead(unpacker, read), DecodingException);
    }
  }
}

// A stream with every kind of field, and the reads that mirror it.
std::vector<char> sampleStream() {
  // The order of these twelve fields is repeated in readSample and readSampleShape, so a change
  // here must be made in both.
  Packer packer;
  packer.writeBool(true);
  packer.writeByte(-100);
  packer.writeShort(-300);
  packer.writeInt(70000);
  packer.writeLong(-5000000000LL);
  packer.writeFloat(1.5f);
  packer.writeDouble(-2.25);
  packer.writeData(std::vector<char>(40, 'd'));
  packer.writeString("hello");
  packer.writeUuid(UUID(0x1122334455667788LL, 0x0102030405060708LL));
  packer.writeTimestamp(Timestamp(0x0002000000000010LL, 42));
  packer.writeString(std::string(300, 's'));
  return packer.finish();
}

// Meant for the intact stream, since it checks values. The reals 1.5 and -2.25 are exact in binary
// and can be compared with ==.
void readSample(Unpacker& unpacker) {
  EXPECT_TRUE(unpacker.readBool());
  EXPECT_EQ(unpacker.readByte(), -100);
  EXPECT_EQ(unpacker.readShort(), -300);
  EXPECT_EQ(unpacker.readInt(), 70000);
  EXPECT_EQ(unpacker.readLong(), -5000000000LL);
  EXPECT_EQ(unpacker.readFloat(), 1.5f);
  EXPECT_EQ(unpacker.readDouble(), -2.25);
  EXPECT_EQ(unpacker.readData(), std::vector<char>(40, 'd'));
  EXPECT_EQ(unpacker.readString(), "hello");
  EXPECT_EQ(unpacker.readUuid(), UUID(0x1122334455667788LL, 0x0102030405060708LL));
  EXPECT_EQ(unpacker.readTimestamp(), Timestamp(0x0002000000000010LL, 42));
  EXPECT_EQ(unpacker.readString(), std::string(300, 's'));
}

// The same reads without value checks, for damaged input.
void readSampleShape(Unpacker& unpacker) {
  // The first refused read ends the loop by its exception, which passes through to the caller.
  for (Read read :
       {Read::Bool, Read::Byte, Read::Short, Read::Int, Read::Long, Read::Float, Read::Double,
        Read::Data, Read::String, Read::Uuid, Read::Timestamp, Read::String}) {
    doRead(unpacker, read);
  }
}

// Reading the whole stream first proves that the reads match the writes and leave nothing over.
// Without that, a prefix might be refused because the two lists disagree, or a long prefix might
// be accepted because its missing bytes were never read.
TEST(PackerTest, EveryPrefixOfAStreamIsRefused) {
  const std::vector<char> stream = sampleStream();
  Unpacker whole(stream);
  readSample(whole);
  EXPECT_FALSE(whole.hasMore());

  // Starts with the empty input and ends one byte short of the full stream, so cuts fall inside
  // type bytes, lengths and payloads alike.
  for (std::size_t length = 0; length < stream.size(); ++length) {
    SCOPED_TRACE(length);
    Unpacker unpacker(std::vector<char>(stream.begin(), stream.begin() + length));
    EXPECT_THROW(readSampleShape(unpacker), DecodingException);
  }
}

// Damaged input either decodes or raises DecodingException; nothing else.
void expectDecodedOrRefused(const std::vector<char>& input) {
  // There is no assertion because either outcome is fine. Any other exception escapes from here
  // and GoogleTest reports it as a failure of the calling test.
  Unpacker unpacker(input);
  try {
    readSampleShape(unpacker);
  } catch (const DecodingException&) {
  }
}

TEST(PackerTest, DamagedStreamsDecodeOrRaiseDecodingException) {
  const std::vector<char> stream = sampleStream();
  const int replacements[] = {0x00, 0x1f, 0x7f, 0x80, 0x90, 0xa0, 0xbf, 0xc0,
                              0xc1, 0xc4, 0xc6, 0xc7, 0xc9, 0xca, 0xcb, 0xcf,
                              0xd3, 0xd9, 0xdb, 0xdd, 0xdf, 0xe0, 0xff};
  // Every position takes every replacement, so lengths and payloads are hit as well as type bytes.
  // In the last string's header da 01 2c, turning 01 into ff declares 65324 bytes where 300
  // follow.
  for (std::size_t i = 0; i < stream.size(); ++i) {
    for (int replacement : replacements) {
      std::vector<char> damaged = stream;
      damaged[i] = static_cast<char>(replacement);
      ASSERT_NO_FATAL_FAILURE(expectDecodedOrRefused(damaged));
    }
  }

  // The fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937 random(12345);
  for (int n = 0; n < 20000; ++n) {
    std::vector<char> noise(random() % 48);
    for (char& c : noise) c = static_cast<char>(random());
    Unpacker unpacker(noise);
    // The loop has no other exit than the exception. It ends because each successful read uses up
    // input and a read at the end throws; a read that succeeded without advancing would hang the
    // test.
    try {
      while (true) doRead(unpacker, kAllReads[random() % std::size(kAllReads)]);
    } catch (const DecodingException&) {
    }
  }
}

}  // namespace
}  // namespace tesslet
