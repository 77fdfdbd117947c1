// Variable<T>: the typed variables, one per value type T: Value (any kind),
// bool, int, long long, double, std::string, std::vector<char> (byte array),
// Time and JsonObject. They add nothing to BaseVariable but the value type
// they record and the factory's creator; the library provides exactly these
// nine.
#pragma once

#include <tesslet/BaseVariable.h>
#include <tesslet/Export.h>
#include <tesslet/JsonElement.h>
#include <tesslet/Time.h>
#include <tesslet/Value.h>

#include <memory>
#include <string>
#include <vector>

namespace tesslet {

class TypeInfo;

template <typename T>
class TESSLET_EXPORT Variable : public BaseVariable {
 public:
  explicit Variable(const std::string& key);
  ~Variable() override;

  // The datatype factory's creator: a shared handle of a new variable
  // (typeInfo is not used).
  static std::shared_ptr<Datatype> newInstance(const std::string& key, const TypeInfo* typeInfo);
};

extern template class Variable<Value>;
extern template class Variable<bool>;
extern template class Variable<int>;
extern template class Variable<long long>;
extern template class Variable<double>;
extern template class Variable<std::string>;
extern template class Variable<std::vector<char>>;
extern template class Variable<Time>;
extern template class Variable<JsonObject>;

}  // namespace tesslet
