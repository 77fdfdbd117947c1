// OperationArraySets (type 72, "ArraySets"): one write of consecutive array
// slots from a start index, all with one Timestamp. This library never makes
// one; it is only received and applied. Body: Int start, the Timestamp, then
// one value (value bytes) per slot to the end of the body, with no count.
// Size: 17 plus the sum of the value sizes. Applying it writes each slot
// inside the array on its own last-writer-wins rule; the rest is ignored.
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

class OperationArraySets
    : public BaseOperation<OperationArraySets, ArrayImpl, BaseUpdateParam, Operation::NORMAL> {
 public:
  static constexpr int TYPE_NUM = 72;
  static constexpr const char* NAME = "ArraySets";

  OperationArraySets(int start, std::vector<Value> values, const Timestamp& timestamp)
      : start_(start), values_(std::move(values)), timestamp_(timestamp) {}

  int getStart() const { return start_; }
  const std::vector<Value>& getValues() const { return values_; }
  const Timestamp& getTimestamp() const { return timestamp_; }

  // Defined with ArrayImpl (datatypes/ArrayImpl.cpp).
  std::vector<char> doPack() const override;
  std::uint64_t doSize() const override;
  // Reads values while the body has bytes left. Throws a decoding failure on
  // truncated, wrong-kind or unknown value bytes.
  static std::shared_ptr<OperationArraySets> create(const std::vector<char>& body);

  bool applyTo(ArrayImpl* impl, BaseUpdateParam* param);

 private:
  int start_;
  std::vector<Value> values_;
  Timestamp timestamp_;
};

}  // namespace tesslet
