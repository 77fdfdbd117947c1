// IntCounter: the public handle, forwarding to IntCounterImpl.
#include <tesslet/IntCounter.h>

#include "datatypes/IntCounterImpl.h"

namespace tesslet {

// Passes arithmetic and reads on to the IntCounterImpl created in the constructor, which starts
// from the given value. Each operation has a form that hands the result code to the caller and one
// that drops it. The callback setters wrap a typed function in an object for the base class, or
// clear the callback when given an empty function.
IntCounter::IntCounter(const std::string& key, int value)
    : Datatype(new IntCounterImpl(key, this, value)),
      counterImpl_(static_cast<IntCounterImpl*>(getImpl())) {}

IntCounter::~IntCounter() = default;

// Starts from 0 and ignores the TypeInfo, as a counter has no element type to take from it.
std::shared_ptr<Datatype> IntCounter::newInstance(const std::string& key, const TypeInfo*) {
  return std::make_shared<IntCounter>(key, 0);
}

// The code is discarded, so a caller who must know whether the change went through needs the
// overload below.
int IntCounter::increase(int delta) {
  Datatype::ErrorCode code;
  return counterImpl_->increase(delta, code);
}

int IntCounter::increase(int delta, Datatype::ErrorCode& code) {
  return counterImpl_->increase(delta, code);
}

int IntCounter::decrease(int amount) {
  Datatype::ErrorCode code;
  return counterImpl_->decrease(amount, code);
}

int IntCounter::decrease(int amount, Datatype::ErrorCode& code) {
  return counterImpl_->decrease(amount, code);
}

int IntCounter::multiply(int factor) {
  Datatype::ErrorCode code;
  return counterImpl_->multiply(factor, code);
}

int IntCounter::multiply(int factor, Datatype::ErrorCode& code) {
  return counterImpl_->multiply(factor, code);
}

int IntCounter::divide(int divisor) {
  Datatype::ErrorCode code;
  return counterImpl_->divide(divisor, code);
}

int IntCounter::divide(int divisor, Datatype::ErrorCode& code) {
  return counterImpl_->divide(divisor, code);
}

int IntCounter::getValue() const {
  return counterImpl_->getValue();
}

void IntCounter::setUpdateCallback(
    std::function<void(std::shared_ptr<UpdateParam<IntCounter>>)> callback) {
  if (!callback) {
    // Qualified so that the base setter is called; the bare name would lead back into this
    // function.
    Datatype::setUpdateCallback(nullptr);
    return;
  }
  Datatype::setUpdateCallback(new UpdateCallback<UpdateParam<IntCounter>>(std::move(callback)));
}

void IntCounter::setStateChangeCallback(
    std::function<void(std::shared_ptr<StateChangeParam<IntCounter>>)> callback) {
  if (!callback) {
    Datatype::setStateChangeCallback(nullptr);
    return;
  }
  // The wrapper's parameter type names IntCounter, so the callback receives a parameter object for
  // this class.
  Datatype::setStateChangeCallback(
      new StateChangeCallback<StateChangeParam<IntCounter>>(std::move(callback)));
}

void IntCounter::setErrorCallback(
    std::function<void(std::shared_ptr<ErrorParam<IntCounter>>)> callback) {
  if (!callback) {
    Datatype::setErrorCallback(nullptr);
    return;
  }
  Datatype::setErrorCallback(new ErrorCallback<ErrorParam<IntCounter>>(std::move(callback)));
}

}  // namespace tesslet
