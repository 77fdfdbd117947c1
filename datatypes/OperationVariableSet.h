// OperationVariableSet (type 61, "VariableSet"): one write of a variable, the
// whole new value with the write's Timestamp. Body: the value bytes, then
// the Timestamp (Long epochLamport, Int clientNum). Size: the value's size
// plus 12. Applying it is the variable's last-writer-wins rule.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <tesslet/Value.h>

#include "core/Timestamp.h"
#include "datatypes/VariableImpl.h"
#include "engine/Operation.h"

namespace tesslet {

class OperationVariableSet
    : public BaseOperation<OperationVariableSet, VariableImpl, BaseUpdateParam, Operation::NORMAL> {
 public:
  static constexpr int TYPE_NUM = 61;
  static constexpr const char* NAME = "VariableSet";

  OperationVariableSet(Value value, const Timestamp& timestamp)
      : value_(std::move(value)), timestamp_(timestamp) {}

  const Value& getValue() const { return value_; }
  const Timestamp& getTimestamp() const { return timestamp_; }

  // Defined with VariableImpl (datatypes/VariableImpl.cpp).
  std::vector<char> doPack() const override;
  std::uint64_t doSize() const override;
  // Throws a decoding failure on truncated, wrong-kind or unknown value bytes.
  static std::shared_ptr<OperationVariableSet> create(const std::vector<char>& body);

  bool applyTo(VariableImpl* impl, BaseUpdateParam* param);

 private:
  Value value_;
  Timestamp timestamp_;
};

}  // namespace tesslet
