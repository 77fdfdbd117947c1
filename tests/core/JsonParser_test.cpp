// JsonParser: the kinds it gives, the sizes of parsed trees, wrong-kind and
// malformed text, and hostile text (deep nesting, overflowing numbers, bad
// UTF-8) refused with the parse error before any walk could recurse.
#include <tesslet/JsonElement.h>

#include <gtest/gtest.h>

#include <string>

#include "core/JsonLibrary.h"

namespace tesslet {
namespace {

// A parsed primitive counts 16 whether it is null, a bool, a number or a string, and a long string
// counts no more than the empty one.
TEST(JsonParserTest, ParsedPrimitivesCountSixteen) {
  const JsonPrimitive seventeen = JsonParser::parsePrimitive("17");
  EXPECT_TRUE(seventeen.isInt());
  EXPECT_EQ(seventeen.getInt(), 17);
  EXPECT_EQ(seventeen.calculateSize(), 16);
  for (const char* text : {"null", "true", "-0.5", "\"\"", "\"a long string\""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(JsonParser::parsePrimitive(text).calculateSize(), 16);
  }
  // The JSON escape for U+00E9 must come back decoded, as the two UTF-8 bytes C3 A9.
  EXPECT_EQ(JsonParser::parsePrimitive("\"\\u00e9\"").getString(), "\xc3\xa9");
}

TEST(JsonParserTest, ObjectsPrintSortedAndSizeByTheirPrimitives) {
  const JsonObject object = JsonParser::parseObject(R"( { "b" : 1, "a" : [ true, "x" ] } )");
  EXPECT_EQ(object.toJsonString(), R"({"a":[true,"x"],"b":1})");
  // Only primitives count: 1, true and "x" give 3 * 16 = 48, while the keys, the inner array and
  // the object itself add nothing.
  EXPECT_EQ(object.calculateSize(), 3 * 16);
  EXPECT_EQ(object.getArray("a")[1]->asPrimitive().getString(), "x");

  JsonObject built;
  built.insert("a", true);
  // A bool inserted directly counts 1, yet the same object read back from its own text counts 16.
  // Equality must ignore that difference.
  EXPECT_EQ(built.calculateSize(), 1);
  EXPECT_EQ(JsonParser::parseObject(built.toJsonString()).calculateSize(), 16);
  EXPECT_TRUE(JsonParser::parseObject(built.toJsonString()).equals(built));

  // A key given twice keeps its last value.
  EXPECT_EQ(JsonParser::parseObject(R"({"k":1,"k":2})").getInt("k"), 2);
}

TEST(JsonParserTest, ParseAsElementFollowsTheText) {
  EXPECT_TRUE(JsonParser::parseAsElement("{}")->isObject());
  EXPECT_TRUE(JsonParser::parseAsElement("[]")->isArray());
  EXPECT_TRUE(JsonParser::parseAsElement("1")->isPrimitive());
  EXPECT_EQ(JsonParser::parseAsElement(R"([{"a":[]},2])")->toJsonString(), R"([{"a":[]},2])");
  // The numbers 1, 2 and 3 sit at different depths but count 16 each, which makes 48.
  EXPECT_EQ(JsonParser::parseArray("[1,[2,[3]]]").calculateSize(), 48);
}

TEST(JsonParserTest, WrongKindsNameExpectedAndActual) {
  const struct {
    const char* text;
    const char* actual;
  } texts[] = {{"null", "JsonPrimitive"},
               {"1.5", "JsonPrimitive"},
               {"\"s\"", "JsonPrimitive"},
               {"[]", "JsonArray"},
               {"{}", "JsonObject"}};
  for (const auto& t : texts) {
    SCOPED_TRACE(t.text);
    const std::string actual = t.actual;
    // Runs one parse call and decides by name what must happen: the text's own kind must pass, the
    // other two must throw with both kinds in the message. For "[]", parseArray passes and
    // parseObject has to report JsonObject expected, JsonArray found.
    auto check = [&](auto&& parse, const std::string& expected) {
      if (expected == actual) {
        EXPECT_NO_THROW(parse());
        return;
      }
      try {
        parse();
        // Reached only when the call returned normally, which would otherwise let a missing
        // exception pass unnoticed.
        ADD_FAILURE() << "no exception";
      } catch (const JsonParseWrongTypeException& e) {
        EXPECT_EQ(e.what(), "Json parse failed. Exptected " + expected + " but was " + actual);
      }
    };
    check([&] { JsonParser::parsePrimitive(t.text); }, "JsonPrimitive");
    check([&] { JsonParser::parseArray(t.text); }, "JsonArray");
    check([&] { JsonParser::parseObject(t.text); }, "JsonObject");
    // The as functions get a value that is already parsed, and must accept and refuse the same
    // kinds with the same message as the parse functions.
    const JsonValue value = JsonValue::parse(t.text);
    check([&] { JsonParser::asPrimitive(value); }, "JsonPrimitive");
    check([&] { JsonParser::asArray(value); }, "JsonArray");
    check([&] { JsonParser::asObject(value); }, "JsonObject");
  }
}

TEST(JsonParserTest, TextThatIsNotJsonRaisesTheParseError) {
  // Broken syntax comes first, then bad UTF-8 (a byte that never occurs, an encoded surrogate, a
  // lead byte without its continuation), then numbers too large for a double. The last text needs
  // its explicit length of 5, since the string would otherwise end at the NUL byte.
  const std::string texts[] = {"",
                               "{",
                               "nul",
                               "{\"a\":1}x",
                               "{'a':1}",
                               "[1,]",
                               "\"\xff\"",
                               "\"\xed\xa0\x80\"",
                               "{\"\xc3\":1}",
                               "[1e400]",
                               "{\"a\":-1e999}",
                               std::string("[1,\0]", 5)};
  for (const auto& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_THROW(JsonParser::parseAsElement(text), nlohmann::json::parse_error);
    // Some of these texts start as arrays, so this also shows that malformed text gives the parse
    // error and not the wrong-kind exception.
    EXPECT_THROW(JsonParser::parseObject(text), nlohmann::json::parse_error);
    EXPECT_THROW(JsonValue::parse(text), nlohmann::json::parse_error);
  }
}

// Wraps the inner text in matching brackets: nested(2, "1") gives "[[1]]", and nested(2) gives
// "[[]]".
std::string nested(int depth, const std::string& inside = "") {
  return std::string(depth, '[') + inside + std::string(depth, ']');
}

TEST(JsonParserTest, NestingIsLimitedBeforeParsing) {
  const int limit = JsonElement::MAX_DEPTH;
  // The limit is inclusive: exactly MAX_DEPTH levels must still parse and print back unchanged.
  EXPECT_EQ(JsonParser::parseArray(nested(limit)).toJsonString(), nested(limit));
  const std::string deepObject = "{\"a\":" + nested(limit - 1) + "}";
  EXPECT_EQ(JsonParser::parseObject(deepObject).toJsonString(), deepObject);

  EXPECT_THROW(JsonParser::parseArray(nested(limit + 1)), nlohmann::json::parse_error);
  // The object is a level too, so limit arrays inside it make limit + 1. The accepted case above
  // holds only limit - 1 arrays for that reason.
  EXPECT_THROW(JsonParser::parseObject("{\"a\":" + nested(limit) + "}"),
               nlohmann::json::parse_error);
  // Hostile depths, closed or not, never reach the recursive walks.
  EXPECT_THROW(JsonParser::parseAsElement(nested(1000000)), nlohmann::json::parse_error);
  EXPECT_THROW(JsonParser::parseAsElement(std::string(1000000, '[')), nlohmann::json::parse_error);
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_THROW(JsonParser::parseObject(objects + "1" + std::string(100000, '}')),
               nlohmann::json::parse_error);

  // Brackets inside strings are not nesting.
  const std::string quoted = "[\"" + std::string(2000, '[') + "\\\"{{\"]";
  // The array holds one string, made of 2000 brackets, an escaped quote and two braces. A depth
  // count that took the escaped quote for the end of the string would count the braces after it.
  EXPECT_EQ(JsonParser::parseArray(quoted).size(), 1u);
}

}  // namespace
}  // namespace tesslet
