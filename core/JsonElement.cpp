// The JSON tree: primitives over nlohmann values, arrays of element handles,
// objects of immutable members with their compact text kept until the next
// change, and the library helpers behind them (UTF-8 check, depth-limited
// parse, nesting guard).
//
// Invariants the rest relies on:
//  - every string and key in a tree is valid UTF-8, so printing never fails;
//  - an object nests at most MAX_DEPTH levels: its children enter only as
//    clones made under a nesting guard and are never changed in place, so
//    the walks over any object, and so over every JSON-object Value, never
//    throw;
//  - arrays are the only elements whose children can change in place.
#include <tesslet/JsonElement.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/JsonLibrary.h"

namespace tesslet {

// --- library helpers --------------------------------------------------------

namespace jsonlib {

namespace {
// The count is per thread, so walks on different threads do not add up. Copying, inserting,
// converting and sizing share it, and it returns to its earlier value as their guards unwind.
thread_local int tNesting = 0;  // arrays and objects entered by this thread's walk
}

// Walks the text one sequence at a time: the lead byte fixes the length and the range of the
// second byte, and later bytes need only be 0x80 to 0xBF. The euro sign E2 82 AC takes a
// three-byte branch, passes with 82 and AC, and moves i on by 3. Empty text is valid.
bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned low = 0x80;  // allowed range of the second byte
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3;
      low = 0xA0;  // no overlong forms
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      length = 3;
    } else if (lead == 0xED) {
      length = 3;
      high = 0x9F;  // no surrogates
    } else if (lead == 0xF0) {
      length = 4;
      low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4;
      high = 0x8F;  // nothing above U+10FFFF
    } else {
      // Left over are 0x80 to 0xC1, which are continuation bytes or leads of overlong two-byte
      // forms, and 0xF5 to 0xFF, which begin no valid sequence.
      return false;
    }
    // Must come before the reads of later bytes: a text that ends in the middle of a sequence,
    // such as a lone E2 82, is refused here instead of being read past its end. The subtraction
    // cannot wrap, since i is below size.
    if (size - i < length) return false;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

void requireUtf8(std::string_view text, const char* what) {
  if (!isValidUtf8(text)) {
    throw InvalidJsonException(std::string("JSON ") + what + " is not valid UTF-8");
  }
}

// Scans the text for depth first and hands it to the library only if that passes, so an overly
// deep text is refused before a tree is built. Depth errors and library errors both leave here as
// parse_error.
nlohmann::json parse(const std::string& text) {
  // For valid JSON this counts the nesting exactly; for invalid text the
  // parser stops at the first error, within a prefix where the count is
  // still exact.
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Brackets inside a string do not nest, so the text ["[["] counts one level.
    if (inString) {
      // An escaped character is skipped whatever it is: in "a\\" the second backslash is used up
      // by the first, so the quote after it still ends the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // A text of exactly MAX_DEPTH levels passes; the next opening bracket is the one that
      // throws, reported at its 1-based byte position.
      if (++depth > JsonElement::MAX_DEPTH) {
        throw nlohmann::json::parse_error::create(
            101, i + 1, "nesting deeper than " + std::to_string(JsonElement::MAX_DEPTH) + " levels",
            nullptr);
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error&) {
    // Already the right type. This handler has to stand before the next one, which would also
    // match, because parse_error derives from nlohmann::json::exception, and would lose the byte
    // position.
    throw;
  } catch (const nlohmann::json::exception& e) {
    // A number too large for a double is reported as out_of_range.
    throw nlohmann::json::parse_error::create(101, 0, e.what(), nullptr);
  }
}

std::string print(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Each container walk holds one guard for its own level, so the recursion itself counts the depth.
// The test stands before the increment: when it throws, the constructor has not finished, the
// destructor will not run, and the count is still right.
NestingGuard::NestingGuard() {
  if (tNesting >= JsonElement::MAX_DEPTH) {
    throw InvalidJsonException("JSON tree nests deeper than " +
                               std::to_string(JsonElement::MAX_DEPTH) + " arrays and objects");
  }
  ++tNesting;
}

NestingGuard::~NestingGuard() {
  --tNesting;
}

}  // namespace jsonlib

// --- exceptions and JsonValue -----------------------------------------------

InvalidJsonException::InvalidJsonException(const std::string& message) : JsonException(message) {}
InvalidJsonException::~InvalidJsonException() = default;

JsonValue::JsonValue() : holder_(std::make_unique<Holder>()) {}
// Goes through JsonAccess::json rather than holder_, so copying a moved-from value gives null
// instead of following an empty pointer.
JsonValue::JsonValue(const JsonValue& other)
    : holder_(std::make_unique<Holder>(Holder{JsonAccess::json(other)})) {}
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) holder_ = std::make_unique<Holder>(Holder{JsonAccess::json(other)});
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  std::swap(holder_, other.holder_);
  return *this;
}
JsonValue::~JsonValue() = default;

JsonValue JsonValue::parse(const std::string& text) {
  return JsonAccess::wrap(jsonlib::parse(text));
}

namespace {
const nlohmann::json kNull;  // what a moved-from JsonValue reads as
}

JsonValue JsonAccess::wrap(nlohmann::json&& json) {
  JsonValue value;
  value.holder_->json = std::move(json);
  return value;
}

const nlohmann::json& JsonAccess::json(const JsonValue& value) {
  return value.holder_ ? value.holder_->json : kNull;
}

nlohmann::json& JsonAccess::json(JsonValue& value) {
  if (!value.holder_) value.holder_ = std::make_unique<JsonValue::Holder>();
  return value.holder_->json;
}

// --- JsonElement -----------------------------------------------------------

JsonElement::~JsonElement() = default;

JsonPrimitive& JsonElement::asPrimitive() {
  if (!isPrimitive()) throw JSONCastException(getName(), JSON_PRIMITIVE);
  return static_cast<JsonPrimitive&>(*this);
}
const JsonPrimitive& JsonElement::asPrimitive() const {
  if (!isPrimitive()) throw JSONCastException(getName(), JSON_PRIMITIVE);
  return static_cast<const JsonPrimitive&>(*this);
}
JsonArray& JsonElement::asArray() {
  if (!isArray()) throw JSONCastException(getName(), JSON_ARRAY);
  return static_cast<JsonArray&>(*this);
}
const JsonArray& JsonElement::asArray() const {
  if (!isArray()) throw JSONCastException(getName(), JSON_ARRAY);
  return static_cast<const JsonArray&>(*this);
}
JsonObject& JsonElement::asObject() {
  if (!isObject()) throw JSONCastException(getName(), JSON_OBJECT);
  return static_cast<JsonObject&>(*this);
}
const JsonObject& JsonElement::asObject() const {
  if (!isObject()) throw JSONCastException(getName(), JSON_OBJECT);
  return static_cast<const JsonObject&>(*this);
}

JsonPrimitive* JsonElement::asPrimitivePtr() {
  return isPrimitive() ? static_cast<JsonPrimitive*>(this) : nullptr;
}
const JsonPrimitive* JsonElement::asPrimitivePtr() const {
  return isPrimitive() ? static_cast<const JsonPrimitive*>(this) : nullptr;
}
JsonArray* JsonElement::asArrayPtr() {
  return isArray() ? static_cast<JsonArray*>(this) : nullptr;
}
const JsonArray* JsonElement::asArrayPtr() const {
  return isArray() ? static_cast<const JsonArray*>(this) : nullptr;
}
JsonObject* JsonElement::asObjectPtr() {
  return isObject() ? static_cast<JsonObject*>(this) : nullptr;
}
const JsonObject* JsonElement::asObjectPtr() const {
  return isObject() ? static_cast<const JsonObject*>(this) : nullptr;
}

const char* JsonElement::getName() const {
  switch (getType()) {
    case PRIMITIVE:
      return JSON_PRIMITIVE;
    case ARRAY:
      return JSON_ARRAY;
    default:
      return JSON_OBJECT;
  }
}

std::shared_ptr<JsonElement> JsonElement::clone() const {
  return doClone();
}
bool JsonElement::equals(const JsonElement& other) const {
  // The type test comes first because the primitive and object versions of doEquals downcast the
  // other element without checking it.
  return getType() == other.getType() && doEquals(other);
}
std::string JsonElement::toJsonString() const {
  return doToJsonString();
}
JsonValue JsonElement::toJsonValue() const {
  return doToJsonValue();
}
long long JsonElement::calculateSize() const {
  return doCalculateSize();
}

// --- JsonPrimitive -----------------------------------------------------------

struct JsonPrimitive::Impl {
  // Set by how the value arrived: 1 for a boolean, 8 for a number, the byte length for a string,
  // 16 for a value that came in as JSON. So a parsed true counts 16 where an inserted true counts
  // 1, though the two are equal.
  long long size;        // byte size as the datatypes count it
  nlohmann::json value;  // null, boolean, number or string
};

namespace {

constexpr long long kNumberSize = 8;
constexpr long long kParsedSize = 16;

nlohmann::json realValue(double value) {
  // JSON has no form for NaN or infinity, so they become null; the primitive then answers isNull,
  // not isDouble, yet still counts 8 bytes.
  if (!std::isfinite(value)) return nlohmann::json(nullptr);
  return nlohmann::json(value);
}

nlohmann::json integerValue(long long value) {
  return nlohmann::json(static_cast<nlohmann::json::number_integer_t>(value));
}

nlohmann::json stringValue(const char* value) {
  std::string text = value ? value : "";
  jsonlib::requireUtf8(text, "string");
  return nlohmann::json(std::move(text));
}

nlohmann::json stringValue(const std::string& value) {
  jsonlib::requireUtf8(value, "string");
  return nlohmann::json(value);
}

// A real outside the 64-bit range saturates: converting it is undefined.
long long toInteger(const nlohmann::json& value) {
  if (!value.is_number_float()) return value.get<nlohmann::json::number_integer_t>();
  const double real = value.get<double>();
  // 2^63 is exact as a double while the largest long long, 2^63 - 1, is not, so the upper test is
  // >= and the lower one <. Thus 1e19 gives 9223372036854775807, -2^63 converts exactly, and -2.9
  // is cut to -2.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(real)) return 0;
  if (real >= kLimit) return std::numeric_limits<long long>::max();
  if (real < -kLimit) return std::numeric_limits<long long>::min();
  return static_cast<long long>(real);
}

}  // namespace

JsonPrimitive::JsonPrimitive(bool value) : impl_(new Impl{1, nlohmann::json(value)}) {}
JsonPrimitive::JsonPrimitive(int value)
    : impl_(new Impl{kNumberSize, integerValue(static_cast<long long>(value))}) {}
JsonPrimitive::JsonPrimitive(long value)
    : impl_(new Impl{kNumberSize, integerValue(static_cast<long long>(value))}) {}
JsonPrimitive::JsonPrimitive(long long value) : impl_(new Impl{kNumberSize, integerValue(value)}) {}
JsonPrimitive::JsonPrimitive(double value) : impl_(new Impl{kNumberSize, realValue(value)}) {}
JsonPrimitive::JsonPrimitive(const char* value) {
  nlohmann::json json = stringValue(value);
  const auto size = static_cast<long long>(json.get_ref<const std::string&>().size());
  impl_.reset(new Impl{size, std::move(json)});
}
JsonPrimitive::JsonPrimitive(const std::string& value)
    : impl_(new Impl{static_cast<long long>(value.size()), stringValue(value)}) {}
JsonPrimitive::JsonPrimitive(JsonValue value)
    : impl_(new Impl{kParsedSize, std::move(JsonAccess::json(value))}) {}
JsonPrimitive::JsonPrimitive(const JsonPrimitive& other) : impl_(new Impl(*other.impl_)) {}
JsonPrimitive::JsonPrimitive(JsonPrimitive&& other) noexcept = default;
JsonPrimitive& JsonPrimitive::operator=(const JsonPrimitive& other) {
  if (this != &other) impl_.reset(new Impl(*other.impl_));
  return *this;
}
JsonPrimitive& JsonPrimitive::operator=(JsonPrimitive&& other) noexcept {
  std::swap(impl_, other.impl_);
  return *this;
}
JsonPrimitive::~JsonPrimitive() = default;

void JsonPrimitive::set(bool value) {
  impl_.reset(new Impl{1, nlohmann::json(value)});
}
void JsonPrimitive::set(int value) {
  set(static_cast<long long>(value));
}
void JsonPrimitive::set(long value) {
  set(static_cast<long long>(value));
}
void JsonPrimitive::set(long long value) {
  impl_.reset(new Impl{kNumberSize, integerValue(value)});
}
void JsonPrimitive::set(double value) {
  impl_.reset(new Impl{kNumberSize, realValue(value)});
}
void JsonPrimitive::set(const char* value) {
  *this = JsonPrimitive(value);
}
void JsonPrimitive::set(const std::string& value) {
  impl_.reset(new Impl{static_cast<long long>(value.size()), stringValue(value)});
}

bool JsonPrimitive::isBool() const {
  return impl_->value.is_boolean();
}
bool JsonPrimitive::isInt() const {
  return impl_->value.is_number_integer();
}
bool JsonPrimitive::isDouble() const {
  return impl_->value.is_number_float();
}
bool JsonPrimitive::isString() const {
  return impl_->value.is_string();
}
bool JsonPrimitive::isNull() const {
  return impl_->value.is_null();
}

bool JsonPrimitive::getBool() const {
  return impl_->value.get<bool>();
}
// Converts a real as toInteger does, so 2.0 reads as 2, while getIntPtr gives null for the same
// primitive because it demands a stored integer.
long long JsonPrimitive::getInt() const {
  return toInteger(impl_->value);
}
double JsonPrimitive::getDouble() const {
  return impl_->value.get<nlohmann::json::number_float_t>();
}
std::string JsonPrimitive::getString() const {
  return impl_->value.get<std::string>();
}

std::shared_ptr<bool> JsonPrimitive::getBoolPtr() const {
  if (!isBool()) return nullptr;
  return std::make_shared<bool>(getBool());
}
std::shared_ptr<long long> JsonPrimitive::getIntPtr() const {
  if (!isInt()) return nullptr;
  return std::make_shared<long long>(getInt());
}
std::shared_ptr<double> JsonPrimitive::getDoublePtr() const {
  if (!isDouble()) return nullptr;
  return std::make_shared<double>(getDouble());
}
std::shared_ptr<std::string> JsonPrimitive::getStringPtr() const {
  if (!isString()) return nullptr;
  return std::make_shared<std::string>(getString());
}

bool JsonPrimitive::doEquals(const JsonElement& other) const {
  // Compares the value only, not the counted size. The library compares numbers across kinds, so 1
  // equals 1.0 although they print differently.
  return impl_->value == static_cast<const JsonPrimitive&>(other).impl_->value;
}
std::string JsonPrimitive::doToJsonString() const {
  return jsonlib::print(impl_->value);
}
JsonValue JsonPrimitive::doToJsonValue() const {
  return JsonAccess::wrap(nlohmann::json(impl_->value));
}
std::shared_ptr<JsonElement> JsonPrimitive::doClone() const {
  return std::make_shared<JsonPrimitive>(*this);
}
long long JsonPrimitive::doCalculateSize() const {
  return impl_->size;
}

const nlohmann::json& JsonAccess::json(const JsonPrimitive& primitive) {
  return primitive.impl_->value;
}

std::shared_ptr<JsonPrimitive> JsonAccess::parsedPrimitive(nlohmann::json&& value) {
  auto primitive = std::make_shared<JsonPrimitive>(false);
  primitive->impl_->size = kParsedSize;
  primitive->impl_->value = std::move(value);
  return primitive;
}

// --- JsonArray -------------------------------------------------------------

JsonArray::JsonArray() = default;

// Clones the children, so the copy shares no element with other. The guard is held while they
// clone themselves, which makes nested copies add up and throw InvalidJsonException past the
// limit.
JsonArray::JsonArray(const JsonArray& other) : JsonElement(other) {
  jsonlib::NestingGuard guard;
  elements_.reserve(other.elements_.size());
  for (const auto& element : other.elements_) elements_.push_back(element->clone());
}

JsonArray::JsonArray(JsonArray&& other) noexcept : elements_(std::move(other.elements_)) {
  other.elements_.clear();
}

JsonArray::JsonArray(std::initializer_list<bool> values) {
  for (bool v : values) insert(v);
}
JsonArray::JsonArray(std::initializer_list<int> values) {
  for (int v : values) insert(v);
}
JsonArray::JsonArray(std::initializer_list<long long> values) {
  for (long long v : values) insert(v);
}
JsonArray::JsonArray(std::initializer_list<float> values) {
  // Widening keeps the float's exact value, so 0.1f is stored as about 0.10000000149, not as 0.1.
  for (float v : values) insert(static_cast<double>(v));
}
JsonArray::JsonArray(std::initializer_list<double> values) {
  for (double v : values) insert(v);
}

JsonArray& JsonArray::operator=(const JsonArray& other) {
  if (this != &other) {
    JsonArray copy(other);
    elements_.swap(copy.elements_);
  }
  return *this;
}

JsonArray& JsonArray::operator=(JsonArray&& other) noexcept {
  elements_.swap(other.elements_);
  return *this;
}

JsonArray::~JsonArray() {
  // Arrays grown in place through element handles can nest without limit;
  // take apart the arrays only we hold instead of recursing into them.
  Elements pending;
  pending.swap(elements_);
  // For [[[1]]] the list holds [[1]], then [1], then 1: each array hands its children over before
  // it dies, so its own destructor finds nothing to do and the call depth does not grow with the
  // nesting.
  while (!pending.empty()) {
    std::shared_ptr<JsonElement> element = std::move(pending.back());
    pending.pop_back();
    // Someone else still holds this element, so only our reference is dropped and its children
    // stay where they are.
    if (element.use_count() != 1) continue;
    if (JsonArray* array = element->asArrayPtr()) {
      for (auto& child : array->elements_) pending.push_back(std::move(child));
      array->elements_.clear();
    }
  }
}

void JsonArray::insert(bool value) {
  elements_.push_back(std::make_shared<JsonPrimitive>(value));
}
void JsonArray::insert(int value) {
  insert(static_cast<long long>(value));
}
void JsonArray::insert(long value) {
  insert(static_cast<long long>(value));
}
void JsonArray::insert(long long value) {
  elements_.push_back(std::make_shared<JsonPrimitive>(value));
}
void JsonArray::insert(double value) {
  elements_.push_back(std::make_shared<JsonPrimitive>(value));
}
// Needed beside the std::string overload: a string literal would otherwise prefer the standard
// conversion from pointer to bool and be stored as true.
void JsonArray::insert(const char* value) {
  elements_.push_back(std::make_shared<JsonPrimitive>(value));
}
void JsonArray::insert(const std::string& value) {
  elements_.push_back(std::make_shared<JsonPrimitive>(value));
}
void JsonArray::insert(const JsonElement& element) {
  jsonlib::NestingGuard guard;  // this array's own level
  // A clone, so later changes to the argument do not show up here, and an array can even be
  // inserted into itself. The guard covers this array and what is below it; arrays that hold this
  // one are not seen.
  elements_.push_back(element.clone());
}

bool JsonArray::doEquals(const JsonElement& other) const {
  // Both sides are turned into library trees, so numbers compare by value at each level, order
  // matters, and an array nested past the limit throws instead of giving an answer.
  return JsonAccess::json(toJsonValue()) == JsonAccess::json(other.toJsonValue());
}

std::string JsonArray::doToJsonString() const {
  return jsonlib::print(JsonAccess::json(toJsonValue()));
}

JsonValue JsonArray::doToJsonValue() const {
  jsonlib::NestingGuard guard;
  nlohmann::json array = nlohmann::json::array();
  array.get_ref<nlohmann::json::array_t&>().reserve(elements_.size());
  for (const auto& element : elements_) {
    JsonValue value = element->toJsonValue();
    array.push_back(std::move(JsonAccess::json(value)));
  }
  return JsonAccess::wrap(std::move(array));
}

std::shared_ptr<JsonElement> JsonArray::doClone() const {
  return std::make_shared<JsonArray>(*this);
}

long long JsonArray::doCalculateSize() const {
  jsonlib::NestingGuard guard;
  // Only the elements count, not brackets or commas: [true, 5, "abc"] built by insert gives 1 + 8
  // + 3 = 12, an empty array 0.
  long long size = 0;
  for (const auto& element : elements_) size += element->calculateSize();
  return size;
}

// --- JsonObject --------------------------------------------------------------

JsonObject::JsonObject() = default;

JsonObject::JsonObject(const JsonObject& other) : JsonElement(other) {
  jsonlib::NestingGuard guard;
  for (const auto& [key, element] : other.members_) {
    members_.emplace_hint(members_.end(), key, element->clone());
  }
  // Const calls on other may fill its cached text from another thread, hence the lock; the members
  // have no such protection and must not change during the copy.
  std::lock_guard<std::mutex> lock(other.textMutex_);
  text_ = other.text_;  // the copy prints the same
}

JsonObject::JsonObject(JsonObject&& other) noexcept
    : members_(std::move(other.members_)), text_(std::move(other.text_)) {
  other.members_.clear();
  other.text_.reset();
}

JsonObject& JsonObject::operator=(const JsonObject& other) {
  if (this != &other) {
    // Made before any change, so a clone that throws leaves this object as it was. Members and
    // text are then both replaced, or the cached text would describe the old members.
    JsonObject copy(other);
    members_.swap(copy.members_);
    std::lock_guard<std::mutex> lock(textMutex_);
    text_ = std::move(copy.text_);
  }
  return *this;
}

JsonObject& JsonObject::operator=(JsonObject&& other) noexcept {
  members_.swap(other.members_);
  text_.swap(other.text_);
  return *this;
}

JsonObject::~JsonObject() = default;

void JsonObject::insert(const std::string& key, bool value) {
  insert(key, JsonPrimitive(value));
}
void JsonObject::insert(const std::string& key, int value) {
  insert(key, static_cast<long long>(value));
}
void JsonObject::insert(const std::string& key, long value) {
  insert(key, static_cast<long long>(value));
}
void JsonObject::insert(const std::string& key, long long value) {
  insert(key, JsonPrimitive(value));
}
void JsonObject::insert(const std::string& key, double value) {
  insert(key, JsonPrimitive(value));
}
void JsonObject::insert(const std::string& key, const char* value) {
  insert(key, JsonPrimitive(value));
}
void JsonObject::insert(const std::string& key, const std::string& value) {
  insert(key, JsonPrimitive(value));
}

// Key check and clone both come before the map is touched, so a throw from either leaves the
// object unchanged. An existing key has its value replaced. Since the clone is taken first, an
// object may be inserted into itself and then holds its earlier state.
void JsonObject::insert(const std::string& key, const JsonElement& element) {
  jsonlib::requireUtf8(key, "object key");
  std::shared_ptr<const JsonElement> copy;
  {
    jsonlib::NestingGuard guard;  // this object's own level
    copy = element.clone();
  }
  members_[key] = std::move(copy);
  // The cached text no longer matches the members; kept, it would give wrong output and a wrong
  // order in operator<.
  dropText();
}

// The reference points into the map and lasts until that key is replaced or the object goes away,
// which is why the getters built on it return copies.
const JsonElement& JsonObject::find(const std::string& key) const {
  const auto it = members_.find(key);
  if (it == members_.end()) throw ElementNotFoundException(key);
  return *it->second;
}

// Three failures differ here: a missing key throws ElementNotFoundException, an array or object
// TypeNotMatchedException, and a primitive that is not a number the library's type_error.
long long JsonObject::getInt(const std::string& key) const {
  return getPrimitive(key).getInt();
}
double JsonObject::getDouble(const std::string& key) const {
  return getPrimitive(key).getDouble();
}
std::string JsonObject::getString(const std::string& key) const {
  return getPrimitive(key).getString();
}

namespace {

// Folds a missing key and an array or object into one null, so the Ptr getters have only the kind
// of primitive left to test.
template <typename Members>
const JsonPrimitive* primitiveAt(const Members& members, const std::string& key) {
  const auto it = members.find(key);
  return it == members.end() ? nullptr : it->second->asPrimitivePtr();
}

}  // namespace

std::shared_ptr<long long> JsonObject::getIntPtr(const std::string& key) const {
  const JsonPrimitive* primitive = primitiveAt(members_, key);
  return primitive ? primitive->getIntPtr() : nullptr;
}
std::shared_ptr<double> JsonObject::getDoublePtr(const std::string& key) const {
  const JsonPrimitive* primitive = primitiveAt(members_, key);
  return primitive ? primitive->getDoublePtr() : nullptr;
}
std::shared_ptr<std::string> JsonObject::getStringPtr(const std::string& key) const {
  const JsonPrimitive* primitive = primitiveAt(members_, key);
  return primitive ? primitive->getStringPtr() : nullptr;
}

JsonPrimitive JsonObject::getPrimitive(const std::string& key) const {
  const JsonElement& element = find(key);
  if (!element.isPrimitive()) throw TypeNotMatchedException();
  return static_cast<const JsonPrimitive&>(element);
}
JsonArray JsonObject::getArray(const std::string& key) const {
  return find(key).asArray();
}
JsonObject JsonObject::getObject(const std::string& key) const {
  return find(key).asObject();
}

std::shared_ptr<JsonPrimitive> JsonObject::getPrimitivePtr(const std::string& key) const {
  const JsonPrimitive* primitive = primitiveAt(members_, key);
  return primitive ? std::make_shared<JsonPrimitive>(*primitive) : nullptr;
}
std::shared_ptr<JsonArray> JsonObject::getArrayPtr(const std::string& key) const {
  const auto it = members_.find(key);
  if (it == members_.end() || !it->second->isArray()) return nullptr;
  return std::make_shared<JsonArray>(it->second->asArray());
}
std::shared_ptr<JsonObject> JsonObject::getObjectPtr(const std::string& key) const {
  const auto it = members_.find(key);
  if (it == members_.end() || !it->second->isObject()) return nullptr;
  return std::make_shared<JsonObject>(it->second->asObject());
}
// Gives out a clone, not the stored handle: a caller who could change an array in place would
// leave the cached text stale and could push the nesting past the limit.
std::shared_ptr<JsonElement> JsonObject::getJsonElement(const std::string& key) const {
  return find(key).clone();
}

bool JsonObject::doEquals(const JsonElement& other) const {
  const auto& object = static_cast<const JsonObject&>(other);
  // A cheap way out before two whole trees are built. The texts are not compared, because 1 and
  // 1.0 are equal but print differently.
  if (members_.size() != object.members_.size()) return false;
  return JsonAccess::json(toJsonValue()) == JsonAccess::json(other.toJsonValue());
}

std::string JsonObject::doToJsonString() const {
  return *compactText();
}

JsonValue JsonObject::doToJsonValue() const {
  jsonlib::NestingGuard guard;
  nlohmann::json object = nlohmann::json::object();
  auto& members = object.get_ref<nlohmann::json::object_t&>();
  for (const auto& [key, element] : members_) {
    JsonValue value = element->toJsonValue();
    members.emplace_hint(members.end(), key, std::move(JsonAccess::json(value)));
  }
  return JsonAccess::wrap(std::move(object));
}

std::shared_ptr<JsonElement> JsonObject::doClone() const {
  return std::make_shared<JsonObject>(*this);
}

long long JsonObject::doCalculateSize() const {
  jsonlib::NestingGuard guard;
  long long size = 0;
  // Keys are not counted: {"name":"Ann","n":5} built by insert gives 3 + 8 = 11.
  for (const auto& member : members_) size += member.second->calculateSize();
  return size;
}

// Builds the text on the first call after a change and then shares it. The lock is held while
// building, so concurrent readers build it once; that cannot block on itself because toJsonValue
// takes no text lock. The result stays valid after dropText, which only lets go of the object's
// own reference.
std::shared_ptr<const std::string> JsonObject::compactText() const {
  std::lock_guard<std::mutex> lock(textMutex_);
  if (!text_) {
    text_ = std::make_shared<const std::string>(jsonlib::print(JsonAccess::json(toJsonValue())));
  }
  return text_;
}

void JsonObject::dropText() {
  std::lock_guard<std::mutex> lock(textMutex_);
  text_.reset();
}

// Orders by compact text, not by value: {"a":10} comes before {"a":9} because '1' is below '9'.
// Objects that compare equal can still have an order: {"a":1.0} comes before {"a":1}, since '.' is
// below the closing brace.
bool operator<(const JsonObject& a, const JsonObject& b) {
  if (&a == &b) return false;
  // std::string compares as unsigned bytes, a prefix first.
  return *JsonAccess::compactText(a) < *JsonAccess::compactText(b);
}

std::string to_string(const JsonObject& object) {
  return object.toJsonString();
}

}  // namespace tesslet
