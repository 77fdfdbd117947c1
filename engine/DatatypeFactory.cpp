// DatatypeFactory: the creator table and its lookups. createDatatype, which
// needs the engine object, lives with the engine.
#include "engine/DatatypeFactory.h"

#include <tesslet/TessletException.h>

namespace tesslet {

std::int32_t toLookupValue(int type, const TypeInfo& typeInfo) {
  // Type 5 with key type 1 and value type 2 gives 0x05010200. Absent parts leave their byte zero.
  std::uint32_t value = static_cast<std::uint32_t>(type) << 24;
  if (typeInfo.hasKey()) value += static_cast<std::uint32_t>(typeInfo.getKeyType()) << 16;
  if (typeInfo.hasValue()) value += static_cast<std::uint32_t>(typeInfo.getValueType()) << 8;
  return static_cast<std::int32_t>(value);
}

DatatypeFactory& DatatypeFactory::getInstance() {
  // A function-local static is initialised once, even when several threads arrive together.
  static DatatypeFactory factory;
  return factory;
}

void DatatypeFactory::add(std::int32_t lookupValue, Creator creator) {
  if (!creator) return;
  creators_.emplace(lookupValue, std::move(creator));
}

DatatypeFactory::Creator DatatypeFactory::lookup(std::int32_t lookupValue) const {
  const auto it = creators_.find(lookupValue);
  if (it == creators_.end()) throw UnregisteredDatatypeException();
  return it->second;
}

DatatypeFactory::Creator DatatypeFactory::lookup(int type, const TypeInfo& typeInfo) const {
  // The lookup value carries no size, so a bad one has to be caught here. hasSize is tested before
  // getSize is read.
  if (type == DatatypeType::ARRAY && (!typeInfo.hasSize() || typeInfo.getSize() < kMinArraySize ||
                                      typeInfo.getSize() > kMaxArraySize)) {
    throw UnregisteredDatatypeException();
  }
  return lookup(toLookupValue(type, typeInfo));
}

}  // namespace tesslet
