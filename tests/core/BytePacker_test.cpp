// BytePacker and ByteUnpacker: raw big-endian fields of the frame header, and
// refusal of truncated input and bad data lengths.
#include "core/BytePacker.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/DecoderChecks.h"

namespace tesslet {
namespace {

using tesslet_test::bytes;

TEST(BytePackerTest, FieldsAreRawBigEndian) {
  // A write, the bytes it must give and the matching read. Comparing the bytes as well catches a
  // packer and unpacker that agree with each other on a wrong layout.
  struct Case {
    std::function<void(BytePacker&)> write;
    std::vector<char> expected;
    std::function<void(ByteUnpacker&)> readBack;
  };
  // Numbers are in two's complement with the high byte first: 301 = 1 * 256 + 45 gives 01 2d, and
  // -2 gives ff fe. Data is preceded by its length in four bytes, and a timestamp is eight bytes
  // followed by four.
  const Case cases[] = {
      {[](BytePacker& p) { p.writeByte(-1); }, bytes({0xff}),
       [](ByteUnpacker& u) { EXPECT_EQ(u.readByte(), -1); }},
      {[](BytePacker& p) { p.writeByte(0x7f); }, bytes({0x7f}),
       [](ByteUnpacker& u) { EXPECT_EQ(u.readByte(), 0x7f); }},
      {[](BytePacker& p) { p.writeShort(1); }, bytes({0x00, 0x01}),
       [](ByteUnpacker& u) { EXPECT_EQ(u.readShort(), 1); }},
      {[](BytePacker& p) { p.writeShort(301); }, bytes({0x01, 0x2d}),
       [](ByteUnpacker& u) { EXPECT_EQ(u.readShort(), 301); }},
      {[](BytePacker& p) { p.writeShort(-2); }, bytes({0xff, 0xfe}),
       [](ByteUnpacker& u) { EXPECT_EQ(u.readShort(), -2); }},
      {[](BytePacker& p) { p.writeInt(INT32_MIN); }, bytes({0x80, 0x00, 0x00, 0x00}),
       [](ByteUnpacker& u) { EXPECT_EQ(u.readInt(), INT32_MIN); }},
      {[](BytePacker& p) { p.writeInt(0x01020304); }, bytes({0x01, 0x02, 0x03, 0x04}),
       [](ByteUnpacker& u) { EXPECT_EQ(u.readInt(), 0x01020304); }},
      {[](BytePacker& p) { p.writeLong(0x0102030405060708LL); },
       bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}),
       [](ByteUnpacker& u) { EXPECT_EQ(u.readLong(), 0x0102030405060708LL); }},
      {[](BytePacker& p) { p.writeLong(INT64_MIN); }, bytes({0x80, 0, 0, 0, 0, 0, 0, 0}),
       [](ByteUnpacker& u) { EXPECT_EQ(u.readLong(), INT64_MIN); }},
      {[](BytePacker& p) {
         p.writeData(bytes({0x0a, 0x0b, 0x0c}));
       },
       bytes({0x00, 0x00, 0x00, 0x03, 0x0a, 0x0b, 0x0c}),
       [](ByteUnpacker& u) {
         EXPECT_EQ(u.readData(), bytes({0x0a, 0x0b, 0x0c}));
       }},
      {[](BytePacker& p) { p.writeData({}); }, bytes({0x00, 0x00, 0x00, 0x00}),
       [](ByteUnpacker& u) { EXPECT_TRUE(u.readData().empty()); }},
      {[](BytePacker& p) { p.writeTimestamp(Timestamp(-2, 7)); },
       bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0x00, 0x00, 0x00, 0x07}),
       [](ByteUnpacker& u) { EXPECT_EQ(u.readTimestamp(), Timestamp(-2, 7)); }},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    BytePacker packer;
    cases[i].write(packer);
    EXPECT_EQ(packer.finish(), cases[i].expected);
    // finish() is called a second time here and must return the same bytes, as it does not empty
    // the packer.
    ByteUnpacker unpacker(packer.finish());
    cases[i].readBack(unpacker);
  }
}

// A frame header and body as the protocol writes them.
std::vector<char> frame() {
  // The size is 2 + 2 + 4 for the numbers, 4 for the data length and 100 for the data: 112 bytes.
  BytePacker packer;
  packer.writeShort(1);
  packer.writeShort(4);
  packer.writeInt(77);
  packer.writeData(std::vector<char>(100, 'b'));
  return packer.finish();
}

// Must read the fields in the order frame() writes them, because the bytes carry no field names or
// types.
void readFrame(ByteUnpacker& unpacker) {
  EXPECT_EQ(unpacker.readShort(), 1);
  EXPECT_EQ(unpacker.readShort(), 4);
  EXPECT_EQ(unpacker.readInt(), 77);
  EXPECT_EQ(unpacker.readData(), std::vector<char>(100, 'b'));
}

TEST(BytePackerTest, EveryPrefixOfAFrameIsRefused) {
  const std::vector<char> whole = frame();
  ASSERT_EQ(whole.size(), 112u);
  ByteUnpacker complete(whole);
  readFrame(complete);
  // Reading the frame used up the input exactly, so one more byte must be refused.
  EXPECT_THROW(complete.readByte(), DecodingException);

  // Covers lengths 0 to 111. A prefix of 3 bytes fails in the second readShort; one of 50 fails in
  // readData, which is promised 100 bytes and finds 38.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    ByteUnpacker unpacker(std::vector<char>(whole.begin(), whole.begin() + length));
    EXPECT_THROW(readFrame(unpacker), DecodingException);
  }
}

TEST(BytePackerTest, BadDataLengthsAreRefusedBeforeAllocating) {
  const std::vector<char> inputs[] = {
      bytes({0xff, 0xff, 0xff, 0xff}),              // -1
      bytes({0x80, 0x00, 0x00, 0x00, 1, 2, 3}),     // INT32_MIN
      bytes({0x7f, 0xff, 0xff, 0xff}),              // 2 GiB, nothing follows
      bytes({0x00, 0x00, 0x00, 0x05, 1, 2, 3, 4}),  // one byte short
  };
  for (const auto& input : inputs) {
    ByteUnpacker unpacker(input);
    EXPECT_THROW(unpacker.readData(), DecodingException);
  }

  // A refused length leaves the position before it.
  ByteUnpacker unpacker(bytes({0x00, 0x00, 0x00, 0x09, 1}));
  EXPECT_THROW(unpacker.readData(), DecodingException);
  // Reading the same four bytes as a plain number gives 9, and the byte after them is still there,
  // so the failed readData consumed nothing.
  EXPECT_EQ(unpacker.readInt(), 9);
  EXPECT_EQ(unpacker.readByte(), 1);
}

TEST(BytePackerTest, FinishCopiesAndWritingGoesOn) {
  BytePacker packer;
  packer.writeByte(1);
  // Must be an independent copy: the byte written next appears in the second result but not in
  // this one.
  const std::vector<char> first = packer.finish();
  packer.writeByte(2);
  EXPECT_EQ(first, bytes({1}));
  EXPECT_EQ(packer.finish(), bytes({1, 2}));
}

}  // namespace
}  // namespace tesslet
