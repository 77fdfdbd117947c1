// Value: the dynamic value the datatypes hold (map keys and values, list
// elements, a variable's value, an array's slots). It holds exactly one of
// nine kinds, named by a one-byte type code:
//
//   0 void  1 bool  2 int  3 int64_t (long long)  4 double  5 std::string
//   6 ByteArray (std::vector<char>)  7 Time  8 JsonObject
//
// A plain value: copies are independent (copying copies the payload);
// moving leaves the source empty, after which it reads as void and may be
// assigned to. Scalars (bool, the integers, double, Time) live inside the
// Value itself; strings, byte arrays and JSON objects in one heap object
// each. A reference from a typed conversion lasts until the Value is
// changed, moved or destroyed. The typed conversions give a reference to the payload only
// when the kind is exactly the one asked for (no conversion between kinds,
// not even int to int64_t) and otherwise throw ValueTypeMistmatchException.
//
// Order (total, so a Value can key an ordered map through Value::Comparator):
// kind code first; then false < true; integers and times numerically; reals
// numerically, with every NaN equal to every other NaN and above every other
// real; strings as unsigned bytes and byte arrays as signed bytes, a prefix
// first; JSON objects by their compact texts as unsigned bytes.
//
// Sizes: 0, 1, 4, 8, 8, the byte length, the byte length, 8, and the
// object's calculateSize().
//
// One Value is not safe for concurrent change; const use from several
// threads is.
#pragma once

#include <tesslet/Export.h>
#include <tesslet/JsonElement.h>
#include <tesslet/Time.h>

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace tesslet {

class Packer;
class Unpacker;

class TESSLET_EXPORT Value {
 public:
  // The order of maps keyed by Value.
  struct Comparator {
    bool operator()(const Value& a, const Value& b) const;
  };

  Value();
  Value(bool value);
  Value(int value);
  Value(long value);  // kind int64_t, like long long
  Value(long long value);
  Value(double value);
  Value(const char* text);  // null counts as the empty string
  Value(const std::string& text);
  Value(std::string&& text);
  Value(const std::vector<char>& bytes);
  Value(std::vector<char>&& bytes);
  Value(const Time& time);
  Value(const JsonObject& object);
  Value(JsonObject&& object);
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  // The type code, 0 to 8.
  signed char getType() const;
  bool isNull() const { return getType() == 0; }
  bool isBool() const { return getType() == 1; }
  bool isInt64() const { return getType() == 3; }
  bool isDouble() const { return getType() == 4; }
  bool isString() const { return getType() == 5; }
  bool isByteArray() const { return getType() == 6; }
  bool isTime() const { return getType() == 7; }
  bool isJsonObject() const { return getType() == 8; }

  operator bool&();
  operator const bool&() const;
  operator int&();
  operator const int&() const;
  operator long long&();
  operator const long long&() const;
  operator double&();
  operator const double&() const;
  operator std::string&();
  operator const std::string&() const;
  operator std::vector<char>&();
  operator const std::vector<char>&() const;
  operator Time&();
  operator const Time&() const;
  operator JsonObject&();
  operator const JsonObject&() const;

  long long size() const;
  // "(void)"; "1" or "0"; decimal; six digits after the point (2.500000);
  // the string; the byte-array text (at most 16 bytes); "Time(<ms>)"; the
  // compact JSON text.
  std::string toString() const;

  // The value bytes: the type code as a byte field, then the payload. Used
  // inside the library; decode throws DecodingException for damaged fields,
  // UnsupportedOperationException for an unknown code, and the JSON errors
  // of JsonParser::parseObject for a JSON object.
  void encode(Packer& packer) const;
  static Value decode(Unpacker& unpacker);

  // -1, 0 or 1 in the order above.
  static int compare(const Value& a, const Value& b);

 private:
  template <typename T>
  T& payload(signed char code) const;
  // Frees a heap payload; the value is then void.
  void release() noexcept;
  void copyFrom(const Value& other);

  union Payload {
    Payload() : int64(0) {}
    bool boolean;
    int integer;
    long long int64;
    double real;
    Time time;
    void* heap;  // std::string, std::vector<char> or JsonObject, owned alone
  };
  Payload payload_;
  signed char type_ = 0;
};

TESSLET_EXPORT bool operator<(const Value& a, const Value& b);
TESSLET_EXPORT bool operator<=(const Value& a, const Value& b);
TESSLET_EXPORT bool operator>(const Value& a, const Value& b);
TESSLET_EXPORT bool operator>=(const Value& a, const Value& b);
TESSLET_EXPORT bool operator==(const Value& a, const Value& b);
TESSLET_EXPORT bool operator!=(const Value& a, const Value& b);
// Writes toString().
TESSLET_EXPORT std::ostream& operator<<(std::ostream& stream, const Value& value);

inline bool Value::Comparator::operator()(const Value& a, const Value& b) const {
  if (a.type_ != b.type_) return a.type_ < b.type_;
  return compare(a, b) < 0;
}

}  // namespace tesslet
