// OperationMapRemove (type 32, "MapRemove"): one removal of a map key.
// Body: Value key, Timestamp. Size: key size + 12. Applying is
// MapImpl::removeRemote.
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

class OperationMapRemove
    : public BaseOperation<OperationMapRemove, MapImpl, BaseUpdateParam, Operation::NORMAL> {
 public:
  static constexpr int TYPE_NUM = 32;
  static constexpr const char* NAME = "MapRemove";

  OperationMapRemove(const Value& key, const Timestamp& timestamp)
      : key_(key), timestamp_(timestamp) {}

  const Value& getKey() const { return key_; }
  const Timestamp& getTimestamp() const { return timestamp_; }

  std::vector<char> doPack() const override;
  std::uint64_t doSize() const override;
  static std::shared_ptr<OperationMapRemove> create(const std::vector<char>& body);

  bool applyTo(MapImpl* impl, BaseUpdateParam* param);

 private:
  Value key_;
  Timestamp timestamp_;
};

}  // namespace tesslet
