// OperationListRemoves (type 55, "ListRemoves"): several elements removed
// at one time. Body: Timestamp, then one Data (HashKey bytes) per target to
// the end of the body (no count). Size: 16 per target + 12.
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

class OperationListRemoves
    : public BaseOperation<OperationListRemoves, ListImpl, BaseUpdateParam, Operation::NORMAL> {
 public:
  static constexpr int TYPE_NUM = 55;
  static constexpr const char* NAME = "ListRemoves";

  OperationListRemoves(std::list<HashKey> targets, const Timestamp& timestamp)
      : keys_(std::move(targets)), timestamp_(timestamp) {}

  const std::list<HashKey>& getKeys() const { return keys_; }
  const Timestamp& getTimestamp() const { return timestamp_; }

  // Defined with the other list operations (datatypes/ListOperations.cpp).
  std::vector<char> doPack() const override;
  std::uint64_t doSize() const override;
  // Throws DecodingException (or a value decoding error) on damaged bytes.
  static std::shared_ptr<OperationListRemoves> create(const std::vector<char>& body);

  bool applyTo(ListImpl* impl, BaseUpdateParam* param);

 private:
  std::list<HashKey> keys_;
  Timestamp timestamp_;
};

}  // namespace tesslet
