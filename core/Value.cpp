// The dynamic value: one holder class per kind behind a shared handle that
// no two Values share, the value bytes, the text form and the total order.
//
// Value bytes: writeByte(type code), then the payload with the matching
// packer write (bool, int, long, double, string, data; a Time as the long of
// its milliseconds; a JSON object as the string of its compact text). A void
// value is the code alone.
#include <tesslet/Value.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <utility>

#include "core/ByteArray.h"
#include "core/JsonLibrary.h"
#include "core/Packer.h"
#include "core/Unpacker.h"
#include "core/ValueType.h"

namespace tesslet {

// The holder of one payload.
class ValueInternal {
 public:
  explicit ValueInternal(signed char type) : type_(type) {}
  virtual ~ValueInternal() = default;
  ValueInternal(const ValueInternal&) = delete;
  ValueInternal& operator=(const ValueInternal&) = delete;

  virtual std::shared_ptr<ValueInternal> clone() const = 0;
  // Writes the payload only; void writes nothing.
  virtual void doEncode(Packer&) const {}
  virtual std::string toString() const = 0;
  // The payload's address; null for void.
  virtual void* doGet() = 0;
  // -1, 0 or 1 against a holder of the same kind.
  virtual int doCompare(const ValueInternal& other) const = 0;
  virtual long long size() const = 0;

  signed char getType() const { return type_; }

 private:
  signed char type_;
};

namespace {

template <typename T>
int threeWay(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Per-kind rules: the type code, size, text, order and payload bytes.
constexpr signed char codeOf(const bool*) {
  return static_cast<signed char>(ValueType::Bool);
}
constexpr signed char codeOf(const int*) {
  return static_cast<signed char>(ValueType::Int);
}
constexpr signed char codeOf(const long long*) {
  return static_cast<signed char>(ValueType::Int64);
}
constexpr signed char codeOf(const double*) {
  return static_cast<signed char>(ValueType::Double);
}
constexpr signed char codeOf(const std::string*) {
  return static_cast<signed char>(ValueType::String);
}
constexpr signed char codeOf(const std::vector<char>*) {
  return static_cast<signed char>(ValueType::ByteArray);
}
constexpr signed char codeOf(const Time*) {
  return static_cast<signed char>(ValueType::Time);
}
constexpr signed char codeOf(const JsonObject*) {
  return static_cast<signed char>(ValueType::JsonObject);
}
template <typename T>
constexpr signed char kCode = codeOf(static_cast<const T*>(nullptr));

long long sizeOf(const bool&) {
  return 1;
}
long long sizeOf(const int&) {
  return 4;
}
long long sizeOf(const long long&) {
  return 8;
}
long long sizeOf(const double&) {
  return 8;
}
long long sizeOf(const std::string& v) {
  return static_cast<long long>(v.size());
}
long long sizeOf(const std::vector<char>& v) {
  return static_cast<long long>(v.size());
}
long long sizeOf(const Time&) {
  return 8;
}
long long sizeOf(const JsonObject& v) {
  return v.calculateSize();
}

std::string textOf(bool v) {
  return v ? "1" : "0";
}
std::string textOf(int v) {
  return std::to_string(v);
}
std::string textOf(long long v) {
  return std::to_string(v);
}
std::string textOf(double v) {
  return fmt::format("{:.6f}", v);  // never the locale's decimal point
}
std::string textOf(const std::string& v) {
  return v;
}
std::string textOf(const std::vector<char>& v) {
  return to_string(v);
}
std::string textOf(const Time& v) {
  return to_string(v);
}
std::string textOf(const JsonObject& v) {
  return v.toJsonString();
}

int compareOf(bool a, bool b) {
  return threeWay(a, b);
}
int compareOf(int a, int b) {
  return threeWay(a, b);
}
int compareOf(long long a, long long b) {
  return threeWay(a, b);
}
// NaN is one point above +infinity, so the order stays a strict weak order
// and maps keyed by reals neither lose nor duplicate keys.
int compareOf(double a, double b) {
  const bool aNaN = std::isnan(a);
  const bool bNaN = std::isnan(b);
  if (aNaN || bNaN) return aNaN == bNaN ? 0 : (aNaN ? 1 : -1);
  return threeWay(a, b);
}
int compareOf(const std::string& a, const std::string& b) {
  const int c = a.compare(b);  // unsigned bytes, a prefix first
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
int compareOf(const std::vector<char>& a, const std::vector<char>& b) {
  const std::size_t shorter = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < shorter; ++i) {
    const auto x = static_cast<signed char>(a[i]);
    const auto y = static_cast<signed char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return threeWay(a.size(), b.size());
}
int compareOf(const Time& a, const Time& b) {
  return threeWay(a.getTime(), b.getTime());
}
int compareOf(const JsonObject& a, const JsonObject& b) {
  if (&a == &b) return 0;
  return compareOf(*JsonAccess::compactText(a), *JsonAccess::compactText(b));
}

void encodeOf(Packer& packer, bool v) {
  packer.writeBool(v);
}
void encodeOf(Packer& packer, int v) {
  packer.writeInt(v);
}
void encodeOf(Packer& packer, long long v) {
  packer.writeLong(v);
}
void encodeOf(Packer& packer, double v) {
  packer.writeDouble(v);
}
void encodeOf(Packer& packer, const std::string& v) {
  packer.writeString(v);
}
void encodeOf(Packer& packer, const std::vector<char>& v) {
  packer.writeData(v);
}
void encodeOf(Packer& packer, const Time& v) {
  packer.writeLong(v.getTime());
}
void encodeOf(Packer& packer, const JsonObject& v) {
  packer.writeString(*JsonAccess::compactText(v));
}

}  // namespace

template <typename T>
class ValueImpl final : public ValueInternal {
 public:
  explicit ValueImpl(T payload) : ValueInternal(kCode<T>), payload_(std::move(payload)) {}

  std::shared_ptr<ValueInternal> clone() const override {
    return std::make_shared<ValueImpl<T>>(payload_);
  }
  void doEncode(Packer& packer) const override { encodeOf(packer, payload_); }
  std::string toString() const override { return textOf(payload_); }
  void* doGet() override { return &payload_; }
  int doCompare(const ValueInternal& other) const override {
    return compareOf(payload_, static_cast<const ValueImpl<T>&>(other).payload_);
  }
  long long size() const override { return sizeOf(payload_); }

  T payload_;
};

template <>
class ValueImpl<void> final : public ValueInternal {
 public:
  ValueImpl() : ValueInternal(static_cast<signed char>(ValueType::Void)) {}

  std::shared_ptr<ValueInternal> clone() const override {
    return std::make_shared<ValueImpl<void>>();
  }
  std::string toString() const override { return "(void)"; }
  void* doGet() override { return nullptr; }
  int doCompare(const ValueInternal&) const override { return 0; }
  long long size() const override { return 0; }
};

namespace {

// What an empty (moved-from) Value reads as.
const ValueImpl<void> kVoid;

const ValueInternal& internalOf(const std::shared_ptr<ValueInternal>& value) {
  return value ? *value : static_cast<const ValueInternal&>(kVoid);
}

template <typename T>
std::shared_ptr<ValueInternal> make(T payload) {
  return std::make_shared<ValueImpl<T>>(std::move(payload));
}

}  // namespace

Value::Value() : value_(std::make_shared<ValueImpl<void>>()) {}
Value::Value(bool value) : value_(make(value)) {}
Value::Value(int value) : value_(make(value)) {}
Value::Value(long value) : value_(make(static_cast<long long>(value))) {}
Value::Value(long long value) : value_(make(value)) {}
Value::Value(double value) : value_(make(value)) {}
Value::Value(const char* text) : value_(make(std::string(text ? text : ""))) {}
Value::Value(const std::string& text) : value_(make(text)) {}
Value::Value(std::string&& text) : value_(make(std::move(text))) {}
Value::Value(const std::vector<char>& bytes) : value_(make(bytes)) {}
Value::Value(std::vector<char>&& bytes) : value_(make(std::move(bytes))) {}
Value::Value(const Time& time) : value_(make(time)) {}
Value::Value(const JsonObject& object) : value_(make(object)) {}
Value::Value(JsonObject&& object) : value_(make(std::move(object))) {}
Value::Value(const Value& other) : value_(internalOf(other.value_).clone()) {}
Value::Value(Value&& other) noexcept : value_(std::move(other.value_)) {}
Value& Value::operator=(const Value& other) {
  if (this != &other) value_ = internalOf(other.value_).clone();
  return *this;
}
Value& Value::operator=(Value&& other) noexcept {
  std::swap(value_, other.value_);
  return *this;
}
Value::~Value() = default;

signed char Value::getType() const {
  return internalOf(value_).getType();
}

template <typename T>
T& Value::payload(signed char code) const {
  const signed char held = getType();
  if (held != code) throw ValueTypeMistmatchException(code, held, nullptr);
  return static_cast<ValueImpl<T>&>(*value_).payload_;
}

Value::operator bool&() {
  return payload<bool>(kCode<bool>);
}
Value::operator const bool&() const {
  return payload<bool>(kCode<bool>);
}
Value::operator int&() {
  return payload<int>(kCode<int>);
}
Value::operator const int&() const {
  return payload<int>(kCode<int>);
}
Value::operator long long&() {
  return payload<long long>(kCode<long long>);
}
Value::operator const long long&() const {
  return payload<long long>(kCode<long long>);
}
Value::operator double&() {
  return payload<double>(kCode<double>);
}
Value::operator const double&() const {
  return payload<double>(kCode<double>);
}
Value::operator std::string&() {
  return payload<std::string>(kCode<std::string>);
}
Value::operator const std::string&() const {
  return payload<std::string>(kCode<std::string>);
}
Value::operator std::vector<char>&() {
  return payload<std::vector<char>>(kCode<std::vector<char>>);
}
Value::operator const std::vector<char>&() const {
  return payload<std::vector<char>>(kCode<std::vector<char>>);
}
Value::operator Time&() {
  return payload<Time>(kCode<Time>);
}
Value::operator const Time&() const {
  return payload<Time>(kCode<Time>);
}
Value::operator JsonObject&() {
  return payload<JsonObject>(kCode<JsonObject>);
}
Value::operator const JsonObject&() const {
  return payload<JsonObject>(kCode<JsonObject>);
}

long long Value::size() const {
  return internalOf(value_).size();
}

std::string Value::toString() const {
  return internalOf(value_).toString();
}

void Value::encode(Packer& packer) const {
  const ValueInternal& value = internalOf(value_);
  packer.writeByte(value.getType());
  value.doEncode(packer);
}

Value Value::decode(Unpacker& unpacker) {
  const std::int8_t code = unpacker.readByte();
  switch (static_cast<ValueType>(code)) {
    case ValueType::Void:
      return Value();
    case ValueType::Bool:
      return Value(unpacker.readBool());
    case ValueType::Int:
      return Value(static_cast<int>(unpacker.readInt()));
    case ValueType::Int64:
      return Value(unpacker.readLong());
    case ValueType::Double:
      return Value(unpacker.readDouble());
    case ValueType::String:
      return Value(unpacker.readString());
    case ValueType::ByteArray:
      return Value(unpacker.readData());
    case ValueType::Time:
      return Value(Time(unpacker.readLong()));
    case ValueType::JsonObject: {
      // Value bytes come from storage and other clients: text the JSON
      // library cannot parse is damaged input like any other, so it is
      // reported as a decoding failure rather than as the library's own type.
      const std::string text = unpacker.readString();
      try {
        return Value(JsonParser::parseObject(text));
      } catch (const TessletException&) {
        throw;
      } catch (const std::exception& e) {
        throw DecodingException(std::string("JSON object value does not parse: ") + e.what());
      }
    }
    default:
      break;
  }
  const std::string message =
      fmt::format("Unable to deserialize value. Type number is {}", static_cast<int>(code));
  throw UnsupportedOperationException(message.c_str());
}

int Value::compare(const Value& a, const Value& b) {
  const ValueInternal& x = internalOf(a.value_);
  const ValueInternal& y = internalOf(b.value_);
  if (x.getType() != y.getType()) return x.getType() < y.getType() ? -1 : 1;
  return x.doCompare(y);
}

bool operator<(const Value& a, const Value& b) {
  return Value::compare(a, b) < 0;
}
bool operator<=(const Value& a, const Value& b) {
  return Value::compare(a, b) <= 0;
}
bool operator>(const Value& a, const Value& b) {
  return Value::compare(a, b) > 0;
}
bool operator>=(const Value& a, const Value& b) {
  return Value::compare(a, b) >= 0;
}
bool operator==(const Value& a, const Value& b) {
  return Value::compare(a, b) == 0;
}
bool operator!=(const Value& a, const Value& b) {
  return Value::compare(a, b) != 0;
}

std::ostream& operator<<(std::ostream& stream, const Value& value) {
  return stream << value.toString();
}

}  // namespace tesslet
