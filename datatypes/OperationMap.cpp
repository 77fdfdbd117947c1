// The four map operations: their bodies, sizes and how they are applied, and
// their registration with the operation factory (MapPut, MapPuts, MapRemove,
// MapRemoves). Bodies come from the network and database files: every read
// checks what it finds, and a count only bounds a loop of checked reads.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/Packer.h"
#include "core/Unpacker.h"
#include "datatypes/OperationMapPut.h"
#include "datatypes/OperationMapPuts.h"
#include "datatypes/OperationMapRemove.h"
#include "datatypes/OperationMapRemoves.h"
#include "engine/OperationFactory.h"

namespace tesslet {

namespace {

// Eight bytes for the Long epochLamport plus four for the Int clientNum. It enters the doSize sums
// as a fixed amount, whatever the timestamp holds.
constexpr std::uint64_t kTimestampSize = 12;

// Widens before anything is added, so the sums below are done in 64 bits.
std::uint64_t sizeOf(const Value& value) {
  return static_cast<std::uint64_t>(value.size());
}

// These four objects register their types while this file's statics are initialized. Nothing else
// here refers to them, and without one, the factory would not learn of that type from this file.
const OperationRegisterer<OperationMapPut> putRegisterer;
const OperationRegisterer<OperationMapPuts> putsRegisterer;
const OperationRegisterer<OperationMapRemove> removeRegisterer;
const OperationRegisterer<OperationMapRemoves> removesRegisterer;

}  // namespace

// ---- OperationMapPut ---------------------------------------------------------------

std::vector<char> OperationMapPut::doPack() const {
  // The write order is the wire format: create reads key, value and timestamp in the same
  // sequence, so both must change together.
  Packer packer;
  key_.encode(packer);
  value_.encode(packer);
  packer.writeTimestamp(timestamp_);
  return packer.finish();
}

std::uint64_t OperationMapPut::doSize() const {
  // A key of size 5 and a value of size 7 give 5 + 7 + 12 = 24.
  return sizeOf(key_) + sizeOf(value_) + kTimestampSize;
}

std::shared_ptr<OperationMapPut> OperationMapPut::create(const std::vector<char>& body) {
  Unpacker unpacker(body);
  // Each read advances the unpacker, so the reads are separate statements. As arguments of one
  // call their order would be unspecified, and key and value could be swapped.
  Value key = Value::decode(unpacker);
  Value value = Value::decode(unpacker);
  const Timestamp timestamp = unpacker.readTimestamp();
  return std::make_shared<OperationMapPut>(std::move(key), std::move(value), timestamp);
}

bool OperationMapPut::applyTo(MapImpl* impl, BaseUpdateParam* param) {
  // The version is this operation's local lamport, taken when it is applied; it is not part of the
  // packed body. The caller must already hold the map's lock.
  impl->putRemote(key_, value_, timestamp_, getLocalLamport(), param);
  // True even when the map keeps a newer entry and this put loses.
  return true;
}

// ---- OperationMapRemove ------------------------------------------------------------

std::vector<char> OperationMapRemove::doPack() const {
  Packer packer;
  key_.encode(packer);
  packer.writeTimestamp(timestamp_);
  return packer.finish();
}

std::uint64_t OperationMapRemove::doSize() const {
  return sizeOf(key_) + kTimestampSize;
}

std::shared_ptr<OperationMapRemove> OperationMapRemove::create(const std::vector<char>& body) {
  Unpacker unpacker(body);
  Value key = Value::decode(unpacker);
  const Timestamp timestamp = unpacker.readTimestamp();
  return std::make_shared<OperationMapRemove>(key, timestamp);
}

bool OperationMapRemove::applyTo(MapImpl* impl, BaseUpdateParam* param) {
  impl->removeRemote(key_, timestamp_, getLocalLamport(), param);
  return true;
}

// ---- OperationMapPuts --------------------------------------------------------------

std::vector<char> OperationMapPuts::doPack() const {
  Packer packer;
  packer.writeTimestamp(timestamp_);
  // The reader has no end marker to go by, so the count must equal the pairs that follow.
  packer.writeInt(static_cast<std::int32_t>(entries_.size()));
  for (const auto& [key, value] : entries_) {
    key.encode(packer);
    value.encode(packer);
  }
  return packer.finish();
}

std::uint64_t OperationMapPuts::doSize() const {
  // The Int count in the body is left out of this size: pairs of 5 + 7 and 5 + 3 give 12 + 20 =
  // 32.
  std::uint64_t size = kTimestampSize;
  for (const auto& [key, value] : entries_) size += sizeOf(key) + sizeOf(value);
  return size;
}

std::shared_ptr<OperationMapPuts> OperationMapPuts::create(const std::vector<char>& body) {
  Unpacker unpacker(body);
  const Timestamp timestamp = unpacker.readTimestamp();
  const std::int32_t count = unpacker.readInt();
  std::map<Value, Value> entries;
  // A zero or negative count yields an empty operation. One larger than the body ends in a
  // decoding exception, before any operation exists.
  for (std::int32_t i = 0; i < count; ++i) {
    Value key = Value::decode(unpacker);
    Value value = Value::decode(unpacker);
    // For a repeated key the last pair wins: (a, 1) then (a, 2) leaves a = 2. A plain insert would
    // keep 1.
    entries.insert_or_assign(std::move(key), std::move(value));
  }
  return std::make_shared<OperationMapPuts>(entries, timestamp);
}

bool OperationMapPuts::applyTo(MapImpl* impl, BaseUpdateParam* param) {
  for (const auto& [key, value] : entries_) {
    // Map keys are distinct, so pairs sharing this timestamp never compete with each other.
    impl->putRemote(key, value, timestamp_, getLocalLamport(), param);
  }
  return true;
}

// ---- OperationMapRemoves -----------------------------------------------------------

std::vector<char> OperationMapRemoves::doPack() const {
  Packer packer;
  packer.writeTimestamp(timestamp_);
  packer.writeInt(static_cast<std::int32_t>(keys_.size()));
  for (const Value& key : keys_) key.encode(packer);
  return packer.finish();
}

std::uint64_t OperationMapRemoves::doSize() const {
  std::uint64_t size = kTimestampSize;
  // Repeated keys count each time, matching what doPack writes.
  for (const Value& key : keys_) size += sizeOf(key);
  return size;
}

std::shared_ptr<OperationMapRemoves> OperationMapRemoves::create(const std::vector<char>& body) {
  Unpacker unpacker(body);
  const Timestamp timestamp = unpacker.readTimestamp();
  const std::int32_t count = unpacker.readInt();
  std::vector<Value> keys;
  // Nothing is reserved from count, so the vector grows only as keys really decode.
  for (std::int32_t i = 0; i < count; ++i) keys.push_back(Value::decode(unpacker));
  return std::make_shared<OperationMapRemoves>(std::move(keys), timestamp);
}

bool OperationMapRemoves::applyTo(MapImpl* impl, BaseUpdateParam* param) {
  // An empty list changes nothing and still reports true.
  for (const Value& key : keys_) impl->removeRemote(key, timestamp_, getLocalLamport(), param);
  return true;
}

}  // namespace tesslet
