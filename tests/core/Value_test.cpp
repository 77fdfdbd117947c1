// Value: a table of every kind with its code, size, text and value bytes;
// exact-kind conversions; the total order (NaN included, so maps keyed by
// Value keep their keys); value semantics; and decoding of truncated,
// corrupted and hostile value bytes, which must raise an error, never crash.
#include <tesslet/Value.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/ExtendedConfig.h"
#include "core/JsonLibrary.h"
#include "core/Packer.h"
#include "core/Unpacker.h"
#include "support/DecoderChecks.h"

namespace tesslet {
namespace {

using tesslet_test::bytes;

// Checks Value from both sides: built in memory, through printing, conversion and comparison, and
// as bytes, through encoding and decoding. encoded and decoded are the two directions of the round
// trip, and kindCases is the table shared by the kind, conversion, truncation and corruption
// tests, so a row added there reaches all of them. The tests on damaged input run in the
// ValueDecodeTest fixture, whose decode helper reduces an attempt to decoded or refused and lets
// an unexpected exception escape, which fails the test.
std::vector<char> encoded(const Value& value) {
  Packer packer;
  value.encode(packer);
  return packer.finish();
}

Value decoded(const std::vector<char>& data) {
  Unpacker unpacker(data);
  return Value::decode(unpacker);
}

// Appends the raw characters without a length or terminator, so the head must already hold the
// length: 0xa7 announces the 7 bytes of {"a":1}.
std::vector<char> withText(std::vector<char> head, const std::string& text) {
  head.insert(head.end(), text.begin(), text.end());
  return head;
}

JsonObject jsonA1() {
  JsonObject object;
  object.insert("a", 1);
  return object;
}

struct KindCase {
  const char* name;
  Value value;
  signed char code;
  // Size of the payload, not of the encoding: an int counts 4 even when, like 7, it encodes as one
  // byte after the kind code.
  long long size;
  std::string text;
  std::vector<char> bytes;
};

// The bytes are the kind code followed by the payload in its shortest MessagePack form. So 7 takes
// one byte, -200 lies below -128 and takes 0xd1 with 16 bits (0xff38), and 1 << 40 takes 0xcf with
// 64 bits. Void is the code alone. Byte arrays print in hex without padding, hence "f" for 0x0f.
std::vector<KindCase> kindCases() {
  return {
      {"void", Value(), 0, 0, "(void)", bytes({0x00})},
      {"bool", Value(true), 1, 1, "1", bytes({0x01, 0xc3})},
      {"false", Value(false), 1, 1, "0", bytes({0x01, 0xc2})},
      {"int", Value(7), 2, 4, "7", bytes({0x02, 0x07})},
      {"negative int", Value(-200), 2, 4, "-200", bytes({0x02, 0xd1, 0xff, 0x38})},
      {"int64", Value(1LL), 3, 8, "1", bytes({0x03, 0x01})},
      {"big int64", Value(1LL << 40), 3, 8, "1099511627776",
       bytes({0x03, 0xcf, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00})},
      {"double", Value(2.5), 4, 8, "2.500000",
       bytes({0x04, 0xcb, 0x40, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
      {"string", Value("abc"), 5, 3, "abc", bytes({0x05, 0xa3, 'a', 'b', 'c'})},
      {"empty string", Value(std::string()), 5, 0, "", bytes({0x05, 0xa0})},
      {"byte array", Value(bytes({0x41, 0x0f})), 6, 2, "size(2) [ 41 f ]",
       bytes({0x06, 0xa2, 0x41, 0x0f})},
      {"time", Value(Time(5)), 7, 8, "Time(5)", bytes({0x07, 0x05})},
      {"json object", Value(jsonA1()), 8, 8, "{\"a\":1}",
       withText(bytes({0x08, 0xa7}), "{\"a\":1}")},
  };
}

TEST(ValueTest, EveryKindHasItsCodeSizeTextAndBytes) {
  for (const auto& c : kindCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.getType(), c.code);
    EXPECT_EQ(c.value.size(), c.size);
    EXPECT_EQ(c.value.toString(), c.text);
    std::ostringstream stream;
    stream << c.value;
    EXPECT_EQ(stream.str(), c.text);
    EXPECT_EQ(encoded(c.value), c.bytes);

    // Decodes the bytes of the table rather than the encoder's output, so matching errors in both
    // directions cannot cancel out.
    const Value back = decoded(c.bytes);
    EXPECT_EQ(back.getType(), c.code);
    EXPECT_EQ(back.toString(), c.text);
    EXPECT_TRUE(back == c.value);
  }
  // Kind tests; there is none for code 2.
  EXPECT_TRUE(Value().isNull());
  EXPECT_TRUE(Value(false).isBool());
  EXPECT_TRUE(Value(1LL).isInt64());
  // A long becomes an int64 whatever its width on the platform.
  EXPECT_TRUE(Value(1L).isInt64());
  EXPECT_TRUE(Value(0.0).isDouble());
  EXPECT_TRUE(Value(std::string("s")).isString());
  EXPECT_TRUE(Value(std::vector<char>()).isByteArray());
  EXPECT_TRUE(Value(Time(0)).isTime());
  EXPECT_TRUE(Value(JsonObject()).isJsonObject());
  EXPECT_FALSE(Value(1).isInt64());
  // A null C string is accepted and prints as empty text.
  EXPECT_EQ(Value(static_cast<const char*>(nullptr)).toString(), "");
}

TEST(ValueTest, DecodedJsonObjectsHaveParsedSizes) {
  JsonObject object;
  object.insert("flag", true);
  object.insert("list", JsonArray{1, 2});
  const Value value(object);
  // Built in memory, the bool counts 1 and each of the two ints 8.
  EXPECT_EQ(value.size(), 1 + 16);
  const Value back = decoded(encoded(value));
  // After decoding, each of the three scalars counts 16, so the size changes from 17 to 48 while
  // text and equality hold. Size is therefore not preserved by a round trip.
  EXPECT_EQ(back.size(), 3 * 16);
  EXPECT_EQ(back.toString(), value.toString());
  EXPECT_TRUE(back == value);
}

TEST(ValueTest, ConversionsNeedTheExactKind) {
  std::vector<Value> values;
  for (const auto& c : kindCases()) values.push_back(c.value);
  // Code 0 is absent, so a void value matches no target and each of its reads must throw.
  const signed char kinds[] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const Value& value : values) {
    for (signed char kind : kinds) {
      SCOPED_TRACE(testing::Message() << value.toString() << " as " << int(kind));
      const Value& v = value;
      // Wrapping the cast in a lambda lets the same read serve both the throwing and the
      // non-throwing expectation.
      auto read = [&] {
        switch (kind) {
          case 1:
            (void)static_cast<const bool&>(v);
            break;
          case 2:
            (void)static_cast<const int&>(v);
            break;
          case 3:
            (void)static_cast<const long long&>(v);
            break;
          case 4:
            (void)static_cast<const double&>(v);
            break;
          case 5:
            (void)static_cast<const std::string&>(v);
            break;
          case 6:
            (void)static_cast<const std::vector<char>&>(v);
            break;
          case 7:
            (void)static_cast<const Time&>(v);
            break;
          default:
            (void)static_cast<const JsonObject&>(v);
            break;
        }
      };
      if (kind == value.getType()) {
        EXPECT_NO_THROW(read());
      } else {
        // There is no widening between numbers: even an int read as int64 is refused.
        EXPECT_THROW(read(), ValueTypeMistmatchException);
      }
    }
  }
  try {
    (void)static_cast<long long&>(Value(1));
    FAIL();
  } catch (const ValueTypeMistmatchException& e) {
    // The message is compared whole, including the space at its end.
    EXPECT_STREQ(e.what(), "Type mismatch : expected 'int64_t' but was 'int' ");
  }
  // The reference points into a temporary Value that lives only until the end of this statement;
  // kept for a later line, it would dangle.
  EXPECT_EQ(static_cast<const std::string&>(Value("x")), "x");
  EXPECT_EQ(static_cast<const JsonObject&>(Value(jsonA1())).getInt("a"), 1);
}

TEST(ValueTest, CopiesAreIndependentAndMovesEmptyTheSource) {
  Value a(5);
  Value b = a;
  // Writes through the reference into a; b, copied earlier, must still hold 5.
  static_cast<int&>(a) = 6;
  EXPECT_EQ(static_cast<int>(b), 5);
  EXPECT_EQ(static_cast<int>(a), 6);

  Value json(jsonA1());
  Value jsonCopy;
  jsonCopy = json;
  EXPECT_TRUE(json == jsonCopy);  // both texts printed and kept
  // The comparison above made both objects keep their printed text, so this change tests that the
  // kept text is dropped and that the copy is not touched.
  static_cast<JsonObject&>(json).insert("b", 2);
  EXPECT_EQ(jsonCopy.toString(), "{\"a\":1}");
  EXPECT_EQ(json.toString(), "{\"a\":1,\"b\":2}");
  // The texts first differ after the 1, where ',' (0x2C) sorts before '}' (0x7D), so the longer
  // object is the smaller one. A stale text would make them equal.
  EXPECT_TRUE(json < jsonCopy);  // the change dropped the kept text

  Value text("abc");
  static_cast<std::string&>(text) += "d";
  EXPECT_EQ(text.size(), 4);

  Value moved(std::move(a));
  EXPECT_EQ(static_cast<int>(moved), 6);
  EXPECT_TRUE(a.isNull());  // NOLINT(bugprone-use-after-move): reads as void
  EXPECT_EQ(a.size(), 0);
  // A moved-from value is a full void value: it encodes as the bare code 0 and can be assigned
  // again.
  EXPECT_EQ(encoded(a), bytes({0x00}));
  a = Value(7.5);
  EXPECT_EQ(static_cast<double>(a), 7.5);

  Value swapped("s");
  // Move assignment replaces a value of another kind, here a string by an int.
  swapped = std::move(moved);
  EXPECT_EQ(static_cast<int>(swapped), 6);
}

TEST(ValueTest, OrderIsKindFirstThenPayload) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  JsonObject nonEmpty = jsonA1();
  // Several rows pin choices that are easy to change by accident. Strings compare as unsigned
  // bytes, so 0x01 comes before 0x80, but byte arrays compare as signed ones, so 0x80 (-128) comes
  // before 0x01. Objects compare by text, so {"a":1} comes before {} because '"' (0x22) is less
  // than '}' (0x7D).
  const struct {
    const char* name;
    Value lower;
    Value higher;
  } cases[] = {
      {"void < bool", Value(), Value(false)},
      {"bool < int", Value(true), Value(0)},
      {"int < int64 of the same number", Value(1), Value(1LL)},
      {"int64 < double", Value(100LL), Value(-1.0)},
      {"false < true", Value(false), Value(true)},
      {"signed ints", Value(-3), Value(2)},
      {"signed int64s", Value(-3LL), Value(2LL)},
      {"reals", Value(-inf), Value(-0.5)},
      {"infinity < NaN", Value(inf), Value(nan)},
      {"strings as unsigned bytes", Value("\x01"), Value("\x80")},
      {"string prefix first", Value("ab"), Value("abc")},
      {"byte arrays as signed bytes", Value(bytes({0x80})), Value(bytes({0x01}))},
      {"byte array prefix first", Value(bytes({0x01})), Value(bytes({0x01, 0x00}))},
      {"times", Value(Time(-1)), Value(Time(1))},
      {"objects by text", Value(nonEmpty), Value(JsonObject())},
      {"string < byte array", Value("zzz"), Value(std::vector<char>())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.lower < c.higher);
    EXPECT_TRUE(c.lower <= c.higher);
    EXPECT_TRUE(c.higher > c.lower);
    EXPECT_TRUE(c.higher >= c.lower);
    EXPECT_TRUE(c.lower != c.higher);
    EXPECT_FALSE(c.lower == c.higher);
    EXPECT_FALSE(c.higher < c.lower);
    // The result is exactly -1 or 1, not just any negative or positive number.
    EXPECT_EQ(Value::compare(c.lower, c.higher), -1);
    EXPECT_EQ(Value::compare(c.higher, c.lower), 1);
    EXPECT_TRUE(Value::Comparator()(c.lower, c.higher));
  }
  EXPECT_TRUE(Value() == Value());
  // Values that compare equal share one map key, so both zeros are one key and so are all NaNs,
  // whatever their sign.
  EXPECT_TRUE(Value(0.0) == Value(-0.0));
  EXPECT_TRUE(Value(nan) == Value(-nan));
  EXPECT_TRUE(Value(nonEmpty) == Value(jsonA1()));
  EXPECT_TRUE(Value(nonEmpty) <= Value(jsonA1()));
}

TEST(ValueTest, OrderIsAStrictWeakOrderingOverMixedValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  JsonObject b;
  b.insert("b", JsonArray{1});
  const std::vector<Value> values = {Value(),
                                     Value(false),
                                     Value(true),
                                     Value(0),
                                     Value(-1),
                                     Value(0LL),
                                     Value(-1LL),
                                     Value(0.0),
                                     Value(-0.0),
                                     Value(nan),
                                     Value(-nan),
                                     Value(inf),
                                     Value(-inf),
                                     Value(1.5),
                                     Value(""),
                                     Value("a"),
                                     Value("\xff"),
                                     Value(bytes({})),
                                     Value(bytes({0xff})),
                                     Value(bytes({0x00})),
                                     Value(Time(0)),
                                     Value(Time(-5)),
                                     Value(jsonA1()),
                                     Value(b),
                                     Value(JsonObject())};
  // Checks the rules that std::map relies on: nothing is less than itself, and both "less" and
  // "equal" are transitive. The built-in < on doubles breaks the last one: NaN would be equivalent
  // to 1.5 and to infinity, although 1.5 is less than infinity. With 25 values the loops visit
  // 15625 triples.
  for (const auto& x : values) {
    EXPECT_FALSE(x < x) << x;
    for (const auto& y : values) {
      EXPECT_EQ(x < y, Value::compare(x, y) < 0);
      EXPECT_EQ(x == y, !(x < y) && !(y < x)) << x << " " << y;
      for (const auto& z : values) {
        if (x < y && y < z) {
          EXPECT_TRUE(x < z) << x << " " << y << " " << z;
        }
        if (x == y && y == z) {
          EXPECT_TRUE(x == z) << x << " " << y << " " << z;
        }
      }
    }
  }
}

TEST(ValueTest, MapsKeyedByRealsKeepEveryKeyWithNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::map<Value, int, Value::Comparator> map;
  const double keys[] = {1.0, nan, -inf, 2.0, inf, std::nan("1"), 1.0, -nan, 0.5};
  int n = 0;
  // A repeated key overwrites its number: 1.0 gets 0 and then 6, and the three NaNs get 1, 5 and
  // finally 7.
  for (double key : keys) map[Value(key)] = n++;
  ASSERT_EQ(map.size(), 6u);  // 1, NaN, -inf, 2, inf, 0.5
  std::vector<std::string> order;
  for (const auto& [key, value] : map) order.push_back(key.toString());
  EXPECT_EQ(order[0], "-inf");
  EXPECT_EQ(order[1], "0.500000");
  EXPECT_EQ(order[2], "1.000000");
  EXPECT_EQ(order[3], "2.000000");
  EXPECT_EQ(order[4], "inf");
  // NaN sorts last. It is recognised by isnan and not by text, since a printed NaN may carry a
  // sign.
  EXPECT_TRUE(std::isnan(static_cast<const double&>(map.rbegin()->first)));
  EXPECT_EQ(map.at(Value(nan)), 7);  // every NaN is the one key
  EXPECT_EQ(map.at(Value(1.0)), 6);
  EXPECT_EQ(map.count(Value(3.0)), 0u);
  // A NaN with another payload still finds the stored key.
  EXPECT_EQ(map.erase(Value(std::nan("2"))), 1u);
  EXPECT_EQ(map.size(), 5u);
}

// --- damaged and hostile value bytes ----------------------------------------

// Silences the log lines that the refused decodes' exceptions would write.
class ValueDecodeTest : public testing::Test {
 protected:
  void SetUp() override {
    // The configuration has to be fetched before the log level changes, because TearDown puts back
    // what is saved here.
    saved_ = ExtendedConfig::getConfig();
    Config::setLogLevel(static_cast<Config::LogLevel>(9));
  }
  void TearDown() override { ExtendedConfig::setConfig(saved_); }

  enum Outcome { kDecoded, kRefused };

  // Decodes; every failure must be one of the errors decoding may raise.
  static Outcome decode(const std::vector<char>& data) {
    // Only the three listed exception types count as a refusal. Another type passes through and
    // fails the calling test, so adding a catch here widens what decoding may throw.
    try {
      Unpacker unpacker(data);
      const Value value = Value::decode(unpacker);
      // Whatever decoded must be usable.
      (void)value.toString();
      (void)value.size();
      (void)encoded(value);
      (void)(value < value);
      // Reached only when printing, measuring, encoding and comparing the value have succeeded
      // too.
      return kDecoded;
    } catch (const DecodingException&) {
    } catch (const UnsupportedOperationException&) {
    } catch (const JsonParseWrongTypeException&) {
    }
    return kRefused;
  }

 private:
  std::shared_ptr<Config> saved_;
};

TEST_F(ValueDecodeTest, UnknownTypeCodesNameTheSignedCode) {
  // The code is read as a packed integer: 0xff is -1 in a single byte, while 0xd0 takes the next
  // byte as its signed value. In the other rows the code is complete without the 0x80.
  const struct {
    int byte;
    const char* message;
  } cases[] = {{0x09, "Unable to deserialize value. Type number is 9"},
               {0xff, "Unable to deserialize value. Type number is -1"},
               {0xd0, "Unable to deserialize value. Type number is -128"},
               {0x7f, "Unable to deserialize value. Type number is 127"}};
  for (const auto& c : cases) {
    try {
      decoded(bytes({c.byte, 0x80}));  // 0xd0 0x80 is the byte -128
      // ADD_FAILURE records the miss and lets the remaining rows run, where FAIL would leave the
      // test.
      ADD_FAILURE() << c.message;
    } catch (const UnsupportedOperationException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(ValueDecodeTest, EveryTruncationIsRefused) {
  JsonObject object;
  object.insert("key", JsonArray{1, 2});
  // The 40 characters push the JSON text beyond 31 bytes, the limit for a one-byte string header.
  // This string, the 300-character one and the smallest int add cuts that fall inside a length or
  // a wide number.
  object.insert("text", std::string(40, 'x'));
  std::vector<Value> values;
  for (const auto& c : kindCases()) values.push_back(c.value);
  values.emplace_back(object);
  values.emplace_back(std::string(300, 's'));
  values.emplace_back(std::numeric_limits<int>::min());
  for (const auto& value : values) {
    const std::vector<char> full = encoded(value);
    // Starts with no bytes at all and stops one short of the full encoding, which would decode.
    for (std::size_t length = 0; length < full.size(); ++length) {
      SCOPED_TRACE(testing::Message() << value << " cut to " << length);
      const std::vector<char> prefix(full.begin(), full.begin() + length);
      EXPECT_THROW(decoded(prefix), DecodingException);
    }
  }
}

TEST_F(ValueDecodeTest, CorruptedBytesDecodeOrAreRefused) {
  JsonObject object;
  object.insert("k", JsonArray{1, 2});
  object.insert("s", "\xc3\xa9");
  std::vector<Value> values;
  for (const auto& c : kindCases()) values.push_back(c.value);
  values.emplace_back(object);
  int refused = 0;
  for (const auto& value : values) {
    const std::vector<char> full = encoded(value);
    for (std::size_t at = 0; at < full.size(); ++at) {
      // Tries all 256 values at one position while the other bytes stay intact. One of them is the
      // original byte, so refusal cannot be demanded each time; the count only proves that some
      // damage is noticed.
      for (int b = 0; b < 256; ++b) {
        std::vector<char> damaged = full;
        damaged[at] = static_cast<char>(b);
        if (decode(damaged) == kRefused) ++refused;
      }
    }
  }
  EXPECT_GT(refused, 0);

  // The fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 random(3);
  for (int i = 0; i < 20000; ++i) {
    std::vector<char> noise(1 + random() % 12);
    for (auto& byte : noise) byte = static_cast<char>(random());
    // Limits the first byte to 0 to 9, which are the nine known codes and one unknown, so that
    // noise usually gets past the kind check and reaches the payload.
    noise[0] = static_cast<char>(random() % 10);
    // The outcome does not matter here; the check is that decode returns at all.
    decode(noise);
  }
}

TEST_F(ValueDecodeTest, HostileJsonTextIsRefused) {
  // Writes code 8 and the text by hand, because a Value built from a JsonObject could not produce
  // these texts.
  const auto json = [](const std::string& text) {
    Packer packer;
    packer.writeByte(8);
    packer.writeString(text);
    return packer.finish();
  };
  std::string deepObjects;
  for (int i = 0; i < 100000; ++i) deepObjects += "{\"a\":";
  // Closes every brace, so the text is well formed and only its depth of 100000 is wrong. It must
  // end in an exception and not exhaust the stack.
  deepObjects += "1" + std::string(100000, '}');
  const std::string texts[] = {
      "",
      "[1]",
      "\"text\"",
      "null",
      "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
      deepObjects,
      "{\"a\":\"\xff\"}",
      "{\"a\":1e400}",
      "{\"a\":1}{",
  };
  for (const auto& text : texts) {
    // Shortens the trace, since the deepest text is 600001 characters long.
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_EQ(decode(json(text)), kRefused);
  }
  // The refusal is the one the caller expects for each.
  EXPECT_THROW(decoded(json("[1]")), JsonParseWrongTypeException);
  // A well-formed root of the wrong type and a text that cannot be parsed raise different
  // exceptions, and callers can tell them apart.
  EXPECT_THROW(decoded(json(deepObjects)), DecodingException);

  // Text that decodes gets the parsed sizes and still compares.
  const Value ok = decoded(json("{ \"b\" : [1, 2], \"a\" : {} }"));
  // The text is printed anew and not kept as received: the spaces are gone and "a" comes before
  // "b".
  EXPECT_EQ(ok.toString(), "{\"a\":{},\"b\":[1,2]}");
  // Two numbers at 16 each; the empty object adds nothing.
  EXPECT_EQ(ok.size(), 32);
  // Binary-object headers are accepted by the string read too.
  std::vector<char> binary = bytes({0x08, 0xc4, 0x02});
  // The header 0xc4 0x02 announces two bytes, so exactly these two must follow.
  binary.push_back('{');
  binary.push_back('}');
  EXPECT_EQ(decode(binary), kDecoded);
}

}  // namespace
}  // namespace tesslet
