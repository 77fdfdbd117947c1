// OperationMapRemoves (type 34, "MapRemoves"): the removals of one
// removeAll or clear, sharing one timestamp. Body: Timestamp, Int n, then n
// Value keys in list order (repeats kept when read). Size: 12 + the sum of
// the key sizes. Applying is MapImpl::removeRemote per key, in list order.
#pragma once

#include <tesslet/Value.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/Timestamp.h"
#include "datatypes/MapImpl.h"
#include "engine/Operation.h"

namespace tesslet {

class OperationMapRemoves
    : public BaseOperation<OperationMapRemoves, MapImpl, BaseUpdateParam, Operation::NORMAL> {
 public:
  static constexpr int TYPE_NUM = 34;
  static constexpr const char* NAME = "MapRemoves";

  OperationMapRemoves(std::vector<Value> keys, const Timestamp& timestamp)
      : keys_(std::move(keys)), timestamp_(timestamp) {}

  const std::vector<Value>& getKeys() const { return keys_; }
  const Timestamp& getTimestamp() const { return timestamp_; }

  std::vector<char> doPack() const override;
  std::uint64_t doSize() const override;
  static std::shared_ptr<OperationMapRemoves> create(const std::vector<char>& body);

  bool applyTo(MapImpl* impl, BaseUpdateParam* param);

 private:
  std::vector<Value> keys_;
  Timestamp timestamp_;
};

}  // namespace tesslet
