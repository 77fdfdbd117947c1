// RealCounter: a replicated double counter. Every write (increase, decrease,
// multiply, divide) is recorded as one additive delta, so replicas that
// apply the same writes end equal whatever the order -- exactly so only when
// the deltas add exactly: floating-point addition is not associative, and
// deltas such as 0.1 and 0.2 applied in different orders may differ in the
// last bits. Use deltas that are exactly representable (integers, halves,
// quarters, ...) where replicas must agree bit for bit.
//
// multiply and divide record the difference they made to the local value
// (the product or quotient first, then minus the value). A NaN divisor is
// accepted and makes the value NaN; +0.0 and -0.0 throw.
//
// Each write returns the value after the call; the variant with an out
// parameter also reports the write path's result. Safe from any thread.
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
class RealCounterImpl;
class TypeInfo;

class TESSLET_EXPORT RealCounter : public Datatype {
 public:
  static constexpr int TYPE_NUM = 2;

  // The client's counter of the key, made and stored when the client has
  // none. Codes as TessletClient::getDatatype gives them; an empty client
  // handle gives INVALID_ARGUMENT and none.
  static std::shared_ptr<RealCounter> getInstance(const std::shared_ptr<TessletClient>& client,
                                                  const std::string& key,
                                                  Datatype::ErrorCode& errorCode);
  // A replayer over the client's stored counter of the key; none without a
  // client or such a counter.
  static std::shared_ptr<DatatypeReplayer> getReplayer(const std::shared_ptr<TessletClient>& client,
                                                       const std::string& key);

  // A counter holding value, in the UNDEFINED state. Made directly (not
  // through a client) it has no storage: every write stays in memory.
  explicit RealCounter(const std::string& key, double value = 0.0);
  ~RealCounter() override;

  // The datatype factory's creator: a shared handle of a new counter at 0.
  static std::shared_ptr<Datatype> newInstance(const std::string& key, const TypeInfo* typeInfo);

  double increase(double delta);
  double increase(double delta, Datatype::ErrorCode& code);
  double decrease(double amount);
  double decrease(double amount, Datatype::ErrorCode& code);
  double multiply(double factor);
  double multiply(double factor, Datatype::ErrorCode& code);
  // Throws std::runtime_error("Attempted to divide by zero.") for +0.0 and
  // -0.0; nothing changes then.
  double divide(double divisor);
  double divide(double divisor, Datatype::ErrorCode& code);
  double getValue() const;

  using Datatype::setErrorCallback;
  using Datatype::setStateChangeCallback;
  using Datatype::setUpdateCallback;
  // An empty function clears the callback of that kind.
  void setUpdateCallback(std::function<void(std::shared_ptr<UpdateParam<RealCounter>>)> callback);
  void setStateChangeCallback(
      std::function<void(std::shared_ptr<StateChangeParam<RealCounter>>)> callback);
  void setErrorCallback(std::function<void(std::shared_ptr<ErrorParam<RealCounter>>)> callback);

 private:
  RealCounterImpl* counterImpl_;  // the engine object the base owns
};

}  // namespace tesslet
