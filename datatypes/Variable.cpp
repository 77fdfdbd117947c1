// Variable<T>: the nine typed variables, instantiated here (the header
// declares them extern) with the value type code of each T.
#include <tesslet/Variable.h>

#include "datatypes/VariableElementType.h"

namespace tesslet {

template <typename T>
Variable<T>::Variable(const std::string& key) : BaseVariable(key, elementTypeCode<T>()) {}

template <typename T>
Variable<T>::~Variable() = default;

template <typename T>
std::shared_ptr<Datatype> Variable<T>::newInstance(const std::string& key, const TypeInfo*) {
  return std::make_shared<Variable<T>>(key);
}

template class Variable<Value>;
template class Variable<bool>;
template class Variable<int>;
template class Variable<long long>;
template class Variable<double>;
template class Variable<std::string>;
template class Variable<std::vector<char>>;
template class Variable<Time>;
template class Variable<JsonObject>;

}  // namespace tesslet
