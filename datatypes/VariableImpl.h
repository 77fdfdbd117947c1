// VariableImpl: the engine object of a variable, a replicated register that
// holds one Value. Every local write replaces the whole value and is recorded
// as one OperationVariableSet carrying the value and the write's Timestamp;
// a received write is taken only when its timestamp is newer than the held
// one (last writer wins), so replicas that apply the same writes end with the
// same value in any order.
//
// Snapshot bytes (stored snapshot and Create/Snapshot operations alike): one
// packed stream holding the value bytes (Value::encode) and then the
// Timestamp (Long epochLamport, Int clientNum). No count, nothing else.
//
// The value and its timestamp are guarded by the datatype lock; every read
// takes it too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tesslet/Value.h>

#include "core/Timestamp.h"
#include "engine/DatatypeImpl.h"

namespace tesslet {

class VariableImpl : public DatatypeImpl {
 public:
  // valueType is recorded only (written values are not checked against it);
  // the TypeInfo starts as that value type, which the factory's caller may
  // replace.
  VariableImpl(const std::string& key, Datatype* publicHandle, std::int8_t valueType);

  int getTypeNum() const override;
  std::string getTypeAsString() const override;
  // Replaces value and timestamp without comparing timestamps. Throws a
  // decoding failure, with nothing changed, on damaged bytes.
  void setSnapshot(const std::vector<char>& snapshot, BaseUpdateParam* param,
                   bool fromService) override;
  std::vector<char> doPackSnapshot() const override;
  std::string doToString(const char* indent, bool verbose) const override;

  std::int8_t getValueType() const { return valueType_; }
  Value get() const;
  Timestamp getTimestamp() const;

  // A local write; code is the write path's result and the value changes
  // only on Datatype::OK. A value larger than the configured datatype size
  // gives DATATYPE_SIZE_EXCEEDED.
  void set(const Value& value, Datatype::ErrorCode& code);
  void set(Value&& value, Datatype::ErrorCode& code);

  // A received write: taken when timestamp is newer than the held one.
  // True when the value changed.
  bool setRemote(const Value& value, const Timestamp& timestamp);

 private:
  template <typename V>
  void write(V&& value, Datatype::ErrorCode& code);

  const std::int8_t valueType_;
  Value value_;
  Timestamp timestamp_;
};

}  // namespace tesslet
