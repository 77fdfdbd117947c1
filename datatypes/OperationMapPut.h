// OperationMapPut (type 31, "MapPut"): one put of a map key.
// Body: Value key, Value value, Timestamp (Long epochLamport, Int clientNum).
// Size: key size + value size + 12. Applying is MapImpl::putRemote.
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

// The parameter is taken as a BaseUpdateParam: the map checks its kind
// itself, since an application may register any update callback.
class OperationMapPut
    : public BaseOperation<OperationMapPut, MapImpl, BaseUpdateParam, Operation::NORMAL> {
 public:
  static constexpr int TYPE_NUM = 31;
  static constexpr const char* NAME = "MapPut";

  OperationMapPut(const Value& key, const Value& value, const Timestamp& timestamp)
      : key_(key), value_(value), timestamp_(timestamp) {}
  OperationMapPut(Value&& key, Value&& value, const Timestamp& timestamp)
      : key_(std::move(key)), value_(std::move(value)), timestamp_(timestamp) {}

  const Value& getKey() const { return key_; }
  const Value& getValue() const { return value_; }
  const Timestamp& getTimestamp() const { return timestamp_; }

  std::vector<char> doPack() const override;
  std::uint64_t doSize() const override;
  // Throws DecodingException (or a value-decoding error) on damaged bytes.
  static std::shared_ptr<OperationMapPut> create(const std::vector<char>& body);

  bool applyTo(MapImpl* impl, BaseUpdateParam* param);

 private:
  Value key_;
  Value value_;
  Timestamp timestamp_;
};

}  // namespace tesslet
