// Map<K, V>: the typed maps. Each is a BaseMap (every operation is
// BaseMap's, on Value keys and values) whose class names its key type K and
// value type V; the datatype factory makes one per pair when a client asks
// for a map of those types.
//
//   K: Value (any kind), int, long long, double, std::string, Time
//   V: Value (any kind), bool, int, long long, double, std::string,
//      std::vector<char> (byte arrays), JsonObject
//
// There is no class for Time values: such maps are made as Map<K,
// std::string> and keep the Time value type in their type descriptor.
// The types name what the application means to keep; the map itself
// accepts any Value.
//
// A map made directly (std::make_shared<Map<std::string, int>>("key")) has
// no client: every write stays in memory. Through a client it is stored and
// synchronised.
#pragma once

#include <tesslet/BaseMap.h>
#include <tesslet/Export.h>
#include <tesslet/JsonElement.h>
#include <tesslet/Time.h>
#include <tesslet/Value.h>

#include <memory>
#include <string>
#include <vector>

namespace tesslet {

class TypeInfo;

template <typename K, typename V>
class TESSLET_EXPORT Map : public BaseMap {
 public:
  // A map for the key with no entries, in the UNDEFINED state, whose type
  // descriptor holds K's and V's type codes.
  explicit Map(const std::string& key);
  ~Map() override;

  // The datatype factory's creator: a shared handle of a new map for the key.
  // The type descriptor argument is not read.
  static std::shared_ptr<Datatype> newInstance(const std::string& key, const TypeInfo* typeInfo);
};

// The 48 classes are compiled into the library.
#define TESSLET_MAP_CLASSES_OF_KEY(PREFIX, K) \
  PREFIX class Map<K, Value>;                 \
  PREFIX class Map<K, bool>;                  \
  PREFIX class Map<K, int>;                   \
  PREFIX class Map<K, long long>;             \
  PREFIX class Map<K, double>;                \
  PREFIX class Map<K, std::string>;           \
  PREFIX class Map<K, std::vector<char>>;     \
  PREFIX class Map<K, JsonObject>

#define TESSLET_MAP_CLASSES(PREFIX)                \
  TESSLET_MAP_CLASSES_OF_KEY(PREFIX, Value);       \
  TESSLET_MAP_CLASSES_OF_KEY(PREFIX, int);         \
  TESSLET_MAP_CLASSES_OF_KEY(PREFIX, long long);   \
  TESSLET_MAP_CLASSES_OF_KEY(PREFIX, double);      \
  TESSLET_MAP_CLASSES_OF_KEY(PREFIX, std::string); \
  TESSLET_MAP_CLASSES_OF_KEY(PREFIX, Time)

TESSLET_MAP_CLASSES(extern template);

}  // namespace tesslet
