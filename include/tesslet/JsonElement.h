// The JSON value model: trees of primitives, arrays and objects that an
// application stores as JSON-object values and the library uses for the
// system information text and for reading some error bodies.
//
// Every element can be cloned, compared, measured (a byte size counted
// against datatype size limits) and printed as compact JSON text: no white
// space, object members in ascending byte order of their keys.
//
// Value semantics: copying an element copies the whole tree; moving takes the
// other's contents, after which the moved-from element may only be destroyed
// or assigned to. Elements handed to `insert` are cloned. An object's children
// never change in place (it hands out only copies, clones and const
// handles); only a non-const JsonArray hands out the mutable handles of its
// elements (operator[] and begin/end).
//
// Strings: every string and object key must be valid UTF-8. One that is not
// is refused where it enters the tree, with InvalidJsonException, so printing
// and comparing a tree never fails. Parsed text is checked by the parser.
//
// Depth: a tree nests at most MAX_DEPTH arrays and objects. Parsing deeper
// text fails with the JSON library's parse error; inserting an element that
// would take an object past the limit throws InvalidJsonException. An array
// grown in place through the handles of its elements can get deeper than
// that; clone, equals, toJsonString, toJsonValue and calculateSize of such a
// tree throw InvalidJsonException instead of exhausting the stack.
//
// Thread-safety: const operations may run concurrently on one tree; any
// change needs exclusive access. Errors of the JSON library itself (type
// errors of the primitive getters, parse errors) derive from std::exception.
#pragma once

#include <tesslet/Export.h>
#include <tesslet/TessletException.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tesslet {

class JsonPrimitive;
class JsonArray;
class JsonObject;
struct JsonAccess;

// A string that is not valid UTF-8 offered to a tree, or a tree nested deeper
// than JsonElement::MAX_DEPTH. The message never quotes the offending bytes.
class TESSLET_EXPORT InvalidJsonException : public JsonException {
 public:
  explicit InvalidJsonException(const std::string& message);
  ~InvalidJsonException() override;
};

// A value of the JSON library, held opaquely. A default JsonValue is the JSON
// null. It is what JsonElement::toJsonValue gives and what JsonPrimitive and
// JsonParser can be made from.
class TESSLET_EXPORT JsonValue {
 public:
  JsonValue();
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  // Parses JSON text; text that is not JSON, or nests deeper than
  // JsonElement::MAX_DEPTH, raises the JSON library's parse error.
  static JsonValue parse(const std::string& text);

 private:
  friend struct JsonAccess;
  struct Holder;
  std::unique_ptr<Holder> holder_;  // null only after a move
};

class TESSLET_EXPORT JsonElement {
 public:
  static constexpr const char* JSON_PRIMITIVE = "JsonPrimitive";
  static constexpr const char* JSON_ARRAY = "JsonArray";
  static constexpr const char* JSON_OBJECT = "JsonObject";
  // Element kinds as getType gives them.
  static constexpr std::uint8_t PRIMITIVE = 0;
  static constexpr std::uint8_t ARRAY = 1;
  static constexpr std::uint8_t OBJECT = 2;
  // Most arrays and objects nested in one another.
  static constexpr int MAX_DEPTH = 512;

  virtual ~JsonElement();
  virtual std::uint8_t getType() const = 0;

  bool isPrimitive() const { return getType() == PRIMITIVE; }
  bool isArray() const { return getType() == ARRAY; }
  bool isObject() const { return getType() == OBJECT; }

  // This element as that class; another kind throws JSONCastException.
  JsonPrimitive& asPrimitive();
  const JsonPrimitive& asPrimitive() const;
  JsonArray& asArray();
  const JsonArray& asArray() const;
  JsonObject& asObject();
  const JsonObject& asObject() const;

  // This element as that class, or null for another kind.
  JsonPrimitive* asPrimitivePtr();
  const JsonPrimitive* asPrimitivePtr() const;
  JsonArray* asArrayPtr();
  const JsonArray* asArrayPtr() const;
  JsonObject* asObjectPtr();
  const JsonObject* asObjectPtr() const;

  // "JsonPrimitive", "JsonArray" or "JsonObject".
  const char* getName() const;

  std::shared_ptr<JsonElement> clone() const;
  // False for another kind; else the JSON library's equality of the values.
  bool equals(const JsonElement& other) const;
  std::string toJsonString() const;
  JsonValue toJsonValue() const;
  long long calculateSize() const;

 protected:
  JsonElement() = default;
  JsonElement(const JsonElement&) = default;
  JsonElement& operator=(const JsonElement&) = default;

  // Called by equals only when the kinds match.
  virtual bool doEquals(const JsonElement& other) const = 0;
  virtual std::string doToJsonString() const = 0;
  virtual JsonValue doToJsonValue() const = 0;
  virtual std::shared_ptr<JsonElement> doClone() const = 0;
  virtual long long doCalculateSize() const = 0;
};

// Null, boolean, integer, real or string. Sizes: 1 for a bool; 8 for an
// integer or a double; the byte length of a string; 16 for any primitive made
// from a JsonValue (so every parsed one). A double that is not finite is
// stored as the JSON null (size 8). A null text counts as the empty string.
class TESSLET_EXPORT JsonPrimitive : public JsonElement {
 public:
  explicit JsonPrimitive(bool value);
  explicit JsonPrimitive(int value);
  explicit JsonPrimitive(long value);
  explicit JsonPrimitive(long long value);
  explicit JsonPrimitive(double value);
  explicit JsonPrimitive(const char* value);
  explicit JsonPrimitive(const std::string& value);
  explicit JsonPrimitive(JsonValue value);
  JsonPrimitive(const JsonPrimitive& other);
  JsonPrimitive(JsonPrimitive&& other) noexcept;
  JsonPrimitive& operator=(const JsonPrimitive& other);
  JsonPrimitive& operator=(JsonPrimitive&& other) noexcept;
  ~JsonPrimitive() override;

  std::uint8_t getType() const override { return PRIMITIVE; }

  void set(bool value);
  void set(int value);
  void set(long value);
  void set(long long value);
  void set(double value);
  void set(const char* value);
  void set(const std::string& value);

  // A null primitive answers false to all four.
  bool isBool() const;
  bool isInt() const;  // signed or unsigned integer
  bool isDouble() const;
  bool isString() const;
  bool isNull() const;

  // Another kind raises the JSON library's type error; getInt and getDouble
  // convert between the number kinds.
  bool getBool() const;
  long long getInt() const;
  double getDouble() const;
  std::string getString() const;

  // A copy of the value when the kind matches exactly, else null.
  std::shared_ptr<bool> getBoolPtr() const;
  std::shared_ptr<long long> getIntPtr() const;
  std::shared_ptr<double> getDoublePtr() const;
  std::shared_ptr<std::string> getStringPtr() const;

 protected:
  bool doEquals(const JsonElement& other) const override;
  std::string doToJsonString() const override;
  JsonValue doToJsonValue() const override;
  std::shared_ptr<JsonElement> doClone() const override;
  long long doCalculateSize() const override;

 private:
  friend struct JsonAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An ordered list of elements. Its size is the sum of its elements' sizes.
class TESSLET_EXPORT JsonArray : public JsonElement {
  using Elements = std::vector<std::shared_ptr<JsonElement>>;

 public:
  using iterator = Elements::iterator;
  // Iterates a const array: its elements, read-only.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::shared_ptr<const JsonElement>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::shared_ptr<const JsonElement>;

    const_iterator() = default;
    reference operator*() const { return *it_; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++it_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return it_ == other.it_; }
    bool operator!=(const const_iterator& other) const { return it_ != other.it_; }

   private:
    friend class JsonArray;
    explicit const_iterator(Elements::const_iterator it) : it_(it) {}
    Elements::const_iterator it_;
  };

  JsonArray();
  JsonArray(const JsonArray& other);
  JsonArray(JsonArray&& other) noexcept;
  JsonArray(std::initializer_list<bool> values);
  JsonArray(std::initializer_list<int> values);
  JsonArray(std::initializer_list<long long> values);
  JsonArray(std::initializer_list<float> values);  // widened to double
  JsonArray(std::initializer_list<double> values);
  JsonArray& operator=(const JsonArray& other);
  JsonArray& operator=(JsonArray&& other) noexcept;
  ~JsonArray() override;

  std::uint8_t getType() const override { return ARRAY; }

  // Appends a new primitive, or a clone of the element.
  void insert(bool value);
  void insert(int value);
  void insert(long value);
  void insert(long long value);
  void insert(double value);
  void insert(const char* value);
  void insert(const std::string& value);
  void insert(const JsonElement& element);

  std::size_t size() const { return elements_.size(); }
  // The element's own handle, not a copy; the index must be below size().
  std::shared_ptr<JsonElement> operator[](std::size_t index) { return elements_[index]; }
  std::shared_ptr<const JsonElement> operator[](std::size_t index) const {
    return elements_[index];
  }

  iterator begin() { return elements_.begin(); }
  iterator end() { return elements_.end(); }
  const_iterator begin() const { return const_iterator(elements_.cbegin()); }
  const_iterator end() const { return const_iterator(elements_.cend()); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

 protected:
  bool doEquals(const JsonElement& other) const override;
  std::string doToJsonString() const override;
  JsonValue doToJsonValue() const override;
  std::shared_ptr<JsonElement> doClone() const override;
  long long doCalculateSize() const override;

 private:
  friend struct JsonAccess;
  Elements elements_;
};

// Members by key, in ascending byte order of the keys; a key holds at most
// one element. Its size is the sum of its elements' sizes (keys count
// nothing). The compact text is kept once printed and dropped on change, so
// comparing objects that did not change prints nothing.
class TESSLET_EXPORT JsonObject : public JsonElement {
  using Members = std::map<std::string, std::shared_ptr<const JsonElement>>;

 public:
  using const_iterator = Members::const_iterator;
  using iterator = const_iterator;

  JsonObject();
  JsonObject(const JsonObject& other);
  JsonObject(JsonObject&& other) noexcept;
  JsonObject& operator=(const JsonObject& other);
  JsonObject& operator=(JsonObject&& other) noexcept;
  ~JsonObject() override;

  std::uint8_t getType() const override { return OBJECT; }

  // Puts a new primitive, or a clone of the element, under the key, replacing
  // what was there.
  void insert(const std::string& key, bool value);
  void insert(const std::string& key, int value);
  void insert(const std::string& key, long value);
  void insert(const std::string& key, long long value);
  void insert(const std::string& key, double value);
  void insert(const std::string& key, const char* value);
  void insert(const std::string& key, const std::string& value);
  void insert(const std::string& key, const JsonElement& element);

  bool hasElement(const std::string& key) const { return members_.count(key) != 0; }
  std::size_t size() const { return members_.size(); }
  const_iterator begin() const { return members_.cbegin(); }
  const_iterator end() const { return members_.cend(); }
  const_iterator cbegin() const { return members_.cbegin(); }
  const_iterator cend() const { return members_.cend(); }

  // The primitive's value under the key: an absent key throws
  // ElementNotFoundException, another element kind TypeNotMatchedException,
  // a primitive of another kind the JSON library's type error.
  long long getInt(const std::string& key) const;
  double getDouble(const std::string& key) const;
  std::string getString(const std::string& key) const;
  // As the primitive's getters; null when absent or not a primitive.
  std::shared_ptr<long long> getIntPtr(const std::string& key) const;
  std::shared_ptr<double> getDoublePtr(const std::string& key) const;
  std::shared_ptr<std::string> getStringPtr(const std::string& key) const;

  // Copies; absent key: ElementNotFoundException; another kind:
  // TypeNotMatchedException (primitive) or JSONCastException.
  JsonPrimitive getPrimitive(const std::string& key) const;
  JsonArray getArray(const std::string& key) const;
  JsonObject getObject(const std::string& key) const;
  // Clones, or null when absent or of another kind.
  std::shared_ptr<JsonPrimitive> getPrimitivePtr(const std::string& key) const;
  std::shared_ptr<JsonArray> getArrayPtr(const std::string& key) const;
  std::shared_ptr<JsonObject> getObjectPtr(const std::string& key) const;
  // A clone of whatever is there; absent key: ElementNotFoundException.
  std::shared_ptr<JsonElement> getJsonElement(const std::string& key) const;

 protected:
  bool doEquals(const JsonElement& other) const override;
  std::string doToJsonString() const override;
  JsonValue doToJsonValue() const override;
  std::shared_ptr<JsonElement> doClone() const override;
  long long doCalculateSize() const override;

 private:
  friend struct JsonAccess;
  // The member under the key, or ElementNotFoundException.
  const JsonElement& find(const std::string& key) const;
  // The compact text, printed on first use after a change.
  std::shared_ptr<const std::string> compactText() const;
  void dropText();

  Members members_;
  mutable std::mutex textMutex_;                     // guards text_
  mutable std::shared_ptr<const std::string> text_;  // null until printed
};

// Compares the compact texts as unsigned bytes; a prefix sorts first.
TESSLET_EXPORT bool operator<(const JsonObject& a, const JsonObject& b);
// The compact text.
TESSLET_EXPORT std::string to_string(const JsonObject& object);

// Parsing text into trees. Text that is not JSON raises the JSON library's
// parse error; every primitive made here has size 16.
class TESSLET_EXPORT JsonParser {
 public:
  JsonParser() = delete;

  // A primitive, an array or an object, by what the text holds.
  static std::shared_ptr<JsonElement> parseAsElement(const std::string& text);
  // Another kind throws JsonParseWrongTypeException(expected, actual).
  static JsonPrimitive parsePrimitive(const std::string& text);
  static JsonArray parseArray(const std::string& text);
  static JsonObject parseObject(const std::string& text);

  // Trees from a value of the JSON library; a value of another kind throws
  // JsonParseWrongTypeException.
  static JsonPrimitive asPrimitive(const JsonValue& value);
  static JsonArray asArray(const JsonValue& value);
  static JsonObject asObject(const JsonValue& value);
};

}  // namespace tesslet
