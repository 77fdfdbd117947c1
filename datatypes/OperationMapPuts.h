// OperationMapPuts (type 33, "MapPuts"): the puts of one putAll, sharing one
// timestamp. Body: Timestamp, Int n, then n pairs of Value key, Value value
// in ascending key order; when read, a later pair replaces an earlier one
// with an equal key. Size: 12 + the sum of key and value sizes. Applying is
// MapImpl::putRemote per pair, in key order.
#pragma once

#include <tesslet/Value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "core/Timestamp.h"
#include "datatypes/MapImpl.h"
#include "engine/Operation.h"

namespace tesslet {

class OperationMapPuts
    : public BaseOperation<OperationMapPuts, MapImpl, BaseUpdateParam, Operation::NORMAL> {
 public:
  static constexpr int TYPE_NUM = 33;
  static constexpr const char* NAME = "MapPuts";

  OperationMapPuts(const std::map<Value, Value>& entries, const Timestamp& timestamp)
      : entries_(entries), timestamp_(timestamp) {}

  const std::map<Value, Value>& getEntries() const { return entries_; }
  const Timestamp& getTimestamp() const { return timestamp_; }

  std::vector<char> doPack() const override;
  std::uint64_t doSize() const override;
  static std::shared_ptr<OperationMapPuts> create(const std::vector<char>& body);

  bool applyTo(MapImpl* impl, BaseUpdateParam* param);

 private:
  std::map<Value, Value> entries_;
  Timestamp timestamp_;
};

}  // namespace tesslet
