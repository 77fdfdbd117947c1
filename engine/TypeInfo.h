// TypeInfo: the type parameters of a datatype: key type, value type (value
// type codes of core/ValueType.h) and, for arrays, the number of slots.
// Counters carry none, variables and lists the value type, maps key and value
// types, arrays value type and size. Stored with the datatype, sent in every
// sync unit that creates or attaches one, compared when an application asks
// for a datatype by key, and part of the factory's lookup value.
//
// An entry, once present, is never replaced (put keeps what is there).
//
// Bytes (a packed stream of tag/value pairs, ascending tag order, one pair per
// present entry; an empty TypeInfo is zero bytes):
//   Byte 0, Byte key type  |  Byte 1, Byte value type  |  Byte 2, Int size
// A reader keeps the first value of a repeated tag and throws UnknownTypeTag
// for any other tag; truncated or wrong-kind bytes throw DecodingException.
//
// A plain value, copied with the datatype, the sync unit and the stored row.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tesslet {

class TypeInfo {
 public:
  enum Property : std::int32_t {
    KEY = 0,    // key type code
    VALUE = 1,  // value type code
    SIZE = 2,   // number of array slots
  };

  // Two int literals fit both two-argument forms: pass std::int8_t for key
  // and value types, std::uint64_t for a size.
  TypeInfo() = default;
  TypeInfo(std::int8_t keyType, std::int8_t valueType);
  explicit TypeInfo(std::int8_t valueType);
  // The size is kept as a 32-bit integer.
  TypeInfo(std::int8_t valueType, std::uint64_t size);

  // Inserts the entry unless the property is already present.
  void put(Property property, std::int32_t value);

  bool hasKey() const { return hasProperty(KEY); }
  bool hasValue() const { return hasProperty(VALUE); }
  bool hasSize() const { return hasProperty(SIZE); }
  bool hasProperty(Property property) const { return entries_.count(property) != 0; }
  bool empty() const { return entries_.empty(); }

  // The entry, or 0 when absent.
  std::int8_t getKeyType() const;
  std::int8_t getValueType() const;
  std::int64_t getSize() const;

  std::vector<char> pack() const;
  static TypeInfo createTypeInfo(const std::vector<char>& bytes);

  // "" without a value type; otherwise "<key name, value name>" or "<value
  // name>", names as core/ValueType.h gives them ("Unknown value" outside
  // 0..9). The size is not shown.
  std::string toString() const;

  bool operator==(const TypeInfo& other) const { return entries_ == other.entries_; }
  bool operator!=(const TypeInfo& other) const { return !(*this == other); }

 private:
  std::int32_t get(Property property) const;

  std::map<Property, std::int32_t> entries_;
};

}  // namespace tesslet
