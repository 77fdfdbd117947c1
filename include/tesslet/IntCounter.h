// IntCounter: a replicated signed 32-bit counter. Every write (increase,
// decrease, multiply, divide) is recorded as one additive delta, so replicas
// that apply the same writes reach the same value in any order. multiply and
// divide record the difference they made to the local value at the time of
// the call: concurrent writes on other replicas are not scaled.
//
// Arithmetic wraps modulo 2^32 (no overflow check); division truncates
// toward zero, and INT32_MIN divided by -1 wraps to INT32_MIN (delta 0).
//
// Each write returns the value after the call; the variant with an out
// parameter also reports the write path's result (Datatype::ErrorCode): a
// refused write leaves the value unchanged. Safe from any thread.
#pragma once

#include <tesslet/Datatype.h>
#include <tesslet/DatatypeCallbacks.h>
#include <tesslet/Export.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tesslet {

class DatatypeReplayer;
class TessletClient;
class IntCounterImpl;
class TypeInfo;

class TESSLET_EXPORT IntCounter : public Datatype {
 public:
  static constexpr int TYPE_NUM = 1;

  // The client's counter of the key, made and stored when the client has
  // none. Codes as TessletClient::getDatatype gives them; an empty client
  // handle gives INVALID_ARGUMENT and none.
  static std::shared_ptr<IntCounter> getInstance(const std::shared_ptr<TessletClient>& client,
                                                 const std::string& key,
                                                 Datatype::ErrorCode& errorCode);
  // A replayer over the client's stored counter of the key; none without a
  // client or such a counter.
  static std::shared_ptr<DatatypeReplayer> getReplayer(const std::shared_ptr<TessletClient>& client,
                                                       const std::string& key);

  // A counter holding value, in the UNDEFINED state. Made directly (not
  // through a client) it has no storage: every write stays in memory.
  explicit IntCounter(const std::string& key, int value = 0);
  ~IntCounter() override;

  // The datatype factory's creator: a shared handle of a new counter at 0.
  static std::shared_ptr<Datatype> newInstance(const std::string& key, const TypeInfo* typeInfo);

  int increase(int delta);
  int increase(int delta, Datatype::ErrorCode& code);
  int decrease(int amount);
  int decrease(int amount, Datatype::ErrorCode& code);
  int multiply(int factor);
  int multiply(int factor, Datatype::ErrorCode& code);
  // Throws std::runtime_error("Attempted to divide by zero.") for 0; nothing
  // changes then.
  int divide(int divisor);
  int divide(int divisor, Datatype::ErrorCode& code);
  int getValue() const;

  using Datatype::setErrorCallback;
  using Datatype::setStateChangeCallback;
  using Datatype::setUpdateCallback;
  // An empty function clears the callback of that kind.
  void setUpdateCallback(std::function<void(std::shared_ptr<UpdateParam<IntCounter>>)> callback);
  void setStateChangeCallback(
      std::function<void(std::shared_ptr<StateChangeParam<IntCounter>>)> callback);
  void setErrorCallback(std::function<void(std::shared_ptr<ErrorParam<IntCounter>>)> callback);

 private:
  IntCounterImpl* counterImpl_;  // the engine object the base owns
};

}  // namespace tesslet
