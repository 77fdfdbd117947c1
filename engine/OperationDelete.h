// OperationDelete (type 2, "Delete"): the record of a datatype's removal,
// stored with its row and sent with the delete request. No fields, an empty
// body, size 0, applicable in every state; applying sets the engine object's
// state to DELETING and nothing else.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/Operation.h"

namespace tesslet {

class OperationDelete
    : public BaseOperation<OperationDelete, DatatypeImpl, BaseUpdateParam, Operation::DELETE> {
 public:
  static constexpr int TYPE_NUM = 2;
  static constexpr const char* NAME = "Delete";

  OperationDelete() = default;

  std::vector<char> doPack() const override { return {}; }
  std::uint64_t doSize() const override { return 0; }
  bool doIsApplicable(ExtendedState) const override { return true; }
  // The body is ignored: a Delete has none.
  static std::shared_ptr<OperationDelete> create(const std::vector<char>& body);

  // Defined with the engine object (engine/StateOperationApply.cpp).
  bool applyTo(DatatypeImpl* impl, BaseUpdateParam* param);
};

}  // namespace tesslet
