// RealCounterImpl: the engine object of a RealCounter. It holds the value
// and turns each write into one additive delta (OperationRealCounter) that
// passes the engine's write path; remote operations add their delta.
//
// Snapshot bytes (stored snapshot and Create/Snapshot operations alike): a
// packed stream holding one Double, the value.
//
// The value is guarded by the datatype lock.
#pragma once

#include <string>
#include <vector>

#include "engine/DatatypeImpl.h"

namespace tesslet {

class RealCounterImpl : public DatatypeImpl {
 public:
  RealCounterImpl(const std::string& key, Datatype* publicHandle, double value);

  int getTypeNum() const override;
  std::string getTypeAsString() const override;
  void setSnapshot(const std::vector<char>& snapshot, BaseUpdateParam* param,
                   bool fromService) override;
  std::vector<char> doPackSnapshot() const override;
  std::string doToString(const char* indent, bool verbose) const override;

  double getValue() const;
  // Each returns the value after the call and sets code to the write path's
  // result; the value changes only on Datatype::OK.
  double increase(double delta, Datatype::ErrorCode& code);
  double decrease(double amount, Datatype::ErrorCode& code);
  double multiply(double factor, Datatype::ErrorCode& code);
  // Throws std::runtime_error for +0.0 and -0.0 before taking the lock.
  double divide(double divisor, Datatype::ErrorCode& code);

  // Adds a remote delta (the caller holds the lock).
  void addDelta(double delta);

 private:
  template <typename DeltaOf>
  double write(Datatype::ErrorCode& code, DeltaOf deltaOf);

  double value_;
};

}  // namespace tesslet
