// Array<T>: the nine typed arrays, instantiated here (the header declares
// them extern) with the value type code of each T.
#include <tesslet/Array.h>
#include <tesslet/TessletException.h>

#include "datatypes/VariableElementType.h"
#include "engine/TypeInfo.h"

namespace tesslet {

template <typename T>
Array<T>::Array(const std::string& key, std::uint64_t size)
    : BaseArray(key, elementTypeCode<T>(), size) {}

template <typename T>
Array<T>::~Array() = default;

template <typename T>
std::shared_ptr<Datatype> Array<T>::newInstance(const std::string& key, const TypeInfo* typeInfo) {
  // The size may come from a stored row or a received unit; a negative one
  // must not turn into a huge unsigned count.
  const std::int64_t size = typeInfo && typeInfo->hasSize() ? typeInfo->getSize() : 0;
  if (size < 1) throw IllegalArgumentException("The size of an array must be between 1 and 1024");
  return std::make_shared<Array<T>>(key, static_cast<std::uint64_t>(size));
}

template class Array<Value>;
template class Array<bool>;
template class Array<int>;
template class Array<long long>;
template class Array<double>;
template class Array<std::string>;
template class Array<std::vector<char>>;
template class Array<Time>;
template class Array<JsonObject>;

}  // namespace tesslet
