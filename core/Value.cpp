// The dynamic value: a type code and a payload, the value bytes, the text
// form and the total order. Scalars sit in the Value's own union; strings,
// byte arrays and JSON objects in a heap object that only this Value owns
// (a copy clones it). Moving hands the heap object over and leaves void.
//
// Value bytes: writeByte(type code), then the payload with the matching
// packer write (bool, int, long, double, string, data; a Time as the long of
// its milliseconds; a JSON object as the string of its compact text). A void
// value is the code alone.
#include <tesslet/Value.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <new>
#include <ostream>
#include <type_traits>
#include <utility>

#include "core/ByteArray.h"
#include "core/JsonLibrary.h"
#include "core/Packer.h"
#include "core/Unpacker.h"
#include "core/ValueType.h"

namespace tesslet {

namespace {

// Needs only operator<, and gives exactly -1, 0 or 1: neither side less than the other counts as
// equal. It does not suit doubles that may be NaN, since NaN is never less than anything and would
// come out equal to every number; the double overload of compareOf deals with those first.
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
// The null pointer is only a tag that selects a codeOf overload and is never dereferenced.
// Pointers to different arithmetic types do not convert into one another, so a type without its
// own overload fails to compile instead of borrowing the code of a similar one, as long might from
// long long.
template <typename T>
constexpr signed char kCode = codeOf(static_cast<const T*>(nullptr));

// The sizeOf overloads count payload bytes only, leaving out the type code and any packing
// overhead. Fixed-width kinds give a constant whatever they hold: an Int of 0 and an Int of
// 2000000000 both count 4.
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

// The textOf overloads give display text, not a form to read back: the kind is not recorded, so
// the bool true, the Int 1 and the string "1" all read "1".
std::string textOf(bool v) {
  return v ? "1" : "0";
}
std::string textOf(int v) {
  return std::to_string(v);
}
std::string textOf(long long v) {
  return std::to_string(v);
}
// Six decimals always, so 0.5 reads "0.500000" and 0.0000001 reads "0.000000". Different doubles
// can therefore share one text; compareOf works on the numbers and still tells them apart.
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
  // NaN has to be handled before threeWay. Two NaNs give 0, a NaN on the left gives 1 and one on
  // the right gives -1. Without this, NaN would equal both 1.0 and 2.0 while those two differ,
  // which breaks the ordering that sorted containers rely on.
  const bool aNaN = std::isnan(a);
  const bool bNaN = std::isnan(b);
  if (aNaN || bNaN) return aNaN == bNaN ? 0 : (aNaN ? 1 : -1);
  return threeWay(a, b);
}
int compareOf(const std::string& a, const std::string& b) {
  const int c = a.compare(b);  // unsigned bytes, a prefix first
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
// Bytes compare as signed char, unlike the string overload, so 0x80 (-128) sorts before 0x00 here
// and after it in a string. The cast also makes the order independent of whether plain char is
// signed. If one array is a prefix of the other, the lengths decide: {1, 2} comes before {1, 2,
// 0}.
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
// Two objects are equal when their compact texts hold the same bytes, and are otherwise ordered by
// those texts through the string overload. The address test saves producing the texts when an
// object is compared with itself.
int compareOf(const JsonObject& a, const JsonObject& b) {
  if (&a == &b) return 0;
  return compareOf(*JsonAccess::compactText(a), *JsonAccess::compactText(b));
}

// Each encodeOf overload must write what Value::decode reads for the same type code. Changing the
// packer call of one kind means changing the matching case there, and bytes already stored in the
// old form would no longer read back.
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

namespace {

constexpr signed char kVoidCode = static_cast<signed char>(ValueType::Void);

template <typename T>
T* heapOf(void* heap) {
  return static_cast<T*>(heap);
}

// Runs fn on the payload of a value of a known kind, typed.
template <typename Fn>
auto visitPayload(signed char type, const void* payload, Fn&& fn) {
  switch (static_cast<ValueType>(type)) {
    case ValueType::Bool:
      return fn(*static_cast<const bool*>(payload));
    case ValueType::Int:
      return fn(*static_cast<const int*>(payload));
    case ValueType::Int64:
      return fn(*static_cast<const long long*>(payload));
    case ValueType::Double:
      return fn(*static_cast<const double*>(payload));
    case ValueType::Time:
      return fn(*static_cast<const Time*>(payload));
    case ValueType::String:
      // Heap kinds need two steps: the union holds a void pointer, so it is read first and then
      // cast to the real type. The scalar cases above cast the union's own address, because their
      // payload lies there.
      return fn(*static_cast<const std::string*>(*static_cast<void* const*>(payload)));
    case ValueType::ByteArray:
      return fn(*static_cast<const std::vector<char>*>(*static_cast<void* const*>(payload)));
    case ValueType::JsonObject:
      return fn(*static_cast<const JsonObject*>(*static_cast<void* const*>(payload)));
    default:
      break;
  }
  // A null pointer constant stands for "no payload". Callers recognise its type at compile time
  // with if constexpr, so the per-kind overloads are never asked to take it. Codes outside the
  // listed kinds end here too.
  return fn(nullptr);  // void
}

}  // namespace

Value::Value() = default;
Value::Value(bool value) : type_(kCode<bool>) {
  payload_.boolean = value;
}
Value::Value(int value) : type_(kCode<int>) {
  payload_.integer = value;
}
// long is a type of its own even where it is as wide as int or long long. Without this overload a
// long argument would be ambiguous between the other numeric constructors. It is stored as Int64,
// so the kind does not depend on the platform's width of long.
Value::Value(long value) : type_(kCode<long long>) {
  payload_.int64 = value;
}
Value::Value(long long value) : type_(kCode<long long>) {
  payload_.int64 = value;
}
Value::Value(double value) : type_(kCode<double>) {
  payload_.real = value;
}
// A null pointer is replaced before std::string sees it, since building a std::string from null is
// undefined. The result is still a String value, not a void one.
Value::Value(const char* text) : Value(std::string(text ? text : "")) {}
Value::Value(const std::string& text) : type_(kCode<std::string>) {
  payload_.heap = new std::string(text);
}
Value::Value(std::string&& text) : type_(kCode<std::string>) {
  payload_.heap = new std::string(std::move(text));
}
Value::Value(const std::vector<char>& bytes) : type_(kCode<std::vector<char>>) {
  payload_.heap = new std::vector<char>(bytes);
}
Value::Value(std::vector<char>&& bytes) : type_(kCode<std::vector<char>>) {
  payload_.heap = new std::vector<char>(std::move(bytes));
}
Value::Value(const Time& time) : type_(kCode<Time>) {
  // The time is constructed in place inside the union. release runs no destructor for it, and
  // copies take the union as a whole, so this kind must stay free of owned resources.
  new (&payload_.time) Time(time);
}
Value::Value(const JsonObject& object) : type_(kCode<JsonObject>) {
  payload_.heap = new JsonObject(object);
}
Value::Value(JsonObject&& object) : type_(kCode<JsonObject>) {
  payload_.heap = new JsonObject(std::move(object));
}
Value::Value(const Value& other) {
  copyFrom(other);
}
Value::Value(Value&& other) noexcept : payload_(other.payload_), type_(other.type_) {
  // The heap pointer has just been copied into this value. Marking the source void keeps its
  // destructor from deleting the same object a second time.
  other.type_ = kVoidCode;
}
Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // All the work that can fail is done on a separate copy. After the swaps that copy holds the
    // old payload and frees it at the end of the block. The address test merely spares a needless
    // clone on self-assignment.
    Value copy(other);  // a failed clone leaves this value as it was
    std::swap(payload_, copy.payload_);
    std::swap(type_, copy.type_);
  }
  return *this;
}
// Contents are exchanged rather than freed: the source takes over what this value held and
// releases it when it is destroyed or assigned again. Moving a value onto itself changes nothing.
Value& Value::operator=(Value&& other) noexcept {
  std::swap(payload_, other.payload_);
  std::swap(type_, other.type_);
  return *this;
}
Value::~Value() {
  release();
}

// Only the three heap kinds own memory. The type code says how to read the pointer, so it must be
// right when this runs. It becomes void at the end, after which another call frees nothing even
// though the old pointer is still in the union.
void Value::release() noexcept {
  switch (static_cast<ValueType>(type_)) {
    case ValueType::String:
      delete heapOf<std::string>(payload_.heap);
      break;
    case ValueType::ByteArray:
      delete heapOf<std::vector<char>>(payload_.heap);
      break;
    case ValueType::JsonObject:
      delete heapOf<JsonObject>(payload_.heap);
      break;
    default:
      break;
  }
  type_ = kVoidCode;
}

// Overwrites payload_ without freeing it, so it may only be called on a value that owns nothing,
// as in the copy constructor. The type code is set last, once the clone exists, so the value never
// claims a heap object it failed to allocate.
void Value::copyFrom(const Value& other) {
  switch (static_cast<ValueType>(other.type_)) {
    case ValueType::String:
      payload_.heap = new std::string(*heapOf<std::string>(other.payload_.heap));
      break;
    case ValueType::ByteArray:
      payload_.heap = new std::vector<char>(*heapOf<std::vector<char>>(other.payload_.heap));
      break;
    case ValueType::JsonObject:
      payload_.heap = new JsonObject(*heapOf<JsonObject>(other.payload_.heap));
      break;
    default:
      payload_ = other.payload_;
      break;
  }
  type_ = other.type_;
}

signed char Value::getType() const {
  return type_;
}

// The one checked way to the payload, shared by all the conversion operators below. T and code
// must belong together, as in payload<int>(kCode<int>): the code is compared with the kind held,
// while T chooses the union member.
template <typename T>
T& Value::payload(signed char code) const {
  const signed char held = getType();
  // The wanted code goes first and the held one second. There is no conversion between kinds: an
  // Int value read as long long throws instead of widening.
  if (held != code) throw ValueTypeMistmatchException(code, held, nullptr);
  // Lets one const body serve both forms of each operator. The const operators put the constness
  // back through their return type.
  Payload& payload = const_cast<Payload&>(payload_);
  if constexpr (std::is_same_v<T, bool>) {
    return payload.boolean;
  } else if constexpr (std::is_same_v<T, int>) {
    return payload.integer;
  } else if constexpr (std::is_same_v<T, long long>) {
    return payload.int64;
  } else if constexpr (std::is_same_v<T, double>) {
    return payload.real;
  } else if constexpr (std::is_same_v<T, Time>) {
    return payload.time;
  } else {
    return *heapOf<T>(payload.heap);
  }
}

// The conversions return references into the value. Through the non-const ones a caller can change
// the payload in place, but not its kind. Such a reference stops being valid once the value is
// assigned another kind or destroyed.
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

// A void value counts 0. The array implementation sums these sizes to hold its content under a
// limit, so a change in how a kind is counted also changes which writes are accepted there.
long long Value::size() const {
  return visitPayload(type_, &payload_, [](const auto& v) -> long long {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::nullptr_t>) {
      return 0;
    } else {
      return sizeOf(v);
    }
  });
}

std::string Value::toString() const {
  return visitPayload(type_, &payload_, [](const auto& v) -> std::string {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::nullptr_t>) {
      // Display only: a String value holding this very text prints the same.
      return "(void)";
    } else {
      return textOf(v);
    }
  });
}

// The code has to come first because decode chooses its read from it. Value(7) gives the byte 2
// and then the int 7; a void value gives the byte 0 and nothing more.
void Value::encode(Packer& packer) const {
  packer.writeByte(type_);
  visitPayload(type_, &payload_, [&packer](const auto& v) {
    if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::nullptr_t>) encodeOf(packer, v);
  });
}

// Reads one value and leaves the reader just behind it, so values can be packed one after another
// without lengths or separators. The code is consumed before the payload is looked at, so a
// failure in the payload leaves the reader past the code.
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
    case ValueType::ByteArray: {
      // Made straight from the bytes where they lie: no string in between.
      std::size_t size = 0;
      // The pointer refers to the reader's input, so the bytes are copied into a string or vector
      // of the value's own below.
      const char* bytes = unpacker.readDataInPlace(size);
      Value value;
      if (static_cast<ValueType>(code) == ValueType::String) {
        value.payload_.heap = new std::string(bytes, size);
      } else {
        value.payload_.heap = new std::vector<char>(bytes, bytes + size);
      }
      // Set only after the allocation has succeeded. Until then the value is void, and its
      // destructor frees nothing if new throws.
      value.type_ = code;
      return value;
    }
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
        // This handler must stand before the one for std::exception, so that the library's own
        // exceptions keep their type instead of being turned into a DecodingException.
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
  // Reached for negative codes, codes above 8, and 9, which describes "any kind" and is never the
  // kind of an actual value.
  throw UnsupportedOperationException(message.c_str());
}

int Value::compare(const Value& a, const Value& b) {
  // The kind decides before the content, so values of different kinds are never equal: Int 100
  // sorts before Int64 1 because code 2 is below code 3. Past this line both sides have the same
  // kind, and one switch can read both payloads.
  if (a.type_ != b.type_) return a.type_ < b.type_ ? -1 : 1;
  switch (static_cast<ValueType>(a.type_)) {
    case ValueType::Bool:
      return compareOf(a.payload_.boolean, b.payload_.boolean);
    case ValueType::Int:
      return compareOf(a.payload_.integer, b.payload_.integer);
    case ValueType::Int64:
      return compareOf(a.payload_.int64, b.payload_.int64);
    case ValueType::Double:
      return compareOf(a.payload_.real, b.payload_.real);
    case ValueType::Time:
      return compareOf(a.payload_.time, b.payload_.time);
    case ValueType::String:
      return compareOf(*heapOf<std::string>(a.payload_.heap), *heapOf<std::string>(b.payload_.heap));
    case ValueType::ByteArray:
      return compareOf(*heapOf<std::vector<char>>(a.payload_.heap),
                       *heapOf<std::vector<char>>(b.payload_.heap));
    case ValueType::JsonObject:
      return compareOf(*heapOf<JsonObject>(a.payload_.heap), *heapOf<JsonObject>(b.payload_.heap));
    default:
      return 0;  // void
  }
}

// All six operators go through compare, so they agree with one another for every kind. This
// differs from plain doubles: two Values holding NaN are equal.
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
