// TypeInfo: entries, the tagged byte form and the text form.
#include "engine/TypeInfo.h"

#include <tesslet/TessletException.h>

#include "core/Packer.h"
#include "core/Unpacker.h"
#include "core/ValueType.h"

namespace tesslet {

namespace {

const char* nameOf(std::int32_t code) {
  // The range is tested on the full integer, before the narrowing cast: 261 cast to a signed char
  // would become 5 and pass for a valid code.
  if (code < 0 || code > 9) return "Unknown value";
  return getValueTypeName(static_cast<signed char>(code));
}

}  // namespace

TypeInfo::TypeInfo(std::int8_t keyType, std::int8_t valueType) {
  put(KEY, keyType);
  put(VALUE, valueType);
}

TypeInfo::TypeInfo(std::int8_t valueType) {
  put(VALUE, valueType);
}

TypeInfo::TypeInfo(std::int8_t valueType, std::uint64_t size) {
  put(VALUE, valueType);
  put(SIZE, static_cast<std::int32_t>(static_cast<std::uint32_t>(size)));
}

void TypeInfo::put(Property property, std::int32_t value) {
  // emplace leaves an existing entry alone. createTypeInfo relies on this: if VALUE arrives as 5
  // and later as 3, 5 stays.
  entries_.emplace(property, value);
}

std::int32_t TypeInfo::get(Property property) const {
  const auto it = entries_.find(property);
  // A stored 0 and an absent entry look the same here; only hasProperty tells them apart.
  return it == entries_.end() ? 0 : it->second;
}

std::int8_t TypeInfo::getKeyType() const {
  return static_cast<std::int8_t>(get(KEY));
}
std::int8_t TypeInfo::getValueType() const {
  return static_cast<std::int8_t>(get(VALUE));
}
std::int64_t TypeInfo::getSize() const {
  return get(SIZE);
}

std::vector<char> TypeInfo::pack() const {
  if (entries_.empty()) return {};
  Packer packer;
  // The map iterates in ascending property order, so equal objects pack alike whatever order put
  // was called in. Key type 5 with value type 0 gives the pairs (0, 5), (1, 0).
  for (const auto& [property, value] : entries_) {
    packer.writeByte(static_cast<std::int8_t>(property));
    // The width depends on the tag, and createTypeInfo picks its read by the same rule, so both
    // must change together.
    if (property == SIZE) {
      packer.writeInt(value);
    } else {
      packer.writeByte(static_cast<std::int8_t>(value));
    }
  }
  return packer.finish();
}

TypeInfo TypeInfo::createTypeInfo(const std::vector<char>& bytes) {
  TypeInfo typeInfo;
  Unpacker unpacker(bytes);
  while (unpacker.hasMore()) {
    switch (unpacker.readByte()) {
      case SIZE:
        typeInfo.put(SIZE, unpacker.readInt());
        break;
      case VALUE:
        typeInfo.put(VALUE, unpacker.readByte());
        break;
      case KEY:
        typeInfo.put(KEY, unpacker.readByte());
        break;
      default:
        throw UnknownTypeTag();
    }
  }
  return typeInfo;
}

std::string TypeInfo::toString() const {
  // An entry for the key alone also gives an empty text.
  if (!hasValue()) return "";
  std::string text = "<";
  if (hasKey()) {
    text += nameOf(get(KEY));
    text += ", ";
  }
  text += nameOf(get(VALUE));
  text += '>';
  return text;
}

}  // namespace tesslet
