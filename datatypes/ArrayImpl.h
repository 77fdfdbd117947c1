// ArrayImpl: the engine object of an array, a fixed row of 1 to 1024 slots,
// each its own last-writer-wins register holding one Value. A local write
// replaces one slot and is recorded as an OperationArraySet with the write's
// Timestamp; received writes (single-slot OperationArraySet, multi-slot
// OperationArraySets) take a slot only when their timestamp is newer than
// the slot's, so replicas that apply the same writes end equal in any order.
//
// Snapshot bytes (stored snapshot and Create/Snapshot operations alike): one
// packed stream holding, for each slot from 0 up, its value bytes and its
// Timestamp. No count: the reader knows the size. A reader applies at most
// size pairs (later ones are ignored); slots past the last pair it finds keep
// what they held.
//
// Invariants: the number of slots never changes after construction and is
// always within 1..1024; contentSize is the sum of Value::size over all slots.
// Received indexes come from the network and are checked against the size
// before any slot is touched. Every field but the size is guarded by the
// datatype lock, which every read takes too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <tesslet/Value.h>

#include "core/Timestamp.h"
#include "engine/DatatypeImpl.h"

namespace tesslet {

class ArrayImpl : public DatatypeImpl {
 public:
  static constexpr std::uint64_t kMinSize = 1;
  static constexpr std::uint64_t kMaxSize = 1024;

  // True for 1..1024.
  static bool isValidSize(std::uint64_t size) { return size - 1 < kMaxSize; }

  // size slots, all void at the minimal timestamp; the TypeInfo starts as
  // (valueType, size). Throws IllegalArgumentException for a size outside
  // 1..1024. valueType is recorded only (written values are not checked).
  ArrayImpl(const std::string& key, Datatype* publicHandle, std::int8_t valueType,
            std::uint64_t size);

  int getTypeNum() const override;
  std::string getTypeAsString() const override;
  // Replaces the slots the bytes hold, without comparing timestamps. Throws a
  // decoding failure, with nothing changed, on damaged bytes.
  void setSnapshot(const std::vector<char>& snapshot, BaseUpdateParam* param,
                   bool fromService) override;
  std::vector<char> doPackSnapshot() const override;
  std::string doToString(const char* indent, bool verbose) const override;

  std::int8_t getValueType() const { return valueType_; }
  std::uint64_t size() const { return size_; }
  long long getContentSize() const;
  // Config::getMaxDatatypeSize() minus the content size.
  long long getAvailableSpace() const;

  // Throws std::out_of_range("Range: 0 ~ <size>") unless index < size.
  void checkIndex(std::uint64_t index) const;

  // A local write of one slot; an index outside the slots throws (see
  // checkIndex) before anything happens. code is the write path's result
  // (DATATYPE_SIZE_EXCEEDED when the content would pass the configured
  // size); the slot changes only on Datatype::OK.
  void set(int index, const Value& value, Datatype::ErrorCode& code);
  void set(int index, Value&& value, Datatype::ErrorCode& code);
  // A copy of the slot's value; throws like checkIndex.
  Value get(int index) const;
  Timestamp getTimestamp(int index) const;
  // Calls fn with each slot's value from slot 0 up, under the datatype lock.
  void forEach(const std::function<void(const Value&)>& fn) const;

  // Received writes. An index outside the slots changes nothing; a
  // multi-slot write is cut at the last slot (a negative start covers none).
  // Each slot is taken only when timestamp is newer than its own. The result
  // is how many slots changed.
  int setRemote(int index, const Value& value, const Timestamp& timestamp);
  int setRemoteAll(int start, const std::vector<Value>& values, const Timestamp& timestamp);

 private:
  template <typename V>
  void write(int index, V&& value, Datatype::ErrorCode& code);
  // Slot is within the slots; the lock is held.
  bool takeIfNewer(std::size_t slot, const Value& value, const Timestamp& timestamp);

  const std::int8_t valueType_;
  const std::uint64_t size_;
  std::vector<Value> values_;
  std::vector<Timestamp> timestamps_;
  // Kept in 64 bits: received values are not limited, and their sum must
  // not overflow.
  long long contentSize_ = 0;
};

}  // namespace tesslet
