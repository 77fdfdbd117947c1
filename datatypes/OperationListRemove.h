// OperationListRemove (type 52, "ListRemove"): one element removed.
// Body: Data (target's HashKey bytes), Timestamp (the removal's time).
// Size: 28. Applying makes the target a tombstone, or moves a tombstone's
// removal time forward to the later of the two.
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

class OperationListRemove
    : public BaseOperation<OperationListRemove, ListImpl, BaseUpdateParam, Operation::NORMAL> {
 public:
  static constexpr int TYPE_NUM = 52;
  static constexpr const char* NAME = "ListRemove";

  OperationListRemove(const HashKey& target, const Timestamp& timestamp)
      : key_(target), timestamp_(timestamp) {}

  const HashKey& getKey() const { return key_; }
  const Timestamp& getTimestamp() const { return timestamp_; }

  // Defined with the other list operations (datatypes/ListOperations.cpp).
  std::vector<char> doPack() const override;
  std::uint64_t doSize() const override;
  // Throws DecodingException (or a value decoding error) on damaged bytes.
  static std::shared_ptr<OperationListRemove> create(const std::vector<char>& body);

  bool applyTo(ListImpl* impl, BaseUpdateParam* param);

 private:
  HashKey key_;
  Timestamp timestamp_;
};

}  // namespace tesslet
