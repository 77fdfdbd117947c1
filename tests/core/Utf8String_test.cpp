// Utf8String: which byte strings count as valid UTF-8 and as plain ASCII.
#include "core/Utf8String.h"

#include <gtest/gtest.h>

#include <string>

namespace tesslet {
namespace {

// Runs a table of byte strings through Utf8String and compares both verdicts, validity and
// ASCII-only, with the expected pair, naming the row on a mismatch. The class is stricter than the
// encoding itself: the zero byte, 0x01, vertical tab and delete are expected to be invalid. A
// second test edits the bytes through the returned reference and expects length and validity to
// follow.
struct Case {
  const char* name;
  std::string bytes;
  bool valid;
  bool ascii;
};

// Neighbouring rows straddle the limits: E0 9F BF would spell U+07FF, which fits in two bytes,
// while E0 A0 80 is U+0800, the first to need three. ED A0 80 would be the surrogate U+D800. The
// zero-byte row passes its length, or the literal would end at the zero.
const Case kCases[] = {
    {"empty", "", true, true},
    {"ascii text with tab and line breaks", "a b\tc\r\nd~", true, true},
    {"space and tilde bounds", std::string("\x20\x7E"), true, true},
    {"zero byte", std::string("ab\0cd", 5), false, false},
    {"other control byte", "\x01", false, false},
    {"vertical tab", "\x0B", false, false},
    {"delete", "\x7F", false, false},
    {"lone continuation", "\x80", false, false},
    {"two-byte smallest", "\xC2\x80", true, false},
    {"two-byte largest", "\xDF\xBF", true, false},
    {"overlong pair C0", "\xC0\x80", false, false},
    {"overlong pair C1", "\xC1\xBF", false, false},
    {"two-byte missing continuation", "\xC2", false, false},
    {"two-byte bad continuation", "\xC2\x41", false, false},
    {"E0 lowest allowed", "\xE0\xA0\x80", true, false},
    {"E0 overlong", "\xE0\x9F\xBF", false, false},
    {"euro sign", "\xE2\x82\xAC", true, false},
    {"euro sign cut after two bytes", "\xE2\x82", false, false},
    {"ED highest allowed", "\xED\x9F\xBF", true, false},
    {"surrogate", "\xED\xA0\x80", false, false},
    {"EE EF plane", "\xEF\xBF\xBF", true, false},
    {"three-byte bad third", "\xE2\x82\x41", false, false},
    {"F0 lowest allowed", "\xF0\x90\x80\x80", true, false},
    {"F0 overlong", "\xF0\x8F\xBF\xBF", false, false},
    {"F1 range", "\xF1\x80\x80\x80", true, false},
    {"F4 highest allowed", "\xF4\x8F\xBF\xBF", true, false},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false, false},
    {"F5 lead", "\xF5\x80\x80\x80", false, false},
    {"FF byte", "\xFF", false, false},
    {"four-byte cut short", "\xF0\x90\x80", false, false},
    {"four-byte bad fourth", "\xF0\x90\x80\x41", false, false},
    {"mixed valid text", "dir/\xC3\xA9t\xC3\xA9/\xF0\x9F\x98\x80", true, false},
    {"valid then stray byte", "abc\xC3\xA9\x80", false, false},
};

TEST(Utf8StringTest, ValidityAndAsciiFollowTheByteTable) {
  for (const Case& c : kCases) {
    const Utf8String s(c.bytes);
    EXPECT_EQ(s.isValid(), c.valid) << c.name;
    EXPECT_EQ(s.isAsciiOnly(), c.ascii) << c.name;
  }
}

TEST(Utf8StringTest, AccessorsShareTheBytes) {
  Utf8String s(std::string("ab\xC3\xA9"));
  // Length counts bytes, not characters: two letters plus one two-byte character make 4.
  EXPECT_EQ(s.length(), 4u);
  EXPECT_FALSE(s.isEmpty());
  EXPECT_TRUE(Utf8String(std::string()).isEmpty());
  // Removes 0xA9 and leaves the lead byte 0xC3 without its continuation.
  s.getNativeString().pop_back();
  EXPECT_EQ(s.length(), 3u);
  EXPECT_FALSE(s.isValid());  // the change went through the reference
  EXPECT_EQ(s.getPlatformDependentString(), std::string("ab\xC3"));
}

}  // namespace
}  // namespace tesslet
