// Array<T>: the typed arrays, one per value type T: Value (any kind), bool,
// int, long long, double, std::string, std::vector<char> (byte array), Time
// and JsonObject. They add nothing to BaseArray but the value type they
// record and the factory's creator; the library provides exactly these nine.
#pragma once

#include <tesslet/BaseArray.h>
#include <tesslet/Export.h>
#include <tesslet/JsonElement.h>
#include <tesslet/Time.h>
#include <tesslet/Value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tesslet {

class TypeInfo;

template <typename T>
class TESSLET_EXPORT Array : public BaseArray {
 public:
  // Throws IllegalArgumentException for a size outside 1 to 1024.
  Array(const std::string& key, std::uint64_t size);
  ~Array() override;

  // The datatype factory's creator: a shared handle of a new array with the
  // size the TypeInfo holds. Throws IllegalArgumentException when typeInfo
  // is null or holds no size in 1 to 1024.
  static std::shared_ptr<Datatype> newInstance(const std::string& key, const TypeInfo* typeInfo);
};

extern template class Array<Value>;
extern template class Array<bool>;
extern template class Array<int>;
extern template class Array<long long>;
extern template class Array<double>;
extern template class Array<std::string>;
extern template class Array<std::vector<char>>;
extern template class Array<Time>;
extern template class Array<JsonObject>;

}  // namespace tesslet
