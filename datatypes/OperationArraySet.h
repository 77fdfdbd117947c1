// OperationArraySet (type 71, "ArraySet"): one write of one array slot.
// Body: Int index, the value bytes, then the Timestamp (Long epochLamport,
// Int clientNum). Size: the value's size plus 16. Applying it is the slot's
// last-writer-wins rule; an index outside the array changes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <tesslet/Value.h>

#include "core/Timestamp.h"
#include "datatypes/ArrayImpl.h"
#include "engine/Operation.h"

namespace tesslet {

class OperationArraySet
    : public BaseOperation<OperationArraySet, ArrayImpl, BaseUpdateParam, Operation::NORMAL> {
 public:
  static constexpr int TYPE_NUM = 71;
  static constexpr const char* NAME = "ArraySet";

  OperationArraySet(int index, Value value, const Timestamp& timestamp)
      : index_(index), value_(std::move(value)), timestamp_(timestamp) {}

  int getIndex() const { return index_; }
  const Value& getValue() const { return value_; }
  const Timestamp& getTimestamp() const { return timestamp_; }

  // Defined with ArrayImpl (datatypes/ArrayImpl.cpp).
  std::vector<char> doPack() const override;
  std::uint64_t doSize() const override;
  // Throws a decoding failure on truncated, wrong-kind or unknown value bytes.
  static std::shared_ptr<OperationArraySet> create(const std::vector<char>& body);

  bool applyTo(ArrayImpl* impl, BaseUpdateParam* param);

 private:
  int index_;
  Value value_;
  Timestamp timestamp_;
};

}  // namespace tesslet
