// OperationCreate (type 1, "Create"): the record of a datatype's creation,
// stored with its row when the application creates it and sent with the
// create request. It carries the replica's snapshot and the property bytes
// (engine/DatatypeProperty.h) the datatype starts with.
//
// Body: Data snapshot, Data property. Size: both lengths. Applicable only in
// LOCALLY_STORED. Applying sets the snapshot (as from the service) when it is
// not empty, then replaces the property when those bytes are not empty.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/Operation.h"

namespace tesslet {

class OperationCreate
    : public BaseOperation<OperationCreate, DatatypeImpl, BaseUpdateParam, Operation::CREATE> {
 public:
  static constexpr int TYPE_NUM = 1;
  static constexpr const char* NAME = "Create";

  OperationCreate(std::vector<char> snapshot, std::vector<char> property)
      : snapshot_(std::move(snapshot)), property_(std::move(property)) {}

  const std::vector<char>& getSnapshot() const { return snapshot_; }
  const std::vector<char>& getProperty() const { return property_; }

  std::vector<char> doPack() const override;
  std::uint64_t doSize() const override { return snapshot_.size() + property_.size(); }
  bool doIsApplicable(ExtendedState state) const override {
    return state == ExtendedState::LOCALLY_STORED;
  }
  // Throws DecodingException on truncated or wrong-kind bytes.
  static std::shared_ptr<OperationCreate> create(const std::vector<char>& body);

  // Defined with the engine object (engine/StateOperationApply.cpp).
  bool applyTo(DatatypeImpl* impl, BaseUpdateParam* param);

 private:
  std::vector<char> snapshot_;  // the replica's snapshot bytes
  std::vector<char> property_;  // property bytes
};

}  // namespace tesslet
