// RealCounterImpl and OperationRealCounter: the value, the delta rule, the
// snapshot bytes, the text form and the registrations (the operation with
// the operation factory, then the counter with the datatype factory).
#include "datatypes/RealCounterImpl.h"

#include <fmt/format.h>

#include <mutex>
#include <stdexcept>

#include <tesslet/RealCounter.h>

#include "core/Packer.h"
#include "core/Unpacker.h"
#include "datatypes/OperationRealCounter.h"
#include "engine/DatatypeFactory.h"
#include "engine/OperationFactory.h"

namespace tesslet {

namespace {

// Keeps a replicated double by turning each local change, even a multiplication, into an amount to
// add. A local call goes through write(), which stores the delta as an operation and then adds it
// to value_. A received operation is rebuilt by create() and reaches value_ through applyTo() and
// addDelta(), with no timestamp compared.
const OperationRegisterer<OperationRealCounter> operationRegisterer;
// The lambda runs for its side effect during static initialisation, after operationRegisterer,
// since objects in one source file are initialised in order of definition.
const DatatypeRegisterer datatypeRegisterer = [] {
  DatatypeFactory::getInstance().add(toLookupValue(DatatypeType::REAL_COUNTER, TypeInfo()),
                                     &RealCounter::newInstance);
  return DatatypeRegisterer{};
}();

}  // namespace

// ---- OperationRealCounter ------------------------------------------------------

std::vector<char> OperationRealCounter::doPack() const {
  Packer packer;
  packer.writeDouble(delta_);
  return packer.finish();
}

std::shared_ptr<OperationRealCounter> OperationRealCounter::create(const std::vector<char>& body) {
  Unpacker unpacker(body);
  return std::make_shared<OperationRealCounter>(unpacker.readDouble());
}

bool OperationRealCounter::applyTo(RealCounterImpl* impl, BaseUpdateParam*) {
  impl->addDelta(delta_);
  return true;
}

// ---- RealCounterImpl ------------------------------------------------------------

RealCounterImpl::RealCounterImpl(const std::string& key, Datatype* publicHandle, double value)
    : DatatypeImpl(key, publicHandle), value_(value) {}

int RealCounterImpl::getTypeNum() const {
  return DatatypeType::REAL_COUNTER;
}

std::string RealCounterImpl::getTypeAsString() const {
  return "RealCounter";
}

void RealCounterImpl::setSnapshot(const std::vector<char>& snapshot, BaseUpdateParam*, bool) {
  Unpacker unpacker(snapshot);
  // Decoded into a local before the lock is taken, so bytes that fail to decode leave value_ as it
  // was.
  const double value = unpacker.readDouble();
  std::lock_guard<DatatypeImpl::Mutex> lock(mutex_);
  value_ = value;
}

std::vector<char> RealCounterImpl::doPackSnapshot() const {
  std::lock_guard<DatatypeImpl::Mutex> lock(mutex_);
  Packer packer;
  packer.writeDouble(value_);
  return packer.finish();
}

std::string RealCounterImpl::doToString(const char*, bool) const {
  std::lock_guard<DatatypeImpl::Mutex> lock(mutex_);
  // Rounded for display only: 0.0000001 shows as 0.000000, while the snapshot keeps the full
  // double.
  return fmt::format("Value : {:.6f}", value_);
}

double RealCounterImpl::getValue() const {
  std::lock_guard<DatatypeImpl::Mutex> lock(mutex_);
  return value_;
}

void RealCounterImpl::addDelta(double delta) {
  std::lock_guard<DatatypeImpl::Mutex> lock(mutex_);
  value_ += delta;
}

template <typename DeltaOf>
double RealCounterImpl::write(Datatype::ErrorCode& code, DeltaOf deltaOf) {
  TaskLock lock(*this);
  // The delta is computed under the lock that also covers the store and the addition; otherwise
  // another write could change value_ in between and make a product's delta stale.
  const double delta = deltaOf(value_);
  code = store<OperationRealCounter>(lock, delta);
  if (code == Datatype::OK) value_ += delta;
  return value_;
}

double RealCounterImpl::increase(double delta, Datatype::ErrorCode& code) {
  return write(code, [delta](double) { return delta; });
}

double RealCounterImpl::decrease(double amount, Datatype::ErrorCode& code) {
  return write(code, [amount](double) { return -amount; });
}

double RealCounterImpl::multiply(double factor, Datatype::ErrorCode& code) {
  // With value 10 and factor 3 the product is 30 and the stored delta 20. If another replica
  // doubles the same 10 meanwhile, its delta is 10 and both end at 40, not 60.
  return write(code, [factor](double v) {
    const double product = factor * v;
    return product - v;
  });
}

double RealCounterImpl::divide(double divisor, Datatype::ErrorCode& code) {
  if (divisor == 0.0) throw std::runtime_error("Attempted to divide by zero.");
  // Dividing 10 by 4 gives 2.5, so the delta is -7.5.
  return write(code, [divisor](double v) {
    const double quotient = v / divisor;
    return quotient - v;
  });
}

}  // namespace tesslet
