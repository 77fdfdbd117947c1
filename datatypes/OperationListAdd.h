// OperationListAdd (type 51, "ListAdd"): one value inserted after an anchor.
// Body: Value (value bytes), Data (anchor's HashKey bytes), Timestamp (the
// operation's, which is the new element's key timestamp). Size: value size
// + 28. Applying inserts the value after the anchor, past newer neighbours.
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

class OperationListAdd
    : public BaseOperation<OperationListAdd, ListImpl, BaseUpdateParam, Operation::NORMAL> {
 public:
  static constexpr int TYPE_NUM = 51;
  static constexpr const char* NAME = "ListAdd";

  OperationListAdd(const HashKey& anchor, Value value, const Timestamp& timestamp)
      : key_(anchor), value_(std::move(value)), timestamp_(timestamp) {}

  const HashKey& getKey() const { return key_; }
  const Value& getValue() const { return value_; }
  const Timestamp& getTimestamp() const { return timestamp_; }

  // Defined with the other list operations (datatypes/ListOperations.cpp).
  std::vector<char> doPack() const override;
  std::uint64_t doSize() const override;
  // Throws DecodingException (or a value decoding error) on damaged bytes.
  static std::shared_ptr<OperationListAdd> create(const std::vector<char>& body);

  bool applyTo(ListImpl* impl, BaseUpdateParam* param);

 private:
  HashKey key_;
  Value value_;
  Timestamp timestamp_;
};

}  // namespace tesslet
