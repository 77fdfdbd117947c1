// UUID: random identifiers (version and variant bits, 31-bit draws,
// uniqueness), byte and text forms, and the order of UUID-keyed maps.
#include "core/UUID.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tesslet {
namespace {

// Builds UUIDs from random draws, from two 64-bit halves and from raw bytes, then checks them
// through their byte form, text and order. Random ids have no fixed expected value, so those tests
// look at the fixed bits, gather the bits that ever appear and count distinct ids in sets. byteAt
// returns a byte as unsigned, which keeps masks and upper bounds free of sign extension.
unsigned byteAt(const UUID& uuid, int i) {
  return static_cast<unsigned char>(uuid.getBytes()[i]);
}

TEST(UUIDTest, RandomUuidsAreVersion4WithVariantBitsAnd31BitDraws) {
  constexpr int kCount = 20000;
  std::set<std::pair<long long, long long>> seen;
  // Gathers the bits ever set at each byte position. Over 20000 ids, a freely drawn bit that never
  // appears is all but impossible.
  unsigned orOfBytes[16] = {};
  for (int n = 0; n < kCount; ++n) {
    const UUID uuid;
    const std::string bytes = uuid.getBytes();
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(byteAt(uuid, 6) & 0xF0, 0x40u);
    EXPECT_EQ(byteAt(uuid, 8) & 0xC0, 0x80u);
    // With little-endian bytes these are the high bytes of the four 32-bit parts, so a 31-bit draw
    // leaves their top bit clear.
    for (int i : {3, 7, 11, 15}) EXPECT_LE(byteAt(uuid, i), 0x7Fu);
    const std::string text = uuid.toString();
    // Each byte prints as two digits, so digit 12 is the upper half of byte 6 and digit 16 the
    // upper half of byte 8.
    EXPECT_EQ(text[12], '4');
    EXPECT_NE(std::string("89ab").find(text[16]), std::string::npos) << text;
    for (int i = 0; i < 16; ++i) orOfBytes[i] |= byteAt(uuid, i);
    seen.insert({uuid.getMsb(), uuid.getLsb()});
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
  // Every bit that is not fixed shows up somewhere.
  for (int i = 0; i < 16; ++i) {
    // A mask is the fixed one bits plus the free bits: byte 6 is 0x40 | 0x0F = 0x4F and byte 8 is
    // 0x80 | 0x3F = 0xBF.
    unsigned expected = 0xFF;
    if (i % 4 == 3) expected = 0x7F;
    if (i == 6) expected = 0x4F;
    if (i == 8) expected = 0xBF;
    EXPECT_EQ(orOfBytes[i], expected) << "byte " << i;
  }
}

TEST(UUIDTest, ConcurrentCreationGivesDistinctIds) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<UUID>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own inner vector, and the outer one is sized beforehand, so
    // no lock is needed. The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].emplace_back();
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<UUID> all;
  for (const auto& list : made) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(UUIDTest, ByteFormIsBothHalvesLittleEndian) {
  const UUID uuid(0x0102030405060708LL, static_cast<long long>(0xF1F2F3F4F5F6F7F8ULL));
  const std::string expected("\x08\x07\x06\x05\x04\x03\x02\x01\xf8\xf7\xf6\xf5\xf4\xf3\xf2\xf1",
                             16);
  EXPECT_EQ(uuid.getBytes(), expected);
  EXPECT_EQ(uuid.toString(), "0807060504030201f8f7f6f5f4f3f2f1");
  EXPECT_EQ(UUID(expected.data()), uuid);

  const UUID random;
  const std::string bytes = random.getBytes();
  EXPECT_EQ(UUID(bytes.data()), random);
}

TEST(UUIDTest, TextForms) {
  EXPECT_EQ(UUID(1, 0).toString(), "01" + std::string(30, '0'));
  EXPECT_EQ(UUID(0, 0).toString(), std::string(32, '0'));
  EXPECT_EQ(UUID(-1, -1).toString(), std::string(32, 'f'));
  // The second half starts at digit 16 with its lowest byte, and a small byte keeps its leading
  // zero.
  EXPECT_EQ(UUID(0, 0x0A).toString(), std::string(16, '0') + "0a" + std::string(14, '0'));
}

TEST(UUIDTest, EmptyUuid) {
  const UUID& empty = UUID::getEmptyUuid();
  EXPECT_EQ(&empty, &UUID::getEmptyUuid());
  EXPECT_EQ(empty.getMsb(), 0);
  EXPECT_EQ(empty.getLsb(), 0);
  EXPECT_EQ(UUID::createEmptyUuid(), empty);
  EXPECT_NE(UUID(), empty);
}

TEST(UUIDTest, OrderIsSignedMsbThenSignedLsb) {
  struct Case {
    UUID smaller, larger;
  };
  const Case cases[] = {
      {UUID(-1, 0), UUID(0, 0)},                  // negative msb first
      {UUID(INT64_MIN, 5), UUID(INT64_MAX, -5)},  // msb decides over lsb
      {UUID(7, -1), UUID(7, 0)},                  // equal msb: signed lsb
      {UUID(7, INT64_MIN), UUID(7, INT64_MAX)},
      {UUID(0, 1), UUID(1, INT64_MIN)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.smaller < c.larger) << c.smaller.toString() << " " << c.larger.toString();
    EXPECT_FALSE(c.larger < c.smaller);
    EXPECT_NE(c.smaller, c.larger);
  }
  EXPECT_FALSE(UUID(3, 4) < UUID(3, 4));
  EXPECT_EQ(UUID(3, 4), UUID(3, 4));
}

}  // namespace
}  // namespace tesslet
