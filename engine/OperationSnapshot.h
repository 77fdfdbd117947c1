// OperationSnapshot (type 4, "Snapshot"): a replica snapshot sent by the
// service, first in a unit flagged as snapshot, with the check point Lamport
// counter it brings the datatype to and the datatype's property bytes.
//
// Body: Data snapshot, Long check point Lamport, Data property.
// Size: both lengths + 8. Default applicability. Applying an empty snapshot
// changes nothing; otherwise, in order: the engine object's id takes this
// operation's lamport, its check point becomes (check point Lamport, this
// operation's sequenceNum), the snapshot is set (as from the service), the
// property is replaced, the id takes this operation's epoch, and a trace line
// goes to the logger "Snapshot".
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/Operation.h"

namespace tesslet {

class OperationSnapshot
    : public BaseOperation<OperationSnapshot, DatatypeImpl, BaseUpdateParam, Operation::SNAPSHOT> {
 public:
  static constexpr int TYPE_NUM = 4;
  static constexpr const char* NAME = "Snapshot";

  OperationSnapshot(std::vector<char> snapshot, long long checkPointLamport,
                    std::vector<char> property)
      : snapshot_(std::move(snapshot)),
        checkPointLamport_(checkPointLamport),
        property_(std::move(property)) {}

  const std::vector<char>& getSnapshot() const { return snapshot_; }
  long long getCheckPointLamport() const { return checkPointLamport_; }
  const std::vector<char>& getProperty() const { return property_; }

  std::vector<char> doPack() const override;
  std::uint64_t doSize() const override { return snapshot_.size() + property_.size() + 8; }
  // Throws DecodingException on truncated or wrong-kind bytes.
  static std::shared_ptr<OperationSnapshot> create(const std::vector<char>& body);

  // Defined with the engine object (engine/StateOperationApply.cpp).
  bool applyTo(DatatypeImpl* impl, BaseUpdateParam* param);

 private:
  std::vector<char> snapshot_;   // snapshot bytes in the service's form
  long long checkPointLamport_;  // the check point Lamport the snapshot stands for
  std::vector<char> property_;   // property bytes
};

}  // namespace tesslet
