// VariableImpl and OperationVariableSet: the register, its last-writer-wins
// rule, the snapshot bytes, the text form and the registrations (the
// operation with the operation factory, then the nine typed variables with
// the datatype factory, in the order Value, bool, int, long long, double,
// string, byte array, Time, JsonObject).
#include "datatypes/VariableImpl.h"

#include <tesslet/Config.h>
#include <tesslet/JsonElement.h>
#include <tesslet/Time.h>
#include <tesslet/Variable.h>

#include <mutex>
#include <utility>

#include "core/Packer.h"
#include "core/Unpacker.h"
#include "datatypes/OperationVariableSet.h"
#include "engine/DatatypeFactory.h"
#include "engine/OperationFactory.h"

namespace tesslet {

namespace {

using Lock = std::lock_guard<DatatypeImpl::Mutex>;

// Holds one value together with the timestamp of the write that produced it, and changes the two
// only as a pair under the lock. A local set() goes through write(), which stamps the value,
// stores the operation and then updates the members. A received operation is rebuilt by create()
// and offered through applyTo() to setRemote(), which may turn it down. Snapshots bypass that
// comparison.
const OperationRegisterer<OperationVariableSet> operationRegisterer;
// Each number must equal elementTypeCode<T>() for its type, because the Variable<T> constructor
// passes that code to VariableImpl: int is 2 in both places.
const DatatypeRegisterer datatypeRegisterer = DatatypeFactory::registerDatatype<
    Variable, ValueVariant<9, Value>, ValueVariant<1, bool>, ValueVariant<2, int>,
    ValueVariant<3, long long>, ValueVariant<4, double>, ValueVariant<5, std::string>,
    ValueVariant<6, std::vector<char>>, ValueVariant<7, Time>, ValueVariant<8, JsonObject>>(
    DatatypeType::VARIABLE);

}  // namespace

// ---- OperationVariableSet ----------------------------------------------------

std::vector<char> OperationVariableSet::doPack() const {
  Packer packer;
  value_.encode(packer);
  packer.writeTimestamp(timestamp_);
  return packer.finish();
}

std::uint64_t OperationVariableSet::doSize() const {
  // The 12 is 8 bytes of epochLamport plus 4 of clientNum, so a value of size 5 counts as 17.
  return static_cast<std::uint64_t>(value_.size()) + 12;
}

std::shared_ptr<OperationVariableSet> OperationVariableSet::create(const std::vector<char>& body) {
  Unpacker unpacker(body);
  // Value and timestamp are read in separate statements to fix their order; as two arguments of
  // one call they could be evaluated in either order.
  Value value = Value::decode(unpacker);
  const Timestamp timestamp = unpacker.readTimestamp();
  return std::make_shared<OperationVariableSet>(std::move(value), timestamp);
}

bool OperationVariableSet::applyTo(VariableImpl* impl, BaseUpdateParam*) {
  return impl->setRemote(value_, timestamp_);
}

// ---- VariableImpl --------------------------------------------------------------

VariableImpl::VariableImpl(const std::string& key, Datatype* publicHandle, std::int8_t valueType)
    : DatatypeImpl(key, publicHandle),
      valueType_(valueType),
      timestamp_(Timestamp::minTimestamp()) {
  setTypeInfo(TypeInfo(valueType));
}

int VariableImpl::getTypeNum() const {
  return DatatypeType::VARIABLE;
}

std::string VariableImpl::getTypeAsString() const {
  Lock lock(mutex_);
  return "Variable" + getTypeInfo().toString();
}

void VariableImpl::setSnapshot(const std::vector<char>& snapshot, BaseUpdateParam*, bool) {
  Unpacker unpacker(snapshot);
  Value value = Value::decode(unpacker);
  const Timestamp timestamp = unpacker.readTimestamp();
  Lock lock(mutex_);
  // The snapshot's timestamp may be older than the held one. If 9 was held and the snapshot brings
  // 5, a later received write stamped 7 is taken.
  value_ = std::move(value);
  timestamp_ = timestamp;
}

std::vector<char> VariableImpl::doPackSnapshot() const {
  Lock lock(mutex_);
  Packer packer;
  value_.encode(packer);
  packer.writeTimestamp(timestamp_);
  return packer.finish();
}

std::string VariableImpl::doToString(const char*, bool) const {
  Lock lock(mutex_);
  return value_.toString();
}

Value VariableImpl::get() const {
  Lock lock(mutex_);
  return value_;
}

Timestamp VariableImpl::getTimestamp() const {
  Lock lock(mutex_);
  return timestamp_;
}

template <typename V>
void VariableImpl::write(V&& value, Datatype::ErrorCode& code) {
  TaskLock lock(*this);
  // A value exactly at the limit passes. The check comes before getNextTimestamp(), so an
  // oversized value uses up no timestamp.
  if (value.size() > Config::getMaxDatatypeSize()) {
    code = Datatype::DATATYPE_SIZE_EXCEEDED;
    return;
  }
  const Timestamp timestamp = getNextTimestamp();
  // The cast makes store() see a const lvalue even when V is an rvalue, so the content is still
  // there to be moved into value_ below, and a refused write leaves the caller's value intact.
  code = store<OperationVariableSet>(lock, static_cast<const Value&>(value), timestamp);
  if (code != Datatype::OK) return;
  value_ = std::forward<V>(value);
  timestamp_ = timestamp;
}

void VariableImpl::set(const Value& value, Datatype::ErrorCode& code) {
  write(value, code);
}

void VariableImpl::set(Value&& value, Datatype::ErrorCode& code) {
  write(std::move(value), code);
}

bool VariableImpl::setRemote(const Value& value, const Timestamp& timestamp) {
  Lock lock(mutex_);
  // An equal timestamp also keeps the held value, so receiving the same write twice changes
  // nothing the second time.
  if (timestamp_.compareTo(timestamp) >= 0) return false;
  value_ = value;
  timestamp_ = timestamp;
  return true;
}

}  // namespace tesslet
