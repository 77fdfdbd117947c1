// Map<K, V>: the 48 typed map classes, and their registration with the
// datatype factory. For each key type (Value, int, long long, double,
// std::string, Time) the value type codes 9, 1, 2, 3, 4, 5, 6, 7, 8 are
// entered in that order; code 7 (Time values) takes the std::string-valued
// class, since there is no Time-valued one.
#include <tesslet/Map.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "datatypes/MapImpl.h"
#include "engine/DatatypeFactory.h"
#include "engine/TypeInfo.h"

namespace tesslet {

namespace {

// The value type code a typed map's class names.
template <typename T>
struct TypeCode;
template <>
struct TypeCode<Value> : std::integral_constant<std::int8_t, 9> {};
template <>
struct TypeCode<bool> : std::integral_constant<std::int8_t, 1> {};
template <>
struct TypeCode<int> : std::integral_constant<std::int8_t, 2> {};
template <>
struct TypeCode<long long> : std::integral_constant<std::int8_t, 3> {};
template <>
struct TypeCode<double> : std::integral_constant<std::int8_t, 4> {};
template <>
struct TypeCode<std::string> : std::integral_constant<std::int8_t, 5> {};
template <>
struct TypeCode<std::vector<char>> : std::integral_constant<std::int8_t, 6> {};
template <>
struct TypeCode<Time> : std::integral_constant<std::int8_t, 7> {};
template <>
struct TypeCode<JsonObject> : std::integral_constant<std::int8_t, 8> {};

template <typename K>
DatatypeRegisterer registerKeyType() {
  return DatatypeFactory::registerDatatypeImpl<
      Map, K, ValueVariant<9, Value>, ValueVariant<1, bool>, ValueVariant<2, int>,
      ValueVariant<3, long long>, ValueVariant<4, double>, ValueVariant<5, std::string>,
      ValueVariant<6, std::vector<char>>, ValueVariant<7, std::string>,
      ValueVariant<8, JsonObject>>(TypeCode<K>::value);
}

const DatatypeRegisterer datatypeRegisterer = [] {
  registerKeyType<Value>();
  registerKeyType<int>();
  registerKeyType<long long>();
  registerKeyType<double>();
  registerKeyType<std::string>();
  registerKeyType<Time>();
  return DatatypeRegisterer{};
}();

}  // namespace

template <typename K, typename V>
Map<K, V>::Map(const std::string& key) : BaseMap(key) {
  // The datatype manager sets the type descriptor again after making a map;
  // this one serves maps an application makes itself.
  getImpl()->setTypeInfo(TypeInfo(TypeCode<K>::value, TypeCode<V>::value));
}

template <typename K, typename V>
Map<K, V>::~Map() = default;

template <typename K, typename V>
std::shared_ptr<Datatype> Map<K, V>::newInstance(const std::string& key, const TypeInfo*) {
  return std::make_shared<Map<K, V>>(key);
}

TESSLET_MAP_CLASSES(template);

}  // namespace tesslet
