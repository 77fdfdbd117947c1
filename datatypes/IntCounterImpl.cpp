// IntCounterImpl and OperationIntCounter: the value, the delta rule, the
// snapshot bytes, the text form and the registrations (the operation with
// the operation factory, then the counter with the datatype factory).
#include "datatypes/IntCounterImpl.h"

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>

#include <tesslet/IntCounter.h>

#include "core/Packer.h"
#include "core/Unpacker.h"
#include "datatypes/OperationIntCounter.h"
#include "engine/DatatypeFactory.h"
#include "engine/OperationFactory.h"

namespace tesslet {

namespace {

// Gives the signed number with the same 32 bits, so 0xFFFFFFFF becomes -1. Together with bits() it
// lets sums and products run in unsigned arithmetic, where overflow wraps instead of being
// undefined.
std::int32_t wrap(std::uint32_t value) {
  return static_cast<std::int32_t>(value);
}

std::uint32_t bits(std::int32_t value) {
  return static_cast<std::uint32_t>(value);
}

const OperationRegisterer<OperationIntCounter> operationRegisterer;
// Objects in one source file are constructed in the order they are declared, so the operation is
// registered before this lambda adds the counter type.
const DatatypeRegisterer datatypeRegisterer = [] {
  DatatypeFactory::getInstance().add(toLookupValue(DatatypeType::INT_COUNTER, TypeInfo()),
                                     &IntCounter::newInstance);
  return DatatypeRegisterer{};
}();

}  // namespace

// ---- OperationIntCounter -----------------------------------------------------

std::vector<char> OperationIntCounter::doPack() const {
  Packer packer;
  packer.writeInt(delta_);
  return packer.finish();
}

std::shared_ptr<OperationIntCounter> OperationIntCounter::create(const std::vector<char>& body) {
  // Reads back the single Int that doPack writes; the two must change together.
  Unpacker unpacker(body);
  return std::make_shared<OperationIntCounter>(unpacker.readInt());
}

bool OperationIntCounter::applyTo(IntCounterImpl* impl, BaseUpdateParam*) {
  impl->addDelta(delta_);
  return true;
}

// ---- IntCounterImpl ------------------------------------------------------------

IntCounterImpl::IntCounterImpl(const std::string& key, Datatype* publicHandle, int value)
    : DatatypeImpl(key, publicHandle), value_(value) {}

int IntCounterImpl::getTypeNum() const {
  return DatatypeType::INT_COUNTER;
}

std::string IntCounterImpl::getTypeAsString() const {
  return "IntCounter";
}

void IntCounterImpl::setSnapshot(const std::vector<char>& snapshot, BaseUpdateParam*, bool) {
  Unpacker unpacker(snapshot);
  // Decoded before the lock is taken, so an exception from the unpacker leaves the old value in
  // place.
  const int value = unpacker.readInt();
  std::lock_guard<DatatypeImpl::Mutex> lock(mutex_);
  value_ = value;
}

std::vector<char> IntCounterImpl::doPackSnapshot() const {
  std::lock_guard<DatatypeImpl::Mutex> lock(mutex_);
  Packer packer;
  packer.writeInt(value_);
  return packer.finish();
}

std::string IntCounterImpl::doToString(const char*, bool) const {
  std::lock_guard<DatatypeImpl::Mutex> lock(mutex_);
  return fmt::format("Value : {}", value_);
}

int IntCounterImpl::getValue() const {
  std::lock_guard<DatatypeImpl::Mutex> lock(mutex_);
  return value_;
}

void IntCounterImpl::addDelta(int delta) {
  // A caller that already holds the lock takes it a second time here, which needs a recursive
  // mutex.
  std::lock_guard<DatatypeImpl::Mutex> lock(mutex_);
  value_ = wrap(bits(value_) + bits(delta));
}

template <typename DeltaOf>
int IntCounterImpl::write(Datatype::ErrorCode& code, DeltaOf deltaOf) {
  // The lock spans the read of value_, the store and the update, so the delta still matches the
  // value it is added to.
  TaskLock lock(*this);
  const int delta = deltaOf(value_);
  code = store<OperationIntCounter>(lock, delta);
  if (code == Datatype::OK) value_ = wrap(bits(value_) + bits(delta));
  return value_;
}

int IntCounterImpl::increase(int delta, Datatype::ErrorCode& code) {
  return write(code, [delta](int) { return delta; });
}

int IntCounterImpl::decrease(int amount, Datatype::ErrorCode& code) {
  // decrease(3) stores the delta -3. Negating INT32_MIN wraps to INT32_MIN itself.
  return write(code, [amount](int) { return wrap(0u - bits(amount)); });
}

int IntCounterImpl::multiply(int factor, Datatype::ErrorCode& code) {
  // The delta is the distance to the product: 5 times 3 gives 15 - 5 = 10. Because only deltas
  // travel, a concurrent doubling of the same 5 adds its own 5, and both replicas end at 20.
  return write(code, [factor](int v) { return wrap(bits(factor) * bits(v) - bits(v)); });
}

int IntCounterImpl::divide(int divisor, Datatype::ErrorCode& code) {
  // Thrown before anything is stored, so both the value and code stay as they were.
  if (divisor == 0) throw std::runtime_error("Attempted to divide by zero.");
  return write(code, [divisor](int v) {
    // INT32_MIN / -1 does not fit: the quotient wraps to INT32_MIN (delta 0)
    // instead of trapping.
    const std::uint32_t quotient = divisor == -1 ? 0u - bits(v) : bits(v / divisor);
    // Division truncates toward zero: 7 divided by 2 gives quotient 3 and delta -4.
    return wrap(quotient - bits(v));
  });
}

}  // namespace tesslet
