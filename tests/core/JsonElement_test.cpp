// The JSON tree: sizes, kinds and getters, the exceptions of the object
// getters, equality, compact text and ordering (with the kept text of an
// object staying right across changes), value semantics, refusal of strings
// that are not UTF-8, and the nesting limit (no walk may exhaust the stack).
#include <tesslet/JsonElement.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/JsonLibrary.h"

namespace tesslet {
namespace {

TEST(JsonPrimitiveTest, SizesFollowHowThePrimitiveWasMade) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Starts as a number of size 8, so set has to replace the size as well as the value.
  JsonPrimitive setToText(1);
  setToText.set(std::string("abc"));
  // Text counts its raw bytes, without quotes or escapes: a"b has size 3 although it prints as six
  // characters. Numbers count 8 whatever they print as, and NaN and infinity keep that size even
  // though they print as null. A primitive made from a JsonValue counts 16, whether it holds true
  // or null. A null text pointer becomes the empty string.
  const struct {
    const char* name;
    JsonPrimitive primitive;
    long long size;
    const char* text;
  } cases[] = {
      {"bool", JsonPrimitive(true), 1, "true"},
      {"int", JsonPrimitive(7), 8, "7"},
      {"long long", JsonPrimitive(-7LL), 8, "-7"},
      {"double", JsonPrimitive(2.5), 8, "2.5"},
      {"text", JsonPrimitive("abc"), 3, "\"abc\""},
      {"string", JsonPrimitive(std::string("a\"b")), 3, "\"a\\\"b\""},
      {"set to string", setToText, 3, "\"abc\""},
      {"empty text", JsonPrimitive(static_cast<const char*>(nullptr)), 0, "\"\""},
      {"NaN", JsonPrimitive(nan), 8, "null"},
      {"infinity", JsonPrimitive(-inf), 8, "null"},
      {"from JsonValue", JsonPrimitive(JsonValue::parse("true")), 16, "true"},
      {"null JsonValue", JsonPrimitive(JsonValue()), 16, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.primitive.calculateSize(), c.size);
    EXPECT_EQ(c.primitive.toJsonString(), c.text);
    EXPECT_TRUE(c.primitive.isPrimitive());
    EXPECT_EQ(c.primitive.getType(), JsonElement::PRIMITIVE);
    EXPECT_STREQ(c.primitive.getName(), "JsonPrimitive");
  }
}

TEST(JsonPrimitiveTest, NullAnswersNoToEveryKindTest) {
  // NaN has no JSON form and is held as null, so it is not a double even though it was made from
  // one. The pointer getters answer with null instead of raising an error.
  JsonPrimitive nan(std::nan(""));
  EXPECT_FALSE(nan.isBool());
  EXPECT_FALSE(nan.isInt());
  EXPECT_FALSE(nan.isDouble());
  EXPECT_FALSE(nan.isString());
  EXPECT_TRUE(nan.isNull());
  EXPECT_EQ(nan.getBoolPtr(), nullptr);
  EXPECT_EQ(nan.getIntPtr(), nullptr);
  EXPECT_EQ(nan.getDoublePtr(), nullptr);
  EXPECT_EQ(nan.getStringPtr(), nullptr);
}

TEST(JsonPrimitiveTest, GettersConvertNumbersAndRaiseTheLibraryTypeError) {
  JsonPrimitive real(2.75);
  EXPECT_TRUE(real.isDouble());
  EXPECT_FALSE(real.isInt());
  // The value getters convert between number kinds and drop the fraction, so 2.75 gives 2. The
  // pointer getters do not convert: they give null unless the stored kind matches.
  EXPECT_EQ(real.getInt(), 2);
  EXPECT_EQ(real.getDouble(), 2.75);
  EXPECT_EQ(*real.getDoublePtr(), 2.75);
  EXPECT_EQ(real.getIntPtr(), nullptr);

  JsonPrimitive integer(-5);
  EXPECT_TRUE(integer.isInt());
  EXPECT_EQ(integer.getDouble(), -5.0);
  EXPECT_EQ(*integer.getIntPtr(), -5);
  EXPECT_EQ(integer.getDoublePtr(), nullptr);

  // Parsed unsigned integers count as integers.
  JsonPrimitive big(JsonValue::parse("18446744073709551615"));
  // The value is 2^64 - 1, which does not fit a signed 64-bit integer, so the library parses it as
  // unsigned. It must still answer to isInt and give a pointer.
  EXPECT_TRUE(big.isInt());
  ASSERT_NE(big.getIntPtr(), nullptr);

  // Runs the getter and hands back the text of the library's error. The callers search within it
  // because the library puts a prefix of its own before the wording. If nothing is thrown, "no
  // error" makes the search fail.
  const auto message = [](auto&& get) -> std::string {
    try {
      get();
    } catch (const nlohmann::json::type_error& e) {
      return e.what();
    }
    return "no error";
  };
  JsonPrimitive text("x");
  JsonPrimitive flag(false);
  EXPECT_NE(message([&] { text.getInt(); }).find("type must be number, but is string"),
            std::string::npos);
  EXPECT_NE(message([&] { flag.getDouble(); }).find("type must be number, but is boolean"),
            std::string::npos);
  EXPECT_NE(message([&] { real.getBool(); }).find("type must be boolean, but is number"),
            std::string::npos);
  EXPECT_NE(message([&] { flag.getString(); }).find("type must be string, but is boolean"),
            std::string::npos);
  EXPECT_EQ(*text.getStringPtr(), "x");
  EXPECT_EQ(*flag.getBoolPtr(), false);
  EXPECT_EQ(text.getBoolPtr(), nullptr);
}

TEST(JsonPrimitiveTest, RealsOutsideTheIntegerRangeSaturate) {
  // Converting a double that does not fit the integer type is undefined in C++, so getInt has to
  // limit the value before it converts. -9.3e18 lies just below the lowest 64-bit value, about
  // -9.223e18, and is limited; -9.2e18 lies inside the range and is converted exactly.
  EXPECT_EQ(JsonPrimitive(1e300).getInt(), std::numeric_limits<long long>::max());
  EXPECT_EQ(JsonPrimitive(-1e300).getInt(), std::numeric_limits<long long>::min());
  EXPECT_EQ(JsonPrimitive(JsonValue::parse("-9.3e18")).getInt(),
            std::numeric_limits<long long>::min());
  EXPECT_EQ(JsonPrimitive(-9.2e18).getInt(), -9200000000000000000LL);
}

TEST(JsonPrimitiveTest, SetReplacesValueAndSize) {
  JsonPrimitive p("abcdef");
  p.set(true);
  EXPECT_TRUE(p.getBool());
  EXPECT_EQ(p.calculateSize(), 1);
  p.set(12);
  EXPECT_EQ(p.getInt(), 12);
  EXPECT_EQ(p.calculateSize(), 8);
  p.set(0.5);
  EXPECT_EQ(p.getDouble(), 0.5);
  // A text literal converts to bool more readily than to std::string, so set needs an overload of
  // its own for const char*. Without one, this call would store true.
  p.set("xy");
  EXPECT_EQ(p.getString(), "xy");
  EXPECT_EQ(p.calculateSize(), 2);
}

TEST(JsonElementTest, CastsToAnotherKindThrowOrGiveNull) {
  JsonPrimitive primitive(1);
  JsonArray array;
  JsonObject object;
  // The casts are called through references to the base class, since that is how callers hold
  // elements whose kind they do not know.
  JsonElement& p = primitive;
  JsonElement& a = array;
  JsonElement& o = object;
  EXPECT_EQ(&p.asPrimitive(), &primitive);
  EXPECT_EQ(&a.asArray(), &array);
  EXPECT_EQ(&o.asObject(), &object);
  // The Ptr forms answer a wrong kind with null, while the reference forms below throw, with a
  // message that names both kinds.
  EXPECT_EQ(p.asArrayPtr(), nullptr);
  EXPECT_EQ(a.asObjectPtr(), nullptr);
  EXPECT_EQ(o.asPrimitivePtr(), nullptr);
  try {
    p.asArray();
    FAIL();
  } catch (const JSONCastException& e) {
    EXPECT_STREQ(e.what(), "Unable to cast from JsonPrimitive to JsonArray");
  }
  EXPECT_THROW(a.asObject(), JSONCastException);
  EXPECT_THROW(o.asPrimitive(), JSONCastException);
  EXPECT_STREQ(a.getName(), "JsonArray");
  EXPECT_STREQ(o.getName(), "JsonObject");
}

TEST(JsonArrayTest, InsertsListsSizesAndHandles) {
  JsonArray array;
  array.insert(true);
  array.insert(3);
  array.insert(4LL);
  array.insert(1.5);
  array.insert("ab");
  array.insert(std::string("c"));
  array.insert(JsonArray{1, 2});
  EXPECT_EQ(array.size(), 7u);
  EXPECT_EQ(array.toJsonString(), R"([true,3,4,1.5,"ab","c",[1,2]])");
  // A nested array counts the sum of its own elements, here 8 + 8. Brackets, commas and quotes add
  // nothing, so an empty array has size 0.
  EXPECT_EQ(array.calculateSize(), 1 + 8 + 8 + 8 + 2 + 1 + 16);
  EXPECT_EQ(JsonArray().calculateSize(), 0);

  EXPECT_EQ(JsonArray({true, false}).toJsonString(), "[true,false]");
  EXPECT_EQ(JsonArray({1LL, -2LL}).toJsonString(), "[1,-2]");
  // Both floats have an exact double form, so no rounding digits appear in the text. A real
  // without a fraction keeps ".0" and can be told from an integer.
  EXPECT_EQ(JsonArray({0.5f, 2.0f}).toJsonString(), "[0.5,2.0]");
  EXPECT_EQ(JsonArray({0.25, 1e100}).calculateSize(), 16);

  // operator[] hands out the element itself.
  array[1]->asPrimitive().set(30);
  EXPECT_EQ(array[1]->asPrimitive().getInt(), 30);
  for (auto& element : array) {
    // Inserting here is allowed during the loop because it changes the nested array and not the
    // one being iterated.
    if (element->isArray()) element->asArray().insert(3);
  }
  EXPECT_EQ(array[6]->toJsonString(), "[1,2,3]");

  const JsonArray& view = array;
  int count = 0;
  for (const auto& element : view) count += element->isPrimitive() ? 1 : 0;
  // Six of the seven elements are primitives; the nested array at index 6 is the other.
  EXPECT_EQ(count, 6);
  EXPECT_EQ(std::distance(view.cbegin(), view.cend()), 7);
}

TEST(JsonArrayTest, CopiesAreDeepAndEqualityIsPositionWise) {
  JsonArray original;
  original.insert(JsonArray{1});
  JsonArray copy = original;
  // Changes the nested array, not the outer one. If the copy shared its elements with the
  // original, the original would print [[1,2]] as well.
  copy[0]->asArray().insert(2);
  EXPECT_EQ(original.toJsonString(), "[[1]]");
  EXPECT_EQ(copy.toJsonString(), "[[1,2]]");
  EXPECT_FALSE(original.equals(copy));
  EXPECT_FALSE(copy.equals(original));

  const JsonArray one{1};
  const JsonArray oneTwo{1, 2};
  // Compared both ways round because one array is the beginning of the other. A walk over the
  // shorter one alone would find no difference.
  EXPECT_FALSE(one.equals(oneTwo));
  EXPECT_FALSE(oneTwo.equals(one));
  EXPECT_TRUE(oneTwo.equals(JsonArray{1, 2}));
  EXPECT_FALSE(oneTwo.equals(JsonArray{2, 1}));
  EXPECT_FALSE(JsonArray().equals(JsonObject()));
  EXPECT_TRUE(one.equals(*one.clone()));

  JsonArray assigned{5};
  assigned = original;
  EXPECT_EQ(assigned.toJsonString(), "[[1]]");
  JsonArray moved(std::move(assigned));
  EXPECT_EQ(moved.toJsonString(), "[[1]]");
  assigned = JsonArray{9};  // a moved-from array can be assigned to
  EXPECT_EQ(assigned.toJsonString(), "[9]");
}

JsonObject sample() {
  // Holds integer, real, text, array and object members, and has no key "missing", which the
  // getter test uses for absent elements. Every call builds an equal but separate tree, and other
  // tests rely on that.
  JsonObject object;
  object.insert("int", 1);
  object.insert("real", 2.5);
  object.insert("text", "t");
  object.insert("array", JsonArray{1, 2});
  JsonObject inner;
  inner.insert("x", true);
  object.insert("object", inner);
  return object;
}

TEST(JsonObjectTest, GettersCopyAndNameWhatIsWrong) {
  const JsonObject object = sample();
  EXPECT_EQ(object.size(), 5u);
  EXPECT_TRUE(object.hasElement("int"));
  EXPECT_FALSE(object.hasElement("missing"));
  EXPECT_EQ(object.getInt("int"), 1);
  EXPECT_EQ(object.getDouble("real"), 2.5);
  EXPECT_EQ(object.getInt("real"), 2);
  EXPECT_EQ(object.getString("text"), "t");
  EXPECT_EQ(*object.getIntPtr("int"), 1);
  EXPECT_EQ(*object.getDoublePtr("real"), 2.5);
  EXPECT_EQ(*object.getStringPtr("text"), "t");
  // A member of another kind gives null here, while getString throws for the same key further
  // down.
  EXPECT_EQ(object.getStringPtr("int"), nullptr);
  EXPECT_EQ(object.getPrimitive("text").getString(), "t");
  EXPECT_EQ(object.getArray("array").size(), 2u);
  EXPECT_TRUE(object.getObject("object").hasElement("x"));
  EXPECT_EQ(object.getJsonElement("array")->toJsonString(), "[1,2]");
  EXPECT_EQ(object.getArrayPtr("array")->size(), 2u);
  EXPECT_EQ(object.getObjectPtr("object")->size(), 1u);
  EXPECT_EQ(object.getPrimitivePtr("int")->getInt(), 1);

  try {
    object.getInt("missing");
    FAIL();
  } catch (const ElementNotFoundException& e) {
    EXPECT_STREQ(e.what(), "Element 'missing' does not exist in JsonObject");
  }
  try {
    object.getInt("array");
    FAIL();
  } catch (const TypeNotMatchedException& e) {
    EXPECT_STREQ(e.what(), "Tyep is not matched");
  }
  // The exception depends on what is found under the key. A missing key gives
  // ElementNotFoundException. A primitive of the wrong kind gives the library's type error. An
  // array or object where a primitive is wanted gives TypeNotMatchedException, and a wrong kind
  // where an array or object is wanted gives JSONCastException.
  EXPECT_THROW(object.getString("int"), nlohmann::json::type_error);
  EXPECT_THROW(object.getPrimitive("object"), TypeNotMatchedException);
  EXPECT_THROW(object.getPrimitive("missing"), ElementNotFoundException);
  EXPECT_THROW(object.getArray("object"), JSONCastException);
  EXPECT_THROW(object.getObject("array"), JSONCastException);
  EXPECT_THROW(object.getArray("missing"), ElementNotFoundException);
  EXPECT_THROW(object.getJsonElement("missing"), ElementNotFoundException);
  // The pointer getters do not tell the reasons apart: an absent key and an element of the wrong
  // kind both give null.
  for (const char* key : {"missing", "array", "object"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(object.getIntPtr(key), nullptr);
    EXPECT_EQ(object.getPrimitivePtr(key), nullptr);
  }
  EXPECT_EQ(object.getArrayPtr("object"), nullptr);
  EXPECT_EQ(object.getObjectPtr("missing"), nullptr);

  // What the getters hand out is the caller's own.
  JsonArray array = object.getArray("array");
  array.insert(3);
  // Goes into a copy that is dropped at once, so object still has two elements in its array.
  object.getArrayPtr("array")->insert(4);
  EXPECT_EQ(object.getArray("array").size(), 2u);
}

TEST(JsonObjectTest, PrintsCompactlyInKeyByteOrder) {
  JsonObject object;
  object.insert("b", 1);
  object.insert("a", JsonArray{true});
  object.insert("\xc3\xa9", "\xc3\xa9");  // é sorts after every ASCII key
  object.insert("Z", "line\nbreak");
  // Members come out in the order of their key bytes, not of insertion: Z (5A), a (61), b (62),
  // then the two-byte key starting with C3. Only the line break is escaped; the UTF-8 bytes are
  // printed as they are.
  EXPECT_EQ(object.toJsonString(),
            "{\"Z\":\"line\\nbreak\",\"a\":[true],\"b\":1,\"\xc3\xa9\":\"\xc3\xa9\"}");
  EXPECT_EQ(to_string(object), object.toJsonString());
  // In key order: the text "line, break" with its line feed is 10 raw bytes, the array holding
  // true is 1, the integer is 8 and the accented letter is 2. Keys are not counted.
  EXPECT_EQ(object.calculateSize(), 10 + 1 + 8 + 2);
  EXPECT_EQ(JsonObject().toJsonString(), "{}");
  EXPECT_EQ(JsonObject().calculateSize(), 0);

  std::vector<std::string> keys;
  for (const auto& [key, element] : object) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Z", "a", "b", "\xc3\xa9"}));
}

TEST(JsonObjectTest, InsertUnderAKeyReplaces) {
  JsonObject object;
  object.insert("a", 1);
  // Prints the object before it is changed. The second insert must make any text kept from this
  // call invalid, and the string returned here must stay as it was.
  const std::string before = object.toJsonString();
  object.insert("a", "two");
  EXPECT_EQ(object.size(), 1u);
  EXPECT_EQ(object.getString("a"), "two");
  EXPECT_EQ(before, "{\"a\":1}");
  EXPECT_EQ(object.toJsonString(), "{\"a\":\"two\"}");
  // The 8 of the replaced integer is gone and only the three bytes of "two" count.
  EXPECT_EQ(object.calculateSize(), 3);

  // An object put into itself is cloned first.
  object.insert("self", object);
  // The inner copy has no "self" member of its own because it was taken before the insertion.
  // Sharing the object instead would have made a tree that contains itself.
  EXPECT_EQ(object.toJsonString(), "{\"a\":\"two\",\"self\":{\"a\":\"two\"}}");
}

TEST(JsonObjectTest, EqualityComparesKeysAndValues) {
  JsonObject a1, a2, b1, a1again;
  a1.insert("a", 1);
  a2.insert("a", 2);
  b1.insert("b", 1);
  a1again.insert("a", 1);
  EXPECT_FALSE(a1.equals(a2));
  // The values are equal and only the keys differ, so a comparison of values alone would fail
  // here.
  EXPECT_FALSE(a1.equals(b1));
  EXPECT_TRUE(a1.equals(a1again));
  EXPECT_TRUE(sample().equals(sample()));
  EXPECT_FALSE(a1.equals(JsonArray{1}));
  EXPECT_TRUE(JsonPrimitive(1).equals(JsonPrimitive(1.0)));  // the library's number equality
  EXPECT_FALSE(JsonPrimitive(1).equals(JsonPrimitive(true)));
}

TEST(JsonObjectTest, OrderIsThatOfTheCompactTexts) {
  JsonObject empty, a, ab, b;
  a.insert("a", 1);
  ab.insert("a", 1);
  ab.insert("b", 1);
  b.insert("b", 0);
  EXPECT_TRUE(a < empty);  // '"' sorts before '}'
  EXPECT_FALSE(empty < a);
  // Both texts begin with the same six characters. The seventh is a comma (2C) in the longer
  // object and a closing brace (7D) in the shorter, so the object with more members sorts first.
  EXPECT_TRUE(ab < a);  // {"a":1, before {"a":1}
  EXPECT_TRUE(ab < b);
  EXPECT_FALSE(a < a);

  JsonObject high, low;
  high.insert("k", "\xc3\xa9");
  low.insert("k", "z");
  EXPECT_TRUE(low < high);  // unsigned bytes: 0xc3 > 'z'

  // Random objects: the order always agrees with the printed texts, also
  // after changes to objects that were compared (and so printed) before.
  std::mt19937 random(7);
  std::vector<JsonObject> objects(40);
  // Three keys and four values make equal objects and replaced members frequent. From the second
  // round on, the inserts change objects whose texts were already used in comparisons, which is
  // where an outdated kept text would show.
  for (int round = 0; round < 5; ++round) {
    for (auto& object : objects) {
      object.insert(std::string(1, static_cast<char>('a' + random() % 3)),
                    static_cast<int>(random() % 4));
    }
    for (const auto& x : objects) {
      for (const auto& y : objects) {
        // std::string compares its characters as unsigned bytes, so the printed texts can serve as
        // the reference. The pairs include each object with itself, for which both sides are
        // false.
        ASSERT_EQ(x < y, x.toJsonString() < y.toJsonString());
      }
    }
  }
}

TEST(JsonObjectTest, CopiesAndClonesAreIndependent) {
  JsonObject original = sample();
  const std::string text = original.toJsonString();
  JsonObject copy = original;
  copy.insert("int", 100);
  EXPECT_EQ(original.toJsonString(), text);
  EXPECT_NE(copy.toJsonString(), text);
  auto clone = original.clone();
  clone->asObject().insert("new", 1);
  EXPECT_EQ(original.toJsonString(), text);

  JsonObject assigned;
  assigned = copy;
  EXPECT_TRUE(assigned.equals(copy));
  // assigned was made from copy, so this also checks that assignment does not tie the two
  // together: copy must keep its 100.
  assigned.insert("int", 2);
  EXPECT_FALSE(assigned.equals(original));
  EXPECT_EQ(copy.getInt("int"), 100);

  JsonObject moved(std::move(assigned));
  EXPECT_EQ(moved.getInt("int"), 2);
  assigned = original;
  EXPECT_EQ(assigned.toJsonString(), text);
}

TEST(JsonObjectTest, ConcurrentReadersShareOneTree) {
  const JsonObject object = sample();
  // Unlike object, this one is not printed before the threads start, so the comparisons inside
  // them are the first that may need its text.
  const JsonObject other = sample();
  const std::string expected = object.toJsonString();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(object.toJsonString(), expected);
        // The two trees are equal, so neither sorts before the other.
        EXPECT_FALSE(object < other);
        EXPECT_EQ(object.calculateSize(), other.calculateSize());
        // Copying only reads the shared tree, and the copy belongs to this thread alone.
        JsonObject copy(object);
        EXPECT_TRUE(copy.equals(other));
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// --- strings that are not UTF-8 --------------------------------------------

TEST(JsonUtf8Test, ValidatorAgreesWithThePrinter) {
  // The first seven are valid and include the highest code point, F4 8F BF BF, and a string with a
  // NUL inside, whose length is given because the plain constructor would stop at the NUL. The
  // rest are invalid: stray continuation bytes, overlong forms, a surrogate, values beyond the
  // highest code point, impossible bytes and sequences cut short.
  const std::vector<std::string> cases = {"",
                                          "plain",
                                          "\xc3\xa9",
                                          "\xe2\x82\xac",
                                          "\xf0\x9f\x98\x80",
                                          "\xf4\x8f\xbf\xbf",
                                          std::string("nul\0inside", 10),
                                          "\x80",
                                          "\xc0\xaf",
                                          "\xc1\xbf",
                                          "\xc3",
                                          "\xe0\x80\xaf",
                                          "\xed\xa0\x80",
                                          "\xf4\x90\x80\x80",
                                          "\xf5\x80\x80\x80",
                                          "\xff",
                                          "ab\xe2\x82",
                                          "\xf0\x9f\x98"};
  std::vector<std::string> all = cases;
  std::mt19937 random(11);
  for (int i = 0; i < 3000; ++i) {
    std::string bytes(1 + random() % 5, '\0');
    // Only bytes from 80 to FF are drawn, since plain ASCII would tell the validator and the
    // printer apart in no way.
    for (auto& b : bytes) b = static_cast<char>(0x80 + random() % 0x80);
    // Every second string starts with a byte from C0 to FF, the range that holds the lead bytes.
    // This gives more strings that get past the first check and test the continuation rules.
    if (i % 2) bytes[0] = static_cast<char>(0xc0 + random() % 0x40);
    all.push_back(bytes);
  }
  for (const auto& text : all) {
    // By default the library's dump throws on text that is not UTF-8, so whether it throws is the
    // verdict the validator has to match.
    bool printable = true;
    try {
      (void)nlohmann::json(text).dump();
    } catch (const nlohmann::json::type_error&) {
      printable = false;
    }
    ASSERT_EQ(jsonlib::isValidUtf8(text), printable) << testing::PrintToString(text);
  }
}

TEST(JsonUtf8Test, InvalidStringsAreRefusedWhereTheyEnter) {
  const std::string bad = "ok\xff";
  // The braces matter: with parentheses this statement would declare a new variable named bad
  // instead of building a primitive from the string.
  EXPECT_THROW(JsonPrimitive{bad}, InvalidJsonException);
  EXPECT_THROW(JsonPrimitive(bad.c_str()), InvalidJsonException);

  JsonPrimitive primitive("kept");
  EXPECT_THROW(primitive.set(bad), InvalidJsonException);
  EXPECT_THROW(primitive.set(bad.c_str()), InvalidJsonException);
  // The string is checked before it is stored, so a refused set keeps the old value.
  EXPECT_EQ(primitive.getString(), "kept");

  JsonArray array;
  EXPECT_THROW(array.insert(bad), InvalidJsonException);
  EXPECT_EQ(array.size(), 0u);

  JsonObject object;
  object.insert("k", 1);
  const std::string text = object.toJsonString();
  // The key exists already, so this checks that a refused value does not remove or replace the
  // member. The text compared after the three refusals must be unchanged.
  EXPECT_THROW(object.insert("k", bad), InvalidJsonException);
  EXPECT_THROW(object.insert(bad, 1), InvalidJsonException);
  EXPECT_THROW(object.insert(bad, JsonArray()), InvalidJsonException);
  EXPECT_EQ(object.toJsonString(), text);
  try {
    object.insert(bad, 2);
  } catch (const InvalidJsonException& e) {
    EXPECT_STREQ(e.what(), "JSON object key is not valid UTF-8");
  }
}

// --- nesting -----------------------------------------------------------------

JsonObject nestedObjects(int depth) {
  JsonObject object;
  // Starts at 1 because the empty object is a level itself: depth 1 gives {} and depth 3 gives
  // {"o":{"o":{}}}.
  for (int i = 1; i < depth; ++i) {
    JsonObject outer;
    outer.insert("o", object);
    object = std::move(outer);
  }
  return object;
}

TEST(JsonNestingTest, ObjectsNestUpToTheLimit) {
  const JsonObject deepest = nestedObjects(JsonElement::MAX_DEPTH);
  EXPECT_EQ(deepest.calculateSize(), 0);
  // Every level but the innermost adds five characters for the brace, key and colon and one for
  // the closing brace; the innermost adds {}. For three levels that is 6 * 2 + 2 = 14.
  EXPECT_EQ(deepest.toJsonString().size(), 6u * (JsonElement::MAX_DEPTH - 1) + 2);
  EXPECT_TRUE(deepest.equals(*deepest.clone()));

  JsonObject outer;
  // One more level would exceed the limit, and the insert itself is refused. Arrays and objects
  // count towards the same limit, so the array below refuses the tree too, and both containers
  // stay empty.
  EXPECT_THROW(outer.insert("o", deepest), InvalidJsonException);
  JsonArray array;
  EXPECT_THROW(array.insert(deepest), InvalidJsonException);
  EXPECT_EQ(outer.size(), 0u);
  EXPECT_EQ(array.size(), 0u);
}

TEST(JsonNestingTest, ArraysGrownInPlaceFailCleanlyBeyondTheLimit) {
  auto root = std::make_shared<JsonArray>();
  // A second handle that moves down the chain. Each insert goes through the innermost array, which
  // does not know how deep it sits, so the tree can grow far past the limit without being refused.
  std::shared_ptr<JsonElement> innermost = root;
  for (int i = 0; i < 200000; ++i) {
    innermost->asArray().insert(JsonArray());
    innermost = innermost->asArray()[0];
  }
  // Gives up the handle on the deepest array, so that resetting root at the end releases the whole
  // chain from the top.
  innermost.reset();
  // Each operation that walks the tree must stop with an exception at the limit. At 200000 levels,
  // a recursion without a limit could run out of stack and end the process.
  EXPECT_THROW(root->toJsonString(), InvalidJsonException);
  EXPECT_THROW(root->toJsonValue(), InvalidJsonException);
  EXPECT_THROW(root->calculateSize(), InvalidJsonException);
  EXPECT_THROW(root->clone(), InvalidJsonException);
  // Comparing the array with itself must not be answered early with true; the walk takes place and
  // meets the limit.
  EXPECT_THROW(root->equals(*root), InvalidJsonException);
  EXPECT_THROW(JsonArray{*root}, InvalidJsonException);
  JsonObject object;
  EXPECT_THROW(object.insert("deep", *root), InvalidJsonException);
  EXPECT_EQ(object.toJsonString(), "{}");
  root.reset();  // taken apart without recursion
}

}  // namespace
}  // namespace tesslet
