// RealCounter: the public handle, forwarding to RealCounterImpl.
#include <tesslet/RealCounter.h>

#include "datatypes/RealCounterImpl.h"

namespace tesslet {

// Passes each counter call on to one RealCounterImpl, created here with the starting value and
// handed to the Datatype base. That base is constructed before counterImpl_, so getImpl() can
// already supply the object for the typed pointer. The callback setters wrap the application's
// function in a callback object and leave the registration to Datatype.
RealCounter::RealCounter(const std::string& key, double value)
    : Datatype(new RealCounterImpl(key, this, value)),
      counterImpl_(static_cast<RealCounterImpl*>(getImpl())) {}

RealCounter::~RealCounter() = default;

std::shared_ptr<Datatype> RealCounter::newInstance(const std::string& key, const TypeInfo*) {
  return std::make_shared<RealCounter>(key, 0.0);
}

double RealCounter::increase(double delta) {
  // The code is dropped, so a refused write shows only as a returned value that lacks the delta.
  Datatype::ErrorCode code;
  return counterImpl_->increase(delta, code);
}

double RealCounter::increase(double delta, Datatype::ErrorCode& code) {
  return counterImpl_->increase(delta, code);
}

double RealCounter::decrease(double amount) {
  Datatype::ErrorCode code;
  return counterImpl_->decrease(amount, code);
}

double RealCounter::decrease(double amount, Datatype::ErrorCode& code) {
  return counterImpl_->decrease(amount, code);
}

double RealCounter::multiply(double factor) {
  Datatype::ErrorCode code;
  return counterImpl_->multiply(factor, code);
}

double RealCounter::multiply(double factor, Datatype::ErrorCode& code) {
  return counterImpl_->multiply(factor, code);
}

double RealCounter::divide(double divisor) {
  Datatype::ErrorCode code;
  return counterImpl_->divide(divisor, code);
}

double RealCounter::divide(double divisor, Datatype::ErrorCode& code) {
  // For a zero divisor the exception leaves before code is assigned, so the caller's variable
  // keeps its earlier content.
  return counterImpl_->divide(divisor, code);
}

double RealCounter::getValue() const {
  return counterImpl_->getValue();
}

void RealCounter::setUpdateCallback(
    std::function<void(std::shared_ptr<UpdateParam<RealCounter>>)> callback) {
  // An empty function is passed on as null instead of being wrapped, because the wrapper would
  // have nothing to call.
  if (!callback) {
    Datatype::setUpdateCallback(nullptr);
    return;
  }
  Datatype::setUpdateCallback(new UpdateCallback<UpdateParam<RealCounter>>(std::move(callback)));
}

void RealCounter::setStateChangeCallback(
    std::function<void(std::shared_ptr<StateChangeParam<RealCounter>>)> callback) {
  if (!callback) {
    Datatype::setStateChangeCallback(nullptr);
    return;
  }
  Datatype::setStateChangeCallback(
      new StateChangeCallback<StateChangeParam<RealCounter>>(std::move(callback)));
}

void RealCounter::setErrorCallback(
    std::function<void(std::shared_ptr<ErrorParam<RealCounter>>)> callback) {
  if (!callback) {
    Datatype::setErrorCallback(nullptr);
    return;
  }
  Datatype::setErrorCallback(new ErrorCallback<ErrorParam<RealCounter>>(std::move(callback)));
}

}  // namespace tesslet
