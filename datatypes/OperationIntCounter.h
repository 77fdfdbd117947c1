// OperationIntCounter (type 11, "IntCounterInc"): one write of an
// IntCounter as the delta it adds. Body: Int delta. Size: 4. Applying adds
// the delta to the counter, wrapping modulo 2^32.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "datatypes/IntCounterImpl.h"
#include "engine/Operation.h"

namespace tesslet {

class OperationIntCounter : public BaseOperation<OperationIntCounter, IntCounterImpl,
                                                 BaseUpdateParam, Operation::NORMAL> {
 public:
  static constexpr int TYPE_NUM = 11;
  static constexpr const char* NAME = "IntCounterInc";

  explicit OperationIntCounter(int delta) : delta_(delta) {}

  int getDelta() const { return delta_; }

  // Defined with IntCounterImpl (datatypes/IntCounterImpl.cpp), where the
  // class's virtual table is emitted.
  std::vector<char> doPack() const override;
  std::uint64_t doSize() const override { return 4; }
  // Throws DecodingException on truncated or wrong-kind bytes.
  static std::shared_ptr<OperationIntCounter> create(const std::vector<char>& body);

  bool applyTo(IntCounterImpl* impl, BaseUpdateParam* param);

 private:
  int delta_;
};

}  // namespace tesslet
