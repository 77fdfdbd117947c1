// OperationListSet (type 53, "ListSet"): a new value for a live element.
// Only received from the service; no local write makes one. Body: Value
// (the new value), Data (target's HashKey bytes), Timestamp. Size: value
// size + 28. Applying replaces the value of a live target whose last set or
// removal is older; a tombstone stays as it is.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include <tesslet/Value.h>

#include "core/Timestamp.h"
#include "datatypes/HashKey.h"
#include "datatypes/ListImpl.h"
#include "engine/Operation.h"

namespace tesslet {

class OperationListSet
    : public BaseOperation<OperationListSet, ListImpl, BaseUpdateParam, Operation::NORMAL> {
 public:
  static constexpr int TYPE_NUM = 53;
  static constexpr const char* NAME = "ListSet";

  OperationListSet(const HashKey& target, Value value, const Timestamp& timestamp)
      : key_(target), value_(std::move(value)), timestamp_(timestamp) {}

  const HashKey& getKey() const { return key_; }
  const Value& getValue() const { return value_; }
  const Timestamp& getTimestamp() const { return timestamp_; }

  // Defined with the other list operations (datatypes/ListOperations.cpp).
  std::vector<char> doPack() const override;
  std::uint64_t doSize() const override;
  // Throws DecodingException (or a value decoding error) on damaged bytes.
  static std::shared_ptr<OperationListSet> create(const std::vector<char>& body);

  bool applyTo(ListImpl* impl, BaseUpdateParam* param);

 private:
  HashKey key_;
  Value value_;
  Timestamp timestamp_;
};

}  // namespace tesslet
