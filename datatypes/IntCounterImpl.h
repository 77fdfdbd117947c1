// IntCounterImpl: the engine object of an IntCounter. It holds the value
// and turns each write into one additive delta (OperationIntCounter) that
// passes the engine's write path; remote operations add their delta.
//
// Snapshot bytes (stored snapshot and Create/Snapshot operations alike): a
// packed stream holding one Int, the value.
//
// All arithmetic wraps modulo 2^32 and is done in unsigned 32-bit numbers.
// The value is guarded by the datatype lock.
#pragma once

#include <string>
#include <vector>

#include "engine/DatatypeImpl.h"

namespace tesslet {

class IntCounterImpl : public DatatypeImpl {
 public:
  IntCounterImpl(const std::string& key, Datatype* publicHandle, int value);

  int getTypeNum() const override;
  std::string getTypeAsString() const override;
  void setSnapshot(const std::vector<char>& snapshot, BaseUpdateParam* param,
                   bool fromService) override;
  std::vector<char> doPackSnapshot() const override;
  std::string doToString(const char* indent, bool verbose) const override;

  int getValue() const;
  // Each returns the value after the call and sets code to the write path's
  // result; the value changes only on Datatype::OK.
  int increase(int delta, Datatype::ErrorCode& code);
  int decrease(int amount, Datatype::ErrorCode& code);
  int multiply(int factor, Datatype::ErrorCode& code);
  // Throws std::runtime_error for 0 before taking the lock.
  int divide(int divisor, Datatype::ErrorCode& code);

  // Adds a remote delta (the caller holds the lock).
  void addDelta(int delta);

 private:
  template <typename DeltaOf>
  int write(Datatype::ErrorCode& code, DeltaOf deltaOf);

  int value_;
};

}  // namespace tesslet
