// util::hash: SHA-256 as 64 lowercase hexadecimal digits, zero-padded.
#include "core/Hash.h"

#include <gtest/gtest.h>

#include <string>

namespace tesslet::util {
namespace {

TEST(HashTest, KnownDigests) {
  // The 56-byte text leaves no room in its 64-byte block for the padding bit and 8-byte length (56
  // + 1 + 8 = 65), so it takes a second block.
  const struct {
    // A std::string carries its length, so the one-byte NUL case stays distinct from the empty
    // one.
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      // bytes 0x01 and 0x00 show as "01" and "00"
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string("\0", 1), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash(c.text), c.digest);
  }
  // 1000000 bytes are exactly 15625 blocks of 64, so the padding fills a block of its own.
  EXPECT_EQ(hash(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace tesslet::util
