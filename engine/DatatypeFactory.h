// DatatypeFactory: the process-wide table of datatype creators, keyed by the
// lookup value of a datatype type number and a TypeInfo:
//
//   type x 2^24 + key type x 2^16 (when present) + value type x 2^8 (when present)
//
// The array size takes no part, so arrays of one value type share a creator.
// Each datatype source fills the table while the library is loaded, through
// a static DatatypeRegisterer; the table is built on first use, so the order
// in which translation units are initialised does not matter. Registration
// runs single-threaded during static initialisation; afterwards the table is
// only read and needs no lock (add is not meant for later use).
//
// A creator makes a new datatype handle for a key. It does not set the
// TypeInfo on the datatype (its caller does); only array creators read it, for
// their size, which is why lookup(type, typeInfo) refuses array sizes outside
// 1..1024 before any creator sees them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/ExtendedState.h"
#include "engine/TypeInfo.h"

namespace tesslet {

class Datatype;  // the public datatype handle
class UUID;
class OperationId;
class CheckPoint;

// Datatype type numbers, as stored and sent (a signed byte in sync units).
struct DatatypeType {
  static constexpr int INT_COUNTER = 1;
  static constexpr int REAL_COUNTER = 2;
  static constexpr int VARIABLE = 3;
  static constexpr int ARRAY = 4;
  static constexpr int MAP = 5;
  static constexpr int LIST = 6;
};

// The lookup value; computed modulo 2^32 so that no input can overflow it.
std::int32_t toLookupValue(int type, const TypeInfo& typeInfo);

// The token a datatype source keeps in a static variable so that its
// registration runs while the library is loaded.
struct DatatypeRegisterer {};

// One variant of a registration list: a value type code and the C++ type that
// the typed class is instantiated with for it.
template <std::int8_t Code, typename T>
struct ValueVariant {
  static constexpr std::int8_t code = Code;
  using type = T;
};

class DatatypeFactory {
 public:
  using Creator =
      std::function<std::shared_ptr<Datatype>(const std::string& key, const TypeInfo* typeInfo)>;

  static constexpr std::int64_t kMinArraySize = 1;
  static constexpr std::int64_t kMaxArraySize = 1024;

  static DatatypeFactory& getInstance();

  DatatypeFactory(const DatatypeFactory&) = delete;
  DatatypeFactory& operator=(const DatatypeFactory&) = delete;

  // Enters the creator unless the value is already taken (the first stays) or
  // the creator is empty.
  void add(std::int32_t lookupValue, Creator creator);
  // A copy of the creator; UnregisteredDatatypeException when there is none.
  Creator lookup(std::int32_t lookupValue) const;
  // The creator for this type and TypeInfo. An array TypeInfo without a size,
  // or with a size outside 1..1024, is refused with
  // UnregisteredDatatypeException too: stored and received sizes are not
  // trusted, and no creator is registered for such an array.
  Creator lookup(int type, const TypeInfo& typeInfo) const;

  // Registers Family<T>::newInstance for every variant, under
  // toLookupValue(type, TypeInfo(code)), in the order given (Variable, Array
  // and List families).
  template <template <typename> class Family, typename... Variants>
  static DatatypeRegisterer registerDatatype(int type) {
    (getInstance().add(toLookupValue(type, TypeInfo(Variants::code)),
                       &Family<typename Variants::type>::newInstance),
     ...);
    return {};
  }

  // Registers MapFamily<K, T>::newInstance for every variant under
  // toLookupValue(MAP, TypeInfo(keyType, code)). A variant's C++ type need not
  // match its code: the Time-valued maps use the string-valued creator.
  template <template <typename, typename> class MapFamily, typename K, typename... Variants>
  static DatatypeRegisterer registerDatatypeImpl(std::int8_t keyType) {
    (getInstance().add(toLookupValue(DatatypeType::MAP, TypeInfo(keyType, Variants::code)),
                       &MapFamily<K, typename Variants::type>::newInstance),
     ...);
    return {};
  }

  // Rebuilds a stored datatype: the creator of lookup(type, typeInfo), then
  // the row id, TypeInfo, client number, UUID, operation id, check point and
  // state on its engine object, its property when the bytes are not empty,
  // and its snapshot (not as a local change) when those are not empty.
  // Needs the engine object, so it is defined apart from the table, in
  // engine/DatatypeFactoryCreate.cpp.
  std::shared_ptr<Datatype> createDatatype(int datatypeId, int clientNum, const std::string& key,
                                           const UUID& uuid, int type, const TypeInfo& typeInfo,
                                           ExtendedState state, const OperationId& opId,
                                           const CheckPoint& checkPoint,
                                           const std::vector<char>& snapshot,
                                           const std::vector<char>& property) const;

 private:
  DatatypeFactory() = default;

  std::map<std::int32_t, Creator> creators_;
};

}  // namespace tesslet
