// OperationProperty (type 5, "Acl"): a local change of a datatype's property,
// a delta holding only the changed entries, stamped with one timestamp.
//
// Body: the unique-timestamp property bytes of the delta with the timestamp
// (engine/DatatypeProperty.h); reading takes the timestamp from the end of
// those bytes, so a property operation read back packs to the same body.
// Size: the delta's accounted size + 12. Default applicability. Applying
// merges the delta into the engine object's property, newer entries winning.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/Timestamp.h"
#include "engine/DatatypeProperty.h"
#include "engine/Operation.h"

namespace tesslet {

class OperationProperty
    : public BaseOperation<OperationProperty, DatatypeImpl, BaseUpdateParam, Operation::PROPERTY> {
 public:
  static constexpr int TYPE_NUM = 5;
  static constexpr const char* NAME = "Acl";

  OperationProperty(const DatatypeProperty& property, const Timestamp& timestamp)
      : property_(property), timestamp_(timestamp) {}

  const DatatypeProperty& getProperty() const { return property_; }
  const Timestamp& getTimestamp() const { return timestamp_; }

  std::vector<char> doPack() const override;
  std::uint64_t doSize() const override { return property_.size() + 12; }
  // Throws DecodingException on truncated or wrong-kind bytes.
  static std::shared_ptr<OperationProperty> create(const std::vector<char>& body);

  // Defined with the engine object (engine/StateOperationApply.cpp).
  bool applyTo(DatatypeImpl* impl, BaseUpdateParam* param);

 private:
  DatatypeProperty property_;  // the delta
  Timestamp timestamp_;        // time of the change
};

}  // namespace tesslet
