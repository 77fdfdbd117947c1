// BaseVariable: the public handle, forwarding to VariableImpl.
#include <tesslet/BaseVariable.h>

#include <utility>

#include "datatypes/VariableImpl.h"

namespace tesslet {

// Hands reads and writes of a single value to the VariableImpl that the constructor creates;
// variableImpl_ is the object the base holds, under its own type.
BaseVariable::BaseVariable(const std::string& key, std::int8_t valueType)
    : Datatype(new VariableImpl(key, this, valueType)),
      variableImpl_(static_cast<VariableImpl*>(getImpl())) {}

BaseVariable::~BaseVariable() = default;

void BaseVariable::set(const Value& value, Datatype::ErrorCode& code) {
  variableImpl_->set(value, code);
}

void BaseVariable::set(Value&& value, Datatype::ErrorCode& code) {
  // Without std::move the named parameter would be passed as an lvalue.
  variableImpl_->set(std::move(value), code);
}

Value BaseVariable::get() const {
  return variableImpl_->get();
}

}  // namespace tesslet
