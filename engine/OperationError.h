// OperationError (type 3, "Error"): the error the service reports for a sync
// unit, the one operation of a unit flagged as error. Only the service makes
// it: applicable in no state, and applying it does nothing (the engine reads
// the code and acts on it).
//
// Body: Int code. Size: 4.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/Operation.h"

namespace tesslet {

class OperationError
    : public BaseOperation<OperationError, DatatypeImpl, BaseUpdateParam, Operation::ERROR> {
 public:
  static constexpr int TYPE_NUM = 3;
  static constexpr const char* NAME = "Error";

  explicit OperationError(int code) : code_(code) {}

  int getCode() const { return code_; }

  std::vector<char> doPack() const override;
  std::uint64_t doSize() const override { return 4; }
  bool doIsApplicable(ExtendedState) const override { return false; }
  // Throws DecodingException on truncated or wrong-kind bytes.
  static std::shared_ptr<OperationError> create(const std::vector<char>& body);

  bool applyTo(DatatypeImpl*, BaseUpdateParam*) { return false; }

 private:
  int code_;  // the service's error code for the unit
};

}  // namespace tesslet
