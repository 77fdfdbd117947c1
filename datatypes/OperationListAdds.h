// OperationListAdds (type 54, "ListAdds"): several values inserted together
// after one anchor; value i gets the key (timestamp, i). Body: Data
// (anchor's HashKey bytes), Timestamp, then one Value per element to the end
// of the body (no count; none at all is allowed). Size: 28 + the sum of the
// value sizes.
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

class OperationListAdds
    : public BaseOperation<OperationListAdds, ListImpl, BaseUpdateParam, Operation::NORMAL> {
 public:
  static constexpr int TYPE_NUM = 54;
  static constexpr const char* NAME = "ListAdds";

  OperationListAdds(const HashKey& anchor, std::list<Value> values, const Timestamp& timestamp)
      : key_(anchor), values_(std::move(values)), timestamp_(timestamp) {}

  const HashKey& getKey() const { return key_; }
  const std::list<Value>& getValues() const { return values_; }
  const Timestamp& getTimestamp() const { return timestamp_; }

  // Defined with the other list operations (datatypes/ListOperations.cpp).
  std::vector<char> doPack() const override;
  std::uint64_t doSize() const override;
  // Throws DecodingException (or a value decoding error) on damaged bytes.
  static std::shared_ptr<OperationListAdds> create(const std::vector<char>& body);

  bool applyTo(ListImpl* impl, BaseUpdateParam* param);

 private:
  HashKey key_;
  std::list<Value> values_;
  Timestamp timestamp_;
};

}  // namespace tesslet
