// OperationRealCounter (type 21, "RealCounterInc"): one write of a
// RealCounter as the delta it adds. Body: Double delta. Size: 8. Applying
// adds the delta to the counter.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "datatypes/RealCounterImpl.h"
#include "engine/Operation.h"

namespace tesslet {

class OperationRealCounter : public BaseOperation<OperationRealCounter, RealCounterImpl,
                                                  BaseUpdateParam, Operation::NORMAL> {
 public:
  static constexpr int TYPE_NUM = 21;
  static constexpr const char* NAME = "RealCounterInc";

  explicit OperationRealCounter(double delta) : delta_(delta) {}

  double getDelta() const { return delta_; }

  // Defined with RealCounterImpl (datatypes/RealCounterImpl.cpp), where the
  // class's virtual table is emitted.
  std::vector<char> doPack() const override;
  std::uint64_t doSize() const override { return 8; }
  // Throws DecodingException on truncated or wrong-kind bytes.
  static std::shared_ptr<OperationRealCounter> create(const std::vector<char>& body);

  bool applyTo(RealCounterImpl* impl, BaseUpdateParam* param);

 private:
  double delta_;
};

}  // namespace tesslet
