// ArrayImpl, OperationArraySet and OperationArraySets: the slots, their
// last-writer-wins rule, the index and size checks, the snapshot bytes, the
// text form and the registrations (the two operations with the operation
// factory, then the nine typed arrays with the datatype factory, in the
// order Value, bool, int, long long, double, string, byte array, Time,
// JsonObject).
#include "datatypes/ArrayImpl.h"

#include <tesslet/Array.h>
#include <tesslet/Config.h>
#include <tesslet/JsonElement.h>
#include <tesslet/TessletException.h>
#include <tesslet/Time.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/Packer.h"
#include "core/Unpacker.h"
#include "datatypes/OperationArraySet.h"
#include "datatypes/OperationArraySets.h"
#include "engine/DatatypeFactory.h"
#include "engine/OperationFactory.h"

namespace tesslet {

namespace {

using Lock = std::lock_guard<DatatypeImpl::Mutex>;

// These objects exist for their constructors, which register the types during static
// initialisation. Within this file they run from top to bottom, operations before datatypes.
const OperationRegisterer<OperationArraySet> setRegisterer;
const OperationRegisterer<OperationArraySets> setsRegisterer;
const DatatypeRegisterer datatypeRegisterer = DatatypeFactory::registerDatatype<
    Array, ValueVariant<9, Value>, ValueVariant<1, bool>, ValueVariant<2, int>,
    ValueVariant<3, long long>, ValueVariant<4, double>, ValueVariant<5, std::string>,
    ValueVariant<6, std::vector<char>>, ValueVariant<7, Time>, ValueVariant<8, JsonObject>>(
    DatatypeType::ARRAY);

// Checked before any slot is allocated: sizes come from stored rows and
// received units as well as from callers.
std::uint64_t checkedSize(std::uint64_t size) {
  if (!ArrayImpl::isValidSize(size)) {
    throw IllegalArgumentException("The size of an array must be between 1 and 1024");
  }
  return size;
}

}  // namespace

// ---- OperationArraySet ---------------------------------------------------------

std::vector<char> OperationArraySet::doPack() const {
  // The body has no field names, so create must read index, value and timestamp in just this
  // order.
  Packer packer;
  packer.writeInt(index_);
  value_.encode(packer);
  packer.writeTimestamp(timestamp_);
  return packer.finish();
}

// Counts the value's own size plus a fixed 16, not the packed length: an Int value gives 4 + 16 =
// 20.
std::uint64_t OperationArraySet::doSize() const {
  return static_cast<std::uint64_t>(value_.size()) + 16;
}

std::shared_ptr<OperationArraySet> OperationArraySet::create(const std::vector<char>& body) {
  Unpacker unpacker(body);
  // Each field is read in a statement of its own. Placed directly in the call below, the reads
  // could run in any order, as C++ does not fix the order of argument evaluation.
  const int index = unpacker.readInt();
  Value value = Value::decode(unpacker);
  const Timestamp timestamp = unpacker.readTimestamp();
  return std::make_shared<OperationArraySet>(index, std::move(value), timestamp);
}

bool OperationArraySet::applyTo(ArrayImpl* impl, BaseUpdateParam*) {
  return impl->setRemote(index_, value_, timestamp_) > 0;
}

// ---- OperationArraySets --------------------------------------------------------

std::vector<char> OperationArraySets::doPack() const {
  // The values come last because no count is written: create decodes until the input ends. A field
  // added after them would be taken for another value.
  Packer packer;
  packer.writeInt(start_);
  packer.writeTimestamp(timestamp_);
  for (const Value& value : values_) value.encode(packer);
  return packer.finish();
}

std::uint64_t OperationArraySets::doSize() const {
  // The fixed part is counted once for the whole batch, so three Int values give 17 + 12 = 29.
  std::uint64_t size = 17;
  for (const Value& value : values_) size += static_cast<std::uint64_t>(value.size());
  return size;
}

std::shared_ptr<OperationArraySets> OperationArraySets::create(const std::vector<char>& body) {
  Unpacker unpacker(body);
  const int start = unpacker.readInt();
  const Timestamp timestamp = unpacker.readTimestamp();
  std::vector<Value> values;
  while (unpacker.hasMore()) values.push_back(Value::decode(unpacker));
  return std::make_shared<OperationArraySets>(start, std::move(values), timestamp);
}

bool OperationArraySets::applyTo(ArrayImpl* impl, BaseUpdateParam*) {
  // True when at least one slot took its value; the others may have held newer ones.
  return impl->setRemoteAll(start_, values_, timestamp_) > 0;
}

// ---- ArrayImpl -------------------------------------------------------------------

ArrayImpl::ArrayImpl(const std::string& key, Datatype* publicHandle, std::int8_t valueType,
                     std::uint64_t size)
    : DatatypeImpl(key, publicHandle),
      valueType_(valueType),
      size_(checkedSize(size)),
      values_(size_),
      timestamps_(size_, Timestamp::minTimestamp()) {
  setTypeInfo(TypeInfo(valueType, size_));
}

int ArrayImpl::getTypeNum() const {
  return DatatypeType::ARRAY;
}

std::string ArrayImpl::getTypeAsString() const {
  Lock lock(mutex_);
  return "Array" + getTypeInfo().toString();
}

void ArrayImpl::setSnapshot(const std::vector<char>& snapshot, BaseUpdateParam*, bool) {
  // Read everything first, so that damaged bytes leave the slots untouched.
  Unpacker unpacker(snapshot);
  std::vector<Value> values;
  std::vector<Timestamp> timestamps;
  // The bytes are value and timestamp pairs in slot order. Reading stops after size_ pairs, so a
  // longer snapshot cannot write past the last slot.
  while (unpacker.hasMore() && values.size() < size_) {
    Value value = Value::decode(unpacker);
    timestamps.push_back(unpacker.readTimestamp());
    values.push_back(std::move(value));
  }
  Lock lock(mutex_);
  for (std::size_t slot = 0; slot < values.size(); ++slot) {
    // A snapshot replaces slot and timestamp outright, without the newer-wins test that remote
    // operations go through.
    values_[slot] = std::move(values[slot]);
    timestamps_[slot] = timestamps[slot];
  }
  // Slots the bytes did not reach keep their values, and still count.
  contentSize_ = 0;
  for (const Value& value : values_) contentSize_ += value.size();
}

std::vector<char> ArrayImpl::doPackSnapshot() const {
  Lock lock(mutex_);
  Packer packer;
  // Every slot is written, void ones included, because a pair's position is all that tells
  // setSnapshot which slot it belongs to.
  for (std::size_t slot = 0; slot < size_; ++slot) {
    values_[slot].encode(packer);
    packer.writeTimestamp(timestamps_[slot]);
  }
  return packer.finish();
}

std::string ArrayImpl::doToString(const char* indent, bool verbose) const {
  Lock lock(mutex_);
  std::string text = "Size : " + std::to_string(size_);
  if (!verbose) return text;
  const std::string in = indent ? indent : "";
  text += "\n" + in + "Entries : [";
  for (std::size_t slot = 0; slot < size_; ++slot) {
    text += in + "\t[" + std::to_string(slot) + "] " + values_[slot].toString() + "\n";
  }
  text += in + "]";
  return text;
}

long long ArrayImpl::getContentSize() const {
  Lock lock(mutex_);
  return contentSize_;
}

long long ArrayImpl::getAvailableSpace() const {
  Lock lock(mutex_);
  // Can be negative: the limit is checked for local writes, while remote operations and snapshots
  // are applied whatever their size.
  return static_cast<long long>(Config::getMaxDatatypeSize()) - contentSize_;
}

void ArrayImpl::checkIndex(std::uint64_t index) const {
  // Callers widen the int index to a signed 64-bit number and then make it unsigned, so -1 becomes
  // the largest value and fails this same test.
  if (index >= size_) throw std::out_of_range("Range: 0 ~ " + std::to_string(size_));
}

// Local write behind both set overloads. The order matters: index and size are checked before a
// timestamp is taken, and the slot changes only after store returns OK, so a refused write leaves
// value, timestamp and content size as they were.
template <typename V>
void ArrayImpl::write(int index, V&& value, Datatype::ErrorCode& code) {
  TaskLock lock(*this);
  checkIndex(static_cast<std::uint64_t>(static_cast<long long>(index)));
  const auto slot = static_cast<std::size_t>(index);
  // Only the difference counts: with 100 bytes held, replacing an Int (4) by a 10-byte string
  // gives 106. It must be computed before the value is moved from.
  const long long after = contentSize_ + value.size() - values_[slot].size();
  if (after > Config::getMaxDatatypeSize()) {
    code = Datatype::DATATYPE_SIZE_EXCEEDED;
    return;
  }
  const Timestamp timestamp = getNextTimestamp();
  // Passed as const, so an rvalue is still whole when it is forwarded into the slot below.
  code = store<OperationArraySet>(lock, index, static_cast<const Value&>(value), timestamp);
  if (code != Datatype::OK) return;
  contentSize_ = after;
  values_[slot] = std::forward<V>(value);
  timestamps_[slot] = timestamp;
}

void ArrayImpl::set(int index, const Value& value, Datatype::ErrorCode& code) {
  write(index, value, code);
}

void ArrayImpl::set(int index, Value&& value, Datatype::ErrorCode& code) {
  write(index, std::move(value), code);
}

Value ArrayImpl::get(int index) const {
  Lock lock(mutex_);
  checkIndex(static_cast<std::uint64_t>(static_cast<long long>(index)));
  // Returns a copy, since a reference could be overwritten by another thread once the lock is
  // gone.
  return values_[static_cast<std::size_t>(index)];
}

Timestamp ArrayImpl::getTimestamp(int index) const {
  Lock lock(mutex_);
  checkIndex(static_cast<std::uint64_t>(static_cast<long long>(index)));
  return timestamps_[static_cast<std::size_t>(index)];
}

void ArrayImpl::forEach(const std::function<void(const Value&)>& fn) const {
  // The function may write to this datatype: the gate comes first.
  ChangeLock lock(*this);
  // fn sees the slots themselves, so a write it makes to a later slot shows up further on in the
  // same pass. The vector is never resized, so such writes do not disturb the iteration.
  for (const Value& value : values_) fn(value);
}

// The caller must hold the lock. Equal timestamps lose, so applying the same operation twice
// changes nothing the second time, and operations arriving in either order leave the newer value.
bool ArrayImpl::takeIfNewer(std::size_t slot, const Value& value, const Timestamp& timestamp) {
  if (timestamps_[slot].compareTo(timestamp) >= 0) return false;
  // Must run before the slot is overwritten, while the old size can still be read. The difference
  // is signed and may shrink the total.
  contentSize_ += value.size() - values_[slot].size();
  values_[slot] = value;
  timestamps_[slot] = timestamp;
  return true;
}

int ArrayImpl::setRemote(int index, const Value& value, const Timestamp& timestamp) {
  Lock lock(mutex_);
  // An index from another client that does not fit is ignored with 0, where a local set throws.
  // The sign is tested before the cast to unsigned.
  if (index < 0 || static_cast<std::uint64_t>(index) >= size_) return 0;
  return takeIfNewer(static_cast<std::size_t>(index), value, timestamp) ? 1 : 0;
}

int ArrayImpl::setRemoteAll(int start, const std::vector<Value>& values,
                            const Timestamp& timestamp) {
  Lock lock(mutex_);
  if (start < 0 || static_cast<std::uint64_t>(start) >= size_) return 0;
  // Both bounds are checked before any slot is read: start + k never passes
  // the last slot, however many values arrived.
  const std::size_t first = static_cast<std::size_t>(start);
  // With 10 slots, start 8 and 5 values, this is min(5, 2) = 2: slots 8 and 9 are considered and
  // the rest dropped. The check above keeps the subtraction from wrapping.
  const std::size_t count = std::min<std::size_t>(values.size(), size_ - first);
  int changed = 0;
  for (std::size_t k = 0; k < count; ++k) {
    // Each slot decides for itself under the shared timestamp, so a batch may be taken only in
    // part.
    if (takeIfNewer(first + k, values[k], timestamp)) ++changed;
  }
  return changed;
}

}  // namespace tesslet
